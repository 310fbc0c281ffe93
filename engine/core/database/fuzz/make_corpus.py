#!/usr/bin/env python3
"""Writes the seed corpus of rule_database_fuzzer: a base image (configuration chunk as source
text, chunk index, information text, reputation sections) and store images beside it, in the
storage file layout (big-endian headers, little-endian payloads)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def storage(sections):
    body = b""
    table = []
    offset = 32
    for sid, data in sections:
        header = struct.pack(">III", 32, len(data), sid) + b"\0" * 20
        padded = data + b"\0" * (-len(data) % 32)
        table.append((offset, 32 + len(data)))
        body += header + padded
        offset += 32 + len(padded)
    head = b"FSH1" + struct.pack(">IIII", 28, 0, len(sections), offset) + struct.pack(">HH", 1, 0)
    head += b"\0" * (32 - len(head))
    return head + body + b"".join(struct.pack(">II", o, n) for o, n in table)


def reputation(exact, prefixes):
    out = struct.pack("<QQ", len(exact), len(prefixes))
    out += b"".join(struct.pack("<I", a) for a in exact)
    out += b"".join(struct.pack("<IB", a, n) for a, n in prefixes)
    return out


def counts(pairs):
    return struct.pack("<I", len(pairs)) + b"".join(struct.pack("<II", k, c) for k, c in pairs)


CONFIG = b"""OptionsDefault = { { id = 1, key = "rate", default = 5, min = 0, max = 9, default_str = "" } }
RBLS = { { list_type = 1, { zone = "bl.example", weight = 3 } }, { list_type = 3, { zone = "u.example", weight = 1 } } }
"""
INFO = b"ZAQ rule database written by writer 03.04.19 05:06:07 timestamp 1554267967"


def main():
    base = storage([
        (0x15E0000, struct.pack("<II", 1, 1)),
        (0x15E0010, CONFIG),
        (0x400040, INFO),
        (0x900000, reputation([0x0A010203], [(0xC0A80000, 16)])),
        (0x900001, reputation([0x0A010204], [(0xAC100000, 12)])),
    ])
    seeds = {
        "base_without_store": b"",
        "base_with_counts": storage([(0x700001, counts([(0x0A000001, 5), (0x0A000002, 9)]))]),
        "base_with_short_counts": storage([(0x700001, counts([(0x0A000001, 5)])[:-3])]),
        "base_with_damaged_store": b"not a storage file",
    }
    os.makedirs(os.path.join(HERE, "corpus"), exist_ok=True)
    for name, store in seeds.items():
        with open(os.path.join(HERE, "corpus", name), "wb") as f:
            f.write(struct.pack("<I", len(base)) + base + store)


if __name__ == "__main__":
    main()
