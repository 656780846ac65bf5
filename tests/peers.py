"""Independent peers the tests check the system against."""
import base64
import json

from Crypto.Cipher import AES


def decrypt_package_file(path, key):
    """Decrypts an encrypted package file with the cipher library directly."""
    with open(path, encoding="utf-8") as f:
        pkg = json.load(f)
    cipher = AES.new(key, AES.MODE_GCM, nonce=base64.b64decode(pkg["nonce"]))
    return cipher.decrypt_and_verify(base64.b64decode(pkg["ciphertext"]), base64.b64decode(pkg["tag"]))
