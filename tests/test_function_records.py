"""The module's function objects: records, introspection, binding, calls."""

import inspect
import os
import pickle
import pydoc
import string
import sys
import types

import pytest

RECORDS = {
    # attribute path: (name, qualname, first line, parameters, further names)
    "UniCodeGenerator.__init__": (
        "__init__", "UniCodeGenerator.__init__", 41,
        ("self", "prefix_date", "random_length", "charset", "separator"), (),
    ),
    "UniCodeGenerator.generate": (
        "generate", "UniCodeGenerator.generate", 65, ("self", "date"), ("prefix", "random_part"),
    ),
    "json_dumps_bytes": ("json_dumps_bytes", "json_dumps_bytes", 88, ("obj",), ()),
    "json_loads_bytes": ("json_loads_bytes", "json_loads_bytes", 92, ("b",), ("obj", "e")),
}  # fmt: skip


def resolve(module, path):
    value = module
    for part in path.split("."):
        value = getattr(value, part)
    return value


@pytest.mark.parametrize("path", RECORDS)
def test_function_carries_its_record(strings, twin, path):
    function = resolve(strings, path)
    name, qualname, first_line, parameters, further = RECORDS[path]
    assert function.__name__ == name
    assert function.__qualname__ == qualname
    assert function.__module__ == "vantorra.utils.strings"
    code = function.__code__
    assert isinstance(code, types.CodeType)
    assert (code.co_name, code.co_qualname, code.co_firstlineno) == (name, qualname, first_line)
    assert code.co_filename == os.path.join(os.path.dirname(strings.__file__), "strings.py")
    assert code.co_argcount == len(parameters)
    assert code.co_posonlyargcount == code.co_kwonlyargcount == 0
    assert code.co_varnames == parameters + further
    assert function.__kwdefaults__ is None
    assert function.__closure__ is None
    assert function.__globals__ is vars(strings)
    assert isinstance(function.__dict__, dict)
    # What the running version notes in co_flags for such a def (3.14 adds a
    # docstring and a method in a class body), and the docstring as the first
    # constant, which a function made from the code object takes as its doc.
    plain = resolve(twin(), path)
    assert hex(code.co_flags) == hex(plain.__code__.co_flags)
    assert types.FunctionType(code, {}).__doc__ == function.__doc__
    assert types.FunctionType(plain.__code__, {}).__doc__ == plain.__doc__


def test_defaults_and_annotations(strings):
    init = strings.UniCodeGenerator.__init__
    charset = string.ascii_uppercase + string.digits
    assert init.__defaults__ == (True, 6, charset, "-")
    assert init.__annotations__ == {
        "prefix_date": bool, "random_length": int, "charset": str, "separator": str,
    }  # fmt: skip
    generate = strings.UniCodeGenerator.generate
    assert generate.__defaults__ == (None,)
    assert generate.__annotations__ == {"date": strings.datetime.date, "return": str}
    import typing

    assert strings.json_dumps_bytes.__annotations__ == {
        "obj": typing.Dict[str, typing.Any], "return": bytes,
    }  # fmt: skip
    assert list(strings.json_loads_bytes.__annotations__) == ["b", "return"]
    assert strings.json_loads_bytes.__annotations__["return"] == typing.Dict[str, typing.Any]
    assert strings.json_dumps_bytes.__defaults__ is None


def test_class_is_plain(strings):
    cls = strings.UniCodeGenerator
    assert type(cls) is type and cls.__bases__ == (object,)
    assert cls.__qualname__ == cls.__name__ == "UniCodeGenerator"
    assert cls.__module__ == "vantorra.utils.strings"
    assert [k for k in vars(cls) if k in ("__module__", "__doc__", "__init__", "generate")] == [
        "__module__", "__doc__", "__init__", "generate",
    ]  # fmt: skip


