"""Helpers that the tests and the native checks (checks/paths.py) share: where
the interpreted equivalent lives and how a fresh copy of it is loaded, fake
modules, sys.modules entries swapped for the length of a block, an object
whose class cannot be read, and the command run in a child interpreter."""

import contextlib
import importlib.util
import os
import subprocess
import sys
import types

TWIN_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "interpreted_strings.py")


def load_twin(prepare=None):
    """A new module object of the interpreted equivalent, loaded after
    `prepare(module)` has seen it."""
    spec = importlib.util.spec_from_file_location("interpreted_strings", TWIN_PATH)
    module = importlib.util.module_from_spec(spec)
    if prepare is not None:
        prepare(module)
    spec.loader.exec_module(module)
    return module


def fake_module(name, **attributes):
    module = types.ModuleType(name)
    module.__dict__.update(attributes)
    return module


_MISSING = object()


@contextlib.contextmanager
def modules_replaced(replacements):
    """Puts `replacements` (module name: module) into sys.modules inside the
    block, and the entries as they were back after it. None as a module makes
    that name's import fail."""
    saved = {name: sys.modules.get(name, _MISSING) for name in replacements}
    sys.modules.update(replacements)
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is _MISSING:
                sys.modules.pop(name, None)
            else:
                sys.modules[name] = value


class Unknowable:
    """Reading its `__class__` raises LookupError, so any instance check of it does."""

    @property
    def __class__(self):
        raise LookupError("no class")


def run_codes(*arguments, **options):
    """vantorra-codes run with `arguments` in a child interpreter, its output
    read as UTF-8 text; `options` go to subprocess.run."""
    return subprocess.run(
        [sys.executable, "-m", "vantorra_strings.codes", *arguments],
        capture_output=True,
        text=True,
        encoding="utf-8",
        **options,
    )
