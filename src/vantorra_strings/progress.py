"""Progress on standard error, for long work on a terminal: a bar for a
batch of codes (with tqdm installed: the progress extra), a running count for
files being read; nothing when standard error is not a terminal."""

import sys
import time
from collections.abc import Iterable, Iterator
from typing import TypeVar

Item = TypeVar("Item")

THRESHOLD = 100_000  # work of at least this many items shows progress
COUNT_EVERY = 1 << 16  # items between looks at the clock
REDRAW_SECONDS = 0.5  # a count on the terminal changes at most this often


def shown(items: Iterator[Item], total: int | None, unit: str) -> Iterable[Item]:
    """`items`, with a progress bar when there are at least THRESHOLD of
    them (or an unknown number) and standard error is a terminal."""
    if (total is not None and total < THRESHOLD) or not sys.stderr.isatty():
        return items
    try:
        from tqdm import tqdm  # type: ignore[import-untyped]
    except ImportError:
        return items
    bar: Iterable[Item] = tqdm(items, total=total, unit=unit, file=sys.stderr)
    return bar


def counted(items: Iterator[Item], label: str, unit: str) -> Iterator[Item]:
    """`items`, with a running count of them after `label` on a terminal,
    redrawn in place and erased at the end; it shows only once the work has
    taken REDRAW_SECONDS."""
    return _counting(items, label, unit) if sys.stderr.isatty() else items


def _counting(items: Iterator[Item], label: str, unit: str) -> Iterator[Item]:
    started = last = time.monotonic()
    shown = False
    count = 0
    try:
        for count, item in enumerate(items, 1):
            if count % COUNT_EVERY == 0:
                now = time.monotonic()
                if now - last >= REDRAW_SECONDS:
                    rate = count / (now - started)
                    sys.stderr.write(f"\r{label}: {count:,} {unit} ({rate:,.0f} a second)\x1b[K")
                    sys.stderr.flush()
                    last, shown = now, True
            yield item
    finally:
        if shown:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()
