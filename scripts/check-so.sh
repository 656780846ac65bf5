#!/usr/bin/env bash
# Check built wheels and shared objects: names, tags, ELF machine, libraries needed, exports, glibc floor.
#   scripts/check-so.sh [FILE.whl|FILE.so ...]      (default: every wheel in dist/)
# A .so named *.cpython-3XX-ARCH-linux-gnu.so is checked against its name; a wheel also against its tag,
# and auditwheel (from the tool venv of scripts/tools.sh) must find that tag consistent with its contents.
set -uo pipefail
cd "$(dirname "$0")/.."

MODULES="sealwick sealwick_serving"
ALLOWED_NEEDED="libc.so.6 libm.so.6 libdl.so.2 ld-linux-x86-64.so.2 ld-linux-aarch64.so.1"
failures=0
fail() { echo "FAIL $*" >&2; failures=$((failures + 1)); }

machine_of() { case $1 in x86_64) echo "Advanced Micro Devices X86-64" ;; aarch64) echo AArch64 ;; esac; }
ver_le() { [ "$(printf '%s\n' "$1" "$2" | sort -V | head -n 1)" = "$1" ]; }

# check_so FILE ARCH CPTAG [GLIBC_FLOOR [LABEL]] -- FILE's name must match ARCH and CPTAG (e.g. 311).
check_so() {
    local file=$1 arch=$2 t=$3 floor=${4:-} so=${5:-$1} before=$failures base name machine needed lib exports v glibc
    base=${file##*/}
    name=${base%%.*}
    if [ "$base" != "$name.cpython-$t-$arch-linux-gnu.so" ]; then
        fail "$so: name is not <module>.cpython-$t-$arch-linux-gnu.so"; return
    fi
    machine=$(readelf -h "$file" 2>/dev/null | sed -n 's/^ *Machine: *//p')
    if [ "$machine" != "$(machine_of "$arch")" ]; then
        fail "$so: ELF machine is '${machine:-not an ELF file}', not $arch"; return
    fi
    readelf -h "$file" | grep -q 'Type: *DYN' || fail "$so: not a shared object"
    needed=$(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    for lib in $needed; do
        case " $ALLOWED_NEEDED " in *" $lib "*) ;; *) fail "$so: needs $lib" ;; esac
    done
    exports=$(nm -D --defined-only "$file" | awk '{print $NF}' | sort | tr '\n' ' ')
    [ "$exports" = "PyInit_$name " ] || fail "$so: exports '${exports% }', not only PyInit_$name"
    # Symbol versions needed from anything but glibc mean a runtime that is not on the target.
    for v in $(readelf -W --version-info "$file" | grep -o 'Name: [A-Z]*_[0-9.]*' | sed 's/Name: //' | grep -v '^GLIBC_'); do
        fail "$so: needs symbol version $v"
    done
    glibc=$(readelf -W --version-info "$file" | grep -o 'Name: GLIBC_[0-9.]*' | sed 's/.*GLIBC_//' | sort -uV | tail -n 1)
    if [ -n "$floor" ] && [ -n "$glibc" ] && ! ver_le "$glibc" "$floor"; then
        fail "$so: needs GLIBC_$glibc, above the tag's floor $floor"
    fi
    [ "$failures" = "$before" ] && echo "ok   $so ($arch, needs ${needed//$'\n'/ }, GLIBC_${glibc:-none})"
}

check_wheel() {
    local whl=$1 before=$failures base dist py abi plat floor arch tmp tag so mod
    base=${whl##*/}
    # name-version-python-abi-platform.whl
    IFS=- read -r dist _ py abi plat <<< "${base%.whl}"
    [ "$dist" = sealwick ] || fail "$whl: distribution name '$dist' is not sealwick"
    if [[ ! $py =~ ^cp3[0-9]+$ || $abi != "$py" || ! $plat =~ ^manylinux_2_([0-9]+)_(x86_64|aarch64)$ ]]; then
        fail "$whl: tag $py-$abi-$plat is not cp3XX-cp3XX-manylinux_2_N_{x86_64,aarch64}"; return
    fi
    floor=2.${BASH_REMATCH[1]} arch=${BASH_REMATCH[2]}
    tmp=$(mktemp -d)
    python3 -m zipfile -e "$whl" "$tmp" || { fail "$whl: not a zip file"; rm -rf "$tmp"; return; }
    tag=$(sed -n 's/^Tag: //p' "$tmp"/*.dist-info/WHEEL)
    [ "$tag" = "$py-$abi-$plat" ] || fail "$whl: WHEEL says Tag '$tag', the file name says $py-$abi-$plat"
    grep -qx 'Root-Is-Purelib: false' "$tmp"/*.dist-info/WHEEL || fail "$whl: not marked as platform-specific"
    for mod in $MODULES; do
        [ -f "$tmp/$mod.cpython-${py#cp}-$arch-linux-gnu.so" ] ||
            fail "$whl: lacks $mod.cpython-${py#cp}-$arch-linux-gnu.so"
    done
    while IFS= read -r so; do
        check_so "$so" "$arch" "${py#cp}" "$floor" "$base:${so#"$tmp"/}"
    done < <(find "$tmp" -name '*.so*' -type f)
    find "$tmp" -type f ! -path '*.dist-info/*' ! -name '*.so' \
        ! -path "$tmp/sealwick-stubs/*" ! -path "$tmp/sealwick_serving-stubs/*" |
        sed "s|^$tmp/|FAIL $whl: stray file |" | grep . >&2 &&
        fail "$whl: carries files other than the two extension modules and their stubs"
    rm -rf "$tmp"
    # The ecosystem's own reading of the manylinux policy must give the tag the wheel carries.
    local shown
    if ! shown=$("$TOOLS_PY" -m auditwheel show "$whl" 2>&1); then
        fail "$whl: auditwheel show failed: $(echo "$shown" | tail -n 1)"
    else
        shown=$(echo "$shown" | tr '\n' ' ' | sed -n 's/.*consistent with the following platform tag: "\([^"]*\)".*/\1/p')
        [ "$shown" = "$plat" ] || fail "$whl: auditwheel finds it consistent with '$shown', not $plat"
    fi
    [ "$failures" = "$before" ] && echo "ok   $whl ($py, $arch, glibc >= $floor, auditwheel: $shown)"
}

[ $# -gt 0 ] || set -- dist/*.whl
case " $* " in *.whl\ *) TOOLS_PY=$(bash scripts/tools.sh) ;; esac
for f in "$@"; do
    case $f in
        *.whl) [ -f "$f" ] && check_wheel "$f" || { [ -f "$f" ] || fail "$f: no such wheel"; } ;;
        *.so)
            if [[ ${f##*/} =~ \.cpython-([0-9]+)-(x86_64|aarch64)-linux-gnu\.so$ ]]; then
                check_so "$f" "${BASH_REMATCH[2]}" "${BASH_REMATCH[1]}"
            else
                fail "$f: name carries no cpython-3XX-ARCH-linux-gnu suffix"
            fi ;;
        *) fail "$f: neither a wheel nor a shared object" ;;
    esac
done
[ "$failures" = 0 ] || { echo "check-so: $failures failure(s)" >&2; exit 1; }
