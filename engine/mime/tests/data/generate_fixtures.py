#!/usr/bin/env python3
"""Writes the decoder fixtures from independent encoders (binascii, base64, quopri).

Each output line is: <name> <hex of encoded input> <hex of expected decoded bytes>.
Run from this folder; the outputs are committed, so the tests need no Python.
"""
import base64
import binascii
import quopri
import random

rng = random.Random(20261221)


def blob(n):
    return bytes(rng.randrange(256) for _ in range(n))


def text(n):
    # No CR: the encoder turns CR LF into its own line break, which is not a byte of data.
    alphabet = b"abc xyz=\t_.-\xe9\xff\n0123"
    return bytes(rng.choice(alphabet) for _ in range(n))


def write(path, rows):
    with open(path, "w") as f:
        for name, enc, dec in rows:
            f.write(f"{name} {enc.hex() or '-'} {dec.hex() or '-'}\n")


# base64: MIME line-wrapped output, then damaged forms whose meaning is still clear.
rows = []
for n in list(range(0, 10)) + [44, 45, 46, 57, 58, 76, 1000]:
    data = blob(n)
    enc = base64.encodebytes(data)  # 76-column lines with LF
    rows.append((f"wrapped_{n}", enc, data))
    rows.append((f"crlf_{n}", enc.replace(b"\n", b"\r\n"), data))
    if n:
        bare = binascii.b2a_base64(data, newline=False)
        rows.append((f"unpadded_{n}", bare.rstrip(b"="), data))
        noisy = b"".join(bytes([c]) + (b" \t*\x80" if i % 3 == 0 else b"") for i, c in enumerate(bare))
        rows.append((f"noisy_{n}", noisy, data))
        if n % 3:
            rows.append((f"after_padding_{n}", bare + b"QUJD", data))  # nothing after "=" counts
write("base64.txt", rows)

# quoted-printable: quopri's encoder in its modes, binary and text-like input.
rows = []
for n in [0, 1, 10, 75, 76, 77, 200, 1000]:
    for kind, data in (("bin", blob(n)), ("text", text(n))):
        rows.append((f"{kind}_{n}", quopri.encodestring(data), data))
        rows.append((f"{kind}_tabs_{n}", quopri.encodestring(data, quotetabs=True), data))
        if kind == "text":
            crlf = quopri.encodestring(data).replace(b"\n", b"\r\n")
            # Hard line breaks become CR LF; soft ones "=" CR LF vanish.
            rows.append((f"{kind}_crlf_{n}", crlf, data.replace(b"\n", b"\r\n")))
write("quoted_printable.txt", rows)

# uuencode: 45-byte lines from binascii with backquotes for zero, LF and CRLF line ends.
rows = []
for n in [1, 2, 3, 44, 45, 46, 90, 1000]:
    data = blob(n)
    for eol_name, eol in (("lf", b"\n"), ("crlf", b"\r\n")):
        body = b"".join(binascii.b2a_uu(data[i:i + 45], backtick=True).rstrip(b"\n") + eol
                        for i in range(0, len(data), 45))
        enc = b"begin 644 file.bin" + eol + body + b"`" + eol + b"end" + eol
        rows.append((f"{eol_name}_{n}", enc, data))
write("uuencode.txt", rows)