def test_docstrings(strings):
    cls = strings.UniCodeGenerator
    class_doc = [line.rstrip() for line in inspect.getdoc(cls).splitlines()]
    assert class_doc == [
        "创建随机码，日期前缀 + 随机码",
        "",
        "可配置、使用 secrets 生成高强度随机码的编码生成类",
        "| 场景             | 参数示例                                        |",
        "|------------------|-------------------------------------------------|",
        "| 邀请码（短）     | `prefix_date=False, random_length=6`            |",
        "| 订单号（当天唯一）| `prefix_date=True, random_length=4`             |",
        "| URL 安全短码     | `charset=string.ascii_letters + string.digits`  |",
    ]
    init_doc = [line.strip() for line in inspect.getdoc(cls.__init__).splitlines()]
    assert init_doc == [
        "构建UniCodeGenerator实例",
        "",
        "Args:",
        "prefix_date (bool, optional): 是否使用日期前缀. Defaults to True.",
        "random_length (int, optional): 随机码长度. Defaults to 6.",
        "charset (str, optional): 随机码字符集，默认使用 Base36. "
        "Defaults to string.ascii_uppercase+string.digits.",
        "separator (str,optional): 前缀和随机码之间的分隔符,缺省为'-'",
        "",
        "Returns:",
        "UniCodeGenerator实例",
    ]
    # The blank line before Returns: is an indented one, as the text has it.
    assert "\n            \n        Returns:" in cls.__init__.__doc__
    generate_doc = [line.strip() for line in inspect.getdoc(cls.generate).splitlines()]
    assert generate_doc == [
        "创建唯一短码", "", "Args:", "date (datetime.date, optional): 日期对象. Defaults to None.",
        "", "Returns:", "str: 唯一短码字符串",
    ]  # fmt: skip
    assert strings.json_dumps_bytes.__doc__ == "将 dict 序列化为紧凑 UTF-8 JSON bytes。"
    assert strings.json_loads_bytes.__doc__ == "将 UTF-8 JSON bytes 解析为 dict，并进行基本类型校验。"
    rendered = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    for text in (
        "创建随机码",
        "构建UniCodeGenerator实例",
        "创建唯一短码",
        "generate(self, date: datetime.date = None) -> str",
    ):
        assert text in rendered


def test_signatures(strings):
    cls = strings.UniCodeGenerator
    charset = string.ascii_uppercase + string.digits
    expected_init = (
        f"(prefix_date: bool = True, random_length: int = 6, charset: str = '{charset}', "
        "separator: str = '-')"
    )
    assert str(inspect.signature(cls)) == expected_init
    assert str(inspect.signature(cls.__init__)) == "(self, " + expected_init[1:]
    assert str(inspect.signature(cls.generate)) == "(self, date: datetime.date = None) -> str"
    assert str(inspect.signature(cls().generate)) == "(date: datetime.date = None) -> str"
    assert str(inspect.signature(strings.json_dumps_bytes)) == ("(obj: Dict[str, Any]) -> bytes")
    assert str(inspect.signature(strings.json_loads_bytes)) == "(b: bytes) -> Dict[str, Any]"


def test_binding_to_instances(strings):
    cls = strings.UniCodeGenerator
    generate = vars(cls)["generate"]
    assert cls.generate is generate
    instance = cls()
    bound = instance.generate
    assert isinstance(bound, types.MethodType)
    assert bound.__func__ is generate and bound.__self__ is instance
    assert generate.__get__(None, cls) is generate
    assert repr(generate).startswith("<function UniCodeGenerator.generate at 0x")
    # The instance is not type-checked, as for a plain function.
    stand_in = types.SimpleNamespace(prefix_date=False, random_length=3, charset="x", separator="")
    assert cls.generate(stand_in) == "xxx"


@pytest.mark.thread_unsafe(reason="replaces __defaults__ of the functions the threads share")
def test_defaults_replaced_removed_and_restored_bind_as_they_stand(strings, restore_defaults):
    cls = strings.UniCodeGenerator
    restore_defaults(cls.__init__)
    made_with = cls.__init__.__defaults__
    settings = ("prefix_date", "random_length", "charset", "separator")

    def made():
        instance = cls()
        return tuple(getattr(instance, name) for name in settings)

    cls.__init__.__defaults__ = (False, 2, "XY", ":")
    assert made() == (False, 2, "XY", ":")
    cls.__init__.__defaults__ = None
    with pytest.raises(TypeError, match="missing 4 required positional arguments"):
        cls()
    cls.__init__.__defaults__ = made_with
    assert made() == made_with


@pytest.mark.thread_unsafe(reason="replaces __defaults__ of the functions the threads share")
def test_writable_attributes(strings, restore_defaults):
    generate = strings.UniCodeGenerator.generate
    restore_defaults(generate)
    instance = strings.UniCodeGenerator(prefix_date=True)
    generate.__defaults__ = (types.SimpleNamespace(strftime=lambda fmt: "D"),)
    assert instance.generate()[:2] == "D-"
    with pytest.raises(TypeError, match="__defaults__ must be set to a tuple object"):
        generate.__defaults__ = [None]
    with pytest.raises(TypeError, match="__kwdefaults__ must be set to a dict object"):
        generate.__kwdefaults__ = 1
    with pytest.raises(TypeError, match="__annotations__ must be set to a dict object"):
        generate.__annotations__ = 1
    with pytest.raises(TypeError, match="__name__ must be set to a string object"):
        generate.__name__ = 1
    with pytest.raises(AttributeError):
        generate.__code__ = generate.__code__
    generate.custom = 1
    assert generate.__dict__["custom"] == 1
    del generate.custom


