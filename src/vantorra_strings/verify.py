"""vantorra-codes verify: whether each code given has the shape, the day and
a right check character, and with a ledger whether it was issued. One line a
code; exit status 1 when any is not ok, or not issued and unredeemed."""

import itertools
from collections.abc import Callable
from typing import IO

from vantorra_strings import ledger_issue, output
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


BATCH = 1000  # codes looked up in the ledger at a time


def verify(settings: Settings) -> int:
    options = settings.options
    target = ledger_issue.verify_target(options.ledger, options.no_ledger)
    bad = 0

    def fill(stream: IO[str], ledger: Callable[[list[str]], list[str]] | None) -> None:
        nonlocal bad
        encoding = getattr(stream, "encoding", None) or "utf-8"
        codes = typed_codes(options.codes, options.codes_from)
        while batch := list(itertools.islice(codes, BATCH)):
            in_ledger = ledger(batch) if ledger is not None else [""] * len(batch)
            for code, where in zip(batch, in_ledger, strict=True):
                said = verdict(settings, code)
                bad += said != "ok" or where not in ("", "issued")
                stream.write(f"{shown(code.strip(), encoding)}: {said}{', ' + where if where else ''}\n")

    if target is None:
        output.write_to(output.STANDARD_OUTPUT, lambda stream: fill(stream, None))
    else:
        with ledger_issue.verdicts(target, settings.shape) as ledger:
            output.write_to(output.STANDARD_OUTPUT, lambda stream: fill(stream, ledger))
    return 1 if bad else 0
