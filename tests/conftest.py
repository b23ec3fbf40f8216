import importlib.util
import os
import sys
import traceback

import pytest

from shared_helpers import load_twin, modules_replaced

MODULE_NAME = "vantorra.utils.strings"

# A build made with VANTORRA_PUBLIC_DUTIES=ON never reads the interpreter's
# pending-work flag and takes the public fallback, on a fixed schedule; the
# tests that need the flag say so.
PUBLIC_DUTIES = os.environ.get("VANTORRA_PUBLIC_DUTIES", "OFF").upper() in ("ON", "1", "TRUE")
needs_duty_flag = pytest.mark.skipif(
    PUBLIC_DUTIES, reason="needs the pending-work flag, which this build (VANTORRA_PUBLIC_DUTIES) never reads"
)


# The command's and the ledger's test files: pure Python, which the checks of
# the compiled module's memory and threads (sanitizers, debug builds,
# pytest-run-parallel) leave out with -m "not command".
COMMAND_TEST_FILES = ("test_codes_", "test_ledger_")


def pytest_collection_modifyitems(items):
    for item in items:
        if item.path.name.startswith(COMMAND_TEST_FILES):
            item.add_marker(pytest.mark.command)


@pytest.fixture(scope="session")
def strings():
    import vantorra.utils.strings as module

    return module


@pytest.fixture
def fresh_module():
    """Makes a new module object from the extension's import spec and runs its
    load sequence, under `name`, with `replaced` entries put in sys.modules for
    the duration (None removes an entry, so that its import fails), after
    `prepare(module)` has seen the new, not yet loaded module object."""

    def make(name=None, replaced=None, execute=True, prepare=None):
        spec = importlib.util.find_spec(MODULE_NAME)
        module = importlib.util.module_from_spec(spec)
        if name is not None:
            module.__name__ = name
        if prepare is not None:
            prepare(module)
        if not execute:
            return module
        with modules_replaced(replaced or {}):
            spec.loader.exec_module(module)
        return module

    return make


def module_entries(exception):
    """(function name, line) of each traceback entry in the module's source file."""
    return [
        (frame.name, frame.lineno)
        for frame in traceback.extract_tb(exception.__traceback__)
        if os.path.basename(frame.filename) == "strings.py"
    ]


SOURCE_FILES = ("strings.py", "interpreted_strings.py")


@pytest.fixture
def twin():
    """Loads a new module object of the interpreted equivalent, after
    `prepare(module)` has seen it, as fresh_module does for the extension."""
    return load_twin


def source_entries(exception):
    """(function name, line) of each traceback entry in the module's source
    file or in the interpreted equivalent's."""
    if exception is None:
        return None
    return [
        (frame.name, frame.lineno)
        for frame in traceback.extract_tb(exception.__traceback__)
        if os.path.basename(frame.filename) in SOURCE_FILES
    ]


def outcome(call, *args, **kwargs):
    """What a call gives, in a form that compares equal between the module and
    its interpreted equivalent: the result, or the exception's type, text and
    entries, with those of its cause and context."""

    def describe(error, depth=0):
        if error is None:
            return None
        return (
            type(error),
            str(error),
            source_entries(error),
            error.__suppress_context__,
            describe(error.__cause__, depth + 1) if depth < 3 else None,
            "same as cause"
            if error.__context__ is not None and error.__context__ is error.__cause__
            else (describe(error.__context__, depth + 1) if depth < 3 else None),
        )

    try:
        return ("returned", call(*args, **kwargs))
    except Exception as error:  # every outcome is compared
        return ("raised", describe(error))


# Ledgers on real databases: an SQLite file in the test's folder, and a new
# database on the PostgreSQL server that VANTORRA_TEST_POSTGRES names
# (checks/postgres.sh starts one and sets it); without one, those tests skip.
POSTGRES_VARIABLE = "VANTORRA_TEST_POSTGRES"
NO_POSTGRES = f"no PostgreSQL server given ({POSTGRES_VARIABLE}; checks/postgres.sh starts one)"


def postgres_database_url(server, name):
    from urllib.parse import urlsplit, urlunsplit

    parts = urlsplit(server)
    return urlunsplit(parts._replace(path="/" + name))


@pytest.fixture
def postgres_ledger():
    """The URL of a new, empty PostgreSQL database, dropped afterwards."""
    server = os.environ.get(POSTGRES_VARIABLE)
    if not server:
        pytest.skip(NO_POSTGRES)
    import uuid

    import psycopg  # a server given and no psycopg is an error, not a skip

    name = "ledger_" + uuid.uuid4().hex[:12]
    with psycopg.connect(server, autocommit=True) as connection:
        connection.execute(f"CREATE DATABASE {name}")
    yield postgres_database_url(server, name)
    with psycopg.connect(server, autocommit=True) as connection:
        connection.execute(f"DROP DATABASE {name} WITH (FORCE)")


@pytest.fixture(params=["sqlite", "postgresql"])
def ledger_target(request, tmp_path):
    """A ledger target of each kind, not yet made."""
    if request.param == "sqlite":
        return str(tmp_path / "ledger.db")
    return request.getfixturevalue("postgres_ledger")


@pytest.fixture
def fast_switching():
    """Threads switched as often as the interpreter allows, for the length of
    a test, so that races show within it."""
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(previous)
