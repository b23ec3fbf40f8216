"""The module against its interpreted equivalent (tests/interpreted_strings.py):
the same inputs and stand-in callees give the same results, exceptions,
causes, contexts, traceback entries and calls into user objects."""

import datetime
import gc
import operator
import os
import subprocess
import sys
import sysconfig
import textwrap
import time
import types
import weakref

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import needs_duty_flag, outcome, source_entries

# The threads of one test share its fixtures: the module objects whose globals
# each test rebinds.
pytestmark = pytest.mark.thread_unsafe(reason="binds stand-ins in module objects the threads share")

FIXED_DAY = datetime.date(2024, 1, 2)


def make_error(kind):
    """A new exception from (type, text): an instance raised twice would
    carry the first traceback into the second."""
    error_type, text = kind
    return error_type(text)


def stand_in_modules(events, choice_behaviour="first"):
    """Exact module objects for `secrets` and `datetime` whose callees log
    every call into `events`."""

    def choice(seq):
        events.append(("choice", seq))
        if choice_behaviour == "first":
            if not len(seq):
                raise IndexError("empty")
            return seq[0]
        if choice_behaviour == "odd":
            return len(seq)
        raise make_error(choice_behaviour)

    class Day:
        @staticmethod
        def today():
            events.append(("today",))
            return FIXED_DAY

    secrets = types.ModuleType("secrets")
    secrets.choice = choice
    stand_in_datetime = types.ModuleType("datetime")
    stand_in_datetime.date = Day
    return secrets, stand_in_datetime


@pytest.fixture
def pair(fresh_module, twin):
    """The module and the interpreted equivalent, each a new module object."""
    return fresh_module(), twin()


# StopIteration inside the draws becomes RuntimeError, as in any generator.


class StopOnRead:
    """A data descriptor whose reads raise StopIteration (an exhausted
    iterator behind the attribute)."""

    def __set_name__(self, owner, name):
        self.name = name

    def __get__(self, instance, owner=None):
        if instance is None:
            return self
        return next(iter(()))

    def __set__(self, instance, value):
        instance.__dict__["_" + self.name] = value


@pytest.mark.parametrize("source", ["choice", "charset"])
def test_stop_iteration_in_a_draw_becomes_runtime_error(pair, source):
    results = []
    for module in pair:
        events = []
        if source == "choice":
            module.secrets, _ = stand_in_modules(events, (StopIteration, "spent"))
            generator = module.UniCodeGenerator(prefix_date=False, random_length=3)
        else:
            cls = type("Generator", (module.UniCodeGenerator,), {"charset": StopOnRead()})
            generator = cls(prefix_date=False, random_length=3)
        before = dict(vars(generator))
        result = outcome(generator.generate)
        assert vars(generator) == before
        error = result[1]
        assert error[0] is RuntimeError and error[1] == "generator raised StopIteration"
        assert error[3] is True and error[4][0] is StopIteration and error[5] == "same as cause"
        results.append((result, events))
    assert results[0] == results[1]
    assert results[0][0][1][2] == [("generate", 82)]
    assert results[0][0][1][4][2] == [("<genexpr>", 82)]


def test_stop_iteration_outside_the_draws_passes_unchanged(pair):
    class LengthStops:
        def __index__(self):
            raise StopIteration("no length")

    results = [outcome(module.UniCodeGenerator(random_length=LengthStops()).generate) for module in pair]
    assert results[0] == results[1]
    assert results[0][1][0] is StopIteration and results[0][1][2] == [("generate", 82)]


# A length beyond a machine word draws as range() would.


