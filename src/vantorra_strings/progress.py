"""A progress bar on standard error, for long work on a terminal (with tqdm
installed: the progress extra); nothing otherwise."""

import sys
from collections.abc import Iterable, Iterator
from typing import TypeVar

Item = TypeVar("Item")

THRESHOLD = 100_000  # work of at least this many items shows progress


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
