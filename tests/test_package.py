"""The installed package, the module's load sequence and its namespace."""

import base64
import builtins
import datetime
import hashlib
import importlib
import importlib.util
import json
import os
import secrets
import shutil
import string
import subprocess
import sys
import sysconfig
import traceback
import typing

import pytest

from conftest import module_entries
from shared_helpers import fake_module, modules_replaced

pytestmark = pytest.mark.thread_unsafe(reason="swaps entries of sys.modules, which every thread sees")


def test_imports_the_installed_extension_not_the_source_tree(strings):
    site_packages = os.path.realpath(sysconfig.get_paths()["purelib"])
    path = os.path.realpath(strings.__file__)
    assert path.startswith(site_packages + os.sep)
    assert path.endswith(sysconfig.get_config_var("EXT_SUFFIX"))
    package_dir = os.path.dirname(path)
    # Nothing beside the extension can shadow it at import.
    assert not os.path.exists(os.path.join(package_dir, "strings.py"))
    assert not os.path.isdir(os.path.join(package_dir, "strings"))


def test_exports_only_the_module_entry_point(strings):
    output = subprocess.run(["nm", "-D", "--defined-only", strings.__file__], capture_output=True, text=True)
    if output.returncode != 0:
        pytest.skip("nm is not available")
    exported = [line.split()[-1] for line in output.stdout.splitlines() if " T " in line]
    assert exported == ["PyInit_strings"]


def test_namespace_holds_the_names_in_binding_order(strings, fresh_module):
    names = [name for name in vars(fresh_module()) if not name.startswith("__")]
    assert names == [
        "hashlib", "base64", "datetime", "json", "secrets", "string",
        "Any", "Dict", "Optional", "b64encode", "md5",
        "UniCodeGenerator", "json_dumps_bytes", "json_loads_bytes",
    ]  # fmt: skip
    assert strings.hashlib is hashlib and strings.base64 is base64
    assert strings.datetime is datetime and strings.json is json
    assert strings.secrets is secrets and strings.string is string
    assert strings.Any is typing.Any and strings.Dict is typing.Dict
    assert strings.Optional is typing.Optional
    from vantorra.security.base64s import b64encode
    from vantorra.security.md5s import md5

    assert strings.b64encode is b64encode and strings.md5 is md5
    assert not hasattr(strings, "typing")


def test_module_name_and_docstring(strings):
    assert strings.__name__ == "vantorra.utils.strings"
    assert strings.__spec__.name == "vantorra.utils.strings"
    lines = strings.__doc__.splitlines()
    description = lines.index("### Description: 文本摘要与编码基础工具函数")
    assert lines[description + 1 :] == [
        "提供以下功能：",
        "1. get_md5(text, length=32, hex=True)     —— 支持 16/32 位输出、是否十六进制显示",
        "2. get_base64(text, encoding='utf-8')     —— 文本转 Base64 字符串",
        "所有函数返回值格式统一为: (成功标志: bool, 结果字符串或 None)",
    ]
    banner = lines[:description]
    rulers = [i for i, line in enumerate(banner) if line and set(line) == {"*"}]
    assert len(rulers) == 2


def test_normal_import_prints_nothing():
    code = "import vantorra.utils.strings as m; assert m.__name__ == 'vantorra.utils.strings'"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "" and result.stderr == ""


def test_two_module_objects_are_independent(strings, fresh_module):
    other = fresh_module()
    assert other is not strings
    assert other.UniCodeGenerator is not strings.UniCodeGenerator
    other.secrets = fake_module("secrets", choice=lambda charset: "Z")
    assert other.UniCodeGenerator(prefix_date=False).generate() == "ZZZZZZ"
    assert strings.UniCodeGenerator(prefix_date=False, charset="A").generate() == "AAAAAA"
    # The class and functions of each module object resolve names in their own namespace.
    assert other.UniCodeGenerator.generate.__globals__ is vars(other)
    assert strings.json_dumps_bytes.__globals__ is vars(strings)


@pytest.mark.parametrize(
    "missing, line",
    [
        ("hashlib", 19), ("base64", 20), ("datetime", 21), ("json", 22),
        ("secrets", 23), ("string", 24), ("typing", 25),
        ("vantorra.security.base64s", 27), ("vantorra.security.md5s", 28),
    ],
)  # fmt: skip
def test_a_module_that_cannot_be_imported_stops_the_load(fresh_module, missing, line):
    with pytest.raises(ModuleNotFoundError) as caught:
        fresh_module(replaced={missing: None})
    assert module_entries(caught.value) == [("<module strings>", line)]


