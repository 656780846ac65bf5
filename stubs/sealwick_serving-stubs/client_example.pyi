from pathlib import Path as Path
from typing import Optional

import requests as requests

BASE_URL: str
PASSWORD: Optional[str]

def main() -> None: ...
def workflow_with_password_and_keyfile() -> None: ...
def workflow_with_master_key() -> None: ...
