"""Shared fixtures: the key-management service as a real uvicorn server on a loopback port."""
import errno
import os
import subprocess
import sys
import time
import urllib.error
import urllib.request
from dataclasses import dataclass
from pathlib import Path

import pytest

from support import free_port

MASTER_KEY_VARIABLE = "SEALLWICK_MASTER_KEY"


@dataclass
class Service:
    """One running server: its base URL, working directory, private TMPDIR and log."""

    url: str
    cwd: Path
    tmpdir: Path
    log: Path
    process: subprocess.Popen

    def temp_files(self):
        """Names in the server's temporary folder (decryptions must leave none)."""
        return sorted(os.listdir(self.tmpdir))

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def service_env(env=None, tmpdir=None):
    """The test process's environment without the server master key, then `env` applied
    (a value of None removes the variable), and TMPDIR set when `tmpdir` is given."""
    out = {k: v for k, v in os.environ.items() if k != MASTER_KEY_VARIABLE}
    for k, v in (env or {}).items():
        if v is None:
            out.pop(k, None)
        else:
            out[k] = v
    if tmpdir is not None:
        out["TMPDIR"] = str(tmpdir)
    return out


def _health(url):
    try:
        with urllib.request.urlopen(url + "/health", timeout=5) as r:
            return r.status == 200
    except (urllib.error.URLError, ConnectionError, OSError):
        return False


def start_service(cwd, env=None, tmpdir=None, startup_limit=60.0):
    """Start `python -m uvicorn sealwick_serving.main:app --host 127.0.0.1 --port N` in
    `cwd` (the service creates `cwd/tmp` and reads `cwd/.env`) with `env` laid over the
    test environment (SEALLWICK_MASTER_KEY removed unless `env` sets it), TMPDIR pointed
    at `tmpdir` (default: a fresh folder `cwd/server-tmp`), and wait until /health answers.
    Returns a Service; call .stop() when done. A server that exits during start-up fails
    the test with its log; a port taken in between is retried with another one."""
    cwd = Path(cwd)
    cwd.mkdir(parents=True, exist_ok=True)
    tmpdir = Path(tmpdir) if tmpdir is not None else cwd / "server-tmp"
    tmpdir.mkdir(parents=True, exist_ok=True)
    full_env = service_env(env, tmpdir)
    for attempt in range(3):
        port = free_port()
        url = f"http://127.0.0.1:{port}"
        log = cwd / f"service-{port}.log"
        with open(log, "wb") as out:
            proc = subprocess.Popen(
                [sys.executable, "-m", "uvicorn", "sealwick_serving.main:app", "--host", "127.0.0.1", "--port", str(port)],
                cwd=cwd, env=full_env, stdout=out, stderr=subprocess.STDOUT)
        service = Service(url, cwd, tmpdir, log, proc)
        deadline = time.monotonic() + startup_limit
        while proc.poll() is None and time.monotonic() < deadline:
            if _health(url):
                return service
            time.sleep(0.1)
        service.stop()
        text = log.read_text(errors="replace")
        if "address already in use" in text.lower() or f"[errno {errno.EADDRINUSE}]" in text.lower():
            continue
        pytest.fail(f"service did not start (exit status {proc.returncode}):\n{text}")
    pytest.fail("no free port for the service")


@pytest.fixture(scope="session")
def service_factory(tmp_path_factory):
    """Factory fixture: `service_factory(cwd=None, env=None, tmpdir=None) -> Service`.

    Starts a real server as `start_service` does (cwd defaults to a fresh folder). Every
    server started through it is stopped at the end of the session; tests may stop one
    earlier with `.stop()`."""
    started = []

    def start(cwd=None, env=None, tmpdir=None):
        service = start_service(cwd or tmp_path_factory.mktemp("service"), env=env, tmpdir=tmpdir)
        started.append(service)
        return service

    yield start
    for service in started:
        service.stop()
