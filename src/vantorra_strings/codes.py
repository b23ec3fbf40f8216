"""vantorra-codes: batches of short codes from vantorra.utils.strings.

Every code comes from UniCodeGenerator.generate; this command adds the batch
around it: a count, distinct codes on request, the odds of a repeat, and
output files that are written atomically.
"""

import argparse
import csv
import datetime
import importlib.metadata
import json
import os
import re
import string
import sys
import tempfile
from collections.abc import Callable, Iterable, Iterator
from typing import IO, NoReturn

from vantorra_strings import odds

PROG = "vantorra-codes"
ALPHABETS = {
    "base36": string.ascii_uppercase + string.digits,
    "upper": string.ascii_uppercase,
    "lower": string.ascii_lowercase,
    "digits": string.digits,
    "hex": "0123456789abcdef",
    "urlsafe": string.ascii_letters + string.digits,
}
PROGRESS_THRESHOLD = 100_000  # batches at least this long show progress on a terminal
EPILOG = f"""\
alphabets: {", ".join(ALPHABETS)} (base36 is A-Z then 0-9, the class's default)

examples:
  {PROG} -n 1000 -l 4 --odds
      the odds of a repeat among a day's 1,000 order numbers of 4 characters
  {PROG} -n 10000 -l 8 --no-date --unique --format csv -o invitations.csv
      10,000 distinct invitation codes in a CSV file
  {PROG} -n 3 --date 2025-03-09 --alphabet digits --separator /
      three codes for a given day: 20250309/ and six digits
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


def iso_day(text: str) -> datetime.date:
    if not re.fullmatch(r"\d{4}-\d{2}-\d{2}", text):
        raise argparse.ArgumentTypeError(f"must be a date as YYYY-MM-DD, not {text!r}")
    try:
        return datetime.date.fromisoformat(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(f"{text!r} is not a valid date ({error})") from None


def make_parser() -> Parser:
    parser = Parser(
        prog=PROG,
        description="Print N short codes, one a line: an optional date prefix (YYYYMMDD), "
        "a separator, and a random part drawn with the secrets module.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("-n", "--count", type=positive_integer, default=1, help="number of codes (default 1)")
    parser.add_argument(
        "-l", "--length", type=positive_integer, default=6, help="random characters per code (default 6)"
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
    parser.add_argument(
        "--unique", action="store_true", help="no code twice in the batch (repeats are redrawn)"
    )
    parser.add_argument("--odds", action="store_true", help="print the odds of a repeat instead of codes")
    parser.add_argument("--format", choices=("text", "csv", "json"), default="text", help="output format")
    parser.add_argument("-o", "--output", metavar="FILE", help="write to FILE (atomically) instead of stdout")
    parser.add_argument("--force", action="store_true", help="overwrite an existing output file")
    parser.add_argument("--version", action="version", version=f"%(prog)s {distribution_version()}")
    return parser


def distribution_version() -> str:
    try:
        return importlib.metadata.version("vantorra-utils-strings")
    except importlib.metadata.PackageNotFoundError:
        return "unknown"


def character_set(options: argparse.Namespace) -> str:
    if options.alphabet is not None:
        if options.alphabet not in ALPHABETS:
            raise UsageError(f"unknown alphabet {options.alphabet!r}; choose from {', '.join(ALPHABETS)}")
        return ALPHABETS[options.alphabet]
    if options.charset is None:
        return ALPHABETS["base36"]
    if not options.charset:
        raise UsageError("the charset is empty")
    repeated = sorted({c for c in options.charset if options.charset.count(c) > 1})
    if repeated:
        raise UsageError(
            f"the charset repeats {''.join(repeated)!r}: repeated characters are drawn more often, "
            "which skews the odds; list each character once"
        )
    return options.charset


def output_path(options: argparse.Namespace) -> str | None:
    if options.output is None:
        return None
    path = os.path.abspath(options.output)
    folder = os.path.dirname(path)
    if not os.path.isdir(folder):
        raise UsageError(f"the output folder {folder!r} does not exist")
    if os.path.isdir(path):
        raise UsageError(f"{options.output!r} is a folder")
    if os.path.exists(path) and not options.force:
        raise UsageError(f"{options.output!r} exists; add --force to overwrite it")
    return path


def check_unique_is_reasonable(count: int, space: int) -> None:
    """Refuses at once a batch of distinct codes that cannot be made, or whose
    redraws would outnumber the codes themselves."""
    if count > space:
        raise UsageError(f"cannot make {count:,} distinct codes: only {space:,} are possible")
    expected = odds.expected_draws_for_distinct(count, space)
    if expected - count > count:
        raise UsageError(
            f"{count:,} distinct codes out of {space:,} would take about {expected:,.0f} draws; "
            "use a longer code or a larger charset"
        )


def codes(options: argparse.Namespace, charset: str, space: int) -> Iterator[str]:
    from vantorra.utils.strings import UniCodeGenerator

    generator = UniCodeGenerator(
        prefix_date=not options.no_date,
        random_length=options.length,
        charset=charset,
        separator=options.separator,
    )
    generate, date, count = generator.generate, options.date, options.count
    if not options.unique:
        for _ in range(count):
            yield generate(date)
        return
    seen: set[str] = set()
    # Far more draws than the expectation: reaching it means something is
    # wrong (a broken random source), and the command stops rather than spin.
    budget = 20 * odds.expected_draws_for_distinct(count, space) + 1000
    draws = 0
    while len(seen) < count:
        if draws > budget:
            raise RuntimeError(f"gave up after {draws:,} draws with {len(seen):,} distinct codes")
        code = generate(date)
        draws += 1
        if code not in seen:
            seen.add(code)
            yield code


def with_progress(items: Iterator[str], count: int) -> Iterable[str]:
    if count < PROGRESS_THRESHOLD or not sys.stderr.isatty():
        return items
    try:
        from tqdm import tqdm
    except ImportError:
        return items
    return tqdm(items, total=count, unit="code", file=sys.stderr)


def write(items: Iterable[str], form: str, stream: IO[str]) -> None:
    if form == "csv":
        writer = csv.writer(stream, lineterminator="\n")
        writer.writerow(["code"])
        for code in items:
            writer.writerow([code])
    elif form == "json":
        stream.write("[")
        for index, code in enumerate(items):
            stream.write((",\n " if index else "\n ") + json.dumps(code, ensure_ascii=False))
        stream.write("\n]\n")
    else:
        batch: list[str] = []
        for code in items:
            batch.append(code + "\n")
            if len(batch) == 1024:
                stream.writelines(batch)
                batch.clear()
        stream.writelines(batch)


def write_atomically(path: str, fill: Callable[[IO[str]], None]) -> None:
    """Has `fill` write into a temporary file beside `path`, then renames it
    over `path`: an interrupted run leaves any earlier file as it was and no
    temporary file behind."""
    folder, name = os.path.split(path)
    handle, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(handle, "w", encoding="utf-8", newline="") as stream:
            fill(stream)
            stream.flush()
            os.fsync(stream.fileno())
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def odds_report(count: int, length: int, charset: str, space: int) -> str:
    probability = odds.repeat_probability(count, space)
    lines = [
        f"code space: {len(charset)}^{length} = {space:,} random parts"
        " (codes of one day share the date prefix)",
        f"P(at least one repeat among {count:,} codes) = {probability:.6g} ({probability:.2%})",
    ]
    for target in (0.01, 0.5):
        lines.append(f"a repeat becomes {target:.0%} likely at {odds.batch_size_for(target, space):,} codes")
    return "\n".join(lines) + "\n"


def run(arguments: list[str] | None) -> int:
    options = make_parser().parse_args(arguments)
    charset = character_set(options)
    space = len(charset) ** options.length
    path = output_path(options)
    if options.odds:
        report = odds_report(options.count, options.length, charset, space)

        def fill(stream: IO[str]) -> None:
            stream.write(report)

    else:
        if options.unique:
            check_unique_is_reasonable(options.count, space)
        items = with_progress(codes(options, charset, space), options.count)

        def fill(stream: IO[str]) -> None:
            write(items, options.format, stream)

    if path is None:
        fill(sys.stdout)
        sys.stdout.flush()
    else:
        write_atomically(path, fill)
    return 0


def main(arguments: list[str] | None = None) -> int:
    try:
        return run(arguments)
    except UsageError as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader went away (| head): not an error of ours. Standard output
        # goes to the null device so that its final flush stays quiet.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except OSError as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
