"""The ledger's stores on real databases: issuing judged by the unique key,
campaigns of one shape, redemption, void, export, the schema's version."""

import contextlib
import os
import random
import sqlite3
import stat
import threading

import pytest

from vantorra_strings import alphabets
from vantorra_strings.drawing import Drawer
from vantorra_strings.ledger import (
    CampaignMismatch,
    LedgerError,
    issuing,
    open_ledger,
    redeeming,
    runs,
    schema,
)
from vantorra_strings.ledger.description import describe
from vantorra_strings.shape import Shape

# The threads of one test share its fixtures: one ledger database, written by
# each of them.
pytestmark = pytest.mark.thread_unsafe(reason="the threads would share one ledger database file")

DIGITS3 = Shape(alphabet=alphabets.named("digits"), length=3)
INVITATION = Shape(
    alphabet=alphabets.named("crockford"),
    length=7,
    prefix="INV-",
    group=4,
    check=True,
    typed_forms=alphabets.typed_forms("crockford", alphabets.named("crockford")),
)


def drawer(shape):
    parts = Drawer(shape.alphabet, shape.length).random_parts
    return lambda count: shape.finish_all(parts(count))


def issue(store, shape, count, campaign="spring"):
    delivered = []
    run = runs.issue(store, campaign, shape, drawer(shape), count, delivered.extend, lambda _: None)
    return run, delivered


@pytest.fixture
def store(ledger_target):
    opened = open_ledger(ledger_target, create=True)
    yield opened
    opened.close()


def every_code(store, **selection):
    args = {"campaign": None, "run": None, "unredeemed": False, **selection}
    return [code for batch in store.codes(**args) for code in batch]


def test_runs_fill_a_small_space_without_a_repeat(store):
    first, codes = issue(store, DIGITS3, 900)
    second, more = issue(store, DIGITS3, 100)
    assert len(set(codes + more)) == 1000
    assert sorted(codes + more) == every_code(store) == [f"{n:03}" for n in range(1000)]
    assert [(run.id, run.state, run.issued) for run in store.runs("spring")] == [
        (first, "complete", 900),
        (second, "complete", 100),
    ]
    assert store.held(describe(DIGITS3), None) == 1000


@pytest.mark.parametrize("seed", range(4))
def test_the_last_free_codes_of_a_nearly_full_space_are_issued(store, seed):
    # Each draw is uniform over all 1,000 codes and only 10 are free: the
    # draws a run may make before it gives up must count the ones that
    # fall on held codes too. With a fair source, a give-up here is a fault.
    held = store.start_run("spring", describe(DIGITS3), None, 990, "drawn")
    store.add_chunk(held, [f"{n:03}" for n in range(990)])
    rng = random.Random(seed)
    fair = lambda count: [f"{rng.randrange(1000):03}" for _ in range(count)]  # noqa: E731
    delivered = []
    runs.issue(store, "spring", DIGITS3, fair, 10, delivered.extend, lambda _: None)
    assert sorted(delivered) == [f"{n}" for n in range(990, 1000)]


@pytest.mark.parametrize("prefix", ['Q"', "B\\", "\u00c9-"])
def test_codes_with_characters_that_json_escapes_go_in_as_they_are(store, prefix):
    # Chunks reach SQLite as one JSON array: the quote and the backslash must
    # be escaped there, and non-ASCII text kept.
    shape = Shape(alphabet=alphabets.named("digits"), length=4, prefix=prefix)
    _, codes = issue(store, shape, 50)
    assert len(set(codes)) == 50 and all(code.startswith(prefix) for code in codes)
    assert sorted(codes) == every_code(store)


def test_a_chunk_that_collides_keeps_only_what_the_ledger_did_not_hold(store):
    run = store.start_run("spring", describe(DIGITS3), None, 10, "drawn")
    assert store.add_chunk(run, ["001", "002"]) == ["001", "002"]
    assert sorted(store.add_chunk(run, ["000", "001", "003"])) == ["000", "003"]
    assert store.run(run).issued == 4


