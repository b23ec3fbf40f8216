"""Times the extension module against its interpreted equivalent, side by side.

    python benchmarks/run.py            full run: tables, instruction counts, memory checks;
                                        the version's figures kept in docs/benchmarks.json,
                                        and the chart and tables drawn anew from that file
    python benchmarks/run.py --quick    a short run that only proves it works: its figures
                                        are drawn in a temporary folder, never kept

Each implementation runs in a long-lived worker process of its own: the
extension, the interpreted equivalent (tests/interpreted_strings.py)
and, when Cython is installed, that same file compiled by Cython into a
temporary folder. The workers take turns in short bursts, in a random order
each time; a burst is timed with timeit's repeat, taking the minimum of 3.
Each round gives one ratio per operation (interpreted time over the other's
time); the table shows the median over the rounds and the interquartile
range. Three modes: the real standard modules; C-level stand-ins bound as
the module globals `secrets`, `datetime` and `json` as module objects (where
the attribute caches apply); and the same stand-ins as plain objects. With
valgrind installed, callgrind counts the instructions per operation (the
difference between runs of two call counts), the steady measure on a noisy
machine.
"""

from __future__ import annotations

import argparse
import datetime
import gc
import importlib.util
import itertools
import json
import operator
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import timeit
import tracemalloc
import types

HERE = os.path.dirname(os.path.abspath(__file__))
# Last on the path, so that the Cython build's folder, put first, wins.
sys.path.append(os.path.join(os.path.dirname(HERE), "tests"))

import report  # noqa: E402
import vantorra.utils.strings as extension  # noqa: E402
from shared_helpers import TWIN_PATH  # noqa: E402
from shared_helpers import load_twin as load_interpreted  # noqa: E402

SMALL = {"id": 12345, "name": "张三", "city": "Zürich", "tags": ["a", "b"], "ok": True}
LARGE = {f"key{i:05d}": {"n": i, "text": "文本" * 4, "list": [i, i + 1, None]} for i in range(1500)}


