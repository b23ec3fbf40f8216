"""vantorra-codes with a ledger, against the same runs without one.

In one run, each a fresh process, every figure a ratio against a baseline
measured in the same run (the insert figures each the best of REPEATS runs,
the baseline's and the ledgers' runs taking turns, since the machine's
speed moves between runs):
- COUNT codes of 16 characters into a new SQLite ledger, against the same
  batch without a ledger (target: at most 4x);
- into PostgreSQL, from one process (at most 5x), and from 4 processes at
  once, each a quarter of the batch (the rate at least 1.5x one process's);
- 1,000 codes into a ledger already holding HELD codes, against 1,000 into
  an empty one (at most 3x);
- redeeming codes from standard input in batched transactions, against one
  transaction a code (at least 10x the rate), on each database;
- peak resident memory of a ledger run as the batch grows tenfold.

PostgreSQL figures need a server: --postgres URL, or VANTORRA_TEST_POSTGRES
(checks/postgres.sh sets it); the URL's user must be allowed to create
databases. Without one, those rows are left out and say so.

    python3 benchmarks/codes_ledger.py [--quick] [--postgres URL]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
import uuid
from collections.abc import Callable
from urllib.parse import urlsplit, urlunsplit

COUNT = 1_000_000
HELD = 10_000_000
SMALL = 1_000
REDEEMED = 100_000
ONE_AT_A_TIME = 5_000  # codes redeemed one transaction each (the rate is what counts)
WRITERS = 4
REPEATS = 3
COMMAND = [sys.executable, "-m", "vantorra_strings.codes"]
SHAPE = ["-l", "16", "--no-date"]
SERVER_VARIABLE = "VANTORRA_TEST_POSTGRES"


def measured(arguments: list[str], stdin: str | None = None) -> tuple[float, int]:
    """Wall time in seconds and peak resident memory in KiB of one process."""
    start = time.perf_counter()
    with open(stdin or os.devnull, "rb") as source:
        # Standard error only names the runs.
        process = subprocess.Popen(
            arguments, stdin=source, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
        )
        _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    if code not in (0,):
        raise SystemExit(f"failed ({code}): {' '.join(arguments)}")
    return elapsed, usage.ru_maxrss


def issue(count: int, ledger: str | None, output: str = "/dev/null") -> list[str]:
    more = ["--ledger", ledger, "--campaign", "bench"] if ledger else []
    return [*COMMAND, "-n", str(count), *SHAPE, *more, "-o", output]


def verdict(ratio: float, limit: float, at_most: bool) -> str:
    good = ratio <= limit if at_most else ratio >= limit
    return f"{'meets' if good else 'MISSES'} {'at most' if at_most else 'at least'} {limit:g}x"


def row(name: str, seconds: float, baseline: float, limit: float, at_most: bool = True) -> None:
    ratio = seconds / baseline if at_most else baseline / seconds
    print(f"  {name:52} {seconds:8.2f} s  {ratio:6.2f}x  ({verdict(ratio, limit, at_most)})")


class Server:
    """New databases on a PostgreSQL server, dropped at the end."""

    def __init__(self, url: str) -> None:
        import psycopg

        self.url, self.psycopg, self.made = url, psycopg, []

    def database(self) -> str:
        name = "bench_" + uuid.uuid4().hex[:12]
        with self.psycopg.connect(self.url, autocommit=True) as connection:
            connection.execute(f"CREATE DATABASE {name}")
        self.made.append(name)
        return urlunsplit(urlsplit(self.url)._replace(path="/" + name))

    def measured(self, measure: Callable[[str], float]) -> float:
        """measure(URL) on a new database, dropped afterwards: the server's
        later writes of its pages would slow the next measurement."""
        url = self.database()
        try:
            return measure(url)
        finally:
            self.close()

    def close(self) -> None:
        with self.psycopg.connect(self.url, autocommit=True) as connection:
            for name in self.made:
                connection.execute(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")
        self.made.clear()


FILL = """
import sqlite3, sys
path, held = sys.argv[1], int(sys.argv[2])
with sqlite3.connect(path) as connection:
    connection.execute("PRAGMA cache_size = -262144")
    # In key order, so that the rows are appended rather than scattered.
    connection.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT OR IGNORE INTO codes (code, run) "
        "SELECT code, 1 FROM (SELECT upper(hex(randomblob(8))) AS code FROM n) ORDER BY code",
        (held,),
    )
    connection.execute("UPDATE runs SET issued = (SELECT count(*) FROM codes)")
