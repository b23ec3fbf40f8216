"""The benchmark's kept results: one file, docs/benchmarks.json, with an entry
per interpreter version, and the chart and tables drawn from it.

    python benchmarks/report.py                 redraws the chart and the tables from the file
    python benchmarks/report.py --merge FILE    takes FILE's versions into the file, then redraws

benchmarks/run.py writes its version's entry here after a full run. The
chart (docs/benchmarks.png) and the tables between the markers in
docs/benchmarks.md are only ever drawn from the file, so they cannot disagree.
"""

from __future__ import annotations

import argparse
import json
import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RESULTS = os.path.join(ROOT, "docs", "benchmarks.json")
CHART = os.path.join(ROOT, "docs", "benchmarks.png")
TABLES = os.path.join(ROOT, "docs", "benchmarks.md")
BEGIN = "<!-- Drawn by benchmarks/report.py from benchmarks.json; edits here are overwritten. -->"
END = "<!-- End of the drawn part. -->"

MODE_TITLES = {
    "real": "Real standard modules",
    "stand-ins (modules)": "C-level stand-ins held by module objects",
    "stand-ins (plain)": "C-level stand-ins held by plain objects",
}
SIZES = {"small": "small dict", "large": "100 KB dict"}


def version_key(version):
    return tuple(int(part) for part in version.split("."))


def load(path=RESULTS):
    if not os.path.exists(path):
        return {"versions": {}}
    with open(path, encoding="utf-8") as file:
        return json.load(file)


def save(results, path=RESULTS):
    ordered = dict(sorted(results["versions"].items(), key=lambda item: version_key(item[0])))
    with open(path, "w", encoding="utf-8") as file:
        json.dump({"versions": ordered}, file, indent=1, ensure_ascii=False)
        file.write("\n")


def record(entry, path=RESULTS):
    """Puts one version's entry into the file at `path`, replacing that version's earlier one."""
    results = load(path)
    results["versions"][entry["version"]] = entry
    save(results, path)


def label(operation):
    """`generate() prefix_date=False` as the tables write it: `generate()`, `prefix_date=False`."""
    name, _, rest = operation.partition(" ")
    if rest in SIZES:
        return f"`{name}`, {SIZES[rest]}"
    if "=" in rest:
        return f"`{name}`, `{rest}`"
    return f"`{operation}`"


def ordered_versions(results):
    return sorted(results["versions"], key=version_key)


def operations_of(results):
    """The operations in the order the benchmark runs them (the first version's)."""
    first = results["versions"][ordered_versions(results)[0]]
    return list(first["ratios"]["real"])


def ratio_text(quartiles):
    median, low, high = quartiles
    return f"{median:.2f} [{low:.2f}–{high:.2f}]"


def ratio_tables(results):
    versions = ordered_versions(results)
    lines = []
    for mode, title in MODE_TITLES.items():
        lines += [f"{title}: module [interquartile range] / Cython", ""]
        lines += ["| operation | " + " | ".join(versions) + " |", "|---" * (len(versions) + 1) + "|"]
        for operation in operations_of(results):
            cells = []
            for version in versions:
                row = results["versions"][version]["ratios"].get(mode, {}).get(operation)
                if row is None:
                    cells.append("–")
                    continue
                cell = ratio_text(row["module"])
                if row.get("cython"):
                    cell += f" / {row['cython'][0]:.2f}"
                cells.append(cell)
            lines.append(f"| {label(operation)} | " + " | ".join(cells) + " |")
        lines.append("")
    return lines


def instruction_table(results):
    versions = [v for v in ordered_versions(results) if results["versions"][v].get("instructions")]
    if not versions:
        return []
    lines = ["Instructions per call (interpreted / module / Cython):", ""]
    lines += ["| operation | " + " | ".join(versions) + " |", "|---" * (len(versions) + 1) + "|"]
    for operation in operations_of(results):
        cells = []
        for version in versions:
            counts = results["versions"][version]["instructions"].get(operation, {})
            names = ("interpreted", "module", "cython")
            cells.append(" / ".join(f"{counts[n]:,}" for n in names if counts.get(n) is not None) or "–")
        lines.append(f"| {label(operation)} | " + " | ".join(cells) + " |")
    lines.append("")
    return lines


def runs_line(results):
    described = []
    for version in ordered_versions(results):
        entry = results["versions"][version]
        cython = f"Cython {entry['cython']}" if entry.get("cython") else "no Cython"
        machine = f"{entry['machine']}, {entry['cores']} cores"
        described.append(f"CPython {entry['python']} ({machine}, {entry['rounds']} rounds, {cython})")
    return "Runs in the file: " + "; ".join(described) + "."


