"""The ledger on a PostgreSQL server (psycopg 3, the `postgres` extra).

Each session sets synchronous_commit on, whatever the server's default: a
commit the command reported is on the server's disk.

A chunk goes in with COPY into a temporary staging table, then one
INSERT ... SELECT ... ORDER BY code ON CONFLICT DO NOTHING RETURNING code:
the rows returned are the codes the ledger did not hold. Inserting in key
order makes concurrent writers take their locks in one order, so they wait
on each other instead of deadlocking.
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
        self.staging = False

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

    def add_chunk(self, run: int, codes: list[str]) -> list[str]:
        connection = self.connection

        def insert() -> list[str]:
            if not self.staging:
                connection.execute(
                    'CREATE TEMPORARY TABLE staging_codes (code TEXT COLLATE "C") ON COMMIT DELETE ROWS'
                )
                self.staging = True
            with connection.transaction():
                with connection.cursor().copy("COPY staging_codes (code) FROM STDIN") as copy:
                    # COPY's text format: a backslash is the only character
                    # of a code that needs escaping (codes hold no tab or line break).
                    copy.write("".join(code.replace("\\", "\\\\") + "\n" for code in codes))
                added = self._insert_staged(run, codes)
                connection.execute("UPDATE runs SET issued = issued + %s WHERE id = %s", (len(added), run))
            return added

        added: list[str] = self._retrying(insert)
        return added

    def _insert_staged(self, run: int, codes: list[str]) -> list[str]:
        """The staged codes into the ledger; returns those that went in. A
        plain INSERT first, in a savepoint (much cheaper than ON CONFLICT's
        speculative inserts); when the key refuses any code, the savepoint
        is rolled back and ON CONFLICT DO NOTHING RETURNING says which."""
        connection = self.connection
        select = "INSERT INTO codes (code, run) SELECT code, %s FROM staging_codes ORDER BY code"
        try:
            with connection.transaction():
                connection.execute(select, (run,))
            return codes
        except self.psycopg.errors.UniqueViolation:
            pass
        rows = connection.execute(select + " ON CONFLICT DO NOTHING RETURNING code", (run,)).fetchall()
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
