"""The command's options: the parser, and its result as typed fields.

Every refusal here is a UsageError: one line on standard error, exit status 2.
The checks that need several options at once are in settings.py.
"""

import argparse
import datetime
import importlib.metadata
import math
import re
import sys
from dataclasses import dataclass, fields
from typing import NoReturn

from vantorra_strings import alphabets

PROG = "vantorra-codes"
MAX_LENGTH = 10_000
EPILOG = f"""\
alphabets: {", ".join(alphabets.NAMED)} (base36 is A-Z then 0-9, the class's default;
  urlsafe is RFC 4648's A-Z a-z 0-9 - _; crockford is Crockford's Base32)

examples:
  {PROG} -n 1000 -l 4 --odds
      the odds of a repeat among a day's 1,000 order numbers of 4 characters
  {PROG} -n 1000 -l 6 --unique --exclude orders-today.txt -o more-orders.txt
      1,000 more order numbers for today, none issued before
  {PROG} -n 10000 -l 7 --no-date --alphabet crockford --check --group 4 --prefix INV- \\
      --unique --format csv -o invitations.csv
      10,000 distinct invitation codes such as INV-ZQ4B-AHDR (the last character a check)
  {PROG} verify --no-date --alphabet crockford --check --group 4 --prefix INV- -l 7 INV-zq4b-ahdr
      whether a typed code is well-formed and its check character right (here: ok)
"""


class UsageError(Exception):
    """A bad option value: reported in one line, exit status 2."""


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


def positive_integer(text: str) -> int:
    if not re.fullmatch(r"\s*\+?\d+\s*", text) or int(text) < 1:
        raise argparse.ArgumentTypeError(f"must be a positive integer, not {text!r}")
    return int(text)


def length(text: str) -> int:
    value = positive_integer(text)
    if value > MAX_LENGTH:
        raise argparse.ArgumentTypeError(f"must be at most {MAX_LENGTH:,}, not {text!r}")
    return value


