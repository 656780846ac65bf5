"""The native encryption and decryption paths against the literal ones: same files, maps, values and errors.

The native paths run while the names the operations look up are the originals; `literal` replaces them
with equivalent Python objects, which makes every operation take its literal path.
"""
import base64
import binascii
import builtins
import contextlib
import io
import json
import types

import pytest
from Crypto.Cipher import AES, _mode_gcm
from hypothesis import HealthCheck, given, settings, strategies as st

from sealwick import command, encryption
from sealwick.encryption import FileEncryptor

KEY = bytes(range(32))
NONCE = bytes(range(100, 116))
CHUNK = 768 * 1024          # plaintext bytes per stage of the native paths
TEXT = CHUNK // 3 * 4       # base64 characters per stage
WINDOW = 8 * CHUNK          # plaintext mapped at a time
SIZES = [0, 1, 2, 3, 15, 16, 17, CHUNK - 1, CHUNK, CHUNK + 1, 3 * CHUNK + 5, WINDOW - 1, WINDOW, WINDOW + 1]


@pytest.fixture(autouse=True)
def fixed_nonce(monkeypatch):
    monkeypatch.setattr(_mode_gcm, "get_random_bytes", lambda n: NONCE[:n])


@contextlib.contextmanager
def literal():
    """Every looked-up name replaced by an equivalent Python object."""
    real = {n: getattr(encryption, n) for n in ("AES", "b64e", "b64d", "json")}
    encryption.AES = types.SimpleNamespace(MODE_GCM=AES.MODE_GCM, new=lambda *a, **k: AES.new(*a, **k))
    encryption.b64e = lambda b: base64.b64encode(b).decode("utf-8")
    encryption.b64d = lambda s: base64.b64decode(s.encode("utf-8"))
    encryption.json = types.SimpleNamespace(load=json.load, loads=json.loads, dump=json.dump)
    encryption.open = lambda *a, **k: builtins.open(*a, **k)
    try:
        yield
    finally:
        for n, v in real.items():
            setattr(encryption, n, v)
        del encryption.open


def outcome(fn, *args, **kwargs):
    """The value, or the error's type and text."""
    try:
        return "ok", fn(*args, **kwargs)
    except (Exception, SystemExit) as e:  # noqa: BLE001 - compared between paths
        return type(e), str(e)


def both(fn, *args, **kwargs):
    fast = outcome(fn, *args, **kwargs)
    with literal():
        slow = outcome(fn, *args, **kwargs)
    assert fast == slow
    return fast


