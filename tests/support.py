"""Helpers the test modules share: a fresh interpreter and a free loopback port."""
import json
import socket
import subprocess
import sys
import textwrap


def run_fresh(code, cwd=None, env=None, timeout=60):
    """Runs `code` (dedented) in a new interpreter, which reports by printing one JSON value as its
    last line; returns (that value, the interpreter's stderr). A non-zero exit status fails the test."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1]), proc.stderr


def free_port():
    """A loopback port that was free a moment ago (whoever binds it must cope with losing a race)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
