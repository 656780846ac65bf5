"""Console client example: the menu program and both workflows, run the way a user runs them."""
import base64
import http.server
import json
import os
import resource
import signal
import subprocess
import sys
import threading

import pytest
import requests

from support import free_port

PASSWORD = "client-test-password"
SAMPLE = b"This is a sample model file content."
RULE40 = "=" * 40
RULE60 = "=" * 60
MENU = (
    "Sealwick Serving Client Example\n"
    f"{RULE40}\n"
    "1. Workflow with password and keyfile\n"
    "2. Workflow with master key\n"
    "3. Both workflows\n"
    "Choose workflow (1, 2, or 3): "
)
SEPARATOR = ["", RULE60, ""]
SAMPLE_LINE = "tmp/model.pt not found. Creating a sample file..."

# Each workflow as (title, steps, end line); a step is (path, heading, success lines, error prefix).
WORKFLOWS = {
    "password": (
        "Sealwick Serving Client Example - Password and Keyfile Workflow",
        [
            ("/generate-keyfile", "Step 1: Generating keyfile...",
             ["Keyfile generated successfully."], "Error generating keyfile: "),
            ("/encrypt-file", "Step 2: Encrypting file with password and keyfile...",
             ["File encrypted successfully with password and keyfile.", "Encrypted file saved to tmp/model.enc"],
             "Error encrypting file with password and keyfile: "),
            ("/decrypt-file", "Step 5: Decrypting file with password and keyfile...",
             ["File decrypted successfully with password and keyfile.", "Decrypted file saved as decrypted_model.pt"],
             "Error decrypting file: "),
        ],
        "Password and Keyfile Workflow completed successfully!",
    ),
    "master": (
        "Sealwick Serving Client Example - Master Key Workflow",
        [
            ("/generate-keyfile", "Step 1: Generating keyfile...",
             ["Keyfile generated successfully."], "Error generating keyfile: "),
            ("/encrypt-file", "Step 2: Encrypting file with master key directly...",
             ["File encrypted successfully with master key directly.",
              "Encrypted file saved to tmp/model_direct.enc"],
             "Error encrypting file with master key: "),
            ("/decrypt-file", "Step 5: Decrypting file with master key directly...",
             ["File decrypted successfully with master key directly.",
              "Decrypted file saved as decrypted_model_direct.pt"],
             "Error decrypting file with master key: "),
        ],
        "Master Key Workflow completed successfully!",
    ),
}
CHOICES = {"1": ["password"], "2": ["master"], "3": ["password", "master"]}
OUTPUTS = {
    "password": ("tmp/model.enc", "tmp/decrypted_model.pt"),
    "master": ("tmp/model_direct.enc", "tmp/decrypted_model_direct.pt"),
}


def workflow_lines(name, sample=False, health="Service is running.", fail=None):
    """The lines one workflow prints; `fail` = (path, answer text) of the step that fails."""
    title, steps, end = WORKFLOWS[name]
    lines = [title, RULE60, health]
    if health != "Service is running.":
        return lines
    for path, heading, done, prefix in steps:
        lines += ["", heading]
        if sample and path == "/encrypt-file":
            lines.append(SAMPLE_LINE)
        if fail and fail[0] == path:
            return lines + [prefix + fail[1]]
        lines += done
    return lines + ["", end]


def program_output(*workflows):
    """Menu, prompt and the given workflows' lines, with the separator between two workflows."""
    lines = []
    for i, w in enumerate(workflows):
        lines += (SEPARATOR if i else []) + w
    return MENU + "".join(line + "\n" for line in lines)


def client_env(base_url, password=PASSWORD):
    env = {k: v for k, v in os.environ.items() if not k.startswith("SEALWICK_")}
    env["SEALWICK_BASE_URL"] = base_url
    env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost"
    if password is not None:
        env["SEALWICK_CLIENT_PASSWORD"] = password
    return env


def run_client(cwd, choice, base_url, password=PASSWORD, stdin=None, preexec_fn=None):
    return subprocess.run(
        [sys.executable, "-m", "sealwick_serving.client_example"],
        cwd=cwd, env=client_env(base_url, password), input=(choice + "\n") if stdin is None else stdin,
        capture_output=True, text=True, timeout=120, preexec_fn=preexec_fn,
    )


