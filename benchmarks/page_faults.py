"""Counts the page faults per call of each operation, extension against the
interpreted equivalent: the kernel's work (pages first touched, memory given
back and taken again), which instruction counts do not see.

    python benchmarks/page_faults.py            every mode, 2,000 calls an operation
    python benchmarks/page_faults.py --quick    200 calls, the real modules only

Each implementation and mode runs in a child process of its own, which warms
every operation up before counting its minor faults (getrusage) over the
calls. The check fails (exit 1) when the extension takes more than a quarter
more faults per call than the interpreted code, plus one.
"""

from __future__ import annotations

import argparse
import json
import resource
import subprocess
import sys

# run.py is beside this script, so on the path of a script run from here.
from run import MODES, load_implementation, operations, prepare

IMPLEMENTATIONS = ("interpreted", "extension")
WARM_UP = 50


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def worker_main(name, mode, calls):
    """Prints {operation: faults per call} as JSON."""
    module = load_implementation(name, None)
    table = operations(module, prepare(module, mode))
    counts = {}
    for operation, function in table:
        for _ in range(WARM_UP):
            function()
        before = minor_faults()
        for _ in range(calls):
            function()
        counts[operation] = (minor_faults() - before) / calls
    print(json.dumps(counts))


def faults(name, mode, calls):
    command = [sys.executable, __file__, "--worker", name, mode, str(calls)]
    return json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)


def too_many(extension, interpreted):
    return extension > interpreted * 1.25 + 1


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--worker":
        worker_main(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="short run, proves the script works")
    arguments = parser.parse_args()
    calls = 200 if arguments.quick else 2000
    modes = MODES[:1] if arguments.quick else MODES
    failed = []
    print(f"Page faults per call, CPython {sys.version.split()[0]}, {calls} calls an operation")
    for mode in modes:
        counts = {name: faults(name, mode, calls) for name in IMPLEMENTATIONS}
        print(f"\n{mode}")
        print(f"  {'operation':<32} {'interpreted':>12} {'extension':>12}")
        for operation, interpreted in counts["interpreted"].items():
            extension = counts["extension"][operation]
            mark = "  too many" if too_many(extension, interpreted) else ""
            print(f"  {operation:<32} {interpreted:>12.2f} {extension:>12.2f}{mark}")
            if mark:
                failed.append((mode, operation))
    if failed:
        print(f"\nmore page faults than the interpreted code: {failed}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