"""


def fill_sqlite(path: str, held: int) -> None:
    """A ledger holding `held` codes of 16 characters, made in SQL (the
    command would take minutes): one earlier complete run of them. In a
    child process, so that this one stays small: a child forked from it
    would count its memory in the peak of the next measurement."""
    subprocess.run(issue(1, path), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run([sys.executable, "-c", FILL, path, str(held)], check=True)


def codes_file(folder: str, ledger: str, count: int, name: str) -> str:
    path = os.path.join(folder, name)
    subprocess.run(issue(count, ledger, path), check=True, stderr=subprocess.DEVNULL)
    return path


def redemption(folder: str, ledger: str, count: int, single: int, label: str) -> None:
    batched = codes_file(folder, ledger, count, f"{label}-batched.txt")
    one_by_one = codes_file(folder, ledger, single, f"{label}-single.txt")
    redeem = [*COMMAND, "redeem", "--ledger", ledger, "-"]
    fast, _ = measured(redeem, stdin=batched)
    slow, _ = measured([*redeem, "--batch-size", "1"], stdin=one_by_one)
    fast_rate, slow_rate = count / fast, single / slow
    ratio = fast_rate / slow_rate
    print(
        f"  redeem, {label}: {fast_rate:9,.0f}/s batched, {slow_rate:7,.0f}/s one a transaction "
        f"{ratio:6.2f}x  ({verdict(ratio, 10, False)})"
    )


def together(target: str, count: int) -> float:
    """Seconds for WRITERS processes issuing `count` codes between them at once."""
    start = time.perf_counter()
    writers = [
        subprocess.Popen(
            issue(count // WRITERS, target), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
        )
        for _ in range(WRITERS)
    ]
    if any(writer.wait() for writer in writers):
        raise SystemExit("a writer failed")
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="short run, proves the script works")
    parser.add_argument("--postgres", metavar="URL", default=os.environ.get(SERVER_VARIABLE))
    options = parser.parse_args()
    scale = 10 if options.quick else 1
    repeats = 1 if options.quick else REPEATS
    count, held = COUNT // scale, HELD // scale
    redeemed, single = REDEEMED // scale, ONE_AT_A_TIME // scale
    server = Server(options.postgres) if options.postgres else None
    with tempfile.TemporaryDirectory() as folder:
        print(f"{count:,} codes of 16 characters (best of {repeats}):")
        times: dict[str, list[float]] = {"bare": [], "sqlite": [], "one": [], "together": []}
        for index in range(repeats):
            times["bare"].append(measured(issue(count, None))[0])
            times["sqlite"].append(measured(issue(count, os.path.join(folder, f"new-{index}.db")))[0])
            if server is not None:
                times["one"].append(server.measured(lambda url: measured(issue(count, url))[0]))
                times["together"].append(server.measured(lambda url: together(url, count)))
        bare, seconds = min(times["bare"]), min(times["sqlite"])
        print(f"  {'without a ledger (the baseline)':52} {bare:8.2f} s")
        row("into a new SQLite ledger (synchronous=FULL)", seconds, bare, 4)
        if server is None:
            print(f"  PostgreSQL: left out (no server: --postgres URL or {SERVER_VARIABLE})")
        else:
            one = min(times["one"])
            row("into PostgreSQL, one process", one, bare, 5)
            row(
                f"into PostgreSQL, {WRITERS} processes at once (rate)",
                min(times["together"]),
                one,
                1.5,
                at_most=False,
            )

        print(f"{SMALL:,} codes, into a ledger holding {held:,} against an empty one:")
        empty = os.path.join(folder, "empty.db")
        full = os.path.join(folder, "full.db")
        subprocess.run(issue(1, empty), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        fill_sqlite(full, held)
        into_empty = min(measured(issue(SMALL, empty))[0] for _ in range(3))
        into_full = min(measured(issue(SMALL, full))[0] for _ in range(3))
        print(f"  {'into the empty ledger (the baseline)':52} {into_empty:8.2f} s")
        row(f"into the ledger of {held:,}", into_full, into_empty, 3)

        print(f"redeeming {redeemed:,} codes from stdin, against {single:,} one transaction a code:")
        redemption(folder, os.path.join(folder, "redeem.db"), redeemed, single, "SQLite")
        if server is not None:
            redemption(folder, server.database(), redeemed, single, "PostgreSQL")

        print("peak resident memory of a ledger run as the batch grows:")
        for size in (count // 10, count):
            seconds, peak = measured(issue(size, os.path.join(folder, f"memory-{size}.db")))
            print(f"  {size:>10,} codes  {peak / 1024:7.1f} MiB  {seconds:6.2f} s")
    if server is not None:
        server.close()


if __name__ == "__main__":
    main()
