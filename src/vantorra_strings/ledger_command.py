"""vantorra-codes redeem and vantorra-codes ledger: the ledger's own commands.

    redeem [--ledger TARGET] [--by WHO] [--batch-size N] CODE... | -
    ledger runs|stats [--ledger TARGET] [--campaign NAME]
    ledger export [--ledger TARGET] (--campaign NAME | --run ID) [--unredeemed] [--format F] [-o FILE]
    ledger void [--ledger TARGET] --run ID
    ledger import [--ledger TARGET] --campaign NAME FILE [shape options]
    ledger copy SOURCE TARGET

TARGET comes from --ledger or the VANTORRA_LEDGER environment variable. A
refused option is a UsageError (exit 2); a ledger that cannot be used is a
LedgerError (exit 1).
"""

import argparse
import os
import sys
from collections.abc import Iterable
from typing import IO

from vantorra_strings import output
from vantorra_strings.code_lists import typed_codes
from vantorra_strings.ledger import (
    ENVIRONMENT_VARIABLE,
    LedgerError,
    Store,
    copying,
    importing,
    open_ledger,
    redeeming,
)
from vantorra_strings.ledger.runs import unfinished_note
from vantorra_strings.options import PROG, Parser, UsageError, parse_options, positive_integer
from vantorra_strings.settings import Settings
from vantorra_strings.shape import Shape

COMMANDS = ("redeem", "ledger")


def ledger_target(given: str | None) -> str:
    """The ledger named by --ledger, else by the environment, else refused."""
    target = given if given is not None else os.environ.get(ENVIRONMENT_VARIABLE)
    if not target:
        raise UsageError(f"no ledger: give --ledger TARGET or set {ENVIRONMENT_VARIABLE}")
    return target


def shown(code: str) -> str:
    # Bytes that were not UTF-8 show as U+FFFD.
    return code.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def _with_ledger(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--ledger",
        metavar="TARGET",
        help=f"the ledger: a file, sqlite:///PATH or postgresql://... (default: ${ENVIRONMENT_VARIABLE})",
    )


def redeem_parser() -> Parser:
    parser = Parser(prog=f"{PROG} redeem", description="Mark issued codes redeemed, each once.")
    _with_ledger(parser)
    parser.add_argument("--by", metavar="WHO", help="who redeems them (default: user@host)")
    parser.add_argument(
        "--batch-size",
        type=positive_integer,
        default=redeeming.BATCH,
        metavar="N",
        help=f"codes a transaction (default {redeeming.BATCH:,})",
    )
    parser.add_argument(
        "codes", nargs="+", metavar="CODE", help="codes to redeem; - reads one a line from stdin"
    )
    return parser


def ledger_parser() -> Parser:
    parser = Parser(prog=f"{PROG} ledger", description="Look into and manage a ledger of issued codes.")
    actions = parser.add_subparsers(dest="action", required=True, metavar="ACTION")
    for name, text in (
        ("runs", "the runs, with their state"),
        ("stats", "issued and redeemed, by campaign and run"),
    ):
        action = actions.add_parser(name, help=text)
        _with_ledger(action)
        action.add_argument("--campaign", metavar="NAME", help="only this campaign")
    export = actions.add_parser("export", help="the codes of a campaign or a run")
    _with_ledger(export)
    which = export.add_mutually_exclusive_group(required=True)
    which.add_argument("--campaign", metavar="NAME")
    which.add_argument("--run", type=positive_integer, metavar="ID")
    export.add_argument("--unredeemed", action="store_true", help="only codes neither redeemed nor void")
    export.add_argument("--format", choices=("text", "csv", "json"), default="text")
    export.add_argument("-o", "--output", metavar="FILE", help="write to FILE (atomically) instead of stdout")
    export.add_argument("--force", action="store_true", help="overwrite an existing output file")
    void = actions.add_parser("void", help="withdraw the unredeemed codes of a run")
    _with_ledger(void)
    void.add_argument("--run", type=positive_integer, metavar="ID", required=True)
    imported = actions.add_parser(
        "import",
        help="codes issued before, from an output file; a new campaign takes the issuing options' shape",
    )
    _with_ledger(imported)
    imported.add_argument("--campaign", metavar="NAME", required=True)
    imported.add_argument("file", metavar="FILE", help="an output file of the command: text, CSV or JSON")
    copied = actions.add_parser("copy", help="copy a whole ledger into a new one, and mark the source moved")
    copied.add_argument("source", metavar="SOURCE")
    copied.add_argument("target", metavar="TARGET")
    return parser


def campaign_shape(arguments: list[str]) -> Shape:
    """The shape the issuing options give (for a new campaign's import)."""
    return Settings.from_options(parse_options(["-n", "1", *arguments])).shape


