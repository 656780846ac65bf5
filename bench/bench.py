"""Side-by-side benchmark of Sealwick's encryption and decryption paths.

Run with `make bench`, which prepares the virtual environment and `age`. Settings come from
the environment:

  BENCH_SIZE_MIB    size of the main data file in MiB (256)
  BENCH_RUNS        runs of each variant; the median and min-max are reported (5)
  BENCH_CPUS        CPU set every process is pinned to, e.g. "0,1" or "2-3" (0,1)
  BENCH_GROWTH      sizes in MiB of the growth table, comma-separated (16,64,256,1024); empty skips it
  BENCH_GROWTH_RUNS runs of each variant per growth size (BENCH_RUNS)
  BENCH_TIMEOUT     seconds one run may take before the variant is dropped from later rounds (900)
  BENCH_DIR         scratch directory for the data files (a fresh temporary directory)

Every measured run is a fresh child process; the runs go round-robin across the variants so
that drifts of the machine spread evenly. The script always exits 0: the targets are printed
as PASS or FAIL, never asserted.
"""

import http.client
import json
import os
import secrets
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

MIB = 1024 * 1024
PASSWORD = "bench-password"
HERE = os.path.abspath(__file__)


# ---- small helpers ------------------------------------------------------------------------

def env_int(name, default):
    value = os.environ.get(name, "").strip()
    return int(value) if value else default


def parse_cpus(text):
    cpus = set()
    for part in text.replace(" ", "").split(","):
        if not part:
            continue
        if "-" in part:
            lo, hi = part.split("-")
            cpus.update(range(int(lo), int(hi) + 1))
        else:
            cpus.add(int(part))
    return cpus


def proc_status_kib(pid, field):
    """A VmRSS/VmHWM-style field of /proc/<pid>/status, in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def reset_peak(pid):
    """Resets the peak RSS (VmHWM) of a process to its current RSS; False where the kernel refuses."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def make_random_file(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 16 * MIB)
            f.write(os.urandom(n))
            left -= n


def remove_outputs(paths):
    """Each measured run writes a new file, as encrypting a model to a new name does, for every
    variant alike: the system flushes a file it replaces to disk before the rename (so that a
    failure never leaves neither file), which would time the disk instead of the code."""
    for p in paths:
        if p and os.path.exists(p):
            os.remove(p)


def stop_process(process, log):
    """Terminates a server and closes its log (killed when it does not stop within 20 s)."""
    process.terminate()
    try:
        process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    log.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- the child side: one measured operation per process -------------------------------------
#
# A child imports what it needs, then records its RSS, resets its peak to that, runs the
# operation and prints one JSON line: seconds, RSS before, peak during the operation.

def child_main(variant, args):
    a = json.loads(args)
    if variant == "gcm":
        from Crypto.Cipher import AES
        with open(a["input"], "rb") as f:
            buf = bytearray(f.read())
        key, nonce = bytes.fromhex(a["key"]), os.urandom(12)

        def op():
            mv = memoryview(buf)
            cipher = AES.new(key, AES.MODE_GCM, nonce=nonce)
            cipher.encrypt(mv, output=mv)
            cipher.digest()
    elif variant == "lib-encrypt":
        from sealwick.encryption import FileEncryptor

        def op():
            FileEncryptor.encrypt_file_to_package(a["input"], a["output"], bytes.fromhex(a["key"]))
    elif variant == "lib-load-decrypt":
        from sealwick.encryption import FileEncryptor

        def op():
            package = FileEncryptor.load_package_from_file(a["input"])
            FileEncryptor.decrypt_package_to_memory(package, bytes.fromhex(a["key"]))
    elif variant in ("lib-decrypt-keyfile", "lib-decrypt-keyfile-write"):
        from sealwick.encryption import FileEncryptor
        with open(a["keyfile"]) as f:
            keyfile_content = f.read()

        def op():
            plain = FileEncryptor.decrypt_file_with_keyfile(
                a["input"], keyfile_content=keyfile_content, password=PASSWORD, master_key_content=a["key"])
            if variant == "lib-decrypt-keyfile-write":
                with open(a["output"], "wb") as f:
                    f.write(plain)
    elif variant in ("http-encrypt", "http-decrypt", "http-echo"):
        def op():
            http_upload(a["port"], a["path"], a["input"], a["output"], {"master_key_content": a["key"]})
    else:
        raise SystemExit(f"unknown variant {variant}")

    me = os.getpid()
    before = proc_status_kib(me, "VmRSS")
    reset = reset_peak(me)
    start = time.perf_counter()
    op()
    seconds = time.perf_counter() - start
    peak = proc_status_kib(me, "VmHWM")
    print(json.dumps({"seconds": seconds, "before_kib": before, "peak_kib": peak, "peak_reset": reset}))


