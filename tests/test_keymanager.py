"""sealwick.keymanager: the KeyInfo record, its JSON text, and PBKDF2-HMAC-SHA256 key derivation."""
import binascii
import dataclasses
import hashlib
import json
import pickle

import pytest

from sealwick import keymanager
from sealwick.keymanager import KeyInfo, KeyManager
from sealwick.utilities import b64e

from support import run_fresh

# RFC 7914, section 11: PBKDF2-HMAC-SHA256 test vectors.
RFC7914 = [
    ("passwd", b"salt", 1, 64,
     "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
     "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"),
    ("Password", b"NaCl", 80000, 64,
     "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
     "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"),
]


@pytest.mark.parametrize("password, salt, count, dklen, expected", RFC7914)
def test_derive_key_matches_rfc7914_vectors_and_hashlib(password, salt, count, dklen, expected):
    info = KeyInfo(salt=b64e(salt), iterations=count, dklen=dklen)
    key = KeyManager.derive_key(password, info)
    assert key.hex() == expected
    assert key == hashlib.pbkdf2_hmac("sha256", password.encode(), salt, count, dklen)


def test_generate_keyinfo_matches_rfc7914_with_a_fixed_salt(monkeypatch):
    drawn = []

    def fixed(n):
        drawn.append(n)
        return b"salt"
    monkeypatch.setattr(keymanager, "get_random_bytes", fixed)
    info, key = KeyManager.generate_keyinfo("passwd", 1, 64)
    assert drawn == [16]
    assert key.hex() == RFC7914[0][4]
    assert info == KeyInfo(salt="c2FsdA==", iterations=1, dklen=64, prf="PBKDF2-HMAC-SHA256")


def test_pbkdf2_is_called_as_specified(monkeypatch):
    calls = []

    def fake(*args, **kwargs):
        calls.append((args, kwargs))
        return b"k" * 32
    monkeypatch.setattr(keymanager, "PBKDF2", fake)
    monkeypatch.setattr(keymanager, "get_random_bytes", lambda n: b"s" * n)
    info, key = KeyManager.generate_keyinfo("pw", 7, 24)
    SHA256 = keymanager.SHA256
    assert calls.pop() == ((b"pw", b"s" * 16, 24), {"count": 7, "hmac_hash_module": SHA256})
    assert KeyManager.derive_key("pw", info) == key
    assert calls.pop() == ((b"pw", b"s" * 16), {"dkLen": 24, "count": 7, "hmac_hash_module": SHA256})


def test_generate_keyinfo_defaults_and_fresh_salts():
    info, key = KeyManager.generate_keyinfo("secret", iterations=10)
    other, key2 = KeyManager.generate_keyinfo("secret", iterations=10)
    assert len(info.salt) == 24 and info.salt.endswith("==")
    assert (info.iterations, info.dklen, info.prf) == (10, 32, "PBKDF2-HMAC-SHA256")
    assert type(key) is bytes and len(key) == 32
    assert info.salt != other.salt and key != key2
    # Default iteration count, and the 100-character KeyInfo JSON text it gives.
    default_info, default_key = KeyManager.generate_keyinfo("")
    assert default_info.iterations == 200000 and len(default_key) == 32
    text = default_info.to_json()
    assert len(text) == 100 and text.isascii() and "\n" not in text
    assert KeyManager.derive_key("", KeyInfo.from_json(text)) == default_key


@pytest.mark.parametrize("dklen", [16, 24, 64])
def test_derive_key_reproduces_generated_key(dklen):
    info, key = KeyManager.generate_keyinfo("pässword", 5, dklen)
    assert len(key) == dklen and info.dklen == dklen
    assert KeyManager.derive_key("pässword", info) == key
    assert KeyManager.derive_key("pässword", KeyInfo.from_json(info.to_json())) == key
    assert key == hashlib.pbkdf2_hmac("sha256", "pässword".encode(), keymanager.b64d(info.salt), 5, dklen)
    wrong = KeyManager.derive_key("passwörd", info)
    assert len(wrong) == dklen and wrong != key


def test_prf_is_never_consulted():
    info, key = KeyManager.generate_keyinfo("pw", 3)
    assert KeyManager.derive_key("pw", dataclasses.replace(info, prf="PBKDF2-HMAC-MD5")) == key


def test_to_json_layout_is_exact():
    info = KeyInfo("c2FsdA==", 1, 64)
    assert info.to_json() == '{"salt": "c2FsdA==", "iterations": 1, "dklen": 64, "prf": "PBKDF2-HMAC-SHA256"}'
    assert KeyInfo("s", 2, prf="h\u00e9").to_json() == '{"salt": "s", "iterations": 2, "dklen": 32, "prf": "h\\u00e9"}'


