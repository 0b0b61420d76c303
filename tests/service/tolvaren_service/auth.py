"""The service's side of signing in: POST /api/auth/login, /api/auth/refresh and /api/auth/logout.

The login is signed with a key derived from the account Key (HKDF over the Key, salted with the
hwid, info "qab:login:v1:" + ts); the answer carries the backend key sealed to the device public key
of the login body (X25519 + HKDF "qab:ecies:kek:v1" + AES-256-GCM). The session's signing key is
HKDF(backend key XOR engine mask, salt session id, info "qab:sign:v1"); the engine mask comes from the
development engine settings of the build.

Control settings (POST /control/settings) that change the answers:
  loginBackend: "sealed" (default), "plain", "both", "none", "brokenTag", "badPlain",
                "shortSealed" (a sealed key of 31 bytes), "noEphemeral"
  loginEngineVer: the engineVer to answer (default 1); null leaves the member out
  loginError: {"status": int, "code": str, "message": str} answers the login with that error
  refreshError: the same for /api/auth/refresh
  sessionTtlMs: the lifetime of new sessions (default one hour)
"""

import base64
import hashlib
import json
import os
import secrets
import time

from aiohttp import web
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from . import signing
from .state import ServiceError, ServiceState, SessionRecord, envelope_ok

LOGIN_HEADERS = ["Content-Type", "X-Qab-Key", "X-Qab-Hwid", "X-Qab-Ts", "X-Qab-Nonce", "X-Qab-Sig", "X-Qab-Ver"]
CLIENT_VERSION = "0.1.4"
ENGINE_VERSION = 1
DEFAULT_TTL_MS = 3600 * 1000


def hkdf(ikm: bytes, salt: bytes | None, info: bytes) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(ikm)


def login_key(key: str, hwid: str, ts: str) -> bytes:
    return hkdf(key.encode("utf-8"), hwid.encode("utf-8"), b"qab:login:v1:" + ts.encode("ascii"))


def engine_mask(dev: dict) -> bytes:
    constant = bytes.fromhex(dev["engineConstantHex"])
    info = (dev["engineMaskInfoPrefix"] + str(ENGINE_VERSION)).encode("ascii")
    return hkdf(constant, dev["engineMaskSalt"].encode("ascii"), info)


def signing_key(backend_key: bytes, session_id: str, dev: dict) -> bytes:
    session_key = bytes(a ^ b for a, b in zip(backend_key, engine_mask(dev)))
    return hkdf(session_key, session_id.encode("utf-8"), b"qab:sign:v1")


def x25519_public(secret: bytes) -> bytes:
    return X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def seal(plaintext: bytes, device_public: bytes, ephemeral_secret: bytes | None = None, nonce: bytes | None = None):
    """Gives (sealed = ciphertext || tag, ephemeral public key, nonce)."""
    ephemeral = X25519PrivateKey.from_private_bytes(ephemeral_secret or os.urandom(32))
    shared = ephemeral.exchange(X25519PublicKey.from_public_bytes(device_public))
    kek = hkdf(shared, None, b"qab:ecies:kek:v1")
    nonce = nonce or os.urandom(12)
    sealed = AESGCM(kek).encrypt(nonce, plaintext, None)
    ephemeral_public = ephemeral.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    return sealed, ephemeral_public, nonce


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


def canonical_b64decode(text: str) -> bytes | None:
    try:
        data = base64.b64decode(text, validate=True)
    except ValueError:
        return None
    return data if b64(data) == text else None


def owner_scope(key: str) -> str:
    return hashlib.sha256(b"tolvaren:account-scope:v1:" + key.encode("utf-8")).hexdigest()


def login_data(state: ServiceState, session_id: str, expire_at: int, backend_key: bytes, device_public: bytes) -> dict:
    mode = state.settings.get("loginBackend", "sealed")
    data = {"sessionId": session_id, "expireAt": expire_at}
    if mode in ("plain", "both"):
        data["kBackend"] = b64(backend_key)
    if mode == "badPlain":
        data["kBackend"] = b64(backend_key)[:-1]
    if mode in ("sealed", "both", "brokenTag", "shortSealed", "noEphemeral"):
        sealed, ephemeral_public, nonce = seal(backend_key[:31] if mode == "shortSealed" else backend_key, device_public)
        if mode == "brokenTag":
            sealed = sealed[:-1] + bytes([sealed[-1] ^ 1])
        data["kBackendEnc"] = b64(sealed)
        if mode != "noEphemeral":
            data["kBackendEphemeralPub"] = b64(ephemeral_public)
        data["kBackendNonce"] = b64(nonce)
    engine = state.settings.get("loginEngineVer", ENGINE_VERSION)
    if engine is not None:
        data["engineVer"] = engine
    return data


def scripted_error(state: ServiceState, name: str) -> None:
    error = state.settings.get(name)
    if error:
        raise ServiceError(int(error.get("status", 401)), error.get("code", ""), error.get("message", ""))


def new_session(state: ServiceState, key: str, hwid: str, device_public: bytes) -> tuple[SessionRecord, dict]:
    session_id = "sess-" + secrets.token_hex(12)
    backend_key = os.urandom(32)
    expire_at = int(time.time() * 1000) + int(state.settings.get("sessionTtlMs", DEFAULT_TTL_MS))
    record = SessionRecord(
        session_id=session_id,
        signing_key=signing_key(backend_key, session_id, state.dev),
        expires_at_ms=expire_at,
        owner_key=key,
        hwid=hwid,
        device_public_key=device_public,
    )
    state.sessions[session_id] = record
    return record, login_data(state, session_id, expire_at, backend_key, device_public)


