"""Reading the --exclude files into an exclusion set.

A file that cannot be read is a UsageError; lines of another shape are
counted and named in one note a file on standard error.
"""

import sys

from vantorra_strings.exclusion import ExclusionSet
from vantorra_strings.options import PROG, UsageError

SHOWN_CHARACTERS = 40  # of the first line that is not a code, in the note


def load(names: list[str], exclusions: ExclusionSet) -> None:
    """Adds the codes of the files `names` to `exclusions`, and finishes it."""
    for name in names:
        try:
            with open(name, encoding="utf-8", errors="surrogateescape") as stream:
                exclusions.add_file(name, stream)
        except OSError as error:
            raise UsageError(f"cannot read the exclusion file {name!r}: {error.strerror}") from None
    exclusions.finish()
    for name, lines, number, first in exclusions.skipped:
        print(
            f"{PROG}: note: {name!r}: {lines:,} lines are not codes of this shape and are ignored "
            f"(the first, line {number:,}: {first[:SHOWN_CHARACTERS]!r})",
            file=sys.stderr,
        )