def parse_multipart(content_type, body):
    """Form parts in order, as (name, filename or None, bytes)."""
    boundary = content_type.split("boundary=")[1].encode()
    parts = []
    for chunk in body.split(b"--" + boundary)[1:-1]:
        head, _, content = chunk.strip(b"\r\n").partition(b"\r\n\r\n")
        disposition = next(h for h in head.decode().split("\r\n") if h.lower().startswith("content-disposition"))
        fields = dict(p.strip().split("=", 1) for p in disposition.split(";")[1:])
        filename = fields.get("filename")
        parts.append((fields["name"].strip('"'), filename and filename.strip('"'), content))
    return parts


# --- stand-in service ---------------------------------------------------------------------

KEYFILE_CONTENT = json.dumps({"keyinfo": '{"salt": "c2FsdA==", "iterations": 1}', "created_at": "now"})
MASTER_KEY = "ab" * 32
ENCRYPTED = b'{\n  "version": 1,\n  "stand-in": "package"\n}'
DECRYPTED = b"\x00stand-in plaintext\xff"
ERROR_BODY = '{"detail":"Decryption failed: MAC check failed"}'


def json_answer(obj, status=200):
    return status, json.dumps(obj).encode(), "application/json"


DROP = object()  # a route that closes the connection without answering
DEFAULT_ROUTES = {
    "/health": json_answer({"status": "healthy", "service": "stand-in"}),
    "/generate-keyfile": json_answer({"keyfile_content": KEYFILE_CONTENT, "master_key": MASTER_KEY}),
    "/encrypt-file": (200, ENCRYPTED, "application/octet-stream"),
    "/decrypt-file": (200, DECRYPTED, "application/octet-stream"),
}


class StandIn:
    """An HTTP server on a loopback port answering chosen paths; records every request."""

    def __init__(self, routes):
        self.routes = {**DEFAULT_ROUTES, **routes}
        self.received = []
        standin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                standin.received.append((self.command, self.path, self.headers.get("Content-Type", ""), body))
                route = standin.routes.get(self.path, json_answer({"detail": "Not Found"}, 404))
                if route is DROP:
                    self.close_connection = True
                    return
                status, payload, ctype = route
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_POST = answer

            def log_message(self, *args):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def paths(self):
        return [(method, path) for method, path, _, _ in self.received]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


@pytest.fixture
def standin():
    servers = []

    def start(**routes):
        servers.append(StandIn(routes))
        return servers[-1]

    yield start
    for s in servers:
        s.stop()


@pytest.fixture
def work(tmp_path):
    """A working directory with an empty tmp/."""
    (tmp_path / "tmp").mkdir()
    return tmp_path


def tmp_files(work):
    return sorted(p.relative_to(work).as_posix() for p in (work / "tmp").rglob("*"))


FULL_RUN = [("GET", "/health"), ("POST", "/generate-keyfile"), ("POST", "/encrypt-file"), ("POST", "/decrypt-file")]


# --- menu -----------------------------------------------------------------------------------

@pytest.mark.parametrize("answer", ["03", "1 2", "one", "", "4"])
def test_invalid_choice_runs_nothing(standin, work, answer):
    server = standin()
    result = run_client(work, answer, server.url)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    assert result.stdout == MENU + "Invalid choice. Please run the script again and choose 1, 2, or 3.\n"
    assert server.received == []
    assert tmp_files(work) == []


@pytest.mark.parametrize("answer", ["3", " 3 ", "\t3"])
def test_no_service_listening_both_workflows_report_it(work, answer):
    result = run_client(work, answer, f"http://127.0.0.1:{free_port()}")
    assert result.returncode == 0, result.stderr
    cannot = "Cannot connect to service. Please start the service first."
    assert result.stdout == program_output(workflow_lines("password", health=cannot),
                                           workflow_lines("master", health=cannot))
    assert tmp_files(work) == []


