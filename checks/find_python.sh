#!/usr/bin/env bash
# Prints the path of an interpreter of the given version (3.12, 3.13, ...): the
# newest one pyenv has, else python3.X on PATH. Fails, saying so, when there
# is none: the checks never skip a version in silence.
set -euo pipefail
version="$1"
found=""
if command -v pyenv > /dev/null; then
    newest="$(pyenv versions --bare 2> /dev/null | grep -E "^${version//./\\.}\.[0-9]+$" | sort -V | tail -1 || true)"
    [[ -n "$newest" ]] && found="$(pyenv root)/versions/$newest/bin/python$version"
fi
if [[ -z "$found" || ! -x "$found" ]]; then
    found="$(command -v "python$version" || true)"
fi
if [[ -z "$found" || ! -x "$found" ]]; then
    echo "Python $version was not found (pyenv or python$version on PATH)" >&2
    exit 1
fi
echo "$found"
