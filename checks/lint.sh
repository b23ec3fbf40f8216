#!/usr/bin/env bash
# Source hygiene and typing: ruff (lint and format) for the Python, clang-format
# and clang-tidy for the C++, and the type stubs checked against the built
# module (mypy's stubtest) and used by a small example under mypy --strict.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
venv="${VANTORRA_LINT_VENV:-${TMPDIR:-/tmp}/vantorra-lint}"

if ! command -v clang-tidy > /dev/null || ! command -v clang-format > /dev/null; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-format clang-tidy > /dev/null
fi
python3 -m venv --clear "$venv"
# The postgres extra, so that mypy reads the ledger's PostgreSQL store against psycopg.
"$venv/bin/python" -m pip install -q -U pip ruff mypy "$root/standins" "$root[postgres]"

cd "$root"
echo "ruff"
"$venv/bin/ruff" check .
"$venv/bin/ruff" format --check .
echo "clang-format"
clang-format --dry-run -Werror utils/strings/*.cpp utils/strings/*.hpp
echo "clang-tidy"
build="$(mktemp -d)"
cmake -S utils/strings -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DPython_EXECUTABLE="$("$venv/bin/python" -c 'import sys; print(sys.executable)')" > /dev/null
# One file a process; the headers' own diagnostics are suppressed, and so is
# clang-tidy's count of them.
printf '%s\n' utils/strings/*.cpp | xargs -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet \
    2> >(grep -v "warnings generated" >&2)
echo "stubtest"
(cd "$build" && "$venv/bin/python" -m mypy.stubtest vantorra.utils.strings)
echo "mypy"
"$venv/bin/python" -m mypy --strict checks/typing_example.py src/vantorra_strings
