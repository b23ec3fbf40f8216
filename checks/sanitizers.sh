#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer into
# a fresh virtual environment and runs the test suite under them, but for the
# command's own tests, which are pure Python (arguments replace that choice:
# checks/sanitizers.sh tests/ runs them all). Any report aborts the run, so
# the script fails. Leak detection is off: the interpreter keeps memory alive
# at exit by design; reference leaks are the job of checks/refleak.py.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
venv="${VANTORRA_SANITIZER_VENV:-${TMPDIR:-/tmp}/vantorra-sanitizers}"

python3 -m venv --clear "$venv"
"$venv/bin/python" -m pip install -q -U pip
"$venv/bin/python" -m pip install -q "$root/standins"
"$venv/bin/python" -m pip install -q "$root[test]" \
    -C cmake.build-type=Debug \
    -C "cmake.define.VANTORRA_EXTRA_FLAGS=-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"

(($#)) || set -- -m "not command"
asan_runtime="$(g++ -print-file-name=libasan.so)"
cd "$root"
LD_PRELOAD="$asan_runtime" \
PYTHONMALLOC=malloc \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@"
