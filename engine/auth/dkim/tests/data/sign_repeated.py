#!/usr/bin/python3
"""Signs messages whose signed names repeat (fields of one name several times, names listed
more often than fields exist) with dkimpy, and copies of each with two fields of one name
swapped, which changes what a verifier must hash; dkimpy verifies every file it wrote.

    sign_repeated.py KEY.pem RECORD.txt OUT_DIR

OUT_DIR/index.txt gets one line per file: name and dkimpy's verdict (1 verifies, 0 does not).
"""
import os
import sys

sys.dont_write_bytecode = True  # run from the tests: nothing is written beside the scripts
from dkim_signing import Signer, write_index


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
    signer = Signer(key_path, record_path)
    cases = [
        ("three_hops", 2, [b"from", b"x-hop", b"x-hop", b"x-hop"]),
        ("oversigned", 2, [b"from", b"from", b"x-hop", b"x-hop", b"x-hop", b"x-hop", b"to", b"zz-absent"]),
        ("many_traces", 2000, [b"from"] + [b"x-trace"] * 2001 + [b"X-Hop"] * 2),
    ]
    lines = []
    for name, traces, headers in cases:
        data = message(traces)
        signed = signer.sign(data, canonicalize=(b"relaxed", b"simple"), include_headers=headers)
        for kind, copy in (("signed", signed + data), ("swapped", swapped(signed + data, b"x-hop"))):
            file = "%s_%s.eml" % (name, kind)
            lines.append("%s %d" % (file, signer.write_verified(os.path.join(out, file), copy)))
    write_index(out, lines)


if __name__ == "__main__":
    main()
