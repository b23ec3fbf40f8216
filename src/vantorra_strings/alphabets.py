"""The characters a code is drawn from, and the fixed texts around them.

An alphabet is a tuple of elements. An element is what a reader sees as one
character: a base character with the combining marks, variation selectors and
emoji skin-tone modifiers that follow it, joined by U+200D ZERO WIDTH JOINER
to the next such unit; or a pair of regional indicators (a flag). This is the
extended grapheme cluster for the characters codes are made of (Latin, Greek,
Cyrillic, CJK, precomposed Hangul, emoji); Indic conjuncts are not joined, so
write those as separate elements. Hangul conjoining jamo are refused: side by
side in a code they compose into syllables under NFC, and the code would not
read back; write the syllables, or the compatibility jamo (U+3131 on).

A charset is NFC-normalised before it is split, so that a precomposed letter
and the same letter with a combining accent are one element, and a repeat
between them is caught. Elements that cannot stand alone in a code are
refused: control and format characters, line breaks, whitespace, a mark with
nothing to attach to, a lone regional indicator, the lone surrogates
that stand for bytes that were not valid UTF-8, and the characters that show
as nothing (the Hangul and Braille fillers, the combining grapheme joiner,
an emoji presentation selector after a letter).
"""

import string
import unicodedata

NAMED = {
    "base36": string.ascii_uppercase + string.digits,
    "upper": string.ascii_uppercase,
    "lower": string.ascii_lowercase,
    "digits": string.digits,
    "hex": "0123456789abcdef",
    "hexupper": "0123456789ABCDEF",
    # RFC 4648, table 2: the URL- and file-name-safe Base64 alphabet.
    "urlsafe": string.ascii_uppercase + string.ascii_lowercase + string.digits + "-_",
    # Crockford's Base32: no I, L, O or U.
    "crockford": "0123456789ABCDEFGHJKMNPQRSTVWXYZ",
}
DEFAULT = "base36"

ZERO_WIDTH_JOINER = "\u200d"
SKIN_TONES = range(0x1F3FB, 0x1F400)
REGIONAL_INDICATORS = range(0x1F1E6, 0x1F200)
LINE_BREAKS = "\n\r\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029"
# Letters and symbols that are drawn as blank space.
FILLERS = "\u115f\u1160\u2800\u3164\uffa0"
COMBINING_GRAPHEME_JOINER = "\u034f"
# Text and emoji presentation: nothing to show after a letter.
PRESENTATION_SELECTORS = "\ufe0e\ufe0f"
CONJOINING_JAMO = (range(0x1100, 0x1200), range(0xA960, 0xA980), range(0xD7B0, 0xD800))
# Crockford's Base32 reads I and L as 1, and O as 0.
CROCKFORD_LOOK_ALIKES = {"I": "1", "L": "1", "O": "0"}


class AlphabetError(ValueError):
    """A charset or a fixed text that cannot make readable codes."""


def _extends(character: str) -> bool:
    """Whether `character` belongs to the element before it."""
    return unicodedata.category(character).startswith("M") or ord(character) in SKIN_TONES


def _refusal(character: str) -> str | None:
    """Why `character` cannot appear in a code, or None."""
    category = unicodedata.category(character)
    if category == "Cs":
        return "holds bytes that are not valid UTF-8"
    if character in LINE_BREAKS:
        return "holds a line break"
    if character in FILLERS:
        return f"holds {_name(character)}, which shows as blank space"
    if _is_conjoining_jamo(character):
        return _jamo_refusal(character)
    if category in ("Cc", "Cf"):
        return f"holds the control or format character U+{ord(character):04X}"
    if character.isspace() or category.startswith("Z"):
        return "holds whitespace"
    return None


def _is_conjoining_jamo(character: str) -> bool:
    return any(ord(character) in block for block in CONJOINING_JAMO)


def _jamo_refusal(character: str) -> str:
    return (
        f"holds the Hangul conjoining jamo {_name(character)}: side by side, jamo compose "
        "into syllables and the codes would not read back; write the syllables, "
        "or the compatibility jamo (U+3131 on)"
    )


def _normalised(text: str) -> str:
    """`text` in NFC, refusing conjoining jamo before NFC composes them."""
    jamo = next((c for c in text if _is_conjoining_jamo(c) and c not in FILLERS), None)
    if jamo is not None:
        raise AlphabetError(_jamo_refusal(jamo))
    return unicodedata.normalize("NFC", text)


