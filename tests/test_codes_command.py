"""The vantorra-codes command, run in a subprocess as a user runs it."""

import csv
import io
import json
import os
import re
import signal
import subprocess
import sys
import time

import pytest

from shared_helpers import run_codes

command = run_codes  # cwd= runs it in another folder


@pytest.mark.parametrize(
    "arguments, pattern",
    [
        ([], r"\d{8}-[A-Z0-9]{6}"),
        (["--no-date", "-l", "10", "--alphabet", "hex"], r"[0-9a-f]{10}"),
        (["--date", "2025-03-09", "--alphabet", "digits", "--separator", "/"], r"20250309/\d{6}"),
        (["--date", "2025-03-09", "--separator", "", "--charset", "xyz", "-l", "3"], r"20250309[xyz]{3}"),
        (["--no-date", "--alphabet", "urlsafe", "-l", "40"], r"[A-Za-z0-9_-]{40}"),
        (["--no-date", "--alphabet", "crockford", "-l", "40"], r"[0-9A-HJKMNP-TV-Z]{40}"),
        (["--no-date", "--alphabet", "hexupper"], r"[0-9A-F]{6}"),
        (["--date", "2025-03-09", "--via-generate", "--separator", "_"], r"20250309_[A-Z0-9]{6}"),
        (["--no-date", "--prefix", "PROMO-", "--group", "4", "-l", "8"], r"PROMO-[A-Z0-9]{4}-[A-Z0-9]{4}"),
        (
            ["--date", "2025-03-09", "--group", "2", "--group-separator", ".", "-l", "5", "--suffix", "/x"],
            r"20250309-[A-Z0-9]{2}\.[A-Z0-9]{2}\.[A-Z0-9]/x",
        ),
        # A charset element is a character with its marks and modifiers: the
        # skin tone never stands alone, nor leaves its hand.
        (["--no-date", "--charset", "👍🏽A", "-l", "8"], r"(?:👍🏽|A){8}"),
        (["--no-date", "--charset", "👍🏽A", "-l", "8", "--via-generate"], r"(?:👍🏽|A){8}"),
    ],
)
def test_text_output_has_one_code_a_line(arguments, pattern):
    result = command("-n", "25", *arguments)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 25
    assert all(re.fullmatch(pattern, line) for line in lines), lines[:3]


def test_csv_and_json_output():
    as_csv = command("-n", "4", "--no-date", "--format", "csv")
    rows = list(csv.reader(io.StringIO(as_csv.stdout)))
    assert rows[0] == ["code"] and len(rows) == 5
    as_json = command("-n", "4", "--date", "2024-01-02", "--format", "json")
    codes = json.loads(as_json.stdout)
    assert len(codes) == 4 and all(code.startswith("20240102-") for code in codes)
    assert json.loads(command("-n", "1", "--format", "json").stdout)[0]


def test_verify_escapes_what_standard_output_cannot_show():
    arguments = ["verify", "--no-date", "--charset", "éa", "-l", "2", "éa", "aé"]
    result = subprocess.run(
        [sys.executable, "-m", "vantorra_strings.codes", *arguments],
        capture_output=True,
        text=True,
        env={**os.environ, "PYTHONIOENCODING": "ascii"},
    )
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == "\\xe9a: ok\na\\xe9: ok\n"


def test_via_generate_without_the_sibling_modules_is_one_line():
    # The enclosing package's modules that the extension imports, missing.
    run = (
        "import sys\n"
        "sys.modules['vantorra.security'] = None\n"
        "from vantorra_strings.codes import main\n"
        "sys.exit(main(['--via-generate', '-n', '2']))\n"
    )
    result = subprocess.run([sys.executable, "-c", run], capture_output=True, text=True)
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.startswith(
        "vantorra-codes: error: --via-generate cannot load vantorra.utils.strings: "
    )
    assert len(result.stderr.splitlines()) == 1


@pytest.mark.parametrize(
    "arguments",
    [
        ["-n", "10", "--charset", "ABCD", "-l", "2", "--no-date"],
        ["-n", "500", "--alphabet", "digits", "-l", "3"],
        # Above 100,000 codes, long codes once got a draw budget of 1,000.
        ["-n", "150000", "-l", "13", "--no-date"],
        ["-n", "100001", "-l", "199", "--no-date", "--alphabet", "digits"],
    ],
)
def test_unique_batches_hold_no_repeat(arguments):
    result = command("--unique", *arguments)
    assert result.returncode == 0, result.stderr[-500:]
    lines = result.stdout.splitlines()
    assert len(lines) == len(set(lines)) == int(arguments[1])


