#!/usr/bin/env bash
# Build one wheel per CPython version and architecture into dist/, tagged with the measured glibc floor.
#   scripts/wheels.sh [x86_64|aarch64 ...]      (PYVERSIONS="3.10 3.11 3.12 3.13" by default)
# Both architectures are built with zig's clang for glibc 2.34 (cmake/zig-<arch>-linux-gnu.cmake, zig
# from the tool venv of scripts/tools.sh); aarch64 is cross-compiled against each interpreter's own headers.
set -euo pipefail
cd "$(dirname "$0")/.."

ARCHES=${*:-x86_64 aarch64}
PYVERSIONS=${PYVERSIONS:-3.10 3.11 3.12 3.13}
PYENV_ROOT=${PYENV_ROOT:-$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")}
DIST=${DIST:-dist}
BUILD_TOOLS="pip scikit-build-core>=0.10 wheel cmake ninja"
mkdir -p "$DIST"
TOOLS_PY=$(bash scripts/tools.sh)

find_py() { ls -d "$PYENV_ROOT"/versions/"$1".*/bin/python"$1" 2>/dev/null | sort -V | tail -n 1; }

# A venv per interpreter holding the build backend, so pip wheel needs no isolated environment.
build_venv() {
    local v=$1 py=$2 venv=.venvs/build-$1
    if [ ! -f "$venv/.tools-ok" ] || [ "$(cat "$venv/.tools-ok")" != "$BUILD_TOOLS" ]; then
        rm -rf "$venv"
        "$py" -m venv "$venv"
        "$venv/bin/python" -m pip install -q --upgrade --disable-pip-version-check $BUILD_TOOLS
        echo "$BUILD_TOOLS" > "$venv/.tools-ok"
    fi
    echo "$venv/bin/python"
}

# Highest GLIBC_x.y symbol version the shared objects ask for (0.0 when none).
glibc_floor() {
    { for so in "$@"; do readelf -W --version-info "$so"; done; } |
        grep -o 'Name: GLIBC_[0-9.]*' | sed 's/.*GLIBC_//' | sort -uV | tail -n 1 | grep . || echo 0.0
}

for v in $PYVERSIONS; do
    py=$(find_py "$v")
    [ -n "$py" ] || { echo "CPython $v not found under $PYENV_ROOT" >&2; exit 1; }
    t=${v/./}
    bpy=$(build_venv "$v" "$py")
    for arch in $ARCHES; do
        start=$(date +%s)
        out=build/wheels/out-$arch-cp$t
        rm -rf "$out"
        opts=(-C "build-dir=build/wheels/zig-$arch-cp$t" -C "wheel.tags=cp$t-cp$t-linux_$arch"
              -C "cmake.toolchain-file=cmake/zig-$arch-linux-gnu.cmake")
        case $arch in
            x86_64) env=() ;;
            aarch64)
                inc=$("$py" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
                # (compiled to an object: zig's driver does not take -fsyntax-only)
                mkdir -p build/wheels
                "$TOOLS_PY" -m ziglang c++ -target aarch64-linux-gnu.2.34 -std=c++17 -c \
                    -I"$inc" scripts/pyconfig-abi.cpp -o build/wheels/pyconfig-abi-cp$t.o
                env=(SETUPTOOLS_EXT_SUFFIX=".cpython-$t-aarch64-linux-gnu.so")
                opts+=(-C "cmake.define.Python_INCLUDE_DIR=$inc"
                       -C "cmake.define.Python_SOABI=cpython-$t-aarch64-linux-gnu") ;;
            *) echo "unknown architecture $arch" >&2; exit 2 ;;
        esac
        env "${env[@]}" "$bpy" -m pip wheel . -q --no-deps --no-build-isolation \
            --disable-pip-version-check -w "$out" "${opts[@]}"
        whl=$(ls "$out"/*.whl)
        # The tag's glibc version is the one the built shared objects really need.
        sos=$(mktemp -d)
        python3 -m zipfile -e "$whl" "$sos"
        floor=$(glibc_floor "$sos"/*.so)
        rm -rf "$sos"
        [ "$arch" = aarch64 ] && [ "$(printf '%s\n' "$floor" 2.17 | sort -V | tail -n 1)" = 2.17 ] && floor=2.17
        plat=manylinux_${floor/./_}_$arch
        "$bpy" -m wheel tags --remove --platform-tag "$plat" "$whl" >/dev/null
        rm -f "$DIST"/sealwick-*-cp$t-cp$t-*_"$arch".whl
        mv "$out"/*.whl "$DIST"/
        echo "== $(ls "$DIST"/sealwick-*-cp$t-cp$t-"$plat".whl) ($(( $(date +%s) - start )) s)"
    done
done
