#!/usr/bin/python3
"""Signs messages whose signed names repeat (fields of one name several times, names listed
more often than fields exist) with dkimpy, and copies of each with two fields of one name
swapped, which changes what a verifier must hash; dkimpy verifies every file it wrote.

    sign_repeated.py KEY.pem RECORD.txt OUT_DIR

OUT_DIR/index.txt gets one line per file: name and dkimpy's verdict (1 verifies, 0 does not).
"""
import os
import sys

import dkim

SELECTOR = b"zaq"
DOMAIN = b"example.org"


def message(traces):
    fields = [b"X-Hop: from a.example by b.example; hop 1",
              b"From: sender@example.org",
              b"X-Hop: from c.example by d.example; hop 2",
              b"To: rcpt@example.net",
              b"Subject: repeated names"]
    fields += [b"X-Trace: step %d" % i for i in range(traces)]
    fields += [b"X-Hop: from e.example by f.example; hop 3"]
    return b"\r\n".join(fields) + b"\r\n\r\nbody line\r\n"


def swapped(data, name):
    """The values of the first and last field of the name exchanged."""
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    at = [i for i, line in enumerate(lines) if line.lower().startswith(name.lower() + b":")]
    lines[at[0]], lines[at[-1]] = lines[at[-1]], lines[at[0]]
    return b"\r\n".join(lines) + b"\r\n\r\n" + body


def main():
    key_path, record_path, out = sys.argv[1:4]
    with open(key_path, "rb") as f:
        key = f.read()
    with open(record_path, "rb") as f:
        record = f.read().strip()

    def dns(name, timeout=5):
        return record if name == SELECTOR + b"._domainkey." + DOMAIN + b"." else None

    cases = [
        ("three_hops", 2, [b"from", b"x-hop", b"x-hop", b"x-hop"]),
        ("oversigned", 2, [b"from", b"from", b"x-hop", b"x-hop", b"x-hop", b"x-hop", b"to", b"zz-absent"]),
        ("many_traces", 2000, [b"from"] + [b"x-trace"] * 2001 + [b"X-Hop"] * 2),
    ]
    lines = []
    for name, traces, headers in cases:
        data = message(traces)
        signed = dkim.sign(data, SELECTOR, DOMAIN, key, canonicalize=(b"relaxed", b"simple"),
                           include_headers=headers)
        for kind, copy in (("signed", signed + data), ("swapped", swapped(signed + data, b"x-hop"))):
            file = "%s_%s.eml" % (name, kind)
            with open(os.path.join(out, file), "wb") as f:
                f.write(copy)
            try:
                ok = dkim.verify(copy, dnsfunc=dns)
            except Exception:
                ok = False
            lines.append("%s %d" % (file, 1 if ok else 0))
    with open(os.path.join(out, "index.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
