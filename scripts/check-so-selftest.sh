#!/usr/bin/env bash
# Show that check-so.sh rejects wrongly built, named or tagged artefacts: forge some from real wheels.
#   scripts/check-so-selftest.sh [dist]     (needs a cp311 wheel of each architecture there)
set -euo pipefail
cd "$(dirname "$0")/.."
DIST=${1:-dist}
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
arm=$(ls "$DIST"/sealwick-*-cp311-cp311-manylinux_*_aarch64.whl)
x86=$(ls "$DIST"/sealwick-*-cp311-cp311-manylinux_*_x86_64.whl)

# forge SRC DST [old=new ...]: copy a wheel, renaming members ("old=" drops one) and rewriting the WHEEL tag.
forge() {
    python3 - "$@" <<'PY'
import sys, zipfile
src, dst, *renames = sys.argv[1:]
renames = dict(r.split("=", 1) for r in renames)
tag = dst.rsplit("/", 1)[-1][:-4].split("-", 2)[2]
with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w") as zout:
    for item in zin.infolist():
        data, name = zin.read(item), renames.get(item.filename, item.filename)
        if not name:
            continue
        if name.endswith(".dist-info/WHEEL"):
            data = b"".join(b"Tag: " + tag.encode() + b"\n" if l.startswith(b"Tag:") else l
                            for l in data.splitlines(True))
        zout.writestr(name, data)
PY
}

# expect_fail WHAT REASON FILE...: check-so must fail, and say REASON (an extended regex).
expect_fail() {
    local what=$1 reason=$2; shift 2
    if scripts/check-so.sh "$@" > "$tmp/out" 2>&1; then
        cat "$tmp/out"; echo "selftest: check-so accepted $what" >&2; exit 1
    fi
    if ! grep -E "^FAIL .*$reason" "$tmp/out" > "$tmp/why"; then
        cat "$tmp/out"; echo "selftest: check-so rejected $what, but not for: $reason" >&2; exit 1
    fi
    echo "rejected: $what ($(head -n 1 "$tmp/why" | sed 's/^FAIL //; s|'"$tmp"'/||g'))"
}

scripts/check-so.sh "$arm" "$x86" > /dev/null
v=$(basename "$arm" | cut -d- -f2)
a=sealwick.cpython-311-aarch64-linux-gnu.so
forge "$arm" "$tmp/sealwick-$v-cp311-cp311-manylinux_2_17_aarch64.whl"
expect_fail "a glibc floor below the binary's" 'above the tag.s floor 2.17' "$tmp"/*manylinux_2_17_aarch64.whl
cp "$arm" "$tmp/sealwick-$v-cp311-cp311-manylinux_2_34_x86_64.whl"
expect_fail "a file name naming the wrong architecture" 'WHEEL says Tag' "$tmp"/*manylinux_2_34_x86_64.whl
rm "$tmp"/*.whl
forge "$arm" "$tmp/sealwick-$v-cp311-cp311-manylinux_2_34_x86_64.whl" \
    $a=sealwick.cpython-311-x86_64-linux-gnu.so \
    sealwick_serving.cpython-311-aarch64-linux-gnu.so=sealwick_serving.cpython-311-x86_64-linux-gnu.so
expect_fail "an aarch64 binary named and tagged as x86-64" 'ELF machine is .AArch64., not x86_64' "$tmp"/*.whl
rm "$tmp"/*.whl
forge "$arm" "$tmp/sealwick-$v-cp312-cp312-manylinux_2_34_aarch64.whl"
expect_fail "a cp311 module in a cp312 wheel" 'lacks sealwick.cpython-312' "$tmp"/*.whl
rm "$tmp"/*.whl
forge "$arm" "$tmp/sealwick-$v-cp311-cp311-manylinux_2_34_aarch64.whl" sealwick_serving.cpython-311-aarch64-linux-gnu.so=
expect_fail "a wheel without sealwick_serving" 'lacks sealwick_serving' "$tmp"/*.whl
rm "$tmp"/*.whl
forge "$arm" "$tmp/sealwick-$v-cp311-cp311-manylinux_2_40_aarch64.whl"
expect_fail "a glibc floor above the binary's" 'auditwheel finds it consistent with .manylinux_2_34_aarch64., not manylinux_2_40' "$tmp"/*.whl
rm "$tmp"/*.whl
forge "$arm" "$tmp/sealwick-$v-cp311-cp311-linux_aarch64.whl"
expect_fail "a plain linux tag" 'is not cp3XX' "$tmp"/*.whl
printf 'extern "C" void PyInit_sealwick() {}\nvoid helper() { throw 1; }\n' > "$tmp/m.cpp"
g++ -shared -fPIC -o "$tmp/sealwick.cpython-311-x86_64-linux-gnu.so" "$tmp/m.cpp"
expect_fail "a module needing libstdc++" 'needs libstdc' "$tmp"/*.so
expect_fail "a module exporting more than PyInit" 'exports .*helper' "$tmp"/*.so
echo "check-so selftest: every forged artefact rejected"
