"""The ledger of issued codes: no code issued twice across runs, processes
and machines, each redeemed once.

- targets.py       what --ledger names, and keeping passwords out of messages
- schema.py        the tables and the schema's version
- store.py         what both databases do alike
- sqlite_store.py  an SQLite file (the default)
- postgres_store.py  a PostgreSQL server (the postgres extra)
- description.py   a campaign's shape as recorded, and typed codes read through it
- issuing.py       a run's codes chunk by chunk, the unique key the judge
- redeeming.py     redeem, and what verify says of a code
- records.py       runs, code states, the stored time
"""

from vantorra_strings.ledger.errors import CampaignMismatch, LedgerError
from vantorra_strings.ledger.store import Store
from vantorra_strings.ledger.targets import ENVIRONMENT_VARIABLE, parse


def open_ledger(text: str, create: bool = False) -> Store:
    """The ledger `text` names; with `create`, a new one where there is none."""
    target = parse(text)
    if target.kind == "postgresql":
        from vantorra_strings.ledger.postgres_store import PostgresStore

        return PostgresStore(target, create)
    from vantorra_strings.ledger.sqlite_store import SqliteStore

    return SqliteStore(target, create)


__all__ = ["ENVIRONMENT_VARIABLE", "CampaignMismatch", "LedgerError", "Store", "open_ledger"]
