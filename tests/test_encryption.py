"""sealwick.encryption: the encrypted package, FileEncryptor, and decryption from key material."""
import base64
import binascii
import errno
import io
import json
import locale
import os
import re
import resource
import signal
import stat
import subprocess
import sys
import textwrap
import typing

import pytest

from sealwick import encryption
from sealwick.encryption import FileEncryptor
from sealwick.keymanager import KeyInfo

from peers import b64, keyfile_json, open_package, seal, unpack

KEY = bytes(range(32))
PLAIN = b"model weights \x00\xff" * 37
B64 = "[A-Za-z0-9+/]"
LAYOUT = re.compile(r'\{"version": 1, "cipher": "AES-GCM", "nonce": "(%s{22}==)", "tag": "(%s{22}==)", '
                    r'"ciphertext": "(%s*=?=?)"\}' % (B64, B64, B64))


@pytest.fixture
def plain_file(tmp_path):
    path = tmp_path / "model.bin"
    path.write_bytes(PLAIN)
    return path


def test_written_package_is_exact_one_line_json(plain_file, tmp_path):
    out = tmp_path / "model.enc"
    pkg = FileEncryptor.encrypt_file_to_package(str(plain_file), str(out), KEY)
    text = out.read_text(encoding="ascii")
    match = LAYOUT.fullmatch(text)
    assert match, text
    assert list(pkg) == ["version", "cipher", "nonce", "tag", "ciphertext"]
    assert match.groups() == (pkg["nonce"], pkg["tag"], pkg["ciphertext"])
    assert text == json.dumps(pkg)
    nonce, tag, ct = unpack(pkg)
    assert len(nonce) == 16 and len(tag) == 16 and len(ct) == len(PLAIN)
    assert len(pkg["ciphertext"]) == 4 * -(-len(PLAIN) // 3)
    assert FileEncryptor.load_package_from_file(str(out)) == pkg
    assert FileEncryptor.decrypt_package_to_memory(pkg, KEY) == PLAIN


@pytest.mark.parametrize("key_len", [16, 24, 32])
def test_our_packages_open_with_the_peer(key_len):
    key = os.urandom(key_len)
    pkg = FileEncryptor.encrypt_file_to_package(io.BytesIO(PLAIN), None, key)
    assert open_package(pkg, key) == PLAIN
    assert FileEncryptor.decrypt_package_to_memory(pkg, key) == PLAIN


@pytest.mark.parametrize("nonce_len", [16, 12, 8, 32])
@pytest.mark.parametrize("key_len", [16, 32])
def test_peer_packages_open_with_ours(nonce_len, key_len):
    key = os.urandom(key_len)
    pkg = seal(key, PLAIN, nonce_size=nonce_len)
    assert FileEncryptor.decrypt_package_to_memory(pkg, key) == PLAIN


def test_known_answer_against_peer_with_fixed_nonce(monkeypatch):
    nonce = bytes(range(100, 116))
    real = encryption.AES

    class FixedNonceAES:
        MODE_GCM = real.MODE_GCM

        @staticmethod
        def new(key, mode, **kwargs):
            assert kwargs == {}  # the library is left to draw the nonce
            return real.new(key, mode, nonce=nonce)
    monkeypatch.setattr(encryption, "AES", FixedNonceAES)
    pkg = FileEncryptor.encrypt_file_to_package(io.BytesIO(PLAIN), None, KEY)
    assert pkg == seal(KEY, PLAIN, nonce)


def test_empty_plaintext_seals_to_an_empty_ciphertext_and_no_output_for_an_empty_path(tmp_path):
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    for source in (str(empty), io.BytesIO()):
        pkg = FileEncryptor.encrypt_file_to_package(source, "", KEY)
        assert pkg["ciphertext"] == "" and len(unpack(pkg)[0]) == 16 and len(unpack(pkg)[1]) == 16
        assert FileEncryptor.decrypt_package_to_memory(pkg, KEY) == b""
    assert sorted(os.listdir(tmp_path)) == ["empty"]


def test_stream_input_from_its_position(tmp_path):
    class Sub(io.BytesIO):
        pass
    stream = Sub(b"headerPAYLOAD")
    stream.seek(6)
    pkg = FileEncryptor.encrypt_file_to_package(stream, None, KEY)
    assert FileEncryptor.decrypt_package_to_memory(pkg, KEY) == b"PAYLOAD"
    assert stream.tell() == 13 and not stream.closed
    again = FileEncryptor.encrypt_file_to_package(stream, None, KEY)
    assert again["ciphertext"] == "" and stream.tell() == 13


def test_each_encryption_draws_a_fresh_nonce():
    a = FileEncryptor.encrypt_file_to_package(io.BytesIO(PLAIN), None, KEY)
    b = FileEncryptor.encrypt_file_to_package(io.BytesIO(PLAIN), None, KEY)
    assert a["nonce"] != b["nonce"] and a["tag"] != b["tag"] and a["ciphertext"] != b["ciphertext"]
    assert FileEncryptor.decrypt_package_to_memory(a, KEY) == FileEncryptor.decrypt_package_to_memory(b, KEY) == PLAIN


def test_existing_output_is_replaced(plain_file, tmp_path):
    out = tmp_path / "out.enc"
    out.write_text("x" * 10000)
    pkg = FileEncryptor.encrypt_file_to_package(plain_file, out, KEY)  # a path-like input and output
    assert out.read_text() == json.dumps(pkg)


def test_readers_ignore_layout_order_version_and_extras(tmp_path):
    pkg = FileEncryptor.encrypt_file_to_package(io.BytesIO(PLAIN), None, KEY)
    variant = {"extra": [1, 2], "ciphertext": pkg["ciphertext"], "tag": pkg["tag"], "nonce": pkg["nonce"],
               "version": 2, "cipher": "ChaCha"}
    path = tmp_path / "variant.enc"
    path.write_text(json.dumps(variant, indent=2), encoding="utf-8")
    loaded = FileEncryptor.load_package_from_file(str(path))
    assert loaded == variant
    assert FileEncryptor.decrypt_package_to_memory(loaded, KEY) == PLAIN


def _flip(text, index=0):
    raw = bytearray(base64.b64decode(text))
    raw[index] ^= 0x01
    return b64(bytes(raw))


@pytest.mark.parametrize("change", [
    lambda p: p.update(nonce=_flip(p["nonce"])),
    lambda p: p.update(nonce=_flip(p["nonce"], 15)),
    lambda p: p.update(tag=_flip(p["tag"])),
    lambda p: p.update(tag=_flip(p["tag"], 15)),
    lambda p: p.update(ciphertext=_flip(p["ciphertext"])),
    lambda p: p.update(ciphertext=_flip(p["ciphertext"], len(PLAIN) - 1)),
    lambda p: p.update(tag=b64(base64.b64decode(p["tag"])[:12])),
    lambda p: p.update(tag=b64(base64.b64decode(p["tag"]) + b"\x00")),
    lambda p: p.update(ciphertext=b64(base64.b64decode(p["ciphertext"])[:-1])),
], ids=["nonce0", "nonce15", "tag0", "tag15", "ct0", "ct-last", "tag-short", "tag-long", "ct-truncated"])
def test_altered_packages_are_refused(change):
    pkg = FileEncryptor.encrypt_file_to_package(io.BytesIO(PLAIN), None, KEY)
    change(pkg)
    with pytest.raises(ValueError, match="MAC check failed"):
        FileEncryptor.decrypt_package_to_memory(pkg, KEY)


@pytest.mark.parametrize("key", [bytes(32), KEY[:16] + bytes(16), os.urandom(16), os.urandom(24)])
def test_wrong_keys_are_refused(key):
    pkg = FileEncryptor.encrypt_file_to_package(io.BytesIO(PLAIN), None, KEY)
    with pytest.raises(ValueError, match="MAC check failed"):
        FileEncryptor.decrypt_package_to_memory(pkg, key)


def test_encrypt_refuses_missing_input_text_stream_bad_key_and_bad_output_path(plain_file, tmp_path):
    out = tmp_path / "out.enc"
    with pytest.raises(FileNotFoundError):
        FileEncryptor.encrypt_file_to_package(str(tmp_path / "missing"), str(out), KEY)
    for bad_input in (None, io.StringIO("text")):
        with pytest.raises(TypeError):
            FileEncryptor.encrypt_file_to_package(bad_input, str(out), KEY)
    for bad_key in (b"", bytes(15), bytes(33)):
        with pytest.raises(ValueError):
            FileEncryptor.encrypt_file_to_package(str(plain_file), str(out), bad_key)
    assert not out.exists()
    with pytest.raises(IsADirectoryError):
        FileEncryptor.encrypt_file_to_package(str(plain_file), str(tmp_path), KEY)
    with pytest.raises(FileNotFoundError):
        FileEncryptor.encrypt_file_to_package(str(plain_file), str(tmp_path / "no" / "dir.enc"), KEY)


def test_load_package_raises_the_os_decode_and_json_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        FileEncryptor.load_package_from_file(str(tmp_path / "missing.enc"))
    with pytest.raises(IsADirectoryError):
        FileEncryptor.load_package_from_file(str(tmp_path))
    bad = tmp_path / "bad.enc"
    bad.write_bytes(b'{"nonce": "\xff"}')
    with pytest.raises(UnicodeDecodeError):
        FileEncryptor.load_package_from_file(str(bad))
    for text in ("", "{not json", '{"a": 1} trailing'):
        bad.write_text(text)
        with pytest.raises(json.JSONDecodeError):
            FileEncryptor.load_package_from_file(str(bad))
    bad.write_text("[1, 2]")
    loaded = FileEncryptor.load_package_from_file(str(bad))
    assert loaded == [1, 2]
    with pytest.raises(TypeError):
        FileEncryptor.decrypt_package_to_memory(loaded, KEY)


def _good():
    return FileEncryptor.encrypt_file_to_package(io.BytesIO(b"abc"), None, KEY)


@pytest.mark.parametrize("package, key, error, text", [
    ("text", KEY, TypeError, None),
    (7, KEY, TypeError, None),
    ({}, KEY, KeyError, "nonce"),
    ({"tag": "", "ciphertext": ""}, KEY, KeyError, "nonce"),
    ({"nonce": "AAAA", "ciphertext": ""}, KEY, KeyError, "tag"),
    ({"nonce": "AAAA", "tag": "AAAA"}, KEY, KeyError, "ciphertext"),
    ({"nonce": 5, "tag": "", "ciphertext": ""}, KEY, AttributeError, None),
    ({"nonce": "AAAA", "tag": b"AAAA", "ciphertext": ""}, KEY, AttributeError, None),
    ({"nonce": "AAA", "tag": "", "ciphertext": ""}, KEY, binascii.Error, None),
    ({"nonce": "AAAA", "tag": "AAAA", "ciphertext": "A"}, KEY, binascii.Error, None),
    ({"nonce": "", "tag": "", "ciphertext": ""}, KEY, ValueError, None),
    (None, bytes(20), ValueError, None),
    (None, b"", ValueError, None),
])
def test_malformed_package_or_bad_key_raises_its_error_kind(package, key, error, text):
    with pytest.raises(error) as info:
        FileEncryptor.decrypt_package_to_memory(_good() if package is None else package, key)
    if text:
        assert info.value.args == (text,)


def test_operations_reach_names_through_the_module(monkeypatch):
    seen = []
    real = encryption.AES

    class Recorder:
        MODE_GCM = real.MODE_GCM

        @staticmethod
        def new(*args, **kwargs):
            seen.append((len(args), sorted(kwargs)))
            return real.new(*args, **kwargs)
    monkeypatch.setattr(encryption, "AES", Recorder)
    pkg = FileEncryptor.encrypt_file_to_package(io.BytesIO(b"x"), None, KEY)
    FileEncryptor.decrypt_package_to_memory(pkg, KEY)
    assert seen == [(2, []), (2, ["nonce"])]
    monkeypatch.setattr(encryption, "b64e", lambda b: "B")
    assert FileEncryptor.encrypt_file_to_package(io.BytesIO(b"x"), None, KEY)["nonce"] == "B"
    monkeypatch.setattr(encryption, "b64d", lambda s: {"N": bytes(16), "T": b"t", "C": b""}[s])
    with pytest.raises(ValueError, match="MAC check failed"):
        FileEncryptor.decrypt_package_to_memory({"nonce": "N", "tag": "T", "ciphertext": "C"}, KEY)


# --- decryption from key material ---

HEX = KEY.hex()


@pytest.fixture
def enc_path(tmp_path):
    path = tmp_path / "p.enc"
    FileEncryptor.encrypt_file_to_package(io.BytesIO(PLAIN), str(path), KEY)
    return str(path)


@pytest.fixture
def keyfile():
    """(password, one-line keyfile JSON text, indented keyfile text, package path) under a derived key."""
    salt, created_at = os.urandom(16), "2024-01-01T00:00:00.000001+00:00"
    one_line, key = keyfile_json("pw", 3, salt, created_at=created_at)
    indented, _ = keyfile_json("pw", 3, salt, created_at=created_at, indent=2)
    return "pw", one_line, indented, key


@pytest.mark.parametrize("hex_text", [
    HEX, HEX.upper(), "  " + HEX + "\n", " ".join(HEX[i:i + 2] for i in range(0, 64, 2)),
    "\t" + HEX[:10] + "\n" + HEX[10:] + "\r\n"])
def test_master_key_hex_text_forms(enc_path, hex_text):
    assert FileEncryptor.decrypt_file_with_keyfile(enc_path, master_key_content=hex_text) == PLAIN


@pytest.mark.parametrize("hex_text", [HEX[:63], HEX[:62] + "zz", HEX[:31] + " " + HEX[31:], "0x" + HEX[2:]])
def test_bad_master_key_hex_text(tmp_path, hex_text):
    # The key material comes first: the (missing) package is never touched.
    with pytest.raises(ValueError) as info:
        FileEncryptor.decrypt_file_with_keyfile(str(tmp_path / "missing.enc"), master_key_content=hex_text)
    assert not isinstance(info.value, OSError)


@pytest.mark.parametrize("content", [HEX, HEX + "\n", "\n  " + HEX.upper() + " \t\n\n", "\u3000" + HEX])
def test_master_key_file_forms(enc_path, tmp_path, content):
    key_file = tmp_path / "master_key.txt"
    key_file.write_text(content)
    assert FileEncryptor.decrypt_file_with_keyfile(enc_path, master_key_file=str(key_file)) == PLAIN


def test_master_key_file_failures(enc_path, tmp_path):
    key_file = tmp_path / "master_key.txt"
    with pytest.raises(FileNotFoundError):
        FileEncryptor.decrypt_file_with_keyfile(enc_path, master_key_file=str(key_file))
    key_file.write_text("")
    with pytest.raises(ValueError):  # empty key, refused by the cipher once the package is read
        FileEncryptor.decrypt_file_with_keyfile(enc_path, master_key_file=str(key_file))
    with pytest.raises(FileNotFoundError):
        FileEncryptor.decrypt_file_with_keyfile(enc_path + ".missing", master_key_file=str(key_file))
    key_file.write_text(HEX[:-1])
    with pytest.raises(ValueError):
        FileEncryptor.decrypt_file_with_keyfile(enc_path + ".missing", master_key_file=str(key_file))
    if locale.getpreferredencoding(False).lower().replace("-", "") in ("utf8", "ascii", "ansi_x3.41968"):
        key_file.write_bytes(b"\xff" + HEX.encode())
        with pytest.raises(UnicodeDecodeError):
            FileEncryptor.decrypt_file_with_keyfile(enc_path, master_key_file=str(key_file))


def test_precedence_of_key_material(enc_path, tmp_path, keyfile):
    password, one_line, _, derived = keyfile
    missing = str(tmp_path / "never-opened.txt")
    # Hex text wins over the file (not opened) and the keyfile (not parsed).
    assert FileEncryptor.decrypt_file_with_keyfile(
        enc_path, "{broken", None, False, HEX, missing) == PLAIN
    # The file wins over the keyfile.
    key_file = tmp_path / "k.txt"
    key_file.write_text(HEX)
    assert FileEncryptor.decrypt_file_with_keyfile(
        enc_path, keyfile_content="{broken", master_key_content="", master_key_file=str(key_file)) == PLAIN
    # Empty texts count as absent: the keyfile decides, and its key is not KEY.
    with pytest.raises(ValueError, match="MAC check failed"):
        FileEncryptor.decrypt_file_with_keyfile(enc_path, one_line, password, master_key_content="",
                                                master_key_file="")


def test_keyfile_and_password(tmp_path, keyfile):
    password, one_line, indented, derived = keyfile
    path = tmp_path / "derived.enc"
    FileEncryptor.encrypt_file_to_package(io.BytesIO(PLAIN), str(path), derived)
    for content in (one_line, indented):
        assert FileEncryptor.decrypt_file_with_keyfile(str(path), keyfile_content=content,
                                                       password=password) == PLAIN
    reordered = json.dumps({"other": 1, "keyinfo": json.loads(one_line)["keyinfo"]})
    assert FileEncryptor.decrypt_file_with_keyfile(str(path), reordered, password) == PLAIN
    with pytest.raises(ValueError, match="MAC check failed"):
        FileEncryptor.decrypt_file_with_keyfile(str(path), one_line, "wrong")


def test_return_bytes_io_gives_a_rewound_stream_only_when_true(enc_path):
    stream = FileEncryptor.decrypt_file_with_keyfile(enc_path, return_bytes_io=True, master_key_content=HEX)
    assert type(stream) is io.BytesIO and stream.tell() == 0 and stream.read() == PLAIN
    assert FileEncryptor.decrypt_file_with_keyfile(enc_path, None, None, 0, HEX) == PLAIN


@pytest.mark.parametrize("keyfile_content, password, error", [
    (None, "pw", TypeError),
    ("", "pw", json.JSONDecodeError),
    ("[1]", "pw", TypeError),
    ('"text"', "pw", TypeError),
    ("null", "pw", TypeError),
    ('{"created_at": "x"}', "pw", KeyError),
    ('{"keyinfo": {"salt": "c2FsdA==", "iterations": 1}}', "pw", TypeError),
    ('{"keyinfo": "{\\"salt\\": \\"c2FsdA==\\"}"}', "pw", TypeError),
    ('{"keyinfo": "not json"}', "pw", json.JSONDecodeError),
    ('{"keyinfo": "{\\"salt\\": \\"Q\\", \\"iterations\\": 1}"}', "pw", binascii.Error),
    ('{"keyinfo": "{\\"salt\\": \\"c2FsdA==\\", \\"iterations\\": 1}"}', None, AttributeError),
])
def test_bad_keyfile_or_password_fails_before_the_package_is_opened(tmp_path, keyfile_content, password, error):
    with pytest.raises(error) as info:
        FileEncryptor.decrypt_file_with_keyfile(str(tmp_path / "missing.enc"), keyfile_content, password)
    assert not isinstance(info.value, OSError)
    if error is KeyError:
        assert info.value.args == ("keyinfo",)


def test_package_failures_come_after_the_key(tmp_path):
    with pytest.raises(FileNotFoundError):
        FileEncryptor.decrypt_file_with_keyfile(str(tmp_path / "missing.enc"), master_key_content=HEX)
    path = tmp_path / "short.enc"
    path.write_text(json.dumps({"nonce": "AAAA", "tag": "AAAA"}))
    with pytest.raises(KeyError):
        FileEncryptor.decrypt_file_with_keyfile(str(path), master_key_content=HEX)
    path.write_text(json.dumps(_good()))
    with pytest.raises(ValueError):
        FileEncryptor.decrypt_file_with_keyfile(str(path), master_key_content=HEX[:40])


def test_decrypt_file_with_keyfile_reaches_classes_through_the_module(monkeypatch, enc_path):
    class FakeManager:
        @staticmethod
        def derive_key(password, keyinfo):
            assert password == "pw" and keyinfo == KeyInfo("a", 1)
            return KEY
    monkeypatch.setattr(encryption, "KeyManager", FakeManager)
    assert FileEncryptor.decrypt_file_with_keyfile(
        enc_path, json.dumps({"keyinfo": KeyInfo("a", 1).to_json()}), "pw") == PLAIN


def test_module_and_class_shape():
    names = [n for n in vars(encryption) if not n.startswith("__")]
    assert names == ["json", "Dict", "Any", "Optional", "io", "AES", "b64e", "b64d", "KeyInfo", "KeyManager",
                     "FileEncryptor"]
    assert encryption.__doc__ is None
    assert FileEncryptor.__bases__ == (object,) and FileEncryptor.__module__ == "sealwick.encryption"
    assert FileEncryptor.__doc__ == (
        "\n    使用 master_key 对文件进行 AES-GCM 加密/解密。\n    输出文件格式（JSON包装，方便传输）:\n    {\n"
        '      "version": 1,\n      "cipher": "AES-GCM",\n      "nonce": base64,\n      "tag": base64,\n'
        '      "ciphertext": base64\n    }\n    ')
    ops = ["encrypt_file_to_package", "decrypt_package_to_memory", "load_package_from_file",
           "decrypt_file_with_keyfile"]
    assert [n for n in vars(FileEncryptor) if not n.startswith("__")] == ops
    for name in ops:
        assert isinstance(vars(FileEncryptor)[name], staticmethod)
    assert FileEncryptor.encrypt_file_to_package.__annotations__ == {
        "input_path": str | io.BytesIO, "output_path": str, "master_key": bytes}
    assert FileEncryptor.decrypt_package_to_memory.__annotations__ == {
        "package": typing.Dict[str, typing.Any], "master_key": bytes, "return": bytes}
    assert FileEncryptor.load_package_from_file.__annotations__ == {"path": str, "return": typing.Dict[str, typing.Any]}
    doc = FileEncryptor.decrypt_file_with_keyfile.__doc__
    assert "onvenience" in doc and all(p in doc for p in ("encrypted_path", "keyfile_content", "password",
                                                            "return_bytes_io", "master_key_content", "master_key_file"))
    for name in ops[:3]:
        assert getattr(FileEncryptor, name).__doc__ is None


# --- the written package: whole or not at all -------------------------------------------------

def limit_file_size(limit):
    """preexec_fn for a child whose writes beyond `limit` bytes fail with EFBIG (SIGXFSZ ignored)."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
    return apply


def snapshot(folder):
    return {p.name: (p.read_bytes(), stat.S_IMODE(p.stat().st_mode)) for p in sorted(folder.iterdir())}


@pytest.mark.parametrize("in_place", [True, False], ids=["input is output", "over another package"])
def test_a_failed_write_leaves_the_replaced_file_as_it_was(tmp_path, in_place):
    model = tmp_path / "model.pt"
    model.write_bytes(os.urandom(65536))
    output = model if in_place else tmp_path / "model.enc"
    if not in_place:
        FileEncryptor.encrypt_file_to_package(io.BytesIO(b"earlier"), str(output), KEY)
    before = snapshot(tmp_path)
    code = textwrap.dedent(f"""
        import json, sys
        from sealwick.encryption import FileEncryptor
        try:
            FileEncryptor.encrypt_file_to_package({str(model)!r}, {str(output)!r}, {KEY!r})
        except OSError as e:
            print(json.dumps([type(e).__name__, e.errno]))
        """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          preexec_fn=limit_file_size(16384))
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == ["OSError", errno.EFBIG]
    assert snapshot(tmp_path) == before  # the original intact, no temporary file left


def test_replaced_and_new_outputs_get_the_mode_an_ordinary_write_gives(tmp_path):
    existing = tmp_path / "existing.enc"
    existing.write_text("old")
    os.chmod(existing, 0o640)
    old_umask = os.umask(0o027)
    try:
        FileEncryptor.encrypt_file_to_package(io.BytesIO(PLAIN), str(existing), KEY)
        FileEncryptor.encrypt_file_to_package(io.BytesIO(PLAIN), str(tmp_path / "new.enc"), KEY)
        os.umask(0o277)  # the owner may not even write: the file is still written, and left as the umask says
        FileEncryptor.encrypt_file_to_package(io.BytesIO(PLAIN), str(tmp_path / "locked.enc"), KEY)
    finally:
        os.umask(old_umask)
    modes = {name: mode for name, (_, mode) in snapshot(tmp_path).items()}
    assert modes == {"existing.enc": 0o640, "new.enc": 0o640, "locked.enc": 0o400}
    for name in modes:
        assert open_package(tmp_path / name, KEY) == PLAIN


def test_links_named_as_output_are_written_through(tmp_path):
    (tmp_path / "store").mkdir()
    (tmp_path / "store/model.enc").write_text("old")
    (tmp_path / "link.enc").symlink_to("store/model.enc")
    (tmp_path / "chain.enc").symlink_to("link.enc")
    (tmp_path / "dangling.enc").symlink_to("store/new.enc")
    for name in ("chain.enc", "dangling.enc"):
        FileEncryptor.encrypt_file_to_package(io.BytesIO(PLAIN), str(tmp_path / name), KEY)
    assert [(tmp_path / n).is_symlink() for n in ("link.enc", "chain.enc", "dangling.enc")] == [True] * 3
    assert sorted(os.listdir(tmp_path / "store")) == ["model.enc", "new.enc"]
    assert open_package(tmp_path / "store/model.enc", KEY) == open_package(tmp_path / "store/new.enc", KEY) == PLAIN


def test_outputs_that_cannot_be_replaced(tmp_path):
    (tmp_path / "folder").mkdir()
    with pytest.raises(IsADirectoryError):
        FileEncryptor.encrypt_file_to_package(io.BytesIO(PLAIN), str(tmp_path / "folder"), KEY)
    with pytest.raises(FileNotFoundError):
        FileEncryptor.encrypt_file_to_package(io.BytesIO(PLAIN), str(tmp_path / "missing/p.enc"), KEY)
    (tmp_path / "loop").symlink_to("loop")
    with pytest.raises(OSError) as info:
        FileEncryptor.encrypt_file_to_package(io.BytesIO(PLAIN), str(tmp_path / "loop"), KEY)
    assert info.value.errno == errno.ELOOP
    if os.geteuid() != 0:
        (tmp_path / "read-only.enc").write_text("keep")
        os.chmod(tmp_path / "read-only.enc", 0o444)
        with pytest.raises(PermissionError):
            FileEncryptor.encrypt_file_to_package(io.BytesIO(PLAIN), str(tmp_path / "read-only.enc"), KEY)
        assert (tmp_path / "read-only.enc").read_text() == "keep"
    assert sorted(os.listdir(tmp_path)) == ["folder", "loop"] + (["read-only.enc"] if os.geteuid() else [])
    # Devices are written in place, as opening them writes them.
    assert FileEncryptor.encrypt_file_to_package(io.BytesIO(PLAIN), os.devnull, KEY)["version"] == 1


def test_the_module_open_writes_the_package(tmp_path, monkeypatch):
    opened = []

    def recording_open(file, mode="r", *args, **kwargs):
        opened.append((os.path.dirname(file), mode, kwargs))
        return open(file, mode, *args, **kwargs)
    monkeypatch.setattr(encryption, "open", recording_open, raising=False)
    FileEncryptor.encrypt_file_to_package(io.BytesIO(PLAIN), str(tmp_path / "p.enc"), KEY)
    assert opened == [(str(tmp_path), "w", {"encoding": "utf-8"})]
    assert os.listdir(tmp_path) == ["p.enc"]
