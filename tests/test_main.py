"""sealwick_serving.main: start-up (in fresh interpreters), the module's objects, the native
coroutines, and the four endpoints against a real uvicorn server."""
import asyncio
import base64
import binascii
import collections.abc
import concurrent.futures
import errno
import gc
import hashlib
import inspect
import io
import json
import os
import subprocess
import sys
import textwrap
import time
import urllib.request
import warnings
import weakref
from datetime import datetime, timezone
from typing import Optional

import pytest
import requests

from conftest import MASTER_KEY_VARIABLE, service_env
from peers import keyfile_json, open_package, seal_json
from support import run_fresh

STARTUP_MESSAGE = (
    "FATAL: \u73af\u5883\u53d8\u91cf SEALLWICK_MASTER_KEY \u672a\u8bbe\u7f6e\u6216\u683c\u5f0f\u9519\u8bef\uff01\n"
    "       \u5fc5\u987b\u662f 64 \u4f4d\u5341\u516d\u8fdb\u5236\u5b57\u7b26\u4e32\uff0832 \u5b57\u8282\uff09\u3002\n"
    "       \u793a\u4f8b\uff1ac7e1a94f02b6d358e9a0f7c21d4b86e3f05a9c7b1e2d48f6a3c9b0e5d7f1a284"
)
ENCRYPT_DOC = ("\n    Step 2: Encrypt file with either:\n    1. master_key_content, or\n    2. password and keyfile_content\n"
               "    \n    Accepts a file to encrypt and returns the encrypted file.\n    ")
MODULE_NAMES = [
    "FastAPI", "HTTPException", "UploadFile", "File", "Form", "FileResponse", "StreamingResponse", "BaseModel",
    "Optional", "Dict", "Any", "json", "os", "base64", "datetime", "timedelta", "timezone", "BytesIO",
    "KeyManager", "KeyInfo", "FileEncryptor", "b64e", "b64d", "app", "load_dotenv", "MASTER_KEY_CONTENT",
    "GenerateKeyfileRequest", "GenerateKeyfileResponse", "DecryptFileRequest", "DecryptFileResponse",
    "MessageResponse", "base64_encode_bytes", "base64_decode_string", "generate_keyfile", "encrypt_file",
    "decrypt_file", "health_check", "run",
]
GOOD_KEY = "0123456789abcdef" * 4
PASSWORD = "correct horse"
SERVER_KEY = bytes(range(100, 132))
REQUEST_KEY = bytes(range(1, 33))


def error_text(fn, *args):
    """The text of the error that fn(*args) raises, as the interpreter words it here."""
    try:
        fn(*args)
    except Exception as e:
        return str(e)
    raise AssertionError("no error")


# --- start-up, each in a fresh interpreter --------------------------------------------------

PROBE = """
import json, sys
try:
    import sealwick_serving.main as m
except BaseException as e:
    out = {"error": type(e).__name__, "message": str(e), "core_loaded": "sealwick.encryption" in sys.modules,
           "main_kept": "sealwick_serving.main" in sys.modules}
else:
    out = {"value": m.MASTER_KEY_CONTENT, "doc": m.__doc__, "names": [n for n in vars(m) if not n.startswith("__")]}
print(json.dumps(out))
"""


def load_main(cwd, env=None, prelude=""):
    """Imports the module in a fresh interpreter working in `cwd`; its report as a dict."""
    return run_fresh(textwrap.dedent(prelude) + PROBE, cwd=cwd, env=service_env(env), timeout=120)[0]


@pytest.mark.parametrize("value", [None, GOOD_KEY, GOOD_KEY.upper(), "zz" * 32, "\u00e9" * 64],
                         ids=["unset", "lower", "upper", "not-hex", "64-non-ascii-chars"])
def test_server_master_key_of_64_characters_or_unset_is_kept_unchanged(tmp_path, value):
    report = load_main(tmp_path, {MASTER_KEY_VARIABLE: value})
    assert report["value"] == value
    assert report["names"] == MODULE_NAMES and report["doc"] is None
    assert (tmp_path / "tmp").is_dir()


@pytest.mark.parametrize("value", ["", GOOD_KEY[:63], GOOD_KEY + "a", GOOD_KEY + "\n", " " + GOOD_KEY],
                         ids=["empty", "63", "65", "64+newline", "leading-space"])
def test_other_lengths_fail_the_load_with_the_startup_error(tmp_path, value):
    report = load_main(tmp_path, {MASTER_KEY_VARIABLE: value})
    assert report == {"error": "RuntimeError", "message": STARTUP_MESSAGE, "core_loaded": True, "main_kept": False}
    assert (tmp_path / "tmp").is_dir()  # made before the check


def test_dotenv_entry_overrides_the_process_environment(tmp_path):
    (tmp_path / ".env").write_text(f"{MASTER_KEY_VARIABLE}={GOOD_KEY.upper()}\n")
    assert load_main(tmp_path, {MASTER_KEY_VARIABLE: GOOD_KEY})["value"] == GOOD_KEY.upper()
    (tmp_path / ".env").write_text(f"{MASTER_KEY_VARIABLE}=short\n")
    assert load_main(tmp_path, {MASTER_KEY_VARIABLE: GOOD_KEY})["message"] == STARTUP_MESSAGE


def test_without_the_dotenv_loader_the_module_loads_silently_from_the_environment(tmp_path):
    (tmp_path / ".env").write_text(f"{MASTER_KEY_VARIABLE}=short\n")
    report = load_main(tmp_path, {MASTER_KEY_VARIABLE: GOOD_KEY}, prelude="import sys; sys.modules['dotenv'] = None\n")
    assert report["value"] == GOOD_KEY
    assert report["names"] == [n for n in MODULE_NAMES if n != "load_dotenv"]


