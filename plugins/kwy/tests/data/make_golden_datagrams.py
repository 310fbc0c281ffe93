#!/usr/bin/env python3
"""Writes golden_datagrams.txt: version-1 request datagrams for fixed ids, encoded here on
their own (struct and hashlib) so that the client's encoder is checked against a second one.

Every datagram: sender id 12345, weight 5, sequence 1000, process id 0x01020304, client id
0x0A0B0C0D, attempt 1. Lines are "<name> <hex>"; the "-psw" rows are keyed with the password
"secret", the others with their own security header and 24 zero bytes.
"""
import hashlib
import struct

SENDER, WEIGHT, SEQUENCE, PROCESS, CLIENT, ATTEMPT = 12345, 5, 1000, 0x01020304, 0x0A0B0C0D, 1
RECORDS = [(t, bytes((t * 16 + j) & 0xFF for j in range(16))) for t in (1, 2, 3)]


def checksum_block(records, value=None):
    lead = b"" if value is None else struct.pack(">H", value)
    types = bytes(t for t, _ in records)
    pad = (-(len(lead) + len(types))) % 4
    return lead + types + b"\0" * pad + b"".join(h for _, h in records)


def version_records(code, servers):
    out = []
    for address, first, requests, retransmissions in servers:
        octets = bytes(int(x) for x in address.split("."))
        out.append((15, struct.pack(">HBBIII", code, octets[0], octets[3], first, requests,
                                    retransmissions)))
    return out


def datagram(operation, payload, password):
    total = 24 + len(payload) + 16
    security = struct.pack(">IHBB", SENDER, total, WEIGHT, 0)
    exchange = struct.pack("<IIIB", SEQUENCE, PROCESS, CLIENT, ATTEMPT)
    body = security + exchange + bytes([operation, 0, 0]) + payload
    key = password.encode().ljust(32, b"\0") if password else security + b"\0" * 24
    return body + hashlib.md5(key + body).digest()


CASES = [
    ("query", 2, checksum_block(RECORDS)),
    ("report", 3, checksum_block(RECORDS, 0x0332)),
    ("packed", 4, checksum_block(RECORDS)),
    ("ping", 1, b""),
    ("notify", 5, checksum_block(RECORDS, 0x0250)),
    ("version", 5, checksum_block(version_records(21720, [
        ("127.0.0.1", 1700000000, 7, 1), ("127.0.0.1", 1700000100, 8, 2)]), 0)),
]

with open("golden_datagrams.txt", "w") as out:
    for name, operation, payload in CASES:
        out.write("%s %s\n" % (name, datagram(operation, payload, "").hex()))
        out.write("%s-psw %s\n" % (name, datagram(operation, payload, "secret").hex()))