def test_a_campaign_keeps_its_first_shape(store):
    issue(store, DIGITS3, 5)
    with pytest.raises(CampaignMismatch, match="another shape"):
        issue(store, Shape(alphabet=alphabets.named("digits"), length=4), 5)
    assert [run.issued for run in store.runs()] == [5]


def test_a_code_is_unique_across_campaigns(store):
    _, spring = issue(store, DIGITS3, 600, "spring")
    _, autumn = issue(store, DIGITS3, 400, "autumn")
    assert not set(spring) & set(autumn)


def test_redemption_verdicts(store):
    run, codes = issue(store, INVITATION, 6)
    first, second, third = codes[:3]
    assert [o.verdict for o in redeeming.redeem(store, [first], "desk 1")] == ["redeemed"]
    store.void(run)
    typed = [first, second, "INV-0000-0000", "INV-" + first[4:].lower()]
    outcomes = list(redeeming.redeem(store, typed, "desk 2"))
    assert [o.verdict.split(" (")[0] for o in outcomes] == [
        "already redeemed",
        "void",
        "not issued",
        "already redeemed",
    ]
    assert "by desk 1" in outcomes[0].verdict
    assert redeeming.status(store, [first, third, "INV-0000-0000"]) == ["redeemed", "void", "not issued"]


def test_typed_codes_are_read_through_the_campaign_shape(store):
    _, codes = issue(store, INVITATION, 3)
    code = codes[0]
    typed = "INV-" + code[4:].lower().replace("1", "l").replace("0", "o")
    outcomes = list(redeeming.redeem(store, [typed, code], "desk"))
    assert [o.redeemed for o in outcomes] == [True, False]


def test_redeeming_a_code_twice_in_one_call_redeems_it_once(store):
    _, codes = issue(store, DIGITS3, 10)
    outcomes = list(redeeming.redeem(store, codes + codes, "desk", batch=7))
    assert sum(o.redeemed for o in outcomes) == 10


def test_export_by_run_and_unredeemed(store):
    first, codes = issue(store, DIGITS3, 20)
    issue(store, DIGITS3, 30)
    list(redeeming.redeem(store, codes[:5], "desk"))
    assert every_code(store, run=first) == sorted(codes)
    assert every_code(store, run=first, unredeemed=True) == sorted(codes[5:])
    assert len(every_code(store, campaign="spring")) == 50
    tallies = [(t.run, t.issued, t.redeemed) for t in store.tallies()]
    assert tallies == [(first, 20, 5), (first + 1, 30, 0)]


def test_void_withdraws_what_is_not_redeemed(store):
    run, codes = issue(store, DIGITS3, 10)
    list(redeeming.redeem(store, codes[:2], "desk"))
    assert store.void(run) == 8
    assert every_code(store, run=run, unredeemed=True) == []
    with pytest.raises(LedgerError, match="no run 99"):
        store.void(99)


def test_small_chunks_in_flight_together_issue_each_code_once(store, monkeypatch):
    # Many chunks, two at a time on PostgreSQL, each colliding with those
    # before it and with the one beside it in flight.
    monkeypatch.setattr(issuing, "CHUNK", 50)
    run, codes = issue(store, DIGITS3, 900)
    assert len(codes) == len(set(codes)) == 900
    assert sorted(codes) == every_code(store)
    assert store.run(run).issued == 900


@pytest.mark.parametrize("chunk", [issuing.CHUNK, 40])
def test_an_interrupted_delivery_leaves_the_run_drawing_with_its_codes(store, monkeypatch, chunk):
    # Small chunks: others are still going in when the delivery stops; they
    # commit, and the note counts them.
    monkeypatch.setattr(issuing, "CHUNK", chunk)

    def deliver(codes):
        for index, _ in enumerate(codes):
            if index == 150:
                raise KeyboardInterrupt

    notes = []
    with pytest.raises(KeyboardInterrupt):
        runs.issue(store, "spring", DIGITS3, drawer(DIGITS3), 300, deliver, notes.append)
    (run,) = store.runs("spring", unfinished=True)
    assert run.state == "drawing" and run.issued == len(every_code(store)) >= 150
    assert f"run {run.id} stopped with {run.issued:,} codes issued" in notes[-1]
    # Most of what is left of the space (filling it all takes many rounds).
    _, codes = issue(store, DIGITS3, 900 - run.issued)
    assert not set(codes) & set(every_code(store, run=run.id))


