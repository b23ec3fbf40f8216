"""Calls per second with 1, 2, 4 and 8 threads calling at once, the extension
module against its interpreted equivalent, side by side.

    python benchmarks/threads.py            full run
    python benchmarks/threads.py --quick    a short run that only proves it works

Meant for a free-threaded interpreter with the GIL off (PYTHON_GIL=0), where
the threads run in parallel; with the GIL, the rates stay flat. Each thread
calls one operation in a loop for a fixed time: generate() on an instance of
its own, or json_loads_bytes on shared bytes. Two modes: the real standard
modules, and C-level stand-ins bound as the module globals (those of run.py,
json.loads apart: see measure). Each
figure is the median of several rounds, the implementations taking turns.
"""

from __future__ import annotations

import argparse
import operator
import os
import platform
import statistics
import sys
import sysconfig
import threading
import time

from run import SMALL, compact_bytes, load_implementation, prepare

THREAD_COUNTS = (1, 2, 4, 8)
MODES = ("stand-ins (modules)", "real")
IMPLEMENTATIONS = ("extension", "interpreted")
BATCH = 50


def operation_makers(module, given):
    """(name, maker) per operation: maker() gives the callable one thread calls."""
    small_bytes = compact_bytes(SMALL)
    loads = module.json_loads_bytes

    def generate_with_date():
        generator = module.UniCodeGenerator()
        return lambda: generator.generate(given)

    return [
        # The class itself, through its own call path (the module's vectorcall).
        ("UniCodeGenerator()", lambda: module.UniCodeGenerator),
        ("generate()", lambda: module.UniCodeGenerator().generate),
        ("generate(date)", generate_with_date),
        ("json_loads_bytes small", lambda: lambda: loads(small_bytes)),
    ]


def rate(maker, threads, seconds):
    """Calls per second of `threads` threads, each calling its own maker()
    for `seconds`."""
    functions = [maker() for _ in range(threads)]
    counts = [0] * threads
    barrier = threading.Barrier(threads + 1)

    def loop(index):
        function = functions[index]
        barrier.wait()
        deadline = time.perf_counter() + seconds
        calls = 0
        while time.perf_counter() < deadline:
            for _ in range(BATCH):
                function()
            calls += BATCH
        counts[index] = calls

    workers = [threading.Thread(target=loop, args=(index,)) for index in range(threads)]
    for worker in workers:
        worker.start()
    barrier.wait()
    started = time.perf_counter()
    for worker in workers:
        worker.join()
    return sum(counts) / (time.perf_counter() - started)


def measure(quick):
    """{(mode, operation, implementation, threads): median calls per second}."""
    rounds, seconds = (1, 0.05) if quick else (5, 0.3)
    results = {}
    for mode in MODES:
        makers = {}
        for name in IMPLEMENTATIONS:
            module = load_implementation(name, None)
            given = prepare(module, mode)
            if mode != "real":
                # json.loads gives each call a new dict made from the text;
                # so does this stand-in. The lookup stand-in of run.py gives
                # every call one shared dict, which on 3.13t measures the
                # interpreter rather than the code under test: its dict.get
                # locks the table, and for a value that another thread owns
                # and no other thread has referenced yet, its lookup takes the
                # same lock again and waits (about 60 us) until the thread
                # lets its own section go; and any shared result has all
                # threads counting references on one object.
                module.json.loads = dict.fromkeys
            makers[name] = dict(operation_makers(module, given))
        for operation in makers["extension"]:
            for threads in THREAD_COUNTS:
                samples = {name: [] for name in IMPLEMENTATIONS}
                for index in range(rounds):
                    order = IMPLEMENTATIONS if index % 2 == 0 else IMPLEMENTATIONS[::-1]
                    for name in order:
                        samples[name].append(rate(makers[name][operation], threads, seconds))
                for name in IMPLEMENTATIONS:
                    results[mode, operation, name, threads] = statistics.median(samples[name])
    return results


def section_cost(quick):
    """Nanoseconds per read and thread of a module function's __defaults__
    (read under the function's critical section) and of its __code__ (read
    without one), through the same kind of descriptor, all threads reading
    the same function: what a section costs, alone and contended. On the GIL
    builds the sections compile to nothing."""
    module = load_implementation("extension", None)
    function = module.UniCodeGenerator.__init__
    seconds = 0.05 if quick else 0.4
    costs = {}
    for threads in (1, 8):
        for name in ("__defaults__", "__code__"):
            read = operator.attrgetter(name)
            best = max(rate(lambda read=read: lambda: read(function), threads, seconds) for _ in range(3))
            costs[name, threads] = 1e9 * threads / best
    return costs


def print_table(results):
    header = "| mode | operation | " + " | ".join(f"{n} thr: ext / interp" for n in THREAD_COUNTS)
    print(header + " | ext 8 thr / 1 thr |")
    print("|" + "---|" * (3 + len(THREAD_COUNTS)))
    for mode in MODES:
        operations = dict.fromkeys(op for (m, op, _, _) in results if m == mode)
        for operation in operations:
            cells = []
            for threads in THREAD_COUNTS:
                extension = results[mode, operation, "extension", threads]
                interpreted = results[mode, operation, "interpreted", threads]
                ratio = extension / interpreted
                cells.append(f"{extension / 1e3:,.0f}k / {interpreted / 1e3:,.0f}k ({ratio:.2f})")
            scaling = results[mode, operation, "extension", 8] / results[mode, operation, "extension", 1]
            print(f"| {mode} | {operation} | " + " | ".join(cells) + f" | {scaling:.2f} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="short run, proves the script works")
    arguments = parser.parse_args()
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    build = "free-threaded" if sysconfig.get_config_var("Py_GIL_DISABLED") else "GIL"
    print(
        f"Python {platform.python_version()} ({build} build, GIL {'on' if gil else 'off'}) "
        f"on {platform.machine()}, {os.cpu_count()} cores; calls per second, ratio extension / interpreted"
    )
    print_table(measure(arguments.quick))
    costs = section_cost(arguments.quick)
    for threads in (1, 8):
        locked, unlocked = costs["__defaults__", threads], costs["__code__", threads]
        print(
            f"{threads} thread(s) reading one function: __defaults__ (critical section) "
            f"{locked:.0f} ns, __code__ (none) {unlocked:.0f} ns per read"
        )


if __name__ == "__main__":
    main()
