"""vantorra-codes with a ledger, run as a user runs it: issuing into a
campaign, redeem, verify --ledger, and the ledger's own commands."""

import json
import os
import subprocess
import sys

import pytest

from shared_helpers import run_codes
from vantorra_strings.ledger import ENVIRONMENT_VARIABLE, open_ledger

# The threads of one test share its fixtures: one ledger database, written by
# each of them.
pytestmark = pytest.mark.thread_unsafe(reason="the threads would share one ledger database file")

INVITATIONS = [
    "-l",
    "7",
    "--no-date",
    "--alphabet",
    "crockford",
    "--check",
    "--group",
    "4",
    "--prefix",
    "INV-",
]


def command(*arguments, input=None, environment=None):
    return run_codes(*arguments, input=input, env={**os.environ, **(environment or {})})


def issued(target, count, campaign="spring", *more, shape=INVITATIONS):
    result = command("-n", str(count), *shape, "--ledger", target, "--campaign", campaign, *more)
    assert result.returncode == 0, result.stderr
    return result.stdout.split(), result.stderr


def test_a_run_is_named_on_stderr_and_recorded(ledger_target):
    codes, said = issued(ledger_target, 50)
    assert said.startswith("vantorra-codes: run 1 of campaign 'spring'")
    store = open_ledger(ledger_target)
    (run,) = store.runs()
    assert (run.campaign, run.state, run.requested, run.issued, run.process > 0) == (
        "spring",
        "complete",
        50,
        50,
        True,
    )
    assert [code for batch in store.codes("spring", None, False) for code in batch] == sorted(codes)
    store.close()


def test_the_environment_names_the_ledger(tmp_path):
    path = str(tmp_path / "ledger.db")
    result = command("-n", "3", "--no-date", "--campaign", "spring", environment={ENVIRONMENT_VARIABLE: path})
    assert result.returncode == 0, result.stderr
    assert command("ledger", "stats", environment={ENVIRONMENT_VARIABLE: path}).stdout.count("\t3\t") == 2


@pytest.mark.parametrize(
    "arguments, message",
    [
        (["--ledger", "ledger.db"], "--campaign"),
        (["--campaign", "spring"], "--ledger"),
        (["--ledger", "ledger.db", "--campaign", "spring", "--exclude", "old.txt"], "--exclude"),
        (["--ledger", "ledger.db", "--campaign", ""], "campaign"),
    ],
)
def test_ledger_options_that_go_together(tmp_path, arguments, message):
    (tmp_path / "old.txt").write_text("X\n")
    result = subprocess.run(
        [sys.executable, "-m", "vantorra_strings.codes", "-n", "2", "--no-date", *arguments],
        capture_output=True,
        text=True,
        cwd=tmp_path,
    )
    assert result.returncode == 2 and message in result.stderr
    assert result.stdout == ""


def test_a_campaign_refuses_another_shape(ledger_target):
    issued(ledger_target, 5)
    result = command("-n", "5", "-l", "8", "--no-date", "--ledger", ledger_target, "--campaign", "spring")
    assert result.returncode == 2
    assert "another shape" in result.stderr and result.stdout == ""


def test_a_batch_larger_than_what_is_left_is_refused(ledger_target):
    digits = ["-l", "2", "--alphabet", "digits", "--no-date"]
    issued(ledger_target, 60, shape=digits)
    result = command("-n", "41", *digits, "--ledger", ledger_target, "--campaign", "spring")
    assert result.returncode == 2 and "holds 60 of the 100" in result.stderr
    codes, _ = issued(ledger_target, 30, shape=digits)
    assert len(codes) == 30


def test_the_output_file_appears_complete(ledger_target, tmp_path):
    output = tmp_path / "batch.json"
    issued(ledger_target, 300, "spring", "--format", "json", "-o", str(output))
    assert len(json.loads(output.read_text())) == 300
    assert [name for name in os.listdir(tmp_path) if not name.startswith("ledger.db")] == ["batch.json"]


def test_redeem_lines_and_exit_status(ledger_target):
    codes, _ = issued(ledger_target, 4)
    first, second, third, _ = codes
    result = command("redeem", "--ledger", ledger_target, "--by", "desk 1", first)
    assert (result.returncode, result.stdout) == (0, f"{first}: redeemed\n")
    typed = "INV-" + second[4:].lower()
    result = command("redeem", "--ledger", ledger_target, "-", input=f"{first}\n\n {typed} \nINV-0000-0000\n")
    lines = result.stdout.splitlines()
    assert result.returncode == 1
    assert lines[0].startswith(f"{first}: already redeemed (") and lines[0].endswith(" by desk 1)")
    assert lines[1:] == [f"{typed}: redeemed", "INV-0000-0000: not issued"]
    command("ledger", "void", "--ledger", ledger_target, "--run", "1")
    assert command("redeem", "--ledger", ledger_target, third).stdout == f"{third}: void\n"


