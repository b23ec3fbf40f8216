"""vantorra-codes: batches of short codes in the shape of vantorra.utils.strings.

The entry point: reads the options, then draws a batch, prints the odds
report or checks codes. Where each rule lives:

- options.py     the options and their checks
- alphabets.py   named alphabets, what a charset element is, refused characters
- checkchars.py  the check character (Luhn mod N)
- shape.py       prefix, date, separator, groups, suffix; reading a code back
- drawing.py     bulk draws from the OS's random source, or via generate
- batch.py       distinct codes, exclusions, refusal of unreasonable batches
- exclusion.py   the on-disk set of codes issued earlier (--exclude)
- odds.py        the odds of a repeat, expected draws, sizing
- report.py      the --odds report
- output.py      stdout, atomic files, modes, symbolic links, devices
- interruptions.py  Ctrl-C, SIGTERM and SIGHUP as exceptions, so nothing is left behind
"""

import os
import signal
import sys
from collections.abc import Callable, Iterable, Iterator
from typing import IO

from vantorra_strings import batch, drawing, interruptions, ledger_command, output, report
from vantorra_strings.exclusion import ExclusionSet
from vantorra_strings.ledger import CampaignMismatch, LedgerError
from vantorra_strings.options import PROG, Settings, UsageError, settings
from vantorra_strings.shape import Shape

PROGRESS_THRESHOLD = 100_000  # batches at least this long show progress on a terminal


def load_exclusions(run: Settings, exclusions: ExclusionSet) -> None:
    for name in run.options.exclude:
        try:
            with open(name, encoding="utf-8", errors="surrogateescape") as stream:
                exclusions.add_file(name, stream)
        except OSError as error:
            raise UsageError(f"cannot read the exclusion file {name!r}: {error.strerror}") from None
    exclusions.finish()
    for name, lines, number, first in exclusions.skipped:
        print(
            f"{PROG}: note: {name!r}: {lines:,} lines are not codes of this shape and are ignored "
            f"(the first, line {number:,}: {first[:40]!r})",
            file=sys.stderr,
        )


def part_drawer(run: Settings) -> Callable[[int], list[str]]:
    shape = run.shape
    if not run.options.via_generate:
        return drawing.Drawer(shape.alphabet, shape.length).parts
    from vantorra.utils.strings import UniCodeGenerator

    generator = UniCodeGenerator(
        prefix_date=run.day is not None,
        random_length=shape.length,
        charset="".join(shape.alphabet) if shape.single_characters else list(shape.alphabet),  # type: ignore[arg-type]
        separator=shape.separator,
    )
    generate, day = generator.generate, run.day
    head = len(shape.date + shape.separator) if shape.date else 0
    return drawing.via_generate(lambda: generate(day), head)


def codes(run: Settings, exclusions: ExclusionSet | None, space: int) -> Iterator[str]:
    finish = run.shape.finish
    options = run.options
    parts = batch.random_parts(
        part_drawer(run), options.count, space, options.unique, exclusions, run.shape.length
    )
    for part in parts:
        yield finish(part)


def with_progress(items: Iterator[str], count: int) -> Iterable[str]:
    if count < PROGRESS_THRESHOLD or not sys.stderr.isatty():
        return items
    try:
        from tqdm import tqdm  # type: ignore[import-untyped]
    except ImportError:
        return items
    shown: Iterable[str] = tqdm(items, total=count, unit="code", file=sys.stderr)
    return shown


def check_encoding(shape: Shape, place: output.Target) -> None:
    """Refuses at once characters that standard output cannot show."""
    if place.path is not None:
        return
    encoding = getattr(sys.stdout, "encoding", None) or "utf-8"
    try:
        "".join((*shape.alphabet, shape.head, shape.suffix, shape.group_separator)).encode(encoding)
    except UnicodeEncodeError:
        raise UsageError(
            f"standard output's encoding ({encoding}) cannot show these codes; use -o FILE"
        ) from None
    except LookupError:
        pass


def verify(run: Settings) -> int:
    wanted = run.shape.date if run.options.date else None
    bad = 0
    for code in run.options.codes:
        reading = run.shape.read(code)
        if reading is None:
            verdict = "not well-formed"
        elif wanted is not None and reading.date != wanted:
            verdict = f"not of {run.options.date.isoformat()}"
        elif not reading.check_ok:
            verdict = "wrong check character"
        else:
            verdict = "ok"
        bad += verdict != "ok"
        # Bytes that were not UTF-8 on the command line show as U+FFFD.
        shown = code.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
        print(f"{shown}: {verdict}")
    return 1 if bad else 0


def run(arguments: list[str] | None) -> int:
    chosen = settings(arguments)
    if chosen.options.verify:
        return verify(chosen)
    options, shape = chosen.options, chosen.shape
    try:
        place = output.target(options.output, options.force)
    except output.TargetError as error:
        raise UsageError(str(error)) from None
    check_encoding(shape, place)
    space = len(shape.alphabet) ** shape.length
    exclusions = None
    try:
        if options.exclude:
            with interruptions.held():  # no signal between the folder's creation and this try
                exclusions = ExclusionSet(shape)
            try:
                load_exclusions(chosen, exclusions)
            except OSError as error:
                raise output.WriteError(
                    f"cannot keep the exclusion set in {exclusions.folder.name!r}: {error.strerror or error}"
                ) from None
        excluded = exclusions.count if exclusions else 0
        if options.odds:
            request = report.Request(
                options.count,
                len(shape.alphabet),
                shape.length,
                excluded,
                shape.date is not None,
                options.unique,
                options.max_risk,
            )
            text = report.render(request, options.format)

            def fill(stream: IO[str]) -> None:
                stream.write(text)

        else:
            reason = batch.refusal(options.count, space, excluded, options.unique)
            if reason:
                raise UsageError(reason)
            items = with_progress(codes(chosen, exclusions, space), options.count)

            def fill(stream: IO[str]) -> None:
                output.write_codes(items, options.format, stream)

        output.write_to(place, fill)
    finally:
        if exclusions is not None:
            exclusions.close()
    return 0


def main(arguments: list[str] | None = None) -> int:
    if hasattr(sys, "set_int_max_str_digits"):
        sys.set_int_max_str_digits(0)  # exact code spaces of long codes
    restore = interruptions.install()
    if arguments is None:
        arguments = sys.argv[1:]
    try:
        if arguments and arguments[0] in ledger_command.COMMANDS:
            return ledger_command.run(arguments)
        return run(arguments)
    except (UsageError, CampaignMismatch) as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except interruptions.Terminated as stop:
        # Cleaned up: now end as the signal would have ended the process.
        signal.signal(stop.number, signal.SIG_DFL)
        os.kill(os.getpid(), stop.number)
        return 128 + stop.number
    except BrokenPipeError:
        # The reader went away (| head): not an error of ours. Standard output
        # goes to the null device so that its final flush stays quiet.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except (output.WriteError, batch.DrawingStalled, LedgerError) as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return 1
    except MemoryError:
        print(f"{PROG}: error: out of memory", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"{PROG}: error: {error.strerror or error} ({error.filename or 'no file'})", file=sys.stderr)
        return 1
    finally:
        restore()


if __name__ == "__main__":
    sys.exit(main())
