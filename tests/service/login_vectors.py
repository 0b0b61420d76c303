"""Prints, as one JSON object, derivation vectors computed by the stand-in service's own code, for the
client's tests to compare with: sealed and plain backend keys with the signing key they give, the
login key, and the owner scope."""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from tolvaren_service import auth  # noqa: E402
from tolvaren_service.state import load_dev_settings  # noqa: E402


def main() -> None:
    dev = load_dev_settings()
    device_secret = bytes(range(1, 33))
    ephemeral_secret = bytes(range(101, 133))
    backend_key = bytes(range(200, 232))
    nonce = bytes(range(40, 52))
    session_id = "sess-vector-1"
    sealed, ephemeral_public, nonce = auth.seal(backend_key, auth.x25519_public(device_secret), ephemeral_secret, nonce)
    vectors = {
        "deviceSecretHex": device_secret.hex(),
        "devicePublicBase64": auth.b64(auth.x25519_public(device_secret)),
        "sessionId": session_id,
        "kBackend": auth.b64(backend_key),
        "kBackendEnc": auth.b64(sealed),
        "kBackendEphemeralPub": auth.b64(ephemeral_public),
        "kBackendNonce": auth.b64(nonce),
        "signingKeyHex": auth.signing_key(backend_key, session_id, dev).hex(),
        "emptySealed": auth.b64(auth.seal(b"", auth.x25519_public(device_secret), ephemeral_secret, nonce)[0]),
        "shortSealed": auth.b64(auth.seal(backend_key[:31], auth.x25519_public(device_secret), ephemeral_secret, nonce)[0]),
        "loginKey": {"key": "k-测试-1", "hwid": "tolv-client-00000000-0000-4000-8000-000000000000", "ts": "1700000000",
                     "hex": auth.login_key("k-测试-1", "tolv-client-00000000-0000-4000-8000-000000000000",
                                           "1700000000").hex()},
        "ownerScope": {"key": "Key-大写-1", "hex": auth.owner_scope("Key-大写-1")},
    }
    json.dump(vectors, sys.stdout, ensure_ascii=False)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
