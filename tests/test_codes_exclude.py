"""--exclude: codes issued earlier are never drawn again."""

import bz2
import csv
import gzip
import io
import itertools
import json
import lzma
import os
import pty
import random
import re
import resource
import signal
import subprocess
import sys
import time

import pytest

from shared_helpers import run_codes
from vantorra_strings import alphabets, exclusion
from vantorra_strings.shape import Shape

ALL = ["".join(letters) for letters in itertools.product("AB", repeat=4)]  # 16 codes
SMALL = ["--no-date", "--charset", "AB", "-l", "4"]


command = run_codes


@pytest.fixture
def issued(tmp_path):
    """Ten of the sixteen codes, in two files, with a CSV header, a blank
    line, a repeat and lines of another shape."""
    first, second = tmp_path / "first.csv", tmp_path / "second.txt"
    first.write_text("code\n" + "\n".join(ALL[:6]) + "\n\n")
    second.write_text("\n".join([*ALL[4:10], "ABABA", "xyz"]) + "\n")
    return [str(first), str(second)]


def test_only_the_rest_of_the_space_is_drawn(issued):
    result = command("-n", "3", "--unique", *SMALL, "--exclude", issued[0], "--exclude", issued[1])
    assert result.returncode == 0, result.stderr
    drawn = result.stdout.split()
    assert len(set(drawn)) == 3 and set(drawn) <= set(ALL[10:])
    # Lines of another shape are named on standard error, the header and blank line are not.
    assert result.stderr == (
        f"vantorra-codes: note: {issued[1]!r}: 2 lines are not codes of this shape and are ignored "
        "(the first, line 7: 'ABABA')\n"
    )


def test_without_unique_no_excluded_code_is_drawn(issued):
    result = command("-n", "300", *SMALL, "--exclude", issued[0], "--exclude", issued[1])
    drawn = result.stdout.split()
    assert len(drawn) == 300 and set(drawn) == set(ALL[10:])


@pytest.mark.parametrize(
    "arguments, message",
    [
        (["-n", "7", "--unique"], "cannot make 7 distinct codes: only 6 are possible (10 of them excluded)"),
        (
            ["-n", "6", "--unique", "--charset", "ABC"],
            "only 81 are possible",
        ),  # another shape: nothing matches
    ],
)
def test_the_refusal_counts_the_excluded_codes(issued, arguments, message):
    result = command(*SMALL, *arguments, "--exclude", issued[0], "--exclude", issued[1])
    if "--charset" in arguments[2:]:
        assert result.returncode == 0 and len(result.stdout.split()) == 6
    else:
        assert result.returncode == 2 and message in result.stderr


def test_the_odds_count_the_excluded_codes(issued):
    result = command("--odds", "-n", "3", *SMALL, "--exclude", issued[0], "--exclude", issued[1])
    lines = result.stdout.splitlines()
    assert lines[0] == "code space: 2^4 = 16 random parts, 10 of them excluded"
    # 3 codes out of the 6 left: 1 - (5/6)(4/6) = 4/9.
    assert lines[2] == "P(at least one repeat among 3 codes) = 0.444444 (44.44%)"


def test_codes_of_another_day_do_not_count(tmp_path):
    other_day = tmp_path / "yesterday.txt"
    other_day.write_text("".join(f"20250308-{code}\n" for code in ALL))
    shape = ["--date", "2025-03-09", "--charset", "AB", "-l", "4", "--exclude", str(other_day)]
    result = command("-n", "300", *shape)
    assert result.returncode == 0 and result.stderr == ""
    assert set(result.stdout.split()) == {f"20250309-{code}" for code in ALL}
    assert command("--odds", *shape).stdout.startswith("code space: 2^4 = 16 random parts (codes")


def test_shaped_lines_match_by_their_random_part(tmp_path):
    # Codes with a prefix, groups and a check character, typed in lower case.
    shape = ["--no-date", "--alphabet", "crockford", "--check", "--group", "2", "--prefix", "P-", "-l", "2"]
    drawn = command("-n", "500", "--unique", *shape).stdout.split()
    assert len(drawn) == 500
    issued = tmp_path / "issued.txt"
    issued.write_text("".join(code[:2] + code[2:].lower() + "\n" for code in drawn))
    more = command("-n", "300", "--unique", *shape, "--exclude", str(issued))
    assert more.returncode == 0, more.stderr
    assert len(set(more.stdout.split())) == 300 and set(more.stdout.split()).isdisjoint(drawn)
    report = command("--odds", *shape, "--exclude", str(issued)).stdout
    assert report.startswith("code space: 32^2 = 1,024 random parts, 500 of them excluded\n")