def test_a_regular_file_named_tmp_fails_the_load_before_the_key_check(tmp_path):
    (tmp_path / "tmp").write_text("keep me")
    report = load_main(tmp_path, {MASTER_KEY_VARIABLE: "short"})
    assert report["error"] == "FileExistsError"
    assert (tmp_path / "tmp").read_text() == "keep me"


def test_an_existing_tmp_folder_is_left_as_it_is(tmp_path):
    (tmp_path / "tmp").mkdir()
    (tmp_path / "tmp" / "model.pt").write_bytes(b"weights")
    assert load_main(tmp_path)["value"] is None
    assert os.listdir(tmp_path / "tmp") == ["model.pt"]


def test_run_needs_uvicorn_only_when_called(tmp_path):
    code = """
        import sys
        sys.modules["uvicorn"] = None
        import sealwick_serving.main as m
        try:
            m.run()
        except ImportError as e:
            print("ImportError", e.name)
    """
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=tmp_path, env=service_env(),
                          capture_output=True, text=True, timeout=120)
    assert proc.stdout.split() == ["ImportError", "uvicorn"], proc.stderr


def test_run_as_main_program_with_a_bad_key_prints_the_error_and_exits_1(tmp_path):
    (tmp_path / ".env").write_text(f"{MASTER_KEY_VARIABLE}={GOOD_KEY[:-1]}\n")  # also: .env found under -m
    proc = subprocess.run([sys.executable, "-m", "sealwick_serving.main"], cwd=tmp_path,
                          env=service_env({"PYTHONIOENCODING": "utf-8"}), capture_output=True, timeout=120)
    stderr = proc.stderr.decode("utf-8")
    assert proc.returncode == 1
    assert "Traceback" in stderr and stderr.rstrip("\n").endswith("RuntimeError: " + STARTUP_MESSAGE)
    assert "Uvicorn running" not in stderr


