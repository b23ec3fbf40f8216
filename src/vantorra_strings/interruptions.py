"""Ctrl-C, SIGTERM and SIGHUP: each unwinds the run as an exception, so that
every temporary file and folder is removed on the way out.

SIGINT raises KeyboardInterrupt as usual; SIGTERM and SIGHUP raise
Terminated. `held()` keeps all three pending while a temporary file is being
made or removed, so that none can strike between its creation and the code
that removes it.
"""

import signal
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from types import FrameType
from typing import Any

ENDING = (signal.SIGTERM, signal.SIGHUP)
STOPPING = {signal.SIGINT, *ENDING}


class Terminated(BaseException):
    """SIGTERM or SIGHUP arrived."""

    def __init__(self, number: int) -> None:
        super().__init__(number)
        self.number = number


def _raise(number: int, _: FrameType | None) -> None:
    raise Terminated(number)


def install() -> Callable[[], None]:
    """Turns SIGTERM and SIGHUP into Terminated; returns the undo."""
    previous: dict[int, Any] = {number: signal.signal(number, _raise) for number in ENDING}

    def restore() -> None:
        for number, handler in previous.items():
            signal.signal(number, handler)

    return restore


@contextmanager
def held() -> Iterator[None]:
    """Keeps the stopping signals pending for the duration."""
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
