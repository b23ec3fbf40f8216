"""The ledger in an SQLite file (Python's sqlite3).

Durability: WAL mode with synchronous=FULL, so that a commit the command
reported survives a power loss (NORMAL may lose the last ones, and a code
handed out could then be drawn again). A 64 MiB page cache keeps the
primary key's upper levels in memory when large chunks go in.

Writes take the lock at BEGIN IMMEDIATE: a deferred transaction that later
needs to write fails at once instead of waiting on the busy timeout.
"""

import contextlib
import json
import os
import sqlite3
import time
from collections.abc import Iterator, Sequence
from typing import Any

from vantorra_strings.ledger import schema
from vantorra_strings.ledger.errors import LedgerError
from vantorra_strings.ledger.store import Cursor, Row, Store
from vantorra_strings.ledger.targets import Target

BUSY_TIMEOUT = 600.0  # seconds a writer waits for another one
CACHE_KIB = 64 * 1024
PAGE_SIZE = 16384
# The write-ahead log is copied into the database file once it holds this
# much (SQLite's default is 1,000 pages): chunks rewrite most of the key's
# pages, and a page rewritten by several commits in between is copied once.
CHECKPOINT_BYTES = 64 * 1024 * 1024
NEW_FILE_MODE = 0o600  # a ledger holds live codes
# What a JSON string must escape: the quote, the backslash, the controls.
JSON_ESCAPED = bytes(range(0x20)) + b'"\\'


def json_array(codes: list[str]) -> str:
    """The codes as one JSON array. ASCII codes with nothing to escape, as a
    run's usually are, are joined as they stand (several times faster than
    json.dumps, on the thread that every chunk waits for)."""
    joined = "".join(codes)
    if joined.isascii():
        data = joined.encode("ascii")
        if len(data.translate(None, JSON_ESCAPED)) == len(data):
            return '["' + '","'.join(codes) + '"]' if codes else "[]"
    return json.dumps(codes, ensure_ascii=False)


class SqliteCursor(Cursor):
    def __init__(self, store: "SqliteStore") -> None:
        self.store = store

    def execute(self, sql: str, parameters: Sequence[Any] = ()) -> list[Row]:
        try:
            return self.store.connection.execute(sql, parameters).fetchall()
        except sqlite3.Error as error:
            raise self.store.error(error) from None

    def changed(self, sql: str, parameters: Sequence[Any] = ()) -> int:
        try:
            return self.store.connection.execute(sql, parameters).rowcount
        except sqlite3.Error as error:
            raise self.store.error(error) from None

    def insert_many(self, sql: str, rows: Sequence[Sequence[Any]]) -> None:
        try:
            self.store.connection.executemany(sql, rows)
        except sqlite3.Error as error:
            raise self.store.error(error) from None


