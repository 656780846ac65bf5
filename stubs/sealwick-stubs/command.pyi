import json as json
import os as os
import sys as sys
from datetime import datetime as datetime, timezone as timezone
from pathlib import Path as Path
from typing import Optional

from .encryption import FileEncryptor as FileEncryptor
from .keymanager import KeyInfo as KeyInfo, KeyManager as KeyManager

def generate_keyfile(password: str, output: str, iterations: int = 200000) -> None: ...
def encrypt_file(input_path: str, output_path: str, keyfile_path: str, password: str) -> None: ...
def encrypt_file_with_master_key(input_path: str, output_path: str, master_key: str) -> None: ...
# The signature reads `master_key_content: str = None`: None (the default) means "not given".
def decrypt_file(
    input_path: str,
    output_path: str,
    keyfile_path: str,
    password: str,
    master_key_content: Optional[str] = None,
    master_key_file: Optional[str] = None,
) -> None: ...
