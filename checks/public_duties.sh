#!/usr/bin/env bash
# The public fallback for the interpreter's periodic duties (what a version
# the module was not checked on takes): a build with VANTORRA_PUBLIC_DUTIES=ON
# in its own virtual environment, and the tests of the duties against it. The
# test that needs the pending-work flag is skipped there, and only there.
#
#   checks/public_duties.sh [PYTHON]   (default: python3)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
python="${1:-python3}"
venv="${VANTORRA_PUBLIC_DUTIES_VENV:-${TMPDIR:-/tmp}/vantorra-public-duties}"

export VANTORRA_PUBLIC_DUTIES=ON VANTORRA_WERROR=ON
"$python" -m venv --clear "$venv"
"$venv/bin/python" -m pip install -q -U pip
"$venv/bin/python" -m pip install -q "$root/standins" "$root[test]"
cd "$root"
"$venv/bin/python" -m pytest -q -p no:cacheprovider -ra -m duties
