"""UniCodeGenerator: code shapes, settings, failures and their source lines."""

import datetime
import functools
import gc
import operator
import os
import re
import signal
import string
import sys
import types

import pytest

from conftest import module_entries

BASE36 = string.ascii_uppercase + string.digits


def today_digits_around(call):
    """Runs `call` and returns (result, the set of acceptable date prefixes)."""
    before = datetime.date.today().strftime("%Y%m%d")
    result = call()
    after = datetime.date.today().strftime("%Y%m%d")
    return result, {before, after}


def test_default_code_is_date_separator_and_six_base36_characters(strings):
    generator = strings.UniCodeGenerator()
    assert vars(generator) == {
        "prefix_date": True, "random_length": 6, "charset": BASE36, "separator": "-",
    }  # fmt: skip
    code, dates = today_digits_around(generator.generate)
    assert re.fullmatch(r"\d{8}-[A-Z0-9]{6}", code)
    assert code[:8] in dates
    codes = {generator.generate()[9:] for _ in range(50)}
    assert len(codes) > 45  # 36**6 possibilities: repeats are rare


def test_draws_cover_the_character_set(strings):
    generator = strings.UniCodeGenerator(prefix_date=False, random_length=2000, charset="ab")
    code = generator.generate()
    assert len(code) == 2000 and set(code) == {"a", "b"}
    assert 800 < code.count("a") < 1200


@pytest.mark.parametrize(
    "settings, date, expected",
    [
        ({"prefix_date": False, "charset": "x"}, None, "xxxxxx"),
        ({"prefix_date": False, "charset": "x"}, object(), "xxxxxx"),
        ({"charset": "x", "random_length": 2}, datetime.date(2024, 2, 29), "20240229-xx"),
        ({"charset": "x", "random_length": 1}, datetime.datetime(1999, 12, 31, 23, 59), "19991231-x"),
        ({"charset": "x", "separator": ""}, datetime.date(2024, 1, 2), "20240102xxxxxx"),
        ({"charset": "", "random_length": 0}, datetime.date(2024, 1, 2), "20240102-"),
        ({"charset": "", "random_length": -5}, datetime.date(2024, 1, 2), "20240102-"),
        ({"charset": "x", "random_length": True}, datetime.date(2024, 1, 2), "20240102-x"),
        ({"charset": "x", "separator": 7}, datetime.date(2024, 1, 2), "202401027xxxxxx"),
        ({"charset": "x", "prefix_date": "no"}, datetime.date(2024, 1, 2), "20240102-xxxxxx"),
        ({"charset": "x", "prefix_date": 0}, datetime.date(2024, 1, 2), "xxxxxx"),
        ({"charset": ["ab", "ab"], "random_length": 2}, datetime.date(2024, 1, 2), "20240102-abab"),
        ({"charset": "x"}, types.SimpleNamespace(strftime=lambda fmt: ""), "xxxxxx"),
        ({"charset": "x"}, types.SimpleNamespace(strftime=lambda fmt: fmt), "%Y%m%d-xxxxxx"),
        ({"charset": "x"}, types.SimpleNamespace(strftime=lambda fmt: 42), "42-xxxxxx"),
    ],
)
def test_code_shapes(strings, settings, date, expected):
    assert strings.UniCodeGenerator(**settings).generate(date) == expected


def test_none_and_no_date_both_mean_today(strings):
    generator = strings.UniCodeGenerator(charset="x", random_length=1)
    code, dates = today_digits_around(generator.generate)
    assert code[:8] in dates and code[8:] == "-x"
    code, dates = today_digits_around(lambda: generator.generate(date=None))
    assert code[:8] in dates


def test_attributes_are_read_anew_on_each_call(strings):
    generator = strings.UniCodeGenerator(prefix_date=False, charset="a", random_length=1)
    assert generator.generate() == "a"
    generator.charset = "b"
    generator.random_length = 3
    assert generator.generate() == "bbb"
    generator.prefix_date = True
    generator.separator = "/"
    assert generator.generate(datetime.date(2000, 1, 1)) == "20000101/bbb"


