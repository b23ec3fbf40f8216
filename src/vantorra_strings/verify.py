"""vantorra-codes verify: whether each code given has the shape, the day and
a right check character. One line a code; exit status 1 when any is not ok."""

import sys

from vantorra_strings.settings import Settings


def verdict(settings: Settings, code: str) -> str:
    """What verify says of `code`."""
    reading = settings.shape.read(code)
    wanted = settings.options.date
    if reading is None:
        return "not well-formed"
    if wanted is not None and reading.date != settings.shape.date:
        return f"not of {wanted.isoformat()}"
    if not reading.check_ok:
        return "wrong check character"
    return "ok"


def verify(settings: Settings) -> int:
    bad = 0
    for code in settings.options.codes:
        said = verdict(settings, code)
        bad += said != "ok"
        # Bytes that were not UTF-8 on the command line show as U+FFFD.
        shown = code.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
        print(f"{shown}: {said}", file=sys.stdout)
    return 1 if bad else 0
