"""vantorra-codes: bulk draws against code-by-code draws, the shapes against
plain codes, the odds report at long lengths, and peak memory.

In one run, each a fresh process writing to /dev/null:
- 1,000,000 codes in bulk (the default), with --via-generate, and as a plain
  loop of UniCodeGenerator.generate() calls (the baseline), best of REPEATS
  interleaved runs;
- --check, --group 4 and both, against plain codes of the same length (the
  baseline), best of REPEATS interleaved runs;
- --odds at lengths 1,600 and 10,000 against --odds at length 16;
- the bytes a code that --unique holds (peak resident memory over a plain
  run of the same batch), against a set of the same number of codes of the
  same length held as strings (what --unique held before);
- the peak resident memory of --unique over 1,000,000 codes, and of
  --exclude with 1,000,000 and 10,000,000 excluded codes (with 1,000,000
  codes drawn, and with 1,000), against a run of one code (the interpreter
  and the modules alone).

    python3 benchmarks/codes_bulk.py [--quick]
"""

import os
import subprocess
import sys
import tempfile
import time

COUNT = 1_000_000
REPEATS = 3
COMMAND = [sys.executable, "-m", "vantorra_strings.codes"]
LOOP = (
    "from vantorra.utils.strings import UniCodeGenerator\n"
    "import sys\n"
    "generate = UniCodeGenerator().generate\n"
    "out = open('/dev/null', 'w')\n"
    "out.writelines(generate() + '\\n' for _ in range({count}))\n"
)


def measured(arguments: list[str]) -> tuple[float, int]:
    """Wall time in seconds and peak resident memory in KiB of one process."""
    start = time.perf_counter()
    process = subprocess.Popen(arguments, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise SystemExit(f"failed ({process.returncode}): {' '.join(arguments)}")
    return elapsed, usage.ru_maxrss


SET_OF_STRINGS = (
    "import secrets, string\n"
    "alphabet = string.ascii_uppercase + string.digits\n"
    "held = {{''.join(secrets.choice(alphabet) for _ in range({length})) for _ in range({count})}}\n"
)


def best_of(runs: dict[str, list[str]]) -> dict[str, float]:
    """The best time of each run over REPEATS interleaved rounds."""
    best = dict.fromkeys(runs, float("inf"))
    for _ in range(REPEATS):
        for name, arguments in runs.items():
            best[name] = min(best[name], measured(arguments)[0])
    return best


def shapes(count: int) -> None:
    """--check and --group against plain codes of the same length."""
    plain = [*COMMAND, "-n", str(count), "--no-date", "-o", "/dev/null"]
    for length in (6, 16):
        runs = {
            "plain": [*plain, "-l", str(length)],
            "--check": [*plain, "-l", str(length), "--check"],
            "--group 4": [*plain, "-l", str(length), "--group", "4"],
            "--check --group 4": [*plain, "-l", str(length), "--check", "--group", "4"],
        }
        best = best_of(runs)
        print(f"{count:,} codes of {length} characters (best of {REPEATS}), time over plain:")
        for name, seconds in best.items():
            print(f"  {name:18} {seconds:7.2f} s  {seconds / best['plain']:5.2f}x")


def long_odds() -> None:
    """The odds report at the longest lengths against a short one."""
    report = [*COMMAND, "--odds", "--unique", "-n", "1000000", "-o", "/dev/null", "-l"]
    best = best_of({str(length): [*report, str(length)] for length in (16, 1600, 10_000)})
    print(f"--odds --unique -n 1,000,000 (best of {REPEATS}), time over -l 16:")
    for length, seconds in best.items():
        print(f"  -l {length:6} {seconds:7.2f} s  {seconds / best['16']:6.2f}x")


def unique_bytes(count: int) -> None:
    """Bytes a code that --unique holds, against a set of the codes."""
    length = 16
    plain = [*COMMAND, "-n", str(count), "-l", str(length), "--no-date", "-o", "/dev/null"]
    _, without = measured(plain)
    _, with_unique = measured([*plain, "--unique"])
    _, empty = measured([sys.executable, "-c", SET_OF_STRINGS.format(length=length, count=0)])
    _, strings = measured([sys.executable, "-c", SET_OF_STRINGS.format(length=length, count=count)])
    held = (with_unique - without) * 1024 / count
    baseline = (strings - empty) * 1024 / count
    print(f"--unique over {count:,} codes of {length} characters, bytes a code held:")
    print(f"  hashes (--unique)    {held:6.1f} B")
    print(f"  a set of the strings {baseline:6.1f} B  ({baseline / held:4.1f}x the hashes)")


def main() -> None:
    quick = "--quick" in sys.argv
    count = COUNT // 10 if quick else COUNT
    excluded_counts = (count, 10 * count)
    runs = {
        "bulk": [*COMMAND, "-n", str(count), "-o", "/dev/null"],
        "--via-generate": [*COMMAND, "-n", str(count), "--via-generate", "-o", "/dev/null"],
        "generate() loop": [sys.executable, "-c", LOOP.format(count=count)],
    }
    best = best_of(runs)
    baseline = best["generate() loop"]
    print(f"{count:,} codes of the default shape (best of {REPEATS}):")
    for name, seconds in best.items():
        per_code = seconds / count * 1e6
        print(f"  {name:16} {seconds:7.2f} s  {per_code:6.2f} us a code  {baseline / seconds:5.2f}x")
    shapes(count)
    long_odds()
    unique_bytes(2 * count)

    print("peak resident memory:")
    _, alone = measured([*COMMAND, "-n", "1", "-o", "/dev/null"])
    print(f"  one code                                {alone / 1024:7.1f} MiB")
    unique = [*COMMAND, "-n", str(count), "-l", "16", "--no-date", "--unique", "-o", "/dev/null"]
    seconds, peak = measured(unique)
    print(f"  --unique, {count:,} codes            {peak / 1024:7.1f} MiB  {seconds:6.2f} s")
    with tempfile.TemporaryDirectory() as folder:
        issued = os.path.join(folder, "issued.txt")
        made = 0
        for excluded in excluded_counts:
            # Codes of the same shape, so that every line is read and kept.
            more = [*COMMAND, "-n", str(excluded - made), "-l", "16", "--no-date", "-o", "/dev/stdout"]
            with open(issued, "a") as stream:
                subprocess.run(more, stdout=stream, check=True)
            made = excluded
            seconds, peak = measured([*unique, "--exclude", issued])
            print(f"  --unique --exclude, {excluded:,} excluded  {peak / 1024:7.1f} MiB  {seconds:6.2f} s")
            # The exclusion set's own share: a small batch against the same file.
            small = [*unique[:4], "1000", *unique[5:], "--exclude", issued]
            seconds, peak = measured(small)
            print(f"  1,000 codes, {excluded:,} excluded         {peak / 1024:7.1f} MiB  {seconds:6.2f} s")


if __name__ == "__main__":
    main()
