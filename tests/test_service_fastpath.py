"""The service's native JSON forms against the literal json calls they stand in for: the
/encrypt-file answer (json.dumps(package, indent=2) encoded) and the /decrypt-file temporary
file (json.dump(json.loads(upload), tmp)), byte for byte, with the same errors."""
import json
import os
import types

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from test_main import SERVER_KEY, data_upload, local, main, run_handler  # noqa: F401 (fixtures)


def literal_json():
    """A stand-in for module `json` with the same functions: the handlers then take the literal path."""
    return types.SimpleNamespace(**vars(json))


def outcome(fn):
    """fn()'s value, or the 500 answer's detail it raised."""
    try:
        return "ok", fn()
    except Exception as e:  # the handlers answer 500 with the error's text
        if hasattr(e, "status_code"):
            assert e.status_code == 500
            return "500", e.detail
        return "500", str(e)


# --- /encrypt-file: the answer body ---------------------------------------------------------

def encrypt_answer(main, package):
    """The /encrypt-file body when encrypt_file_to_package returns `package`."""
    spy = types.SimpleNamespace(encrypt_file_to_package=staticmethod(lambda stream, out, key: package))
    real = main.FileEncryptor
    main.FileEncryptor = spy
    try:
        return outcome(lambda: run_handler(main.encrypt_file, data_upload(b"x"), None, None, SERVER_KEY.hex())[1])
    finally:
        main.FileEncryptor = real


class Dict(dict):
    pass


ENCRYPT_MAPS = [
    {"version": 1, "cipher": "AES-GCM", "nonce": "QUJD", "tag": "x" * 24, "ciphertext": "A" * 5000},
    {"version": 1, "cipher": "AES-GCM", "nonce": "", "tag": "", "ciphertext": ""},
    {"version": 1, "cipher": "AES-GCM", "nonce": "QUJD", "tag": "x" * 24, "ciphertext": "QUJD" * (3 << 18) + "Q"},
    {"ciphertext": "A" * ((1 << 20) - 18), "z": 7},
    {"a": -12345678901234567890, "b": 0},
    {"k": "quote \" back \\ slash"},
    {"k": "tab\there", "n": "\u00fc\u4e2d\U0001f600"},
    {"\u00fc": "key not ascii"},
    {"k": True, "n": None},
    {"k": 1.5},
    {"k": [1, "a"], "o": {"x": 1}},
    {1: "int key"},
    {},
    Dict(a="subclass"),
    {"k": b"bytes"},
    {"k": float("nan")},
    "not a map",
]


@pytest.mark.parametrize("package", ENCRYPT_MAPS, ids=range(len(ENCRYPT_MAPS)))
def test_encrypt_answer_is_the_indented_json_of_the_map(local, monkeypatch, package):
    main = local[0]
    fast = encrypt_answer(main, package)
    monkeypatch.setattr(main, "json", literal_json())
    assert fast == encrypt_answer(main, package)
    assert fast == outcome(lambda: json.dumps(package, indent=2).encode("utf-8"))


def test_encrypt_json_names_are_looked_up_at_each_call(local, monkeypatch):
    main = local[0]
    calls = []
    real = json.dumps

    def dumps(obj, **kw):
        calls.append(kw)
        return real(obj, **kw).replace("1", "one")

    monkeypatch.setattr(json, "dumps", dumps)
    assert encrypt_answer(main, {"version": 1}) == ("ok", b'{\n  "version": one\n}')
    assert calls == [{"indent": 2}]
    monkeypatch.undo()
    monkeypatch.setattr(json, "JSONEncoder", type("E", (json.JSONEncoder,), {"item_separator": ";"}))
    # json.dumps itself reads the module's encoder class; the answer follows it.
    assert encrypt_answer(main, {"a": "b", "c": "d"}) == outcome(lambda: json.dumps({"a": "b", "c": "d"}, indent=2).encode())


# --- /decrypt-file: the temporary file ------------------------------------------------------

def temp_text(main, upload):
    """What the /decrypt-file handler's temporary file holds when decryption starts."""
    seen = []

    def decrypt(**kw):
        with open(kw["encrypted_path"], "rb") as f:
            seen.append(f.read())
        return b"plain"

    real = main.FileEncryptor
    main.FileEncryptor = types.SimpleNamespace(decrypt_file_with_keyfile=staticmethod(decrypt))
    try:
        result = outcome(lambda: run_handler(main.decrypt_file, data_upload(upload), None, None, None)[1])
    finally:
        main.FileEncryptor = real
    return (result[0], seen[0]) if result[0] == "ok" else result


