"""Issuing with --ledger: the campaign's run, its refusal of impossible
batches, and the output written as each chunk commits; the ledger's word on
codes for verify and on the odds.

With a ledger every code is distinct (--unique is implied): the ledger's
unique key keeps out repeats within the run as well as those of earlier runs,
so the run keeps no set of its own and its memory does not grow with the
batch.
"""

import contextlib
import os
import sys
from collections.abc import Callable, Iterable, Iterator

from vantorra_strings import batch, output
from vantorra_strings.ledger import open_ledger, redeeming, runs, targets
from vantorra_strings.ledger.description import canonical
from vantorra_strings.options import PROG, UsageError
from vantorra_strings.shape import Shape


def notify(text: str) -> None:
    print(f"{PROG}: {text}", file=sys.stderr, flush=True)


def target(given: str | None, no_ledger: bool, campaign: str | None) -> str | None:
    """The ledger an issuing run uses: --ledger, else VANTORRA_LEDGER unless
    --no-ledger; None for a run without one."""
    if given is not None:
        if no_ledger:
            raise UsageError("--ledger and --no-ledger do not go together")
        return given
    from_environment = os.environ.get(targets.ENVIRONMENT_VARIABLE)
    if no_ledger or not from_environment:
        if campaign is not None:
            raise UsageError(f"--campaign goes with --ledger TARGET (or {targets.ENVIRONMENT_VARIABLE})")
        return None
    if campaign is None:
        # Codes issued outside the ledger it names could be issued again.
        raise UsageError(
            f"{targets.ENVIRONMENT_VARIABLE} names a ledger: give --campaign NAME, "
            "or --no-ledger for codes the ledger does not record"
        )
    return from_environment


def check_campaign_name(name: str | None) -> str:
    if name is None:
        raise UsageError("--ledger needs --campaign NAME")
    if not name.strip() or not name.isprintable():
        raise UsageError(f"the campaign name {name!r} is empty or holds characters that cannot be shown")
    return name


def held(target: str, campaign: str, shape: Shape) -> int:
    """Codes of `shape` the ledger holds (for the odds report); refuses a
    shape other than the campaign's."""
    if targets.parse(target).kind == "sqlite" and not os.path.exists(targets.parse(target).location):
        return 0  # a ledger still to be made holds nothing
    store = open_ledger(target)
    try:
        return runs.check_campaign(store, campaign, shape)
    finally:
        store.close()


def issue(
    target: str,
    campaign: str,
    shape: Shape,
    random_parts: Callable[[int], list[str]],
    count: int,
    form: str,
    place: output.Target,
    shown: Callable[[Iterable[str]], Iterable[str]] = lambda codes: codes,
) -> int:
    """Issues `count` codes into the ledger `target` as a run of `campaign`,
    written to `place` in `form`; returns the run's id."""
    store = open_ledger(target, create=True)
    try:
        already = runs.check_campaign(store, campaign, shape)
        space = shape.space
        if count > space - already:
            raise UsageError(
                f"cannot issue {count:,} more codes of this shape: the ledger holds {already:,} "
                f"of the {space:,} there are, and {space - already:,} are left"
            )
        reason = batch.refusal(count, space, already, True)
        if reason:
            raise UsageError(reason)

        def draw(size: int) -> list[str]:
            return shape.finish_all(random_parts(size))

        def deliver(codes: Iterable[str]) -> None:
            items = shown(codes)
            output.write_to(place, lambda stream: output.write_codes(items, form, stream))

        return runs.issue(store, campaign, shape, draw, count, deliver, notify)
    finally:
        store.close()


@contextlib.contextmanager
def verdicts(target: str, shape: Shape) -> Iterator[Callable[[list[str]], list[str]]]:
    """What the ledger says of each of a list of codes: issued, redeemed,
    void or not issued."""
    store = open_ledger(target)
    try:

        def said(codes: list[str]) -> list[str]:
            return redeeming.status(store, [canonical(shape, code) or code for code in codes])

        yield said
    finally:
        store.close()


def verify_target(given: str | None, no_ledger: bool) -> str | None:
    """The ledger verify asks: --ledger, else VANTORRA_LEDGER unless --no-ledger."""
    if given is not None or no_ledger:
        return given
    return os.environ.get(targets.ENVIRONMENT_VARIABLE) or None