@pytest.mark.parametrize("length", [2**63, 2**64 + 5, 2**200])
def test_a_huge_length_draws_until_a_draw_fails(pair, length):
    results = []
    for module in pair:
        events = []
        module.secrets, _ = stand_in_modules(events, (LookupError, "no draw"))
        results.append((outcome(module.UniCodeGenerator(random_length=length).generate, FIXED_DAY), events))
    assert results[0] == results[1]
    assert results[0][0][1][:3] == (LookupError, "no draw", [("generate", 82), ("<genexpr>", 82)])
    assert results[0][1] == [("choice", results[0][1][0][1])]  # exactly one draw


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="an address-space limit breaks ASan")
@pytest.mark.parametrize("target", ["module", "twin"])
def test_a_huge_length_runs_out_of_memory_cleanly(target):
    """With a choice that never fails, the draws go on until memory runs out:
    MemoryError at line 82, and the interpreter carries on."""
    code = textwrap.dedent(
        f"""
        import operator, resource, sys, traceback, types
        sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
        if {target!r} == "module":
            import vantorra.utils.strings as module
        else:
            import interpreted_strings as module
        module.secrets = types.SimpleNamespace(choice=operator.itemgetter(0))
        with open("/proc/self/status") as status:
            size = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + (300 << 20), resource.RLIM_INFINITY))
        try:
            module.UniCodeGenerator(random_length=2**64).generate()
        except MemoryError as error:
            entries = [(f.name, f.lineno) for f in traceback.extract_tb(error.__traceback__)]
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
            print(entries[-1], module.UniCodeGenerator(random_length=3).generate() is not None)
        """
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "('generate', 82) True"


# The lookup caches keep nothing alive that the namespace no longer holds.


def weak_references(*objects):
    return [weakref.ref(obj) for obj in objects]


def released(references):
    gc.collect()
    return [reference() is None for reference in references]


@pytest.mark.skipif(
    bool(sysconfig.get_config_var("Py_GIL_DISABLED")) and sys.version_info[:2] == (3, 13),
    reason="3.13t makes functions and classes immortal once a thread has started, so they are never "
    "released; the GIL builds hunt for leaks",
)
def test_replaced_module_globals_are_released(strings, fresh_module):
    module = fresh_module()
    secrets, stand_in_datetime = stand_in_modules([])
    json_module = types.ModuleType("json")
    json_module.dumps = lambda obj, **options: "{}"
    json_module.loads = lambda text: {}
    module.secrets, module.datetime, module.json = secrets, stand_in_datetime, json_module
    module.UniCodeGenerator().generate()
    module.json_dumps_bytes({})
    module.json_loads_bytes(b"{}")

    # Attributes rebound on the same module objects.
    references = weak_references(secrets.choice, stand_in_datetime.date, json_module.dumps, json_module.loads)
    secrets.choice = operator.itemgetter(0)
    stand_in_datetime.date = datetime.date
    json_module.dumps, json_module.loads = strings.json.dumps, strings.json.loads
    assert released(references) == [True] * 4
    module.UniCodeGenerator().generate()
    module.json_dumps_bytes({})
    module.json_loads_bytes(b"{}")

    # The module globals themselves, rebound and deleted.
    references = weak_references(secrets, stand_in_datetime, json_module)
    del secrets, stand_in_datetime, json_module
    module.secrets = strings.secrets
    module.datetime = strings.datetime
    del module.json
    assert released(references) == [True] * 3


def test_a_non_str_key_in_the_namespace_disables_caching(fresh_module, twin):
    """A key whose hash collides with a looked-up name runs its __eq__ on
    each lookup; the module then looks the name up each time, as the
    interpreter does."""

    class Colliding:
        calls = 0

        def __hash__(self):
            return hash("secrets")

        def __eq__(self, other):
            type(self).calls += 1
            return NotImplemented

    for make in (fresh_module, twin):
        module = make(prepare=lambda module: module.__dict__.__setitem__(Colliding(), None))
        generator = module.UniCodeGenerator(prefix_date=False, random_length=5)
        # How many __eq__ calls one lookup of the name costs in this namespace
        # (the probe sequence may pass the colliding key more than once).
        Colliding.calls = 0
        module.__dict__.get("secrets")
        per_lookup = Colliding.calls
        assert per_lookup >= 1
        Colliding.calls = 0
        generator.generate()
        generator.generate()
        assert Colliding.calls == 10 * per_lookup, make


# Differential property test.

EXCEPTIONS = [
    (StopIteration, "s"),
    (ValueError, "v"),
    (KeyError, "k"),
    (LookupError, "l"),
    (ZeroDivisionError, "z"),
]


class Logged:
    """A value whose protocols log into `events` and may raise."""

    def __init__(self, events, kind, payload, error=None):
        self.events, self.kind, self.payload, self.error = events, kind, payload, error

    def _hook(self, name):
        self.events.append((self.kind, name))
        if self.error is not None:
            raise make_error(self.error)

    def __bool__(self):
        self._hook("bool")
        return bool(self.payload)

    def __index__(self):
        self._hook("index")
        return self.payload

    def __format__(self, spec):
        self._hook("format")
        return f"<{self.payload}>"

    def strftime(self, fmt):
        self._hook("strftime")
        return self.payload

    def __len__(self):
        self._hook("len")
        return len(self.payload)

    def __getitem__(self, index):
        self._hook("getitem")
        return self.payload[index]

    def __repr__(self):
        return f"Logged({self.kind}, {self.payload!r})"


def plain_or_logged(kind, plain, payloads):
    logged = st.tuples(st.sampled_from(payloads), st.sampled_from([None, *EXCEPTIONS]))
    return st.one_of(st.sampled_from(plain), logged.map(lambda spec: (kind, *spec)))


SETTINGS = st.fixed_dictionaries(
    {
        "prefix_date": plain_or_logged("flag", [True, False, 0, "no", "", None], [0, 1]),
        "random_length": plain_or_logged("length", [0, 1, 3, -2, True, 2.0, "3", None], [0, 2]),
        "charset": plain_or_logged("charset", ["AB", "", "Z", [1, 2], ["x", "y"], ("q",)], ["CD", ""]),
        "separator": plain_or_logged("separator", ["-", "", 7, None], ["/"]),
    }
)
DATES = plain_or_logged("date", [None, FIXED_DAY, datetime.datetime(2025, 3, 9, 14, 30), object()], ["", 5])
CHOICES = st.sampled_from(["first", "odd", *EXCEPTIONS])


def realise(value, events):
    if isinstance(value, tuple) and len(value) == 3 and value[0] in {
        "flag", "length", "charset", "separator", "date",
    }:  # fmt: skip
        return Logged(events, *value)
    return value


@settings(
    max_examples=300,
    deadline=None,
    derandomize=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture],
)
@given(settings_=SETTINGS, date=DATES, choice=CHOICES)
def test_module_and_interpreted_equivalent_agree(pair, settings_, date, choice):
    results = []
    for module in pair:
        events = []
        module.secrets, module.datetime = stand_in_modules(events, choice)
        generator = module.UniCodeGenerator(
            **{name: realise(value, events) for name, value in settings_.items()}
        )
        before = dict(vars(generator))
        result = outcome(generator.generate, realise(date, events))
        assert vars(generator) == before
        results.append((result, [(kind, repr(detail)) for kind, *detail in events]))
    assert results[0] == results[1]


