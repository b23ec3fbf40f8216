"""Issuing a run's codes chunk by chunk, the ledger's unique key the judge.

Each chunk is drawn, made distinct, sorted and inserted in one transaction;
the ledger answers which codes it did not hold, and only those count as
issued and are handed on (to be written out). Codes that collided with the
ledger, from earlier runs, other processes or this run's own earlier chunks,
are drawn again in a later chunk, by the same rejection sampling: every
code issued is uniform over the codes not yet in the ledger.

The ledger takes chunks on threads of its own (one, or one per connection
where the database takes several writers at once), while this thread draws
the next chunk and writes out the last committed one: the database's work
and the drawing overlap instead of adding up. Chunks are handed on in the
order drawn, each only once its own transaction has committed.
"""

import collections
import signal
from collections.abc import Callable, Generator
from concurrent.futures import Future, ThreadPoolExecutor

from vantorra_strings import interruptions, odds
from vantorra_strings.ledger.errors import LedgerError
from vantorra_strings.ledger.store import Store

CHUNK = 100_000  # codes drawn and inserted at a time
CHUNK_CHARACTERS = 1 << 22  # and at most about this many characters
STALL_FACTOR = 20  # this many times the expected draws means a broken random source
STALL_SLACK = 1000


def draw_budget(count: int, free: int, space: int) -> float:
    """Draws after which a run gives up: far more than the `count` new codes
    take when each draw is uniform over all `space` codes of the shape and
    only the `free` ones the ledger does not hold are new."""
    if free <= 0 or space // free >= 2**64:  # past any number of draws made
        return float("inf")
    expected = odds.expected_draws_for_distinct(count, free) * (space / free)
    return STALL_FACTOR * expected + STALL_SLACK


def _block_stopping_signals() -> None:
    # Ctrl-C and SIGTERM go to the thread that unwinds the run, not to an
    # inserting thread, which finishes its transaction either way.
    signal.pthread_sigmask(signal.SIG_BLOCK, interruptions.STOPPING)


class _Lanes:
    """Chunks going into the ledger, each lane a thread with a connection
    of its own; a chunk's outcome is taken in the order the chunks were sent.
    A second lane takes a chunk only while no other session works the
    ledger's database: with other writers at work, the server has no room
    to spare for another connection of this run."""

    def __init__(self, store: Store, run: int, lanes: int) -> None:
        self.run = run
        self.stores = [store]
        self.workers: list[ThreadPoolExecutor] = []
        # Each chunk in flight: its codes as drawn, its lane, its insert.
        self.pending: collections.deque[tuple[list[str], int, Future[list[str]]]] = collections.deque()
        try:
            while len(self.stores) < lanes:
                self.stores.append(store.inserter())
            self.workers = [ThreadPoolExecutor(1, initializer=_block_stopping_signals) for _ in self.stores]
        except BaseException:
            self.close()
            raise
        self.sessions = [lane.session() for lane in self.stores]

    def _idle_lane(self) -> int | None:
        busy = {lane for _, lane, _ in self.pending}
        return next((lane for lane in range(len(self.stores)) if lane not in busy), None)

    @property
    def free(self) -> bool:
        """Whether a lane takes another chunk now."""
        lane = self._idle_lane()
        if lane is None:
            return False
        return not self.pending or not self.stores[lane].others_at_work(self.sessions)

    @property
    def in_flight(self) -> int:
        return sum(len(drawn) for drawn, _, _ in self.pending)

    def send(self, drawn: list[str], in_order: list[str]) -> None:
        """Sends a chunk, as drawn and sorted, to an idle lane."""
        lane = self._idle_lane()
        assert lane is not None
        insert = self.workers[lane].submit(self.stores[lane].add_chunk, self.run, in_order)
        self.pending.append((drawn, lane, insert))

    def take(self) -> list[str]:
        """The oldest chunk's codes that went in, in the order drawn; its
        error, if it failed."""
        drawn, _, insert = self.pending[0]
        added = insert.result()  # interrupted, the chunk stays pending
        self.pending.popleft()
        if len(added) != len(drawn):
            fresh = set(added)
            drawn = [code for code in drawn if code in fresh]
        return drawn

    def settle(self) -> Generator[list[str], None, None]:
        """Waits for every chunk still in flight; yields those that went in."""
        while self.pending:
            insert = self.pending[0][2]
            while not insert.done():
                try:
                    insert.exception()
                except BaseException:  # a second Ctrl-C: the chunk is still in flight
                    pass
            if insert.exception() is None:
                yield self.take()
            else:
                self.pending.popleft()

    def close(self) -> None:
        for worker in self.workers:
            worker.shutdown()
        for extra in self.stores[1:]:
            extra.close()


def chunks(
    store: Store,
    run: int,
    draw: Callable[[int], list[str]],
    count: int,
    free: int,
    space: int,
    length: int,
    committed: Callable[[int], None],
) -> Generator[list[str], None, None]:
    """Issues `count` codes of `length` characters drawn by `draw`, under
    `run`; yields each chunk's issued codes (in the order drawn) once it is
    committed. `free` is how many of the shape's `space` codes the ledger
    does not hold yet. `committed` is told how many codes each chunk added
    as soon as that is known: also for chunks in flight when the caller
    stops early, which this waits for (they are then in the ledger, not
    handed on)."""
    size = max(1, min(CHUNK, CHUNK_CHARACTERS // max(1, length)))
    budget = draw_budget(count, free, space)
    left, draws = count, 0
    # Drawn, and sorted (here, while the ledger takes the chunks before),
    # waiting for a free lane.
    ready: tuple[list[str], list[str]] | None = None
    # No more connections than the run has chunks.
    lanes = _Lanes(store, run, max(1, min(store.parallel_chunks, -(-count // size))))
    try:
        while left > 0:
            planned = lanes.in_flight
            if ready is None and left > planned:
                if draws > budget:
                    raise LedgerError(f"gave up after {draws:,} draws with {count - left:,} codes issued")
                step = min(left - planned, size)
                drawn = list(dict.fromkeys(draw(step)))
                ready = (drawn, sorted(drawn))
                draws += step
            if ready is not None and lanes.free:
                lanes.send(*ready)
                ready = None
                continue
            done = lanes.take()
            left -= len(done)
            committed(len(done))
            if ready is not None:
                # The freed lane takes the next chunk before this one is written out.
                lanes.send(*ready)
                ready = None
            yield done
    finally:
        # Stopped early (an error, a signal, the output): each chunk in
        # flight commits or fails on its own, and is counted before the
        # run's outcome is recorded.
        try:
            for done in lanes.settle():
                committed(len(done))
        finally:
            lanes.close()