def test_functions_pickle_by_reference(strings):
    for function in (strings.json_dumps_bytes, strings.UniCodeGenerator.generate):
        assert pickle.loads(pickle.dumps(function)) is function


def test_function_type_cannot_be_instantiated(strings):
    function_type = type(strings.json_dumps_bytes)
    with pytest.raises(TypeError):
        function_type()


@pytest.fixture
def restore_defaults():
    saved = []

    def remember(function):
        saved.append((function, function.__defaults__))

    yield remember
    for function, defaults in saved:
        function.__defaults__ = defaults


# Plain Python functions with the same parameters and qualified names: the
# interpreter's own argument binding is the reference for the module's.
class UniCodeGenerator:
    def __init__(self, prefix_date=True, random_length=6, charset="ABC", separator="-"):
        pass

    def generate(self, date=None):
        pass


def json_dumps_bytes(obj):
    pass


def json_loads_bytes(b):
    pass


def make_calls(target):
    """The wrong calls, each a function of (the class or module-like target)."""
    cls = target.UniCodeGenerator
    return {
        "too many for init": lambda: cls(1, 2, 3, 4, 5),
        "unexpected keyword": lambda: cls(bogus=1),
        "unexpected keyword after valid": lambda: cls(separator="", bogus=1, other=2),
        "multiple values": lambda: cls(1, prefix_date=2),
        "keywords before positional count": lambda: cls(1, 2, 3, 4, 5, 6, bogus=1),
        "multiple values before too many": lambda: cls(1, 2, 3, 4, 5, separator=1),
        "self as keyword": lambda: cls(self=1),
        "non-string keyword": lambda: cls(**{1: 2}),
        "unbound init without self": lambda: cls.__init__(),
        "unbound init via keywords": lambda: cls.__init__(prefix_date=1),
        "generate too many": lambda: cls.generate(1, 2, 3),
        "bound generate too many": lambda: object.__new__(cls).generate(1, 2),
        "generate missing self": lambda: cls.generate(),
        "generate missing self with keyword": lambda: cls.generate(date=None),
        "generate unexpected": lambda: cls.generate(1, when=2),
        "dumps missing": lambda: target.json_dumps_bytes(),
        "dumps too many": lambda: target.json_dumps_bytes(1, 2),
        "dumps multiple values": lambda: target.json_dumps_bytes(1, obj=2),
        "dumps unexpected before missing": lambda: target.json_dumps_bytes(data=1),
        "loads wrong keyword": lambda: target.json_loads_bytes(obj=b"{}"),
        "loads two too many": lambda: target.json_loads_bytes(b"{}", 1, 2),
    }


class PlainTarget:
    UniCodeGenerator = UniCodeGenerator
    json_dumps_bytes = staticmethod(json_dumps_bytes)
    json_loads_bytes = staticmethod(json_loads_bytes)


@pytest.mark.parametrize("case", list(make_calls(PlainTarget)))
def test_argument_binding_matches_python_functions(strings, case):
    with pytest.raises(TypeError) as expected:
        make_calls(PlainTarget)[case]()
    with pytest.raises(TypeError) as actual:
        make_calls(strings)[case]()
    assert str(actual.value) == str(expected.value)


@pytest.mark.thread_unsafe(reason="replaces __defaults__ of the functions the threads share")
@pytest.mark.parametrize(
    "defaults, call",
    [
        (None, lambda cls: cls()),
        (None, lambda cls: cls(1, charset="x")),
        ((), lambda cls: cls(1, 2)),
        ((1,), lambda cls: cls(1)),
        ((1, 2), lambda cls: cls(1, 2, 3, 4, 5)),
        ((1, 2, 3, 4, 5, 6), lambda cls: cls(1, 2, 3, 4, 5)),
        ((1, 2, 3, 4, 5, 6), lambda cls: cls(random_length=1, bogus=2)),
    ],
)
def test_binding_uses_the_current_defaults(strings, restore_defaults, defaults, call):
    plain_init = UniCodeGenerator.__init__
    module_init = strings.UniCodeGenerator.__init__
    restore_defaults(plain_init)
    restore_defaults(module_init)
    plain_init.__defaults__ = module_init.__defaults__ = defaults
    with pytest.raises(TypeError) as expected:
        call(UniCodeGenerator)
    with pytest.raises(TypeError) as actual:
        call(strings.UniCodeGenerator)
    assert str(actual.value) == str(expected.value)


@pytest.mark.thread_unsafe(reason="replaces __defaults__ of the functions the threads share")
def test_defaults_longer_than_the_parameters_align_with_the_last(strings, restore_defaults):
    init = strings.UniCodeGenerator.__init__
    restore_defaults(init)
    init.__defaults__ = ("unused", "p", "r", "c", "s")
    assert vars(strings.UniCodeGenerator()) == {
        "prefix_date": "p", "random_length": "r", "charset": "c", "separator": "s",
    }  # fmt: skip
    assert vars(strings.UniCodeGenerator(0, separator="/")) == {
        "prefix_date": 0, "random_length": "r", "charset": "c", "separator": "/",
    }  # fmt: skip


