#!/usr/bin/env python3
"""Writes the seed blobs of list_blob_fuzzer into corpus/: one small well-formed blob of each
kind behind its selector byte (kind in the low two bits, bit 2 set: the fuzzer repairs the
header, so mutations reach the payload checks). Stored compiled bytes are placeholders: the
lists compile each record from its text."""
import hashlib
import struct


def blob(kind_type, payload, blocks):
    total = 40 + len(payload)
    digest = hashlib.md5(payload).digest()
    header = struct.pack(">IBIII", kind_type, 3, total, 40, blocks) + bytes([1, 1]) + digest + bytes(5)
    return header + payload


def node(bit, addr, length, c0, c1, parent, entry):
    return struct.pack("<B4sBIIIB", bit, bytes(addr), length, c0, c1, parent, entry)


def record(text, weight):
    compiled = b"\x00" * 16
    return struct.pack("<I", len(compiled)) + compiled + struct.pack("<I", 0) + struct.pack("<HI", weight, len(text)) + text


def bsw1(words):
    out = b"BSW1" + struct.pack("<Q", len(words))
    for i, w in enumerate(sorted(words)):
        out += w + b"\x00" + struct.pack("<Q", i + 1)
    return out


seeds = {}
# IP: 10.0.0.0/8 at 44 holding 10.1.0.0/16 at 63 under child 0.
ip = struct.pack("<I", 44) + node(8, [10, 0, 0, 0], 8, 63, 0, 0, 1) + node(16, [10, 1, 0, 0], 16, 0, 0, 44, 1)
seeds["ip"] = bytes([4 | 0]) + blob(0x306C7375, ip, 4)
dnsbl = b""
for zone, weight in [(b"zen.spamhaus.org", 5), (b"bl.spamcop.net", 7)]:
    dnsbl += struct.pack("<II", weight, len(zone)) + zone + b"\x00"
seeds["dnsbl"] = bytes([4 | 1]) + blob(0x306C7376, dnsbl, 3)
records = record(b"cheap.*watch", 60) + record(b"a\\.b", 50)
phrase = struct.pack("<I", 40 + 4 + len(records)) + records
seeds["phrase"] = bytes([4 | 2]) + blob(0x306C7377, phrase, 4)
records = record(b"^(\\S*@\\S*\\.wild\\.example)$", 100)
tree = bsw1([b"@example.com", b"boss@corp.example"])
email = struct.pack("<I", 44 + len(records)) + records + struct.pack("<I", len(tree)) + tree
seeds["email"] = bytes([4 | 3]) + blob(0x306C7378, email, 4)
for name, data in seeds.items():
    with open(f"corpus/{name}", "wb") as out:
        out.write(data)
