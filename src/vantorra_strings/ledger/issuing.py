"""Issuing a run's codes chunk by chunk, the ledger's unique key the judge.

Each chunk is drawn, made distinct, sorted and inserted in one transaction;
the ledger answers which codes it did not hold, and only those count as
issued and are handed on (to be written out). Codes that collided with the
ledger, from earlier runs, other processes or this run's own earlier chunks,
are drawn again in the next chunk, by the same rejection sampling: every
code issued is uniform over the codes not yet in the ledger.
"""

import math
from collections.abc import Callable, Iterator

from vantorra_strings.ledger.errors import LedgerError
from vantorra_strings.ledger.store import Store

CHUNK = 100_000  # codes drawn and inserted at a time
CHUNK_CHARACTERS = 1 << 22  # and at most about this many characters
STALL_FACTOR = 20  # this many times the expected draws means a broken random source
STALL_SLACK = 1000


def expected_draws(count: int, free: int) -> float:
    """Draws expected for `count` distinct codes out of `free` (the coupon
    collector's partial sum, in closed form)."""
    if count < free:
        return -free * math.log1p(-count / free)
    return free * (math.log(free) + 0.5772156649) if free > 0 else math.inf


def chunks(
    store: Store,
    run: int,
    draw: Callable[[int], list[str]],
    count: int,
    free: int,
    length: int,
) -> Iterator[list[str]]:
    """Issues `count` codes of `length` characters drawn by `draw`, under
    `run`; yields each chunk's issued codes once it is committed. `free` is
    how many codes of the shape the ledger does not hold yet."""
    size = max(1, min(CHUNK, CHUNK_CHARACTERS // max(1, length)))
    budget = STALL_FACTOR * expected_draws(count, free) + STALL_SLACK
    left, draws = count, 0
    while left > 0:
        if draws > budget:
            raise LedgerError(f"gave up after {draws:,} draws with {count - left:,} codes issued")
        step = min(left, size)
        drawn = list(dict.fromkeys(draw(step)))
        draws += step
        added = store.add_chunk(run, sorted(drawn))
        if len(added) != len(drawn):
            fresh = set(added)
            drawn = [code for code in drawn if code in fresh]
        left -= len(drawn)
        yield drawn
