#!/usr/bin/env bash
# The module on CPython 3.14 and 3.15, which neither pyenv nor the host's
# Debian release has: Debian's unstable suite has them, installed into a
# chroot kept in a cache folder outside the checkout (made anew when missing
# or incomplete). For each version: a warnings-as-errors build in a fresh
# virtual environment, the whole test suite, the allocation-failure sweep,
# stubtest, the reference-leak hunt on that version's debug interpreter, and
# a wheel repaired by auditwheel that installs and runs the demonstration.
#
#   checks/newer_pythons.sh [3.14 3.15 ...]
#   checks/newer_pythons.sh --bench [3.14 3.15 ...]   the full benchmark instead, its
#                                                     figures kept in docs/benchmarks.json
#
# Needs root (debootstrap, chroot, mounts). pip inside the chroot has no
# network: the wheels it installs are downloaded on the host first.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bench=0
if [[ "${1:-}" == "--bench" ]]; then
    bench=1
    shift
fi
versions=("$@")
((${#versions[@]})) || versions=(3.14 3.15)
packages=(g++ git patchelf valgrind)
for version in "${versions[@]}"; do
    packages+=("python$version-dev" "python$version-venv" "python$version-dbg")
done
# shellcheck source=checks/chroot.sh
source "$root/checks/chroot.sh"

download_wheels() {
    local wheels="$chroot_dir/wheels" version
    mkdir -p "$wheels"
    # The build backend and its tools: pure Python or any-Python binaries.
    pip_download -d "$wheels" scikit-build-core cmake ninja build auditwheel setuptools
    for version in "${versions[@]}"; do
        pip_download -d "$wheels" --python-version "$version" --only-binary=:all: \
            pytest hypothesis mypy pip Cython
    done
}

chroot_enter
download_wheels
chroot_run_folder "$root"

export_env=(VANTORRA_WERROR=ON PIP_NO_INDEX=1 PIP_FIND_LINKS=/wheels PIP_DISABLE_PIP_VERSION_CHECK=1
    "TMPDIR=$run_in_chroot" "RUN=$run_in_chroot")
if ((bench)); then
    for version in "${versions[@]}"; do
        echo "== Python $version: $(in_chroot "python$version" --version), benchmark"
        in_chroot "${export_env[@]}" bash -euo pipefail -c '
            venv="$RUN/bench-$1"
            cd "$RUN/src"
            "python$1" -m venv --clear "$venv"
            "$venv/bin/python" -m pip install -q ./standins . Cython
            "$venv/bin/python" benchmarks/run.py --results "$RUN/results-$1.json" --no-render
        ' _ "$version"
        # The figures join the checkout's kept results, and the chart and tables are drawn anew.
        python3 "$root/benchmarks/report.py" --merge "$run_dir/results-$version.json"
    done
    exit 0
fi

for version in "${versions[@]}"; do
    echo "== Python $version: $(in_chroot "python$version" --version)"
    in_chroot "${export_env[@]}" bash -euo pipefail -c '
        version="$1"
        cd "$RUN/src"
        venv="$RUN/venv-$version"
        "python$version" -m venv --clear "$venv"
        "$venv/bin/python" -m pip install -q -U pip
        "$venv/bin/python" -m pip install -q ./standins ".[test]" mypy
        "$venv/bin/python" -m pytest -q -p no:cacheprovider -ra
        "$venv/bin/python" checks/nomemory.py
        (cd "$(mktemp -d)" && "$venv/bin/python" -m mypy.stubtest vantorra.utils.strings)

        echo "-- debug interpreter: reference leaks"
        dbg="$RUN/venv-$version-dbg"
        "python$version-dbg" -m venv --clear "$dbg"
        "$dbg/bin/python" -m pip install -q ./standins ".[test]" -C cmake.build-type=Debug
        "$dbg/bin/python" checks/refleak.py

        echo "-- wheel"
        out="$RUN/wheel-$version"
        rm -rf "$out"
        "$venv/bin/python" -m pip install -q build auditwheel
        "$venv/bin/python" -m build -q --wheel --outdir "$out/dist" . > /dev/null
        "$venv/bin/auditwheel" repair --wheel-dir "$out/repaired" "$out"/dist/*.whl > "$out/auditwheel.log" 2>&1 ||
            { cat "$out/auditwheel.log" >&2; exit 1; }
        repaired="$(ls "$out"/repaired/*.whl)"
        case "$(basename "$repaired")" in
            *manylinux_*) echo "auditwheel: $(basename "$repaired")" ;;
            *) echo "auditwheel gave no manylinux tag: $repaired" >&2; exit 1 ;;
        esac
        "python$version" -m venv --clear "$out/env"
        "$out/env/bin/python" -m pip install -q ./standins "$repaired"
        (cd "$out" && "$out/env/bin/python" -m vantorra_strings | grep -q "^MD5(.hello world.) -> 5eb63bbbe01eeed093cb22bb8f5acdc3 (success=True)$")
        echo "repaired wheel installed beside the stand-ins: the demonstration runs"
    ' _ "$version"
done
