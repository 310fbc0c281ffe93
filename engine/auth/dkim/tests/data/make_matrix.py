#!/usr/bin/python3
"""Writes the DKIM fixture matrix: bundled sample messages signed by dkimpy with the
python3-dkim package's test key over each canonicalization pair, rsa-sha1 and rsa-sha256,
with and without l=, plus messages with special bodies and "nowsp" signatures made from
their rules with hashlib and dkimpy's RSA signing. Run once; CI reads the committed files.

    /usr/bin/python3 make_matrix.py   (needs python3-dkim)
"""
import base64
import hashlib
import os
import re
import sys

import dkim
import dkim.crypto

sys.dont_write_bytecode = True
from dkim_signing import crlf

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", "..", "..", ".."))
KEYS = "/usr/lib/python3/dist-packages/dkim/tests/data"
SAMPLES = ["python-msg_01.eml", "own-meeting-notes.eml", "spamassassin-sample-spam.eml"]
OUT = os.path.join(HERE, "matrix")


def nowsp(data):
    return re.sub(rb"[ \t\r\n]", b"", data)


def sign_nowsp(message, key, selector=b"test", domain=b"example.com"):
    """A signature without v= and c=nowsp, made from the canonicalization's rules."""
    head, _, body = message.partition(b"\r\n\r\n")
    fields = []
    for line in head.split(b"\r\n"):
        if line[:1] in (b" ", b"\t") and fields:
            fields[-1] += b"\r\n" + line
        else:
            fields.append(line)
    signed = [f for f in fields if f.split(b":", 1)[0].strip().lower() in (b"from", b"subject")]
    body_hash = base64.b64encode(hashlib.sha256(nowsp(body)).digest())
    sig = b"DKIM-Signature: a=rsa-sha256; c=nowsp; d=" + domain + b"; s=" + selector + \
          b"; h=From:Subject; bh=" + body_hash + b"; b="
    h = hashlib.sha256()
    for name in (b"from", b"subject"):
        for f in reversed(signed):
            if f.split(b":", 1)[0].strip().lower() == name:
                c = nowsp(f)
                colon = c.index(b":")
                h.update(c[:colon].lower() + c[colon:] + b"\r\n")
                break
    c = nowsp(sig)
    h.update(b"dkim-signature" + c[14:])
    private = dkim.crypto.parse_pem_private_key(key)
    b = base64.b64encode(dkim.crypto.RSASSA_PKCS1_v1_5_sign(h, private))
    return sig + b + b"\r\n" + message


def main():
    os.makedirs(OUT, exist_ok=True)
    key = open(os.path.join(KEYS, "test.private"), "rb").read()
    index = []
    for sample in SAMPLES:
        message = crlf(open(os.path.join(ROOT, "samples", "messages", sample), "rb").read())
        stem = sample.rsplit(".", 1)[0]
        for hc in (b"simple", b"relaxed"):
            for bc in (b"simple", b"relaxed"):
                for alg in (b"rsa-sha1", b"rsa-sha256"):
                    for length in (False, True):
                        signature = dkim.sign(message, b"test", b"example.com", key, canonicalize=(hc, bc),
                                              signature_algorithm=alg, length=length,
                                              include_headers=[b"from", b"to", b"subject", b"date"])
                        name = "%s_%s_%s_%s%s.eml" % (stem, hc.decode(), bc.decode(), alg.decode()[4:],
                                                      "_l" if length else "")
                        open(os.path.join(OUT, name), "wb").write(crlf(signature) + message)
                        index.append((name, 0))
    specials = {
        "blank_lines.eml": b"From: a@example.com\r\nSubject: s\r\n\r\nline  with   blanks \t \r\n \t\r\n\r\nend\r\n\r\n\r\n",
        "empty_body.eml": b"From: a@example.com\r\nSubject: s\r\n\r\n",
        "no_final_newline.eml": b"From: a@example.com\r\nSubject: s\r\n\r\nlast line",
    }
    for name, message in specials.items():
        for hc, bc in ((b"simple", b"simple"), (b"relaxed", b"relaxed")):
            signature = dkim.sign(message, b"test", b"example.com", key, canonicalize=(hc, bc),
                                  include_headers=[b"from", b"subject"])
            out = name.replace(".eml", "_%s.eml" % bc.decode())
            open(os.path.join(OUT, out), "wb").write(crlf(signature) + message)
            index.append((out, 0))
    for sample in SAMPLES[:1] + ["blank_lines"]:
        if sample == "blank_lines":
            message = specials["blank_lines.eml"]
        else:
            message = crlf(open(os.path.join(ROOT, "samples", "messages", sample), "rb").read())
        out = (sample.rsplit(".", 1)[0]) + "_nowsp.eml"
        open(os.path.join(OUT, out), "wb").write(sign_nowsp(message, key))
        index.append((out, 0))
    # An RSA-2048 signature for the verification benchmark, with its key record.
    key2048 = open(os.path.join(KEYS, "2048_testkey.key"), "rb").read()
    message = crlf(open(os.path.join(ROOT, "samples", "messages", SAMPLES[0]), "rb").read())
    signature = dkim.sign(message, b"big", b"example.com", key2048, canonicalize=(b"relaxed", b"relaxed"),
                          include_headers=[b"from", b"to", b"subject", b"date"])
    open(os.path.join(OUT, "rsa2048.eml"), "wb").write(crlf(signature) + message)
    public = open(os.path.join(KEYS, "2048_testkey_wo_markers.pub.txt")).read().strip()
    open(os.path.join(OUT, "rsa2048.key.txt"), "w").write(public + "\n")
    with open(os.path.join(OUT, "index.txt"), "w") as f:
        f.write("# message file, expected status with test.txt as the key record\n")
        for name, status in index:
            f.write("%s %d\n" % (name, status))


if __name__ == "__main__":
    main()