def test_the_set_on_disk_answers_as_a_set(monkeypatch):
    # Small buffers and no bucket kept in memory: every path through the disk.
    monkeypatch.setattr(exclusion, "FLUSH_AT", 1000)
    shape = Shape(alphabet=alphabets.named("base36"), length=8)
    chooser = random.Random(19)
    issued = ["".join(chooser.choices(shape.alphabet, k=8)) for _ in range(30_000)]
    others = ["".join(chooser.choices(shape.alphabet, k=8)) for _ in range(30_000)]
    with exclusion.ExclusionSet(shape, resident_bytes=0) as excluded:
        excluded.add("issued", enumerate(code + "\n" for code in issued + issued[:500]))
        excluded.finish()
        assert excluded.count == len(set(issued))
        probe = issued[::3] + others
        assert excluded.matches(probe) == set(probe) & set(issued)


def buckets_being_written(scratch):
    for path in scratch.iterdir():
        try:
            if any(path.iterdir()):
                return True
        except FileNotFoundError:  # a folder that went between the two reads
            pass
    return False


@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_while_reading_leaves_no_temporary_folder(tmp_path, number):
    issued = tmp_path / "issued.txt"
    with open(issued, "w") as stream:
        subprocess.run(
            [sys.executable, "-m", "vantorra_strings.codes", "-n", "1500000", "--no-date", "-l", "12"],
            stdout=stream,
            check=True,
        )
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    process = subprocess.Popen(
        [sys.executable, "-m", "vantorra_strings.codes", "--no-date", "-l", "12", "--exclude", str(issued)],
        env={**os.environ, "TMPDIR": str(scratch)},
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        # As started from a terminal, even where the test run itself was
        # started in the background (whose shell ignores SIGINT) or by nohup.
        preexec_fn=lambda: signal.signal(number, signal.SIG_DFL),  # noqa: PLW1509 (no threads here)
    )
    try:
        # However slow the build (a sanitizer's) or loaded the machine: the
        # wait ends as soon as the set is being written.
        deadline = time.monotonic() + 120
        while not buckets_being_written(scratch):
            if process.poll() is not None or time.monotonic() > deadline:
                pytest.fail("the command never started its exclusion set")
            time.sleep(0.02)
        process.send_signal(number)
        process.wait(timeout=60)
    finally:
        process.kill()
        process.wait()
    assert process.returncode in (130, -number)
    assert list(scratch.iterdir()) == []


@pytest.mark.thread_unsafe(reason="preexec_fn forks a process in which other threads run")
def test_no_room_for_the_exclusion_set_is_one_line(tmp_path):
    issued = tmp_path / "issued.txt"
    assert command("-n", "600000", "-l", "8", "--no-date", "-o", str(issued)).returncode == 0
    scratch = tmp_path / "scratch"
    scratch.mkdir()

    def small_files():  # a bucket file may not pass 4 KiB, as on a full disk
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

    result = subprocess.run(
        [sys.executable, "-m", "vantorra_strings.codes", "-l", "8", "--no-date", "--exclude", str(issued)],
        capture_output=True,
        text=True,
        preexec_fn=small_files,
        env={**os.environ, "TMPDIR": str(scratch)},
    )
    assert result.returncode == 1 and result.stdout == ""
    assert re.fullmatch(
        r"vantorra-codes: error: cannot keep the exclusion set in '.*': File too large\n", result.stderr
    )
    assert list(scratch.iterdir()) == []


# The files people hand to --exclude.

PREFIXED = [*SMALL, "--prefix", '[a,"b']  # a prefix CSV must quote, and that opens as JSON would


@pytest.mark.parametrize("form", ["text", "csv", "json"])
def test_the_command_reads_its_own_output_back(tmp_path, form):
    issued = tmp_path / f"issued.{form}"
    assert command("-n", "10", "--unique", *PREFIXED, "--format", form, "-o", str(issued)).returncode == 0
    result = command("-n", "4", "--unique", *PREFIXED, "--exclude", str(issued))
    assert (result.returncode, result.stderr) == (0, "")
    if form == "json":
        before = json.loads(issued.read_text())
    elif form == "csv":
        before = [row[0] for row in csv.reader(io.StringIO(issued.read_text()))][1:]
    else:
        before = issued.read_text().split()
    drawn = set(result.stdout.split())
    assert len(before) == 10 and len(drawn) == 4 and drawn.isdisjoint(before)