def test_main_program_serves_on_all_interfaces_port_9008(tmp_path):
    # The server's own bind is the only check: a port another process holds skips the test.
    log = tmp_path / "main.log"
    with open(log, "wb") as out:
        proc = subprocess.Popen([sys.executable, "-m", "sealwick_serving.main"], cwd=tmp_path,
                                env=service_env({"TMPDIR": str(tmp_path)}), stdout=out, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 60
        while "Uvicorn running on" not in log.read_text(errors="replace") and proc.poll() is None:
            assert time.monotonic() < deadline, log.read_text(errors="replace")
            time.sleep(0.1)
        text = log.read_text(errors="replace")
        if proc.poll() is not None:
            if "address already in use" in text.lower() or f"[errno {errno.EADDRINUSE}]" in text.lower():
                pytest.skip("port 9008 is in use")
            pytest.fail(f"the server exited with status {proc.returncode}:\n{text}")
        assert "http://0.0.0.0:9008" in text
        with urllib.request.urlopen("http://127.0.0.1:9008/health", timeout=5) as r:
            assert json.loads(r.read()) == {"status": "ok"}
        assert proc.poll() is None, log.read_text(errors="replace")
    finally:
        proc.terminate()
        proc.wait(timeout=30)


# --- the module's objects, imported in this process -----------------------------------------

@pytest.fixture(scope="module")
def main(tmp_path_factory):
    mp = pytest.MonkeyPatch()
    mp.chdir(tmp_path_factory.mktemp("main-cwd"))
    mp.delenv(MASTER_KEY_VARIABLE, raising=False)
    mp.setitem(sys.modules, "dotenv", None)  # no .env of the developer's may reach this process
    try:
        with warnings.catch_warnings():
            # Older FastAPI releases (the last ones for 3.10) import a deprecated OpenTelemetry alias.
            warnings.filterwarnings("ignore", "The opentelemetry._logs module is deprecated", DeprecationWarning)
            import sealwick_serving.main as m
    finally:
        mp.undo()
    assert m.MASTER_KEY_CONTENT is None
    return m


def test_imported_names_are_the_libraries_own(main):
    import fastapi
    import fastapi.responses
    import pydantic
    import typing
    import datetime as dt
    import sealwick.encryption
    import sealwick.keymanager
    import sealwick.utilities
    expected = {
        "FastAPI": fastapi.FastAPI, "HTTPException": fastapi.HTTPException, "UploadFile": fastapi.UploadFile,
        "File": fastapi.File, "Form": fastapi.Form, "FileResponse": fastapi.responses.FileResponse,
        "StreamingResponse": fastapi.responses.StreamingResponse, "BaseModel": pydantic.BaseModel,
        "Optional": typing.Optional, "Dict": typing.Dict, "Any": typing.Any, "json": json, "os": os,
        "base64": base64, "datetime": dt.datetime, "timedelta": dt.timedelta, "timezone": dt.timezone,
        "BytesIO": io.BytesIO, "KeyManager": sealwick.keymanager.KeyManager, "KeyInfo": sealwick.keymanager.KeyInfo,
        "FileEncryptor": sealwick.encryption.FileEncryptor, "b64e": sealwick.utilities.b64e,
        "b64d": sealwick.utilities.b64d,
    }
    assert {name: getattr(main, name) for name in expected} == expected


def test_application_and_its_four_routes(main):
    from fastapi.routing import APIRoute
    app = main.app
    assert isinstance(app, main.FastAPI)
    assert (app.title, app.version) == ("Sealwick Key Management Service", "0.2.2")
    assert isinstance(app.description, str) and "Sealwick" in app.description
    routes = [(r.path, r.methods, r.endpoint, r.response_model) for r in app.routes if isinstance(r, APIRoute)]
    assert routes == [
        ("/generate-keyfile", {"POST"}, main.generate_keyfile, main.GenerateKeyfileResponse),
        ("/encrypt-file", {"POST"}, main.encrypt_file, None),
        ("/decrypt-file", {"POST"}, main.decrypt_file, None),
        ("/health", {"GET"}, main.health_check, None),
    ]
    assert app.user_middleware == [] and app.dependency_overrides == {}


MODELS = {
    "GenerateKeyfileRequest": [("password", str, True, None), ("iterations", int, False, 200000)],
    "GenerateKeyfileResponse": [("keyfile_content", str, True, None), ("master_key", str, True, None)],
    "DecryptFileRequest": [("password", str, True, None), ("keyfile_content", str, True, None)],
    "DecryptFileResponse": [("decrypted_content", str, True, None)],
    "MessageResponse": [("message", str, True, None)],
}


@pytest.mark.parametrize("name", MODELS)
def test_request_and_response_models_have_their_fields_and_defaults(main, name):
    model = getattr(main, name)
    assert model.__bases__ == (main.BaseModel,)
    assert (model.__module__, model.__qualname__, model.__name__) == ("sealwick_serving.main", name, name)
    fields = [(f, info.annotation, info.is_required(), None if info.is_required() else info.default)
              for f, info in model.model_fields.items()]
    assert fields == MODELS[name]
    assert model.__annotations__ == {f[0]: f[1] for f in MODELS[name]}


def test_generate_request_validates_and_keeps_its_default(main):
    assert main.GenerateKeyfileRequest(password="p").iterations == 200000
    with pytest.raises(Exception) as e:
        main.GenerateKeyfileRequest(iterations=5)
    assert type(e.value).__name__ == "ValidationError"


@pytest.mark.parametrize("data", [b"", b"\x00", b"ab", b"abc", bytes(range(256)) * 3])
def test_base64_helpers_round_trip(main, data):
    text = main.base64_encode_bytes(data)
    assert text == base64.b64encode(data).decode() and type(text) is str
    assert main.base64_decode_string(text) == data


def test_base64_helpers_signatures_and_errors(main):
    assert str(inspect.signature(main.base64_encode_bytes)) == "(data: bytes) -> str"
    assert str(inspect.signature(main.base64_decode_string)) == "(data: str) -> bytes"
    assert main.base64_encode_bytes.__doc__ == "Encode bytes to base64 string"
    assert main.base64_decode_string.__doc__ == "Decode base64 string to bytes"
    assert main.base64_decode_string("YW*Jj") == b"abc"  # characters outside the alphabet are skipped
    with pytest.raises(binascii.Error):
        main.base64_decode_string("YWJ")
    with pytest.raises(AttributeError):
        main.base64_decode_string(b"YWJj")


def test_endpoints_are_coroutine_functions_with_the_signatures_fastapi_reads(main):
    from fastapi import params
    from pydantic_core import PydanticUndefined
    for fn in (main.generate_keyfile, main.encrypt_file, main.decrypt_file, main.health_check):
        assert inspect.iscoroutinefunction(fn) and asyncio.iscoroutinefunction(fn), fn
        assert fn.__globals__ is vars(main) and fn.__module__ == "sealwick_serving.main"
    for fn in (main.base64_encode_bytes, main.run):
        assert not inspect.iscoroutinefunction(fn)
    sig = inspect.signature(main.generate_keyfile)
    assert [(p.name, p.annotation, p.default) for p in sig.parameters.values()] == [
        ("request", main.GenerateKeyfileRequest, inspect.Parameter.empty)]
    assert inspect.signature(main.health_check).parameters == {}
    assert inspect.signature(main.run).parameters == {}
    markers = []
    for fn in (main.encrypt_file, main.decrypt_file):
        ps = list(inspect.signature(fn).parameters.values())
        assert [(p.name, p.annotation) for p in ps] == [
            ("file", main.UploadFile), ("password", Optional[str]), ("keyfile_content", Optional[str]),
            ("master_key_content", Optional[str])]
        assert [type(p.default) for p in ps] == [params.File, params.Form, params.Form, params.Form]
        assert ps[0].default.default is PydanticUndefined and ps[0].default.is_required()
        assert [p.default.default for p in ps[1:]] == [None, None, None]
        markers += [p.default for p in ps]
    assert len({id(m) for m in markers}) == 8  # made once per function


def test_handler_docstrings_are_kept_as_written(main):
    assert main.encrypt_file.__doc__ == ENCRYPT_DOC
    for fn, words in ((main.generate_keyfile, ["Step 1", "keyfile", "password"]),
                      (main.decrypt_file, ["master_key_content", "password and keyfile_content", "upload"])):
        doc = fn.__doc__
        assert doc.startswith("\n    ") and doc.endswith("\n    ")
        assert all(line.startswith("    ") for line in doc.split("\n")[1:] if line)
        assert all(w in doc for w in words), doc
    assert main.health_check.__doc__ is None and main.run.__doc__ is None


# --- the native coroutine object --------------------------------------------------------------

class Step:
    """An awaitable that suspends once, yielding "tick", records what is sent or thrown in,
    and returns `result`; a thrown exception is re-raised unless `swallow` is set."""

    def __init__(self, result, swallow=False):
        self.result, self.swallow = result, swallow
        self.sent, self.thrown, self.closed = [], [], False

    def __await__(self):
        try:
            self.sent.append((yield "tick"))
        except GeneratorExit:
            self.closed = True
            raise
        except BaseException as e:
            self.thrown.append(e)
            if not self.swallow:
                raise
        return self.result


class Upload:
    """Stands in for UploadFile: counts read() calls, each giving `make()`."""

    def __init__(self, make):
        self.make, self.reads = make, 0

    def read(self):
        self.reads += 1
        return self.make()


def data_upload(data):
    async def read():
        return data
    return Upload(read)


def finish(aw, *send):
    """Drives `aw` with send(None), then each value of `send`; returns the StopIteration value."""
    with pytest.raises(StopIteration) as stop:
        aw.send(None)
        for v in send:
            aw.send(v)
    return stop.value.value


def test_coroutine_starts_lazily_forwards_send_and_returns_through_stopiteration(main):
    step = Step(b"plain")
    upload = Upload(lambda: step)
    aw = main.encrypt_file(upload, None, None, REQUEST_KEY.hex())
    assert upload.reads == 0  # nothing runs before the first send
    assert aw.__await__() is aw and isinstance(aw, collections.abc.Coroutine) and gc.is_tracked(aw)

    async def drive():
        assert aw.send(None) == "tick" and upload.reads == 1
        work = aw.send("value in")  # the upload is read: the rest waits for a worker thread
        assert step.sent == ["value in"] and isinstance(work, asyncio.Future)
        await asyncio.wait([work])
        with pytest.raises(StopIteration) as stop:
            aw.send(None)
        return stop.value.value

    assert isinstance(asyncio.run(drive()), main.StreamingResponse)
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        aw.send(None)


def test_results_of_any_kind_and_the_first_send(main):
    assert finish(main.health_check()) == {"status": "ok"}
    with pytest.raises(TypeError):
        main.health_check().send(1)
    assert asyncio.run(main.health_check()) == {"status": "ok"}

    async def inside():
        return await main.health_check()
    assert asyncio.run(inside()) == {"status": "ok"}


def test_close_and_throw_before_the_first_send_run_nothing(main):
    upload = Upload(lambda: Step(b""))
    aw = main.encrypt_file(upload, None, None, None)
    aw.close()
    aw = main.decrypt_file(upload, None, None, None)
    with pytest.raises(KeyError), warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # 3.12+ deprecates this form, for coroutines too
        aw.throw(KeyError, KeyError("x"), None)  # the three-argument form
    assert upload.reads == 0


def test_close_while_waiting_closes_the_inner_awaitable(main):
    step = Step(b"")
    aw = main.decrypt_file(Upload(lambda: step), None, None, None)
    assert aw.send(None) == "tick"
    assert aw.close() is None and step.closed
    with pytest.raises(RuntimeError):
        aw.send(None)
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        aw.throw(ValueError("late"))


def test_throw_after_the_result_is_refused_as_for_a_finished_coroutine(main):
    aw = main.health_check()
    with pytest.raises(StopIteration):
        aw.send(None)
    for thrown in (ValueError("late"), GeneratorExit()):
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            aw.throw(thrown)


@pytest.mark.parametrize("thrown", [asyncio.CancelledError(), KeyboardInterrupt()], ids=["cancel", "interrupt"])
def test_thrown_base_exceptions_reach_the_inner_awaitable_and_pass_unchanged(main, thrown):
    step = Step(b"")
    aw = main.encrypt_file(Upload(lambda: step), None, None, REQUEST_KEY.hex())
    aw.send(None)
    with pytest.raises(type(thrown)) as e:
        aw.throw(thrown)  # the one-argument form
    assert e.value is thrown and step.thrown == [thrown]


def test_thrown_error_becomes_the_500_answer_and_a_swallowed_one_lets_the_handler_finish(main):
    step = Step(b"")
    aw = main.encrypt_file(Upload(lambda: step), None, None, REQUEST_KEY.hex())
    aw.send(None)
    with pytest.raises(main.HTTPException) as e:
        aw.throw(ValueError("boom"))
    assert (e.value.status_code, e.value.detail) == (500, "boom")
    assert isinstance(e.value.__context__, ValueError)

    async def swallowed():
        step = Step(b"", swallow=True)
        aw = main.encrypt_file(Upload(lambda: step), None, None, REQUEST_KEY.hex())
        aw.send(None)
        work = aw.throw(ValueError("ignored"))  # the read returns: on to the worker
        await asyncio.wait([work])
        with pytest.raises(StopIteration) as stop:
            aw.send(None)
        return stop.value.value
    assert isinstance(asyncio.run(swallowed()), main.StreamingResponse)


@pytest.mark.parametrize("read", [
    lambda: (_ for _ in ()).throw(OSError("disk gone")),  # read() itself fails
    lambda: 42,  # read() returns something that cannot be awaited
])
def test_failures_of_reading_the_upload_answer_500(main, read):
    with pytest.raises(main.HTTPException) as e:
        finish(main.decrypt_file(Upload(read), None, None, GOOD_KEY))
    assert e.value.status_code == 500 and e.value.detail


def test_asyncio_cancellation_reaches_the_pending_read(main):
    seen = []

    async def scenario():
        pending = asyncio.get_running_loop().create_future()

        async def read():
            try:
                return await pending
            except asyncio.CancelledError:
                seen.append("cancelled")
                raise

        task = asyncio.ensure_future(main.decrypt_file(Upload(read), None, None, None))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(scenario())
    assert seen == ["cancelled"]


def test_a_reference_cycle_through_the_coroutine_is_collected(main):
    step = Step(b"")
    upload = Upload(lambda: step)
    aw = main.encrypt_file(upload, None, None, None)
    upload.cycle = aw
    aw.send(None)
    gone = weakref.ref(upload)
    del upload, aw, step
    gc.collect()
    assert gone() is None


# --- key choice and temporary files, in this process (empty texts reach the handler) ---------

def run_handler(fn, *args, pieces=None):
    """Awaits the handler on an event loop; its response and body (and the sizes of the
    body's pieces appended to `pieces`)."""
    async def go():
        response = await fn(*args)
        chunks = [chunk async for chunk in response.body_iterator]
        if pieces is not None:
            pieces.extend(len(c) for c in chunks)
        return response, b"".join(chunks)
    return asyncio.run(go())


MIB = 1 << 20


@pytest.mark.parametrize("size", [0, 1, MIB - 1, MIB, MIB + 1, 3 * MIB + 5])
def test_downloads_stream_in_pieces_of_one_mebibyte(local, size):
    main = local[0]
    data = os.urandom(size)
    pieces = []
    _, body = run_handler(main.decrypt_file, data_upload(seal_json(SERVER_KEY, data)), None, None, None, pieces=pieces)
    assert body == data
    assert pieces == [MIB] * (size // MIB) + ([size % MIB] if size % MIB else [])
    pieces.clear()
    response, package = run_handler(main.encrypt_file, data_upload(data), None, None, SERVER_KEY.hex(), pieces=pieces)
    assert open_package(package, SERVER_KEY) == data and sum(pieces) == len(package)
    assert all(p == MIB for p in pieces[:-1]) and 0 < pieces[-1] <= MIB
    assert isinstance(response, main.StreamingResponse)


def test_handlers_answer_through_the_module_streaming_response(local, monkeypatch):
    main = local[0]
    made = []

    class Recording(main.StreamingResponse):
        def __init__(self, content, **kw):
            made.append(kw)
            super().__init__(content, **kw)

    monkeypatch.setattr(main, "StreamingResponse", Recording)
    response, body = run_handler(main.decrypt_file, data_upload(seal_json(SERVER_KEY)), None, None, None)
    assert type(response) is Recording and body == b"model weights"
    assert made == [{"media_type": "application/octet-stream",
                     "headers": {"Content-Disposition": "attachment; filename=model_decrypted.pt",
                                 "Cache-Control": "no-cache"}}]


@pytest.fixture
def local(main, monkeypatch, tmp_path):
    """The in-process module with the server master key set and tempfile pointed at a fresh folder."""
    temp = tmp_path / "temp"
    temp.mkdir()
    monkeypatch.setattr(main, "MASTER_KEY_CONTENT", SERVER_KEY.hex())
    import tempfile
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    kf, derived = keyfile_json(PASSWORD)
    return main, temp, kf, derived


def test_empty_texts_in_the_encrypt_key_choice(local):
    main, temp, kf, derived = local
    for fields, key in [((PASSWORD, kf, ""), derived), (("", kf, ""), SERVER_KEY), ((PASSWORD, "", None), SERVER_KEY)]:
        _, body = run_handler(main.encrypt_file, data_upload(b"x"), *fields)
        assert open_package(body, key) == b"x", fields


@pytest.mark.parametrize("fields,outcome", [
    ((PASSWORD, "KF", ""), "derived"),      # empty master key: the keyfile decides
    ((PASSWORD, None, ""), 500),            # empty master key blocks the fallback
    ((PASSWORD, "", None), 500),            # so does an empty keyfile
    ((None, None, None), "server"),
])
def test_decrypt_falls_back_only_when_both_fields_are_none(local, fields, outcome):
    main, temp, kf, derived = local
    fields = tuple(kf if f == "KF" else f for f in fields)
    key = derived if outcome == "derived" else SERVER_KEY
    upload = data_upload(seal_json(key))
    if outcome == 500:
        with pytest.raises(main.HTTPException) as e:
            run_handler(main.decrypt_file, upload, *fields)
        assert e.value.status_code == 500
    else:
        assert run_handler(main.decrypt_file, upload, *fields)[1] == b"model weights"
    assert os.listdir(temp) == []


def test_server_master_key_that_is_not_hex_fails_each_request_that_uses_it(local, monkeypatch):
    main = local[0]
    monkeypatch.setattr(main, "MASTER_KEY_CONTENT", "zz" * 32)
    with pytest.raises(main.HTTPException) as e:
        run_handler(main.encrypt_file, data_upload(b"x"), None, None, None)
    assert e.value.detail == error_text(bytes.fromhex, "zz" * 32)
    assert run_handler(main.encrypt_file, data_upload(b"x"), None, None, REQUEST_KEY.hex())[0].status_code == 200


class FailingRemove:
    """Stands in for module `os` in the handler: remove() fails, the rest is the real module."""

    def __init__(self):
        self.removed = []

    def remove(self, path):
        self.removed.append(path)
        raise PermissionError("cannot remove " + path)

    def __getattr__(self, name):
        return getattr(os, name)


@pytest.mark.parametrize("upload", [lambda: seal_json(SERVER_KEY), lambda: b"not json"], ids=["success", "failure"])
def test_a_failed_removal_of_the_temporary_file_is_the_answer(local, monkeypatch, upload):
    main, temp = local[0], local[1]
    fake = FailingRemove()
    monkeypatch.setattr(main, "os", fake)
    with pytest.raises(main.HTTPException) as e:
        run_handler(main.decrypt_file, data_upload(upload()), None, None, None)
    [path] = fake.removed
    assert e.value.status_code == 500 and e.value.detail == "cannot remove " + path
    assert os.path.dirname(path) == str(temp) and path.endswith(".enc")
    os.remove(path)


def test_temporary_file_is_ascii_json_closed_before_decryption(local, monkeypatch):
    main, temp = local[0], local[1]
    seen = {}
    real = main.FileEncryptor

    class Spy:
        @staticmethod
        def decrypt_file_with_keyfile(**kw):
            path = kw["encrypted_path"]
            with open(path, "rb") as f:
                seen.update(kw, text=f.read())
            fds = os.listdir("/proc/self/fd")
            seen["open"] = any(os.path.realpath(f"/proc/self/fd/{fd}") == path for fd in fds)
            return real.decrypt_file_with_keyfile(**kw)

    monkeypatch.setattr(main, "FileEncryptor", Spy)
    package = json.loads(seal_json(SERVER_KEY))
    package["note"] = "\u00fc"
    run_handler(main.decrypt_file, data_upload(json.dumps(package, indent=4).encode()), "pw", None, None)
    assert seen["text"] == json.dumps(package).encode("ascii")
    assert seen.pop("open") is False
    assert set(seen) == {"encrypted_path", "password", "keyfile_content", "master_key_content", "text"}
    assert (seen["password"], seen["keyfile_content"], seen["master_key_content"]) == ("pw", None, SERVER_KEY.hex())
    assert os.listdir(temp) == []


def test_temporary_file_that_cannot_be_created_answers_500(local, monkeypatch, tmp_path):
    main = local[0]
    import tempfile
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "missing"))
    with pytest.raises(main.HTTPException) as e:
        run_handler(main.decrypt_file, data_upload(seal_json(SERVER_KEY)), None, None, None)
    assert e.value.status_code == 500 and "missing" in e.value.detail


