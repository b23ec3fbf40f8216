"""Failed allocations while the module loads and runs give MemoryError, never
a SystemError or a crash (a sweep over each allocation in turn)."""

import importlib.util
import os
import subprocess
import sys
import sysconfig

import pytest

# The failing allocations are set for the whole process, every thread's too.
pytestmark = pytest.mark.thread_unsafe(reason="the failing allocations are set for the whole process")

_testcapi = pytest.importorskip("_testcapi")
if not hasattr(_testcapi, "set_nomemory"):
    pytest.skip("_testcapi.set_nomemory is not available", allow_module_level=True)

SPEC = importlib.util.find_spec("vantorra.utils.strings")

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "checks"))
from interpreter_faults import crashes_in_type_creation  # noqa: E402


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


LOAD_SWEEP = """
import sys
sys.path.insert(0, sys.argv[1])
import test_allocation_failures as here
outcomes = here.sweep(here.load)
print(outcomes.count("MemoryError"), [repr(o) for o in outcomes if o not in ("ok", "MemoryError")])
"""


@pytest.mark.skipif(
    bool(sysconfig.get_config_var("Py_GIL_DISABLED")) and sys.version_info[:2] == (3, 13),
    reason="3.13t itself fails under this sweep: plain interpreted imports and a class statement crash "
    "it, and its own Python functions return NULL without an exception",
)
def test_load_under_each_failed_allocation():
    # In a child process: on some interpreter releases the interpreter's own
    # type creation crashes under the sweep.
    here = os.path.dirname(os.path.abspath(__file__))
    result = subprocess.run([sys.executable, "-c", LOAD_SWEEP, here], capture_output=True, text=True)
    if result.returncode < 0 and crashes_in_type_creation():
        pytest.skip(
            f"Python {sys.version.split()[0]} itself crashes when an allocation fails in type creation"
        )
    assert result.returncode == 0, result.stderr
    failed, unexpected = result.stdout.split(" ", 1)
    assert unexpected.strip() == "[]"
    assert int(failed) > 50  # the sweep did reach the load's allocations


def test_generate_under_each_failed_allocation(strings):
    generator = strings.UniCodeGenerator(random_length=40)
    outcomes = sweep(generator.generate)
    assert [outcome for outcome in outcomes if outcome not in ("ok", "MemoryError")] == []
    assert len(generator.generate()) == 49
