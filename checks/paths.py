"""The module's public paths, successes and failures, as small callables that
the native checks (reference leaks, allocation failures) run over and over.

Each path returns normally whatever the outcome it is meant to reach: an
expected exception is caught inside it, anything else propagates.

With VANTORRA_PATHS_TARGET=twin in the environment, the same paths run over
the interpreted equivalent (tests/interpreted_strings.py) instead: the
allocation sweep uses it to tell the interpreter's own faults from the
module's.
"""

import contextlib
import datetime
import importlib.util
import io
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))

from shared_helpers import TWIN_PATH, Unknowable, fake_module, modules_replaced

if os.environ.get("VANTORRA_PATHS_TARGET") == "twin":
    SPEC = importlib.util.spec_from_file_location("interpreted_strings", TWIN_PATH)
    strings = importlib.util.module_from_spec(SPEC)
    SPEC.loader.exec_module(strings)
else:
    from vantorra.utils import strings

    SPEC = importlib.util.find_spec("vantorra.utils.strings")


def expect(error, call, *args, **kwargs):
    """Runs `call`, which must raise `error`."""
    try:
        call(*args, **kwargs)
    except error:
        return
    raise AssertionError(f"{call!r} did not raise {error.__name__}")


SIBLINGS = ("vantorra.security.md5s", "vantorra.security.base64s")

REAL_SIBLINGS = {name: sys.modules[name] for name in SIBLINGS}
REAL_STDOUT = sys.stdout


def restore_state():
    """Puts the real sibling modules and standard output back, should a path
    have been stopped before it could (a failed allocation in its own clean-up)."""
    sys.modules.update(REAL_SIBLINGS)
    sys.stdout = REAL_STDOUT


def load_module(name=None):
    module = importlib.util.module_from_spec(SPEC)
    if name is not None:
        module.__name__ = name
    SPEC.loader.exec_module(module)
    return module


Generator = strings.UniCodeGenerator
DEFAULT = Generator()
NO_PREFIX = Generator(prefix_date=False)
LONG = Generator(random_length=40)
GIVEN = datetime.date(2024, 5, 1)
SMALL = {"id": 1, "名": "值", "list": [1, 2.5, None, True]}
SMALL_BYTES = strings.json_dumps_bytes(SMALL)


class IndexNotInt:
    def __index__(self):
        return "x"


def generate_with(**attributes):
    generator = Generator()
    for name, value in attributes.items():
        setattr(generator, name, value)
    return generator.generate


def missing_attribute(name):
    generator = Generator(random_length=1)
    delattr(generator, name)
    return generator.generate


# A second module object whose globals the paths may rebind freely.
SCRATCH = load_module()
SCRATCH.json = fake_module("json", loads=lambda text: (_ for _ in ()).throw(KeyboardInterrupt()))
HUGE = load_module()
HUGE.secrets = fake_module("secrets", choice=lambda charset: {}["no draw"])
UNBOUND = load_module()
del UNBOUND.secrets, UNBOUND.datetime, UNBOUND.json


def run_as_main():
    output = io.StringIO()
    with contextlib.redirect_stdout(output):
        load_module("__main__")
    assert output.getvalue().count("\n") == 15


def failed_load(replacements):
    def run():
        with modules_replaced(replacements):
            try:
                load_module()
            except ImportError:
                return
        raise AssertionError("the load did not fail")

    return run


class Circular(dict):
    pass


CIRCULAR = Circular()
CIRCULAR["self"] = CIRCULAR

PATHS = {
    # Construction.
    "construct defaults": lambda: Generator(),
    "construct positional": lambda: Generator(False, 4, "ab", "/"),
    "construct keywords": lambda: Generator(prefix_date=True, random_length=6, charset="AB", separator="-"),
    "construct unexpected keyword": lambda: expect(TypeError, Generator, bogus=1),
    "construct multiple values": lambda: expect(TypeError, Generator, 1, prefix_date=2),
    "construct too many": lambda: expect(TypeError, Generator, 1, 2, 3, 4, 5),
    "construct missing self": lambda: expect(TypeError, Generator.__init__),
    "construct non-str keyword": lambda: expect(TypeError, lambda: Generator(**{1: 2})),
    # generate.
    "generate defaults": DEFAULT.generate,
    "generate no prefix": NO_PREFIX.generate,
    "generate given date": lambda: DEFAULT.generate(GIVEN),
    "generate date keyword": lambda: DEFAULT.generate(date=GIVEN),
    "generate length 40": LONG.generate,
    "generate empty charset": lambda: expect(IndexError, generate_with(charset="", random_length=1)),
    "generate float length": lambda: expect(TypeError, generate_with(random_length=2.0)),
    "generate __index__ non-int": lambda: expect(TypeError, generate_with(random_length=IndexNotInt())),
    "generate huge length": lambda: expect(LookupError, HUGE.UniCodeGenerator(random_length=2**70).generate),
    "generate non-str draws": lambda: expect(TypeError, generate_with(charset=[1, 2])),
    "generate no strftime": lambda: expect(AttributeError, DEFAULT.generate, object()),
    "generate missing prefix_date": lambda: expect(AttributeError, missing_attribute("prefix_date")),
    "generate missing charset": lambda: expect(AttributeError, missing_attribute("charset")),
    "generate missing separator": lambda: expect(AttributeError, missing_attribute("separator")),
    "generate unbound secrets": lambda: expect(
        NameError, UNBOUND.UniCodeGenerator(prefix_date=False).generate
    ),
    "generate unbound datetime": lambda: expect(NameError, UNBOUND.UniCodeGenerator().generate),
    "generate too many": lambda: expect(TypeError, DEFAULT.generate, 1, 2),
    # json_dumps_bytes.
    "dumps small": lambda: strings.json_dumps_bytes(SMALL),
    "dumps list": lambda: strings.json_dumps_bytes([1, "二", None]),
    "dumps unserialisable": lambda: expect(TypeError, strings.json_dumps_bytes, {"s": {1}}),
    "dumps circular": lambda: expect(ValueError, strings.json_dumps_bytes, CIRCULAR),
    "dumps lone surrogate": lambda: expect(UnicodeEncodeError, strings.json_dumps_bytes, {"a": "\ud800"}),
    "dumps unbound json": lambda: expect(NameError, UNBOUND.json_dumps_bytes, {}),
    # json_loads_bytes.
    "loads bytes": lambda: strings.json_loads_bytes(SMALL_BYTES),
    "loads bytearray": lambda: strings.json_loads_bytes(bytearray(SMALL_BYTES)),
    "loads wrong type": lambda: expect(TypeError, strings.json_loads_bytes, "{}"),
    "loads instance check raises": lambda: expect(LookupError, strings.json_loads_bytes, Unknowable()),
    "loads empty": lambda: expect(ValueError, strings.json_loads_bytes, b""),
    "loads invalid utf-8": lambda: expect(ValueError, strings.json_loads_bytes, b"\xff{}"),
    "loads invalid json": lambda: expect(ValueError, strings.json_loads_bytes, b'{"a":}'),
    "loads root array": lambda: expect(ValueError, strings.json_loads_bytes, b"[1]"),
    "loads unbound json": lambda: expect(ValueError, UNBOUND.json_loads_bytes, b"{}"),
    "loads base exception": lambda: expect(KeyboardInterrupt, SCRATCH.json_loads_bytes, b"{}"),
    # Loading.
    "load missing sibling": failed_load({"vantorra.security.md5s": None}),
    "load missing attribute": failed_load({"vantorra.security.md5s": fake_module("vantorra.security.md5s")}),
    "load as main": run_as_main,
}