# --- the endpoints over HTTP -----------------------------------------------------------------

@pytest.fixture(scope="module")
def keyed(service_factory):
    return service_factory(env={MASTER_KEY_VARIABLE: SERVER_KEY.hex()})


@pytest.fixture(scope="module")
def keyless(service_factory):
    return service_factory()


@pytest.fixture(scope="module")
def keyfile(keyless):
    r = requests.post(keyless.url + "/generate-keyfile", json={"password": PASSWORD, "iterations": 1000})
    assert r.status_code == 200
    answer = r.json()
    return answer["keyfile_content"], bytes.fromhex(answer["master_key"])


def encrypt(service, data=b"model weights", filename="weights.pt", **fields):
    return requests.post(service.url + "/encrypt-file", files={"file": (filename, data)}, data=fields)


def decrypt(service, package, filename="model.enc", **fields):
    return requests.post(service.url + "/decrypt-file", files={"file": (filename, package)}, data=fields)


@pytest.mark.parametrize("service", ["keyed", "keyless"])
def test_health_answers_ok_with_and_without_a_server_key(request, service):
    r = requests.get(request.getfixturevalue(service).url + "/health")
    assert (r.status_code, r.json()) == (200, {"status": "ok"})


def test_generate_keyfile_with_the_default_iterations(keyless):
    r = requests.post(keyless.url + "/generate-keyfile", json={"password": PASSWORD})
    assert r.status_code == 200
    assert r.text.index('"keyfile_content"') < r.text.index('"master_key"')
    answer = r.json()
    text, master = answer["keyfile_content"], answer["master_key"]
    assert "\n" not in text and json.dumps(json.loads(text)) == text
    keyfile = json.loads(text)
    assert list(keyfile) == ["keyinfo", "created_at"] and isinstance(keyfile["keyinfo"], str)
    info = json.loads(keyfile["keyinfo"])
    assert (info["iterations"], info["dklen"], info["prf"], len(info["salt"])) == (200000, 32, "PBKDF2-HMAC-SHA256", 24)
    created = datetime.fromisoformat(keyfile["created_at"])
    assert created.utcoffset() == timezone.utc.utcoffset(None) and keyfile["created_at"].endswith("+00:00")
    assert len(master) == 64 and master == master.lower()
    assert hashlib.pbkdf2_hmac("sha256", PASSWORD.encode(), base64.b64decode(info["salt"]), 200000, 32).hex() == master


