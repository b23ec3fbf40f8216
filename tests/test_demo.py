"""The demonstration printed when the module runs as the main module."""

import base64
import builtins
import hashlib
import os
import subprocess
import sys

import pytest

from conftest import module_entries
from shared_helpers import fake_module

pytestmark = pytest.mark.thread_unsafe(reason="swaps the siblings in sys.modules, which every thread sees")

SAMPLES = ["hello world", "", 12345, None]


def fake_siblings(md5=None, b64encode=None):
    def default_md5(value, length=32):
        return (value is not None, f"md5[{length}]:{value}")

    def default_b64encode(data):
        return f"b64:{data.decode()}"

    return {
        "vantorra.security.md5s": fake_module("vantorra.security.md5s", md5=md5 or default_md5),
        "vantorra.security.base64s": fake_module(
            "vantorra.security.base64s", b64encode=b64encode or default_b64encode
        ),
    }


def expected_lines():
    lines = ["=== 测试 get_md5 ==="]
    for value in SAMPLES:
        flag = value is not None
        lines.append(f"MD5({value!r}) -> md5[32]:{value} (success={flag})")
        lines.append(f"MD5-16({value!r}) -> md5[16]:{value} (success={flag})")
    lines += ["", "=== 测试 get_base64 ==="]
    lines += [f"Base64({value!r}) -> b64:{value}" for value in SAMPLES]
    return lines


def test_runs_as_main_and_prints_the_demonstration(fresh_module, capsys):
    module = fresh_module(name="__main__", replaced=fake_siblings())
    assert capsys.readouterr().out.splitlines() == expected_lines()
    namespace = vars(module)
    assert namespace["test_values"] == SAMPLES
    assert namespace["val"] is None
    assert namespace["result"] == "b64:None"
    assert (namespace["success"], namespace["success16"]) == (False, False)
    assert namespace["result16"] == "md5[16]:None"


def test_the_builtin_print_is_used_not_a_module_global(fresh_module, monkeypatch, capsys):
    shadow_calls = []

    def shadow_print(module):
        module.print = lambda *args: shadow_calls.append(args)

    printed = []
    monkeypatch.setattr(builtins, "print", lambda *args, **kwargs: printed.append((args, kwargs)))
    fresh_module(name="__main__", replaced=fake_siblings(), prepare=shadow_print)
    assert shadow_calls == []
    assert [args for args, _ in printed] == [(line,) for line in expected_lines()[:9]] + [
        ("\n=== 测试 get_base64 ===",)
    ] + [(line,) for line in expected_lines()[11:]]
    assert all(kwargs == {} for _, kwargs in printed)


def interpreter_unpacking_error(value):
    """The exception the running interpreter raises for `first, second = value`."""
    try:
        _first, _second = value
    except (TypeError, ValueError) as error:
        return error
    raise AssertionError(f"{value!r} unpacks")


@pytest.mark.parametrize(
    "result",
    [(True, "a", "b"), [True, "a", "b"], {1: 1, 2: 2, 3: 3}, iter("abc"), "abc", (True,), [], 5],
    ids=["tuple", "list", "dict", "iterator", "str", "short tuple", "empty list", "int"],
)
def test_a_result_that_does_not_unpack_stops_at_line_115(fresh_module, capsys, result):
    expected = interpreter_unpacking_error(iter("abc") if isinstance(result, type(iter(""))) else result)
    with pytest.raises(type(expected)) as caught:
        fresh_module(name="__main__", replaced=fake_siblings(md5=lambda value: result))
    assert str(caught.value) == str(expected)
    assert module_entries(caught.value) == [("<module strings>", 115)]
    assert capsys.readouterr().out == "=== 测试 get_md5 ===\n"


def test_any_iterable_pair_unpacks(fresh_module, capsys):
    fresh_module(name="__main__", replaced=fake_siblings(md5=lambda value, length=32: iter(["ok", length])))
    assert "MD5('hello world') -> 32 (success=ok)" in capsys.readouterr().out


@pytest.mark.parametrize(
    "siblings, line",
    [
        (fake_siblings(md5=lambda value, **kw: (True, "x") if not kw else 1 / 0), 118),
        (fake_siblings(b64encode=lambda data: 1 / 0), 123),
    ],
)
def test_a_failing_sibling_stops_the_demonstration_at_its_line(fresh_module, capsys, siblings, line):
    with pytest.raises(ZeroDivisionError) as caught:
        fresh_module(name="__main__", replaced=siblings)
    assert module_entries(caught.value) == [("<module strings>", line)]


def test_imported_under_its_package_name_it_prints_nothing(fresh_module, capsys):
    module = fresh_module(replaced=fake_siblings())
    assert capsys.readouterr().out == ""
    assert "test_values" not in vars(module)


def real_output():
    lines = ["=== 测试 get_md5 ==="]
    for value in SAMPLES:
        if value is None:
            full = short = None
        else:
            digest = hashlib.md5(str(value).encode()).hexdigest()
            full, short = digest, digest[8:24]
        lines.append(f"MD5({value!r}) -> {full} (success={value is not None})")
        lines.append(f"MD5-16({value!r}) -> {short} (success={value is not None})")
    lines += ["", "=== 测试 get_base64 ==="]
    for value in SAMPLES:
        lines.append(f"Base64({value!r}) -> {base64.b64encode(str(value).encode()).decode()}")
    return lines


def test_the_launcher_runs_the_demonstration():
    result = subprocess.run(
        [sys.executable, "-m", "vantorra_strings"], capture_output=True, text=True, encoding="utf-8"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == real_output()
    assert result.stderr == ""


def test_the_launcher_exits_non_zero_when_the_demonstration_fails():
    code = (
        "import runpy, vantorra.security.md5s as m\n"
        "m.md5 = lambda value, length=32: (True,)\n"
        "runpy.run_module('vantorra_strings', run_name='__main__')\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, encoding="utf-8")
    assert result.returncode == 1
    assert 'strings.py", line 115, in <module strings>' in result.stderr
    assert result.stderr.rstrip().endswith("ValueError: not enough values to unpack (expected 2, got 1)")


def test_the_launcher_is_quiet_when_its_reader_goes_away():
    reader, writer = os.pipe()
    os.close(reader)  # the reader is gone before anything is written, as after `| head`
    try:
        result = subprocess.run(
            [sys.executable, "-m", "vantorra_strings"], stdout=writer, stderr=subprocess.PIPE
        )
    finally:
        os.close(writer)
    assert result.returncode == 0
    assert result.stderr == b""
