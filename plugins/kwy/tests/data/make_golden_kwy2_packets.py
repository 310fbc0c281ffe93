#!/usr/bin/env python3
"""Writes golden_kwy2_packets.txt: version-2 query packets for fixed inputs, encoded here on
their own (struct and hashlib) so that the client's packer is checked against a second one.

Every packet: sender id 12345, sequence 0, client id 0x0A0B0C0D (host order, little-endian),
caller flags 1, the query block's bytes 1..20 and last byte 0x41, the generator's state
0x12345678 before packing. Lines are "<name> <hex>"; the "-psw" rows are keyed with the
password "secret", the others with their own first 16 bytes.
"""
import hashlib
import struct

SENDER, CLIENT, FLAGS, SEED = 12345, 0x0A0B0C0D, 1, 0x12345678
BLOCK, LAST = bytes(range(1, 21)), 0x41
MAP_FLAGS = {"none": 0, "sort": 1, "shuffle": 2, "both": 3}

# (expanding set, major set) per entry; a set is (hashes, flags, id, value, request id).
A = [0x90000001, 0x00000005, 0xFFFFFFFF, 0x7FFFFFFF, 0x12345678]
B = [0x0000AAAA, 0xDEADBEEF, 0x00000001]
C = [0x80000000, 0x00000002, 0x40000000, 0x00000003, 0xC0000000, 0x00000004, 0x00000001]
ENTRIES = {
    "two-entries": [((B, 0, 0, 0, 0), (A, 0, 0, 0, 0x0102)), (([], 0, 0, 0, 0), (C, 0, 0, 0, 0))],
    "own-flags": [((B, 8, 0x0BBB, 7, 0), (A, 4, 0x0AAA, 0x01020304, 0x7F01)),
                  (([], 0, 0, 0, 0), (C, 12, 0, 0, 0))],
}


class Generator:
    def __init__(self, state):
        self.state = state

    def next(self):
        self.state = (self.state * 1103515245 + 12345) & 0xFFFFFFFF
        return self.state


def set_bytes(hashes, flags, set_id, value, gen):
    hashes = list(hashes)
    if flags & 4:
        hashes.sort()
    if flags & 8:
        for i in range(len(hashes) - 1, 0, -1):
            j = (gen.next() & 0x7FFF) % (i + 1)
            hashes[i], hashes[j] = hashes[j], hashes[i]
    head = struct.pack(">BBHI", len(hashes), flags, set_id or len(hashes), value or 1)
    return head + b"".join(struct.pack(">I", h) for h in hashes)


def packet(entries, map_flags, password):
    gen = Generator(SEED)
    default = (4 if map_flags & 1 else 0) | (8 if map_flags & 2 else 0)
    sets = []
    for expanding, major in entries:
        for s in (expanding, major):
            if s is expanding and not s[0]:
                continue
            sets.append(set_bytes(s[0], s[1] or default, s[2], s[3], gen))
    body = b"".join(sets)
    length = 48 + len(body) + 16
    request = entries[0][1][4]
    header = struct.pack(">IHBBI", SENDER, length, 2, 0, 0) + struct.pack("<I", CLIENT)
    header += struct.pack(">BBH", FLAGS, len(sets), request) + BLOCK + bytes([LAST + 1]) + bytes(7)
    data = header + body
    key = password.encode().ljust(32, b"\0") if password else data[:16]
    return data + hashlib.md5(key + data).digest()


with open("golden_kwy2_packets.txt", "w") as out:
    for entries_name, entries in ENTRIES.items():
        for flags_name, map_flags in MAP_FLAGS.items():
            name = "%s-%s" % (entries_name, flags_name)
            out.write("%s %s\n" % (name, packet(entries, map_flags, "").hex()))
            out.write("%s-psw %s\n" % (name, packet(entries, map_flags, "secret").hex()))