def test_a_byte_order_mark_hides_no_code(tmp_path):
    issued = tmp_path / "issued.txt"
    issued.write_bytes("\ufeff".encode() + "".join(code + "\r\n" for code in ALL[:3]).encode())
    report = command("--odds", *SMALL, "--exclude", str(issued)).stdout
    assert report.startswith("code space: 2^4 = 16 random parts, 3 of them excluded\n")


@pytest.mark.parametrize(
    "content, message",
    [
        ("\n".join(ALL[:4]).encode("utf-16"), "is UTF-16 text; convert it to UTF-8"),
        ("\n".join(ALL[:4]).encode("utf-16-le"), "holds NUL bytes: it is not UTF-8 text"),
        (gzip.compress("\n".join(ALL).encode()), "is compressed (gzip); decompress it"),
        (bz2.compress("\n".join(ALL).encode()), "is compressed (bzip2); decompress it"),
        (lzma.compress("\n".join(ALL).encode()), "is compressed (xz); decompress it"),
        (b"ABABA\nxyz\n", "holds no code of this shape"),
        (b"", "holds no code of this shape"),
        (b'["AAAA", 2]\n', "is JSON, but not an array of codes (strings)"),
        (b'["AAAA", "ABAB"\n', "is JSON that does not parse"),
    ],
)
def test_a_file_that_excludes_nothing_is_refused(tmp_path, content, message):
    issued = tmp_path / "issued"
    issued.write_bytes(content)
    result = command("-n", "3", *SMALL, "--exclude", str(issued))
    assert result.returncode == 2 and result.stdout == ""
    assert result.stderr.startswith(f"vantorra-codes: error: the exclusion file {str(issued)!r} {message}")
    assert len(result.stderr.splitlines()) == 1


@pytest.mark.parametrize(
    "given",
    ["".join(code + "\n" for code in ALL[:10]), json.dumps(ALL[:10]), "code\n" + "\n".join(ALL[:10])],
)
def test_standard_input_is_an_exclusion_file(given):
    result = subprocess.run(
        [sys.executable, "-m", "vantorra_strings.codes", "-n", "4", "--unique", *SMALL, "--exclude", "-"],
        input=given,
        capture_output=True,
        text=True,
    )
    assert (result.returncode, result.stderr) == (0, "")
    drawn = set(result.stdout.split())
    assert len(drawn) == 4 and drawn <= set(ALL[10:])


@pytest.mark.parametrize("through_link", [False, True])
def test_excluding_the_file_that_output_replaces_is_refused(tmp_path, through_link):
    issued = tmp_path / "issued.txt"
    issued.write_text("".join(code + "\n" for code in ALL[:4]))
    named = issued
    if through_link:
        named = tmp_path / "link.txt"
        named.symlink_to(issued)
    result = command("-n", "3", *SMALL, "--exclude", str(named), "-o", str(issued), "--force")
    assert result.returncode == 2 and "is the file -o replaces" in result.stderr
    assert issued.read_text() == "".join(code + "\n" for code in ALL[:4])


def test_reading_a_large_set_shows_progress_on_a_terminal(tmp_path):
    issued = tmp_path / "issued.txt"
    assert command("-n", "400000", "--no-date", "-l", "10", "-o", str(issued)).returncode == 0
    leader, follower = pty.openpty()
    try:
        process = subprocess.Popen(
            [
                sys.executable,
                "-m",
                "vantorra_strings.codes",
                "--no-date",
                "-l",
                "10",
                "--exclude",
                str(issued),
            ],
            stdout=subprocess.DEVNULL,
            stderr=follower,
        )
        os.close(follower)
        shown = b""
        while True:
            try:
                piece = os.read(leader, 4096)
            except OSError:  # the terminal closed with the process
                break
            if not piece:
                break
            shown += piece
        assert process.wait(timeout=60) == 0
    finally:
        os.close(leader)
    assert re.search(rb"\rreading '.*issued\.txt': [\d,]+ lines \([\d,]+ a second\)", shown), shown
    assert shown.endswith(b"\r\x1b[K")  # erased at the end
