#!/usr/bin/env bash
# The build's own tools in one venv, .venvs/tools: zig's C++ toolchain (ziglang) and auditwheel,
# pinned, from the package index. Idempotent; prints the venv's python.
set -euo pipefail
cd "$(dirname "$0")/.."
TOOLS="ziglang==0.17.1 auditwheel==6.8.2"
PYENV_ROOT=${PYENV_ROOT:-$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")}
venv=.venvs/tools
if [ ! -f "$venv/.tools-ok" ] || [ "$(cat "$venv/.tools-ok")" != "$TOOLS" ]; then
    py=$(ls -d "$PYENV_ROOT"/versions/3.11.*/bin/python3.11 2>/dev/null | sort -V | tail -n 1)
    [ -n "$py" ] || py=python3
    start=$SECONDS
    rm -rf "$venv"
    "$py" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check $TOOLS >&2
    echo "$TOOLS" > "$venv/.tools-ok"
    echo "== tools venv: $TOOLS ($((SECONDS - start)) s)" >&2
fi
echo "$PWD/$venv/bin/python"
