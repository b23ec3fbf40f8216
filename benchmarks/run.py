"""Times the extension module against its interpreted equivalent, side by side.

    python benchmarks/run.py            full run: table, memory checks, chart
    python benchmarks/run.py --quick    a short run that only proves it works

Each operation is timed on both modules in the same run (timeit, the best of
several repeats) and reported with the ratio interpreted / extension. Two
modes: with the real standard modules, and with fast C-level stand-ins bound
as the module globals `secrets`, `datetime` and `json` of both modules, so
that what remains is each module's own work.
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
import subprocess
import sys
import timeit
import tracemalloc
import types

HERE = os.path.dirname(os.path.abspath(__file__))

import vantorra.utils.strings as extension  # noqa: E402


def load_interpreted():
    path = os.path.join(HERE, "interpreted_strings.py")
    spec = importlib.util.spec_from_file_location("interpreted_strings", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


SMALL = {"id": 12345, "name": "张三", "city": "Zürich", "tags": ["a", "b"], "ok": True}
LARGE = {f"key{i:05d}": {"n": i, "text": "文本" * 4, "list": [i, i + 1, None]} for i in range(1500)}


def compact_bytes(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def install_stand_ins(module):
    """C-level callables as `secrets`, `datetime` and `json` of `module`."""
    secrets = types.ModuleType("secrets")
    secrets.choice = operator.itemgetter(0)
    fixed_date = types.SimpleNamespace(strftime="20240101".format)
    date_module = types.ModuleType("datetime")
    date_module.date = types.SimpleNamespace(today=itertools.repeat(fixed_date).__next__)
    small_text = json.dumps(SMALL, separators=(",", ":"), ensure_ascii=False)
    large_text = json.dumps(LARGE, separators=(",", ":"), ensure_ascii=False)
    json_module = types.ModuleType("json")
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


def best_times(baseline, candidate, quick):
    """Best time per call of each, their repeats interleaved so that both see
    the same state of the machine."""
    timers = [timeit.Timer(baseline), timeit.Timer(candidate)]
    # Many short repeats: the best of them is the least disturbed by whatever
    # else the machine runs.
    number = max(1, max(timer.autorange()[0] for timer in timers) // (10 if quick else 4))
    best = [float("inf"), float("inf")]
    for _ in range(2 if quick else 25):
        for index, timer in enumerate(timers):
            best[index] = min(best[index], timer.timeit(number) / number)
    return best


def import_time(quick):
    """Seconds to start a fresh interpreter and import each module, best of N."""
    runs = 2 if quick else 15
    twin = os.path.join(HERE, "interpreted_strings.py")
    interpreted = (
        "import importlib.util as u, sys;"
        f"s = u.spec_from_file_location('interpreted_strings', {twin!r});"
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


def measure(quick):
    rows = []
    for mode in ("real", "stand-in"):
        interpreted = load_interpreted()
        given = datetime.date(2024, 5, 1)
        if mode == "stand-in":
            install_stand_ins(interpreted)
            given = install_stand_ins(extension)
        else:
            import datetime as real_datetime
            import json as real_json
            import secrets as real_secrets

            extension.datetime, extension.json, extension.secrets = real_datetime, real_json, real_secrets
        baseline_ops = operations(interpreted, given)
        extension_ops = operations(extension, given)
        for (name, baseline), (_, candidate) in zip(baseline_ops, extension_ops, strict=True):
            base, ext = best_times(baseline, candidate, quick)
            rows.append((mode, name, base, ext))
    interpreted_import, extension_import = import_time(quick)
    rows.append(("real", "import in a fresh process", interpreted_import, extension_import))
    import datetime as real_datetime
    import json as real_json
    import secrets as real_secrets

    extension.datetime, extension.json, extension.secrets = real_datetime, real_json, real_secrets
    return rows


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


def write_chart(rows, path):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no chart written (pip install '.[bench]')")
        return
    labels = [f"{name} [{mode}]" for mode, name, _, _ in rows]
    ratios = [base / ext for _, _, base, ext in rows]
    figure, axis = plt.subplots(figsize=(9, 0.38 * len(rows) + 1.2))
    colours = ["#3b7dd8" if mode == "real" else "#e07b39" for mode, *_ in rows]
    axis.barh(range(len(rows)), ratios, color=colours)
    axis.set_yticks(range(len(rows)), labels, fontsize=8)
    axis.invert_yaxis()
    axis.axvline(1.0, color="black", linewidth=0.8)
    axis.set_xlabel("speed-up: interpreted time / extension time (higher is better)")
    axis.set_title(f"vantorra.utils.strings, Python {platform.python_version()}", fontsize=10)
    for index, ratio in enumerate(ratios):
        axis.text(ratio, index, f" {ratio:.2f}×", va="center", fontsize=7)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    print(f"chart written to {path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="short run, proves the script works")
    parser.add_argument("--chart", default=os.path.join(HERE, "ratios.png"), help="PNG path")
    arguments = parser.parse_args()

    print(f"Python {platform.python_version()} on {platform.machine()}, {os.cpu_count()} cores")
    rows = measure(arguments.quick)
    print(f"{'mode':9} {'operation':32} {'interpreted':>12} {'extension':>12} {'ratio':>7}")
    for mode, name, base, ext in rows:
        print(f"{mode:9} {name:32} {format_time(base):>12} {format_time(ext):>12} {base / ext:6.2f}×")

    count, loop, command = command_overhead(arguments.quick)
    print(
        f"vantorra-codes -n {count:,}: {format_time(command).strip()}, "
        f"{count:,} generate() calls in a loop: {format_time(loop).strip()} "
        f"(command overhead {command / loop - 1:+.1%})"
    )
    interpreted = load_interpreted()
    print(
        f"memory per instance: interpreted {memory_per_instance(interpreted):.0f} B, "
        f"extension {memory_per_instance(extension):.0f} B"
    )
    calls = 50_000 if arguments.quick else 1_000_000
    before, after = growth_over_calls(calls)
    print(f"allocated blocks over {calls:,} calls: {before} -> {after} ({after - before:+d})")
    if not arguments.quick:
        write_chart(rows, arguments.chart)


if __name__ == "__main__":
    main()
