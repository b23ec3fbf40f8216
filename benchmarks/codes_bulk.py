"""vantorra-codes: bulk draws against code-by-code draws, and peak memory.

In one run, each a fresh process writing to /dev/null:
- 1,000,000 codes in bulk (the default), with --via-generate, and as a plain
  loop of UniCodeGenerator.generate() calls (the baseline), best of REPEATS
  interleaved runs;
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


def main() -> None:
    quick = "--quick" in sys.argv
    count = COUNT // 10 if quick else COUNT
    excluded_counts = (count, 10 * count)
    runs = {
        "bulk": [*COMMAND, "-n", str(count), "-o", "/dev/null"],
        "--via-generate": [*COMMAND, "-n", str(count), "--via-generate", "-o", "/dev/null"],
        "generate() loop": [sys.executable, "-c", LOOP.format(count=count)],
    }
    best = dict.fromkeys(runs, float("inf"))
    for _ in range(REPEATS):
        for name, arguments in runs.items():
            best[name] = min(best[name], measured(arguments)[0])
    baseline = best["generate() loop"]
    print(f"{count:,} codes of the default shape (best of {REPEATS}):")
    for name, seconds in best.items():
        per_code = seconds / count * 1e6
        print(f"  {name:16} {seconds:7.2f} s  {per_code:6.2f} us a code  {baseline / seconds:5.2f}x")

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
