#!/usr/bin/env bash
# Run the whole test suite on aarch64 under qemu-user: the project's aarch64 wheel for the root's
# interpreter, installed with current dependencies from the package index, in a fresh arm64 Debian root.
#   scripts/test-aarch64.sh [pytest args...]      (A64_SUITE=bookworm by default: CPython 3.11)
# Needs root, scripts/aarch64-host.sh all, and the wheel in dist/ (make wheels).
set -euo pipefail
cd "$(dirname "$0")/.."
DIST=${DIST:-dist}

t0=$(date +%s)
lap() { local now; now=$(date +%s); echo "== $1 ($((now - t0)) s)"; t0=$now; }

tarball=$(scripts/aarch64-root.sh)
lap "root tarball: $tarball"

work=$(mktemp -d "${TMPDIR:-/tmp}/sealwick-aarch64.XXXXXX")
trap 'rm -rf --one-file-system "$work"' EXIT
tar -C "$work" -I zstd -xf "$tarball"
pyver=$(readlink "$work/usr/bin/python3"); pyver=${pyver#python}   # e.g. 3.11
t=${pyver/./}
whl=$(ls "$DIST"/sealwick-*-cp$t-cp$t-manylinux_*_aarch64.whl 2>/dev/null | tail -n 1)
[ -n "$whl" ] || { echo "no cp$t aarch64 wheel in $DIST (run make wheels)" >&2; exit 1; }
scripts/check-so.sh "$whl" > /dev/null

mkdir -p "$work/opt/sealwick/src"
cp "$whl" "$work/opt/sealwick/"
# What the suite reads beside the tests: the stubs' allow-list and the demo script it runs.
mkdir -p "$work/opt/sealwick/src/stubs" "$work/opt/sealwick/src/scripts"
cp -r tests pyproject.toml "$work/opt/sealwick/src/"
cp stubs/allowlist.txt "$work/opt/sealwick/src/stubs/"
cp scripts/demo.sh "$work/opt/sealwick/src/scripts/"
find "$work/opt/sealwick/src" -name __pycache__ -prune -exec rm -rf {} +
cp -L /etc/resolv.conf "$work/etc/resolv.conf"
# The host's trust store, so pip in the root reaches the index the way the host's pip does.
ca=${PIP_CERT:-/etc/ssl/certs/ca-certificates.crt}
[ -f "$ca" ] && cp -L "$ca" "$work/etc/ssl/certs/host-ca-certificates.crt"
lap "unpacked into $work (CPython $pyver, $(basename "$whl"))"

# Inside the root: a venv, and the wheel with its [serving,test] extras from the package index.
cat > "$work/opt/sealwick/install.sh" <<'INNER'
set -eu
echo "== $(uname -m), $(python3 --version), glibc $(getconf GNU_LIBC_VERSION | cut -d' ' -f2)"
python3 -m venv /opt/venv
/opt/venv/bin/python -m pip install -q --upgrade pip
/opt/venv/bin/python -m pip install -q "$(ls /opt/sealwick/*.whl)[serving,test]"
/opt/venv/bin/python -m pip list --format=freeze | tr '\n' ' '; echo
INNER

env=(HOME=/root PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 PIP_DISABLE_PIP_VERSION_CHECK=1
     PIP_DEFAULT_TIMEOUT="${PIP_DEFAULT_TIMEOUT:-60}" PIP_ROOT_USER_ACTION=ignore)
[ -f "$work/etc/ssl/certs/host-ca-certificates.crt" ] && env+=(PIP_CERT=/etc/ssl/certs/host-ca-certificates.crt)
for v in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY PIP_INDEX_URL; do
    [ -n "${!v:-}" ] && env+=("$v=${!v}")
done

# in_root [--net] CMD...: run CMD in the root, in own mount and pid namespaces (the mounts vanish and
# every process started there ends with it); --net adds a network namespace with only loopback.
in_root() {
    local net=()
    [ "$1" = --net ] && { net=(--net); shift; }
    unshare --mount --pid --fork --kill-child "${net[@]}" --mount-proc="$work/proc" \
        bash -c 'set -e; w=$1 net=$2; shift 2
                 [ -z "$net" ] || ip link set lo up
                 mount --rbind /dev "$w/dev"
                 exec chroot "$w" /usr/bin/env -i "$@"' \
        _ "$work" "${net[*]}" "${env[@]}" "$@"
}

in_root /bin/sh /opt/sealwick/install.sh
lap "installed the wheel and its dependencies"

# The suite runs apart from the host's ports: its own loopback, so 9008 and the like are free.
status=0
in_root --net /bin/sh -c 'cd /opt/sealwick/src && exec /opt/venv/bin/python -m pytest -p no:cacheprovider --durations=10 "$@" tests' \
    _ "$@" || status=$?
lap "pytest under emulation (exit $status)"
exit $status
