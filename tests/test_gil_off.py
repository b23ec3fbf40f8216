"""On a free-threaded interpreter, importing the module keeps the GIL off:
the module declares that it runs without it."""

import os
import subprocess
import sys
import sysconfig

import pytest

pytestmark = pytest.mark.skipif(
    not sysconfig.get_config_var("Py_GIL_DISABLED"), reason="needs a free-threaded interpreter"
)


def test_importing_the_module_leaves_the_gil_off():
    # Without PYTHON_GIL in the environment, a module that does not declare
    # itself safe turns the GIL on at import, with a RuntimeWarning.
    environment = {key: value for key, value in os.environ.items() if key != "PYTHON_GIL"}
    script = "import sys, vantorra.utils.strings; print(sys._is_gil_enabled())"
    completed = subprocess.run(
        [sys.executable, "-W", "error", "-c", script], env=environment, capture_output=True, text=True
    )
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout == "False\n"
    assert completed.stderr == ""
