import logging as logging

from . import command as command, encryption as encryption, keymanager as keymanager, utilities as utilities
from .command import decrypt_file as decrypt_file, encrypt_file as encrypt_file, generate_keyfile as generate_keyfile
from .encryption import FileEncryptor as FileEncryptor
from .keymanager import KeyInfo as KeyInfo, KeyManager as KeyManager
from .utilities import b64d as b64d, b64e as b64e, parse_iso as parse_iso, utc_now_iso as utc_now_iso

__all__ = ["b64e", "b64d", "utc_now_iso", "parse_iso", "KeyInfo", "KeyManager", "FileEncryptor",
           "generate_keyfile", "encrypt_file", "decrypt_file"]
