"""What both kinds of ledger do alike, over a small set of database calls
each kind supplies (a write transaction, a read, a chunk insert, a redeem).

SQL here is written with `?` placeholders; the PostgreSQL store turns them
into its own.
"""

import abc
import os
import socket
from collections.abc import Iterator, Sequence
from contextlib import AbstractContextManager
from typing import Any

from vantorra_strings.ledger import records, schema
from vantorra_strings.ledger.errors import CampaignMismatch, LedgerError
from vantorra_strings.ledger.records import CodeState, Run, Tally
from vantorra_strings.ledger.targets import Target

Row = tuple[Any, ...]
EXPORT_BATCH = 10_000  # codes fetched at a time by export


class Cursor(abc.ABC):
    """A write transaction's or a read's way to run statements."""

    @abc.abstractmethod
    def execute(self, sql: str, parameters: Sequence[Any] = ()) -> list[Row]: ...

    @abc.abstractmethod
    def changed(self, sql: str, parameters: Sequence[Any] = ()) -> int:
        """Runs `sql` and returns how many rows it changed."""

    @abc.abstractmethod
    def insert_many(self, sql: str, rows: Sequence[Sequence[Any]]) -> None: ...


class Store(abc.ABC):
    target: Target

    # What each kind supplies.
    @abc.abstractmethod
    def writing(self) -> AbstractContextManager[Cursor]:
        """A write transaction: committed on leaving, rolled back on an error."""

    @abc.abstractmethod
    def reading(self) -> AbstractContextManager[Cursor]: ...

    @abc.abstractmethod
    def add_chunk(self, run: int, codes: list[str]) -> list[str]:
        """Inserts the sorted, distinct `codes` under `run`, in one
        transaction that also counts them in the run; returns those the
        ledger did not hold (the others are left as they were)."""

    # How many chunks of one run may go in at once, each on a connection of
    # its own (see issuing.py); SQLite takes one writer at a time.
    parallel_chunks = 1

    def inserter(self) -> "Store":
        """A store that inserts chunks beside this one, on its own
        connection; its caller closes it. Only where parallel_chunks > 1."""
        raise NotImplementedError

    def session(self) -> int:
        """This connection's session on the database's server."""
        return 0

    def others_at_work(self, sessions: Sequence[int]) -> bool:
        """Whether sessions other than `sessions` are at work on the
        ledger's database now: then chunks go in one at a time, since more
        connections would only queue for the same server."""
        return False

    @abc.abstractmethod
    def redeem_batch(self, codes: list[str], when: str, by: str) -> set[str]:
        """Marks redeemed, in one transaction, those of the distinct `codes`
        that are issued, unredeemed and not void; returns them."""

    @abc.abstractmethod
    def close(self) -> None: ...

    @abc.abstractmethod
    def hold_writers(self, cursor: Cursor) -> None:
        """Inside a write transaction: keeps other writers out until its end."""

    @abc.abstractmethod
    def after_copy(self, cursor: Cursor) -> None:
        """Inside the transaction that copied runs in with their ids."""

    def refuse_if_moved(self) -> None:
        with self.reading() as cursor:
            rows = cursor.execute("SELECT value FROM ledger_notes WHERE key = ?", (schema.MOVED_TO,))
        if rows:
            raise LedgerError(f"the ledger {self.target.shown} was moved to {rows[0][0]}; use that one")

    # Campaigns and runs.
    def campaign_shape(self, name: str) -> str | None:
        with self.reading() as cursor:
            rows = cursor.execute("SELECT shape FROM campaigns WHERE name = ?", (name,))
        return str(rows[0][0]) if rows else None

    def campaign_shapes(self) -> dict[str, str]:
        with self.reading() as cursor:
            rows = cursor.execute("SELECT name, shape FROM campaigns")
        return {str(name): str(shape) for name, shape in rows}

    def start_run(self, campaign: str, shape: str, day: str | None, requested: int, kind: str) -> int:
        """Records a new run of `campaign` in state drawing (and the campaign
        with `shape`, when new); refuses a run of another shape."""
        self.refuse_if_moved()
        started = records.now()
        with self.writing() as cursor:
            cursor.changed(
                "INSERT INTO campaigns (name, shape, created_at) VALUES (?, ?, ?) ON CONFLICT DO NOTHING",
                (campaign, shape, started),
            )
            recorded = cursor.execute("SELECT shape FROM campaigns WHERE name = ?", (campaign,))[0][0]
            if recorded != shape:
                raise CampaignMismatch(
                    f"the campaign {campaign!r} issues codes of another shape ({shape_summary(recorded)}); "
                    "a campaign keeps the shape of its first run"
                )
            rows = cursor.execute(
                "INSERT INTO runs (campaign, kind, state, started_at, host, process, day, requested) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
                (campaign, kind, records.DRAWING, started, socket.gethostname(), os.getpid(), day, requested),
            )
        return int(rows[0][0])

    def finish_run(self, run: int, state: str) -> None:
        with self.writing() as cursor:
            cursor.changed(
                "UPDATE runs SET state = ?, finished_at = ? WHERE id = ?", (state, records.now(), run)
            )

    def held(self, shape: str, day: str | None) -> int:
        """Codes the ledger holds of `shape` (on `day`, when dated), from the
        runs' counters: a ledger of ten million codes answers at once."""
        with self.reading() as cursor:
            rows = cursor.execute(
                "SELECT COALESCE(SUM(runs.issued), 0) FROM runs "
                "JOIN campaigns ON campaigns.name = runs.campaign WHERE campaigns.shape = ? "
                "AND (runs.day = ? OR (runs.day IS NULL AND CAST(? AS TEXT) IS NULL))",
                (shape, day, day),
            )
        return int(rows[0][0])

    def runs(self, campaign: str | None = None, unfinished: bool = False) -> list[Run]:
        sql = f"SELECT {Run.FIELDS} FROM runs WHERE (CAST(? AS TEXT) IS NULL OR campaign = ?)"
        if unfinished:
            sql += f" AND state <> '{records.COMPLETE}' AND voided_at IS NULL"
        with self.reading() as cursor:
            return [Run(*row) for row in cursor.execute(sql + " ORDER BY id", (campaign, campaign))]

    def run(self, number: int) -> Run:
        with self.reading() as cursor:
            rows = cursor.execute(f"SELECT {Run.FIELDS} FROM runs WHERE id = ?", (number,))
        if not rows:
            raise LedgerError(f"the ledger {self.target.shown} has no run {number}")
        return Run(*rows[0])

    # Codes.
    def states(self, codes: Sequence[str]) -> dict[str, CodeState]:
        found: dict[str, CodeState] = {}
        with self.reading() as cursor:
            for start in range(0, len(codes), 500):
                part = list(codes[start : start + 500])
                marks = ", ".join("?" * len(part))
                for row in cursor.execute(
                    "SELECT code, runs.campaign, run, redeemed_at, redeemed_by, codes.voided_at "
                    f"FROM codes JOIN runs ON runs.id = codes.run WHERE code IN ({marks})",
                    part,
                ):
                    found[row[0]] = CodeState(*row)
        return found

    def codes(self, campaign: str | None, run: int | None, unredeemed: bool) -> Iterator[list[str]]:
        """The codes of a campaign or a run (or all), in batches, in code order."""
        after = ""
        sql = (
            "SELECT code FROM codes JOIN runs ON runs.id = codes.run WHERE code > ? "
            "AND (CAST(? AS TEXT) IS NULL OR runs.campaign = ?) "
            "AND (CAST(? AS BIGINT) IS NULL OR codes.run = ?)"
        )
        if unredeemed:
            sql += " AND redeemed_at IS NULL AND codes.voided_at IS NULL"
        sql += f" ORDER BY code LIMIT {EXPORT_BATCH}"
        while True:
            with self.reading() as cursor:
                rows = cursor.execute(sql, (after, campaign, campaign, run, run))
            if not rows:
                return
            batch = [str(row[0]) for row in rows]
            yield batch
            after = batch[-1]

    def void(self, run: int) -> int:
        """Withdraws the unredeemed codes of `run`; returns how many."""
        self.refuse_if_moved()
        self.run(run)
        when = records.now()
        with self.writing() as cursor:
            count = cursor.changed(
                "UPDATE codes SET voided_at = ? WHERE run = ? AND voided_at IS NULL AND redeemed_at IS NULL",
                (when, run),
            )
            cursor.changed("UPDATE runs SET voided_at = ? WHERE id = ?", (when, run))
        return count

    def tallies(self) -> list[Tally]:
        with self.reading() as cursor:
            # The codes are counted in one pass, then matched to their runs.
            rows = cursor.execute(
                "SELECT runs.campaign, runs.id, runs.state, runs.issued, "
                "COALESCE(counted.redeemed, 0), COALESCE(counted.voided, 0) FROM runs LEFT JOIN ("
                "SELECT run, SUM(CASE WHEN redeemed_at IS NOT NULL THEN 1 ELSE 0 END) AS redeemed, "
                "SUM(CASE WHEN voided_at IS NOT NULL THEN 1 ELSE 0 END) AS voided FROM codes GROUP BY run"
                ") AS counted ON counted.run = runs.id ORDER BY runs.campaign, runs.id"
            )
        return [Tally(str(c), int(r), str(s), int(i), int(d), int(v)) for c, r, s, i, d, v in rows]


def shape_summary(description: str) -> str:
    import json

    fields = json.loads(description)
    alphabet = "".join(fields["alphabet"])
    parts = [f"{fields['length']} of {alphabet[:40]!r}"]
    if fields["check"]:
        parts.append("check character")
    if fields["group"]:
        parts.append(f"groups of {fields['group']}")
    if fields["prefix"]:
        parts.append(f"prefix {fields['prefix']!r}")
    if fields["suffix"]:
        parts.append(f"suffix {fields['suffix']!r}")
    parts.append("dated" if fields["dated"] else "no date")
    return ", ".join(parts)
