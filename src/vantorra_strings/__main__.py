"""Runs the extension module vantorra.utils.strings as the main module.

``python -m vantorra_strings`` (or the ``vantorra-strings-demo`` command) makes
a fresh module object from the extension's own import spec, names it
``__main__`` before its load sequence runs, and runs that load sequence, which
then prints the demonstration. (An extension module cannot be run with
``python -m`` itself, since it has no code object.)
"""

import importlib.util
import sys


def main() -> int:
    spec = importlib.util.find_spec("vantorra.utils.strings")
    if spec is None or spec.loader is None:
        raise ImportError("vantorra.utils.strings is not installed")
    module = importlib.util.module_from_spec(spec)
    module.__name__ = "__main__"
    spec.loader.exec_module(module)
    return 0


if __name__ == "__main__":
    sys.exit(main())
