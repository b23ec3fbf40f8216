"""Allocation-failure sweep.

    python3 checks/nomemory.py [path name ...]

Run it on a release interpreter that has _testcapi: CPython 3.11.2's debug
build aborts on some of the same failures in plain interpreted code. Without
path names, each path runs in a child process of its own: some releases
(seen: 3.12.1, 3.13.0) crash in their own code under injected failures (type
creation, raising an exception, json.dumps), so a path that crashes is run
again over the interpreted equivalent: when that crashes too the path is
reported as skipped; so is a crash while loading when a plain class creation
crashes the interpreter under the same sweep. Any other crash fails.

For each path of checks/paths.py, makes the k-th memory allocation fail, for
k = 0, 1, 2, ... until the path runs clean for a long stretch of k with no
failure injected. Each run must return normally or raise MemoryError (or an
exception the module turns a failure into, such as the decoding ValueError of
json_loads_bytes); a SystemError raised by the module's own functions, a
result returned with an exception set, or a path that stops raising what it
should, fails the sweep. A SystemError from a standard function the module
calls is counted apart. After each path the module must still work.
"""

import _testcapi
import collections
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from interpreter_faults import crashes_in_type_creation
from paths import PATHS, restore_state

CLEAN_STRETCH = 40  # this many clean runs in a row end a sweep
MAX_INDEX = 50_000

MODULE_NAMES = ("UniCodeGenerator", "json_dumps_bytes", "json_loads_bytes", "strings")


def run_once(path, index):
    _testcapi.set_nomemory(index, index + 1)
    try:
        path()
    except BaseException as error:  # classified below, with the hook removed
        _testcapi.remove_mem_hooks()
        restore_state()
        return error
    _testcapi.remove_mem_hooks()
    restore_state()
    return None


def system_error_kind(error):
    text = str(error)
    return "SystemError (module)" if any(n in text for n in MODULE_NAMES) else "SystemError (standard)"


def classify(error):
    if error is None:
        return "ok"
    if isinstance(error, MemoryError):
        return "MemoryError"
    if isinstance(error, SystemError):
        kind = system_error_kind(error)
        if kind.endswith("(module)"):
            print("   ", type(error).__name__, error)
        return kind
    cause = error.__cause__ or error.__context__
    if isinstance(cause, MemoryError):
        return f"{type(error).__name__} from MemoryError"
    if isinstance(cause, SystemError):
        return system_error_kind(cause)
    return f"other: {type(error).__name__}: {error}"


def sweep(name, path):
    outcomes = collections.Counter()
    clean = 0
    index = 0
    while clean < CLEAN_STRETCH and index < MAX_INDEX:
        kind = classify(run_once(path, index))
        outcomes[kind] += 1
        clean = clean + 1 if kind == "ok" else 0
        index += 1
    path()  # the interpreter and the module still work
    return index, outcomes


def run_child(name, target):
    environment = dict(os.environ, VANTORRA_PATHS_TARGET=target)
    return subprocess.run([sys.executable, __file__, name], capture_output=True, text=True, env=environment)


def interpreter_crash(name):
    """Why a crash of `name` is the interpreter's own, or None when it is not
    shown to be."""
    if run_child(name, "twin").returncode < 0:
        return "and so does the interpreted equivalent"
    # Loading creates the module's types (see interpreter_faults).
    if name.startswith("load ") and crashes_in_type_creation():
        return "and a plain class creation crashes the interpreter under the same sweep"
    return None


def main_in_children():
    failed = []
    for name in PATHS:
        child = run_child(name, "module")
        if child.returncode >= 0:
            print(child.stdout.splitlines()[0] if child.stdout else child.stderr, flush=True)
            if child.returncode != 0:
                failed.append(name)
            continue
        reason = interpreter_crash(name)
        if reason is not None:
            print(f"skip {name:32} crashed (signal {-child.returncode}), {reason}")
        else:
            print(f"FAIL {name:32} crashed (signal {-child.returncode}); the interpreted equivalent does not")
            failed.append(name)
    if failed:
        print("FAILED", failed)
        sys.exit(1)


def main():
    if len(sys.argv) == 1:
        main_in_children()
        return
    names = sys.argv[1:]
    failures = []
    standard_system_errors = 0
    for name in names:
        swept, outcomes = sweep(name, PATHS[name])
        standard_system_errors += outcomes.pop("SystemError (standard)", 0)
        bad = {k: v for k, v in outcomes.items() if k.startswith(("SystemError (module)", "other"))}
        summary = ", ".join(f"{k} {v}" for k, v in sorted(outcomes.items()))
        print(f"{'FAIL' if bad else 'ok  '} {name:32} {swept:6} indices: {summary}")
        if bad:
            failures.append((name, bad))
    print(f"SystemErrors raised by standard functions under injected failures: {standard_system_errors}")
    if failures:
        for name, bad in failures:
            print("FAILED", name, bad)
        sys.exit(1)


if __name__ == "__main__":
    main()
