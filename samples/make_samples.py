#!/usr/bin/python3
"""Makes the sample material that cannot be kept as plain text: a DKIM key, the signed sample
messages, the sample image and the message that carries it, and the sample zone with the key's
records.

    make_samples.py OUT_DIR ZONE SIGNED_TEMPLATE...

OUT_DIR gets sample-dkim.pem (a fresh key), messages/ (each template signed by the domain of
its From address with selector "sample", own-lookalike-signed.eml by spammer.co.uk;
own-bank-forged.eml is changed after signing so that its signature fails;
own-image-offer.eml with image-offer.png), image-offer.png and zone.txt
(ZONE with the key records of the signing domains). dkimpy checks every signature it made.
"""
import base64
import os
import re
import struct
import subprocess
import sys
import zlib

import dkim

SELECTOR = b"sample"
# The templates whose text is changed after signing, and how.
TAMPERED = {"own-bank-forged.eml": (b"within 24 hours", b"within 12 hours")}
# The templates signed by another domain than their From domain's: a valid signature of a
# domain that only shares the public suffix.
SIGNERS = {"own-lookalike-signed.eml": b"spammer.co.uk"}


def crlf(data):
    return re.sub(rb"\r?\n", b"\r\n", data)


def lf(data):
    return data.replace(b"\r\n", b"\n")


def write(path, data):
    with open(path + ".part", "wb") as f:
        f.write(data)
    os.replace(path + ".part", path)


def make_key(out):
    key = os.path.join(out, "sample-dkim.pem")
    subprocess.run(["openssl", "genrsa", "-traditional", "-out", key + ".part", "2048"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.replace(key + ".part", key)
    public = subprocess.run(["openssl", "rsa", "-in", key, "-pubout", "-outform", "DER"], check=True,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    with open(key, "rb") as f:
        return f.read(), "v=DKIM1; k=rsa; p=" + base64.b64encode(public).decode()


def png(width, height, pixel):
    """An 8-bit RGB PNG of pixel(x, y) -> (r, g, b)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def offer_image():
    """A red banner with a yellow band and a dark box: the picture a spammer sends instead of
    text."""
    def pixel(x, y):
        if 40 <= x < 120 and 16 <= y < 32:
            return (20, 20, 20)
        if 10 <= y < 38:
            return (250, 220, 30)
        return (200, 20, 30)
    return png(160, 48, pixel)


def image_message(image):
    body = base64.encodebytes(image).decode()
    return ("""From: Mega Deals <deals@megadeals.test>
To: reader@zaq-sample.test
Subject: This week only
Date: Sat, 19 Dec 2026 16:20:00 +0000
Message-ID: <banner-301@megadeals.test>
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="banner-boundary"

--banner-boundary
Content-Type: text/plain; charset=us-ascii

See the picture.

--banner-boundary
Content-Type: image/png; name="offer.png"
Content-Transfer-Encoding: base64
Content-Disposition: inline; filename="offer.png"

""" + body + """
--banner-boundary--
""").encode()


def main():
    out, zone = sys.argv[1], sys.argv[2]
    templates = sys.argv[3:]
    messages = os.path.join(out, "messages")
    os.makedirs(messages, exist_ok=True)
    key, record = make_key(out)
    domains = []
    for template in templates:
        with open(template, "rb") as f:
            message = crlf(f.read())
        sender = re.search(rb"(?im)^From:.*@([A-Za-z0-9.-]+)>?\s*$", message)
        if sender is None:
            sys.exit("make_samples.py: no From domain in " + template)
        name = os.path.basename(template)
        domain = SIGNERS.get(name, sender.group(1).lower())
        if domain not in domains:
            domains.append(domain)
        signature = dkim.sign(message, SELECTOR, domain, key, canonicalize=(b"relaxed", b"relaxed"),
                              include_headers=[b"From", b"To", b"Subject", b"Date", b"Message-ID"])
        signed = signature + message
        if name in TAMPERED:
            before, after = TAMPERED[name]
            if before not in signed:
                sys.exit("make_samples.py: %s lacks %r" % (name, before))
            signed = signed.replace(before, after, 1)

        def dns(qname, timeout=5):
            wanted = SELECTOR + b"._domainkey." + domain + b"."
            return record.encode() if qname == wanted else None

        verified = dkim.verify(signed, dnsfunc=dns)
        if verified != (name not in TAMPERED):
            sys.exit("make_samples.py: dkimpy says %s for %s" % (verified, name))
        write(os.path.join(messages, name), lf(signed))

    image = offer_image()
    write(os.path.join(out, "image-offer.png"), image)
    write(os.path.join(messages, "own-image-offer.eml"), image_message(image))

    with open(zone, "r", encoding="utf-8") as f:
        text = f.read()
    for domain in domains:
        text += "%s._domainkey.%s TXT %s\n" % (SELECTOR.decode(), domain.decode(), record)
    write(os.path.join(out, "zone.txt"), text.encode())


if __name__ == "__main__":
    main()
