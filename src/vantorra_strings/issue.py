"""Issuing: a batch of codes, or the odds report for one, written to the
output target, with the codes of the --exclude files left out."""

import dataclasses
import sys
from collections.abc import Callable, Iterator
from typing import IO

from vantorra_strings import (
    batch,
    drawing,
    exclusion_files,
    interruptions,
    ledger_issue,
    output,
    progress,
    report,
)
from vantorra_strings.exclusion import ExclusionSet
from vantorra_strings.options import UsageError
from vantorra_strings.settings import Settings
from vantorra_strings.shape import Shape


class Unavailable(Exception):
    """What an option needs is not installed: one line, exit status 1."""


def random_part_drawer(settings: Settings) -> Callable[[int], list[str]]:
    """Draws so many random parts at a time: in bulk, or with --via-generate
    through UniCodeGenerator.generate."""
    shape = settings.shape
    if not settings.options.via_generate:
        return drawing.Drawer(shape.alphabet, shape.length).random_parts
    try:
        from vantorra.utils.strings import UniCodeGenerator
    except ImportError as error:
        raise Unavailable(f"--via-generate cannot load vantorra.utils.strings: {error}") from None

    generator = UniCodeGenerator(
        prefix_date=settings.day is not None,
        random_length=shape.length,
        charset="".join(shape.alphabet) if shape.single_characters else list(shape.alphabet),  # type: ignore[arg-type]
        separator=shape.separator,
    )
    generate, day = generator.generate, settings.day
    head = len(shape.date + shape.separator) if shape.date else 0
    return drawing.via_generate(lambda: generate(day), head)


def codes(
    settings: Settings, draw: Callable[[int], list[str]], exclusions: ExclusionSet | None
) -> Iterator[str]:
    """The batch's codes, one at a time, from the random parts `draw` gives."""
    finish = settings.shape.finish_all
    options = settings.options
    chunks = batch.random_chunks(
        draw,
        options.count,
        settings.shape.space,
        options.unique,
        exclusions,
        settings.shape.length,
    )
    for chunk in chunks:
        yield from finish(chunk)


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


def odds_filler(settings: Settings, excluded: int) -> Callable[[IO[str]], None]:
    options, shape = settings.options, settings.shape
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

    return fill


def codes_filler(settings: Settings, exclusions: ExclusionSet | None) -> Callable[[IO[str]], None]:
    options = settings.options
    excluded = exclusions.count if exclusions else 0
    reason = batch.refusal(options.count, settings.shape.space, excluded, options.unique)
    if reason:
        raise UsageError(reason)
    draw = random_part_drawer(settings)  # before the output is opened: it may fail
    items = progress.shown(codes(settings, draw, exclusions), options.count, "code")

    def fill(stream: IO[str]) -> None:
        output.write_codes(items, options.format, stream)

    return fill


def issue(settings: Settings) -> int:
    options = settings.options
    try:
        place = output.target(options.output, options.force)
    except output.TargetError as error:
        raise UsageError(str(error)) from None
    check_encoding(settings.shape, place)
    target = ledger_issue.target(options.ledger, options.no_ledger, options.campaign)
    if target is not None:
        return issue_into_ledger(settings, place, target)
    exclusion_files.refuse_replaced_target(options.exclude, place)
    exclusions = None
    try:
        if options.exclude:
            with interruptions.held():  # no signal between the folder's creation and this try
                exclusions = ExclusionSet(settings.shape)
            try:
                exclusion_files.load(options.exclude, exclusions)
            except OSError as error:
                raise output.WriteError(
                    f"cannot keep the exclusion set in {exclusions.folder.name!r}: {error.strerror or error}"
                ) from None
        if options.odds:
            fill = odds_filler(settings, exclusions.count if exclusions else 0)
        else:
            fill = codes_filler(settings, exclusions)
        output.write_to(place, fill)
    finally:
        if exclusions is not None:
            exclusions.close()
    return 0


def issue_into_ledger(settings: Settings, place: output.Target, target: str) -> int:
    """A run of a campaign in the ledger `target`, or its odds report (every
    code distinct, the ledger's codes of the shape excluded)."""
    options = settings.options
    if options.exclude:
        raise UsageError("--exclude does not go with a ledger: bring earlier files in with ledger import")
    campaign = ledger_issue.check_campaign_name(options.campaign)
    if options.odds:
        held = ledger_issue.held(target, campaign, settings.shape)
        distinct = dataclasses.replace(settings, options=dataclasses.replace(options, unique=True))
        output.write_to(place, odds_filler(distinct, held))
        return 0
    ledger_issue.issue(
        target,
        campaign,
        settings.shape,
        random_part_drawer(settings),
        options.count,
        options.format,
        place,
        lambda codes: progress.shown(iter(codes), options.count, "code"),
    )
    return 0