def check_login_headers(request: web.Request) -> dict:
    names = [name.decode("latin-1").lower() for name, _ in request.raw_headers]
    wanted = [name.lower() for name in LOGIN_HEADERS]
    if any(names.count(name) != 1 for name in wanted):
        raise signing.bad_signature("missing or repeated login header")
    if "x-qab-session" in names:
        raise signing.bad_signature("a login carries no session header")
    if [names.index(name) for name in wanted] != sorted(names.index(name) for name in wanted):
        raise signing.bad_signature("login headers out of order")
    if request.headers["Content-Type"] != "application/json" or request.headers["X-Qab-Ver"] != CLIENT_VERSION:
        raise signing.bad_signature("bad content type or version")
    return {name: request.headers[name] for name in LOGIN_HEADERS}


def check_login_body(body: bytes, headers: dict) -> tuple[str, bytes]:
    """The Key and the device public key of a login body that is exactly as the client must write it."""
    try:
        text = body.decode("utf-8")
        parsed = json.loads(text, object_pairs_hook=lambda pairs: pairs)
    except (UnicodeDecodeError, ValueError):
        raise ServiceError(400, "BAD_REQUEST", "login body is not JSON")
    if [k for k, _ in parsed] != ["apiKey", "hwid", "devicePubkey", "client"]:
        raise ServiceError(400, "BAD_REQUEST", "login body members out of order")
    members = dict(parsed)
    client = members["client"]
    if not isinstance(client, list) or [k for k, _ in client] != ["ver", "platform", "engineVer"]:
        raise ServiceError(400, "BAD_REQUEST", "client members out of order")
    client = dict(client)
    engine = client["engineVer"]
    if client["ver"] != CLIENT_VERSION or client["platform"] != "windows" or type(engine) is not int or engine != 1:
        raise ServiceError(400, "BAD_REQUEST", "bad client info")
    compact = json.dumps(
        {"apiKey": members["apiKey"], "hwid": members["hwid"], "devicePubkey": members["devicePubkey"],
         "client": {"ver": CLIENT_VERSION, "platform": "windows", "engineVer": 1}},
        separators=(",", ":"), ensure_ascii=False)
    if compact != text:
        raise ServiceError(400, "BAD_REQUEST", "login body is not compact JSON")
    # HTTP drops the spaces and tabs around a header value; the body keeps the Key as it was sent.
    if members["apiKey"].strip(" \t") != headers["X-Qab-Key"] or members["hwid"] != headers["X-Qab-Hwid"]:
        raise signing.bad_signature("body and headers disagree")
    device_public = canonical_b64decode(members["devicePubkey"]) if isinstance(members["devicePubkey"], str) else None
    if device_public is None or len(device_public) != 32:
        raise ServiceError(400, "BAD_REQUEST", "bad device public key")
    return members["apiKey"], device_public


async def login(request: web.Request) -> web.Response:
    state: ServiceState = request.app["tolvaren_state"]
    headers = check_login_headers(request)
    body = await request.read()
    # The signature first, under the key derived from the Key the body carries: any byte altered
    # anywhere is a signature failure before the body's form is looked at.
    try:
        signed_key = json.loads(body.decode("utf-8")).get("apiKey")
    except (UnicodeDecodeError, ValueError, AttributeError):
        signed_key = None
    if not isinstance(signed_key, str):
        raise signing.bad_signature("no Key in the login body")
    ts, nonce = headers["X-Qab-Ts"], headers["X-Qab-Nonce"]
    signing.check_signature(login_key(signed_key, headers["X-Qab-Hwid"], ts), request, body, ts, nonce,
                            headers["X-Qab-Sig"], headers["X-Qab-Ver"])
    signing.check_fresh(state, ts, nonce)
    key, device_public = check_login_body(body, headers)
    scripted_error(state, "loginError")
    _, data = new_session(state, key, headers["X-Qab-Hwid"], device_public)
    return envelope_ok(data)


async def refresh(request: web.Request) -> web.Response:
    state: ServiceState = request.app["tolvaren_state"]
    session = await signing.verify_signed(state, request)
    try:
        body = json.loads(await request.read())
    except ValueError:
        raise ServiceError(400, "BAD_REQUEST", "refresh body is not JSON")
    if body != {"sessionId": session.session_id}:
        raise ServiceError(400, "BAD_REQUEST", "refresh names another session")
    scripted_error(state, "refreshError")
    del state.sessions[session.session_id]
    _, data = new_session(state, session.owner_key, session.hwid, session.device_public_key)
    return envelope_ok(data)


async def logout(request: web.Request) -> web.Response:
    state: ServiceState = request.app["tolvaren_state"]
    session = await signing.verify_signed(state, request)
    state.sessions.pop(session.session_id, None)
    return envelope_ok({"loggedOut": True})


def register(app: web.Application, state: ServiceState) -> None:
    app.router.add_post("/api/auth/login", login)
    app.router.add_post("/api/auth/refresh", refresh)
    app.router.add_post("/api/auth/logout", logout)
