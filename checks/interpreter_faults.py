"""Faults of the interpreter itself under injected allocation failures, told
apart from the module's.

CPython 3.13.0 crashes in its own type creation (a dictionary resize inside
type_ready) when an allocation fails there, so a sweep over the module's load,
which creates the module's types, cannot run on it. Older releases crash on
the same probe elsewhere but survive the module's load sweep, so they get no
such pass.
"""

import functools
import subprocess
import sys

# A plain class creation under the sweep, with no extension involved.
TYPE_CREATION_PROBE = """
import _testcapi
for index in range(300):
    _testcapi.set_nomemory(index, index + 1)
    try:
        type("X", (), {"__slots__": ("a",), "f": lambda self: 1, "g": property(lambda self: 1)})
    except MemoryError:
        pass
    finally:
        _testcapi.remove_mem_hooks()
"""


@functools.cache
def crashes_in_type_creation():
    """True when this interpreter is a release whose type creation crashes
    under the sweep (3.13 on), shown by running the probe in a child."""
    if sys.version_info < (3, 13):
        return False
    probe = subprocess.run([sys.executable, "-c", TYPE_CREATION_PROBE], capture_output=True)
    return probe.returncode < 0