@pytest.mark.parametrize(
    "arguments, message",
    [
        (["--charset", "AB", "-l", "2", "-n", "5"], "cannot make 5 distinct codes: only 4 are possible"),
        (
            ["--alphabet", "digits", "-l", "1", "-n", "10"],
            "10 distinct codes out of 10 would take about 29 draws",
        ),
    ],
)
def test_an_impossible_or_unreasonable_unique_batch_is_refused_at_once(arguments, message):
    result = command("--unique", *arguments)
    assert result.returncode == 2
    assert result.stdout == ""
    assert message in result.stderr and len(result.stderr.splitlines()) == 1


BAD_INPUT = {
    "length zero": (["-l", "0"], "argument -l/--length: must be a positive integer, not '0'"),
    "length not a number": (["-l", "six"], "argument -l/--length: must be a positive integer, not 'six'"),
    "count negative": (["-n", "-3"], "argument -n/--count: must be a positive integer, not '-3'"),
    "count a float": (["-n", "2.5"], "argument -n/--count: must be a positive integer, not '2.5'"),
    "empty charset": (["--charset", ""], "the charset is empty"),
    "repeated characters": (["--charset", "ABCA"], "the charset repeats 'A'"),
    "malformed date": (["--date", "2024/01/02"], "must be a date as YYYY-MM-DD, not '2024/01/02'"),
    "impossible date": (["--date", "2024-02-30"], "'2024-02-30' is not a valid date"),
    "unknown alphabet": (["--alphabet", "greek"], "unknown alphabet 'greek'; choose from base36"),
    "missing folder": (
        ["-o", "/no/such/folder/codes.txt"],
        "the output folder '/no/such/folder' does not exist",
    ),
    "charset and alphabet": (["--charset", "AB", "--alphabet", "hex"], "not allowed with argument"),
    "unknown format": (["--format", "xml"], "argument --format: invalid choice: 'xml'"),
    "empty output name": (["-o", ""], "the output file name is empty"),
    "lone combining accent": (["--charset", "\u0301AB"], "the charset holds U+0301 COMBINING ACUTE ACCENT"),
    "repeat after NFC": (["--charset", "e\u0301\u00e9x"], "the charset repeats 'é' (after NFC"),
    "space in charset": (["--charset", " "], "the charset holds whitespace"),
    "line break separator": (["--separator", "\n"], "the separator holds a line break"),
    "control in prefix": (["--prefix", "A\x07"], "the prefix holds the control or format character U+0007"),
    "date before 1000": (["--date", "0999-01-01"], "'0999-01-01' is before the year 1000"),
    "check on odd alphabet": (["--charset", "ABC", "--check"], "--check needs an alphabet of even size"),
    "bad risk": (["--odds", "--max-risk", "1.5"], "argument --max-risk: must be a probability"),
    "verify without codes": (["--verify"], "--verify needs at least one CODE"),
    "stray code": (["ABC"], "unexpected argument 'ABC'"),
    # Side by side, conjoining jamo compose into syllables under NFC.
    "conjoining jamo": (
        ["--charset", "\u1100\u1161\u1102"],
        "the charset holds the Hangul conjoining jamo U+1100",
    ),
    "final jamo": (["--charset", "AB\u11a8"], "the charset holds the Hangul conjoining jamo U+11A8"),
    "jamo in a suffix": (["--suffix", "\u1161"], "the suffix holds the Hangul conjoining jamo U+1161"),
    # Characters that show as nothing.
    "hangul filler": (["--charset", "AB\u3164"], "holds U+3164 HANGUL FILLER, which shows as blank space"),
    "choseong filler": (["--charset", "AB\u115f"], "holds U+115F HANGUL CHOSEONG FILLER, which shows"),
    "jungseong filler": (["--charset", "AB\u1160"], "holds U+1160 HANGUL JUNGSEONG FILLER, which shows"),
    "halfwidth filler": (["--charset", "AB\uffa0"], "holds U+FFA0 HALFWIDTH HANGUL FILLER, which shows"),
    "braille blank": (["--prefix", "\u2800"], "the prefix holds U+2800 BRAILLE PATTERN BLANK, which shows"),
    "grapheme joiner": (
        ["--charset", "AB\u034f"],
        "holds U+034F COMBINING GRAPHEME JOINER, which shows as nothing",
    ),
    "emoji selector after a letter": (
        ["--charset", "A\ufe0fB"],
        "holds U+FE0F VARIATION SELECTOR-16 after a letter",
    ),
    "text selector after a letter": (
        ["--charset", "AB\ufe0e"],
        "holds U+FE0E VARIATION SELECTOR-15 after a letter",
    ),
}


