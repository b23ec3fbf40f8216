# Sourced by the checks that run in Debian's unstable suite: the chroot kept in
# a cache folder outside the checkout (made anew when missing or incomplete),
# shared by runs from several checkouts, and a folder per run inside it.
#
#   packages=(...)            what the caller needs installed in the chroot
#   source checks/chroot.sh
#   chroot_enter              lock, make or complete the chroot, mount
#   chroot_run_folder ROOT    a copy of checkout ROOT in a folder of this run
#
# Needs root (debootstrap, chroot, mounts).

cache="${VANTORRA_CHROOT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vantorra}"
chroot_dir="$cache/sid"
stamp="$chroot_dir/.vantorra-complete"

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

# The host's pip configuration may name local indexes that are absent; pip's
# warnings about them are noise here.
pip_download() {
    python3 -m pip download -q "$@" 2> >(grep -v "is ignored: it is neither" >&2)
}

_chroot_unmount_all() {
    local path
    for path in "$chroot_dir/dev/pts" "$chroot_dir/dev" "$chroot_dir/proc"; do
        mountpoint -q "$path" 2> /dev/null && umount -l "$path" 2> /dev/null || true
    done
}
# The last user out takes the mounts down; this run's folder goes.
_chroot_leave() {
    if flock -x -n 9; then _chroot_unmount_all; fi
    [[ -z "${run_dir:-}" ]] || rm -rf "$run_dir"
}
_chroot_mount() {
    mountpoint -q "$chroot_dir/proc" || mount -t proc proc "$chroot_dir/proc"
    mountpoint -q "$chroot_dir/dev" || mount --bind /dev "$chroot_dir/dev"
    mountpoint -q "$chroot_dir/dev/pts" || mount --bind /dev/pts "$chroot_dir/dev/pts"
}

_chroot_make() {
    echo "== making the unstable chroot in $chroot_dir"
    command -v debootstrap > /dev/null || {
        apt-get -o DPkg::Lock::Timeout=600 update -qq
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq debootstrap > /dev/null
    }
    # A finished debootstrap leaves no debootstrap/ folder behind; an
    # unfinished one is made anew.
    if [[ ! -f "$chroot_dir/etc/debian_version" || -d "$chroot_dir/debootstrap" ]]; then
        _chroot_unmount_all
        rm -rf "$chroot_dir"
        mkdir -p "$cache"
        local mirror
        mirror="$(debian_mirror)"
        debootstrap --variant=minbase sid "$chroot_dir" "$mirror" > "$cache/debootstrap.log" 2>&1 ||
            { tail -20 "$cache/debootstrap.log" >&2; return 1; }
    fi
    cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf" 2> /dev/null || true
    _chroot_mount
    apt_in_chroot update
    apt_in_chroot install -y "${packages[@]}" > /dev/null
    # Every check's packages stay listed, so that no check takes another's
    # chroot for incomplete.
    { cat "$stamp" 2> /dev/null || true; printf '%s\n' "${packages[@]}"; } | sort -u > "$stamp.new"
    mv "$stamp.new" "$stamp"
}

# The chroot is complete when it was finished once and holds these packages
# (as dpkg says: another check's run may have listed only its own).
_chroot_complete() {
    [[ -f "$stamp" ]] || return 1
    local installed
    installed="$(in_chroot dpkg-query -W -f '${db:Status-Status}\n' "${packages[@]}" 2> /dev/null | grep -c '^installed$')" ||
        return 1
    ((installed == ${#packages[@]}))
}

# Several checks (from several checkouts) may use the chroot at once: each
# holds a shared lock on it while it runs, and making it anew, or taking its
# mounts down, needs the lock alone.
chroot_enter() {
    mkdir -p "$cache"
    exec 9> "$cache/sid.lock"
    flock -s 9
    trap _chroot_leave EXIT
    if [[ -f "$stamp" ]]; then
        # Made already: packages missing for this check are added beside the
        # other runs (apt's own lock keeps two installs apart), which only
        # use the chroot; waiting for the lock alone could wait for the
        # longest of them.
        _chroot_mount
        _chroot_complete || apt_in_chroot -o DPkg::Lock::Timeout=600 install -y "${packages[@]}" > /dev/null
    fi
    if ! _chroot_complete; then
        flock -x 9
        _chroot_complete || _chroot_make
        flock -s 9
    fi
    _chroot_mount
}

# A copy of the checkout's tracked files (with the work in progress) in a
# folder of this run's own in the chroot (with its virtual environments), so
# that the chroot builds exactly what the host tests; it goes on exit.
# Sets run_dir (on the host) and run_in_chroot (the same, seen inside).
chroot_run_folder() {
    local root="$1"
    run_dir="$(mktemp -d "$chroot_dir/run.XXXXXX")"
    run_in_chroot="/$(basename "$run_dir")"
    mkdir -p "$run_dir/src"
    (cd "$root" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$run_dir/src")
}
