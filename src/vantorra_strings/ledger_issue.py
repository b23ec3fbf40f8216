"""Issuing with --ledger: the campaign's run, its refusal of impossible
batches, and the output written as each chunk commits; the ledger's word on
codes for verify and on the odds.

With a ledger every code is distinct (--unique is implied): the ledger's
unique key keeps out repeats within the run as well as those of earlier runs,
so the run keeps no set of its own and its memory does not grow with the
batch.
"""

import os
import sys
from collections.abc import Callable, Iterable

from vantorra_strings import batch, output
from vantorra_strings.ledger import open_ledger, redeeming, runs, targets
from vantorra_strings.ledger.description import canonical
from vantorra_strings.options import PROG, UsageError
from vantorra_strings.shape import Shape


def notify(text: str) -> None:
    print(f"{PROG}: {text}", file=sys.stderr, flush=True)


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
        space = shape_space(shape)
        if count > space - already:
            raise UsageError(
                f"cannot issue {count:,} more codes of this shape: the ledger holds {already:,} "
                f"of the {space:,} there are, and {space - already:,} are left"
            )
        reason = batch.refusal(count, space, already, True)
        if reason:
            raise UsageError(reason)
        finish = shape.finish

        def draw(size: int) -> list[str]:
            return [finish(part) for part in random_parts(size)]

        def deliver(codes: Iterable[str]) -> None:
            items = shown(codes)
            output.write_to(place, lambda stream: output.write_codes(items, form, stream))

        return runs.issue(store, campaign, shape, draw, count, deliver, notify)
    finally:
        store.close()


def shape_space(shape: Shape) -> int:
    return int(len(shape.alphabet) ** shape.length)


def verdicts(target: str, shape: Shape, codes: list[str]) -> list[str]:
    """What the ledger says of each code: issued, redeemed, void or not issued."""
    store = open_ledger(target)
    try:
        issued = [canonical(shape, code) or code for code in codes]
        return redeeming.status(store, issued)
    finally:
        store.close()