def test_entries_helper_sees_both_source_files(pair):
    for module in pair:
        with pytest.raises(IndexError) as caught:
            module.UniCodeGenerator(charset="", random_length=1).generate()
        assert source_entries(caught.value) == [("generate", 82), ("<genexpr>", 82)]


# The interpreter's periodic duties between draws: a long draw loop with a
# C-level choice, which never lets the interpreter in by itself.

LONG_DRAW = 2_000_000


@pytest.fixture
def short_switch_interval():
    previous = sys.getswitchinterval()
    sys.setswitchinterval(0.001)
    yield
    sys.setswitchinterval(previous)


def long_generate_while(module, in_other_thread):
    """Runs a long generate whose draws read charset[0], while another thread
    (started first, then waiting for the lock) runs `in_other_thread(charset)`;
    returns the code, or the exception generate raised."""
    import threading

    charset = ["a"]
    module.secrets = types.SimpleNamespace(choice=operator.itemgetter(0))
    generator = module.UniCodeGenerator(prefix_date=False, random_length=LONG_DRAW, charset=charset)
    started = threading.Event()

    def other():
        started.set()
        time.sleep(0.005)  # wakes up while the draws run, and waits for the lock
        in_other_thread(charset)

    thread = threading.Thread(target=other)
    thread.start()
    started.wait()
    try:
        return generator.generate()
    except BaseException as error:  # returned for inspection
        return error
    finally:
        thread.join()


@pytest.mark.duties
@pytest.mark.usefixtures("short_switch_interval")
def test_a_waiting_thread_runs_during_the_draws(pair):
    for module in pair:
        code = long_generate_while(module, lambda charset: charset.__setitem__(0, "b"))
        # The other thread changed the character set before the draws ended.
        assert code.endswith("b"), type(module)


@pytest.mark.duties
@pytest.mark.usefixtures("short_switch_interval")
def test_a_pending_call_runs_during_the_draws(pair):
    testcapi = pytest.importorskip("_testcapi")

    def schedule(charset):
        # Pending calls run in the main thread, here inside generate.
        testcapi._pending_threadfunc(lambda: charset.__setitem__(0, "c"))

    for module in pair:
        code = long_generate_while(module, schedule)
        assert code.endswith("c"), type(module)


