#!/usr/bin/env bash
# Builds the extension for coverage-guided fuzzing (clang, libFuzzer
# instrumentation, AddressSanitizer) into a fresh virtual environment with
# atheris, then fuzzes json_loads_bytes and generate for a bounded time each.
# A crash or an unexpected exception fails the script and leaves the input in
# the scratch directory it names.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
venv="${VANTORRA_FUZZ_VENV:-${TMPDIR:-/tmp}/vantorra-fuzz}"

if ! command -v clang++ > /dev/null; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang > /dev/null
fi
python3 -m venv --clear "$venv"
"$venv/bin/python" -m pip install -q -U pip atheris
"$venv/bin/python" -m pip install -q "$root/standins"
CC=clang CXX=clang++ "$venv/bin/python" -m pip install -q "$root" \
    -C "cmake.define.VANTORRA_EXTRA_FLAGS=-fsanitize=address,fuzzer-no-link"

runtime="$("$venv/bin/python" -c 'import atheris; print(atheris.path())')/asan_with_fuzzer.so"
artifacts="$(mktemp -d)"
cd "$artifacts"
shopt -s nullglob
for target in json_loads generate; do
    LD_PRELOAD="$runtime" PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 \
        "$venv/bin/python" "$root/checks/fuzz.py" "$target" --seconds "$seconds" 2>&1 \
        | grep -E "^(INFO: Loaded|Done|stat::number_of_executed_units|stat::new_units_added)|ERROR|Traceback|Error" || true
    found=(crash-* leak-* timeout-* oom-*)
    if ((${#found[@]})); then
        echo "fuzzing $target found failing inputs in $artifacts: ${found[*]}" >&2
        exit 1
    fi
done