@pytest.mark.parametrize("text, expected", [
    ('{"salt": "c2FsdA==", "iterations": 5}', KeyInfo("c2FsdA==", 5, 32, "PBKDF2-HMAC-SHA256")),
    ('{"prf": "x", "dklen": 16, "iterations": 5, "salt": "c2FsdA=="}', KeyInfo("c2FsdA==", 5, 16, "x")),
    ('{"salt": "a", "iterations": 1, "iterations": 9}', KeyInfo("a", 9)),
    (b'{"salt": "a", "iterations": 1}', KeyInfo("a", 1)),
    ('\n{\n  "salt": "a",\n  "iterations": "many"\n}\n', KeyInfo("a", "many")),  # values are not checked
])
def test_from_json_builds_a_keyinfo_from_text_or_bytes_with_defaults_and_unchecked_values(text, expected):
    info = KeyInfo.from_json(text)
    assert type(info) is KeyInfo and info == expected


def test_from_json_then_to_json_writes_field_order():
    info = KeyInfo.from_json('{"iterations": 5, "salt": "a"}')
    assert info.to_json() == '{"salt": "a", "iterations": 5, "dklen": 32, "prf": "PBKDF2-HMAC-SHA256"}'


@pytest.mark.parametrize("text, error", [
    ("not json", json.JSONDecodeError),
    ("", json.JSONDecodeError),
    (None, TypeError),
    ("[1, 2]", TypeError),
    ('"text"', TypeError),
    ("null", TypeError),
    ('{"salt": "a"}', TypeError),
    ('{"iterations": 1}', TypeError),
    ('{"salt": "a", "iterations": 1, "extra": 0}', TypeError),
    (json.dumps({"keyinfo": KeyInfo("a", 1).to_json(), "created_at": "2024-01-01T00:00:00+00:00"}), TypeError),
])
def test_from_json_refuses_bad_json_and_missing_or_extra_members(text, error):
    with pytest.raises(error):
        KeyInfo.from_json(text)


def test_from_json_of_an_array_fails_like_a_keyword_unpacking():
    with pytest.raises(TypeError, match="argument after \\*\\* must be a mapping, not list"):
        KeyInfo.from_json("[]")


def test_derive_key_raises_the_error_kind_of_each_bad_argument(monkeypatch):
    info = KeyInfo("c2FsdA==", 1, 32)
    with pytest.raises(AttributeError):
        KeyManager.derive_key(None, info)
    with pytest.raises(AttributeError):
        KeyManager.derive_key(b"bytes", info)
    with pytest.raises(UnicodeEncodeError):
        KeyManager.derive_key("\ud800", info)
    with pytest.raises(binascii.Error):
        KeyManager.derive_key("pw", KeyInfo("Q", 1))
    with pytest.raises(AttributeError):
        KeyManager.derive_key("pw", object())
    with pytest.raises(TypeError):
        KeyInfo(b"raw", 1).to_json()
    drawn = []
    monkeypatch.setattr(keymanager, "get_random_bytes", lambda n: drawn.append(n) or bytes(n))
    with pytest.raises(AttributeError):
        KeyManager.generate_keyinfo(None, 1)
    assert drawn == [16]  # the salt was drawn before the password was encoded
    with pytest.raises(UnicodeEncodeError):
        KeyManager.generate_keyinfo("\udfff", 1)


def test_keyinfo_is_a_dataclass_record():
    assert dataclasses.is_dataclass(KeyInfo)
    assert [(f.name, f.type, f.default) for f in dataclasses.fields(KeyInfo)] == [
        ("salt", str, dataclasses.MISSING), ("iterations", int, dataclasses.MISSING),
        ("dklen", int, 32), ("prf", str, "PBKDF2-HMAC-SHA256")]
    info = KeyInfo("abc", 10)
    assert info == KeyInfo(salt="abc", iterations=10, dklen=32, prf="PBKDF2-HMAC-SHA256")
    assert info != KeyInfo("abc", 11) and info != ("abc", 10, 32, "PBKDF2-HMAC-SHA256")
    assert repr(info) == "KeyInfo(salt='abc', iterations=10, dklen=32, prf='PBKDF2-HMAC-SHA256')"
    assert dataclasses.asdict(info) == {"salt": "abc", "iterations": 10, "dklen": 32, "prf": "PBKDF2-HMAC-SHA256"}
    assert list(dataclasses.asdict(info)) == ["salt", "iterations", "dklen", "prf"]
    with pytest.raises(TypeError):
        hash(info)
    info.iterations = 99
    assert info.iterations == 99
    clone = pickle.loads(pickle.dumps(info))
    assert clone == info and clone is not info and type(clone) is KeyInfo


@pytest.mark.parametrize("args, kwargs", [
    ((), {}), (("a",), {}), ((), {"iterations": 1}), (("a", 1), {"salt": "b"}),
    (("a", 1), {"other": 0}), (("a", 1, 2, "p", 5), {}),
])
def test_keyinfo_construction_refusals(args, kwargs):
    with pytest.raises(TypeError):
        KeyInfo(*args, **kwargs)