@pytest.mark.duties
@needs_duty_flag
def test_pending_work_is_taken_up_at_the_next_resumption(pair):
    # Each draw schedules a pending call (a C-level choice that does only
    # that), so the interpreter has work pending when the generator expression
    # next resumes: for the next draw, or, after the last, to find the range
    # exhausted. The join then fails on the non-str draws.
    testcapi = pytest.importorskip("_testcapi")
    draws = 10
    for module in pair:
        ran = []
        module.secrets = types.SimpleNamespace(choice=testcapi._pending_threadfunc)
        generator = module.UniCodeGenerator(
            prefix_date=False, random_length=draws, charset=lambda ran=ran: ran.append(None)
        )
        seen = None
        try:
            generator.generate()
        except TypeError:
            # Counted before any later check for pending work can run them.
            seen = len(ran)
        assert seen == draws, type(module)


class Asynchronous(Exception):
    pass


@pytest.mark.duties
@pytest.mark.usefixtures("short_switch_interval")
def test_an_asynchronous_exception_surfaces_in_the_draws(pair):
    import ctypes
    import threading

    main = threading.get_ident()

    def interrupt(charset):
        ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(main), ctypes.py_object(Asynchronous))

    entries = []
    for module in pair:
        error = long_generate_while(module, interrupt)
        assert isinstance(error, Asynchronous), error
        entries.append(source_entries(error))
    assert entries[0] == entries[1] == [("generate", 82), ("<genexpr>", 82)]


# A failed attribute read names the attribute and the object, as getattr does.


class OwnAttributeError(AttributeError):
    pass


class Guarded:
    """Base of instances whose attribute reads fail in chosen ways."""

    sentinel = object()

    def __getattr__(self, name):
        if name == "charset":
            # Already names something: left as raised.
            raise AttributeError("custom", name="other", obj=Guarded.sentinel)
        if name == "separator":
            raise OwnAttributeError("own kind")
        raise AttributeError(name)


def attribute_failure(module, missing):
    """(owner, error) of the read of `missing` that a call of `module` makes."""
    if missing in ("choice", "dumps", "loads"):
        owner = types.ModuleType("secrets" if missing == "choice" else "json")
        setattr(module, "secrets" if missing == "choice" else "json", owner)
        call = {
            "choice": lambda: module.UniCodeGenerator().generate(FIXED_DAY),
            "dumps": lambda: module.json_dumps_bytes({}),
            "loads": lambda: module.json_loads_bytes(b"{}"),
        }[missing]
    else:
        cls = type("G", (Guarded, module.UniCodeGenerator), {})
        owner = cls()
        del owner.__dict__[missing]
        call = lambda: owner.generate(FIXED_DAY)  # noqa: E731
    with pytest.raises((AttributeError, ValueError)) as caught:
        call()
    # json_loads_bytes reports a failed load as ValueError from the error.
    return owner, caught.value.__cause__ if missing == "loads" else caught.value


@pytest.mark.parametrize(
    "missing", ["prefix_date", "random_length", "charset", "separator", "choice", "dumps", "loads"]
)
def test_attribute_errors_name_the_attribute_and_object(pair, missing):
    described = []
    for module in pair:
        owner, error = attribute_failure(module, missing)
        obj = "owner" if error.obj is owner else ("sentinel" if error.obj is Guarded.sentinel else error.obj)
        described.append((type(error), str(error), error.name, obj, source_entries(error)))
    assert described[0] == described[1]
    expected_name = "other" if missing == "charset" else missing
    assert described[0][2:4] == (expected_name, "sentinel" if missing == "charset" else "owner")


# The random part is joined as str.join joins it, whatever the draws are.


class StrSub(str):
    pass


@pytest.mark.parametrize(
    "draws",
    [
        ["a", "b", "c"],
        ["a", "\xe9"],
        ["\xff", "\x80", "a"],
        ["a", "\u20ac"],
        ["\xe9", "\U0001f600", "z"],
        ["\U0010ffff", "\U000f0000"],
        ["\U0001f600"],
        ["ab", "c"],
        ["", "a", "b"],
        [StrSub("x"), "y"],
        ["a", 1],
    ],
)
def test_the_random_part_joins_like_str_join(pair, draws):
    results = []
    for module in pair:
        cycle = iter(draws)
        module.secrets = types.SimpleNamespace(choice=lambda seq, cycle=cycle: next(cycle))
        generator = module.UniCodeGenerator(prefix_date=False, random_length=len(draws), separator="")
        result = outcome(generator.generate)
        if result[0] == "returned":
            code = result[1]
            # Same characters, same exact type and the same storage width.
            result = (code, type(code), sys.getsizeof(code), code.isascii())
        results.append(result)
    assert results[0] == results[1]
