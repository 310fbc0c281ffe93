#!/usr/bin/env python3
"""Writes the composite cloud packets used by the codec tests, encoded independently of the
C++ codec from the protocol's wire rules. Run it from this folder; the .bin files it writes are
committed beside it."""


def varint(value):
    value &= (1 << 64) - 1  # signed values travel as their 64-bit two's complement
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


def seq(elements, encode):
    return varint(len(elements)) + b"".join(encode(e) for e in elements)


def string_map(pairs):
    # Keys in ascending byte order; the last of equal keys wins.
    merged = dict(pairs)
    keys = sorted(k.encode("latin-1") for k in merged)
    out = varint(len(keys))
    for key in keys:
        out += string(key) + string(merged[key.decode("latin-1")])
    return out


def choice(index, payload=None):
    if payload is None:
        return varint(index)
    return varint(index) + varint(len(payload)) + payload


def digest(data):
    assert len(data) == 16
    return bytes(data)


SENDER_MD5 = bytes((i * 0x11) & 0xFF for i in range(16))


def hashes_set(hashes, hdr, sh_ver):
    return seq(hashes, varint) + b"".join(varint(v) for v in hdr) + varint(sh_ver)


def request2_all():
    kwy2request = seq([hashes_set([1, 300], (2, 1, 2), 5), hashes_set([], (0, 0, 0), 0)],
                      lambda s: s)
    items = [
        choice(1, seq([2130706433, 0], varint)),
        choice(2, seq([300], varint)),
        choice(3, digest(SENDER_MD5)),
        choice(4, seq(["http://example.com/a?b=1&c=<2>", "", "xn--bcher-kva.example"],
                      string)),
        choice(5, seq([(13, b"\x01\x02\x03"), (1, b"")],
                      lambda s: varint(s[0]) + string(s[1]))),
        choice(6, string("spam\x01\"q\"")),
        choice(7, seq([b"\xAA" * 16, bytes(range(16))], digest)),
        choice(8, seq([kwy2request], lambda r: r)),
        choice(9, string_map([("b", "2"), ("a", "1"), ("", "empty")])),
        choice(10, varint(2)),
        choice(11, seq([b"\x00\xFF\x10<&>", b""], string)),
    ]
    return choice(4, seq(items, lambda i: i))


def response2_all():
    items = [
        choice(1, string_map([("verdict", "spam"), ("score", "-5")])),
        choice(2, seq([b"ab", b"c", b""], string)),
    ]
    return choice(5, seq(items, lambda i: i))


def notify2_all():
    rules = seq([("R1", 7), ("R2", -1)], lambda r: string(r[0]) + varint(r[1]))
    items = [
        choice(1, seq([2130706433], varint)),
        choice(2, seq([], varint)),
        choice(3, varint(3)),
        choice(4, varint(1)),
        choice(5, varint(-5)),
        choice(6, varint(1000)),
        choice(7, varint(5)),
        choice(8, varint(8)),
        choice(9, varint(1234)),
        choice(10, string("Linux 6.1")),
        choice(11, rules),
        choice(12, string_map([("recent_terms_md5", "abc")])),
    ]
    return choice(6, seq(items, lambda i: i))


def config_all():
    servers = seq([("update1.example.net", 443), ("10.0.0.1", 8443)],
                  lambda a: string(a[0]) + varint(a[1]))
    cert = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"
    numbers = {1: 1000, 2: 10000, 3: 10001, 4: 10002, 5: 10003, 6: 10004, 7: 7, 8: 8,
               10: 10, 12: 60, 13: 10005, 14: 300, 15: 20, 18: 4294967295}
    items = []
    for key in range(1, 19):
        if key == 9:
            items.append(choice(9, servers))
        elif key == 11:
            items.append(choice(11, string(cert)))
        elif key == 16:
            items.append(choice(16, varint(5) + varint(8) + varint(4)))
        elif key == 17:
            items.append(choice(17, varint(5) + varint(8) + varint(4) + varint(0)))
        else:
            items.append(choice(key, varint(numbers[key])))
    return choice(1, seq(items, lambda i: i))


def autox():
    parts = [
        choice(1, string("return 1 < 2 and 'x' or \"y\"")),
        choice(2, seq([1, 4294967295, 128], varint)),
        choice(3, varint(13) + string(b"\x01\x02\x03")),
    ]
    return varint(7) + seq(parts, lambda p: p)


FIXTURES = {
    "request2_all.bin": request2_all,
    "response2_all.bin": response2_all,
    "notify2_all.bin": notify2_all,
    "config_all.bin": config_all,
    "autox_all.bin": autox,
}

if __name__ == "__main__":
    for name, make in FIXTURES.items():
        with open(name, "wb") as f:
            f.write(make())
