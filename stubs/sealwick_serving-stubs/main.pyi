import base64 as base64
import json as json
import os as os
from datetime import datetime as datetime, timedelta as timedelta, timezone as timezone
from io import BytesIO as BytesIO
from typing import Any as Any, Dict as Dict, Optional as Optional

from dotenv import load_dotenv as load_dotenv
from fastapi import FastAPI as FastAPI, File as File, Form as Form, HTTPException as HTTPException, UploadFile as UploadFile
from fastapi.responses import FileResponse as FileResponse, StreamingResponse as StreamingResponse
from pydantic import BaseModel as BaseModel
from sealwick.encryption import FileEncryptor as FileEncryptor
from sealwick.keymanager import KeyInfo as KeyInfo, KeyManager as KeyManager
from sealwick.utilities import b64d as b64d, b64e as b64e

app: FastAPI
MASTER_KEY_CONTENT: Optional[str]

class GenerateKeyfileRequest(BaseModel):
    password: str
    iterations: int = 200000

class GenerateKeyfileResponse(BaseModel):
    keyfile_content: str
    master_key: str

class DecryptFileRequest(BaseModel):
    password: str
    keyfile_content: str

class DecryptFileResponse(BaseModel):
    decrypted_content: str

class MessageResponse(BaseModel):
    message: str

def base64_encode_bytes(data: bytes) -> str: ...
def base64_decode_string(data: str) -> bytes: ...
async def generate_keyfile(request: GenerateKeyfileRequest) -> GenerateKeyfileResponse: ...
# The defaults are FastAPI's File(...) and Form(None) parameter markers.
async def encrypt_file(
    file: UploadFile = ...,
    password: Optional[str] = ...,
    keyfile_content: Optional[str] = ...,
    master_key_content: Optional[str] = ...,
) -> StreamingResponse: ...
async def decrypt_file(
    file: UploadFile = ...,
    password: Optional[str] = ...,
    keyfile_content: Optional[str] = ...,
    master_key_content: Optional[str] = ...,
) -> StreamingResponse: ...
async def health_check() -> Dict[str, str]: ...
def run() -> None: ...