def test_verify_with_a_ledger(ledger_target):
    codes, _ = issued(ledger_target, 2)
    command("redeem", "--ledger", ledger_target, codes[0])
    result = command("verify", *INVITATIONS, "--ledger", ledger_target, codes[0], codes[1], "INV-0000-0000")
    lines = result.stdout.splitlines()
    assert lines[0] == f"{codes[0]}: ok, redeemed"
    assert lines[1] == f"{codes[1]}: ok, issued"
    assert lines[2].startswith("INV-0000-0000: ") and lines[2].endswith("not issued")
    assert result.returncode == 1


def test_a_run_points_out_an_unfinished_one(ledger_target):
    issued(ledger_target, 5)
    store = open_ledger(ledger_target)
    with store.writing() as cursor:
        cursor.changed("UPDATE runs SET state = 'drawing', process = 0, host = 'elsewhere'")
    store.close()
    _, said = issued(ledger_target, 5)
    assert "run 1 of campaign 'spring'" in said and "ledger void --run 1" in said
    runs = command("ledger", "runs", "--ledger", ledger_target)
    assert runs.stdout.splitlines()[1].split("\t")[:3] == ["1", "spring", "drawing"]
    assert "run 1 " in runs.stderr


def test_export_formats_and_selection(ledger_target):
    first, _ = issued(ledger_target, 30)
    second, _ = issued(ledger_target, 20)
    command("redeem", "--ledger", ledger_target, *first[:10])
    export = ["ledger", "export", "--ledger", ledger_target]
    assert command(*export, "--campaign", "spring").stdout.split() == sorted(first + second)
    assert command(*export, "--run", "1", "--unredeemed").stdout.split() == sorted(first[10:])
    assert json.loads(command(*export, "--run", "2", "--format", "json").stdout) == sorted(second)
    assert command(*export, "--run", "2", "--format", "csv").stdout.split() == ["code", *sorted(second)]
    missing = command(*export, "--run", "9")
    assert missing.returncode == 1 and "no run 9" in missing.stderr


def test_stats_by_campaign_and_run(ledger_target):
    first, _ = issued(ledger_target, 30)
    issued(ledger_target, 20, "autumn")
    command("redeem", "--ledger", ledger_target, *first[:10])
    rows = [
        line.split("\t") for line in command("ledger", "stats", "--ledger", ledger_target).stdout.splitlines()
    ]
    assert rows[0] == ["campaign", "run", "state", "issued", "redeemed", "void"]
    assert ["spring", "1", "complete", "30", "10", "0"] in rows
    assert ["autumn", "all", "-", "20", "0", "0"] in rows


def test_import_then_copy_to_another_ledger(tmp_path, postgres_ledger):
    earlier = tmp_path / "earlier.csv"
    made = command("-n", "200", *INVITATIONS, "--format", "csv", "-o", str(earlier))
    assert made.returncode == 0, made.stderr
    sqlite = str(tmp_path / "ledger.db")
    result = command(
        "ledger", "import", "--ledger", sqlite, "--campaign", "spring", str(earlier), *INVITATIONS
    )
    assert result.returncode == 0, result.stderr
    codes, _ = issued(sqlite, 100)
    copied = command("ledger", "copy", sqlite, postgres_ledger)
    assert copied.returncode == 0, copied.stderr
    assert "***" in copied.stdout or "@" not in copied.stdout
    export = command("ledger", "export", "--ledger", postgres_ledger, "--campaign", "spring").stdout.split()
    assert len(export) == 300 and set(codes) < set(export)
    moved = command("-n", "1", *INVITATIONS, "--ledger", sqlite, "--campaign", "spring")
    assert moved.returncode == 1 and "was moved to" in moved.stderr
    more, _ = issued(postgres_ledger, 10)
    assert not set(more) & set(export)


def test_import_refuses_a_file_with_other_lines(tmp_path):
    earlier = tmp_path / "earlier.txt"
    earlier.write_text("\ufeffINV-ZQ4B-AHDR\nnot a code\n")
    ledger = str(tmp_path / "ledger.db")
    result = command(
        "ledger", "import", "--ledger", ledger, "--campaign", "spring", str(earlier), *INVITATIONS
    )
    assert result.returncode == 2 and "line 2" in result.stderr


def test_the_odds_count_the_codes_the_ledger_holds(ledger_target):
    digits = ["-l", "2", "--alphabet", "digits", "--no-date"]
    issued(ledger_target, 30, shape=digits)
    result = command("--odds", "-n", "10", *digits, "--ledger", ledger_target, "--campaign", "spring")
    assert result.returncode == 0, result.stderr
    assert "100 random parts, 30 of them excluded" in result.stdout
    assert "--unique: about" in result.stdout


def test_a_ledger_in_the_environment_needs_a_campaign(tmp_path):
    path = str(tmp_path / "ledger.db")
    environment = {ENVIRONMENT_VARIABLE: path}
    refused = command("-n", "3", "--no-date", environment=environment)
    assert refused.returncode == 2 and "--campaign" in refused.stderr and refused.stdout == ""
    plain = command("-n", "3", "--no-date", "--no-ledger", environment=environment)
    assert plain.returncode == 0 and len(plain.stdout.split()) == 3
    assert not os.path.exists(path)
