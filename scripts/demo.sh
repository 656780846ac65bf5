#!/usr/bin/env bash
# The main job, end to end: keyfile, encryption both ways and decryption from the
# command line; then the key-management service with the console client against it.
# Runs in a scratch folder; expects `python` to be the interpreter Sealwick is installed in.
set -euo pipefail

work=$(mktemp -d "${TMPDIR:-/tmp}/sealwick-demo.XXXXXX")
server_pid=
service_log="$work/service.log"
show_service_log() {
    [ -s "$service_log" ] || return 0
    printf '\n== service log (%s)\n' "$service_log" >&2
    cat "$service_log" >&2
}
cleanup() {
    status=$?
    # A failure after the service was started: its log usually tells why.
    if [ "$status" -ne 0 ]; then show_service_log; fi
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
cd "$work"

# A fresh password for this run only.
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
step() { printf '\n== %s\n' "$*"; }

step "A sample model file (1 MiB of random bytes)"
head -c 1048576 /dev/urandom > model.pt
ls -l model.pt

step "generate-keyfile"
mkdir -p keys
python -m sealwick.cli generate-keyfile --password "$password" --output keys/model.key
cat keys/model.key; echo

step "encrypt with keyfile and password"
python -m sealwick.cli encrypt --input model.pt --output model.enc --keyfile keys/model.key --password "$password"

step "encrypt with the master-key file"
python -m sealwick.cli encrypt --input model.pt --output model_direct.enc --master-key keys/master_key.txt

step "decrypt both"
python -m sealwick.cli decrypt --input model.enc --output restored.pt --keyfile keys/model.key --password "$password"
python -m sealwick.cli decrypt --input model_direct.enc --output restored_direct.pt \
  --keyfile keys/model.key --password "$password" --master-key-file keys/master_key.txt
cmp model.pt restored.pt && cmp model.pt restored_direct.pt && echo "Both decrypted files equal the original."

step "decrypt with a wrong password (must fail with status 1)"
if python -m sealwick.cli decrypt --input model.enc --output wrong.pt --keyfile keys/model.key --password "not-$password"; then
    echo "unexpected success" >&2; exit 1
else
    echo "exit status $? as expected; wrong.pt exists: $([ -e wrong.pt ] && echo yes || echo no)"
fi

step "start the key-management service on port 9008"
# Another program on the port would answer in place of ours: refuse to start instead.
if ! python - <<'PY'
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("0.0.0.0", 9008))
except OSError as e:
    sys.exit(f"port 9008 is in use ({e.strerror}): stop the program listening there and run the demo again")
PY
then
    exit 1
fi
mkdir -p service && cd service
python -m sealwick_serving.main > "$service_log" 2>&1 &
server_pid=$!
ready=
for _ in $(seq 1 100); do
    # Ours is the one answering only while it runs: a service that failed to start has exited.
    kill -0 "$server_pid" 2>/dev/null || { echo "the service exited during start-up" >&2; server_pid=; exit 1; }
    # Uvicorn reports the address once it has bound it: then the answer is our service's.
    if grep -q "Uvicorn running on" "$service_log" && curl -fsS http://127.0.0.1:9008/health >/dev/null 2>&1; then
        ready=1
        break
    fi
    sleep 0.2
done
[ -n "$ready" ] && kill -0 "$server_pid" 2>/dev/null || { echo "the service did not answer on port 9008" >&2; exit 1; }
curl -fsS http://127.0.0.1:9008/health; echo

step "client example, choice 3 (both workflows)"
echo 3 | SEALWICK_CLIENT_PASSWORD="$password" python -m sealwick_serving.client_example
cmp tmp/model.pt tmp/decrypted_model.pt && cmp tmp/model.pt tmp/decrypted_model_direct.pt \
  && echo "Client round trips restored tmp/model.pt byte for byte."

step "stop the service"
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=
echo "Demo finished."
