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

from vantorra_strings import alphabets, checkchars


@dataclass(frozen=True)
class Reading:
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
    reading: dict[int, str] | None = None
    _index: dict[str, int] = field(init=False, repr=False, compare=False)
    _pattern: re.Pattern[str] = field(init=False, repr=False, compare=False)

    def __post_init__(self) -> None:
        object.__setattr__(self, "_index", {element: value for value, element in enumerate(self.alphabet)})
        object.__setattr__(self, "_pattern", self._compile())

    @property
    def single_characters(self) -> bool:
        return all(len(element) == 1 for element in self.alphabet)

    @property
    def head(self) -> str:
        """The text before the random part (the same for every code of a run)."""
        return self.prefix + (self.date + self.separator if self.date else "")

    @property
    def plain(self) -> bool:
        """Whether a code is the head, the random part and the suffix alone."""
        return not self.check and not self.group

    def split(self, random: str) -> list[str]:
        return list(random) if self.single_characters else alphabets.elements(random)

    def finish(self, random: str) -> str:
        """The code whose random part is `random`."""
        if self.plain:
            return self.head + random + self.suffix
        parts = self.split(random)
        if self.check:
            value = checkchars.check_value([self._index[part] for part in parts], len(self.alphabet))
            parts.append(self.alphabet[value])
        if self.group:
            size = self.group
            body = self.group_separator.join(
                "".join(parts[start : start + size]) for start in range(0, len(parts), size)
            )
        else:
            body = "".join(parts)
        return self.head + body + self.suffix

    def _compile(self) -> re.Pattern[str]:
        accepted = set(self.alphabet)
        if self.reading:
            accepted.update(chr(key) for key, value in self.reading.items() if value in self._index)
        if all(len(element) == 1 for element in accepted):
            unit = "[" + "".join(re.escape(element) for element in sorted(accepted)) + "]"
        else:
            unit = "(?:" + "|".join(re.escape(e) for e in sorted(accepted, key=len, reverse=True)) + ")"
        total = self.length + self.check
        size = self.group or total
        groups = [f"((?:{unit}){{{min(size, total - start)}}})" for start in range(0, total, size)]
        date = rf"(\d{{8}}){re.escape(self.separator)}" if self.date else "()"
        body = re.escape(self.group_separator).join(groups)
        return re.compile(re.escape(self.prefix) + date + body + re.escape(self.suffix))

    def read(self, code: str) -> Reading | None:
        """The parts of `code`, or None when it does not have this shape (any
        date is accepted; the caller compares it)."""
        parts = self.parts(code)
        return None if parts is None else Reading(*parts)

    def parts(self, code: str) -> tuple[str | None, str, bool] | None:
        """What read returns, as a plain tuple (the exclusion files' fast path)."""
        if not code.isascii():
            code = unicodedata.normalize("NFC", code)
        match = self._pattern.fullmatch(code)
        if match is None:
            return None
        groups = match.groups()
        date = groups[0] or None
        if date is not None and not valid_day(date):
            return None
        body = groups[1] if len(groups) == 2 else "".join(groups[1:])
        if self.reading:
            body = body.translate(self.reading)
        if not self.check:
            return date, body, True
        parts = self.split(body)
        values = [self._index[part] for part in parts]
        return date, "".join(parts[:-1]), checkchars.is_valid(values, len(self.alphabet))


def valid_day(text: str) -> bool:
    try:
        day = datetime.date(int(text[:4]), int(text[4:6]), int(text[6:]))
    except ValueError:
        return False
    return day.year >= 1000
