"""A TLS server with only the update routes, for the updater's own tests.

Usage: serve.py --cert-dir DIR --settings FILE. Prints {"port": N} once listening. The settings
file holds the `updates` description of tolvaren_service/updates.py; it is read again on every
request, so a test can change the release between requests.
"""

import argparse
import asyncio
import datetime
import ipaddress
import json
import os
import ssl
import sys
import tempfile

from aiohttp import web
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from tolvaren_service import updates  # noqa: E402


class FileSettings:
    def __init__(self, path: str):
        self.path = path

    def get(self, key, default=None):
        with open(self.path, encoding="utf-8") as f:
            return json.load(f).get(key, default)


class State:
    def __init__(self, settings_path: str):
        self.settings = FileSettings(settings_path)


def server_certificate(cert_dir: str, out_dir: str):
    ca_cert = x509.load_pem_x509_certificate(open(os.path.join(cert_dir, "ca.pem"), "rb").read())
    ca_key = serialization.load_pem_private_key(open(os.path.join(cert_dir, "ca.key"), "rb").read(), None)
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
        .issuer_name(ca_cert.subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(hours=1))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(
            x509.SubjectAlternativeName([x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
            critical=False,
        )
        .sign(ca_key, hashes.SHA256())
    )
    cert_path, key_path = os.path.join(out_dir, "server.pem"), os.path.join(out_dir, "server.key")
    open(cert_path, "wb").write(cert.public_bytes(serialization.Encoding.PEM))
    open(key_path, "wb").write(
        key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())
    )
    return cert_path, key_path


async def serve(args):
    app = web.Application()
    updates.register(app, State(args.settings))
    with tempfile.TemporaryDirectory() as work:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(*server_certificate(args.cert_dir, work))
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        await web.TCPSite(runner, "127.0.0.1", 0, ssl_context=tls).start()
        # A plain-HTTP twin on the next free port is not needed: http URLs must be refused unread.
        sys.stdout.write(json.dumps({"port": runner.addresses[0][1]}) + "\n")
        sys.stdout.flush()
        # Ends when the test closes our standard input.
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
        await runner.cleanup()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert-dir", required=True)
    parser.add_argument("--settings", required=True)
    asyncio.run(serve(parser.parse_args()))


if __name__ == "__main__":
    main()
