"""Failed allocations while the module loads and runs give MemoryError, never
a SystemError or a crash (a sweep over each allocation in turn)."""

import importlib.util

import pytest

_testcapi = pytest.importorskip("_testcapi")
if not hasattr(_testcapi, "set_nomemory"):
    pytest.skip("_testcapi.set_nomemory is not available", allow_module_level=True)

SPEC = importlib.util.find_spec("vantorra.utils.strings")


def sweep(call, limit=5000):
    """Fails allocation k alone, for each k, until a long clean stretch."""
    outcomes = []
    clean = 0
    for index in range(limit):
        _testcapi.set_nomemory(index, index + 1)
        try:
            call()
        except MemoryError:
            outcome = "MemoryError"
        except BaseException as error:  # anything else is recorded and reported
            outcome = error
        else:
            outcome = "ok"
        finally:
            _testcapi.remove_mem_hooks()
        outcomes.append(outcome)
        clean = clean + 1 if outcome == "ok" else 0
        if clean == 30:
            break
    return outcomes


def load():
    module = importlib.util.module_from_spec(SPEC)
    SPEC.loader.exec_module(module)


def test_load_under_each_failed_allocation():
    outcomes = sweep(load)
    unexpected = [outcome for outcome in outcomes if outcome not in ("ok", "MemoryError")]
    assert unexpected == []
    assert outcomes.count("MemoryError") > 50  # the sweep did reach the load's allocations


def test_generate_under_each_failed_allocation(strings):
    generator = strings.UniCodeGenerator(random_length=40)
    outcomes = sweep(generator.generate)
    assert [outcome for outcome in outcomes if outcome not in ("ok", "MemoryError")] == []
    assert len(generator.generate()) == 49
