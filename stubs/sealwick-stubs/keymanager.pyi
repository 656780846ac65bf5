import json as json
from dataclasses import asdict as asdict, dataclass as dataclass
from typing import Tuple as Tuple

from Crypto.Hash import SHA256 as SHA256
from Crypto.Protocol.KDF import PBKDF2 as PBKDF2
from Crypto.Random import get_random_bytes as get_random_bytes

from .utilities import b64d as b64d, b64e as b64e

@dataclass
class KeyInfo:
    salt: str
    iterations: int
    dklen: int = 32
    prf: str = "PBKDF2-HMAC-SHA256"
    def to_json(self) -> str: ...
    @staticmethod
    def from_json(js: str) -> KeyInfo: ...

class KeyManager:
    @staticmethod
    def generate_keyinfo(password: str, iterations: int = 200000, dklen: int = 32) -> Tuple[KeyInfo, bytes]: ...
    @staticmethod
    def derive_key(password: str, keyinfo: KeyInfo) -> bytes: ...
