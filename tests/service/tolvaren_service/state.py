"""What the stand-in service remembers between requests, and how it answers."""

import dataclasses
import json
import os

from aiohttp import web


@dataclasses.dataclass
class SessionRecord:
    session_id: str
    signing_key: bytes  # 32 bytes
    expires_at_ms: int
    owner_key: str = ""  # the account Key that signed in
    hwid: str = ""  # checked against X-Qab-Hwid when not empty
    device_public_key: bytes = b""


@dataclasses.dataclass
class Script:
    """The scripted answer of the next request to `path` (and `method`, when given)."""

    path: str
    method: str | None = None
    status: int | None = None  # None: after the delay the real handler answers
    body: bytes = b""
    content_type: str = "application/json"
    delay_ms: int = 0
    drop: bool = False  # close the connection without an answer
    truncate: bool = False  # send the head and part of the body, then close
    chunked: bool = False  # send the body chunked, 16 bytes at a time


@dataclasses.dataclass
class ServiceState:
    sessions: dict = dataclasses.field(default_factory=dict)  # session id -> SessionRecord
    seen_nonces: dict = dataclasses.field(default_factory=dict)  # nonce -> time first seen
    settings: dict = dataclasses.field(default_factory=dict)  # set by tests through the control interface
    scripts: list = dataclasses.field(default_factory=list)
    requests: list = dataclasses.field(default_factory=list)  # the log of requests received
    tls_server_names: list = dataclasses.field(default_factory=list)  # the SNI of each TLS handshake, None if absent
    dev: dict = dataclasses.field(default_factory=dict)  # the build's development settings
    demo: bool = False  # --demo: every accepted submission becomes one of its account's jobs

    def take_script(self, method: str, path: str) -> Script | None:
        for i, script in enumerate(self.scripts):
            if script.path == path and (script.method is None or script.method == method):
                return self.scripts.pop(i)
        return None


class ServiceError(Exception):
    """An API failure answered as an envelope with ok false."""

    def __init__(self, status: int, code: str, message: str = ""):
        super().__init__(code)
        self.status = status
        self.code = code
        self.message = message


def envelope_ok(data, status: int = 200) -> web.Response:
    return web.json_response({"ok": True, "data": data, "error": None}, status=status)


def envelope_error(status: int, code: str, message: str = "") -> web.Response:
    return web.json_response({"ok": False, "data": None, "error": {"code": code, "message": message}}, status=status)


def load_dev_settings() -> dict:
    path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "dev_settings.json")
    with open(path, encoding="utf-8") as f:
        return json.load(f)
