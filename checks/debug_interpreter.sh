#!/usr/bin/env bash
# Builds the extension against Debian's debug interpreter (python3.11-dbg) and
# runs, there, the reference-leak hunt and the test suite but for the
# command's own tests, which are pure Python (the debug interpreter checks
# its own invariants and uses its debug allocator).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
venv="${VANTORRA_DEBUG_VENV:-${TMPDIR:-/tmp}/vantorra-debug}"

if ! command -v python3.11-dbg > /dev/null; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3.11-dbg python3.11-venv > /dev/null
fi
python3.11-dbg -m venv --clear "$venv"
"$venv/bin/python" -m pip install -q -U pip
"$venv/bin/python" -m pip install -q "$root/standins" "$root[test]" -C cmake.build-type=Debug

cd "$root"
"$venv/bin/python" checks/refleak.py
"$venv/bin/python" -m pytest -q -p no:cacheprovider -m "not command"
