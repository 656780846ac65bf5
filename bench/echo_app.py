"""The HTTP stack alone, for the benchmark: the same server, framework and upload handling
as the service's upload endpoints, doing no work. The upload is read whole, as the service
reads it, and sent back unchanged in pieces of 1 MiB, as the service sends its answers."""
import functools
import io
from typing import Optional

from fastapi import FastAPI, File, Form, UploadFile
from fastapi.responses import StreamingResponse

app = FastAPI()


@app.post("/echo")
async def echo(file: UploadFile = File(...), master_key_content: Optional[str] = Form(None)):
    data = await file.read()
    pieces = iter(functools.partial(io.BytesIO(data).read, 1 << 20), b"")
    return StreamingResponse(pieces, media_type="application/octet-stream")
