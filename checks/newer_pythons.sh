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
cache="${VANTORRA_CHROOT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vantorra}"
chroot_dir="$cache/sid"
stamp="$chroot_dir/.vantorra-complete"
packages=(g++ git patchelf valgrind)
for version in "${versions[@]}"; do
    packages+=("python$version-dev" "python$version-venv" "python$version-dbg")
done

# The Debian mirror the host's own apt configuration names (deb822 sources
# first, then the one-line form); no host name is written here.
debian_mirror() {
    local uri
    uri="$(awk '/^URIs:/ && $2 ~ /\/debian\/?$/ {print $2; exit}' /etc/apt/sources.list.d/*.sources 2> /dev/null || true)"
    if [[ -z "$uri" ]]; then
        uri="$(awk '$1 == "deb" && $2 ~ /\/debian\/?$/ {print $2; exit}' /etc/apt/sources.list 2> /dev/null || true)"
    fi
    [[ -n "$uri" ]] || { echo "no Debian mirror in the apt configuration" >&2; return 1; }
    echo "$uri"
}

in_chroot() { chroot "$chroot_dir" /usr/bin/env -i HOME=/root PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 "$@"; }
apt_in_chroot() {
    in_chroot DEBIAN_FRONTEND=noninteractive apt-get -o Acquire::Check-Valid-Until=false -o APT::Install-Recommends=false -qq "$@"
}

# Several checks (from several checkouts) may use the chroot at once: each
# holds a shared lock on it while it runs, and making it anew, or taking its
# mounts down, needs the lock alone.
mkdir -p "$cache"
exec 9> "$cache/sid.lock"
flock -s 9
unmount_all() {
    local path
    for path in "$chroot_dir/dev/pts" "$chroot_dir/dev" "$chroot_dir/proc"; do
        mountpoint -q "$path" 2> /dev/null && umount -l "$path" 2> /dev/null || true
    done
}
# The last user out takes the mounts down.
leave_chroot() {
    if flock -x -n 9; then unmount_all; fi
    [[ -z "${run_dir:-}" ]] || rm -rf "$run_dir"
}
trap leave_chroot EXIT
mount_in_chroot() {
    mountpoint -q "$chroot_dir/proc" || mount -t proc proc "$chroot_dir/proc"
    mountpoint -q "$chroot_dir/dev" || mount --bind /dev "$chroot_dir/dev"
    mountpoint -q "$chroot_dir/dev/pts" || mount --bind /dev/pts "$chroot_dir/dev/pts"
}

make_chroot() {
    echo "== making the unstable chroot in $chroot_dir"
    command -v debootstrap > /dev/null || {
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap > /dev/null
    }
    # A finished debootstrap leaves no debootstrap/ folder behind; an
    # unfinished one is made anew.
    if [[ ! -f "$chroot_dir/etc/debian_version" || -d "$chroot_dir/debootstrap" ]]; then
        unmount_all
        rm -rf "$chroot_dir"
        mkdir -p "$cache"
        local mirror
        mirror="$(debian_mirror)"
        debootstrap --variant=minbase sid "$chroot_dir" "$mirror" > "$cache/debootstrap.log" 2>&1 ||
            { tail -20 "$cache/debootstrap.log" >&2; return 1; }
    fi
    cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf" 2> /dev/null || true
    mount_in_chroot
    apt_in_chroot update
    apt_in_chroot install -y "${packages[@]}" > /dev/null
    printf '%s\n' "${packages[@]}" > "$stamp"
}

# The chroot is complete when it was finished for (at least) these packages.
chroot_complete() {
    [[ -f "$stamp" ]] || return 1
    local package
    for package in "${packages[@]}"; do
        grep -qx "$package" "$stamp" || return 1
    done
}

download_wheels() {
    local wheels="$chroot_dir/wheels" version
    mkdir -p "$wheels"
    # The build backend and its tools: pure Python or any-Python binaries.
    # (The host's pip configuration may name local indexes that are absent;
    # pip's warnings about them are noise here.)
    python3 -m pip download -q -d "$wheels" scikit-build-core cmake ninja build auditwheel setuptools \
        2> >(grep -v "is ignored: it is neither" >&2)
    for version in "${versions[@]}"; do
        python3 -m pip download -q -d "$wheels" --python-version "$version" --only-binary=:all: \
            pytest hypothesis mypy pip Cython 2> >(grep -v "is ignored: it is neither" >&2)
    done
}

if ! chroot_complete; then
    flock -x 9
    chroot_complete || make_chroot
    flock -s 9
fi
mount_in_chroot
download_wheels

# A copy of the checkout's tracked files (with the work in progress), so the
# chroot builds exactly what the host tests.
# Each run has a folder of its own in the chroot (the copy, its virtual
# environments and wheels), so that runs from several checkouts can share the
# chroot; it goes on exit.
run_dir="$(mktemp -d "$chroot_dir/run.XXXXXX")"
run_in_chroot="/$(basename "$run_dir")"
src="$run_dir/src"
mkdir -p "$src"
(cd "$root" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$src")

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
