"""Runs the extension module vantorra.utils.strings as the main module.

``python -m vantorra_strings`` (or the ``vantorra-strings-demo`` command) makes
a fresh module object from the extension's own import spec, names it
``__main__`` before its load sequence runs, and runs that load sequence, which
then prints the demonstration. (An extension module cannot be run with
``python -m`` itself, since it has no code object.)
"""

import importlib.util
import os
import sys


def main() -> int:
    spec = importlib.util.find_spec("vantorra.utils.strings")
    if spec is None or spec.loader is None:
        raise ImportError("vantorra.utils.strings is not installed")
    module = importlib.util.module_from_spec(spec)
    module.__name__ = "__main__"
    try:
        spec.loader.exec_module(module)
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader went away (| head): not a failure of the demonstration.
        # Standard output goes to the null device so that its final flush
        # stays quiet.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    return 0


if __name__ == "__main__":
    sys.exit(main())
