"""The characters a code is drawn from, and the fixed texts around them.

An alphabet is a tuple of elements. An element is what a reader sees as one
character: a base character with the combining marks, variation selectors and
emoji skin-tone modifiers that follow it, joined by U+200D ZERO WIDTH JOINER
to the next such unit; or a pair of regional indicators (a flag). This is the
extended grapheme cluster for the characters codes are made of (Latin, Greek,
Cyrillic, CJK, precomposed Hangul, emoji); Hangul conjoining jamo and Indic
conjuncts are not joined, so write those precomposed or as separate elements.

A charset is NFC-normalised before it is split, so that a precomposed letter
and the same letter with a combining accent are one element, and a repeat
between them is caught. Elements that cannot stand alone in a code are
refused: control and format characters, line breaks, whitespace, a mark with
nothing to attach to, a lone regional indicator, and the lone surrogates
that stand for bytes that were not valid UTF-8.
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
    if character in "\n\r\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029":
        return "holds a line break"
    if category in ("Cc", "Cf"):
        return f"holds the control or format character U+{ord(character):04X}"
    if character.isspace() or category.startswith("Z"):
        return "holds whitespace"
    return None


def elements(text: str) -> list[str]:
    """Splits NFC-normalised `text` into its elements, refusing any that
    cannot stand alone in a code."""
    result: list[str] = []
    index = 0
    while index < len(text):
        start = index
        first = text[index]
        if _extends(first) or first == ZERO_WIDTH_JOINER:
            raise AlphabetError(f"holds {_name(first)} with no character before it")
        if ord(first) in REGIONAL_INDICATORS:
            if index + 1 >= len(text) or ord(text[index + 1]) not in REGIONAL_INDICATORS:
                raise AlphabetError("holds a lone regional indicator (a flag takes two)")
            index += 2
        else:
            reason = _refusal(first)
            if reason:
                raise AlphabetError(reason)
            index += 1
        while index < len(text):
            if _extends(text[index]):
                index += 1
            elif text[index] == ZERO_WIDTH_JOINER:
                if index + 1 >= len(text) or _refusal(text[index + 1]) or _extends(text[index + 1]):
                    raise AlphabetError("holds a zero width joiner with nothing to join")
                index += 2
            else:
                break
        result.append(text[start:index])
    return result


def _name(character: str) -> str:
    return f"U+{ord(character):04X} {unicodedata.name(character, '')}".rstrip()


def charset(text: str) -> tuple[str, ...]:
    """The elements of a user's charset: at least two, each once."""
    if not text:
        raise AlphabetError("the charset is empty")
    try:
        parts = elements(unicodedata.normalize("NFC", text))
    except AlphabetError as error:
        raise AlphabetError(f"the charset {error}") from None
    seen: set[str] = set()
    repeated: set[str] = set()
    for part in parts:
        (repeated if part in seen else seen).add(part)
    if repeated:
        raise AlphabetError(
            f"the charset repeats {''.join(sorted(repeated))!r} (after NFC normalisation): "
            "repeated characters are drawn more often, which skews the odds; list each character once"
        )
    if len(parts) < 2:
        raise AlphabetError("the charset needs at least two characters")
    return tuple(parts)


def fixed_text(text: str, what: str) -> str:
    """A separator, prefix or suffix: NFC, made of characters that can stand
    in a code (empty is allowed)."""
    normal = unicodedata.normalize("NFC", text)
    try:
        elements(normal)
    except AlphabetError as error:
        raise AlphabetError(f"the {what} {error}") from None
    return normal


def named(name: str) -> tuple[str, ...]:
    if name not in NAMED:
        raise AlphabetError(f"unknown alphabet {name!r}; choose from {', '.join(NAMED)}")
    return tuple(NAMED[name])


def reading(name: str | None) -> dict[int, str] | None:
    """The translation that turns what a person typed into the alphabet's own
    characters (Crockford's look-alikes and any case), or None."""
    if name == "crockford":
        table: dict[int, str] = {ord(c): c.upper() for c in string.ascii_lowercase}
        table.update({ord(k): v for k, v in zip("ilo" + "ILO", "110" + "110", strict=True)})
        return table
    return None