class SqliteStore(Store):
    def __init__(self, target: Target, create: bool) -> None:
        self.target = target
        path = target.location
        if not os.path.exists(path):
            if not create:
                raise LedgerError(f"the ledger {path!r} does not exist")
            folder = os.path.dirname(os.path.abspath(path))
            if not os.path.isdir(folder):
                raise LedgerError(f"cannot create the ledger {path!r}: the folder {folder!r} does not exist")
            try:
                os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, NEW_FILE_MODE))
            except FileExistsError:
                pass  # another process made it first
            except OSError as error:
                raise LedgerError(f"cannot create the ledger {path!r}: {error.strerror}") from None
        elif os.path.isdir(path):
            raise LedgerError(f"the ledger {path!r} is a folder")
        try:
            # The chunks of a run go in from a thread of their own (see issuing.py),
            # one call at a time.
            self.connection = sqlite3.connect(
                path, timeout=BUSY_TIMEOUT, isolation_level=None, check_same_thread=False
            )
        except sqlite3.Error as error:
            raise LedgerError(f"cannot open the ledger {path!r}: {error}") from None
        try:
            self._prepare(create)
        except BaseException:
            self.connection.close()
            raise

    def _prepare(self, create: bool) -> None:
        path = self.target.location
        try:
            self.connection.execute("PRAGMA synchronous = FULL")
            self.connection.execute(f"PRAGMA cache_size = -{CACHE_KIB}")
            # One statement, one snapshot: another process may be making
            # the tables at this moment.
            version, tables = self.connection.execute(
                "SELECT (SELECT user_version FROM pragma_user_version), (SELECT count(*) FROM sqlite_master)"
            ).fetchone()
        except sqlite3.DatabaseError:
            raise LedgerError(f"{path!r} is not a ledger (not an SQLite database)") from None
        if version > schema.VERSION:
            raise LedgerError(
                f"the ledger {path!r} has schema version {version}; "
                f"this release reads versions up to {schema.VERSION}: upgrade vantorra-codes"
            )
        if version == 0 and tables:
            raise LedgerError(f"{path!r} is not a ledger (an SQLite database of other tables)")
        if version == 0:
            if not create:
                raise LedgerError(f"{path!r} is not a ledger (an empty file)")
            self._create()
        if self.connection.execute("PRAGMA journal_mode").fetchone()[0] != "wal":
            self._turn_to_wal()
        page_size = self.connection.execute("PRAGMA page_size").fetchone()[0]
        self.connection.execute(f"PRAGMA wal_autocheckpoint = {CHECKPOINT_BYTES // page_size}")

    def _create(self) -> None:
        # Larger pages: a shallower key tree, and fewer pages a chunk rewrites.
        self.connection.execute(f"PRAGMA page_size = {PAGE_SIZE}")

        def create() -> None:
            with self.writing() as cursor:
                # Another process may have made the tables while this one waited.
                if cursor.execute("PRAGMA user_version")[0][0] == 0:
                    for statement in schema.statements(schema.SQLITE):
                        cursor.execute(statement)
                    cursor.execute(f"PRAGMA user_version = {schema.VERSION}")

        create()

    def _turn_to_wal(self) -> None:
        """Turns a new ledger to WAL mode, which the file keeps from then on.
        The switch reads the file's header and then asks for the write lock
        in the same statement; SQLite answers busy at once to such an upgrade
        instead of waiting (it could deadlock), so while another process
        writes, or makes the tables, the switch is tried again until the busy
        timeout."""
        deadline = time.monotonic() + BUSY_TIMEOUT
        pause = 0.001
        while True:
            try:
                self.connection.execute("PRAGMA journal_mode = WAL").fetchone()
                return
            except sqlite3.Error as error:
                busy = error.sqlite_errorcode & 0xFF == sqlite3.SQLITE_BUSY
                if not busy or time.monotonic() >= deadline:
                    raise self.error(error) from None
            time.sleep(pause)
            pause = min(2 * pause, 0.05)

    def error(self, error: sqlite3.Error) -> LedgerError:
        path = self.target.location
        text = str(error)
        if "readonly" in text or "read-only" in text:
            return LedgerError(f"the ledger {path!r} is read-only")
        if isinstance(error, sqlite3.DatabaseError) and "not a database" in text:
            return LedgerError(f"{path!r} is not a ledger (not an SQLite database)")
        return LedgerError(f"the ledger {path!r}: {text}")

    @contextlib.contextmanager
    def writing(self) -> Iterator[Cursor]:
        try:
            self.connection.execute("BEGIN IMMEDIATE")
        except sqlite3.Error as error:
            raise self.error(error) from None
        try:
            yield SqliteCursor(self)
        except BaseException:
            with contextlib.suppress(sqlite3.Error):
                self.connection.execute("ROLLBACK")
            raise
        try:
            self.connection.execute("COMMIT")
        except sqlite3.Error as error:
            with contextlib.suppress(sqlite3.Error):
                self.connection.execute("ROLLBACK")
            raise self.error(error) from None

    @contextlib.contextmanager
    def reading(self) -> Iterator[Cursor]:
        try:
            self.connection.execute("BEGIN")
            try:
                yield SqliteCursor(self)
            finally:
                self.connection.execute("COMMIT")
        except sqlite3.Error as error:
            raise self.error(error) from None

    def add_chunk(self, run: int, codes: list[str]) -> list[str]:
        # The chunk goes in as one JSON array, so that the rows are made in
        # SQLite's own loop rather than one Python call each.
        chunk = json.dumps(codes, ensure_ascii=False)
        insert = "INSERT OR IGNORE INTO codes (code, run) SELECT value, ? FROM json_each(?)"
        try:
            with self.writing():
                connection = self.connection
                before = connection.total_changes
                connection.execute(insert, (run, chunk))
                if connection.total_changes - before == len(codes):
                    added = codes
                else:
                    # Some collided: undo the chunk and insert it again,
                    # RETURNING the rows that went in. Still the key's verdict.
                    connection.execute("ROLLBACK")
                    connection.execute("BEGIN IMMEDIATE")
                    added = [row[0] for row in connection.execute(insert + " RETURNING code", (run, chunk))]
                connection.execute("UPDATE runs SET issued = issued + ? WHERE id = ?", (len(added), run))
        except sqlite3.Error as error:
            raise self.error(error) from None
        return added

    def redeem_batch(self, codes: list[str], when: str, by: str) -> set[str]:
        update = (
            "UPDATE codes SET redeemed_at = ?, redeemed_by = ? "
            "WHERE code = ? AND redeemed_at IS NULL AND voided_at IS NULL"
        )
        try:
            with self.writing():
                return {code for code in codes if self.connection.execute(update, (when, by, code)).rowcount}
        except sqlite3.Error as error:
            raise self.error(error) from None

    def hold_writers(self, cursor: Cursor) -> None:
        pass  # BEGIN IMMEDIATE already keeps them out

    def after_copy(self, cursor: Cursor) -> None:
        pass  # INTEGER PRIMARY KEY goes on from the largest id

    def close(self) -> None:
        self.connection.close()
