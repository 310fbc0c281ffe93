"""What the signing scripts share: the selector and domain they sign as, the key and the key
record read from the command line's files, the DNS answer dkimpy's verifier gets, and the
files written with dkimpy's verdict on each listed in index.txt."""
import os
import re

import dkim

SELECTOR = b"zaq"
DOMAIN = b"example.org"


def crlf(data):
    return re.sub(rb"\r?\n", b"\r\n", data)


class Signer:
    """The key of KEY.pem and the record of RECORD.txt, which the DNS lookup answers."""

    def __init__(self, key_path, record_path):
        with open(key_path, "rb") as f:
            self.key = f.read()
        with open(record_path, "rb") as f:
            self.record = f.read().strip()

    def dns(self, name, timeout=5):
        return self.record if name == SELECTOR + b"._domainkey." + DOMAIN + b"." else None

    def sign(self, message, **options):
        return dkim.sign(message, SELECTOR, DOMAIN, self.key, **options)

    def write_verified(self, path, data):
        """Writes the file; 1 when dkimpy verifies it, else 0."""
        with open(path, "wb") as f:
            f.write(data)
        try:
            ok = dkim.verify(data, dnsfunc=self.dns)
        except Exception:
            ok = False
        return 1 if ok else 0


def write_index(out, lines):
    with open(os.path.join(out, "index.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