def test_end_of_input_at_prompt_ends_with_error_report(standin, work):
    server = standin()
    result = run_client(work, "", server.url, stdin="")
    assert result.returncode == 1
    assert result.stdout == MENU
    assert "EOFError" in result.stderr
    assert server.received == []


@pytest.mark.parametrize("password", [None, ""])
def test_without_a_password_the_program_stops_before_the_menu(standin, work, password):
    server = standin()
    result = run_client(work, "3", server.url, password=password)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.strip().splitlines() == [
        "Error: no client password is set. "
        "Set the environment variable SEALWICK_CLIENT_PASSWORD and run the script again."]
    assert server.received == []


# --- health pre-check and failing steps against a stand-in ------------------------------------

@pytest.mark.parametrize("status", [503, 201, 404])
def test_health_other_than_200_ends_each_workflow(standin, work, status):
    server = standin(**{"/health": json_answer({"status": "healthy"}, status)})
    result = run_client(work, "3", server.url)
    assert result.returncode == 0, result.stderr
    down = "Service is not running. Please start the service first."
    assert result.stdout == program_output(workflow_lines("password", health=down),
                                           workflow_lines("master", health=down))
    assert server.paths() == [("GET", "/health")] * 2
    assert tmp_files(work) == []


FAILURES = [
    # choice, failing path, status, body
    ("1", "/generate-keyfile", 500, '{"detail":"Invalid password"}'),
    ("1", "/encrypt-file", 201, '{"detail":"created"}'),
    ("1", "/decrypt-file", 500, ERROR_BODY),
    ("2", "/generate-keyfile", 201, '{"keyfile_content":"x","master_key":"y"}'),
    ("2", "/encrypt-file", 500, '{"detail":"Encryption failed: Non-hexadecimal digit found"}'),
    ("2", "/decrypt-file", 500, ERROR_BODY),
    ("3", "/decrypt-file", 500, ERROR_BODY),
    ("3", "/generate-keyfile", 500, "plain text, not JSON"),
]


@pytest.mark.parametrize("choice, path, status, body", FAILURES)
def test_failing_step_prints_prefix_and_answer_and_ends_that_workflow(standin, work, choice, path, status, body):
    server = standin(**{path: (status, body.encode(), "application/json")})
    # Outputs left by an earlier run: only a successful step may replace them.
    stale = {p: b"earlier run " + p.encode() for w in CHOICES[choice] for p in OUTPUTS[w]}
    for p, content in stale.items():
        (work / p).write_bytes(content)

    result = run_client(work, choice, server.url)
    assert result.returncode == 0, result.stderr

    expected = []
    for i, w in enumerate(CHOICES[choice]):
        expected.append(workflow_lines(w, sample=(i == 0), fail=(path, body)))
    assert result.stdout == program_output(*expected)

    one_run = FULL_RUN[: [p for _, p in FULL_RUN].index(path) + 1]
    assert server.paths() == one_run * len(CHOICES[choice])

    for w in CHOICES[choice]:
        encrypted, decrypted = OUTPUTS[w]
        assert (work / encrypted).read_bytes() == (ENCRYPTED if path == "/decrypt-file" else stale[encrypted])
        assert (work / decrypted).read_bytes() == stale[decrypted]
    # The sample input exists exactly when step 2 was reached.
    assert (work / "tmp/model.pt").exists() == (path != "/generate-keyfile")


def test_a_download_that_cannot_be_written_keeps_the_earlier_file(standin, work):
    # Writes beyond 4 KiB fail (EFBIG, SIGXFSZ ignored); the decrypted download is larger.
    big = os.urandom(65536)
    server = standin(**{"/decrypt-file": (200, big, "application/octet-stream")})
    stale = {p: b"earlier run " + p.encode() for p in OUTPUTS["password"]}
    for p, content in stale.items():
        (work / p).write_bytes(content)

    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
    result = run_client(work, "1", server.url, preexec_fn=limit)
    assert result.returncode == 1
    assert result.stderr.rstrip("\n").splitlines()[-1].startswith("OSError: [Errno 27] File too large")
    assert (work / "tmp/model.enc").read_bytes() == ENCRYPTED
    assert (work / "tmp/decrypted_model.pt").read_bytes() == stale["tmp/decrypted_model.pt"]
    assert tmp_files(work) == ["tmp/decrypted_model.pt", "tmp/model.enc", "tmp/model.pt"]