def iso_day(text: str) -> datetime.date:
    if not re.fullmatch(r"\d{4}-\d{2}-\d{2}", text):
        raise argparse.ArgumentTypeError(f"must be a date as YYYY-MM-DD, not {text!r}")
    try:
        day = datetime.date.fromisoformat(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(f"{text!r} is not a valid date ({error})") from None
    if day.year < 1000:
        raise argparse.ArgumentTypeError(
            f"{text!r} is before the year 1000: its prefix would not be 8 digits"
        )
    return day


def probability(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not 0 < value < 1:
        raise argparse.ArgumentTypeError(f"must be a probability between 0 and 1 (exclusive), not {text!r}")
    return value


def make_parser() -> Parser:
    parser = Parser(
        prog=PROG,
        description="Print N short codes, one a line: an optional date prefix (YYYYMMDD), "
        "a separator, and a random part drawn from the OS's random source. "
        "With --verify, check codes instead.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("-n", "--count", type=positive_integer, default=1, help="number of codes (default 1)")
    parser.add_argument(
        "-l", "--length", type=length, default=6, help="random characters per code (default 6)"
    )
    chars = parser.add_mutually_exclusive_group()
    chars.add_argument("--charset", metavar="TEXT", help="the characters to draw from")
    chars.add_argument("--alphabet", metavar="NAME", help="a named character set (default base36)")
    parser.add_argument("--separator", default="-", help="between the date and the random part (default -)")
    day = parser.add_mutually_exclusive_group()
    day.add_argument("--no-date", action="store_true", help="no date prefix")
    day.add_argument(
        "--date", type=iso_day, metavar="YYYY-MM-DD", help="this day's prefix instead of today's"
    )
    parser.add_argument("--prefix", default="", metavar="TEXT", help="fixed text at the start of each code")
    parser.add_argument("--suffix", default="", metavar="TEXT", help="fixed text at the end of each code")
    parser.add_argument(
        "--group", type=positive_integer, default=0, metavar="N", help="split the random part in groups of N"
    )
    parser.add_argument("--group-separator", default="-", metavar="TEXT", help="between groups (default -)")
    parser.add_argument(
        "--check", action="store_true", help="add a check character (Luhn mod N) after the random part"
    )
    parser.add_argument(
        "--unique", action="store_true", help="no code twice in the batch (repeats are redrawn)"
    )
    parser.add_argument(
        "--exclude",
        action="append",
        default=[],
        metavar="FILE",
        help="codes issued before, one a line: none is drawn again (repeatable)",
    )
    parser.add_argument("--odds", action="store_true", help="print the odds of a repeat instead of codes")
    parser.add_argument(
        "--max-risk",
        type=probability,
        default=0.01,
        metavar="P",
        help="the odds report's shortest length keeps P(repeat) at most P (default 0.01)",
    )
    parser.add_argument("--format", choices=("text", "csv", "json"), default="text", help="output format")
    parser.add_argument(
        "-o", "--output", metavar="FILE", help="write to FILE (atomically) instead of stdout; - is stdout"
    )
    parser.add_argument("--force", action="store_true", help="overwrite an existing output file")
    parser.add_argument(
        "--via-generate",
        action="store_true",
        help="draw each code with UniCodeGenerator.generate instead of in bulk (slower)",
    )
    parser.add_argument(
        "--ledger",
        metavar="TARGET",
        help="record the codes in this ledger, so that none is ever issued twice: a file, sqlite:///PATH "
        "or postgresql://... (default: $VANTORRA_LEDGER); with --verify, say whether each was issued",
    )
    parser.add_argument("--campaign", metavar="NAME", help="with a ledger: the campaign this run issues for")
    parser.add_argument(
        "--no-ledger", action="store_true", help="issue without a ledger even when VANTORRA_LEDGER names one"
    )
    parser.add_argument("--verify", action="store_true", help="check the CODEs given instead of drawing")
    parser.add_argument(
        "codes", nargs="*", metavar="CODE", help="codes to check (with --verify); - reads them from stdin"
    )
    parser.add_argument(
        "--codes-from",
        action="append",
        default=[],
        metavar="FILE",
        help="with --verify: codes to check, one a line (- is stdin; repeatable)",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {distribution_version()}")
    return parser


def distribution_version() -> str:
    try:
        return importlib.metadata.version("vantorra-utils-strings")
    except importlib.metadata.PackageNotFoundError:
        return "unknown"


@dataclass(frozen=True)
class Options:
    """The command line, one typed field an option."""

    count: int
    length: int
    charset: str | None
    alphabet: str | None
    separator: str
    no_date: bool
    date: datetime.date | None
    prefix: str
    suffix: str
    group: int
    group_separator: str
    check: bool
    unique: bool
    exclude: list[str]
    odds: bool
    max_risk: float
    format: str
    output: str | None
    force: bool
    via_generate: bool
    ledger: str | None
    campaign: str | None
    no_ledger: bool
    verify: bool
    codes: list[str]
    codes_from: list[str]


def parse_options(arguments: list[str] | None) -> Options:
    """The options on the command line (sys.argv when `arguments` is None)."""
    if arguments is None:
        arguments = sys.argv[1:]
    if arguments and arguments[0] == "verify":
        arguments = ["--verify", *arguments[1:]]
    # Everything after "--" is a code, even one that starts with "-" (the
    # urlsafe alphabet has it); intermixed parsing would read it as an option.
    rest: list[str] = []
    if "--" in arguments:
        at = arguments.index("--")
        arguments, rest = arguments[:at], arguments[at + 1 :]
    parsed = vars(make_parser().parse_intermixed_args(arguments))
    options = Options(**{option.name: parsed[option.name] for option in fields(Options)})
    options.codes.extend(rest)
    if options.codes and not options.verify:
        raise UsageError(f"unexpected argument {options.codes[0]!r} (codes to check go with --verify)")
    if options.codes_from and not options.verify:
        raise UsageError("--codes-from goes with --verify")
    if options.verify and not options.codes and not options.codes_from:
        raise UsageError("--verify needs at least one CODE (or -, or --codes-from FILE)")
    return options