def redeem(arguments: list[str]) -> int:
    options = redeem_parser().parse_args(arguments)
    store = open_ledger(ledger_target(options.ledger))
    try:
        redeemed_all = True
        by = options.by or redeeming.default_redeemer()
        for outcome in redeeming.redeem(store, typed_codes(options.codes, []), by, options.batch_size):
            redeemed_all &= outcome.redeemed
            print(f"{shown(outcome.typed.strip())}: {outcome.verdict}")
        sys.stdout.flush()
    finally:
        store.close()
    return 0 if redeemed_all else 1


def print_runs(store: Store, campaign: str | None) -> None:
    print("run\tcampaign\tstate\tstarted\tfinished\thost\tprocess\trequested\tissued\tvoided")
    for run in store.runs(campaign):
        fields = (
            run.id,
            run.campaign,
            run.state,
            run.started_at,
            run.finished_at or "-",
            run.host,
            run.process,
            run.requested,
            run.issued,
            run.voided_at or "-",
        )
        print("\t".join(str(field) for field in fields))
    for run in store.runs(campaign, unfinished=True):
        print(f"{PROG}: note: {unfinished_note(run)}", file=sys.stderr)


def print_stats(store: Store, campaign: str | None) -> None:
    print("campaign\trun\tstate\tissued\tredeemed\tvoid")
    totals: dict[str, list[int]] = {}
    for tally in store.tallies():
        if campaign is not None and tally.campaign != campaign:
            continue
        print(
            f"{tally.campaign}\t{tally.run}\t{tally.state}\t{tally.issued}\t{tally.redeemed}\t{tally.voided}"
        )
        total = totals.setdefault(tally.campaign, [0, 0, 0])
        for index, value in enumerate((tally.issued, tally.redeemed, tally.voided)):
            total[index] += value
    for name, (issued, redeemed, voided) in totals.items():
        print(f"{name}\tall\t-\t{issued}\t{redeemed}\t{voided}")


def export(store: Store, options: argparse.Namespace) -> None:
    if options.run is not None:
        store.run(options.run)
    elif store.campaign_shape(options.campaign) is None:
        raise LedgerError(f"the ledger {store.target.shown} has no campaign {options.campaign!r}")
    try:
        place = output.target(options.output, options.force)
    except output.TargetError as error:
        raise UsageError(str(error)) from None

    def codes() -> Iterable[str]:
        for batch in store.codes(options.campaign, options.run, options.unredeemed):
            yield from batch

    output.write_to(place, lambda stream: output.write_codes(codes(), options.format, stream))


def import_file(store: Store, options: argparse.Namespace, shape_options: list[str]) -> None:
    if os.path.isdir(options.file) or not os.path.exists(options.file):
        raise UsageError(f"cannot read {options.file!r}: no such file")
    try:
        done = importing.import_codes(
            store, options.campaign, campaign_shape(shape_options), options.file, open_text
        )
    except OSError as error:
        raise UsageError(f"cannot read {options.file!r}: {error.strerror}") from None
    print(
        f"run {done.run}: {done.added:,} codes imported into campaign {options.campaign!r}"
        + (f" ({done.read - done.added:,} were in the ledger already)" if done.read != done.added else "")
    )


def open_text(name: str) -> IO[str]:
    return open(name, encoding="utf-8", errors="surrogateescape", newline="")


def copy_ledger(options: argparse.Namespace) -> None:
    source = open_ledger(options.source)
    try:
        target = open_ledger(options.target, create=True)
        try:
            counts = copying.copy(source, target)
        finally:
            target.close()
    finally:
        source.close()
    print(
        f"copied {counts['codes']:,} codes of {counts['runs']:,} runs in {counts['campaigns']:,} campaigns "
        f"to {target.target.shown}; {source.target.shown} is marked as moved"
    )


def ledger(arguments: list[str]) -> int:
    options, rest = ledger_parser().parse_known_args(arguments)
    if rest and options.action != "import":
        raise UsageError(f"unrecognized arguments: {' '.join(rest)}")
    if options.action == "copy":
        copy_ledger(options)
        return 0
    store = open_ledger(ledger_target(options.ledger), create=options.action == "import")
    try:
        if options.action == "runs":
            print_runs(store, options.campaign)
        elif options.action == "stats":
            print_stats(store, options.campaign)
        elif options.action == "export":
            export(store, options)
        elif options.action == "import":
            import_file(store, options, rest)
        else:
            count = store.void(options.run)
            print(f"run {options.run}: {count:,} codes withdrawn")
        sys.stdout.flush()
    finally:
        store.close()
    return 0


def run(arguments: list[str]) -> int:
    """Runs `redeem ...` or `ledger ...`; returns the exit status."""
    if arguments[0] == "redeem":
        return redeem(arguments[1:])
    return ledger(arguments[1:])
