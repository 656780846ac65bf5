#!/usr/bin/env bash
# Print the path of a cached arm64 Debian root tarball, building it with mmdebstrap when missing.
# The cache name carries a hash of everything that goes into the root, so a change rebuilds it.
set -euo pipefail

SUITE=${A64_SUITE:-bookworm}
PACKAGES="python3 python3-venv ca-certificates binutils"
HOSTS='127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n'
CACHE=${SEALWICK_CACHE:-/var/cache/sealwick}
if ! mkdir -p "$CACHE" 2>/dev/null || [ ! -w "$CACHE" ]; then
    CACHE=$(python3 -c 'import tempfile; print(tempfile.gettempdir())')/sealwick-cache
    mkdir -p "$CACHE"
fi

key=$(printf '%s\n' "arm64" "$SUITE" "essential" "$PACKAGES" "$HOSTS" | sha256sum | cut -c1-16)
tarball=$CACHE/aarch64-$SUITE-$key.tar.zst
if [ -s "$tarball" ]; then echo "$tarball"; exit 0; fi

# The host's own apt sources name the mirror; a different suite swaps the codename.
src=/etc/apt/sources.list.d/debian.sources
[ -f "$src" ] || src=/etc/apt/sources.list
host_suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
sources=$(mktemp "$CACHE/sources.XXXXXX")
trap 'rm -f "$sources" "$tarball.part.tar.zst"' EXIT
sed "s/\b$host_suite\b/$SUITE/g" "$src" > "$sources"
case $src in *.sources) mv "$sources" "$sources.sources"; sources=$sources.sources ;; esac

echo "== building the arm64 $SUITE root (cache miss: $tarball)" >&2
start=$(date +%s)
# /etc/hosts is absent in a fresh root and localhost would not resolve there.
mmdebstrap --quiet --arch=arm64 --variant=essential --include="${PACKAGES// /,}" \
    --customize-hook="printf '$HOSTS' > \"\$1/etc/hosts\"" \
    "$SUITE" "$tarball.part.tar.zst" "$sources" >&2
mv "$tarball.part.tar.zst" "$tarball"
# Older roots of this suite are stale now.
find "$CACHE" -maxdepth 1 -name "aarch64-$SUITE-*.tar.zst" ! -name "${tarball##*/}" -delete
echo "== arm64 root built in $(( $(date +%s) - start )) s, $(du -h "$tarball" | cut -f1)" >&2
echo "$tarball"