def test_prefix_truth_is_tested_twice_and_separator_read_only_when_needed(strings):
    class Prefix(str):
        tests = 0

        def __bool__(self):
            Prefix.tests += 1
            return True

    reads = []

    class Watched:
        prefix_date = True
        random_length = 1
        charset = "x"

        @property
        def separator(self):
            reads.append("separator")
            return ":"

    date = types.SimpleNamespace(strftime=lambda fmt: Prefix("P"))
    assert strings.UniCodeGenerator.generate(Watched(), date) == "P:x"
    assert Prefix.tests == 2 and reads == ["separator"]
    Watched.prefix_date = False
    assert strings.UniCodeGenerator.generate(Watched(), date) == "x"
    assert reads == ["separator"]


def test_each_draw_looks_up_secrets_and_charset_again(strings, monkeypatch):
    charsets = iter(["a", "b", "c"])

    class Rotating:
        prefix_date = False
        random_length = 3

        @property
        def charset(self):
            return next(charsets)

    lookups = []

    class CountingSecrets:
        def __getattr__(self, name):
            lookups.append(name)
            return operator.itemgetter(0)

    monkeypatch.setattr(strings, "secrets", CountingSecrets())
    assert strings.UniCodeGenerator.generate(Rotating()) == "abc"
    assert lookups == ["choice"] * 3


def test_module_globals_are_resolved_at_call_time(strings, monkeypatch):
    fixed = types.SimpleNamespace(today=lambda: types.SimpleNamespace(strftime=lambda f: "TODAY"))
    monkeypatch.setattr(strings, "datetime", types.SimpleNamespace(date=fixed))
    monkeypatch.setattr(strings, "secrets", types.SimpleNamespace(choice=lambda c: c[-1]))
    assert strings.UniCodeGenerator().generate() == "TODAY-999999"
    # Without a module global, the builtins are the fallback.
    monkeypatch.delattr(strings, "secrets")
    monkeypatch.setattr("builtins.secrets", types.SimpleNamespace(choice=lambda c: "B"), raising=False)
    assert strings.UniCodeGenerator(prefix_date=False).generate() == "BBBBBB"


def test_default_charset_was_computed_when_the_class_was_created(strings, monkeypatch):
    monkeypatch.setattr(strings, "string", None)
    assert strings.UniCodeGenerator().charset == BASE36


def test_constructor_stores_through_setattr_in_order(strings):
    stored = []

    class Recording(strings.UniCodeGenerator):
        def __setattr__(self, name, value):
            stored.append((name, value))
            super().__setattr__(name, value)

    Recording(False, 4, "ab", "+")
    assert stored == [("prefix_date", False), ("random_length", 4), ("charset", "ab"), ("separator", "+")]


@pytest.mark.parametrize(
    "attribute, line", [("prefix_date", 60), ("random_length", 61), ("charset", 62), ("separator", 63)]
)
def test_a_failing_store_is_reported_at_its_line(strings, attribute, line):
    class Refusing(strings.UniCodeGenerator):
        def __setattr__(self, name, value):
            if name == attribute:
                raise PermissionError(name)
            super().__setattr__(name, value)

    with pytest.raises(PermissionError) as caught:
        Refusing()
    assert module_entries(caught.value) == [("__init__", line)]


class IndexReturningStr:
    def __index__(self):
        return "3"


def index_error_text(value):
    """The running interpreter's text for an __index__ that returns no int."""
    try:
        operator.index(value)
    except TypeError as error:
        return str(error)
    raise AssertionError("no TypeError")


class RaisingBool:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


class RaisingFormat:
    def __bool__(self):
        return True

    def __format__(self, spec):
        raise ArithmeticError("no format")


GENERATE = [("generate", 82)]
DRAW = [("generate", 82), ("<genexpr>", 82)]

FAILURES = {
    "date without strftime": (
        {}, object(), AttributeError, "'object' object has no attribute 'strftime'", [("generate", 78)],
    ),
    "float length": (
        {"random_length": 2.0}, None, TypeError,
        "'float' object cannot be interpreted as an integer", GENERATE,
    ),
    "str length": (
        {"random_length": "3"}, None, TypeError,
        "'str' object cannot be interpreted as an integer", GENERATE,
    ),
    "None length": (
        {"random_length": None}, None, TypeError,
        "'NoneType' object cannot be interpreted as an integer", GENERATE,
    ),
    "__index__ returns non-int": (
        {"random_length": IndexReturningStr()}, None, TypeError,
        index_error_text(IndexReturningStr()), GENERATE,
    ),
    "empty charset": (
        {"charset": "", "random_length": 1}, None, IndexError, "Cannot choose from an empty sequence", DRAW,
    ),
    "non-str draws": (
        {"charset": [1, 2], "random_length": 2}, None, TypeError,
        "sequence item 0: expected str instance, int found", GENERATE,
    ),
    "truth of prefix_date raises": (
        {"prefix_date": RaisingBool()}, None, ZeroDivisionError, "no truth", [("generate", 75)],
    ),
    "truth of prefix raises": (
        {}, types.SimpleNamespace(strftime=lambda fmt: RaisingBool()), ZeroDivisionError, "no truth",
        [("generate", 84)],
    ),
    "separator format raises": (
        {"separator": RaisingFormat()}, datetime.date(2020, 1, 1), ArithmeticError, "no format",
        [("generate", 84)],
    ),
}  # fmt: skip