def test_requests_carry_the_documented_bodies_and_downloads_are_kept_verbatim(standin, work):
    server = standin()
    result = run_client(work, "3", server.url)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    # The first workflow creates the sample; the second finds it.
    assert result.stdout == program_output(workflow_lines("password", sample=True), workflow_lines("master"))
    assert server.paths() == FULL_RUN * 2
    assert (work / "tmp/model.pt").read_bytes() == SAMPLE

    (_, _, gen_type, gen_body), (_, _, enc_type, enc_body), (_, _, dec_type, dec_body) = server.received[1:4]
    assert gen_type == "application/json" and json.loads(gen_body) == {"password": PASSWORD}
    assert parse_multipart(enc_type, enc_body) == [
        ("password", None, PASSWORD.encode()), ("keyfile_content", None, KEYFILE_CONTENT.encode()),
        ("file", "model.pt", SAMPLE)]
    assert parse_multipart(dec_type, dec_body) == [
        ("password", None, PASSWORD.encode()), ("keyfile_content", None, KEYFILE_CONTENT.encode()),
        ("file", "model.enc", ENCRYPTED)]

    (_, _, gen_type, gen_body), (_, _, enc_type, enc_body), (_, _, dec_type, dec_body) = server.received[5:8]
    assert json.loads(gen_body) == {"password": PASSWORD}
    assert parse_multipart(enc_type, enc_body) == [
        ("master_key_content", None, MASTER_KEY.encode()), ("file", "model.pt", SAMPLE)]
    assert parse_multipart(dec_type, dec_body) == [
        ("master_key_content", None, MASTER_KEY.encode()), ("file", "model_direct.enc", ENCRYPTED)]

    for encrypted, decrypted in OUTPUTS.values():
        assert (work / encrypted).read_bytes() == ENCRYPTED
        assert (work / decrypted).read_bytes() == DECRYPTED
    assert MASTER_KEY not in result.stdout + result.stderr


@pytest.mark.parametrize("answer, error", [
    ((200, b"<html>not json</html>", "text/html"), "JSONDecodeError"),
    (json_answer({"master_key": MASTER_KEY}), "KeyError: 'keyfile_content'"),
    (json_answer({"keyfile_content": KEYFILE_CONTENT}), "KeyError: 'master_key'"),
])
def test_unusable_keyfile_answer_ends_the_program(standin, work, answer, error):
    server = standin(**{"/generate-keyfile": answer})
    result = run_client(work, "3", server.url)
    assert result.returncode == 1
    assert result.stdout.endswith("\nStep 1: Generating keyfile...\n")
    assert "Master Key Workflow" not in result.stdout
    assert "Traceback" in result.stderr and error in result.stderr
    assert server.paths() == FULL_RUN[:2]


def test_master_key_workflow_ignores_the_keyfile_content(standin, work):
    server = standin(**{"/generate-keyfile": json_answer({"keyfile_content": "", "master_key": MASTER_KEY})})
    result = run_client(work, "2", server.url)
    assert result.returncode == 0, result.stderr
    assert result.stdout == program_output(workflow_lines("master", sample=True))


@pytest.mark.parametrize("choice", ["1", "3"])
def test_missing_tmp_ends_the_program_before_anything_is_uploaded(standin, tmp_path, choice):
    server = standin()
    result = run_client(tmp_path, choice, server.url)
    assert result.returncode == 1
    assert result.stdout == MENU + "".join(
        line + "\n" for line in workflow_lines("password", sample=True)[:9])
    assert "Traceback" in result.stderr and "FileNotFoundError" in result.stderr
    assert server.paths() == FULL_RUN[:2]
    assert list(tmp_path.iterdir()) == []


def test_connection_lost_during_a_step_ends_the_program(standin, work):
    server = standin(**{"/encrypt-file": DROP})
    result = run_client(work, "3", server.url)
    assert result.returncode == 1
    assert result.stdout.endswith("\nStep 2: Encrypting file with password and keyfile...\n" + SAMPLE_LINE + "\n")
    assert "Cannot connect" not in result.stdout and "Master Key Workflow" not in result.stdout
    assert "requests.exceptions.ConnectionError" in result.stderr
    assert tmp_files(work) == ["tmp/model.pt"]


