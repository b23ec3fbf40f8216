"""json_dumps_bytes and json_loads_bytes."""

import json
import math
import types

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from conftest import module_entries
from shared_helpers import Unknowable

DECODE_PREFIX = "JSON 解码失败: "
ROOT_ERROR = "JSON 根节点需为对象（dict）"
TYPE_ERROR = "json_loads_bytes 入参必须是 bytes/bytearray"


@pytest.mark.parametrize(
    "value, expected",
    [
        ({"a": 1, "b": [1, 2, {"c": None}]}, b'{"a":1,"b":[1,2,{"c":null}]}'),
        ({"名": "张三", "e": "é"}, '{"名":"张三","e":"é"}'.encode()),
        ({"z": 1, "a": 2}, b'{"z":1,"a":2}'),  # insertion order, not sorted
        ({"s": "a b, c: d"}, b'{"s":"a b, c: d"}'),
        ({"x": float("nan"), "y": float("inf"), "z": -math.inf}, b'{"x":NaN,"y":Infinity,"z":-Infinity}'),
        ([1, "two"], b'[1,"two"]'),
        ("text", b'"text"'),
        (12.5, b"12.5"),
        (None, b"null"),
        ({"emoji": "😀"}, '{"emoji":"😀"}'.encode()),
    ],
)
def test_dumps_writes_compact_utf8(strings, value, expected):
    assert strings.json_dumps_bytes(value) == expected


@pytest.mark.parametrize(
    "value, error",
    [
        ({"s": {1, 2}}, TypeError),
        ({"bad": "\ud800"}, UnicodeEncodeError),
    ],
)
def test_dumps_failures_pass_through_at_line_90(strings, value, error):
    with pytest.raises(error) as caught:
        strings.json_dumps_bytes(value)
    assert module_entries(caught.value) == [("json_dumps_bytes", 90)]


def test_dumps_of_a_circular_structure(strings):
    circular = {}
    circular["self"] = circular
    with pytest.raises(ValueError, match="Circular reference detected") as caught:
        strings.json_dumps_bytes(circular)
    assert module_entries(caught.value) == [("json_dumps_bytes", 90)]


def test_dumps_calls_the_module_global_json(strings, monkeypatch):
    calls = []

    def dumps(*args, **kwargs):
        calls.append((args, kwargs))
        return "TEXT"

    monkeypatch.setattr(strings, "json", types.SimpleNamespace(dumps=dumps))
    payload = {"a": 1}
    assert strings.json_dumps_bytes(payload) == b"TEXT"
    assert strings.json_dumps_bytes(payload) == b"TEXT"
    (args, kwargs), (_, second_kwargs) = calls
    assert args[0] is payload and len(args) == 1
    assert list(kwargs.items()) == [("separators", (",", ":")), ("ensure_ascii", False)]
    assert kwargs is not second_kwargs
    monkeypatch.delattr(strings, "json")
    with pytest.raises(NameError, match=r"^name 'json' is not defined$") as caught:
        strings.json_dumps_bytes({})
    assert module_entries(caught.value) == [("json_dumps_bytes", 90)]


def test_dumps_encodes_a_non_str_result_through_its_encode_method(strings, monkeypatch):
    class Text(str):
        def encode(self, encoding):
            return ("encoded", encoding)

    monkeypatch.setattr(strings, "json", types.SimpleNamespace(dumps=lambda *a, **k: Text("x")))
    assert strings.json_dumps_bytes({}) == ("encoded", "utf-8")


ROUND_TRIP_VALUES = [
    {},
    {"a": "b"},
    {"名": ["列表", 1, 2.5, None, True, False], "nested": {"x": {"y": []}}},
    {"big": 10**30, "neg": -1, "float": 1e-300},
]


@pytest.mark.parametrize("value", ROUND_TRIP_VALUES)
@pytest.mark.parametrize("kind", [bytes, bytearray])
def test_round_trip(strings, value, kind):
    encoded = strings.json_dumps_bytes(value)
    assert strings.json_loads_bytes(kind(encoded)) == value


def test_loads_returns_the_parsed_object_itself(strings, monkeypatch):
    class Parsed(dict):
        pass

    parsed = Parsed(a=1)
    seen = []

    def loads(text):
        seen.append(text)
        return parsed

    monkeypatch.setattr(strings, "json", types.SimpleNamespace(loads=loads))
    assert strings.json_loads_bytes(bytearray(b"{}")) is parsed
    assert seen == ["{}"]


