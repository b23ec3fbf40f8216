"""Ledgers that cannot be used: each is one line on standard error, exit
status 1, and no message shows a password."""

import contextlib
import os
import sqlite3
import subprocess

import pytest

from shared_helpers import run_codes
from vantorra_strings.ledger import open_ledger, schema

# The threads of one test share its fixtures: one ledger database, written by
# each of them.
pytestmark = pytest.mark.thread_unsafe(reason="the threads would share one ledger database file")

PASSWORD = "Sesame-4c1d"  # a password that must never be shown


def command(*arguments):
    return run_codes(*arguments, stdin=subprocess.DEVNULL)


def assert_refused(result, *words):
    assert result.returncode == 1, result.stderr
    assert result.stdout == ""
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("vantorra-codes: error: "), result.stderr
    assert PASSWORD not in result.stderr
    for word in words:
        assert word in lines[0]


def uses(target):
    """A command of each kind on `target`: one that reads, one that writes."""
    return [("ledger", "stats", "--ledger", target), ("redeem", "--ledger", target, "0000")]


@pytest.mark.parametrize(
    "target",
    [
        f"postgresql://ledger:{PASSWORD}@/ledger?host=/nonexistent-vantorra-folder",
        f"postgresql://ledger:{PASSWORD}@127.0.0.1:1/ledger",
        f"postgresql:///ledger?host=/nonexistent-vantorra-folder&password={PASSWORD}",
    ],
)
def test_an_unreachable_server(target):
    # Without psycopg the command says it needs the postgres extra instead.
    pytest.importorskip("psycopg", reason="psycopg is not installed (the postgres extra)")
    for arguments in uses(target):
        assert_refused(command(*arguments), "cannot reach the ledger", "***")


def test_wrong_credentials(postgres_ledger):
    from urllib.parse import urlsplit, urlunsplit

    parts = urlsplit(postgres_ledger)
    wrong = urlunsplit(parts._replace(netloc=f"{parts.username}:{PASSWORD}@"))
    for arguments in uses(wrong):
        assert_refused(command(*arguments), "password authentication failed")


def random_bytes(path):
    path.write_bytes(os.urandom(8192))


def other_tables(path):
    with contextlib.closing(sqlite3.connect(path)) as connection:
        connection.execute("CREATE TABLE orders (id INTEGER PRIMARY KEY)")
        connection.commit()


def newer_schema(path):
    open_ledger(str(path), create=True).close()
    with contextlib.closing(sqlite3.connect(path)) as connection:
        connection.execute(f"PRAGMA user_version = {schema.VERSION + 1}")


@pytest.mark.parametrize(
    "make, words",
    [
        (random_bytes, ["is not a ledger"]),
        (other_tables, ["is not a ledger"]),
        (newer_schema, [f"schema version {schema.VERSION + 1}", "upgrade"]),
    ],
)
def test_sqlite_files_that_are_not_a_usable_ledger(tmp_path, make, words):
    path = tmp_path / "ledger.db"
    make(path)
    before = path.read_bytes()
    for arguments in uses(str(path)):
        assert_refused(command(*arguments), *words)
    assert path.read_bytes() == before


def test_a_postgresql_database_that_is_not_a_ledger(postgres_ledger):
    import psycopg

    with psycopg.connect(postgres_ledger, autocommit=True) as connection:
        connection.execute("CREATE TABLE codes (id integer)")
    for arguments in uses(postgres_ledger):
        assert_refused(command(*arguments), "is not a ledger")


def test_a_newer_postgresql_ledger(postgres_ledger):
    import psycopg

    open_ledger(postgres_ledger, create=True).close()
    with psycopg.connect(postgres_ledger, autocommit=True) as connection:
        connection.execute("UPDATE ledger_version SET version = version + 1")
    for arguments in uses(postgres_ledger):
        assert_refused(command(*arguments), f"schema version {schema.VERSION + 1}")


@contextlib.contextmanager
def read_only(path):
    """`path` made read-only, for root too (immutable), while in the block."""
    if os.geteuid() == 0:
        try:
            made = subprocess.run(["chattr", "+i", str(path)], capture_output=True).returncode == 0
        except FileNotFoundError:
            pytest.skip("running as root without chattr (e2fsprogs) to make a file immutable")
        if not made:
            pytest.skip("running as root on a file system without immutable files")
        try:
            yield
        finally:
            subprocess.run(["chattr", "-i", str(path)], check=True)
    else:
        path.chmod(0o400)
        yield


def test_a_read_only_sqlite_ledger(tmp_path):
    path = tmp_path / "ledger.db"
    open_ledger(str(path), create=True).close()
    with read_only(path):
        assert_refused(command("redeem", "--ledger", str(path), "0000"), "is read-only")
        assert command("ledger", "stats", "--ledger", str(path)).returncode == 0


def test_a_read_only_postgresql_ledger(postgres_ledger):
    import psycopg

    open_ledger(postgres_ledger, create=True).close()
    name = postgres_ledger.split("/")[3].split("?")[0]
    with psycopg.connect(postgres_ledger, autocommit=True) as connection:
        connection.execute(f"ALTER DATABASE {name} SET default_transaction_read_only = on")
    assert_refused(command("redeem", "--ledger", postgres_ledger, "0000"), "is read-only")
    assert command("ledger", "stats", "--ledger", postgres_ledger).returncode == 0