# --- the module as a program that imports it sees it ------------------------------------------

@pytest.mark.parametrize("env, base_url, password", [
    ({}, "http://localhost:9008", None),
    ({"SEALWICK_BASE_URL": "http://10.1.2.3:8000/", "SEALWICK_CLIENT_PASSWORD": "s3cret"},
     "http://10.1.2.3:8000", "s3cret"),
])
def test_settings_are_read_when_the_module_loads(env, base_url, password):
    code = ("import json, pathlib, requests, sealwick_serving.client_example as m; "
            "print(json.dumps([m.BASE_URL, m.PASSWORD, m.__doc__, m.requests is requests, m.Path is pathlib.Path]))")
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("SEALWICK_")}
    result = subprocess.run([sys.executable, "-c", code], env={**full_env, **env},
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == [
        base_url, password,
        "\nSealwick Serving Client Example\n\nThis script demonstrates how to use the Sealwick serving API to "
        "perform\nall the steps in the Sealwick workflow.\n",
        True, True]


def test_functions_and_their_documentation():
    import inspect

    from sealwick_serving import client_example as m

    docs = {
        "workflow_with_password_and_keyfile": "Workflow using password and keyfile for encryption/decryption",
        "workflow_with_master_key": "Workflow using master key directly for encryption/decryption",
    }
    for name in ["main", *docs]:
        fn = getattr(m, name)
        assert fn.__name__ == name and fn.__module__ == "sealwick_serving.client_example"
        assert str(inspect.signature(fn)) == "()"
    for name, doc in docs.items():
        assert getattr(m, name).__doc__ == doc


def test_workflows_read_the_settings_at_each_call(standin, work, monkeypatch, capsys):
    from sealwick_serving import client_example as m

    first, second = standin(), standin(**{"/encrypt-file": (500, b'{"detail":"no"}', "application/json")})
    monkeypatch.chdir(work)
    monkeypatch.setattr(m, "PASSWORD", "set-by-the-importer")
    monkeypatch.setattr(m, "BASE_URL", first.url)
    assert m.workflow_with_password_and_keyfile() is None
    monkeypatch.setattr(m, "BASE_URL", second.url)
    assert m.workflow_with_master_key() is None

    out = capsys.readouterr().out
    assert out == "".join(line + "\n" for line in workflow_lines("password", sample=True)
                          + workflow_lines("master", fail=("/encrypt-file", '{"detail":"no"}')))
    assert first.paths() == FULL_RUN and second.paths() == FULL_RUN[:3]
    for server in (first, second):
        assert json.loads(server.received[1][3]) == {"password": "set-by-the-importer"}
    assert parse_multipart(first.received[2][2], first.received[2][3])[0] == (
        "password", None, b"set-by-the-importer")


@pytest.mark.parametrize("outcome", ["answer", "raise"])
def test_upload_is_closed_when_the_call_returns_or_raises(standin, work, monkeypatch, outcome):
    from sealwick_serving import client_example as m

    server = standin()
    real_post = requests.post
    seen = []

    class Answer:
        def __init__(self, inner, upload):
            self._inner, self._upload = inner, upload

        @property
        def status_code(self):
            seen.append(("status tested; upload closed", self._upload.closed))
            return self._inner.status_code

        def __getattr__(self, name):
            return getattr(self._inner, name)

    def post(url, **kwargs):
        if "files" not in kwargs:
            return real_post(url, **kwargs)
        upload = kwargs["files"]["file"]
        seen.append(("sent; upload open", not upload.closed))
        uploads.append(upload)
        if outcome == "raise":
            raise requests.exceptions.ConnectionError("connection reset")
        return Answer(real_post(url, **kwargs), upload)

    uploads = []
    monkeypatch.chdir(work)
    monkeypatch.setattr(m, "BASE_URL", server.url)
    monkeypatch.setattr(m, "PASSWORD", PASSWORD)
    monkeypatch.setattr(requests, "post", post)
    if outcome == "raise":
        with pytest.raises(requests.exceptions.ConnectionError, match="connection reset"):
            m.workflow_with_master_key()
        assert seen == [("sent; upload open", True)]
    else:
        m.workflow_with_master_key()
        assert seen == [("sent; upload open", True), ("status tested; upload closed", True)] * 2
    assert uploads and all(u.closed and u.mode == "rb" for u in uploads)


# --- against the real service ------------------------------------------------------------------

@pytest.fixture(scope="module")
def service(service_factory):
    return service_factory().url


def check_package(path, plaintext):
    package = json.loads(path.read_text())
    assert list(package) == ["version", "cipher", "nonce", "tag", "ciphertext"]
    assert package["version"] == 1 and package["cipher"] == "AES-GCM"
    assert len(base64.b64decode(package["ciphertext"])) == len(plaintext)


@pytest.mark.parametrize("choice", ["1", "2", "3"])
@pytest.mark.parametrize("existing_input", [None, bytes(range(256)) * 40], ids=["sample", "existing"])
def test_full_run_against_the_service(service, work, choice, existing_input):
    if existing_input is not None:
        (work / "tmp/model.pt").write_bytes(existing_input)
    result = run_client(work, choice, service)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    names = CHOICES[choice]
    assert result.stdout == program_output(
        *(workflow_lines(w, sample=(existing_input is None and i == 0)) for i, w in enumerate(names)))

    plaintext = SAMPLE if existing_input is None else existing_input
    assert (work / "tmp/model.pt").read_bytes() == plaintext
    expected_files = ["tmp/model.pt"]
    for w in names:
        encrypted, decrypted = OUTPUTS[w]
        check_package(work / encrypted, plaintext)
        assert (work / decrypted).read_bytes() == plaintext
        expected_files += [encrypted, decrypted]
    assert tmp_files(work) == sorted(expected_files)


def test_each_run_uses_a_fresh_master_key(service, work):
    packages = []
    for _ in range(2):
        result = run_client(work, "2", service)
        assert result.stdout.endswith("Master Key Workflow completed successfully!\n"), result.stderr
        packages.append((work / "tmp/model_direct.enc").read_bytes())
        assert (work / "tmp/decrypted_model_direct.pt").read_bytes() == SAMPLE
    assert packages[0] != packages[1]


def test_in_the_service_directory_with_a_server_master_key(service_factory):
    # The service creates tmp/ in its working directory; a client started there finds it.
    service = service_factory(env={"SEALLWICK_MASTER_KEY": "5e" * 32})
    result = run_client(service.cwd, "3", service.url)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    assert result.stdout == program_output(workflow_lines("password", sample=True), workflow_lines("master"))
    for encrypted, decrypted in OUTPUTS.values():
        check_package(service.cwd / encrypted, SAMPLE)
        assert (service.cwd / decrypted).read_bytes() == SAMPLE
    assert service.temp_files() == []


# --- the demo script ----------------------------------------------------------------------------

DEMO = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts", "demo.sh")


@pytest.mark.skipif(not os.path.exists(DEMO), reason="the demo script is not beside the tests")
def test_demo_refuses_to_use_a_service_it_did_not_start(tmp_path):
    # Another HTTP service answers /health on port 9008: the demo must not take it for its own.
    class Health(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"{}")

        def log_message(self, *args):
            pass
    try:
        other = http.server.HTTPServer(("0.0.0.0", 9008), Health)
    except OSError:
        pytest.skip("port 9008 is in use")
    thread = threading.Thread(target=other.serve_forever, daemon=True)
    thread.start()
    try:
        env = dict(os.environ, TMPDIR=str(tmp_path), PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ["PATH"])
        if env.get("PYTHONPATH"):
            env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep))
        proc = subprocess.run(["bash", DEMO], env=env, capture_output=True, text=True, timeout=240)
    finally:
        other.shutdown()
        other.server_close()
        thread.join()
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert "port 9008 is in use" in proc.stderr
    assert "client example" not in proc.stdout and "Traceback" not in proc.stderr
    assert os.listdir(tmp_path) == []  # its scratch folder removed
