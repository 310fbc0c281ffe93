#!/usr/bin/python3
"""Signs each message of a folder with dkimpy over the four canonicalization pairs, stores
every signed copy with CRLF and with LF line ends, makes a copy with a changed header and one
with a changed body of each, and lets dkimpy verify every file it wrote.

    sign_samples.py KEY.pem RECORD.txt SAMPLES_DIR OUT_DIR

KEY.pem is a PKCS#1 RSA private key, RECORD.txt the key record that dkimpy's DNS lookup
answers. OUT_DIR/index.txt gets one line per file: name, kind (signed, header, body) and
dkimpy's verdict (1 verifies, 0 does not). A message dkimpy cannot sign is listed with the
kind "unsigned" and its error.
"""
import os
import re
import sys

sys.dont_write_bytecode = True  # run from the tests: nothing is written beside the scripts
from dkim_signing import Signer, crlf, write_index

PAIRS = [(b"simple", b"simple"), (b"simple", b"relaxed"), (b"relaxed", b"simple"), (b"relaxed", b"relaxed")]


def lf(data):
    return data.replace(b"\r\n", b"\n")


def change_header(message):
    """A letter put into the From field's value."""
    return re.sub(rb"(?im)^(From:[ \t]*)", rb"\1X", message, count=1)


def change_body(message):
    """The first letter or digit of the body turned into another; a line added without one."""
    end = re.search(rb"\r?\n\r?\n", message)
    if end is None:
        return message + b"\r\ntampered\r\n"
    at = end.end()
    found = re.search(rb"[A-Za-z0-9]", message[at:])
    if found is None:
        return message + b"tampered\r\n"
    i = at + found.start()
    c = message[i:i + 1]
    other = b"q" if c != b"q" else b"z"
    return message[:i] + other + message[i + 1:]


def main():
    key_path, record_path, samples, out = sys.argv[1:5]
    signer = Signer(key_path, record_path)
    lines = []

    def write(name, kind, data):
        lines.append("%s %s %d" % (name, kind, signer.write_verified(os.path.join(out, name), data)))

    for sample in sorted(os.listdir(samples)):
        if not sample.endswith(".eml"):
            continue
        with open(os.path.join(samples, sample), "rb") as f:
            wire = crlf(f.read())
        base = sample[:-4]
        for header, body in PAIRS:
            stem = "%s_%s_%s" % (base, header.decode(), body.decode())
            try:
                signature = signer.sign(wire, canonicalize=(header, body))
            except Exception as error:
                lines.append("%s unsigned %s" % (stem, type(error).__name__))
                continue
            signed = signature + wire
            for ends, convert in (("crlf", lambda d: d), ("lf", lf)):
                write("%s_%s.eml" % (stem, ends), "signed", convert(signed))
                write("%s_%s_header.eml" % (stem, ends), "header", convert(change_header(signed)))
                write("%s_%s_body.eml" % (stem, ends), "body", convert(change_body(signed)))
    write_index(out, lines)


if __name__ == "__main__":
    main()