@pytest.mark.parametrize("case", BAD_INPUT)
def test_bad_input_gives_one_line_and_status_2(case):
    arguments, message = BAD_INPUT[case]
    result = command(*arguments)
    assert result.returncode == 2
    assert result.stdout == ""
    assert len(result.stderr.splitlines()) == 1, result.stderr
    assert result.stderr.startswith("vantorra-codes: error: ") and message in result.stderr
    assert "Traceback" not in result.stderr


@pytest.mark.parametrize("option", ["--charset", "--separator", "--prefix"])
@pytest.mark.parametrize("to_file", [False, True])
def test_bytes_that_are_not_utf8_are_refused(option, to_file, tmp_path):
    target = tmp_path / "codes.txt"
    arguments = [option, b"AB\xff".decode("utf-8", "surrogateescape")]
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "vantorra_strings.codes",
            *arguments,
            *(["-o", str(target)] if to_file else []),
        ],
        capture_output=True,
    )
    assert result.returncode == 2 and result.stdout == b""
    assert result.stderr.decode().endswith("holds bytes that are not valid UTF-8\n")
    assert len(result.stderr.splitlines()) == 1 and not target.exists()


def test_characters_standard_output_cannot_show_are_refused():
    result = subprocess.run(
        [sys.executable, "-m", "vantorra_strings.codes", "--charset", "éa"],
        capture_output=True,
        text=True,
        env={**os.environ, "PYTHONIOENCODING": "ascii"},
    )
    assert result.returncode == 2 and result.stdout == ""
    assert result.stderr == (
        "vantorra-codes: error: standard output's encoding (ascii) cannot show these codes; use -o FILE\n"
    )


def test_help_shows_examples_and_version_works():
    shown = command("--help").stdout
    assert "examples:" in shown and "--unique" in shown and "vantorra-codes -n 1000 -l 4 --odds" in shown
    version = command("--version")
    assert re.fullmatch(r"vantorra-codes \d+\.\d+\.\d+\S*\n", version.stdout)


# Output files.


def test_output_file_is_written_and_never_overwritten_without_force(tmp_path):
    target = tmp_path / "codes.txt"
    assert command("-n", "5", "-o", str(target)).returncode == 0
    first = target.read_bytes()
    assert len(first.splitlines()) == 5
    refused = command("-n", "5", "-o", str(target))
    assert refused.returncode == 2 and "exists; add --force" in refused.stderr
    assert target.read_bytes() == first
    assert command("-n", "7", "-o", str(target), "--force").returncode == 0
    assert len(target.read_bytes().splitlines()) == 7
    assert sorted(os.listdir(tmp_path)) == ["codes.txt"]


@pytest.mark.thread_unsafe(reason="preexec_fn forks a process in which other threads run")
@pytest.mark.parametrize(
    "number, status",
    [(signal.SIGINT, 130), (signal.SIGTERM, -signal.SIGTERM), (signal.SIGHUP, -signal.SIGHUP)],
)
def test_an_interrupted_run_leaves_the_target_untouched(tmp_path, number, status):
    target = tmp_path / "codes.txt"
    target.write_bytes(b"earlier contents\n")
    process = subprocess.Popen(
        [sys.executable, "-m", "vantorra_strings.codes", "-n", "100000000", "-o", str(target), "--force"],
        stderr=subprocess.PIPE,
        text=True,
        # As started from a terminal, even where the test run itself was
        # started in the background (whose shell ignores SIGINT) or by nohup.
        preexec_fn=lambda: signal.signal(number, signal.SIG_DFL),  # noqa: PLW1509 (no threads here)
    )
    try:
        # Wait until the run is writing its temporary file, then interrupt it.
        for _ in range(600):
            if any(name.endswith(".tmp") for name in os.listdir(tmp_path)):
                break
            time.sleep(0.05)
        else:
            pytest.fail("the command never started writing")
        time.sleep(0.2)
        process.send_signal(number)
        _, error = process.communicate(timeout=60)
    finally:
        process.kill()
    # Ctrl-C says so; SIGTERM and SIGHUP end the process as the signal would.
    assert process.returncode == status
    assert error.strip() == ("vantorra-codes: interrupted" if number == signal.SIGINT else "")
    assert target.read_bytes() == b"earlier contents\n"
    assert os.listdir(tmp_path) == ["codes.txt"]
