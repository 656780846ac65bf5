"""Independent peers the tests check the system against.

AES-GCM comes from the `cryptography` package (not the cipher library the system uses) and PBKDF2 from
`hashlib`, so a package or keyfile the system writes is checked by code that shares nothing with it, and
the packages and keyfiles handed to the system are made the same way.
"""
import base64
import hashlib
import json
import os
from collections.abc import Mapping

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

__all__ = ["InvalidTag", "b64", "unpack", "seal", "seal_json", "open_package", "derive", "keyinfo_json",
           "keyfile_json", "write_keyfile", "keyfile_key"]

PRF = "PBKDF2-HMAC-SHA256"
CREATED_AT = "2026-01-01T00:00:00+00:00"


def b64(data):
    return base64.b64encode(data).decode()


def unpack(package):
    """(nonce, tag, ciphertext) of a package map, decoded."""
    return tuple(base64.b64decode(package[m]) for m in ("nonce", "tag", "ciphertext"))


def seal(key, plain, nonce=None, nonce_size=16):
    """The package map of `plain` sealed under `key` (a random nonce of `nonce_size` bytes unless given),
    members in the order the system writes them."""
    nonce = os.urandom(nonce_size) if nonce is None else nonce
    sealed = AESGCM(key).encrypt(nonce, plain, None)
    return {"version": 1, "cipher": "AES-GCM", "nonce": b64(nonce), "tag": b64(sealed[-16:]),
            "ciphertext": b64(sealed[:-16])}


def seal_json(key, plain=b"model weights", nonce=None, nonce_size=16):
    """The package's one-line JSON text as bytes, as an upload carries it."""
    return json.dumps(seal(key, plain, nonce, nonce_size)).encode()


def open_package(package, key):
    """The plaintext of a package given as a map, as JSON bytes, or as the path of a package file.
    A wrong key or an altered package raises InvalidTag."""
    if not isinstance(package, Mapping):
        if not isinstance(package, (bytes, bytearray)):
            with open(package, "rb") as f:
                package = f.read()
        package = json.loads(package)
    nonce, tag, ciphertext = unpack(package)
    return AESGCM(key).decrypt(nonce, ciphertext + tag, None)


def derive(password, salt, iterations, dklen=32):
    return hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations, dklen)


def keyinfo_json(salt, iterations, dklen=32):
    """Key information as the system's KeyInfo.to_json writes it."""
    return json.dumps({"salt": b64(salt), "iterations": iterations, "dklen": dklen, "prf": PRF})


def keyfile_json(password, iterations=1000, salt=None, dklen=32, created_at=CREATED_AT, indent=None):
    """(keyfile JSON text, the key it derives for `password`); a random 16-byte salt unless given."""
    salt = os.urandom(16) if salt is None else salt
    text = json.dumps({"keyinfo": keyinfo_json(salt, iterations, dklen), "created_at": created_at}, indent=indent)
    return text, derive(password, salt, iterations, dklen)


def write_keyfile(path, password, iterations=1000, **options):
    """Writes a keyfile (as keyfile_json makes it) to `path`; returns its key."""
    text, key = keyfile_json(password, iterations, **options)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return key


def keyfile_key(keyfile, password):
    """The key a keyfile (its path or its JSON text) derives for `password`."""
    if not str(keyfile).lstrip().startswith("{"):
        with open(keyfile, encoding="utf-8") as f:
            keyfile = f.read()
    info = json.loads(json.loads(keyfile)["keyinfo"])
    return derive(password, base64.b64decode(info["salt"]), info["iterations"], info.get("dklen", 32))
