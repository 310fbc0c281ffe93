#!/usr/bin/env python3
"""Writes large test messages for peak-memory runs (never committed: they are generated).

usage: make_big_messages.py OUT_DIR [SIZE_MB]

Makes plain.eml (one base64 text part), html.eml (one quoted-printable HTML part with links),
parts.eml (many small text and HTML parts) and attach.eml (a text part and a large base64
attachment), each of about SIZE_MB megabytes (default 10).
"""
import base64
import os
import quopri
import sys


def header(boundary=None, content="text/plain; charset=utf-8", encoding="base64"):
    lines = [
        "From: Sender <sender@example.org>",
        "To: Reader <reader@example.net>",
        "Subject: a large message",
        "Message-ID: <big@example.org>",
        "Date: Mon, 7 Dec 2026 10:00:00 +0000",
        "MIME-Version: 1.0",
    ]
    if boundary:
        lines.append('Content-Type: multipart/mixed; boundary="%s"' % boundary)
    else:
        lines.append("Content-Type: " + content)
        lines.append("Content-Transfer-Encoding: " + encoding)
    return "\r\n".join(lines) + "\r\n\r\n"


def prose(size):
    words = ("the quick brown fox jumps over the lazy dog while cheap offers and "
             "meeting notes wait in the inbox for another day of reading ").split()
    out, n, i = [], 0, 0
    while n < size:
        w = words[i % len(words)]
        out.append(w)
        n += len(w) + 1
        i += 1
        if i % 12 == 0:
            out.append("\n")
    return " ".join(out)[:size]


def b64(data):
    text = base64.b64encode(data).decode()
    return "\r\n".join(text[i:i + 76] for i in range(0, len(text), 76)) + "\r\n"


def main():
    out = sys.argv[1]
    size = int(float(sys.argv[2] if len(sys.argv) > 2 else 10) * 1000 * 1000)
    os.makedirs(out, exist_ok=True)
    body = prose(size * 3 // 4).encode()
    with open(os.path.join(out, "plain.eml"), "w", newline="") as f:
        f.write(header() + b64(body))
    html = ("<html><body>" + "".join(
        "<p>%s <a href=\"http://site%d.example.com/path\">link %d</a></p>\n" % (prose(200), i % 500, i)
        for i in range(size // 280)) + "</body></html>").encode()
    qp = quopri.encodestring(html).decode().replace("\n", "\r\n")
    with open(os.path.join(out, "html.eml"), "w", newline="") as f:
        f.write(header(content="text/html; charset=utf-8", encoding="quoted-printable") + qp)
    boundary = "part-boundary-0123"
    parts = []
    piece = prose(3000).encode()
    count = size // 4200
    for i in range(count):
        kind = "text/html" if i % 2 else "text/plain"
        data = b"<p>" + piece + b"</p>" if i % 2 else piece
        parts.append("--%s\r\nContent-Type: %s; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n%s"
                     % (boundary, kind, b64(data)))
    with open(os.path.join(out, "parts.eml"), "w", newline="") as f:
        f.write(header(boundary) + "".join(parts) + "--%s--\r\n" % boundary)
    attachment = bytes((i * 7919) & 0xFF for i in range(size * 3 // 4))
    with open(os.path.join(out, "attach.eml"), "w", newline="") as f:
        f.write(header(boundary) +
                "--%s\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nsee the file\r\n" % boundary +
                "--%s\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
                "Content-Disposition: attachment; filename=\"data.bin\"\r\n\r\n%s" % (boundary, b64(attachment)) +
                "--%s--\r\n" % boundary)


if __name__ == "__main__":
    main()