def http_upload(port, path, input_path, output_path, fields):
    """POSTs input_path as the multipart `file` field, streamed from disk; the answer goes to output_path."""
    boundary = "bench" + secrets.token_hex(12)
    head = b""
    for name, value in fields.items():
        head += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n{value}\r\n").encode()
    head += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"model.bin\"\r\n"
             "Content-Type: application/octet-stream\r\n\r\n").encode()
    tail = f"\r\n--{boundary}--\r\n".encode()
    length = len(head) + os.path.getsize(input_path) + len(tail)

    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=3600)
    conn.putrequest("POST", path)
    conn.putheader("Content-Type", f"multipart/form-data; boundary={boundary}")
    conn.putheader("Content-Length", str(length))
    conn.endheaders()
    conn.send(head)
    with open(input_path, "rb") as f:
        for chunk in iter(lambda: f.read(MIB), b""):
            conn.send(chunk)
    conn.send(tail)
    response = conn.getresponse()
    with open(output_path, "wb") as out:
        shutil.copyfileobj(response, out, MIB)
    conn.close()
    if response.status != 200:
        raise SystemExit(f"{path}: HTTP {response.status}")


# ---- the parent side ----------------------------------------------------------------------

class Bench:
    def __init__(self):
        self.py = sys.executable
        self.size_mib = env_int("BENCH_SIZE_MIB", 256)
        self.runs = env_int("BENCH_RUNS", 5)
        growth = os.environ.get("BENCH_GROWTH", "16,64,256,1024")
        self.growth = [int(x) for x in growth.replace(" ", "").split(",") if x]
        self.growth_runs = env_int("BENCH_GROWTH_RUNS", self.runs)
        self.timeout = env_int("BENCH_TIMEOUT", 900)
        self.cpus = parse_cpus(os.environ.get("BENCH_CPUS", "") or "0,1")
        self.age = shutil.which("age")
        self.gnu_time = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None
        self.server = None
        self.echo = None
        self.own_dir = not os.environ.get("BENCH_DIR")
        self.dir = os.environ.get("BENCH_DIR") or tempfile.mkdtemp(prefix="sealwick-bench-")
        os.makedirs(self.dir, exist_ok=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    # -- running children

    def run_child(self, variant, args):
        """One library-level run in a fresh interpreter; returns the child's JSON result."""
        remove_outputs([args.get("output")])
        out = subprocess.run([self.py, HERE, "child", variant, json.dumps(args)], capture_output=True, text=True,
                             timeout=self.timeout)
        if out.returncode != 0:
            raise RuntimeError(f"{variant} failed ({out.returncode}): {out.stderr.strip()[-2000:]}")
        return json.loads(out.stdout.strip().splitlines()[-1])

    def run_process(self, argv, cwd=None):
        """A whole process, start-up included: (seconds, peak RSS in KiB, exit code, stderr).

        The peak comes from GNU time's %M where it is installed: the rusage of a child that this
        interpreter spawns also counts the interpreter's own image from before the exec."""
        peak_file = self.path("peak.txt")
        wrapped = [self.gnu_time, "-q", "-f", "%M", "-o", peak_file] + argv if self.gnu_time else argv
        start = time.perf_counter()
        p = subprocess.Popen(wrapped, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=cwd)
        try:
            _, status, usage = os.wait4(p.pid, 0)
        except BaseException:
            p.kill()
            raise
        seconds = time.perf_counter() - start
        p.returncode = os.waitstatus_to_exitcode(status)
        err = p.stderr.read().decode(errors="replace")
        p.stderr.close()
        peak = usage.ru_maxrss
        if self.gnu_time:
            with open(peak_file) as f:
                peak = int(f.read().split()[-1])
        return seconds, peak, p.returncode, err

    def process_variant(self, argv, baseline_kib, ok_codes=(0,)):
        outputs = [argv[i + 1] for i, a in enumerate(argv[:-1]) if a in ("--output", "-o")]

        def run():
            remove_outputs(outputs)
            seconds, peak, code, err = self.run_process(argv)
            if code not in ok_codes:
                raise RuntimeError(f"{argv[:4]} exited {code}: {err.strip()[-2000:]}")
            return {"seconds": seconds, "before_kib": baseline_kib, "peak_kib": peak}
        return run

    def idle_peak(self, argv, ok_codes):
        """Peak RSS of a process that starts and does no work: the baseline of a whole-process variant."""
        peaks = []
        for _ in range(3):
            _, peak, code, err = self.run_process(argv)
            if code not in ok_codes:
                raise RuntimeError(f"{argv} exited {code}: {err}")
            peaks.append(peak)
        return int(statistics.median(peaks))

    # -- the server

    def start_server(self, key_hex):
        self.server, self.server_log, self.port = self.start_uvicorn("sealwick_serving.main:app", "server", key_hex)
        self.server_start_kib = proc_status_kib(self.server.pid, "VmRSS")
        self.server_peaks = []
        # The HTTP stack alone (bench/echo_app.py), the service's floor.
        self.echo, self.echo_log, self.echo_port = self.start_uvicorn("echo_app:app", "echo", key_hex,
                                                                      os.path.dirname(HERE))

    def start_uvicorn(self, app, name, key_hex, app_dir=None):
        """A uvicorn server of `app` on a free loopback port, answering /health or /docs: (process, log, port)."""
        port = free_port()
        cwd = self.path(name)
        os.makedirs(cwd, exist_ok=True)
        env = dict(os.environ, SEALLWICK_MASTER_KEY=key_hex)
        log = open(self.path(name + ".log"), "wb")
        argv = [self.py, "-m", "uvicorn", app, "--host", "127.0.0.1", "--port", str(port), "--log-level", "warning"]
        if app_dir:
            argv += ["--app-dir", app_dir]
        server = subprocess.Popen(argv, cwd=cwd, env=env, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.time() + 60
        while True:
            try:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                conn.request("GET", "/docs" if app_dir else "/health")
                ok = conn.getresponse().status == 200
                conn.close()
                if ok:
                    break
            except OSError:
                pass
            if server.poll() is not None or time.time() > deadline:
                raise RuntimeError(f"{app} did not start; see " + self.path(name + ".log"))
            time.sleep(0.2)
        return server, log, port

    def http_variant(self, route, input_path, output_path, key_hex):
        def run():
            pid = self.server.pid
            before = proc_status_kib(pid, "VmRSS")
            reset = reset_peak(pid)
            result = self.run_child("http-" + route.split("-")[0].lstrip("/"),
                                    {"port": self.port, "path": route, "input": input_path,
                                     "output": output_path, "key": key_hex})
            peak = proc_status_kib(pid, "VmHWM")
            self.server_peaks.append(peak)
            result.update(server_before_kib=before, server_peak_kib=peak, server_reset=reset)
            return result
        return run

    def echo_variant(self, input_path, output_path, key_hex):
        return lambda: self.run_child("http-echo", {"port": self.echo_port, "path": "/echo", "input": input_path,
                                                    "output": output_path, "key": key_hex})

    def stop_server(self):
        if self.echo is not None:
            stop_process(self.echo, self.echo_log)
            self.echo = None
        if self.server is not None:
            self.server_end_kib = proc_status_kib(self.server.pid, "VmRSS")
            stop_process(self.server, self.server_log)
            self.server = None

    # -- data

    def prepare(self, size_mib, keyfile, key_hex, with_age):
        """The plaintext, its package and (for age) its age file at one size; returns their paths."""
        size = size_mib * MIB
        files = {"plain": self.path(f"plain-{size_mib}.bin"), "package": self.path(f"package-{size_mib}.enc"),
                 "age": self.path(f"plain-{size_mib}.age")}
        make_random_file(files["plain"], size)
        self.run_child("lib-encrypt", {"input": files["plain"], "output": files["package"], "key": key_hex})
        if with_age and self.age:
            subprocess.run([self.age, "-r", self.age_recipient, "-o", files["age"], files["plain"]], check=True)
        return files

    def make_keys(self):
        keys = self.path("keys")
        os.makedirs(keys, exist_ok=True)
        keyfile = os.path.join(keys, "keyfile.json")
        subprocess.run([self.py, "-m", "sealwick.cli", "generate-keyfile", "--password", PASSWORD,
                        "--output", keyfile, "--iterations", "1000"], check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(keys, "master_key.txt")) as f:
            key_hex = f.read().strip()
        if self.age:
            age_key = os.path.join(keys, "age.key")
            subprocess.run(["age-keygen", "-o", age_key], check=True, capture_output=True)
            with open(age_key) as f:
                self.age_recipient = next(l.split(":", 1)[1].strip() for l in f if l.startswith("# public key:"))
            self.age_key = age_key
        return keyfile, key_hex

    # -- measuring

    def round_robin(self, variants, runs, label):
        """variants: [(name, run)]; each run returns a result dict. Returns {name: [results]}."""
        results = {name: [] for name, _ in variants}
        failed = {}
        for r in range(runs):
            for name, run in variants:
                if name in failed:
                    continue
                try:
                    results[name].append(run())
                except Exception as e:  # noqa: BLE001 - a failing variant is reported, the rest go on
                    failed[name] = str(e).splitlines()[-1] if str(e) else type(e).__name__
                    print(f"  {name}: FAILED or timed out, dropped: {failed[name]}", flush=True)
            print(f"  {label}: round {r + 1}/{runs} done", flush=True)
        return results, failed


def summary(results, size_bytes):
    """Median, min and max of time, MiB/s and peak; None when the variant has no runs."""
    if not results:
        return None
    secs = sorted(r["seconds"] for r in results)
    delta = [max(0, r["peak_kib"] - r["before_kib"]) * 1024 for r in results]
    raw = [r["peak_kib"] * 1024 for r in results]
    mib = size_bytes / MIB
    return {
        "n": len(results),
        "sec": statistics.median(secs), "sec_min": secs[0], "sec_max": secs[-1],
        "mibs": mib / statistics.median(secs), "mibs_min": mib / secs[-1], "mibs_max": mib / secs[0],
        "peak_raw": statistics.median(raw), "before": statistics.median(r["before_kib"] * 1024 for r in results),
        "mult": statistics.median(delta) / size_bytes, "mult_min": min(delta) / size_bytes,
        "mult_max": max(delta) / size_bytes,
    }


def fmt_table(rows, headers):
    widths = [max(len(str(x)) for x in col) for col in zip(headers, *rows)]
    line = lambda cells: "  ".join(str(c).ljust(w) if i < 2 else str(c).rjust(w) for i, (c, w) in enumerate(zip(cells, widths)))
    out = [line(headers), line(["-" * w for w in widths])]
    out += [line(r) for r in rows]
    return "\n".join(out)


def main():
    # A terminated bench still stops its server and removes its scratch files.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    b = Bench()
    available = os.sched_getaffinity(0)
    if not b.cpus <= available:
        print(f"BENCH_CPUS {sorted(b.cpus)} not all available ({sorted(available)}); using the available ones in it")
        b.cpus = (b.cpus & available) or set(sorted(available)[:2])
    os.sched_setaffinity(0, b.cpus)  # every child and the server inherit the set

    cpu_model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu_model = line.split(":", 1)[1].strip()
                break
    import Crypto
    print(f"sealwick bench: {b.size_mib} MiB, {b.runs} runs, CPUs {sorted(b.cpus)} of {os.cpu_count()}, "
          f"CPU {cpu_model}, Python {sys.version.split()[0]}, pycryptodome {Crypto.__version__}, "
          f"age {'found' if b.age else 'MISSING'}, process peaks from {b.gnu_time or 'wait4'}; scratch {b.dir}",
          flush=True)

    try:
        keyfile, key_hex = b.make_keys()
        size = b.size_mib * MIB
        files = b.prepare(b.size_mib, keyfile, key_hex, with_age=True)
        out = b.path("out")
        py_cli = [b.py, "-m", "sealwick.cli"]
        cli_base = b.idle_peak(py_cli, ok_codes=(1,))  # no arguments: help printed, exit 1, every import done
        b.start_server(key_hex)

        variants = [
            ("gcm", lambda: b.run_child("gcm", {"input": files["plain"], "key": key_hex})),
            ("lib-encrypt", lambda: b.run_child("lib-encrypt", {"input": files["plain"], "output": out + ".enc",
                                                                "key": key_hex})),
            ("lib-load-decrypt", lambda: b.run_child("lib-load-decrypt", {"input": files["package"], "key": key_hex})),
            ("lib-decrypt-keyfile", lambda: b.run_child("lib-decrypt-keyfile", {
                "input": files["package"], "keyfile": keyfile, "key": key_hex})),
            ("lib-decrypt-keyfile-write", lambda: b.run_child("lib-decrypt-keyfile-write", {
                "input": files["package"], "keyfile": keyfile, "key": key_hex, "output": out + ".dec"})),
            ("cli-encrypt", b.process_variant(py_cli + ["encrypt", "--input", files["plain"], "--output",
                                                        out + ".cli.enc", "--master-key", key_hex], cli_base)),
            ("cli-decrypt", b.process_variant(py_cli + ["decrypt", "--input", files["package"], "--output",
                                                        out + ".cli.dec", "--keyfile", keyfile, "--password",
                                                        PASSWORD, "--master-key-content", key_hex], cli_base)),
        ]
        if b.age:
            age_base = b.idle_peak([b.age, "--version"], ok_codes=(0,))
            variants += [
                ("age-encrypt", b.process_variant([b.age, "-r", b.age_recipient, "-o", out + ".age",
                                                   files["plain"]], age_base)),
                ("age-decrypt", b.process_variant([b.age, "-d", "-i", b.age_key, "-o", out + ".age.dec",
                                                   files["age"]], age_base)),
            ]
        variants += [
            ("http-encrypt", b.http_variant("/encrypt-file", files["plain"], out + ".http.enc", key_hex)),
            ("http-decrypt", b.http_variant("/decrypt-file", files["package"], out + ".http.dec", key_hex)),
            ("http-echo", b.echo_variant(files["plain"], out + ".echo", key_hex)),
        ]
        print(f"main: {len(variants)} variants x {b.runs} runs", flush=True)
        results, failed = b.round_robin(variants, b.runs, "main")
        b.stop_server()
        stats = {name: summary(rs, size) for name, rs in results.items()}

        growth = {}
        for g in b.growth:
            if g == b.size_mib:  # the main section has just measured this size
                growth[g] = {name: stats[name] for name in ("lib-encrypt", "lib-decrypt-keyfile")}
                continue
            gfiles = b.prepare(g, keyfile, key_hex, with_age=False)
            gv = [
                ("lib-encrypt", lambda f=gfiles: b.run_child("lib-encrypt", {"input": f["plain"],
                                                                             "output": out + ".enc", "key": key_hex})),
                ("lib-decrypt-keyfile", lambda f=gfiles: b.run_child("lib-decrypt-keyfile", {
                    "input": f["package"], "keyfile": keyfile, "key": key_hex})),
            ]
            print(f"growth {g} MiB: {len(gv)} variants x {b.growth_runs} runs", flush=True)
            gres, gfailed = b.round_robin(gv, b.growth_runs, f"growth {g} MiB")
            growth[g] = {name: summary(rs, g * MIB) for name, rs in gres.items()}
            for p in gfiles.values():
                if os.path.exists(p):
                    os.remove(p)

        report(b, stats, results, failed, growth, size, cpu_model)
    finally:
        b.stop_server()
        if b.own_dir:
            shutil.rmtree(b.dir, ignore_errors=True)


DESCRIPTIONS = {
    "gcm": "PyCryptodome GCM in place (floor)",
    "lib-encrypt": "encrypt_file_to_package, file to file",
    "lib-load-decrypt": "load_package_from_file + decrypt_package_to_memory",
    "lib-decrypt-keyfile": "decrypt_file_with_keyfile (library call)",
    "lib-decrypt-keyfile-write": "decrypt_file_with_keyfile + plaintext written",
    "cli-encrypt": "command line encrypt (whole process)",
    "cli-decrypt": "command line decrypt (whole process)",
    "age-encrypt": "age -r (X25519), whole process",
    "age-decrypt": "age -d -i, whole process",
    "http-encrypt": "POST /encrypt-file (client's view)",
    "http-decrypt": "POST /decrypt-file (client's view)",
    "http-echo": "the HTTP stack alone: the upload read and sent back",
}


def report(b, stats, results, failed, growth, size, cpu_model):
    mib = lambda n: f"{n / MIB:.0f}"
    rows = []
    for name, s in stats.items():
        if s is None:
            rows.append([name, DESCRIPTIONS[name], "-", "-", "-", "-", "-", "failed: " + failed.get(name, "no runs")])
            continue
        rows.append([name, DESCRIPTIONS[name], f"{s['sec']:.3f}", f"{s['mibs']:.1f}",
                     f"{s['mibs_min']:.1f}-{s['mibs_max']:.1f}", f"{s['mult']:.2f}x",
                     f"{s['mult_min']:.2f}-{s['mult_max']:.2f}", f"{mib(s['peak_raw'])} (base {mib(s['before'])})"])
    print()
    print(f"== {b.size_mib} MiB, median of {b.runs} runs (min-max), CPUs {sorted(b.cpus)}, {cpu_model}")
    print(fmt_table(rows, ["variant", "what", "sec", "MiB/s", "MiB/s min-max", "peak/file", "min-max",
                           "raw peak MiB"]))

    if b.server_peaks:
        print()
        print("server (uvicorn):")
        top = max(b.server_peaks)
        print(f"  RSS at start {b.server_start_kib / 1024:.0f} MiB, after the requests {b.server_end_kib / 1024:.0f} MiB "
              f"(+{(b.server_end_kib - b.server_start_kib) / 1024:.0f} MiB); highest peak {top / 1024:.0f} MiB "
              f"= {top * 1024 / size:.2f}x the file, raw")
    server_mult = {name: results.get(name) for name in ("http-encrypt", "http-decrypt")}
    for name, rs in server_mult.items():
        if rs:
            peaks = [r["server_peak_kib"] * 1024 for r in rs]
            deltas = sorted((r["server_peak_kib"] - r["server_before_kib"]) * 1024 / size for r in rs)
            print(f"  during {name}: peak {statistics.median(peaks) / MIB:.0f} MiB raw; above the RSS before the "
                  f"request: {statistics.median(deltas):.2f}x the file ({deltas[0]:.2f}-{deltas[-1]:.2f})")

    # Ratios and targets.
    def s(name):
        return stats.get(name)

    checks = []

    def ratio(label, num, den, target, better_high=True, unit="x"):
        if num is None or den is None:
            checks.append((label, "n/a", target, "SKIP"))
            return
        value = num / den
        ok = value >= target if better_high else value <= target
        checks.append((label, f"{value:.2f}{unit}", ("\u2265 " if better_high else "\u2264 ") + f"{target}{unit}",
                       "PASS" if ok else "FAIL"))

    get = lambda name, key: s(name)[key] if s(name) else None
    ratio("encrypt file to file MiB/s / age -r", get("lib-encrypt", "mibs"), get("age-encrypt", "mibs"), 1.0)
    ratio("encrypt file to file peak RSS / file", get("lib-encrypt", "mult"), 1, 1.6, False)
    ratio("decrypt_file_with_keyfile MiB/s / age -d", get("lib-decrypt-keyfile", "mibs"), get("age-decrypt", "mibs"), 1.0)
    ratio("decrypt_file_with_keyfile peak RSS / file", get("lib-decrypt-keyfile", "mult"), 1, 1.25, False)
    ratio("decrypt_file_with_keyfile + write MiB/s / age -d", get("lib-decrypt-keyfile-write", "mibs"),
          get("age-decrypt", "mibs"), 1.0)
    ratio("decrypt_file_with_keyfile + write peak RSS / file", get("lib-decrypt-keyfile-write", "mult"), 1, 1.25, False)
    ratio("decrypt command MiB/s / age -d", get("cli-decrypt", "mibs"), get("age-decrypt", "mibs"), 1.0)
    ratio("decrypt command peak RSS / file", get("cli-decrypt", "mult"), 1, 1.25, False)
    ratio("load + decrypt_package_to_memory peak RSS / file", get("lib-load-decrypt", "mult"), 1, 2.5, False)
    ratio("encrypt command time / library call", get("cli-encrypt", "sec"), get("lib-encrypt", "sec"), 1.15, False)
    ratio("decrypt command time / library call (+write)", get("cli-decrypt", "sec"),
          get("lib-decrypt-keyfile-write", "sec"), 1.15, False)
    ratio("/encrypt-file time / library call", get("http-encrypt", "sec"), get("lib-encrypt", "sec"), 3.0, False)
    ratio("/decrypt-file time / library call (+write)", get("http-decrypt", "sec"),
          get("lib-decrypt-keyfile-write", "sec"), 3.0, False)
    for name, route in (("http-encrypt", "/encrypt-file"), ("http-decrypt", "/decrypt-file")):
        rs = server_mult.get(name)
        ratio(f"server peak RSS during {route} / file",
              statistics.median((r["server_peak_kib"] - r["server_before_kib"]) * 1024 for r in rs) if rs else None,
              size, 4.0, False)
    if b.server_peaks:
        ratio("server RSS after requests - at start (MiB)", (b.server_end_kib - b.server_start_kib) / 1024, 1,
              100, False, unit="")
    for label, num, den in (("library call MiB/s / GCM floor", "lib-encrypt", "gcm"),
                            ("HTTP stack alone (echo) time / encrypt library call", "http-echo", "lib-encrypt"),
                            ("HTTP stack alone (echo) time / decrypt library call (+write)", "http-echo",
                             "lib-decrypt-keyfile-write")):
        key = "mibs" if "MiB/s" in label else "sec"
        ratio(label + " (info)", get(num, key), get(den, key), 0.0)
        checks[-1] = checks[-1][:2] + ("-", "info")

    if growth:
        print()
        sizes = sorted(growth)
        grow_rows = []
        for g in sizes:
            row = [f"{g} MiB"]
            for name in ("lib-encrypt", "lib-decrypt-keyfile"):
                gs = growth[g].get(name)
                row += [f"{gs['mibs']:.1f} ({gs['mibs_min']:.1f}-{gs['mibs_max']:.1f})", f"{gs['mult']:.2f}x"] if gs \
                    else ["failed", "-"]
            grow_rows.append(row)
        print(f"growth, median of {b.growth_runs} runs ({b.size_mib} MiB: the main section's {b.runs}):")
        print(fmt_table(grow_rows, ["size", "encrypt MiB/s (min-max)", "peak/file",
                                    "decrypt_file_with_keyfile MiB/s (min-max)", "peak/file"]))
        big = sizes[-1]
        ref = 64 if 64 in growth and big != 64 else sizes[0]
        if big != ref:
            for name in ("lib-encrypt", "lib-decrypt-keyfile"):
                hi, lo = growth[big].get(name), growth[ref].get(name)
                ratio(f"{name} MiB/s at {big} MiB / at {ref} MiB", hi and hi["mibs"], lo and lo["mibs"], 0.8)

    print()
    print("ratios and targets (printed, not asserted):")
    print(fmt_table([list(c) for c in checks], ["ratio", "value", "target", "result"]))
    print()
    print("peak/file: the child's peak RSS during the operation minus its RSS just before it, over the file size;")
    print("  whole processes (command line, age): peak minus that of the same program doing nothing;")
    print("  http-*: the streaming client's own time and peak (the server's figures are above).")


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "child":
        child_main(sys.argv[2], sys.argv[3])
    else:
        main()