def compact_bytes(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def install_stand_ins(module, kind="module"):
    """C-level callables as `secrets`, `datetime` and `json` of `module`, held
    by module objects or, with kind "plain", by plain objects."""
    holder = types.ModuleType if kind == "module" else (lambda name: types.SimpleNamespace())
    secrets = holder("secrets")
    secrets.choice = operator.itemgetter(0)
    fixed_date = types.SimpleNamespace(strftime="20240101".format)
    date_module = holder("datetime")
    date_module.date = types.SimpleNamespace(today=itertools.repeat(fixed_date).__next__)
    small_text = json.dumps(SMALL, separators=(",", ":"), ensure_ascii=False)
    large_text = json.dumps(LARGE, separators=(",", ":"), ensure_ascii=False)
    json_module = holder("json")
    # A format template without fields returns its text and ignores its arguments.
    json_module.dumps = '{{"ok":true}}'.format
    json_module.loads = {small_text: SMALL, large_text: LARGE}.get
    module.secrets = secrets
    module.datetime = date_module
    module.json = json_module
    return fixed_date


def operations(module, given):
    """(name, callable) for each timed operation of `module`."""
    cls = module.UniCodeGenerator
    default = cls()
    no_prefix = cls(prefix_date=False)
    long_code = cls(random_length=32)
    small_bytes = compact_bytes(SMALL)
    large_bytes = compact_bytes(LARGE)
    dumps, loads = module.json_dumps_bytes, module.json_loads_bytes
    return [
        ("UniCodeGenerator()", cls),
        ("UniCodeGenerator(4 keywords)",
         lambda: cls(prefix_date=True, random_length=6, charset="ABC", separator="-")),
        ("generate()", default.generate),
        ("generate() prefix_date=False", no_prefix.generate),
        ("generate(date)", lambda: default.generate(given)),
        ("generate() random_length=32", long_code.generate),
        ("json_dumps_bytes small", lambda: dumps(SMALL)),
        ("json_loads_bytes small", lambda: loads(small_bytes)),
        ("json_dumps_bytes large", lambda: dumps(LARGE)),
        ("json_loads_bytes large", lambda: loads(large_bytes)),
    ]  # fmt: skip


MODES = ("real", "stand-ins (modules)", "stand-ins (plain)")
IMPLEMENTATIONS = ("interpreted", "extension", "cython")


def build_cython(folder):
    """Compiles the interpreted equivalent with Cython into `folder`; the
    reason it cannot, as a str, or None when it did."""
    try:
        import Cython  # noqa: F401
    except ImportError:
        return "Cython is not installed (pip install Cython)"
    source = os.path.join(folder, "interpreted_strings.py")
    shutil.copy(TWIN_PATH, source)
    c_file = os.path.join(folder, "interpreted_strings.c")
    result = subprocess.run(
        [sys.executable, "-m", "cython", "-3", "-o", c_file, source], capture_output=True, text=True
    )
    if result.returncode != 0:
        return f"Cython failed: {result.stderr.strip()[-300:]}"
    compiler = (sysconfig.get_config_var("CC") or "cc").split()
    target = os.path.join(folder, "interpreted_strings" + sysconfig.get_config_var("EXT_SUFFIX"))
    include = sysconfig.get_paths()["include"]
    command = [*compiler, "-shared", "-fPIC", "-O2", "-I", include, c_file, "-o", target]
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        return f"compiling the Cython output failed: {result.stderr.strip()[-300:]}"
    os.remove(source)  # so that the worker imports the compiled module
    return None


def load_implementation(name, cython_folder):
    if name == "extension":
        spec = importlib.util.find_spec("vantorra.utils.strings")
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module
    if name == "interpreted":
        return load_interpreted()
    sys.path.insert(0, cython_folder)
    import interpreted_strings  # the compiled one

    return interpreted_strings


def prepare(module, mode):
    """Binds the mode's callees as module globals; the date given to generate."""
    if mode == "real":
        import secrets as real_secrets

        module.datetime, module.json, module.secrets = datetime, json, real_secrets
        return datetime.date(2024, 5, 1)
    return install_stand_ins(module, "module" if mode == "stand-ins (modules)" else "plain")


def worker_main(name, mode, cython_folder):
    """Serves timing requests on stdin: "OPERATION NUMBER" gives the best of
    3 repeats of NUMBER calls, in seconds per call; "count OPERATION" the
    number of calls for a burst of about 2 ms."""
    module = load_implementation(name, cython_folder)
    table = dict(operations(module, prepare(module, mode)))
    for line in sys.stdin:
        request = line.split("\t")
        function = table[request[1].rstrip("\n")]
        if request[0] == "count":
            number, _ = timeit.Timer(function).autorange()
            answer = max(1, number // 100)
        else:
            number = int(request[0])
            answer = min(timeit.repeat(function, number=number, repeat=3)) / number
        print(answer, flush=True)


class Worker:
    def __init__(self, name, mode, cython_folder):
        command = [sys.executable, __file__, "--worker", name, mode, cython_folder or ""]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, *request):
        self.process.stdin.write("\t".join(map(str, request)) + "\n")
        self.process.stdin.flush()
        return float(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def quartiles(values):
    low, median, high = statistics.quantiles(values, n=4, method="inclusive")
    return median, low, high


ROUNDS = 25
QUICK_ROUNDS = 3


def measure(rounds, cython_folder):
    """{(mode, operation, implementation): (median, q1, q3)} of the per-round
    ratio interpreted time / implementation time."""
    names = [name for name in IMPLEMENTATIONS if name != "cython" or cython_folder]
    results = {}
    for mode in MODES:
        workers = {name: Worker(name, mode, cython_folder) for name in names}
        try:
            operation_names = [op for op, _ in operations(load_interpreted(), datetime.date.today())]
            numbers = {op: int(workers["extension"].ask("count", op)) for op in operation_names}
            ratios = {(op, name): [] for op in operation_names for name in names if name != "interpreted"}
            for index in range(rounds + 1):
                for op in operation_names:
                    order = random.sample(names, len(names))
                    times = {name: workers[name].ask(numbers[op], op) for name in order}
                    if index == 0:
                        continue  # the first round only warms the workers up
                    for name in names:
                        if name != "interpreted":
                            ratios[op, name].append(times["interpreted"] / times[name])
            for (op, name), values in ratios.items():
                results[mode, op, name] = quartiles(values)
        finally:
            for worker in workers.values():
                worker.close()
    return results


def count_main(name, mode, operation, calls, cython_folder):
    """Runs `calls` calls of one operation (under callgrind, for counting)."""
    module = load_implementation(name, cython_folder)
    function = dict(operations(module, prepare(module, mode)))[operation]
    for _ in range(calls):
        function()


def instructions(name, mode, operation, cython_folder):
    """Instructions per call under callgrind: the difference between runs of
    N and 2N calls, divided by N (start-up and set-up cancel out)."""
    calls = 20 if "large" in operation else 1000
    totals = []
    for count in (calls, 2 * calls):
        command = [
            "valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
            sys.executable, __file__, "--count", name, mode, operation, str(count), cython_folder or "",
        ]  # fmt: skip
        environment = {**os.environ, "PYTHONHASHSEED": "0"}
        result = subprocess.run(command, capture_output=True, text=True, env=environment)
        collected = [line for line in result.stderr.splitlines() if "Collected :" in line]
        if result.returncode != 0 or not collected:
            return None
        totals.append(int(collected[-1].split()[-1]))
    return (totals[1] - totals[0]) // calls


def import_time(quick):
    """Seconds to start a fresh interpreter and import each module, best of N."""
    runs = 2 if quick else 15
    interpreted = (
        "import importlib.util as u, sys;"
        f"s = u.spec_from_file_location('interpreted_strings', {TWIN_PATH!r});"
        "m = u.module_from_spec(s); s.loader.exec_module(m)"
    )
    commands = {
        "interpreted": [sys.executable, "-c", interpreted],
        "extension": [sys.executable, "-c", "import vantorra.utils.strings"],
    }
    best = {}
    for name, command in commands.items():
        times = []
        for _ in range(runs):
            start = timeit.default_timer()
            subprocess.run(command, check=True)
            times.append(timeit.default_timer() - start)
        best[name] = min(times)
    return best["interpreted"], best["extension"]


def format_time(seconds):
    if seconds >= 1e-3:
        return f"{seconds * 1e3:8.2f} ms"
    if seconds >= 1e-6:
        return f"{seconds * 1e6:8.2f} µs"
    return f"{seconds * 1e9:8.0f} ns"


def command_overhead(quick):
    """Seconds for N codes through the vantorra-codes command (in process, to
    the null device) and for N generate() calls in a loop, best of several."""
    import contextlib

    from vantorra_strings import codes

    count = 10_000 if quick else 100_000
    generator = extension.UniCodeGenerator()

    def loop():
        generate = generator.generate
        for _ in range(count):
            generate()

    def run_command():
        with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
            codes.main(["-n", str(count)])

    best_loop, best_command = float("inf"), float("inf")
    for _ in range(2 if quick else 7):
        start = timeit.default_timer()
        loop()
        best_loop = min(best_loop, timeit.default_timer() - start)
        start = timeit.default_timer()
        run_command()
        best_command = min(best_command, timeit.default_timer() - start)
    return count, best_loop, best_command


def memory_per_instance(module, count=20_000):
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.take_snapshot()
    instances = [module.UniCodeGenerator() for _ in range(count)]
    after = tracemalloc.take_snapshot()
    tracemalloc.stop()
    grown = sum(stat.size_diff for stat in after.compare_to(before, "filename"))
    list_size = sys.getsizeof(instances)
    return (grown - list_size) / count


def growth_over_calls(calls):
    """Allocated blocks before and after `calls` mixed calls (successes and failures)."""
    generator = extension.UniCodeGenerator()
    broken = extension.UniCodeGenerator(random_length=2.0)
    payload = compact_bytes(SMALL)
    rounds = calls // 5

    def exercise(count):
        for _ in range(count):
            generator.generate()
            extension.json_loads_bytes(payload)
            extension.json_dumps_bytes(SMALL)
            try:
                broken.generate()
            except TypeError:
                pass
            try:
                extension.json_loads_bytes(b"{")
            except ValueError:
                pass

    exercise(1000)
    gc.collect()
    before = sys.getallocatedblocks()
    exercise(rounds)
    gc.collect()
    return before, sys.getallocatedblocks()


def print_table(results, has_cython):
    print("ratio = interpreted time / time; median of the paired rounds [interquartile range]")
    header = f"{'mode':20} {'operation':30} {'extension':>20}"
    print(header + (f" {'Cython':>20}" if has_cython else ""))
    for (mode, op, name), (median, low, high) in results.items():
        if name != "extension":
            continue
        line = f"{mode:20} {op:30} {f'{median:.2f} [{low:.2f}-{high:.2f}]':>20}"
        if has_cython:
            c_median, c_low, c_high = results[mode, op, "cython"]
            line += f" {f'{c_median:.2f} [{c_low:.2f}-{c_high:.2f}]':>20}"
        print(line)


def count_instructions(quick, cython_folder):
    """{operation: {implementation: instructions per call}}, printed as they
    come; None without valgrind."""
    if shutil.which("valgrind") is None:
        print("valgrind is not installed: no instruction counts")
        return None
    mode = "stand-ins (modules)"
    names = [name for name in IMPLEMENTATIONS if name != "cython" or cython_folder]
    print(f"instructions per call under callgrind ({mode}, PYTHONHASHSEED=0):")
    print(f"{'operation':30} " + " ".join(f"{name:>12}" for name in names))
    table = {}
    for op, _ in operations(load_interpreted(), datetime.date.today()):
        if quick and op != "generate()":
            continue
        counts = [instructions(name, mode, op, cython_folder) for name in names]
        print(f"{op:30} " + " ".join(f"{'-' if c is None else f'{c:,}':>12}" for c in counts))
        table[op] = {KEPT_NAMES[name]: count for name, count in zip(names, counts, strict=True)}
    return table


# The kept results say "module" for the extension, as the documentation does.
KEPT_NAMES = {"interpreted": "interpreted", "extension": "module", "cython": "cython"}


def entry_for(results, rounds, cython_version, counts, imports, memory, blocks, command):
    """This run's figures as one version's entry of the kept results."""
    ratios = {}
    for (mode, op, name), quartiles in results.items():
        row = ratios.setdefault(mode, {}).setdefault(op, {})
        row[KEPT_NAMES[name]] = [round(value, 4) for value in quartiles]
    calls, loop, command_time = command
    return {
        "version": f"{sys.version_info.major}.{sys.version_info.minor}",
        "python": platform.python_version(),
        "machine": platform.machine(),
        "cores": os.cpu_count(),
        "cython": cython_version,
        "rounds": rounds,
        "ratios": ratios,
        "instructions": counts,
        "import_ms": {"interpreted": round(imports[0] * 1e3, 2), "module": round(imports[1] * 1e3, 2)},
        "bytes_per_instance": {"interpreted": round(memory[0], 1), "module": round(memory[1], 1)},
        "allocated_blocks": {"calls": blocks[0], "growth": blocks[2] - blocks[1]},
        "codes_command": {"codes": calls, "loop_s": round(loop, 5), "command_s": round(command_time, 5)},
    }


def main():
    if sys.argv[1:2] == ["--worker"]:
        worker_main(sys.argv[2], sys.argv[3], sys.argv[4])
        return
    if sys.argv[1:2] == ["--count"]:
        count_main(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), sys.argv[6])
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="short run, proves the script works")
    parser.add_argument("--results", default=report.RESULTS, help="the file this version's figures go to")
    parser.add_argument("--no-render", action="store_true", help="keep the figures, draw no chart or tables")
    parser.add_argument("--no-instructions", action="store_true", help="skip the callgrind counts")
    arguments = parser.parse_args()

    print(f"Python {platform.python_version()} on {platform.machine()}, {os.cpu_count()} cores")
    rounds = QUICK_ROUNDS if arguments.quick else ROUNDS
    counts = None
    with tempfile.TemporaryDirectory(prefix="vantorra-bench-") as folder:
        reason = build_cython(folder)
        cython_folder = None if reason else folder
        cython_version = None
        if reason:
            print(f"no Cython column: {reason}")
        else:
            import Cython

            cython_version = Cython.__version__
        results = measure(rounds, cython_folder)
        print_table(results, cython_folder is not None)
        if not arguments.no_instructions:
            counts = count_instructions(arguments.quick, cython_folder)

    imports = import_time(arguments.quick)
    print(
        f"import in a fresh process: interpreted {format_time(imports[0]).strip()}, "
        f"extension {format_time(imports[1]).strip()} ({imports[0] / imports[1]:.2f})"
    )
    command = command_overhead(arguments.quick)
    count, loop, command_time = command
    print(
        f"vantorra-codes -n {count:,}: {format_time(command_time).strip()}, "
        f"{count:,} generate() calls in a loop: {format_time(loop).strip()} "
        f"(command overhead {command_time / loop - 1:+.1%})"
    )
    memory = memory_per_instance(load_interpreted()), memory_per_instance(extension)
    print(f"memory per instance: interpreted {memory[0]:.0f} B, extension {memory[1]:.0f} B")
    calls = 50_000 if arguments.quick else 1_000_000
    before, after = growth_over_calls(calls)
    print(f"allocated blocks over {calls:,} calls: {before} -> {after} ({after - before:+d})")

    blocks = calls, before, after
    entry = entry_for(results, rounds, cython_version, counts, imports, memory, blocks, command)
    if arguments.quick:
        draw_quick(entry)
        return
    report.record(entry, arguments.results)
    print(f"Python {entry['version']}'s figures kept in {arguments.results}")
    if not arguments.no_render:
        report.render(report.load(arguments.results))


def draw_quick(entry):
    """Draws a quick run's figures in a temporary folder, so that the drawing
    is exercised too, and keeps nothing."""
    with tempfile.TemporaryDirectory(prefix="vantorra-bench-quick-") as folder:
        results_file = os.path.join(folder, "benchmarks.json")
        tables = os.path.join(folder, "benchmarks.md")
        shutil.copy(report.TABLES, tables)
        report.record(entry, results_file)
        report.render(report.load(results_file), os.path.join(folder, "benchmarks.png"), tables)
    print("quick figures drawn in a temporary folder and discarded: the kept results are unchanged")


if __name__ == "__main__":
    main()
