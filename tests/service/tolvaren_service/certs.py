"""Server certificates issued at start-up: the one the service normally serves, from the test-time CA of
the build folder, and the faulty ones a test may ask it to serve instead (see CERTIFICATE_PROFILES)."""

import datetime
import ipaddress
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

LOOPBACK_NAMES = ("localhost", "127.0.0.1", "::1")

# name -> (issued by the CA?, names it carries, validity start and end relative to now)
CERTIFICATE_PROFILES = {
    "valid": (True, LOOPBACK_NAMES, datetime.timedelta(hours=-1), datetime.timedelta(days=2)),
    "otherHost": (True, ("other-host.invalid",), datetime.timedelta(hours=-1), datetime.timedelta(days=2)),
    "expired": (True, LOOPBACK_NAMES, datetime.timedelta(days=-10), datetime.timedelta(days=-1)),
    "selfSigned": (False, LOOPBACK_NAMES, datetime.timedelta(hours=-1), datetime.timedelta(days=2)),
}


def _subject_alt_names(names):
    entries = []
    for name in names:
        try:
            entries.append(x509.IPAddress(ipaddress.ip_address(name)))
        except ValueError:
            entries.append(x509.DNSName(name))
    return x509.SubjectAlternativeName(entries)


def _issue(ca_cert, ca_key, profile: str, out_dir: str) -> tuple[str, str]:
    by_ca, names, starts, ends = CERTIFICATE_PROFILES[profile]
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0])])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(ca_cert.subject if by_ca else subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now + starts)
        .not_valid_after(now + ends)
        .add_extension(_subject_alt_names(names), critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .sign(ca_key if by_ca else key, hashes.SHA256())
    )
    cert_path = os.path.join(out_dir, f"{profile}.pem")
    key_path = os.path.join(out_dir, f"{profile}.key")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(
            key.private_bytes(
                serialization.Encoding.PEM,
                serialization.PrivateFormat.PKCS8,
                serialization.NoEncryption(),
            )
        )
    return cert_path, key_path


def issue_server_certificates(cert_dir: str, out_dir: str) -> dict[str, tuple[str, str]]:
    """Writes every profile's certificate and key into out_dir; returns profile -> (cert path, key path)."""
    with open(os.path.join(cert_dir, "ca.pem"), "rb") as f:
        ca_cert = x509.load_pem_x509_certificate(f.read())
    with open(os.path.join(cert_dir, "ca.key"), "rb") as f:
        ca_key = serialization.load_pem_private_key(f.read(), password=None)
    return {profile: _issue(ca_cert, ca_key, profile, out_dir) for profile in CERTIFICATE_PROFILES}