def test_generate_keyfile_draws_a_fresh_salt_and_takes_the_count_as_given(keyless):
    answers = [requests.post(keyless.url + "/generate-keyfile", json={"password": PASSWORD, "iterations": 7}).json()
               for _ in range(2)]
    infos = [json.loads(json.loads(a["keyfile_content"])["keyinfo"]) for a in answers]
    assert infos[0]["salt"] != infos[1]["salt"] and answers[0]["master_key"] != answers[1]["master_key"]
    assert infos[0]["iterations"] == 7


def test_generate_keyfile_answers_500_for_zero_iterations_and_422_without_password(keyless):
    r = requests.post(keyless.url + "/generate-keyfile", json={"password": PASSWORD, "iterations": 0})
    assert r.status_code == 500 and list(r.json()) == ["detail"] and r.json()["detail"]
    assert requests.post(keyless.url + "/generate-keyfile", json={"iterations": 5}).status_code == 422


# Encrypt key choice by truth value; "" from a form arrives as absent (the framework's choice).
ENCRYPT_CASES = [
    ("keyed", {"master_key_content": "REQ", "password": PASSWORD, "keyfile_content": "KF"}, "request"),
    ("keyless", {"master_key_content": "REQ"}, "request"),
    ("keyed", {"password": PASSWORD, "keyfile_content": "KF"}, "derived"),
    ("keyed", {"master_key_content": "", "password": PASSWORD, "keyfile_content": "KF"}, "derived"),
    ("keyed", {"password": PASSWORD}, "server"),
    ("keyed", {"keyfile_content": "KF"}, "server"),
    ("keyed", {}, "server"),
    ("keyless", {}, json.loads),
    ("keyless", {"password": PASSWORD}, json.loads),
    ("keyless", {"keyfile_content": "KF"}, 500),
]