def test_load_stops_at_the_failing_step_and_keeps_what_was_bound(fresh_module):
    module = fresh_module(execute=False)
    spec = module.__spec__
    with modules_replaced({"vantorra.security.md5s": None}), pytest.raises(ModuleNotFoundError):
        spec.loader.exec_module(module)
    namespace = vars(module)
    assert "b64encode" in namespace and "json" in namespace
    assert "md5" not in namespace and "UniCodeGenerator" not in namespace


@pytest.mark.parametrize(
    "sibling, attribute, line",
    [("vantorra.security.md5s", "md5", 28), ("vantorra.security.base64s", "b64encode", 27)],
)
def test_a_missing_sibling_function_raises_import_error(fresh_module, sibling, attribute, line):
    stand_in = fake_module(sibling, __file__="/nowhere/stand_in.py")
    with pytest.raises(ImportError) as caught:
        fresh_module(replaced={sibling: stand_in})
    assert type(caught.value) is ImportError
    assert str(caught.value) == (f"cannot import name '{attribute}' from '{sibling}' (/nowhere/stand_in.py)")
    assert caught.value.name == sibling
    assert module_entries(caught.value) == [("<module strings>", line)]


def test_missing_sibling_function_without_a_file_says_unknown_location(fresh_module):
    stand_in = fake_module("vantorra.security.md5s")
    with pytest.raises(
        ImportError,
        match=r"^cannot import name 'md5' from "
        r"'vantorra.security.md5s' \(unknown location\)$",
    ):
        fresh_module(replaced={"vantorra.security.md5s": stand_in})


def test_a_missing_typing_name_stops_the_load_at_its_line(fresh_module):
    stand_in = fake_module("typing", Any=typing.Any, Dict=typing.Dict)
    with pytest.raises(ImportError, match="cannot import name 'Optional' from 'typing'") as caught:
        fresh_module(replaced={"typing": stand_in})
    assert module_entries(caught.value) == [("<module strings>", 25)]


def test_standard_modules_are_imported_through_the_builtin_import(monkeypatch, fresh_module):
    seen = []
    original = builtins.__import__

    def recording_import(name, globals=None, locals=None, fromlist=(), level=0):
        seen.append((name, fromlist, level, globals is not None and "__name__" in globals))
        return original(name, globals, locals, fromlist, level)

    monkeypatch.setattr(builtins, "__import__", recording_import)
    fresh_module()
    assert seen == [
        ("hashlib", None, 0, True), ("base64", None, 0, True),
        ("datetime", None, 0, True), ("json", None, 0, True),
        ("secrets", None, 0, True), ("string", None, 0, True),
        ("vantorra.security.base64s", ("b64encode",), 0, True),
        ("vantorra.security.md5s", ("md5",), 0, True),
    ]  # fmt: skip


def test_failed_import_removes_its_own_sys_modules_entry(fresh_module):
    """An ordinary import that fails leaves no entry behind under its name."""
    module = fresh_module(name="vantorra_failing_probe", execute=False)
    sys.modules["vantorra_failing_probe"] = module
    with modules_replaced({"vantorra.security.md5s": None}), pytest.raises(ModuleNotFoundError):
        module.__spec__.loader.exec_module(module)
    assert "vantorra_failing_probe" not in sys.modules


def test_failed_load_under_a_borrowed_name_leaves_that_entry_alone(fresh_module):
    """Run as __main__, a failing load must not delete the real __main__ module."""
    main_module = sys.modules["__main__"]
    with pytest.raises(ModuleNotFoundError):
        fresh_module(name="__main__", replaced={"vantorra.security.md5s": None})
    assert sys.modules["__main__"] is main_module


class UnsubscriptableDict:
    def __getitem__(self, item):
        raise LookupError("no subscript")


