#!/usr/bin/env bash
# The module on each newer interpreter it supports: for every version given
# (default: 3.12 3.13), builds it with warnings as errors into a fresh virtual
# environment of that interpreter, runs the whole test suite there (which
# includes the comparison with the interpreted equivalent), the
# allocation-failure sweep, the leak hunt (allocated blocks: there is no debug
# build of these versions here), and mypy's stubtest of the stub against the built
# module. A version whose interpreter cannot be found fails the script.
#
#   checks/versions.sh [3.12 3.13 ...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
versions=("$@")
((${#versions[@]})) || versions=(3.12 3.13)

export VANTORRA_WERROR=ON
for version in "${versions[@]}"; do
    python="$("$root/checks/find_python.sh" "$version")"
    venv="${TMPDIR:-/tmp}/vantorra-py$version"
    echo "== Python $version: $("$python" --version) at $python"
    "$python" -m venv --clear "$venv"
    "$venv/bin/python" -m pip install -q -U pip
    "$venv/bin/python" -m pip install -q "$root/standins" "$root[test]" mypy
    (cd "$root" && "$venv/bin/python" -m pytest -q -p no:cacheprovider -ra)
    (cd "$root" && "$venv/bin/python" checks/nomemory.py)
    (cd "$root" && "$venv/bin/python" checks/refleak.py)
    (cd "$(mktemp -d)" && "$venv/bin/python" -m mypy.stubtest vantorra.utils.strings)
done