@pytest.mark.parametrize("service,fields,outcome", ENCRYPT_CASES)
def test_encrypt_picks_the_key_material_in_order_over_http(request, keyfile, service, fields, outcome):
    kf, derived = keyfile
    values = {"REQ": REQUEST_KEY.hex(), "KF": kf}
    r = encrypt(request.getfixturevalue(service), **{k: values.get(v, v) for k, v in fields.items()})
    if outcome is json.loads or outcome == 500:
        assert r.status_code == 500 and list(r.json()) == ["detail"] and r.json()["detail"]
        if outcome is json.loads:
            assert r.json()["detail"] == error_text(json.loads, None)
        return
    assert r.status_code == 200
    key = {"request": REQUEST_KEY, "derived": derived, "server": SERVER_KEY}[outcome]
    assert open_package(r.content, key) == b"model weights"


@pytest.mark.parametrize("text,key_size", [
    ("00112233445566778899aabbccddeeff", 16),
    ("00112233445566778899AABBCCDDEEFF0011223344556677", 24),
    (" 00 11223344556677 8899aabbccddeeff\n", 16),
])
def test_encrypt_with_short_or_spaced_master_keys(keyless, text, key_size):
    r = encrypt(keyless, master_key_content=text)
    assert r.status_code == 200
    assert open_package(r.content, bytes.fromhex(text)) == b"model weights" and len(bytes.fromhex(text)) == key_size


