"""Many processes on one ledger, on both databases: no code issued twice,
each redeemed once, nothing lost when a run is killed."""

import os
import signal
import subprocess
import sys
import time

import pytest

from vantorra_strings.ledger import LedgerError, open_ledger

# The threads of one test share its fixtures: one ledger database, written by
# each of them.
pytestmark = pytest.mark.thread_unsafe(reason="the threads would share one ledger database file")

COMMAND = [sys.executable, "-m", "vantorra_strings.codes"]
SPACE_OF_A_MILLION = ["-l", "6", "--alphabet", "digits", "--no-date"]
STARTED: list[subprocess.Popen[str]] = []


def start(args, **options):
    process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **options)
    STARTED.append(process)
    return process


@pytest.fixture(autouse=True)
def reaped():
    """The processes a test started are killed and waited for when it ends,
    so that a failing one leaves none running into the next test."""
    yield
    while STARTED:
        process = STARTED.pop()
        if process.poll() is None:
            process.kill()
        process.communicate()


def issuing(target, campaign, count, output, *shape):
    return start(
        [
            *COMMAND,
            "-n",
            str(count),
            *(shape or SPACE_OF_A_MILLION),
            "--ledger",
            target,
            "--campaign",
            campaign,
            "-o",
            str(output),
        ]
    )


def finished(process):
    out, err = process.communicate(timeout=600)
    assert process.returncode == 0, err
    return out, err


def lines(path):
    return path.read_text(encoding="utf-8").split()


def ledger_runs(target):
    store = open_ledger(target)
    try:
        return store.runs()
    finally:
        store.close()


def ledger_codes(target, run=None):
    store = open_ledger(target)
    try:
        return [code for batch in store.codes(None, run, False) for code in batch]
    finally:
        store.close()


def test_four_processes_issue_distinct_codes(ledger_target, tmp_path):
    outputs = [tmp_path / f"batch-{index}.txt" for index in range(4)]
    processes = [issuing(ledger_target, "spring", 50_000, path) for path in outputs]
    for process in processes:
        finished(process)
    issued = [code for path in outputs for code in lines(path)]
    assert len(issued) == 200_000
    assert len(set(issued)) == len(issued)
    assert ledger_codes(ledger_target) == sorted(issued)


def test_eight_processes_redeem_each_code_once(ledger_target, tmp_path):
    batch = tmp_path / "batch.txt"
    finished(issuing(ledger_target, "spring", 1000, batch))
    codes = lines(batch)
    redeemers = []
    for _ in range(8):
        with open(batch, encoding="utf-8") as stream:
            redeemers.append(
                start(
                    [*COMMAND, "redeem", "--ledger", ledger_target, "--batch-size", "100", "-"], stdin=stream
                )
            )
    said = []
    for process in redeemers:
        out, err = process.communicate(timeout=300)
        assert process.returncode in (0, 1), err
        said += out.splitlines()
    redeemed = [line.split(":")[0] for line in said if line.endswith(": redeemed")]
    assert sorted(redeemed) == sorted(codes)
    assert sum(": already redeemed (" in line for line in said) == 7 * 1000


def wait_for_a_committed_chunk(target, process):
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        assert process.poll() is None, process.stderr.read()
        try:
            with_codes = [run for run in ledger_runs(target) if run.issued]
        except LedgerError:  # not made yet
            with_codes = []
        if with_codes:
            return with_codes[0]
        time.sleep(0.05)
    pytest.fail("no chunk committed in two minutes")


def test_a_killed_run_keeps_its_committed_codes(ledger_target, tmp_path):
    output = tmp_path / "killed.txt"
    process = issuing(ledger_target, "spring", 400_000, output)
    wait_for_a_committed_chunk(ledger_target, process)
    os.kill(process.pid, signal.SIGKILL)
    process.communicate()
    (run,) = ledger_runs(ledger_target)
    kept = ledger_codes(ledger_target, run.id)
    assert run.state == "drawing"
    assert 0 < run.issued == len(kept) < 400_000
    assert not output.exists()

    following = tmp_path / "following.txt"
    _, err = finished(issuing(ledger_target, "spring", 200_000, following))
    assert f"run {run.id} of campaign 'spring'" in err and "state drawing" in err
    assert not set(lines(following)) & set(kept)
    assert len(ledger_codes(ledger_target)) == len(kept) + 200_000