def test_class_and_module_shape():
    names = [n for n in vars(keymanager) if not n.startswith("__")]
    assert names == ["json", "dataclass", "asdict", "Tuple", "PBKDF2", "get_random_bytes", "SHA256",
                     "b64e", "b64d", "KeyInfo", "KeyManager"]
    assert keymanager.__doc__ is None
    assert KeyInfo.__bases__ == (object,) and KeyManager.__bases__ == (object,)
    assert KeyInfo.__module__ == KeyManager.__module__ == "sealwick.keymanager"
    assert KeyInfo.__annotations__ == {"salt": str, "iterations": int, "dklen": int, "prf": str}
    assert KeyManager.__doc__ == "\n    用 PBKDF2 从密码生成 master_key。保存 salt, iterations 为 keyinfo。\n    "
    assert isinstance(vars(KeyInfo)["from_json"], staticmethod)
    assert isinstance(vars(KeyManager)["generate_keyinfo"], staticmethod)
    assert isinstance(vars(KeyManager)["derive_key"], staticmethod)
    assert [n for n in vars(KeyManager) if not n.startswith("__")] == ["generate_keyinfo", "derive_key"]
    assert [n for n in vars(KeyInfo) if n in ("to_json", "from_json")] == ["to_json", "from_json"]


# --- derivation parameters: refused before deriving ---------------------------------------------

INFINITE_KEYINFO = '{"salt": "AAAAAAAAAAAAAAAAAAAAAA==", "iterations": 1, "dklen": Infinity}'
MAX_DKLEN = (2**32 - 1) * 32


def test_infinite_key_length_from_json_fails_at_once():
    # In a child with a time limit: the fault this guards against is a derivation that never ends.
    result, _ = run_fresh(f"""
        import json
        from sealwick.keymanager import KeyInfo, KeyManager
        try:
            KeyManager.derive_key("pw", KeyInfo.from_json({INFINITE_KEYINFO!r}))
        except Exception as e:
            print(json.dumps([type(e).__name__, str(e)]))
        """, timeout=30)
    assert result == ["TypeError", "dklen must be an integer, not float"]


@pytest.fixture
def pbkdf2_calls(monkeypatch):
    """PBKDF2 replaced by a recorder: the tests see whether a derivation was started, and with what."""
    calls = []

    def record(password, salt, *args, **kwargs):
        calls.append((args, kwargs.get("dkLen"), kwargs["count"]))
        return b"derived"
    monkeypatch.setattr(keymanager, "PBKDF2", record)
    return calls


@pytest.mark.parametrize("iterations, dklen, error, text", [
    (1.0, 32, TypeError, "iterations must be an integer, not float"),
    (float("inf"), 32, TypeError, "iterations must be an integer, not float"),
    ("1000", 32, TypeError, "iterations must be an integer, not str"),
    (None, 32, TypeError, "iterations must be an integer, not NoneType"),
    (1, 32.0, TypeError, "dklen must be an integer, not float"),
    (1, float("inf"), TypeError, "dklen must be an integer, not float"),
    (1, float("nan"), TypeError, "dklen must be an integer, not float"),
    (1, "32", TypeError, "dklen must be an integer, not str"),
    (1, MAX_DKLEN + 1, ValueError, f"dklen must be at most {MAX_DKLEN} bytes, not {MAX_DKLEN + 1}"),
    (1, 10**40, ValueError, "dklen must be at most"),
])
def test_bad_iterations_or_key_length_are_refused_before_deriving(pbkdf2_calls, iterations, dklen, error, text):
    with pytest.raises(error, match=text):
        KeyManager.derive_key("pw", KeyInfo("AAAA", iterations, dklen))
    with pytest.raises(error, match=text):
        KeyManager.generate_keyinfo("pw", iterations, dklen)
    assert pbkdf2_calls == []


@pytest.mark.parametrize("iterations, dklen", [
    (1, MAX_DKLEN), (10**12, 32), (True, True), (1, 0), (1, -5), (1, 1_000_000), (3, 64)])
def test_every_integer_pbkdf2_takes_still_reaches_it(pbkdf2_calls, iterations, dklen):
    KeyManager.derive_key("pw", KeyInfo("AAAA", iterations, dklen))
    info, key = KeyManager.generate_keyinfo("pw", iterations, dklen)
    assert (info.iterations, info.dklen, key) == (iterations, dklen, b"derived")
    assert pbkdf2_calls == [((), dklen, iterations), ((dklen,), None, iterations)]


def test_small_integer_parameters_derive_as_before():
    # bool is an int: True counts as 1, as PBKDF2 itself takes it; non-positive lengths give no key.
    assert KeyManager.derive_key("pw", KeyInfo("AAAA", True, True)) == KeyManager.derive_key("pw", KeyInfo("AAAA", 1, 1))
    assert KeyManager.derive_key("pw", KeyInfo("AAAA", 1, 0)) == b""
    assert len(KeyManager.derive_key("pw", KeyInfo("AAAA", 2, 100))) == 100