@pytest.mark.parametrize("text", ["00112233445566778899aabbccddee", "zz" + "00" * 31, "0 0" + "00" * 31])
def test_encrypt_with_unusable_master_keys_answers_500(keyless, text):
    r = encrypt(keyless, master_key_content=text)
    assert r.status_code == 500 and r.json()["detail"]
    if text.startswith(("z", "0 0")):
        assert r.json()["detail"] == error_text(bytes.fromhex, text)


def test_encrypt_with_a_keyfile_without_keyinfo_answers_the_key_error(keyless):
    r = encrypt(keyless, password=PASSWORD, keyfile_content='{"created_at": "x"}')
    assert (r.status_code, r.json()) == (500, {"detail": "'keyinfo'"})


@pytest.mark.parametrize("filename", ["weights.pt", "other name.bin"])
def test_encrypt_download_layout_and_headers(keyless, filename):
    r = encrypt(keyless, b"\x00payload\xff", filename=filename, master_key_content=REQUEST_KEY.hex())
    assert r.status_code == 200
    names = [k.lower() for k, _ in r.raw.headers.items()]
    assert names.index("content-disposition") < names.index("cache-control")
    assert r.headers["content-disposition"] == "attachment; filename=model.enc"
    assert r.headers["cache-control"] == "no-cache"
    assert r.headers["content-type"] == "application/json"
    text = r.content.decode("utf-8")
    package = json.loads(text)
    assert list(package) == ["version", "cipher", "nonce", "tag", "ciphertext"]
    assert text == json.dumps(package, indent=2)
    assert text.startswith('{\n  "version": 1,\n  "cipher": "AES-GCM",\n') and text.endswith('"\n}')
    assert open_package(r.content, REQUEST_KEY) == b"\x00payload\xff"


def test_empty_upload_round_trip(keyless):
    r = encrypt(keyless, b"", master_key_content=REQUEST_KEY.hex())
    assert json.loads(r.content)["ciphertext"] == ""
    back = decrypt(keyless, r.content, master_key_content=REQUEST_KEY.hex())
    assert (back.status_code, back.content) == (200, b"")
    assert keyless.temp_files() == []


def test_large_file_round_trips_with_either_kind_of_key_material(keyed, keyfile):
    kf, derived = keyfile
    data = os.urandom(3 * 1024 * 1024 + 5)  # spooled to disk by the framework, so the read really suspends
    by_key = encrypt(keyed, data, master_key_content=derived.hex())
    by_password = encrypt(keyed, data, password=PASSWORD, keyfile_content=kf)
    assert by_key.status_code == by_password.status_code == 200
    for package in (by_key.content, by_password.content):
        for fields in ({"master_key_content": derived.hex()}, {"password": PASSWORD, "keyfile_content": kf}):
            r = decrypt(keyed, package, **fields)
            assert r.status_code == 200 and r.content == data
    assert r.headers["content-disposition"] == "attachment; filename=model_decrypted.pt"
    assert r.headers["cache-control"] == "no-cache"
    assert r.headers["content-type"] == "application/octet-stream"
    names = [k.lower() for k, _ in r.raw.headers.items()]
    assert names.index("content-disposition") < names.index("cache-control")
    assert keyed.temp_files() == []