def test_an_error_while_delivering_names_the_run(store):
    def deliver(codes):
        next(iter(codes))
        raise OSError(28, "No space left on device")

    with pytest.raises(runs.RunError, match=r"run 1 stopped with [\d,]+ codes issued"):
        runs.issue(store, "spring", DIGITS3, drawer(DIGITS3), 10, deliver, lambda _: None)
    assert store.run(1).state == "failed"


def test_a_new_sqlite_ledger_is_private_and_versioned(tmp_path):
    path = tmp_path / "new.db"
    open_ledger(str(path), create=True).close()
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    with contextlib.closing(sqlite3.connect(path)) as connection:
        assert connection.execute("PRAGMA user_version").fetchone()[0] == schema.VERSION
        assert connection.execute("PRAGMA journal_mode").fetchone()[0] == "wal"


def test_a_ledger_turning_to_wal_waits_for_another_writer(tmp_path):
    # A ledger that another process made but has not yet turned to WAL mode,
    # while a third holds the write lock: the switch reads the file and then
    # asks for that lock, which SQLite refuses at once rather than wait.
    path = tmp_path / "ledger.db"
    open_ledger(str(path), create=True).close()
    with contextlib.closing(sqlite3.connect(path, isolation_level=None)) as connection:
        connection.execute("PRAGMA journal_mode = DELETE")
    writer = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    writer.execute("BEGIN IMMEDIATE")
    releasing = threading.Timer(0.5, writer.rollback)
    releasing.start()
    try:
        opened = open_ledger(str(path))
    finally:
        releasing.join()
        writer.close()
    opened.close()
    with contextlib.closing(sqlite3.connect(path)) as connection:
        assert connection.execute("PRAGMA journal_mode").fetchone()[0] == "wal"


def sqlite_newer(path):
    open_ledger(str(path), create=True).close()
    with contextlib.closing(sqlite3.connect(path)) as connection:
        connection.execute(f"PRAGMA user_version = {schema.VERSION + 1}")


def sqlite_other_tables(path):
    with contextlib.closing(sqlite3.connect(path)) as connection:
        connection.execute("CREATE TABLE orders (id INTEGER)")
        connection.commit()


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda path: path.write_bytes(os.urandom(4096)), "is not a ledger"),
        (sqlite_other_tables, "is not a ledger"),
        (sqlite_newer, f"schema version {schema.VERSION + 1}"),
    ],
)
def test_sqlite_files_that_are_not_a_usable_ledger(tmp_path, make, message):
    path = tmp_path / "ledger.db"
    make(path)
    with pytest.raises(LedgerError, match=message):
        open_ledger(str(path), create=True)


def test_a_newer_postgresql_ledger_is_refused(postgres_ledger):
    open_ledger(postgres_ledger, create=True).close()
    import psycopg

    with psycopg.connect(postgres_ledger, autocommit=True) as connection:
        connection.execute("UPDATE ledger_version SET version = version + 1")
    with pytest.raises(LedgerError, match=f"schema version {schema.VERSION + 1}"):
        open_ledger(postgres_ledger)


def test_a_moved_ledger_refuses_new_runs(store):
    issue(store, DIGITS3, 5)
    with store.writing() as cursor:
        cursor.changed("INSERT INTO ledger_notes (key, value) VALUES (?, ?)", (schema.MOVED_TO, "elsewhere"))
    with pytest.raises(LedgerError, match="was moved to elsewhere"):
        issue(store, DIGITS3, 5)
    assert len(every_code(store)) == 5
