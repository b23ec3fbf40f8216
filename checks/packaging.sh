#!/usr/bin/env bash
# Builds the sdist and the wheel with `python -m build`, checks what the wheel
# holds, checks that the wheel built from the sdist matches one built from the
# tree, then installs the wheel into a fresh virtual environment and runs the
# demonstration command and a smoke test there.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"

python3 -m venv "$work/build-env"
"$work/build-env/bin/python" -m pip install -q -U pip build
"$work/build-env/bin/python" -m build --outdir "$work/dist" "$root"          # sdist, then a wheel from it
"$work/build-env/bin/python" -m build --wheel --outdir "$work/direct" "$root" # a wheel from the tree

"$work/build-env/bin/python" - "$work/dist" "$work/direct" <<'PY'
import hashlib, pathlib, subprocess, sys, zipfile

from_sdist, from_tree = (next(pathlib.Path(d).glob("*.whl")) for d in sys.argv[1:3])
assert list(pathlib.Path(sys.argv[1]).glob("*.tar.gz")), "no sdist"

def contents(wheel):
    with zipfile.ZipFile(wheel) as archive:
        return {
            name: hashlib.sha256(archive.read(name)).hexdigest()
            for name in archive.namelist()
            if not name.endswith((".so", "RECORD"))
        }, sorted(n for n in archive.namelist() if n.endswith(".so"))

files, shared = contents(from_sdist)
assert (files, shared) == contents(from_tree), "the sdist does not build the same wheel"
names = set(files) | set(shared)
required = {"vantorra/utils/strings.pyi", "vantorra/utils/py.typed", "vantorra/utils/__main__.py",
            "vantorra/security/md5s.py", "vantorra/security/base64s.py"}
assert required <= names, required - names
assert len(shared) == 1 and shared[0].startswith("vantorra/utils/strings."), shared
assert not any(n.endswith((".cpp", ".hpp", "CMakeLists.txt")) for n in names), "sources in the wheel"
print(f"wheel {from_sdist.name}: {len(names)} files, same from sdist and tree")
PY

python3 -m venv "$work/install-env"
"$work/install-env/bin/python" -m pip install -q "$work"/dist/*.whl
cd "$work"
"$work/install-env/bin/python" -m vantorra.utils > demo.txt
grep -q "^MD5('hello world') -> 5eb63bbbe01eeed093cb22bb8f5acdc3 (success=True)$" demo.txt
"$work/install-env/bin/python" "$root/checks/typing_example.py"
echo "installed wheel: import, demonstration and smoke test pass"
