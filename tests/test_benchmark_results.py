"""The benchmark figures the repository keeps: the tables in docs/benchmarks.md
are the ones drawn from docs/benchmarks.json, so that neither went stale."""

import importlib.util
import os

import pytest

REPORT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "benchmarks", "report.py")
SPEC = importlib.util.spec_from_file_location("benchmark_report", REPORT)
report = importlib.util.module_from_spec(SPEC)
SPEC.loader.exec_module(report)


@pytest.mark.skipif(not os.path.exists(report.RESULTS), reason="no kept benchmark results in this tree")
def test_the_tables_are_drawn_from_the_kept_results():
    with open(report.TABLES, encoding="utf-8") as file:
        text = file.read()
    drawn = text[text.index(report.BEGIN) : text.index(report.END) + len(report.END)]
    assert drawn == report.drawn_part(report.load())


@pytest.mark.skipif(not os.path.exists(report.RESULTS), reason="no kept benchmark results in this tree")
def test_every_kept_version_has_every_operation_in_every_mode():
    results = report.load()
    operations = report.operations_of(results)
    for version, entry in results["versions"].items():
        assert set(entry["ratios"]) == set(report.MODE_TITLES), version
        for mode, rows in entry["ratios"].items():
            assert list(rows) == operations, (version, mode)