def _base_end(text: str, index: int) -> int:
    """Where the base of the element that starts at `index` ends: one
    character, or a flag's two regional indicators."""
    first = text[index]
    if _extends(first) or first == ZERO_WIDTH_JOINER:
        raise AlphabetError(f"holds {_name(first)} with no character before it")
    if ord(first) in REGIONAL_INDICATORS:
        if index + 1 >= len(text) or ord(text[index + 1]) not in REGIONAL_INDICATORS:
            raise AlphabetError("holds a lone regional indicator (a flag takes two)")
        return index + 2
    reason = _refusal(first)
    if reason:
        raise AlphabetError(reason)
    return index + 1


def _element_end(text: str, index: int) -> int:
    """Where the element whose base ends at `index` ends: past its marks and
    modifiers, and past what a zero width joiner joins to it."""
    while index < len(text):
        character = text[index]
        if character == COMBINING_GRAPHEME_JOINER:
            raise AlphabetError(f"holds {_name(character)}, which shows as nothing")
        if character in PRESENTATION_SELECTORS and unicodedata.category(text[index - 1])[0] == "L":
            raise AlphabetError(f"holds {_name(character)} after a letter, where it shows as nothing")
        if _extends(character):
            index += 1
        elif character == ZERO_WIDTH_JOINER:
            if index + 1 >= len(text) or _refusal(text[index + 1]) or _extends(text[index + 1]):
                raise AlphabetError("holds a zero width joiner with nothing to join")
            index += 2
        else:
            break
    return index


def elements(text: str) -> list[str]:
    """Splits NFC-normalised `text` into its elements, refusing any that
    cannot stand alone in a code."""
    result: list[str] = []
    index = 0
    while index < len(text):
        end = _element_end(text, _base_end(text, index))
        result.append(text[index:end])
        index = end
    return result


def _name(character: str) -> str:
    return f"U+{ord(character):04X} {unicodedata.name(character, '')}".rstrip()


def charset(text: str) -> tuple[str, ...]:
    """The elements of a user's charset: at least two, each once."""
    if not text:
        raise AlphabetError("the charset is empty")
    try:
        found = elements(_normalised(text))
    except AlphabetError as error:
        raise AlphabetError(f"the charset {error}") from None
    seen: set[str] = set()
    repeated: set[str] = set()
    for element in found:
        (repeated if element in seen else seen).add(element)
    if repeated:
        raise AlphabetError(
            f"the charset repeats {''.join(sorted(repeated))!r} (after NFC normalisation): "
            "repeated characters are drawn more often, which skews the odds; list each character once"
        )
    if len(found) < 2:
        raise AlphabetError("the charset needs at least two characters")
    return tuple(found)


def fixed_text(text: str, what: str) -> str:
    """A separator, prefix or suffix: NFC, made of characters that can stand
    in a code (empty is allowed)."""
    try:
        normal = _normalised(text)
        elements(normal)
    except AlphabetError as error:
        raise AlphabetError(f"the {what} {error}") from None
    return normal


def named(name: str) -> tuple[str, ...]:
    if name not in NAMED:
        raise AlphabetError(f"unknown alphabet {name!r}; choose from {', '.join(NAMED)}")
    return tuple(NAMED[name])


def typed_forms(name: str | None, alphabet: tuple[str, ...]) -> dict[int, str] | None:
    """What a person may type for the characters of `alphabet`, as a
    translation into them: the other case, for an alphabet of one case
    (base36, hex, crockford), and Crockford's look-alikes; or None."""
    table: dict[int, str] = {}
    if all(len(element) == 1 for element in alphabet):
        cased = [character for character in alphabet if character.lower() != character.upper()]
        if cased and (all(c.isupper() for c in cased) or all(c.islower() for c in cased)):
            present = set(alphabet)
            others = [c.lower() if c.isupper() else c.upper() for c in cased]
            counts = {other: others.count(other) for other in others}
            for character, other in zip(cased, others, strict=True):
                # The other case must be one character that stands for this one alone.
                if len(other) == 1 and other not in present and counts[other] == 1:
                    table[ord(other)] = character
    if name == "crockford":
        for typed, meant in CROCKFORD_LOOK_ALIKES.items():
            table[ord(typed)] = meant
            table[ord(typed.lower())] = meant
    return table or None