@pytest.mark.parametrize("case", FAILURES)
def test_failures_raise_at_their_lines_and_leave_the_instance_unchanged(strings, case):
    settings, date, error, message, entries = FAILURES[case]
    generator = strings.UniCodeGenerator(**settings)
    before = dict(vars(generator))
    with pytest.raises(error) as caught:
        generator.generate(date)
    assert str(caught.value) == message
    assert module_entries(caught.value) == entries
    assert vars(generator) == before


@pytest.mark.parametrize(
    "attribute, line", [("prefix_date", 75), ("random_length", 82), ("charset", 82), ("separator", 84)]
)
def test_a_missing_attribute_is_reported_at_its_line(strings, attribute, line):
    generator = strings.UniCodeGenerator(random_length=1)
    delattr(generator, attribute)
    with pytest.raises(AttributeError, match=f"has no attribute '{attribute}'") as caught:
        generator.generate(datetime.date(2020, 1, 1))
    assert module_entries(caught.value)[0] == ("generate", line)


@pytest.mark.parametrize(
    "name, replacement, error, line",
    [
        ("datetime", None, NameError, 77),
        ("datetime", types.SimpleNamespace(), AttributeError, 77),
        ("datetime", types.SimpleNamespace(date=types.SimpleNamespace()), AttributeError, 77),
        ("secrets", None, NameError, 82),
        ("secrets", types.SimpleNamespace(), AttributeError, 82),
    ],
)
def test_unusable_module_globals(strings, monkeypatch, name, replacement, error, line):
    if replacement is None:
        monkeypatch.delattr(strings, name)
    else:
        monkeypatch.setattr(strings, name, replacement)
    with pytest.raises(error) as caught:
        strings.UniCodeGenerator().generate()
    if error is NameError:
        assert str(caught.value) == f"name '{name}' is not defined"
        assert caught.value.name == name
    entries = module_entries(caught.value)
    assert entries == ([("generate", 82), ("<genexpr>", 82)] if line == 82 else [("generate", line)])


def test_generator_expression_entry_carries_its_record(strings):
    with pytest.raises(IndexError) as caught:
        strings.UniCodeGenerator(charset="", random_length=1).generate()
    tb = caught.value.__traceback__.tb_next
    codes = []
    while tb is not None:
        codes.append(tb.tb_frame.f_code)
        tb = tb.tb_next
    generate_code, genexpr_code = codes[0], codes[1]
    assert generate_code is strings.UniCodeGenerator.generate.__code__
    assert genexpr_code.co_qualname == "UniCodeGenerator.generate.<locals>.<genexpr>"
    assert genexpr_code.co_name == "<genexpr>" and genexpr_code.co_firstlineno == 82
    assert genexpr_code.co_argcount == 1 and genexpr_code.co_varnames[0] == ".0"
    assert "_" in genexpr_code.co_varnames and "self" in genexpr_code.co_varnames
    assert os.path.basename(genexpr_code.co_filename) == "strings.py"


@pytest.mark.duties
@pytest.mark.skipif(not hasattr(signal, "SIGUSR1"), reason="needs SIGUSR1")
@pytest.mark.thread_unsafe(reason="signal handlers are set from the main thread only")
def test_a_signal_handler_runs_between_draws(strings, monkeypatch):
    class Interrupted(Exception):
        pass

    def handler(signum, frame):
        raise Interrupted

    previous = signal.signal(signal.SIGUSR1, handler)
    try:
        # A C-level choice that sends the signal (the character set is the
        # signal number); only the module's own check between draws can run
        # the handler before the draws are joined.
        send = functools.partial(os.kill, os.getpid())
        monkeypatch.setattr(strings, "secrets", types.SimpleNamespace(choice=send))
        generator = strings.UniCodeGenerator(False, 1000, int(signal.SIGUSR1))
        with pytest.raises(Interrupted) as caught:
            generator.generate()
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert module_entries(caught.value) == DRAW


