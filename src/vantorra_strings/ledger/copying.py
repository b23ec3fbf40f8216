"""Moving a ledger: `ledger copy SOURCE TARGET` copies everything into a
new, empty ledger in one transaction on each side, checks the counts, and
marks the source as moved, so that runs and redemptions against it are
refused from then on. Writers to the source wait until the copy is done.
"""

from vantorra_strings.ledger import schema
from vantorra_strings.ledger.errors import LedgerError
from vantorra_strings.ledger.records import Run
from vantorra_strings.ledger.store import Cursor, Store

BATCH = 10_000  # rows read and written at a time
TABLES = {  # table: (key, its value before the first, columns)
    "campaigns": ("name", "", "name, shape, created_at"),
    "runs": ("id", 0, Run.FIELDS),
    "codes": ("code", "", "code, run, redeemed_at, redeemed_by, voided_at"),
}


def _counts(cursor: Cursor) -> dict[str, int]:
    return {table: int(cursor.execute(f"SELECT count(*) FROM {table}")[0][0]) for table in TABLES}


def _copy_table(read: Cursor, write: Cursor, table: str) -> None:
    key, after, columns = TABLES[table]
    marks = ", ".join("?" * len(columns.split(",")))
    while True:
        rows = read.execute(
            f"SELECT {columns} FROM {table} WHERE {key} > ? ORDER BY {key} LIMIT {BATCH}", (after,)
        )
        if not rows:
            return
        write.insert_many(f"INSERT INTO {table} ({columns}) VALUES ({marks})", rows)
        after = rows[-1][0]


def copy(source: Store, target: Store) -> dict[str, int]:
    """Copies `source` into the empty `target`; returns the counts copied."""
    source.refuse_if_moved()
    with source.writing() as read, target.writing() as write:
        source.hold_writers(read)
        if _counts(write)["campaigns"] or _counts(write)["codes"]:
            raise LedgerError(f"the ledger {target.target.shown} is not empty: copy into a new ledger")
        for table in TABLES:
            _copy_table(read, write, table)
        counts, copied = _counts(read), _counts(write)
        if counts != copied:
            raise LedgerError(
                f"the copy does not match its source ({copied} against {counts}); nothing was moved"
            )
        target.after_copy(write)
        read.changed(
            "INSERT INTO ledger_notes (key, value) VALUES (?, ?)", (schema.MOVED_TO, target.target.shown)
        )
    return counts
