#!/usr/bin/env bash
# The module on a free-threaded CPython 3.13, which no registry packages:
# built here from Debian's source package in the unstable chroot (see
# checks/chroot.sh), twice: --disable-gil, and the same with ThreadSanitizer.
# Both are kept in the chroot (so outside the checkout) and built again when
# missing. On them, with the GIL off:
#   - the whole test suite (which includes the check that importing the
#     module leaves the GIL off, with no warning);
#   - the suite under pytest-run-parallel, several threads per test, but
#     for the command's own tests (pure Python, marked command);
#   - the thread and concurrency tests under ThreadSanitizer: any report fails;
#   - a cp313t wheel, repaired by auditwheel, that installs and runs the
#     demonstration.
#
#   checks/free_threaded.sh [tests parallel tsan wheel]   (default: all four)
#   checks/free_threaded.sh bench      the threads benchmark (benchmarks/threads.py)
#
# Needs root. pip inside the chroot has no network: its wheels are downloaded
# on the host (hypothesis as its newest pure-Python release, since its newest
# wheels are built for the GIL interpreter only).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
version=3.13
stages=("$@")
((${#stages[@]})) || stages=(tests parallel tsan wheel)
# What the interpreters build with; bz2, lzma and sqlite3 for the plain one
# only (the command's tests read compressed files, its ledger keeps SQLite
# files; the sanitizer one runs the thread tests).
extra_modules=(libbz2-dev liblzma-dev libsqlite3-dev)
packages=(g++ make pkgconf xz-utils zlib1g-dev libffi-dev patchelf "${extra_modules[@]}")
# shellcheck source=checks/chroot.sh
source "$root/checks/chroot.sh"
ft_prefix="/opt/vantorra-python$version"t
tsan_prefix="/opt/vantorra-python$version"t-tsan
started=$SECONDS

# The newest source of python$version that the mirror still serves (the
# index can name versions whose files are gone), unpacked into /opt/src.
fetch_source() {
    local mirror candidate
    mirror="$(debian_mirror)"
    printf 'deb-src %s unstable main\ndeb-src %s trixie main\n' "$mirror" "$mirror" \
        > "$chroot_dir/etc/apt/sources.list.d/vantorra-sources.list"
    apt_in_chroot update
    rm -rf "$chroot_dir/opt/src"
    mkdir -p "$chroot_dir/opt/src"
    for candidate in $(in_chroot apt-cache showsrc "python$version" | awk '/^Version:/ {print $2}' | sort -Vru); do
        if in_chroot bash -c 'cd /opt/src && apt-get source --download-only -qq "$1" > /dev/null 2>&1' _ "python$version=$candidate"; then
            echo "python$version source: $candidate"
            tar -xf "$chroot_dir"/opt/src/*.orig.tar.* -C "$chroot_dir/opt/src"
            return 0
        fi
        rm -f "$chroot_dir"/opt/src/*
    done
    echo "no source of python$version could be downloaded" >&2
    return 1
}

# configure, make and make install into PREFIX, out of the source tree,
# without byte-compiling the library (the interpreter compiles what it
# imports anyway: PYTHON_FOR_BUILD=true makes that step of make install a
# no-op). The stamp holds KEY (the flags and what was built with): another
# key, another build.
build_interpreter() {
    local prefix="$1" key="$2" jobs="$3" log
    shift 3
    log="$cache/build-$(basename "$prefix").log"
    rm -rf "$chroot_dir$prefix"
    in_chroot bash -euo pipefail -c '
        prefix="$1" jobs="$2"
        shift 2
        build="/opt/src/build-$(basename "$prefix")"
        rm -rf "$build" && mkdir -p "$build" && cd "$build"
        /opt/src/Python-*/configure -q --prefix="$prefix" --with-ensurepip=no "$@"
        make -s -j"$jobs"
        make -s install PYTHON_FOR_BUILD=true
        cp /opt/src/Python-*/Tools/tsan/suppressions_free_threading.txt "$prefix/tsan-suppressions.txt"
        rm -rf "$build"
    ' _ "$prefix" "$jobs" "$@" > "$log" 2>&1 || { tail -30 "$log" >&2; return 1; }
    echo "$key" > "$chroot_dir$prefix/.vantorra-built"
}

# The plain one keeps the interpreter's test modules (_testcapi, for the
# allocation-failure tests) and has bz2, lzma and sqlite3; the sanitizer one, whose
# make install takes longest, goes without the test modules.
ft_flags=(--disable-gil)
tsan_flags=(--disable-gil --with-thread-sanitizer --disable-test-modules)
ft_key="${ft_flags[*]} with ${extra_modules[*]}"
tsan_key="${tsan_flags[*]}"
built() { [[ "$(cat "$chroot_dir$1/.vantorra-built" 2> /dev/null)" == "$2" ]]; }

# Both interpreters, when either is missing; one run builds them at a time.
build_interpreters() {
    built "$ft_prefix" "$ft_key" && built "$tsan_prefix" "$tsan_key" && return 0
    exec 8> "$cache/free-threaded.lock"
    flock -x 8
    local begun=$SECONDS half=$((($(nproc) + 1) / 2)) pids=() pid
    if ! built "$ft_prefix" "$ft_key" || ! built "$tsan_prefix" "$tsan_key"; then
        fetch_source
        if ! built "$ft_prefix" "$ft_key"; then
            build_interpreter "$ft_prefix" "$ft_key" "$half" "${ft_flags[@]}" &
            pids+=($!)
        fi
        if ! built "$tsan_prefix" "$tsan_key"; then
            build_interpreter "$tsan_prefix" "$tsan_key" "$half" "${tsan_flags[@]}" &
            pids+=($!)
        fi
        for pid in "${pids[@]}"; do wait "$pid"; done
        rm -rf "$chroot_dir/opt/src"
        echo "free-threaded interpreters built in $((SECONDS - begun)) s"
    fi
    flock -u 8
}

download_wheels() {
    local wheels="$chroot_dir/wheels-free-threaded"
    mkdir -p "$wheels"
    pip_download -d "$wheels" scikit-build-core cmake ninja build auditwheel setuptools
    pip_download -d "$wheels" --only-binary=:all: --python-version "$version" --implementation py \
        --abi none --platform any pytest pytest-run-parallel hypothesis
}

chroot_enter
build_interpreters
download_wheels
chroot_run_folder "$root"

in_chroot VANTORRA_WERROR=ON PIP_NO_INDEX=1 PIP_FIND_LINKS=/wheels-free-threaded PIP_DISABLE_PIP_VERSION_CHECK=1 \
    PIP_USE_DEPRECATED=legacy-certs PYTHON_GIL=0 "TMPDIR=$run_in_chroot" "RUN=$run_in_chroot" \
    FT="$ft_prefix/bin/python$version"t TSAN="$tsan_prefix/bin/python$version"t \
    TSAN_SUPPRESSIONS="$tsan_prefix/tsan-suppressions.txt" bash -euo pipefail -c '
    cd "$RUN/src"
    venv="$RUN/venv"
    echo "== $("$FT" -VV)"
    "$FT" -m venv "$venv"
    "$venv/bin/python" -m pip install -q ./standins ".[test]" pytest-run-parallel
    for stage in "$@"; do
        begun=$SECONDS
        case "$stage" in
        tests)
            echo "-- the test suite, GIL off"
            "$venv/bin/python" -m pytest -q -p no:cacheprovider -p no:run-parallel
            ;;
        parallel)
            echo "-- the test suite under pytest-run-parallel, 4 threads per test, but for the tests marked command"
            "$venv/bin/python" -m pytest -q -p no:cacheprovider --parallel-threads=4 -m "not command"
            ;;
        tsan)
            echo "-- ThreadSanitizer: the tests marked threads"
            # Both interpreters have the same ABI: the plain one installs (pip
            # under the sanitizer takes minutes), the sanitizer one runs.
            site="$RUN/site-tsan"
            "$venv/bin/python" -m pip install -q --no-compile --target "$site" ./standins ".[test]" \
                -C cmake.build-type=RelWithDebInfo "-C" "cmake.define.VANTORRA_EXTRA_FLAGS=-fsanitize=thread"
            # Reports go to files (pytest would capture them with the tests
            # output); any report fails the run.
            status=0
            cat "$TSAN_SUPPRESSIONS" checks/tsan_suppressions.txt > "$RUN/tsan-suppressions.txt"
            PYTHONPATH="$site" TSAN_OPTIONS="suppressions=$RUN/tsan-suppressions.txt:halt_on_error=0:exitcode=66:log_path=$RUN/tsan" \
                "$TSAN" -m pytest -q -p no:cacheprovider -m threads $(grep -l "pytest.mark.threads" tests/test_*.py) ||
                status=$?
            if compgen -G "$RUN/tsan.*" > /dev/null; then
                cat "$RUN"/tsan.*
                status=66
            fi
            ((status == 0))
            ;;
        wheel)
            echo "-- cp313t wheel"
            out="$RUN/wheel"
            "$venv/bin/python" -m pip install -q build auditwheel
            mkdir -p "$out"
            "$venv/bin/python" -m build -q --wheel --outdir "$out/dist" . > "$out/build.log" 2>&1 ||
                { cat "$out/build.log" >&2; exit 1; }
            "$venv/bin/auditwheel" repair --wheel-dir "$out/repaired" "$out"/dist/*.whl > "$out/auditwheel.log" 2>&1 ||
                { cat "$out/auditwheel.log" >&2; exit 1; }
            repaired="$(ls "$out"/repaired/*.whl)"
            case "$(basename "$repaired")" in
                *-cp313-cp313t-manylinux*) echo "auditwheel: $(basename "$repaired")" ;;
                *) echo "auditwheel gave no cp313t manylinux wheel: $repaired" >&2; exit 1 ;;
            esac
            "$FT" -m venv "$out/env"
            "$out/env/bin/python" -m pip install -q ./standins "$repaired"
            (cd "$out" && "$out/env/bin/python" -m vantorra_strings |
                grep -q "^MD5(.hello world.) -> 5eb63bbbe01eeed093cb22bb8f5acdc3 (success=True)$")
            echo "repaired wheel installed beside the stand-ins: the demonstration runs"
            ;;
        bench)
            echo "-- the threads benchmark, GIL off"
            "$venv/bin/python" benchmarks/threads.py
            ;;
        *) echo "unknown stage: $stage" >&2; exit 2 ;;
        esac
        echo "($stage: $((SECONDS - begun)) s)"
    done
' _ "${stages[@]}"
echo "free-threaded stage: $((SECONDS - started)) s"
