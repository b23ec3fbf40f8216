"""Drop-in check: the product wheel installed into an existing enclosing
`vantorra` distribution changes none of its files, in either install order,
and uninstalling either distribution leaves the other one whole.

    python3 checks/dropin.py PRODUCT.whl [--type-checkers]

The enclosing distribution is a small fake made here (`vantorra-core`): a
regular, typed package with `__init__.py` files, a `py.typed` marker at two
levels, a module of its own in `vantorra.utils`, and its own `md5` and
`b64encode`, whose results are recognisable. Every step runs in a fresh
virtual environment. With --type-checkers, mypy and basedpyright must resolve
the module's stub in that layout and in the stand-alone one (product beside
the test stand-ins).
"""

import argparse
import base64
import csv
import hashlib
import io
import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap
import venv
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
FAKE_NAME = "vantorra_core"
FAKE_FILES = {
    "vantorra/__init__.py": '"""vantorra: the enclosing package (fake)."""\nMARKER = "vantorra-core"\n',
    "vantorra/py.typed": "",
    "vantorra/utils/__init__.py": '"""vantorra.utils of the enclosing package."""\nOWNER = "vantorra-core"\n',
    "vantorra/utils/py.typed": "",
    "vantorra/utils/text.py": "def shout(text: str) -> str:\n    return text.upper()\n",
    "vantorra/security/__init__.py": '"""vantorra.security of the enclosing package."""\n',
    "vantorra/security/md5s.py": textwrap.dedent(
        """\
        import hashlib


        def md5(text, length=32, hex=True):
            if text is None:
                return False, None
            digest = hashlib.md5(str(text).encode()).hexdigest()
            return True, "core:" + (digest[8:24] if length == 16 else digest)
        """
    ),
    "vantorra/security/base64s.py": textwrap.dedent(
        """\
        import base64


        def b64encode(data):
            return "core:" + base64.b64encode(data).decode()
        """
    ),
}

TYPED_EXAMPLE = textwrap.dedent(
    """\
    from vantorra.utils.strings import UniCodeGenerator, json_loads_bytes

    code: str = UniCodeGenerator(random_length=4).generate()
    data = json_loads_bytes(b"{}")
    reveal_type(UniCodeGenerator.generate)
    wrong: int = UniCodeGenerator().generate()
    """
)