def literal_text(upload):
    return outcome(lambda: json.dumps(json.loads(upload)).encode("ascii"))


PACKAGE = {"version": 1, "cipher": "AES-GCM", "nonce": "bm9uY2U=", "tag": "dGFn" * 6, "ciphertext": "QUJD" * 300}
UPLOADS = [
    json.dumps(PACKAGE).encode(),
    json.dumps(PACKAGE, indent=2).encode(),
    json.dumps(PACKAGE, indent="\t", separators=(",", ":")).encode(),
    b' \r\n\t{"b":"2"  ,\n"a" : -7 }\n\n',
    json.dumps(dict(reversed(list(PACKAGE.items())), extra="x")).encode(),
    b'{"version": 1, "version": 2}',                    # duplicate: the last value, the first place
    b'{"a": -0}', b'{"a": 01}', b'{"a": 1.0}', b'{"a": 1e3}', b'{"a": -}',
    b'{"a": 1234567890123456789012}', b'{"a": 123456789012345678}',
    b'{"a": "\\u00fc\\n\\"x\\\\"}', b'{"a": "tab\tinside"}', b'{"a": "\xc3\xbc"}',
    b'{"a": true, "b": null, "c": [1], "d": {}}', b'{}', b'[]', b'"a"', b'7',
    b'{"a": "1",}', b'{"a": "1"} x', b'{"a": "1"', b'{"a" "1"}', b'{a: 1}', b'', b'   ',
    b'\xef\xbb\xbf{"a": "bom"}', '{"a": "utf-16"}'.encode("utf-16"), b'\xff{"a": 1}',
    b'{"a": NaN}', b'{"a": "' + b"A" * 200 + b'\\"' + b"B" * 70 + b'"}',
]


@pytest.mark.parametrize("upload", UPLOADS, ids=range(len(UPLOADS)))
def test_temporary_file_is_json_dump_of_json_loads(local, monkeypatch, upload):
    main, temp = local[0], local[1]
    fast = temp_text(main, upload)
    monkeypatch.setattr(main, "json", literal_json())
    assert fast == temp_text(main, upload)
    assert fast == literal_text(upload)
    assert os.listdir(temp) == []


def test_decrypt_json_names_are_looked_up_at_each_call(local, monkeypatch):
    main = local[0]
    calls = []
    real = json.loads
    monkeypatch.setattr(json, "loads", lambda data: calls.append(data) or {**real(data), "seen": 1})
    assert temp_text(main, b'{"a": "1"}') == ("ok", b'{"a": "1", "seen": 1}')
    assert calls == [b'{"a": "1"}']


def test_a_failed_write_leaves_the_error_to_json_dump(local, monkeypatch):
    main = local[0]
    import tempfile
    real = tempfile.NamedTemporaryFile

    def read_only(**kw):
        f = real(**kw)
        fd = os.open(f.name, os.O_RDONLY)  # writes to this descriptor fail
        os.dup2(fd, f.fileno())
        os.close(fd)
        return f

    monkeypatch.setattr(tempfile, "NamedTemporaryFile", read_only)
    fast = temp_text(main, json.dumps(PACKAGE).encode())
    monkeypatch.setattr(main, "json", literal_json())
    assert fast == temp_text(main, json.dumps(PACKAGE).encode())
    assert fast[0] == "500" and "Bad file descriptor" in fast[1]


plain = st.text(st.characters(min_codepoint=0x20, max_codepoint=0x7e), max_size=30)
texts = plain | st.text(max_size=10)
values = texts | st.integers(-(10 ** 20), 10 ** 20) | st.booleans() | st.none()


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(members=st.lists(st.tuples(texts, values), max_size=6), indent=st.sampled_from([None, 0, 2, "\t"]),
       separators=st.sampled_from([None, (",", ":"), (" , ", " : ")]), pad=st.sampled_from(["", " ", "\n\t\r "]))
def test_temporary_file_matches_the_json_pair_for_generated_uploads(local, members, indent, separators, pad):
    main = local[0]
    body = "{" + ", ".join(json.dumps(k) + ":" + json.dumps(v) for k, v in members) + "}"
    text = json.dumps(json.loads(body), indent=indent, separators=separators) if len(set(k for k, _ in members)) == len(members) else body
    upload = (pad + text + pad).encode()
    assert temp_text(main, upload) == literal_text(upload)
