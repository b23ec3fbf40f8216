"""A campaign's shape as the ledger records it: the text its first run
stores and every later run must match.

It holds what makes two codes comparable: the alphabet, the length, the
check character, the prefix and suffix, the groups and whether codes carry
a date (not the day itself: a dated campaign runs on many days).
"""

import json
from typing import Any

from vantorra_strings import alphabets
from vantorra_strings.shape import Shape


def describe(shape: Shape) -> str:
    """The canonical text of `shape`'s description."""
    fields: dict[str, Any] = {
        "alphabet": list(shape.alphabet),
        "length": shape.length,
        "check": shape.check,
        "prefix": shape.prefix,
        "suffix": shape.suffix,
        "group": shape.group,
        "group_separator": shape.group_separator if shape.group else "",
        "dated": shape.date is not None,
        "separator": shape.separator if shape.date is not None else "",
    }
    return json.dumps(fields, ensure_ascii=False, sort_keys=True, separators=(",", ":"))


def alphabet_name(alphabet: tuple[str, ...]) -> str | None:
    for name, characters in alphabets.NAMED.items():
        if tuple(characters) == alphabet:
            return name
    return None


def shape_of(text: str, day: str | None = None) -> Shape:
    """The shape a description stands for, on `day` (YYYYMMDD) when dated."""
    fields = json.loads(text)
    alphabet = tuple(fields["alphabet"])
    return Shape(
        alphabet=alphabet,
        length=fields["length"],
        date=(day or "00000000") if fields["dated"] else None,
        separator=fields["separator"] or "-",
        prefix=fields["prefix"],
        suffix=fields["suffix"],
        group=fields["group"],
        group_separator=fields["group_separator"] or "-",
        check=fields["check"],
        typed_forms=alphabets.typed_forms(alphabet_name(alphabet), alphabet),
    )


def space(text: str) -> int:
    """How many random parts a shape has: its codes of one day."""
    fields = json.loads(text)
    return int(len(fields["alphabet"]) ** fields["length"])


def canonical(shape: Shape, typed: str) -> str | None:
    """The code as issued that `typed` stands for in `shape` (spaces, case,
    look-alikes and group separators as the shape reads them), or None when
    it is not of the shape or its check character is wrong."""
    code = shape.normalise(typed)
    if code is None:
        return None
    reading = shape.read(code)
    return code if reading is not None and reading.check_ok else None
