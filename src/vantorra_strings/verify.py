"""vantorra-codes verify: whether each code given has the shape, the day and
a right check character. One line a code; exit status 1 when any is not ok."""

from typing import IO

from vantorra_strings import output
from vantorra_strings.code_lists import typed_codes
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


def shown(code: str, encoding: str) -> str:
    """`code` as the output can show it: bytes that were not UTF-8 as
    U+FFFD, characters the output's encoding lacks as escapes."""
    text = code.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
    try:
        return text.encode(encoding, "backslashreplace").decode(encoding)
    except LookupError:
        return text


def verify(settings: Settings) -> int:
    options = settings.options
    bad = 0

    def fill(stream: IO[str]) -> None:
        nonlocal bad
        encoding = getattr(stream, "encoding", None) or "utf-8"
        for code in typed_codes(options.codes, options.codes_from):
            said = verdict(settings, code)
            bad += said != "ok"
            stream.write(f"{shown(code.strip(), encoding)}: {said}\n")

    output.write_to(output.STANDARD_OUTPUT, fill)
    return 1 if bad else 0
