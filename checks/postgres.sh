#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the ledger's tests: Debian's postgresql
# installed when missing, initdb and pg_ctl run as an unprivileged user, the
# server listening only on a Unix socket in a temporary folder, with password
# authentication. The command given runs with VANTORRA_TEST_POSTGRES set to
# the superuser's URL; the cluster is stopped and removed on exit, whatever
# the command's outcome.
#
#   checks/postgres.sh [COMMAND ...]   (default: the ledger's tests)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
owner="${VANTORRA_POSTGRES_USER:-nobody}"

bindir() {
    local found
    found="$(ls -d /usr/lib/postgresql/*/bin 2> /dev/null | sort -V | tail -n 1)"
    [ -n "$found" ] && [ -x "$found/initdb" ] && echo "$found"
}

if ! bin="$(bindir)"; then
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq postgresql > /dev/null
    bin="$(bindir)"
fi

as_owner() {
    if [ "$(id -u)" -eq 0 ]; then
        runuser -u "$owner" -- "$@"
    else
        "$@"
    fi
}

folder="$(mktemp -d "${TMPDIR:-/tmp}/vantorra-postgres.XXXXXX")"
stop() {
    as_owner "$bin/pg_ctl" -D "$folder/data" -m immediate stop > /dev/null 2>&1 || true
    rm -rf "$folder"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

[ "$(id -u)" -eq 0 ] && chown "$owner" "$folder"
chmod 0700 "$folder"
password="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
printf '%s\n' "$password" > "$folder/password"
[ "$(id -u)" -eq 0 ] && chown "$owner" "$folder/password"
as_owner "$bin/initdb" -D "$folder/data" -U ledger --pwfile="$folder/password" \
    --auth-local=scram-sha-256 --auth-host=reject -E UTF8 --locale=C.UTF-8 > "$folder/initdb.log" \
    || { cat "$folder/initdb.log" >&2; exit 1; }
as_owner "$bin/pg_ctl" -D "$folder/data" -l "$folder/server.log" -w -t 60 \
    -o "-k $folder -c listen_addresses='' -c max_connections=60" start > /dev/null \
    || { cat "$folder/server.log" >&2; exit 1; }

export VANTORRA_TEST_POSTGRES="postgresql://ledger:$password@/postgres?host=$folder"
cd "$root"
if [ "$#" -eq 0 ]; then
    set -- python3 -m pytest -q -p no:cacheprovider -ra tests/test_ledger_*.py
fi
"$@"
