#!/usr/bin/env python3
"""Writes an update body of packets placed back to back, encoded independently of the C++
codec from the protocol's wire rules. Run it from this folder; the .bin file it writes is
committed beside it."""


def varint(value):
    value &= (1 << 64) - 1
    out = bytearray()
    while True:
        group = value & 0x7F
        value >>= 7
        if value:
            out.append(group | 0x80)
        else:
            out.append(group)
            return bytes(out)


def string(data):
    if isinstance(data, str):
        data = data.encode("latin-1")
    return varint(len(data)) + data


def seq(elements):
    return varint(len(elements)) + b"".join(elements)


def choice(index, payload):
    return varint(index) + varint(len(payload)) + payload


def term(value, attributes, ttl):
    return string(value) + seq(attributes) + varint(ttl)


def operation(kind, flags, timestamp, items, signature, more):
    return (varint(kind) + varint(flags) + varint(timestamp) + seq(items) + string(signature)
            + varint(more))


def body():
    attributes = [
        choice(1, string("utf-8")), choice(2, string("ru")), choice(3, varint(1)),
        choice(4, varint(2)), choice(5, varint(3)), choice(6, varint(4)),
        choice(7, varint(100)), choice(8, varint(0xFFFFFFFF)),
        choice(9, string(b"\x00id")), choice(10, string("Title")),
    ]
    items = [
        choice(1, term(b"spam\x00words", attributes, 7)),
        choice(2, varint(10) + string(b"\x01\x02\x03")),
        choice(3, seq([choice(14, varint(60)), choice(7, varint(3))])),
        choice(4, b"\xaa\xbb\xcc"),  # not defined: skipped
        choice(5, string("QUJD")),
    ]
    return (choice(7, varint(5))
            + choice(9, operation(1, 0x80000000, (1 << 64) - 1, items, b"\xff\x00", 1))
            + choice(9, operation(2, 0, 300, [], b"", 0)))


if __name__ == "__main__":
    with open("update_body.bin", "wb") as f:
        f.write(body())