def data_of(n):
    return bytes((i * 7 + i // 251) & 0xFF for i in range(n))


@pytest.fixture(params=SIZES, ids=[f"n{n}" for n in SIZES])
def sized(request, tmp_path):
    path = tmp_path / "plain.bin"
    path.write_bytes(data_of(request.param))
    return request.param, path


def test_encryption_writes_the_same_file_and_map(sized, tmp_path):
    n, plain = sized
    fast_out, slow_out = tmp_path / "fast.enc", tmp_path / "slow.enc"
    fast = FileEncryptor.encrypt_file_to_package(str(plain), str(fast_out), KEY)
    with literal():
        slow = FileEncryptor.encrypt_file_to_package(str(plain), str(slow_out), KEY)
    assert fast == slow and type(fast["ciphertext"]) is str
    assert fast_out.read_bytes() == slow_out.read_bytes() == json.dumps(slow).encode()
    assert FileEncryptor.encrypt_file_to_package(io.BytesIO(plain.read_bytes()), None, KEY) == slow
    # Replacing an existing file, and a path-like input.
    assert FileEncryptor.encrypt_file_to_package(plain, str(fast_out), KEY) == slow
    assert fast_out.read_bytes() == slow_out.read_bytes()
    # The command, which discards the map, writes the same file (new and replaced).
    cmd_out = tmp_path / "cmd.enc"
    for _ in range(2):
        command.encrypt_file_with_master_key(str(plain), str(cmd_out), KEY.hex())
        assert cmd_out.read_bytes() == slow_out.read_bytes()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cmd.enc", "fast.enc", "plain.bin", "slow.enc"]


def test_decryption_paths_agree(sized, tmp_path, capsys):
    n, plain = sized
    enc = tmp_path / "p.enc"
    pkg = FileEncryptor.encrypt_file_to_package(str(plain), str(enc), KEY)
    data = plain.read_bytes()
    assert both(FileEncryptor.load_package_from_file, str(enc)) == ("ok", pkg)
    assert both(FileEncryptor.decrypt_package_to_memory, pkg, KEY) == ("ok", data)
    assert both(FileEncryptor.decrypt_file_with_keyfile, str(enc), master_key_content=KEY.hex()) == ("ok", data)
    command.decrypt_file(str(enc), str(tmp_path / "out"), None, None, KEY.hex())
    assert (tmp_path / "out").read_bytes() == data
    assert capsys.readouterr().out.endswith(f"Decrypted size: {n} bytes\n")


def _package_text(n=CHUNK + 100):
    return json.dumps(FileEncryptor.encrypt_file_to_package(io.BytesIO(data_of(n)), None, KEY))


def _layouts():
    pkg = json.loads(_package_text())
    one_line = json.dumps(pkg)
    ct = pkg["ciphertext"]
    return {
        "indented": json.dumps(pkg, indent=2),
        "reordered": json.dumps(dict(reversed(list(pkg.items())))),
        "extra": json.dumps(dict(pkg, extra=[1])),
        "compact": json.dumps(pkg, separators=(",", ":")),
        "escaped-slash": one_line.replace("/", "\\/", 3),
        "unicode-escape": one_line.replace('"AES-GCM"', '"AES\\u002dGCM"'),
        "trailing-newline": one_line + "\n \r\n",
        "leading-space": " " + one_line,
        "duplicate-tag": one_line[:-1] + ', "tag": "AAAAAAAAAAAAAAAAAAAAAA=="}',
        "bom": "\ufeff" + one_line,
        "truncated": one_line[:-2],
        "trailing-garbage": one_line + "x",
        "ct-with-space": one_line.replace(ct[:8], ct[:4] + " " + ct[4:8], 1),
        "ct-with-newline-escape": one_line.replace(ct[:8], ct[:4] + "\\n" + ct[4:8], 1),
        "non-ascii": one_line.replace(ct[:4], "é" + ct[1:4], 1),
        "version-2": one_line.replace('"version": 1', '"version": 2'),
        "list": "[1, 2]",
        "empty": "",
    }


@pytest.mark.parametrize("name", sorted(_layouts()))
def test_readers_given_other_layouts(name, tmp_path):
    text = _layouts()[name]
    path = tmp_path / "p.enc"
    path.write_bytes(text.encode("utf-8"))
    loaded = both(FileEncryptor.load_package_from_file, str(path))
    if loaded[0] == "ok":
        assert loaded[1] == json.loads(text.encode("utf-8").decode("utf-8"))
    both(FileEncryptor.decrypt_file_with_keyfile, str(path), master_key_content=KEY.hex())
    both(FileEncryptor.decrypt_file_with_keyfile, str(path), master_key_content=KEY.hex()[:40])


CHANGES = {"pad": "=", "bang": "!", "space": " ", "quote": '"', "backslash": "\\\\", "other-letter": None}


@pytest.mark.parametrize("where", [0, 1, TEXT - 1, TEXT, TEXT + 1, 2 * TEXT - 1, -3, -2, -1])
@pytest.mark.parametrize("change", sorted(CHANGES))
def test_bad_base64_and_changed_bytes_at_chunk_boundaries(tmp_path, capsys, where, change):
    n = 2 * CHUNK + 2  # text of 2 full chunks and one padded quad
    pkg = FileEncryptor.encrypt_file_to_package(io.BytesIO(data_of(n)), None, KEY)
    ct = pkg["ciphertext"]
    i = where % len(ct)
    new = CHANGES[change] or ("B" if ct[i] == "A" else "A")
    text = json.dumps(pkg).replace(ct, ct[:i] + new + ct[i + 1:])
    path = tmp_path / "p.enc"
    path.write_text(text)
    loaded = both(FileEncryptor.load_package_from_file, str(path))
    if loaded[0] == "ok":
        both(FileEncryptor.decrypt_package_to_memory, loaded[1], KEY)
    result = both(FileEncryptor.decrypt_file_with_keyfile, str(path), master_key_content=KEY.hex())
    assert result[0] != "ok" or change == "space" or new == ct[i]

    def run_command():
        capsys.readouterr()
        status = outcome(command.decrypt_file, str(path), str(tmp_path / "out"), None, None, KEY.hex())
        return status, capsys.readouterr().out, (tmp_path / "out").exists()
    fast = run_command()
    with literal():
        slow = run_command()
    assert fast == slow


def test_wrong_tag_and_wrong_key(tmp_path):
    pkg = FileEncryptor.encrypt_file_to_package(io.BytesIO(data_of(CHUNK + 1)), None, KEY)
    tag = bytearray(base64.b64decode(pkg["tag"]))
    tag[-1] ^= 1
    bad = dict(pkg, tag=base64.b64encode(bytes(tag)).decode())
    path = tmp_path / "p.enc"
    path.write_text(json.dumps(bad))
    assert both(FileEncryptor.decrypt_package_to_memory, bad, KEY) == (ValueError, "MAC check failed")
    assert both(FileEncryptor.decrypt_file_with_keyfile, str(path), master_key_content=KEY.hex()) == (
        ValueError, "MAC check failed")
    # The command leaves an existing output as it was, whichever path it takes.
    out = tmp_path / "out"
    for run in (contextlib.nullcontext, literal):
        out.write_bytes(b"old")
        with run():
            assert outcome(command.decrypt_file, str(path), str(out), None, None, KEY.hex()) == (SystemExit, "1")
        assert out.read_bytes() == b"old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out", "p.enc"]
    path.write_text(json.dumps(pkg))
    for key in (bytes(32), bytes(16), b"", bytes(20)):
        both(FileEncryptor.decrypt_package_to_memory, pkg, key)
        both(FileEncryptor.decrypt_file_with_keyfile, str(path), master_key_content=key.hex())
    both(FileEncryptor.encrypt_file_to_package, io.BytesIO(b"x"), None, bytes(20))


def test_encryption_errors_agree(tmp_path):
    plain = tmp_path / "plain"
    plain.write_bytes(data_of(100))
    (tmp_path / "dir").mkdir()
    cases = [(str(tmp_path / "missing"), str(tmp_path / "o")), (str(tmp_path), str(tmp_path / "o")),
             (str(plain), str(tmp_path / "dir")), (str(plain), str(tmp_path / "no" / "o")), (None, None),
             (io.StringIO("x"), None), (str(plain).encode(), b""), (str(plain), str(tmp_path / "o\0"))]
    for source, out in cases:
        both(FileEncryptor.encrypt_file_to_package, source, out, KEY)
        both(FileEncryptor.encrypt_file_to_package, source, out, bytes(5))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dir", "plain"]


def test_decrypt_command_errors_agree(tmp_path, capsys):
    good = tmp_path / "good.enc"
    pkg = FileEncryptor.encrypt_file_to_package(io.BytesIO(data_of(CHUNK + 3)), str(good), KEY)
    bad = tmp_path / "bad.enc"
    tag = bytearray(base64.b64decode(pkg["tag"]))
    tag[0] ^= 0x80
    bad.write_text(json.dumps(dict(pkg, tag=base64.b64encode(bytes(tag)).decode())))
    (tmp_path / "dir").mkdir()
    outputs = [str(tmp_path / "no" / "o"), str(tmp_path / "dir"), str(tmp_path / "o\0"), "/dev/null"]
    for source in (good, bad, tmp_path / "missing"):
        for out in outputs:
            for key in (KEY, bytes(5)):
                def run():
                    capsys.readouterr()
                    return outcome(command.decrypt_file, str(source), out, None, None, key.hex()), capsys.readouterr()
                fast = run()
                with literal():
                    assert run() == fast
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.enc", "dir", "good.enc"]


def test_decrypt_command_writes_with_its_own_open(tmp_path, monkeypatch, capsys):
    enc = tmp_path / "p.enc"
    FileEncryptor.encrypt_file_to_package(io.BytesIO(data_of(CHUNK)), str(enc), KEY)
    opened = []
    monkeypatch.setattr(command, "open", lambda *a, **k: opened.append(a[1]) or builtins.open(*a, **k), raising=False)
    command.decrypt_file(str(enc), str(tmp_path / "out"), None, None, KEY.hex())
    assert opened == ["wb"] and (tmp_path / "out").read_bytes() == data_of(CHUNK)


def test_output_through_a_symlink_is_written_like_the_literal_path(tmp_path):
    plain = tmp_path / "plain"
    plain.write_bytes(data_of(1000))
    target = tmp_path / "target.enc"
    target.write_text("old")
    link = tmp_path / "link.enc"
    link.symlink_to(target)
    FileEncryptor.encrypt_file_to_package(str(plain), str(link), KEY)
    assert link.is_symlink() and target.read_text() == json.dumps(
        FileEncryptor.encrypt_file_to_package(str(plain), None, KEY))


# --- properties ---

def _gcm_package(ct_text):
    """A package whose tag is right exactly when its ciphertext text decodes as binascii decodes it."""
    try:
        raw = binascii.a2b_base64(ct_text.encode())
    except (binascii.Error, ValueError):
        raw = b""
    plain = AES.new(KEY, AES.MODE_GCM, nonce=NONCE).decrypt(raw)
    ct, tag = AES.new(KEY, AES.MODE_GCM, nonce=NONCE).encrypt_and_digest(plain)
    assert ct == raw
    return {"nonce": base64.b64encode(NONCE).decode(), "tag": base64.b64encode(tag).decode(),
            "ciphertext": ct_text}, plain


B64_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
PROPERTY = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])