@pytest.mark.thread_unsafe(reason="tracemalloc counts the blocks of every thread")
def test_memory_stays_flat_over_many_calls(strings):
    generator = strings.UniCodeGenerator()
    broken = strings.UniCodeGenerator(random_length=2.0)

    def exercise(rounds):
        for _ in range(rounds):
            generator.generate()
            strings.UniCodeGenerator(False, 4, "ab", "")
            try:
                broken.generate()
            except TypeError:
                pass
            try:
                strings.UniCodeGenerator(bogus=1)
            except TypeError:
                pass

    exercise(2000)
    before = sys.getallocatedblocks()
    exercise(25_000)  # 100,000 calls
    assert sys.getallocatedblocks() - before < 200


def test_rebinding_after_earlier_calls_is_seen_at_once(strings, monkeypatch):
    """Lookups repeated on every call must notice any rebinding."""
    generator = strings.UniCodeGenerator(prefix_date=False, random_length=2, charset="q")
    assert generator.generate() == "qq"
    stand_in = types.ModuleType("secrets")
    stand_in.choice = lambda charset: "1"
    monkeypatch.setattr(strings, "secrets", stand_in)
    assert generator.generate() == "11"
    stand_in.choice = lambda charset: "2"  # an attribute of the module changes
    assert generator.generate() == "22"
    del stand_in.choice
    stand_in.__getattr__ = lambda name: lambda charset: "3"  # module-level __getattr__
    assert generator.generate() == "33"
    stand_in.__getattr__ = lambda name: lambda charset: "4"
    assert generator.generate() == "44"
    monkeypatch.delattr(strings, "secrets")
    monkeypatch.setattr("builtins.secrets", types.SimpleNamespace(choice=lambda c: "5"), raising=False)
    assert generator.generate() == "55"
    monkeypatch.setattr("builtins.secrets", types.SimpleNamespace(choice=lambda c: "6"))
    assert generator.generate() == "66"
    monkeypatch.setattr(strings, "secrets", stand_in, raising=False)
    assert generator.generate() == "44"


def test_a_replaced_global_is_released_at_once_and_may_call_back(strings, monkeypatch):
    """Replacing a global that earlier calls used releases the old value right
    away, as in interpreted code; its finaliser may rebind the name again and
    call back into the module."""
    generator = strings.UniCodeGenerator(prefix_date=False, random_length=1)
    draws = []

    class Finalising:
        def __init__(self, letter, on_release=None):
            self.letter = letter
            self.on_release = on_release

        def choice(self, charset):
            draws.append(self.letter)
            return self.letter

        def __del__(self):
            if self.on_release is not None:
                self.on_release()

    def rebind_and_call():
        strings.secrets = Finalising("C")
        generator.generate()

    monkeypatch.setattr(strings, "secrets", Finalising("A", on_release=rebind_and_call))
    assert generator.generate() == "A"
    strings.secrets = Finalising("B")  # releases A, whose finaliser binds C
    assert draws == ["A", "C"]
    assert generator.generate() == "C"
    assert draws == ["A", "C", "C"]


@pytest.mark.thread_unsafe(reason="other threads' work makes the draws run the duties, which tracers see")
@pytest.mark.duties
def test_tracers_see_no_frames_of_the_module_own_when_no_work_is_pending(strings):
    generator = strings.UniCodeGenerator(random_length=32)
    generator.generate()
    seen = []

    def tracer(frame, event, arg):
        seen.append((frame.f_code.co_filename, frame.f_code.co_name, event))
        return tracer

    # A scheduled collection is pending work too: none is let happen.
    previous = sys.gettrace()
    gc.disable()
    sys.settrace(tracer)
    try:
        for _ in range(20):
            generator.generate()
    finally:
        sys.settrace(previous)
        gc.enable()
    # The draws themselves are traced (secrets.choice is interpreted code).
    assert any(name == "choice" for _, name, _ in seen)
    assert not [entry for entry in seen if entry[0] == "<periodic duties>"]
