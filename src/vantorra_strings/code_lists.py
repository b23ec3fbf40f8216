"""The codes a person hands to verify: on the command line, or one a line
from standard input (`-`) or a file (--codes-from FILE).

Blank lines are skipped; each line is otherwise passed on as typed, for the
shape to normalise (spaces around it, case, group separators). Files are
read as UTF-8, a byte-order mark dropped; bytes that are not UTF-8 are kept
as lone surrogates, so that the code is reported as not well-formed rather
than the whole file refused.
"""

import sys
from collections.abc import Iterable, Iterator
from typing import IO

from vantorra_strings.options import UsageError

STANDARD_INPUT = "-"


def _lines(stream: IO[str]) -> Iterator[str]:
    for line in stream:
        text = line.rstrip("\r\n")
        if text.strip():
            yield text


def _standard_input() -> Iterator[str]:
    if sys.stdin is None:
        raise UsageError("cannot read codes from standard input: it is closed")
    stream = open(sys.stdin.fileno(), encoding="utf-8-sig", errors="surrogateescape", closefd=False)
    with stream:
        yield from _lines(stream)


def _file(name: str) -> Iterator[str]:
    try:
        stream = open(name, encoding="utf-8-sig", errors="surrogateescape")
    except OSError as error:
        raise UsageError(f"cannot read the code file {name!r}: {error.strerror}") from None
    with stream:
        try:
            yield from _lines(stream)
        except OSError as error:
            raise UsageError(f"cannot read the code file {name!r}: {error.strerror}") from None


def typed_codes(arguments: Iterable[str], files: Iterable[str]) -> Iterator[str]:
    """The codes given as `arguments` (where `-` stands for the lines of
    standard input), then those of each of `files` (`-`: standard input)."""
    for argument in arguments:
        if argument == STANDARD_INPUT:
            yield from _standard_input()
        else:
            yield argument
    for name in files:
        yield from _standard_input() if name == STANDARD_INPUT else _file(name)