def test_loads_accepts_subclasses_and_honours_their_bytes_conversion(strings):
    class Payload(bytes):
        def __bytes__(self):
            return b'{"converted":1}'

    assert strings.json_loads_bytes(Payload(b'{"raw":1}')) == {"converted": 1}

    class Buffer(bytearray):
        pass

    assert strings.json_loads_bytes(Buffer(b'{"a":[]}')) == {"a": []}


@pytest.mark.parametrize("argument", ['{"a":1}', memoryview(b"{}"), None, 1, [123], {"a": 1}], ids=repr)
def test_loads_rejects_other_types(strings, argument):
    with pytest.raises(TypeError) as caught:
        strings.json_loads_bytes(argument)
    assert str(caught.value) == TYPE_ERROR
    assert caught.value.__cause__ is None
    assert module_entries(caught.value) == [("json_loads_bytes", 95)]


def test_loads_honours_a_class_that_claims_to_be_bytes(strings):
    class Claims:
        __class__ = bytes

    with pytest.raises(ValueError) as caught:
        strings.json_loads_bytes(Claims())
    assert str(caught.value).startswith(DECODE_PREFIX)


def test_loads_an_instance_check_that_raises_passes_through(strings):
    with pytest.raises(LookupError) as caught:
        strings.json_loads_bytes(Unknowable())
    assert module_entries(caught.value) == [("json_loads_bytes", 94)]


@pytest.mark.parametrize(
    "data, cause_type",
    [
        (b"", json.JSONDecodeError),
        (b"{", json.JSONDecodeError),
        (b"{'a': 1}", json.JSONDecodeError),
        (b'{"a":1} x', json.JSONDecodeError),
        (b"\xff\xfe{}", UnicodeDecodeError),
        (b'{"a":"\xed\xa0\x80"}', UnicodeDecodeError),  # an encoded surrogate
        (b"\xef\xbb\xbf{}", json.JSONDecodeError),  # a UTF-8 byte-order mark
        (b"[" * 100_000 + b"]" * 100_000, RecursionError),
    ],
    ids=["empty", "unclosed", "single quotes", "trailing", "invalid utf-8", "surrogate", "bom", "deep"],
)
def test_decoding_failures_become_one_value_error(strings, data, cause_type):
    with pytest.raises(ValueError) as caught:
        strings.json_loads_bytes(data)
    error = caught.value
    assert type(error) is ValueError
    cause = error.__cause__
    assert type(cause) is cause_type
    assert error.__context__ is cause and error.__suppress_context__
    assert str(error) == DECODE_PREFIX + str(cause)
    assert module_entries(error) == [("json_loads_bytes", 99)]
    assert module_entries(cause)[0] == ("json_loads_bytes", 97)


LARGE_MIXED = ",".join(f'"k{i}":"a\u00e9\u6587\U0001f600{i}"' for i in range(5000)).encode()


@pytest.mark.parametrize(
    "data",
    [
        b'{"a":"\xff"}',
        b'{"a":"\xed\xa0\x80"}',  # an encoded surrogate
        b'{"a":"\xe6\x96"}',  # a sequence cut short inside the input
        b'{"a":"\xe6\x96',  # and at its end
        b"\xfe\xff{}",
        b"{" + LARGE_MIXED + b',"z":"\xf0\x9f\x98"}',
    ],
    ids=["invalid", "surrogate", "truncated inside", "truncated at the end", "utf-16 bom", "large mixed"],
)
def test_bytes_that_are_not_utf8_fail_as_bytes_decode_fails(strings, data):
    with pytest.raises(UnicodeDecodeError) as expected:
        data.decode("utf-8")
    with pytest.raises(ValueError) as caught:
        strings.json_loads_bytes(data)
    cause = caught.value.__cause__
    assert (type(cause), cause.args) == (UnicodeDecodeError, expected.value.args)


def test_large_mixed_input_decodes_whole(strings):
    data = b"{" + LARGE_MIXED + b"}"
    assert strings.json_loads_bytes(data) == json.loads(data.decode("utf-8"))
    assert strings.json_loads_bytes(bytearray(data)) == json.loads(data.decode("utf-8"))


