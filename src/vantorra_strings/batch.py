"""A batch: the random parts drawn, less the excluded ones, distinct on request.

Random parts are drawn in chunks; each chunk is looked up in the exclusion
set at once (one pass over its buckets), and a random part that is excluded,
or already in the batch with --unique, is dropped and drawn again in a later
chunk. Every kept random part is therefore uniform over those still allowed.
"""

import math
from collections.abc import Callable, Iterator

from vantorra_strings import odds
from vantorra_strings.exclusion import MASK, ExclusionSet

CHUNK = 1 << 16  # codes drawn at a time
CHUNK_CHARACTERS = 1 << 22  # and at most about this many characters
# A batch gives up after this many times the draws it is expected to take,
# and this many more: only a broken random source gets there.
STALL_FACTOR = 20
STALL_SLACK = 1000


class DrawingStalled(Exception):
    """Far more draws than expected: the random source is broken."""


def refusal(count: int, space: int, excluded: int, unique: bool) -> str | None:
    """Why a batch of distinct (or non-excluded) codes is not worth drawing."""
    free = space - excluded
    if unique and count > free:
        taken = f" ({excluded:,} of them excluded)" if excluded else ""
        return f"cannot make {count:,} distinct codes: only {odds.number_text(free)} are possible{taken}"
    if free <= 0:
        return f"every one of the {odds.number_text(space)} codes is excluded"
    if unique and odds.excess_draws(count, free) > count:
        expected = odds.expected_draws_for_distinct(count, free) * (space / free)
        return (
            f"{count:,} distinct codes out of {odds.number_text(free)} "
            f"would take about {expected:,.0f} draws; "
            "use a longer code or a larger charset"
        )
    return None


def random_chunks(
    draw: Callable[[int], list[str]],
    count: int,
    space: int,
    unique: bool,
    exclusions: ExclusionSet | None,
    length: int = 1,
) -> Iterator[list[str]]:
    """`count` random parts of `length` elements from `draw`, a chunk at a time."""
    chunk = max(1, min(CHUNK, CHUNK_CHARACTERS // length))
    excluded = exclusions.count if exclusions else 0
    if not unique and not excluded:
        while count > 0:
            step = min(count, chunk)
            yield draw(step)
            count -= step
        return
    free = space - excluded
    expected = odds.expected_draws_for_distinct(count, free) if unique else count
    # Far more draws than the expectation: reaching it means something is
    # wrong (a broken random source), and the command stops rather than spin.
    budget = STALL_FACTOR * expected * (space / free) + STALL_SLACK
    # The batch's own parts as 64-bit keyed hashes (the exclusion set's key),
    # not as strings: two parts of one hash would only redraw one of them.
    seen: set[int] = set()
    draws = 0
    left = count
    while left > 0:
        if draws > budget and not math.isinf(budget):
            raise DrawingStalled(f"gave up after {draws:,} draws with {count - left:,} codes")
        step = min(left, chunk)
        drawn = draw(step)
        draws += step
        dropped = exclusions.matches(drawn) if exclusions else set()
        kept: list[str] = []
        for random in drawn:
            if random in dropped:
                continue
            if unique:
                hashed = hash(random) & MASK  # exclusion.key, inline
                if hashed in seen:
                    continue
                seen.add(hashed)
            kept.append(random)
        left -= len(kept)
        yield kept
