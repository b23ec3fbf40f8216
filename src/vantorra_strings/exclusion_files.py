"""Reading the --exclude files into an exclusion set.

A file is read as UTF-8 (a byte-order mark dropped), in whichever of the
command's own output formats it is: text (one code a line), CSV (a `code`
header, then one quoted field a row, read with the csv module) or JSON (an
array of strings, read piece by piece so that memory stays bounded). `-`
reads standard input. UTF-16 and compressed files are refused in one line,
and so is a file in which no line is a code of the run's shape: either would
otherwise exclude nothing, and let earlier codes be issued again. Lines of
another shape in a file that has codes are counted and named in one note a
file on standard error.
"""

import csv
import io
import json
import os
import sys
from collections.abc import Iterator
from typing import IO, BinaryIO

from vantorra_strings import output, progress
from vantorra_strings.exclusion import ExclusionSet
from vantorra_strings.options import PROG, UsageError

STANDARD_INPUT = "-"
SHOWN_CHARACTERS = 40  # of the first line that is not a code, in the note
CSV_HEADER = "code"  # the first line of the command's CSV output
JSON_CHUNK = 1 << 20  # characters of a JSON file read at a time
SNIFFED_BYTES = 8  # enough for every signature below
# The first bytes of files that are not UTF-8 text.
SIGNATURES = {
    b"\xff\xfe": "UTF-16 text; convert it to UTF-8 (iconv -f UTF-16 -t UTF-8)",
    b"\xfe\xff": "UTF-16 text; convert it to UTF-8 (iconv -f UTF-16 -t UTF-8)",
    b"\x1f\x8b": "compressed (gzip); decompress it, or give it as --exclude - < <(zcat FILE)",
    b"BZh": "compressed (bzip2); decompress it, or give it as --exclude - < <(bzcat FILE)",
    b"\xfd7zXZ\x00": "compressed (xz); decompress it, or give it as --exclude - < <(xzcat FILE)",
    b"\x28\xb5\x2f\xfd": "compressed (zstd); decompress it, or give it as --exclude - < <(zstdcat FILE)",
    b"PK\x03\x04": "a ZIP archive; extract the file of codes from it",
}


class NotText(Exception):
    """A file that is not UTF-8 text: its message says what it is."""


def _sniff(binary: io.BufferedReader) -> None:
    """Refuses UTF-16 and compressed files from their first bytes."""
    start = binary.peek(SNIFFED_BYTES)[:SNIFFED_BYTES]
    for signature, what in SIGNATURES.items():
        if start.startswith(signature):
            raise NotText(f"is {what}")
    if b"\x00" in start:  # UTF-16 without a byte-order mark
        raise NotText("holds NUL bytes: it is not UTF-8 text (UTF-16?)")


def _text(binary: BinaryIO) -> IO[str]:
    return io.TextIOWrapper(binary, encoding="utf-8-sig", errors="surrogateescape", newline="")


def _csv_rows(stream: IO[str]) -> Iterator[tuple[int, str]]:
    """The first field of each row after the header (line 1)."""
    reader = csv.reader(stream)
    for row in reader:
        if row:
            yield reader.line_num + 1, row[0]


def _json_strings(stream: IO[str], start: str) -> Iterator[tuple[int, str]]:
    """The strings of a JSON array, numbered from 1, read a chunk at a time."""
    decoder = json.JSONDecoder()
    buffer, at, ended, number = start, 0, False, 0

    def more() -> bool:
        nonlocal buffer, at, ended
        if ended:
            return False
        piece = stream.read(JSON_CHUNK)
        ended = not piece
        buffer, at = buffer[at:] + piece, 0
        return not ended

    def skip_space() -> bool:
        nonlocal at
        while True:
            while at < len(buffer) and buffer[at] in " \t\r\n":
                at += 1
            if at < len(buffer) or not more():
                return at < len(buffer)

    skip_space()
    if buffer[at : at + 1] != "[":
        raise NotText("is not a JSON array")
    at += 1
    while skip_space():
        character = buffer[at]
        if character == "]":
            return
        if character == ",":
            at += 1
            continue
        while True:
            try:
                value, end = decoder.raw_decode(buffer, at)
                break
            except json.JSONDecodeError:
                if not more():
                    raise NotText("is JSON that does not parse") from None
        if not isinstance(value, str):
            raise NotText("is JSON, but not an array of codes (strings)")
        at = end
        number += 1
        yield number, value
    raise NotText("is JSON that does not parse (no closing ])")


def entries(stream: IO[str]) -> Iterator[tuple[int, str]]:
    """The candidate codes of a text stream, whichever of the command's
    output formats it is in, numbered by line (by entry for JSON)."""
    first = stream.readline()
    head = first.lstrip(" \t\r\n")
    if head.startswith("["):
        yield from _json_strings(stream, first)
    elif first.rstrip("\r\n") == CSV_HEADER:
        yield from _csv_rows(stream)
    else:
        if first:
            yield 1, first
        yield from enumerate(stream, 2)


def _open(name: str) -> io.BufferedReader:
    if name == STANDARD_INPUT:
        if sys.stdin is None:
            raise UsageError("cannot read the exclusion codes from standard input: it is closed")
        return open(sys.stdin.fileno(), "rb", closefd=False)
    try:
        return open(name, "rb")
    except OSError as error:
        raise UsageError(f"cannot read the exclusion file {name!r}: {error.strerror}") from None


def _shown(name: str) -> str:
    return "standard input" if name == STANDARD_INPUT else repr(name)


def refuse_replaced_target(names: list[str], place: output.Target) -> None:
    """Refuses to exclude the very file that -o replaces: its codes would be
    read, then the file replaced by the new codes alone."""
    if not place.atomic or place.path is None:
        return
    for name in names:
        if name == STANDARD_INPUT:
            continue
        try:
            same = os.path.samefile(name, place.path)
        except OSError:
            continue
        if same:
            raise UsageError(
                f"--exclude {name!r} is the file -o replaces, which would then hold only the new "
                "codes; write them to another file and append that"
            )


def load(names: list[str], exclusions: ExclusionSet) -> None:
    """Adds the codes of the files `names` to `exclusions`, and finishes it."""
    if names.count(STANDARD_INPUT) > 1:
        raise UsageError("--exclude - is given more than once: standard input can be read once")
    for name in names:
        binary = _open(name)
        try:
            _sniff(binary)
            with _text(binary) as stream:
                counted = progress.counted(entries(stream), f"reading {_shown(name)}", "lines")
                if not exclusions.add(name, counted):
                    raise UsageError(
                        f"the exclusion file {_shown(name)} holds no code of this shape "
                        "(another length, alphabet, prefix or grouping?)"
                    )
        except NotText as error:
            raise UsageError(f"the exclusion file {_shown(name)} {error}") from None
        finally:
            binary.close()
    exclusions.finish()
    for name, lines, number, first in exclusions.skipped:
        print(
            f"{PROG}: note: {_shown(name)}: {lines:,} lines are not codes of this shape and are ignored "
            f"(the first, line {number:,}: {first[:SHOWN_CHARACTERS]!r})",
            file=sys.stderr,
        )
