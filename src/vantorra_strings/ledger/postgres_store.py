"""The ledger on a PostgreSQL server (psycopg 3, the `postgres` extra).

Each session sets synchronous_commit on, whatever the server's default: a
commit the command reported is on the server's disk.

A sorted chunk goes in with COPY straight into the codes table, in a
savepoint. When the unique key refuses a code, the savepoint is rolled back
and the chunk goes in again through a temporary staging table and one
INSERT ... SELECT ... ORDER BY code ON CONFLICT DO NOTHING RETURNING code:
the rows returned are the codes the ledger did not hold. Inserting in key
order, either way, makes concurrent writers take their locks in one order,
so they wait on each other instead of deadlocking.
"""

import contextlib
import re
from collections.abc import Iterator, Sequence
from typing import Any

from vantorra_strings.ledger import schema
from vantorra_strings.ledger.errors import LedgerError
from vantorra_strings.ledger.store import Cursor, Row, Store
from vantorra_strings.ledger.targets import Target

CONNECT_TIMEOUT = 10  # seconds
SCHEMA_LOCK = 0x76616E746F7272  # advisory lock id while a ledger's tables are made
RETRIES = 5  # a deadlock or a serialisation failure is retried this many times


def _placeholders(sql: str) -> str:
    return sql.replace("%", "%%").replace("?", "%s")


def _copy_lines(codes: list[str], rest: str = "") -> str:
    """`codes` in COPY's text format, one a line, each followed by `rest`
    (further columns). A backslash is the only character of a code that
    needs escaping: codes hold no tab or line break."""
    if not codes:
        return ""
    text = f"{rest}\n".join(codes) + f"{rest}\n"
    return text.replace("\\", "\\\\") if "\\" in text else text


class PostgresCursor(Cursor):
    def __init__(self, store: "PostgresStore") -> None:
        self.store = store

    def execute(self, sql: str, parameters: Sequence[Any] = ()) -> list[Row]:
        cursor = self.store.connection.execute(_placeholders(sql), parameters)
        return cursor.fetchall() if cursor.description else []

    def changed(self, sql: str, parameters: Sequence[Any] = ()) -> int:
        return self.store.connection.execute(_placeholders(sql), parameters).rowcount

    def insert_many(self, sql: str, rows: Sequence[Sequence[Any]]) -> None:
        with self.store.connection.cursor() as cursor:
            cursor.executemany(_placeholders(sql), rows)  # type: ignore[arg-type, unused-ignore]