def record_hash(data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"sha256={digest}"


def build_fake_wheel(directory):
    """Writes the fake enclosing distribution's wheel and returns its path."""
    dist_info = f"{FAKE_NAME}-1.0.dist-info"
    files = dict(FAKE_FILES)
    files[f"{dist_info}/METADATA"] = "Metadata-Version: 2.1\nName: vantorra-core\nVersion: 1.0\n"
    files[f"{dist_info}/WHEEL"] = (
        "Wheel-Version: 1.0\nGenerator: dropin-check\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    )
    record = io.StringIO()
    writer = csv.writer(record, lineterminator="\n")
    for name, text in files.items():
        data = text.encode()
        writer.writerow([name, record_hash(data), len(data)])
    writer.writerow([f"{dist_info}/RECORD", "", ""])
    path = pathlib.Path(directory) / f"{FAKE_NAME}-1.0-py3-none-any.whl"
    with zipfile.ZipFile(path, "w") as archive:
        for name, text in files.items():
            archive.writestr(name, text)
        archive.writestr(f"{dist_info}/RECORD", record.getvalue())
    return path


class Env:
    """A fresh virtual environment and the commands run in it."""

    def __init__(self, directory):
        self.path = pathlib.Path(directory)
        venv.EnvBuilder(with_pip=True, clear=True).create(self.path)
        self.python = str(self.path / "bin" / "python")

    def run(self, *args, check=True):
        result = subprocess.run([self.python, *args], capture_output=True, text=True, cwd=self.path)
        if check and result.returncode != 0:
            raise SystemExit(f"failed: {args}\n{result.stdout}\n{result.stderr}")
        return result

    def pip(self, *args):
        return self.run("-m", "pip", "--disable-pip-version-check", "-q", *args)

    def site_packages(self):
        code = "import sysconfig; print(sysconfig.get_paths()['purelib'])"
        return pathlib.Path(self.run("-c", code).stdout.strip())

    def check_fake_intact(self):
        """Every file the fake's RECORD lists is there, byte for byte."""
        site = self.site_packages()
        record = site / f"{FAKE_NAME}-1.0.dist-info" / "RECORD"
        checked = 0
        for name, digest, _size in csv.reader(record.read_text().splitlines()):
            if not digest:
                continue
            data = (site / name).read_bytes()
            assert record_hash(data) == digest, f"{name} was changed"
            checked += 1
        assert checked >= len(FAKE_FILES), checked
        return checked

    def check_module_uses_the_fake(self):
        probe = (
            "import vantorra, vantorra.utils, vantorra.utils.strings as s, vantorra.utils.text\n"
            "assert vantorra.MARKER == 'vantorra-core' and vantorra.utils.OWNER == 'vantorra-core'\n"
            "assert s.md5('a')[1].startswith('core:') and s.b64encode(b'a') == 'core:YQ=='\n"
            "assert s.md5.__module__ == 'vantorra.security.md5s'\n"
            "print(s.UniCodeGenerator(random_length=4).generate())\n"
        )
        self.run("-c", probe)
        demo = self.run("-m", "vantorra_strings").stdout.splitlines()
        assert demo[1] == "MD5('hello world') -> core:5eb63bbbe01eeed093cb22bb8f5acdc3 (success=True)", demo
        assert demo[-1] == "Base64(None) -> core:Tm9uZQ==", demo


def check_install_orders(product, fake, scratch):
    for order in (("fake", "product"), ("product", "fake")):
        env = Env(scratch / f"env-{'-'.join(order)}")
        for which in order:
            env.pip("install", "--no-deps", str(fake if which == "fake" else product))
        checked = env.check_fake_intact()
        env.check_module_uses_the_fake()
        # Uninstalling the product leaves the fake whole and importable.
        env.pip("uninstall", "-y", "vantorra-utils-strings")
        env.check_fake_intact()
        env.run("-c", "import vantorra.utils.text, vantorra.security.md5s, vantorra.security.base64s")
        gone = env.run("-c", "import vantorra.utils.strings", check=False)
        assert "No module named 'vantorra.utils.strings'" in gone.stderr, gone.stderr
        print(f"{' then '.join(order)}: {checked} files of the fake intact; product uninstalled cleanly")

        # And the other way round: uninstalling the fake leaves the product.
        env.pip("install", "--no-deps", str(product))
        env.check_fake_intact()
        env.pip("uninstall", "-y", "vantorra-core")
        site = env.site_packages()
        assert not (site / "vantorra" / "__init__.py").exists()
        failed = env.run("-c", "import vantorra.utils.strings", check=False)
        assert failed.returncode != 0
        assert "ModuleNotFoundError: No module named 'vantorra.security'" in failed.stderr, failed.stderr
        assert 'File "' in failed.stderr and 'strings.py", line 27, in <module strings>' in failed.stderr
        env.run("-c", "import vantorra_strings")
        print(f"{' then '.join(order)}: fake uninstalled; the module reports its missing sibling")


def check_type_checkers(product, fake, scratch):
    layouts = {
        "enclosing package": [str(fake)],
        "stand-alone with stand-ins": [str(ROOT / "standins")],
    }
    for layout, first in layouts.items():
        env = Env(scratch / f"types-{layout.split()[0]}")
        env.pip("install", "--no-deps", *first, str(product))
        env.pip("install", "mypy", "basedpyright")
        example = env.path / "example.py"
        example.write_text(TYPED_EXAMPLE)
        mypy = env.run("-m", "mypy", "--strict", "--no-incremental", str(example), check=False)
        lines = mypy.stdout
        assert 'Revealed type is "def (self: vantorra.utils.strings.UniCodeGenerator, date:' in lines, lines
        assert 'assignment (expression has type "str", variable has type "int")' in lines, lines
        assert mypy.stdout.count("error:") == 1, lines
        pyright = subprocess.run(
            [str(env.path / "bin" / "basedpyright"), "--pythonpath", env.python, str(example)],
            capture_output=True,
            text=True,
            cwd=env.path,
        )
        out = pyright.stdout
        assert "(self: UniCodeGenerator, date: date | None = None) -> str" in out, out
        assert 'Type "str" is not assignable to declared type "int"' in out, out
        assert "reportMissingModuleSource" not in out and "reportMissingImports" not in out, out
        print(f"{layout}: mypy and basedpyright use the module's stub")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("wheel", type=pathlib.Path)
    parser.add_argument("--type-checkers", action="store_true")
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        scratch = pathlib.Path(directory)
        fake = build_fake_wheel(scratch)
        check_install_orders(options.wheel.resolve(), fake, scratch)
        if options.type_checkers:
            check_type_checkers(options.wheel.resolve(), fake, scratch)
    return 0


if __name__ == "__main__":
    os.environ.pop("PYTHONPATH", None)
    sys.exit(main())
