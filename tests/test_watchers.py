"""The dict and type watchers the module takes from its interpreter (3.12+):
one of each per module object, given back when it goes away; with none left,
the module works on its uncached paths with the same results. Each case runs
in a child process, since taking every watcher would change the paths of
every module object made afterwards in the test process."""

import json
import os
import subprocess
import sys
import sysconfig
import textwrap

import pytest

pytestmark = pytest.mark.skipif(sys.version_info < (3, 12), reason="watchers came with 3.12")

TESTS = os.path.dirname(os.path.abspath(__file__))

# Takes every free watcher of a kind with ctypes; prints how many it took.
TAKE_WATCHERS = textwrap.dedent(
    """
    import ctypes
    _api = ctypes.pythonapi
    _dict_callback = ctypes.CFUNCTYPE(
        ctypes.c_int, ctypes.c_int, ctypes.py_object, ctypes.py_object, ctypes.py_object)
    _type_callback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)
    _kept = []

    def take_all(kind):
        add, callback = {
            "dict": (_api.PyDict_AddWatcher, _dict_callback),
            "type": (_api.PyType_AddWatcher, _type_callback),
        }[kind]
        ids = []
        while True:
            function = callback(lambda *arguments: 0)
            _kept.append(function)
            try:
                ids.append(add(function))
            except (ValueError, RuntimeError):
                return ids

    def give_back(kind, ids):
        clear = {"dict": _api.PyDict_ClearWatcher, "type": _api.PyType_ClearWatcher}[kind]
        for watcher in ids:
            clear(watcher)
    """
)

# The same workload on the module and on the interpreted equivalent, with
# rebindings between calls that a stale cache or call path would miss.
WORKLOAD = textwrap.dedent(
    """
    import datetime, operator, sys, types
    sys.path.insert(0, TESTS)
    import vantorra.utils.strings as strings
    import interpreted_strings

    def run(module):
        out = []
        cls = module.UniCodeGenerator
        day = datetime.date(2024, 5, 1)
        module.secrets = types.SimpleNamespace(choice=operator.itemgetter(0))
        gen = cls(charset="AB", random_length=3)
        out.append(gen.generate(day))
        stand_in = types.ModuleType("secrets")
        stand_in.choice = operator.itemgetter(-1)
        module.secrets = stand_in
        out.append(gen.generate(day))
        stand_in.choice = operator.itemgetter(1)
        out.append(gen.generate(day))
        del module.secrets
        try:
            gen.generate(day)
        except NameError as error:
            out.append(str(error))
        module.secrets = stand_in
        out.append(sorted(vars(cls(False, 2, "XY", "/")).items()))
        cls.__init__ = lambda self, *args: setattr(self, "args", args)
        out.append(vars(cls(1, 2)))
        out.append(module.json_dumps_bytes({"a": [1, "二"]}))
        out.append(module.json_loads_bytes(b'{"b": 2}'))
        return out

    print(repr(run(strings)))
    print(repr(run(interpreted_strings)))
    """
)


def run_child(code):
    result = subprocess.run(
        [sys.executable, "-c", f"TESTS = {TESTS!r}\n" + code],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


def test_with_every_watcher_taken_the_module_gives_the_same_results():
    normal = run_child(WORKLOAD)
    starved = run_child(
        TAKE_WATCHERS
        + "dict_ids, type_ids = take_all('dict'), take_all('type')\n"
        + "assert dict_ids and type_ids\n"
        + WORKLOAD
        + "assert take_all('dict') == take_all('type') == []\n"
    )
    assert normal[0] == normal[1]
    assert starved == normal


FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
# Watchers each module object takes, dict and type: a free-threaded build's
# lookups are uncached, and only 3.13t gives the class a call path of its own.
PER_MODULE = (0, 1 if sys.version_info[:2] == (3, 13) else 0) if FREE_THREADED else (1, 1)


def test_each_module_object_takes_its_watchers_and_gives_them_back():
    counts = run_child(
        TAKE_WATCHERS
        + textwrap.dedent(
            """
            import gc, importlib.util, json

            def free():
                taken = {kind: take_all(kind) for kind in ("dict", "type")}
                for kind, ids in taken.items():
                    give_back(kind, ids)
                return len(taken["dict"]), len(taken["type"])

            def new_module():
                spec = importlib.util.find_spec("vantorra.utils.strings")
                module = importlib.util.module_from_spec(spec)
                spec.loader.exec_module(module)
                return module

            before = free()
            modules = [new_module(), new_module()]
            during = free()
            # The class keeps its module object alive (through its functions).
            cls = modules[0].UniCodeGenerator
            del modules
            gc.collect()
            with_class = free()
            cls.__init__ = lambda self: setattr(self, "changed", True)
            instance = vars(cls())
            del cls
            gc.collect()
            after = free()
            print(json.dumps([before, during, with_class, after, instance]))
            """
        )
    )
    before, during, with_class, after, instance = json.loads(counts[-1])
    assert min(before) >= 2
    assert during == [free - 2 * taken for free, taken in zip(before, PER_MODULE, strict=True)]
    assert with_class == [free - taken for free, taken in zip(before, PER_MODULE, strict=True)]
    assert after == before
    assert instance == {"changed": True}