class PostgresStore(Store):
    def __init__(self, target: Target, create: bool) -> None:
        self.target = target
        try:
            import psycopg
        except ImportError:
            raise LedgerError(
                "a PostgreSQL ledger needs psycopg: pip install 'vantorra-utils-strings[postgres]'"
            ) from None
        self.psycopg = psycopg
        try:
            self.connection = psycopg.connect(
                target.location, autocommit=True, connect_timeout=CONNECT_TIMEOUT
            )
        except psycopg.Error as error:
            raise LedgerError(f"cannot reach the ledger {target.shown}: {self.reason(error)}") from None
        except Exception as error:  # a malformed URL
            raise LedgerError(f"cannot use the ledger {target.shown}: {target.scrub(str(error))}") from None
        try:
            self._translate(lambda: self._prepare(create))
        except BaseException:
            self.connection.close()
            raise

    def reason(self, error: Exception) -> str:
        text = self.target.scrub(str(error))
        # libpq repeats "connection to server ... failed:" before the cause.
        return re.sub(
            r"^connection to server (on socket \S+ |at \S+ )?(\(\S+\), port \d+ )?failed: ",
            "",
            text,
        )

    def _translate(self, action: Any) -> Any:
        try:
            return action()
        except self.psycopg.Error as error:
            raise self.error(error) from None

    def error(self, error: Exception) -> LedgerError:
        errors = self.psycopg.errors
        if isinstance(error, errors.ReadOnlySqlTransaction | errors.InsufficientPrivilege):
            return LedgerError(f"the ledger {self.target.shown} is read-only: {self.reason(error)}")
        if isinstance(error, self.psycopg.OperationalError):
            return LedgerError(f"lost the ledger {self.target.shown}: {self.reason(error)}")
        return LedgerError(f"the ledger {self.target.shown}: {self.reason(error)}")

    def _prepare(self, create: bool) -> None:
        connection = self.connection
        connection.execute("SET synchronous_commit = on")
        version = self._version()
        if version is None:
            # Made by one process at a time; the others find it made.
            with connection.transaction():
                connection.execute("SELECT pg_advisory_xact_lock(%s)", (SCHEMA_LOCK,))
                if self._version() is None:
                    self._create(create)
            version = self._version()
        if version is not None and version > schema.VERSION:
            raise LedgerError(
                f"the ledger {self.target.shown} has schema version {version}; "
                f"this release reads versions up to {schema.VERSION}: upgrade vantorra-codes"
            )

    def _create(self, create: bool) -> None:
        connection = self.connection
        tables = connection.execute(
            "SELECT count(*) FROM information_schema.tables WHERE table_schema = current_schema() "
            "AND table_name = ANY(%s)",
            (list(schema.LEDGER_TABLES),),
        ).fetchone()
        if tables and tables[0]:
            raise LedgerError(f"{self.target.shown} is not a ledger (it holds other tables so named)")
        if not create:
            raise LedgerError(f"{self.target.shown} is not a ledger (no ledger tables)")
        for statement in schema.statements(schema.POSTGRESQL):
            connection.execute(statement)  # type: ignore[arg-type, unused-ignore]

    def _version(self) -> int | None:
        # A query of the catalog, not to_regclass: it sees what another
        # process committed while this one waited on the lock.
        exists = self.connection.execute(
            "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_tables "
            "WHERE schemaname = current_schema() AND tablename = 'ledger_version')"
        ).fetchone()
        if not exists or not exists[0]:
            return None
        row = self.connection.execute("SELECT max(version) FROM ledger_version").fetchone()
        return int(row[0]) if row and row[0] is not None else 0

    @contextlib.contextmanager
    def writing(self) -> Iterator[Cursor]:
        try:
            with self.connection.transaction():
                yield PostgresCursor(self)
        except self.psycopg.Error as error:
            raise self.error(error) from None

    reading = writing

    def _retrying(self, action: Any) -> Any:
        errors = self.psycopg.errors
        for attempt in range(RETRIES + 1):
            try:
                return action()
            except (errors.DeadlockDetected, errors.SerializationFailure) as error:
                if attempt == RETRIES:
                    raise self.error(error) from None
            except self.psycopg.Error as error:
                raise self.error(error) from None
        raise AssertionError("unreachable")

    # Two chunks in at once: the server inserts into the key on both
    # connections side by side, which nearly doubles one process's rate
    # while nothing else works the database.
    parallel_chunks = 2

    def inserter(self) -> "PostgresStore":
        return PostgresStore(self.target, create=False)

    def session(self) -> int:
        return int(self.connection.info.backend_pid)

    def others_at_work(self, sessions: Sequence[int]) -> bool:
        # Sessions whose state this user may not see count as at work.
        try:
            row = self.connection.execute(
                "SELECT EXISTS (SELECT 1 FROM pg_stat_activity WHERE datname = current_database() "
                "AND backend_type = 'client backend' AND pid <> ALL(%s) "
                "AND state IS DISTINCT FROM 'idle')",
                (list(sessions),),
            ).fetchone()
        except self.psycopg.Error:
            return True
        return bool(row and row[0])

    def add_chunk(self, run: int, codes: list[str]) -> list[str]:
        connection = self.connection

        def insert() -> list[str]:
            with connection.transaction():
                added = self._insert_sorted(run, codes)
                connection.execute("UPDATE runs SET issued = issued + %s WHERE id = %s", (len(added), run))
            return added

        added: list[str] = self._retrying(insert)
        return added

    def _insert_sorted(self, run: int, codes: list[str]) -> list[str]:
        """The sorted chunk into the ledger; returns the codes that went in.
        COPY straight into the table first, in a savepoint: the rows go in
        in the order sent, which is key order (UTF-8's byte order is the
        code points' order), and COPY skips the staging table's extra write
        and sort. When the key refuses any code, the savepoint is rolled
        back, and the chunk goes through the staging table and
        ON CONFLICT DO NOTHING RETURNING, which says which codes went in."""
        connection = self.connection
        try:
            with connection.transaction():
                with connection.cursor().copy("COPY codes (code, run) FROM STDIN") as copy:
                    copy.write(_copy_lines(codes, f"\t{int(run)}"))
            return codes
        except self.psycopg.errors.UniqueViolation:
            pass
        # Made in this transaction when first needed (rolled back with it).
        connection.execute(
            'CREATE TEMPORARY TABLE IF NOT EXISTS staging_codes (code TEXT COLLATE "C") ON COMMIT DELETE ROWS'
        )
        with connection.cursor().copy("COPY staging_codes (code) FROM STDIN") as copy:
            copy.write(_copy_lines(codes))
        rows = connection.execute(
            "INSERT INTO codes (code, run) SELECT code, %s FROM staging_codes ORDER BY code "
            "ON CONFLICT DO NOTHING RETURNING code",
            (run,),
        ).fetchall()
        return [str(row[0]) for row in rows]

    def redeem_batch(self, codes: list[str], when: str, by: str) -> set[str]:
        connection = self.connection

        def update() -> set[str]:
            with connection.transaction():
                rows = connection.execute(
                    "UPDATE codes SET redeemed_at = %s, redeemed_by = %s WHERE code = ANY(%s) "
                    "AND redeemed_at IS NULL AND voided_at IS NULL RETURNING code",
                    (when, by, sorted(codes)),
                ).fetchall()
            return {str(row[0]) for row in rows}

        done: set[str] = self._retrying(update)
        return done

    def hold_writers(self, cursor: Cursor) -> None:
        cursor.execute("LOCK TABLE campaigns, runs, codes, ledger_notes IN SHARE ROW EXCLUSIVE MODE")

    def after_copy(self, cursor: Cursor) -> None:
        cursor.execute(
            "SELECT setval(pg_get_serial_sequence('runs', 'id'), GREATEST((SELECT max(id) FROM runs), 1))"
        )

    def close(self) -> None:
        self.connection.close()