@pytest.mark.parametrize(
    "name, stand_in, error, entries",
    [
        # The default character set reads the module global `string` while the
        # class body runs; a binding that lacks ascii_uppercase fails there.
        (
            "string",
            fake_module("string", digits="0123456789"),
            AttributeError,
            [("<module strings>", 30), ("UniCodeGenerator", 45)],
        ),
        # generate's annotation reads datetime.date.
        (
            "datetime",
            fake_module("datetime"),
            AttributeError,
            [("<module strings>", 30), ("UniCodeGenerator", 65)],
        ),
        # The JSON functions' annotations subscript typing.Dict.
        (
            "typing",
            fake_module("typing", Any=typing.Any, Dict=UnsubscriptableDict(), Optional=typing.Optional),
            LookupError,
            [("<module strings>", 88)],
        ),
    ],
    ids=["class body", "generate annotation", "json annotations"],
)
def test_a_failure_while_the_body_runs_is_reported_at_its_lines(fresh_module, name, stand_in, error, entries):
    with pytest.raises(error) as caught:
        fresh_module(replaced={name: stand_in})
    assert module_entries(caught.value) == entries


def test_module_body_entry_carries_its_record(fresh_module):
    with pytest.raises(ModuleNotFoundError) as caught:
        fresh_module(replaced={"json": None})
    tb = caught.value.__traceback__
    while tb.tb_next is not None and tb.tb_frame.f_code.co_name != "<module strings>":
        tb = tb.tb_next
    code = tb.tb_frame.f_code
    assert code.co_name == code.co_qualname == "<module strings>"
    assert code.co_firstlineno == 1
    assert os.path.basename(code.co_filename) == "strings.py"
    assert tb.tb_lineno == 22


def test_installs_no_file_an_enclosing_package_could_own():
    """The distribution's files: the module and its stub in vantorra/utils/, a
    partial stub package, and its own top-level package; no __init__.py or
    py.typed of the enclosing package, no stand-in."""
    from importlib import metadata

    files = [str(path) for path in metadata.files("vantorra-utils-strings")]
    product = [name for name in files if ".dist-info/" not in name and "__pycache__" not in name]
    under_vantorra = sorted(name for name in product if name.startswith("vantorra/"))
    assert len(under_vantorra) == 2, under_vantorra
    assert under_vantorra[0].startswith("vantorra/utils/strings.cpython-")
    assert under_vantorra[1] == "vantorra/utils/strings.pyi"
    others = {name.split("/")[0] for name in product if not name.startswith("vantorra/")}
    assert others <= {"vantorra-stubs", "vantorra_strings", "..", "bin"}, others
    files = metadata.files("vantorra-utils-strings")
    stub_marker = next(path for path in files if str(path) == "vantorra-stubs/py.typed")
    assert stub_marker.read_text() == "partial\n"


def test_vantorra_is_a_namespace_package_on_the_product_side():
    import vantorra
    import vantorra.utils

    # With only the product and the stand-ins installed, nobody owns an
    # __init__.py, so both are PEP 420 namespace packages.
    assert getattr(vantorra, "__file__", None) is None
    assert getattr(vantorra.utils, "__file__", None) is None


def test_loads_from_a_folder_whose_path_is_not_utf8(strings, tmp_path):
    # The interpreter gives such a path as a surrogate-escaped str.
    folder = tmp_path / os.fsdecode(b"caf\xe9")
    folder.mkdir()
    # Some interpreters (3.12, 3.13) cannot create any extension module from
    # such a folder: a standard one, copied there, tells.
    for name in ("array", "_bisect", "_json", "_struct", "_csv", "_codecs_tw", "_codecs_kr"):
        standard = importlib.import_module(name)
        if getattr(standard, "__file__", None):
            control = folder / os.path.basename(standard.__file__)
            shutil.copyfile(standard.__file__, control)
            try:
                importlib.util.module_from_spec(importlib.util.spec_from_file_location(name, control))
            except UnicodeEncodeError:
                pytest.skip("this interpreter loads no extension module from a path that is not UTF-8")
            break
    copy = folder / os.path.basename(strings.__file__)
    shutil.copyfile(strings.__file__, copy)
    spec = importlib.util.spec_from_file_location("vantorra.utils.strings", copy)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    assert module.__file__ == str(copy)
    expected = os.path.join(str(folder), "strings.py")
    assert module.UniCodeGenerator.generate.__code__.co_filename == expected
    with pytest.raises(ValueError) as caught:
        module.json_loads_bytes(b"[]")
    assert [entry.filename for entry in traceback.extract_tb(caught.value.__traceback__)][-1] == expected
    assert module.UniCodeGenerator(prefix_date=False, charset="Q").generate() == "QQQQQQ"