@PROPERTY
@given(st.one_of(st.binary(max_size=200).map(lambda b: base64.b64encode(b).decode()),
                 st.text(alphabet=B64_CHARS + "= \n!é", max_size=80)))
def test_native_base64_decodes_as_binascii(text):
    pkg, plain = _gcm_package(text)
    result = both(FileEncryptor.decrypt_package_to_memory, pkg, KEY)
    try:
        binascii.a2b_base64(text.encode())
    except (binascii.Error, ValueError):
        assert result[0] is binascii.Error
    else:
        assert result == ("ok", plain)


@PROPERTY
@given(st.binary(max_size=300))
def test_native_base64_encodes_as_binascii(data):
    pkg = FileEncryptor.encrypt_file_to_package(io.BytesIO(data), None, KEY)
    ct, _ = AES.new(KEY, AES.MODE_GCM, nonce=NONCE).encrypt_and_digest(data)
    assert pkg["ciphertext"] == binascii.b2a_base64(ct, newline=False).decode()


@PROPERTY
@given(st.data())
def test_native_reader_reads_as_json(tmp_path_factory, data):
    text = json.dumps(FileEncryptor.encrypt_file_to_package(io.BytesIO(b"abcdefgh" * 5), None, KEY))
    for _ in range(data.draw(st.integers(0, 3))):
        i = data.draw(st.integers(0, len(text)))
        j = data.draw(st.integers(i, min(len(text), i + 3)))
        text = text[:i] + data.draw(st.text(alphabet='{}[]",: \t\n\\/=Aa1u\u00e9', max_size=3)) + text[j:]
    path = tmp_path_factory.mktemp("r") / "p.enc"
    path.write_bytes(text.encode("utf-8"))
    result = both(FileEncryptor.load_package_from_file, str(path))
    try:
        expected = ("ok", json.loads(text))
    except json.JSONDecodeError as e:
        expected = (json.JSONDecodeError, str(e))
    assert result == expected
    both(FileEncryptor.decrypt_file_with_keyfile, str(path), master_key_content=KEY.hex())
