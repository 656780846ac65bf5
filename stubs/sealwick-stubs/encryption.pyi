import io as io
import json as json
from typing import Any as Any, Dict as Dict, Optional as Optional

from Crypto.Cipher import AES as AES

from .keymanager import KeyInfo as KeyInfo, KeyManager as KeyManager
from .utilities import b64d as b64d, b64e as b64e

class FileEncryptor:
    @staticmethod
    def encrypt_file_to_package(input_path: str | io.BytesIO, output_path: str, master_key: bytes) -> Dict[str, Any]: ...
    @staticmethod
    def decrypt_package_to_memory(package: Dict[str, Any], master_key: bytes) -> bytes: ...
    @staticmethod
    def load_package_from_file(path: str) -> Dict[str, Any]: ...
    # With return_bytes_io=True the result is an io.BytesIO at position 0; the declared type stays bytes.
    @staticmethod
    def decrypt_file_with_keyfile(
        encrypted_path: str,
        keyfile_content: Optional[str] = None,
        password: Optional[str] = None,
        return_bytes_io: bool = False,
        master_key_content: Optional[str] = None,
        master_key_file: Optional[str] = None,
    ) -> bytes: ...