def test_decoding_failure_wraps_any_exception_from_the_guarded_block(strings, monkeypatch):
    class Odd(Exception):
        def __format__(self, spec):
            return f"odd<{spec}>"

    def loads(text):
        raise Odd("ignored")

    monkeypatch.setattr(strings, "json", types.SimpleNamespace(loads=loads))
    with pytest.raises(ValueError, match=f"^{DECODE_PREFIX}odd<>$") as caught:
        strings.json_loads_bytes(b"{}")
    assert type(caught.value.__cause__) is Odd
    monkeypatch.delattr(strings, "json")
    with pytest.raises(ValueError, match=f"^{DECODE_PREFIX}name 'json' is not defined$") as caught:
        strings.json_loads_bytes(b"{}")
    assert type(caught.value.__cause__) is NameError


def test_the_handler_sees_the_caught_exception_as_handled(strings, monkeypatch):
    import sys

    seen = []

    class Watching(Exception):
        def __format__(self, spec):
            seen.append(sys.exc_info()[1])
            return "w"

    def loads(text):
        raise Watching()

    monkeypatch.setattr(strings, "json", types.SimpleNamespace(loads=loads))
    with pytest.raises(ValueError):
        strings.json_loads_bytes(b"{}")
    assert len(seen) == 1 and isinstance(seen[0], Watching)
    assert sys.exc_info() == (None, None, None)


def test_an_error_while_building_the_message_keeps_the_caught_exception_as_context(strings, monkeypatch):
    class Unformattable(Exception):
        def __format__(self, spec):
            raise KeyError("format failed")

    def loads(text):
        raise Unformattable()

    monkeypatch.setattr(strings, "json", types.SimpleNamespace(loads=loads))
    with pytest.raises(KeyError) as caught:
        strings.json_loads_bytes(b"{}")
    assert type(caught.value.__context__) is Unformattable
    assert module_entries(caught.value)[0] == ("json_loads_bytes", 99)


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_exceptions_outside_exception_pass_unchanged(strings, monkeypatch, error):
    raised = error()

    def loads(text):
        raise raised

    monkeypatch.setattr(strings, "json", types.SimpleNamespace(loads=loads))
    with pytest.raises(error) as caught:
        strings.json_loads_bytes(b"{}")
    assert caught.value is raised
    assert module_entries(caught.value) == [("json_loads_bytes", 97)]


@pytest.mark.parametrize("data", [b"[]", b"[1,2]", b'"s"', b"1", b"1.5", b"true", b"false", b"null"])
def test_a_root_that_is_not_an_object_is_rejected(strings, data):
    with pytest.raises(ValueError) as caught:
        strings.json_loads_bytes(data)
    assert str(caught.value) == ROOT_ERROR
    assert caught.value.__cause__ is None and caught.value.__context__ is None
    assert module_entries(caught.value) == [("json_loads_bytes", 101)]


def test_a_root_check_that_raises_passes_through(strings, monkeypatch):
    monkeypatch.setattr(strings, "json", types.SimpleNamespace(loads=lambda text: Unknowable()))
    with pytest.raises(LookupError) as caught:
        strings.json_loads_bytes(b"{}")
    assert module_entries(caught.value) == [("json_loads_bytes", 100)]


def test_huge_input(strings):
    value = {f"key{i}": "值" * 100 for i in range(20_000)}
    encoded = strings.json_dumps_bytes(value)
    assert len(encoded) > 6_000_000
    assert strings.json_loads_bytes(encoded) == value


json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(),
    lambda children: st.lists(children, max_size=5) | st.dictionaries(st.text(), children, max_size=5),
    max_leaves=25,
)


@settings(max_examples=150, deadline=None)
@given(st.dictionaries(st.text(), json_values, max_size=8))
def test_property_round_trip(strings, value):
    encoded = strings.json_dumps_bytes(value)
    assert encoded == json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()
    assert strings.json_loads_bytes(encoded) == value


@settings(max_examples=500, deadline=None)
@given(st.binary(max_size=64) | st.text(max_size=32).map(lambda s: s.encode("utf-8", "surrogatepass")))
def test_property_arbitrary_bytes_give_a_dict_or_the_value_error(strings, data):
    try:
        result = strings.json_loads_bytes(data)
    except ValueError as error:
        assert type(error) is ValueError
        message = str(error)
        assert message == ROOT_ERROR or message.startswith(DECODE_PREFIX)
    else:
        assert isinstance(result, dict)
