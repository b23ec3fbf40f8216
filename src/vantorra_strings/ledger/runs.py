"""A run of a campaign from start to end: recorded in state drawing, its
codes issued chunk by chunk and handed to the output as each chunk commits,
then recorded complete once the output is in place.

A run that stops early keeps what it committed: those codes stay in the
ledger, never to be drawn again, and the run stays in state drawing (or
failed, when the error let the ledger be told). Any error after the run
began names the run, so that its codes can be found (ledger export --run)
or withdrawn (ledger void --run).
"""

import contextlib
import os
import socket
from collections.abc import Callable, Generator, Iterable

from vantorra_strings.ledger import issuing, records
from vantorra_strings.ledger.description import describe, space
from vantorra_strings.ledger.errors import CampaignMismatch, LedgerError
from vantorra_strings.ledger.records import Run
from vantorra_strings.ledger.store import Store, shape_summary
from vantorra_strings.shape import Shape


class RunError(LedgerError):
    """An error after a run began: the text names the run."""


def _alive(run: Run) -> bool | None:
    """Whether the run's process still runs (None: on another host)."""
    if run.host != socket.gethostname():
        return None
    try:
        os.kill(run.process, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def unfinished_note(run: Run) -> str:
    alive = _alive(run)
    how = (
        "still running" if alive else "stopped early" if alive is False else "still running or stopped early"
    )
    return (
        f"run {run.id} of campaign {run.campaign!r} ({run.started_at}, {run.host} process {run.process}) "
        f"is in state {run.state} with {run.issued:,} codes issued ({how}); "
        f"see ledger export --run {run.id}, or withdraw them with ledger void --run {run.id}"
    )


def check_campaign(store: Store, campaign: str, shape: Shape) -> int:
    """Refuses a run of another shape than the campaign's; returns how many
    codes of this shape (and day) the ledger holds."""
    store.refuse_if_moved()
    description = describe(shape)
    recorded = store.campaign_shape(campaign)
    if recorded is not None and recorded != description:
        raise CampaignMismatch(
            f"the campaign {campaign!r} issues codes of another shape ({shape_summary(recorded)}); "
            "a campaign keeps the shape of its first run"
        )
    return store.held(description, shape.date)


def issue(
    store: Store,
    campaign: str,
    shape: Shape,
    draw: Callable[[int], list[str]],
    count: int,
    deliver: Callable[[Iterable[str]], None],
    notify: Callable[[str], None],
) -> int:
    """Issues `count` codes of `shape` drawn by `draw` (whole codes) as a new
    run of `campaign`; `deliver` writes them out, and must have them in place
    when it returns. Returns the run's id."""
    description = describe(shape)
    held = check_campaign(store, campaign, shape)
    run = store.start_run(campaign, description, shape.date, count, records.DRAWN)
    notify(f"run {run} of campaign {campaign!r}")
    for earlier in store.runs(campaign, unfinished=True):
        if earlier.id != run:
            notify("note: " + unfinished_note(earlier))
    issued = 0

    def committed(added: int) -> None:
        nonlocal issued
        issued += added

    def codes() -> Generator[str, None, None]:
        codes_of_shape = space(description)
        chunks = issuing.chunks(
            store, run, draw, count, codes_of_shape - held, codes_of_shape, shape.length, committed
        )
        with contextlib.closing(chunks):
            for chunk in chunks:
                yield from chunk

    stream = codes()
    try:
        with contextlib.closing(stream):  # the chunk in flight is known before the outcome
            deliver(stream)
    except Exception as error:
        # The error is known here: the run is recorded as failed when the
        # ledger can still be told, and the message names it.
        _mark_failed(store, run)
        raise RunError(f"{error} ({stopped(run, issued)})") from None
    except BaseException:
        # A signal: the run stays in state drawing, and is named on the way out.
        notify(stopped(run, issued))
        raise
    try:
        store.finish_run(run, records.COMPLETE)
    except LedgerError as error:
        raise RunError(f"{error} (run {run}: its {issued:,} codes are written out and issued)") from None
    return run


def stopped(run: int, issued: int) -> str:
    return (
        f"run {run} stopped with {issued:,} codes issued and kept in the ledger; "
        f"see ledger export --run {run}, or withdraw them with ledger void --run {run}"
    )


def _mark_failed(store: Store, run: int) -> None:
    try:
        store.finish_run(run, records.FAILED)
    except LedgerError:
        pass  # the ledger is out of reach: the run stays in state drawing
