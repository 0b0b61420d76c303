"""The service's side of request signing: the canonical string, the signature and its checks."""

import hashlib
import hmac
import time
import urllib.parse

from aiohttp import web

from .state import ServiceError, ServiceState, SessionRecord

MAX_CLOCK_SKEW_S = 300
NONCE_MEMORY_S = 2 * MAX_CLOCK_SKEW_S + 60


def canonical_string(method: str, path: str, ts: str, nonce: str, body: bytes, version: str) -> bytes:
    digest = hashlib.sha256(body).hexdigest()
    return "\n".join([method.upper(), path, ts, nonce, digest, version]).encode("utf-8")


def signature(key: bytes, text: bytes) -> str:
    return hmac.new(key, text, hashlib.sha256).hexdigest()


def signed_path(request: web.Request) -> str:
    """The path as the client signed it: the URL path with its percent-encoding undone."""
    raw = request.rel_url.raw_path
    return urllib.parse.unquote(raw, encoding="utf-8", errors="strict")


def bad_signature(message: str = "signature check failed") -> ServiceError:
    return ServiceError(401, "AUTH_BAD_SIG", message)


def check_fresh(state: ServiceState, ts: str, nonce: str) -> None:
    """Refuses a timestamp more than 300 s off and a nonce already seen; remembers the nonce."""
    if not ts.isdigit() or ts != str(int(ts)):
        raise bad_signature("bad timestamp")
    now = time.time()
    if abs(now - int(ts)) > MAX_CLOCK_SKEW_S:
        raise bad_signature("timestamp out of range")
    if len(nonce) != 32 or any(c not in "0123456789abcdef" for c in nonce):
        raise bad_signature("bad nonce")
    for seen, at in list(state.seen_nonces.items()):
        if now - at > NONCE_MEMORY_S:
            del state.seen_nonces[seen]
    if nonce in state.seen_nonces:
        raise bad_signature("replayed nonce")
    state.seen_nonces[nonce] = now


def check_signature(key: bytes, request: web.Request, body: bytes, ts: str, nonce: str, sig: str, ver: str) -> None:
    expected = signature(key, canonical_string(request.method, signed_path(request), ts, nonce, body, ver))
    if not hmac.compare_digest(expected, sig):
        raise bad_signature()


async def verify_signed(state: ServiceState, request: web.Request) -> SessionRecord:
    """Checks the X-Qab- headers of a request signed with a session's key; gives the session."""
    headers = request.headers
    names = ["X-Qab-Hwid", "X-Qab-Ts", "X-Qab-Nonce", "X-Qab-Sig", "X-Qab-Ver", "X-Qab-Session"]
    values = [headers.get(name) for name in names]
    if any(value is None for value in values):
        raise bad_signature("missing signing header")
    hwid, ts, nonce, sig, ver, session_id = values
    session = state.sessions.get(session_id)
    if session is None:
        raise bad_signature("unknown session")
    body = await request.read()
    check_signature(session.signing_key, request, body, ts, nonce, sig, ver)
    if session.hwid and hwid != session.hwid:
        raise ServiceError(401, "DEVICE_MISMATCH", "device mismatch")
    check_fresh(state, ts, nonce)
    if session.expires_at_ms < int(time.time() * 1000):
        raise ServiceError(401, "AUTH_EXPIRED", "session expired")
    return session