def other_figures(results):
    imports, memory, blocks = [], [], []
    for version in ordered_versions(results):
        entry = results["versions"][version]
        imports.append(
            f"{entry['import_ms']['interpreted']:.1f} / {entry['import_ms']['module']:.1f} ms ({version})"
        )
        memory.append(
            f"{entry['bytes_per_instance']['interpreted']:.0f} / "
            f"{entry['bytes_per_instance']['module']:.0f} B ({version})"
        )
        blocks.append(f"{entry['allocated_blocks']['growth']:+d} ({version})")
    calls = max(entry["allocated_blocks"]["calls"] for entry in results["versions"].values())
    return [
        "Import in a fresh process (interpreted / module): " + ", ".join(imports) + ".",
        "Memory per instance (interpreted / module): " + ", ".join(memory) + ".",
        f"Allocated blocks over {calls:,} mixed calls (successes and failures): " + ", ".join(blocks) + ".",
        "",
    ]


def drawn_part(results):
    lines = [BEGIN, "", runs_line(results), ""]
    lines += ["![The module's speed over the interpreted code's, per mode and version](benchmarks.png)", ""]
    lines += ratio_tables(results) + instruction_table(results) + other_figures(results)
    return "\n".join([*lines, END])


def write_tables(results, path=TABLES):
    with open(path, encoding="utf-8") as file:
        text = file.read()
    before, begin, rest = text.partition(BEGIN)
    _, end, after = rest.partition(END)
    if not begin or not end:
        raise SystemExit(f"{path} has no drawn part: the two marker lines are missing")
    with open(path, "w", encoding="utf-8") as file:
        file.write(before + drawn_part(results) + after)
    print(f"tables written to {path}")


def write_chart(results, path=CHART):
    """One dot plot per mode: operations down the side, a point per version
    at the median ratio with a whisker over the interquartile range."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.ticker import FixedLocator, NullLocator
    except ImportError:
        print("matplotlib is not installed: no chart drawn (pip install '.[bench]')")
        return
    versions = ordered_versions(results)
    operations = operations_of(results)
    colours = [plt.get_cmap("tab10")(index % 10) for index in range(len(versions))]
    figure, axes = plt.subplots(1, len(MODE_TITLES), figsize=(14, 0.42 * len(operations) + 1.9), sharey=True)
    spread = 0.7 / max(1, len(versions))
    ratios = [
        quartile
        for entry in results["versions"].values()
        for rows in entry["ratios"].values()
        for row in rows.values()
        for quartile in row["module"]
    ]
    low, high = min([*ratios, 0.9]) * 0.9, max([*ratios, 1.1]) * 1.1
    ticks = [t for t in (0.25, 0.33, 0.5, 0.67, 0.8, 1, 1.25, 1.5, 2, 2.5, 3, 4, 6) if low <= t <= high]
    for axis, (mode, title) in zip(axes, MODE_TITLES.items(), strict=True):
        axis.axvline(1.0, color="black", linewidth=0.9)
        for index, version in enumerate(versions):
            rows = results["versions"][version]["ratios"].get(mode, {})
            ys, medians, below, above = [], [], [], []
            for position, operation in enumerate(operations):
                if operation in rows:
                    median, q1, q3 = rows[operation]["module"]
                    ys.append(position + (index - (len(versions) - 1) / 2) * spread)
                    medians.append(median)
                    below.append(median - q1)
                    above.append(q3 - median)
            axis.errorbar(
                medians, ys, xerr=[below, above], fmt="o", markersize=4, color=colours[index],
                elinewidth=1.2, capsize=0, label=version,
            )  # fmt: skip
        axis.set_xscale("log")
        axis.set_xlim(low, high)
        axis.xaxis.set_major_locator(FixedLocator(ticks))
        axis.xaxis.set_minor_locator(NullLocator())
        axis.set_xticklabels([f"{t:g}" for t in ticks])
        axis.grid(axis="x", color="#dddddd", linewidth=0.6)
        for position in range(1, len(operations)):
            axis.axhline(position - 0.5, color="#eeeeee", linewidth=0.6)
        axis.set_title(title, fontsize=10)
        axis.set_xlabel("interpreted time / module time", fontsize=9)
    axes[0].set_yticks(range(len(operations)), [label(op).replace("`", "") for op in operations], fontsize=8)
    axes[0].set_ylim(len(operations) - 0.5, -0.5)
    handles, labels = axes[0].get_legend_handles_labels()
    figure.legend(handles, labels, title="CPython", fontsize=8, title_fontsize=8, loc="lower center", ncol=9)
    figure.suptitle(
        "vantorra.utils.strings against the interpreted code: median of paired rounds, "
        "whisker over the interquartile range; right of the line is faster",
        fontsize=10,
    )
    figure.tight_layout(rect=(0, 0.07, 1, 1))
    figure.savefig(path, dpi=110)
    plt.close(figure)
    print(f"chart written to {path}")


def render(results, chart=CHART, tables=TABLES):
    if not results["versions"]:
        print("no results yet: nothing drawn")
        return
    write_chart(results, chart)
    write_tables(results, tables)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--merge", metavar="FILE", help="a results file whose versions replace the kept ones")
    arguments = parser.parse_args()
    if arguments.merge:
        for entry in load(arguments.merge)["versions"].values():
            record(entry)
    render(load())


if __name__ == "__main__":
    main()
