"""The shape of a code, and reading a code back.

A code is, in order: the prefix, the date as YYYYMMDD followed by the
separator (when codes carry a date), the random part with its check
character, grouped, and the suffix. Without a prefix, suffix, grouping or
check character this is exactly what UniCodeGenerator.generate returns.

The random part alone is what makes two codes of one shape and day differ:
it is the key for distinctness and for the exclusion files.
"""

import datetime
import re
import unicodedata
from dataclasses import dataclass, field
from typing import NamedTuple

from vantorra_strings import alphabets, check_character
from vantorra_strings.finishing import Layout

DATE_DIGITS = 8  # YYYYMMDD
FIRST_YEAR = 1000  # the first year whose date prefix has all 8 digits


class Reading(NamedTuple):
    """What a code read back holds: its date (or None), its random part
    without check character, and whether the check character is right."""

    date: str | None
    random: str
    check_ok: bool


@dataclass(frozen=True)
class Shape:
    alphabet: tuple[str, ...]
    length: int
    date: str | None = None
    separator: str = "-"
    prefix: str = ""
    suffix: str = ""
    group: int = 0
    group_separator: str = "-"
    check: bool = False
    # What a person may type for each character of the alphabet (another
    # case, a look-alike): ordinal to the alphabet's own character.
    typed_forms: dict[int, str] | None = None
    single_characters: bool = field(init=False, repr=False, compare=False)
    # Whether a code read back may have its group separators anywhere or
    # nowhere: only when no character of the alphabet holds one.
    strips_group_separators: bool = field(init=False, repr=False, compare=False)
    _index: dict[str, int] = field(init=False, repr=False, compare=False)
    _layout: Layout | None = field(init=False, repr=False, compare=False)
    _exact: re.Pattern[str] = field(init=False, repr=False, compare=False)
    _frame: re.Pattern[str] = field(init=False, repr=False, compare=False)
    _typed: re.Pattern[str] | None = field(init=False, repr=False, compare=False)
    _body: re.Pattern[str] = field(init=False, repr=False, compare=False)

    def __post_init__(self) -> None:
        def store(name: str, value: object) -> None:
            object.__setattr__(self, name, value)

        store("single_characters", all(len(element) == 1 for element in self.alphabet))
        separator = self.group_separator
        store(
            "strips_group_separators",
            bool(self.group and separator)
            and not any(character in element for element in self.alphabet for character in separator),
        )
        store("_index", {element: value for value, element in enumerate(self.alphabet)})
        widths = {len(element.encode("utf-8", "surrogatepass")) for element in self.alphabet}
        layout = None
        if not self.plain and self.single_characters and len(widths) == 1:
            checker = check_character.Checker(self.alphabet, self.length) if self.check else None
            layout = Layout(
                self.head, self.suffix, self.length, widths.pop(), checker, self.group, self.group_separator
            )
        store("_layout", layout)
        store("_exact", self._compile_exact())
        store("_frame", self._compile_frame())
        # Finds a typed form that needs translating (rare: most codes are read
        # back as drawn, and translate costs a dictionary lookup a character).
        typed = "".join(re.escape(chr(key)) for key in sorted(self.typed_forms or {}))
        store("_typed", re.compile(f"[{typed}]") if typed else None)
        store("_body", self._compile_body(bool(self.group) and not self.strips_group_separators))

    @property
    def space(self) -> int:
        """How many random parts there are."""
        return int(len(self.alphabet) ** self.length)

    @property
    def head(self) -> str:
        """The text before the random part (the same for every code of a run)."""
        return self.prefix + (self.date + self.separator if self.date else "")

    @property
    def plain(self) -> bool:
        """Whether a code is the head, the random part and the suffix alone."""
        return not self.check and not self.group

    def elements_of(self, random: str) -> list[str]:
        """The alphabet's elements that make up `random`."""
        return list(random) if self.single_characters else alphabets.elements(random)

    def finish(self, random: str) -> str:
        """The code whose random part is `random`."""
        if self.plain:
            return self.head + random + self.suffix
        return self.head + self._body_text(random) + self.suffix

    def finish_all(self, randoms: list[str]) -> list[str]:
        """The codes whose random parts are `randoms`: what finish gives for
        each, a column at a time where every code has the same width."""
        if self.plain:
            head, suffix = self.head, self.suffix
            if suffix:
                return [head + random + suffix for random in randoms]
            return list(map(head.__add__, randoms)) if head else randoms
        if self._layout is not None:
            return self._layout.codes(randoms)
        return [self.finish(random) for random in randoms]

    def _body_text(self, random: str) -> str:
        """The random part with its check character, grouped."""
        elements = self.elements_of(random)
        if self.check:
            value = check_character.value_for([self._index[e] for e in elements], len(self.alphabet))
            elements.append(self.alphabet[value])
        if not self.group:
            return "".join(elements)
        size = self.group
        return self.group_separator.join(
            "".join(elements[start : start + size]) for start in range(0, len(elements), size)
        )

    def _unit(self) -> str:
        """A regular expression for one element as it may be typed."""
        accepted = set(self.alphabet)
        if self.typed_forms:
            accepted.update(chr(key) for key, value in self.typed_forms.items() if value in self._index)
        if all(len(element) == 1 for element in accepted):
            return "[" + "".join(re.escape(element) for element in sorted(accepted)) + "]"
        return "(?:" + "|".join(re.escape(e) for e in sorted(accepted, key=len, reverse=True)) + ")"

    def _date_pattern(self) -> str:
        return rf"(\d{{{DATE_DIGITS}}}){re.escape(self.separator)}" if self.date else "()"

    def _compile_exact(self) -> re.Pattern[str]:
        """A code as drawn (any case the typed forms allow): the date and
        each group of the random part as groups."""
        return re.compile(
            re.escape(self.prefix)
            + self._date_pattern()
            + self._compile_body(bool(self.group)).pattern
            + re.escape(self.suffix)
        )

    def _compile_frame(self) -> re.Pattern[str]:
        """The fixed texts around the random part; the date and the random
        part, however grouped, as groups."""
        return re.compile(
            re.escape(self.prefix) + self._date_pattern() + "(.*)" + re.escape(self.suffix), re.DOTALL
        )

    def _compile_body(self, grouped: bool) -> re.Pattern[str]:
        """The random part with its check character, grouped as drawn or not
        grouped at all; each group a group."""
        unit = self._unit()
        total = self.length + self.check
        if not grouped:
            return re.compile(f"((?:{unit}){{{total}}})")
        size = self.group
        groups = [f"((?:{unit}){{{min(size, total - start)}}})" for start in range(0, total, size)]
        return re.compile(re.escape(self.group_separator).join(groups))

    def _typed_body(self, code: str) -> tuple[str | None, str] | None:
        """The date and the random part with its check character, in the
        alphabet's own characters, of `code` as a person may type it."""
        if not code.isascii():
            code = unicodedata.normalize("NFC", code)
        exact = self._exact.fullmatch(code)
        if exact is not None:  # the fast path: a code as drawn
            found = exact.groups()
            date, body = found[0] or None, found[1] if len(found) == 2 else "".join(found[1:])
        else:
            frame = self._frame.fullmatch(code.strip())
            if frame is None:
                return None
            date, body = frame.group(1) or None, frame.group(2)
            if self.strips_group_separators:
                body = body.replace(self.group_separator, "")
            match = self._body.fullmatch(body)
            if match is None:
                return None
            body = "".join(match.groups())
        if date is not None and not valid_day(date):
            return None
        if self._typed is not None and self._typed.search(body):
            body = body.translate(self.typed_forms or {})
        return date, body

    def read_key(self, code: str) -> tuple[str | None, str] | None:
        """The date and the random part of `code` when it has this shape and
        a right check character, else None: read, as a plain tuple (the
        exclusion files' fast path)."""
        found = self._typed_body(code)
        if found is None or not self.check:
            return found
        date, body = found
        elements = self.elements_of(body)
        if not check_character.is_right([self._index[e] for e in elements], len(self.alphabet)):
            return None
        return date, "".join(elements[:-1])

    def read(self, code: str) -> Reading | None:
        """What `code` holds, or None when it does not have this shape (any
        date is accepted; the caller compares it)."""
        found = self._typed_body(code)
        if found is None:
            return None
        date, body = found
        if not self.check:
            return Reading(date, body, True)
        elements = self.elements_of(body)
        values = [self._index[element] for element in elements]
        return Reading(date, "".join(elements[:-1]), check_character.is_right(values, len(self.alphabet)))

    def normalise(self, text: str) -> str | None:
        """The code `text` stands for, as it was issued (spaces around it
        trimmed, group separators where they belong, the alphabet's own case
        and characters), or None when it does not have this shape. The check
        character is not judged here: see read."""
        found = self._typed_body(text)
        if found is None:
            return None
        date, body = found
        elements = self.elements_of(body)
        if self.group:
            size = self.group
            body = self.group_separator.join(
                "".join(elements[start : start + size]) for start in range(0, len(elements), size)
            )
        return self.prefix + (date + self.separator if date else "") + body + self.suffix


def valid_day(text: str) -> bool:
    try:
        day = datetime.date(int(text[:4]), int(text[4:6]), int(text[6:]))
    except ValueError:
        return False
    return day.year >= FIRST_YEAR
