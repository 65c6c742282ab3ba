#!/usr/bin/env python3
"""Test certificates made with the openssl command line.

    pki = make_pki(directory, key_type="ec")     # or "rsa" (2048 bits)
    pki.ca_cert, pki.ca_cert_der, pki.ca_key      # the test CA
    pki.localhost       # (cert, key): DNS:localhost, signed by the CA
    pki.wrong_name      # (cert, key): DNS:wrong.example, signed by the CA
    pki.self_signed     # (cert, key): DNS:localhost, self-signed, no CA

The pairs fit TestServer(tls=...). Existing files in the directory are
reused when they are all there (reuse=True). Command line:
    python3 tlsutil.py DIR [--rsa]      prints NAME PATH lines
"""

import os
import secrets
import subprocess
import sys

_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[leaf]
basicConstraints = critical, CA:FALSE
keyUsage = critical, {key_usage}
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
subjectAltName = DNS:${{ENV::TESTSERVER_SAN}}
[self]
basicConstraints = critical, CA:FALSE
keyUsage = critical, {key_usage}
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
subjectAltName = DNS:${{ENV::TESTSERVER_SAN}}
"""

_DAYS = "3650"


class Pki:
    """Paths of the files that make_pki wrote."""

    def __init__(self, directory):
        p = lambda name: os.path.join(directory, name)
        self.directory = directory
        self.ca_key = p("ca.key")
        self.ca_cert = p("ca.pem")
        self.ca_cert_der = p("ca.der")
        self.localhost = (p("localhost.pem"), p("localhost.key"))
        self.wrong_name = (p("wrong.pem"), p("wrong.key"))
        self.self_signed = (p("self.pem"), p("self.key"))

    def files(self):
        return {
            "ca_key": self.ca_key, "ca_cert": self.ca_cert,
            "ca_cert_der": self.ca_cert_der,
            "localhost_cert": self.localhost[0],
            "localhost_key": self.localhost[1],
            "wrong_cert": self.wrong_name[0], "wrong_key": self.wrong_name[1],
            "self_cert": self.self_signed[0], "self_key": self.self_signed[1],
        }


def _openssl(*args, san="localhost"):
    env = dict(os.environ, TESTSERVER_SAN=san)
    result = subprocess.run(("openssl",) + args, env=env, capture_output=True,
                            text=True, timeout=60)
    if result.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)}: {result.stderr}")


def _new_key(path, key_type):
    if key_type == "ec":
        _openssl("genpkey", "-algorithm", "EC", "-pkeyopt",
                 "ec_paramgen_curve:prime256v1", "-out", path)
    else:
        _openssl("genpkey", "-algorithm", "RSA", "-pkeyopt",
                 "rsa_keygen_bits:2048", "-out", path)


def make_pki(directory, key_type="ec", reuse=True):
    """Writes the test CA and server certificates into directory."""
    if key_type not in ("ec", "rsa"):
        raise ValueError("key_type is 'ec' or 'rsa'")
    os.makedirs(directory, exist_ok=True)
    pki = Pki(directory)
    if reuse and all(os.path.exists(f) for f in pki.files().values()):
        return pki
    config = os.path.join(directory, "openssl.cnf")
    key_usage = ("digitalSignature" if key_type == "ec"
                 else "digitalSignature, keyEncipherment")
    with open(config, "w") as f:
        f.write(_CONFIG.format(key_usage=key_usage))

    _new_key(pki.ca_key, key_type)
    # Every CA a name of its own: test files that run at once each trust
    # theirs in one Wine prefix, whose chain engine may take another CA of
    # the same name for the issuer and refuse the certificate.
    ca_name = "Ostrel Test CA " + secrets.token_hex(8)
    _openssl("req", "-x509", "-new", "-config", config, "-extensions", "ca",
             "-key", pki.ca_key, "-subj", f"/O=Ostrel tests/CN={ca_name}",
             "-days", _DAYS, "-sha256", "-set_serial", "1",
             "-out", pki.ca_cert)
    _openssl("x509", "-in", pki.ca_cert, "-outform", "DER",
             "-out", pki.ca_cert_der)

    for (cert, key), name, serial in ((pki.localhost, "localhost", "2"),
                                      (pki.wrong_name, "wrong.example", "3")):
        csr = cert + ".csr"
        _new_key(key, key_type)
        _openssl("req", "-new", "-config", config, "-key", key,
                 "-subj", f"/CN={name}", "-out", csr, san=name)
        _openssl("x509", "-req", "-in", csr, "-CA", pki.ca_cert,
                 "-CAkey", pki.ca_key, "-set_serial", serial, "-days", _DAYS,
                 "-sha256", "-extfile", config, "-extensions", "leaf",
                 "-out", cert, san=name)
        os.remove(csr)

    cert, key = pki.self_signed
    _new_key(key, key_type)
    _openssl("req", "-x509", "-new", "-config", config, "-extensions", "self",
             "-key", key, "-subj", "/CN=localhost", "-days", _DAYS, "-sha256",
             "-set_serial", "4", "-out", cert)
    return pki


def main(argv):
    if not argv or argv[0].startswith("-"):
        print(__doc__, file=sys.stderr)
        return 2
    pki = make_pki(argv[0], "rsa" if "--rsa" in argv[1:] else "ec",
                   reuse=False)
    for name, path in pki.files().items():
        print(name, path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
