#!/usr/bin/env bash
# Host tools for the emulated aarch64 tests: qemu-user via binfmt_misc, mmdebstrap (the build needs none:
# zig cross-compiles).
# Idempotent; needs root (CI runs as root). Usage: aarch64-host.sh [packages|binfmt|all]
set -euo pipefail
what=${1:-all}
PKGS="qemu-user-static binfmt-support mmdebstrap arch-test zstd"

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

packages() {
    local missing="" p
    for p in $PKGS; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing="$missing $p"
    done
    if [ -z "$missing" ]; then echo "== host packages present"; return; fi
    echo "== installing host packages:$missing"
    local start=$SECONDS
    as_root apt-get update -qq
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends $missing >/dev/null
    echo "== host packages installed ($((SECONDS - start)) s)"
}

binfmt() {
    mountpoint -q /proc/sys/fs/binfmt_misc || as_root mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    [ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ] || as_root update-binfmts --import qemu-aarch64 >/dev/null 2>&1 || true
    as_root update-binfmts --enable qemu-aarch64 >/dev/null 2>&1 || true
    f=/proc/sys/fs/binfmt_misc/qemu-aarch64
    if ! grep -qx enabled "$f" 2>/dev/null; then echo "binfmt_misc: qemu-aarch64 is not enabled" >&2; exit 1; fi
    # F: the interpreter is opened at registration, so it works inside a chroot without qemu in it
    if ! grep -q '^flags: .*F' "$f"; then echo "binfmt_misc: qemu-aarch64 lacks the F flag" >&2; exit 1; fi
    echo "== binfmt_misc: qemu-aarch64 enabled ($(sed -n 's/^interpreter //p' "$f"))"
}

case $what in
    packages) packages ;;
    binfmt) binfmt ;;
    all) packages; binfmt ;;
    *) echo "usage: $0 [packages|binfmt|all]" >&2; exit 2 ;;
esac