# Decrypt key choice: the server key only when master key and keyfile are both absent.
DECRYPT_CASES = [
    ("keyless", "request", {"master_key_content": "REQ", "keyfile_content": "not json"}, 200),
    ("keyed", "request", {"master_key_content": "REQ", "password": PASSWORD, "keyfile_content": "KF"}, 200),
    ("keyed", "derived", {"password": PASSWORD, "keyfile_content": "KF"}, 200),
    ("keyed", "server", {}, 200),
    ("keyed", "server", {"password": "not used"}, 200),
    ("keyed", "server", {"master_key_content": "REQ"}, 500),
    ("keyless", "server", {}, 500),
    ("keyless", "derived", {"password": "wrong password", "keyfile_content": "KF"}, 500),
    ("keyless", "derived", {"keyfile_content": "KF"}, 500),
]


@pytest.mark.parametrize("service,sealed_with,fields,status", DECRYPT_CASES)
def test_decrypt_key_choice_leaves_no_temporary_file(request, keyfile, service, sealed_with, fields, status):
    kf, derived = keyfile
    service = request.getfixturevalue(service)
    values = {"REQ": REQUEST_KEY.hex(), "KF": kf}
    key = {"request": REQUEST_KEY, "derived": derived, "server": SERVER_KEY}[sealed_with]
    r = decrypt(service, seal_json(key, nonce_size=12), **{k: values.get(v, v) for k, v in fields.items()})
    assert r.status_code == status
    if status == 200:
        assert r.content == b"model weights"
    else:
        assert list(r.json()) == ["detail"] and r.json()["detail"]
    assert service.temp_files() == []


@pytest.mark.parametrize("upload,detail", [
    (b"not json", lambda: error_text(json.loads, b"not json")),
    (b"[1, 2]", None),
    (b"{}", lambda: "'nonce'"),
    (b"", lambda: error_text(json.loads, b"")),
])
def test_decrypt_of_an_upload_that_is_no_package_answers_500(keyed, upload, detail):
    r = decrypt(keyed, upload)
    assert r.status_code == 500 and r.json()["detail"]
    if detail:
        assert r.json()["detail"] == detail()
    assert keyed.temp_files() == []


def test_decrypt_of_an_altered_package_answers_500(keyed):
    package = json.loads(seal_json(SERVER_KEY))
    package["tag"] = base64.b64encode(bytes(16)).decode()
    r = decrypt(keyed, json.dumps(package).encode())
    assert r.status_code == 500 and r.json()["detail"]
    assert keyed.temp_files() == []


def test_a_slow_key_derivation_leaves_the_service_answering(keyless):
    from sealwick.keymanager import KeyManager
    began = time.monotonic()
    KeyManager.generate_keyinfo(PASSWORD, 200000)
    per_iteration = max(time.monotonic() - began, 1e-3) / 200000
    iterations = int(4.0 / per_iteration)  # about four seconds of key derivation
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        slow = pool.submit(requests.post, keyless.url + "/generate-keyfile",
                           json={"password": PASSWORD, "iterations": iterations}, timeout=600)
        time.sleep(0.5)  # the slow request is under way
        health = requests.get(keyless.url + "/health", timeout=120)
        small = encrypt(keyless, b"small", master_key_content=REQUEST_KEY.hex())
        assert not slow.done(), "the slow request ended before the others were answered"
        assert health.json() == {"status": "ok"}
        assert small.status_code == 200 and open_package(small.content, REQUEST_KEY) == b"small"
        answer = slow.result()
    assert answer.status_code == 200
    info = json.loads(json.loads(answer.json()["keyfile_content"])["keyinfo"])
    assert info["iterations"] == iterations


def test_upload_part_is_required(keyed):
    r = requests.post(keyed.url + "/encrypt-file", data={"password": PASSWORD})
    assert r.status_code == 422


def test_openapi_lists_the_four_operations_with_their_descriptions(keyless, main):
    spec = requests.get(keyless.url + "/openapi.json").json()
    assert spec["info"] == {"title": "Sealwick Key Management Service", "description": main.app.description,
                            "version": "0.2.2"}
    assert {path: list(ops) for path, ops in spec["paths"].items()} == {
        "/generate-keyfile": ["post"], "/encrypt-file": ["post"], "/decrypt-file": ["post"], "/health": ["get"]}
    ops = {path: next(iter(ops.values())) for path, ops in spec["paths"].items()}
    assert ops["/encrypt-file"]["description"] == inspect.cleandoc(ENCRYPT_DOC)
    assert ops["/generate-keyfile"]["description"] == inspect.cleandoc(main.generate_keyfile.__doc__)
    assert ops["/decrypt-file"]["description"] == inspect.cleandoc(main.decrypt_file.__doc__)
    assert "description" not in ops["/health"]
    ok = lambda path: ops[path]["responses"]["200"]["content"]["application/json"]["schema"]
    assert ok("/generate-keyfile") == {"$ref": "#/components/schemas/GenerateKeyfileResponse"}
    assert ok("/health") == {} and ok("/encrypt-file") == {}
    schemas = spec["components"]["schemas"]
    request_model = schemas["GenerateKeyfileRequest"]
    assert list(request_model["properties"]) == ["password", "iterations"] and request_model["required"] == ["password"]
    assert request_model["properties"]["iterations"]["default"] == 200000
    for path in ("/encrypt-file", "/decrypt-file"):
        ref = ops[path]["requestBody"]["content"]["multipart/form-data"]["schema"]["$ref"]
        body = schemas[ref.rsplit("/", 1)[1]]
        assert list(body["properties"]) == ["file", "password", "keyfile_content", "master_key_content"]
        assert body["required"] == ["file"]