def test_keywords_may_be_equal_strings_that_are_not_interned(strings):
    key = "".join(["random", "_length"])
    assert vars(strings.UniCodeGenerator(**{key: 3}))["random_length"] == 3

    class Name(str):
        pass

    assert vars(strings.UniCodeGenerator(**{Name("separator"): "/"}))["separator"] == "/"


def plain_def(a: int = 1) -> str:
    """A plain function, the reference for what a function carries."""
    return str(a)


FUNCTION_PATHS = tuple(RECORDS)
# Attributes of the module's functions that a plain def does not list: the
# offsets the interpreter reads to call them and to find their dict and weak
# references.
OWN_ATTRIBUTES = {"__vectorcalloffset__", "__dictoffset__", "__weaklistoffset__"}


@pytest.mark.parametrize("path", FUNCTION_PATHS)
def test_functions_list_what_a_plain_def_lists(strings, path):
    function = resolve(strings, path)
    assert set(dir(function)) - OWN_ATTRIBUTES == set(dir(plain_def))


def attribute_outcome(function, operation):
    """What `operation(function)` gives: its result, or its exception's type and text."""
    try:
        value = operation(function)
    except Exception as error:  # every outcome is compared
        return ("raised", type(error), str(error))
    return ("returned", value if not callable(value) else "callable")


def set_attribute(name, value):
    return lambda function: setattr(function, name, value)


def delete_attribute(name):
    return lambda function: delattr(function, name)


# Sequences of operations, run on a module function and on a plain def.
ATTRIBUTE_SCENARIOS = {
    "doc deleted": [delete_attribute("__doc__"), lambda f: f.__doc__],
    "module deleted": [delete_attribute("__module__"), lambda f: f.__module__],
    "type params": [
        lambda f: getattr(f, "__type_params__", "absent"),
        set_attribute("__type_params__", [1]),
        delete_attribute("__type_params__"),
        set_attribute("__type_params__", ("T",)),
        lambda f: getattr(f, "__type_params__", "absent"),
    ],
    "annotate": [
        set_attribute("__annotations__", {"z": 0}),
        lambda f: getattr(f, "__annotate__", "absent"),
        set_attribute("__annotate__", 3),
        delete_attribute("__annotate__"),
        set_attribute("__annotate__", lambda fmt: {"x": fmt}),
        lambda f: f.__annotations__,
        lambda f: getattr(f, "__annotate__", "absent"),
        set_attribute("__annotations__", {"y": 2}),
        lambda f: getattr(f, "__annotate__", "absent"),
        set_attribute("__annotate__", lambda fmt: 5),
        lambda f: f.__annotations__,
        set_attribute("__annotate__", None),
        delete_attribute("__annotations__"),
        lambda f: f.__annotations__,
    ],
}


@pytest.mark.parametrize("scenario", ATTRIBUTE_SCENARIOS)
def test_attributes_behave_as_a_plain_def_does(fresh_module, scenario):
    module = fresh_module()

    def reference(a: int = 1) -> str:
        return str(a)

    operations = ATTRIBUTE_SCENARIOS[scenario]
    for operation in operations:
        expected = attribute_outcome(reference, operation)
        got = attribute_outcome(module.json_dumps_bytes, operation)
        assert got == expected, operation


@pytest.mark.parametrize("path", FUNCTION_PATHS)
def test_annotations_are_evaluated_when_defined(strings, twin, path):
    function = resolve(strings, path)
    if sys.version_info >= (3, 14):
        import annotationlib

        assert function.__annotate__ is None
        # The same as for a plain function whose annotations were set.
        reference = plain_def
        saved = reference.__annotations__
        try:
            reference.__annotations__ = dict(function.__annotations__)
            formats = annotationlib.Format.VALUE, annotationlib.Format.FORWARDREF, annotationlib.Format.STRING
            for format_ in formats:
                got = annotationlib.get_annotations(function, format=format_)
                assert got == annotationlib.get_annotations(reference, format=format_)
        finally:
            reference.__annotations__ = saved
    # What inspect reads is what it reads from the interpreted definition.
    assert inspect.get_annotations(function) == inspect.get_annotations(resolve(twin(), path))
    signature = inspect.signature(function)
    assert {
        name: parameter.annotation
        for name, parameter in signature.parameters.items()
        if parameter.annotation is not inspect.Parameter.empty
    } == {k: v for k, v in function.__annotations__.items() if k != "return"}
