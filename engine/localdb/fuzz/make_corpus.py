#!/usr/bin/env python3
"""Writes the seed corpus of local_db_file_fuzzer: store sections (first byte 0) of a few
records, whole and cut, as the store writes them (little-endian)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def record(keys, values):
    out = struct.pack("<I", len(keys))
    for key in keys:
        out += struct.pack("<QQQ", *key)
    out += struct.pack("<I", len(values)) + b"".join(struct.pack("<I", v) for v in values)
    return out


def section(last_id, records):
    return struct.pack("<QI", last_id, len(records)) + b"".join(records)


def main():
    t = 1700000000 * 1000000
    two = section(3, [record([(1, t, 1), (3, t + 5, 2)], list(range(1, 9))),
                      record([(2, t + 1, 1)], [5, 9, 200, 4000000000])])
    seeds = {
        "empty_section": b"\0",
        "header_only": b"\0" + section(0, []),
        "two_records": b"\0" + two,
        "two_records_cut": b"\0" + two[:-3],
        "key_without_values": b"\0" + section(1, [record([(1, t, 1)], [])]),
    }
    os.makedirs(os.path.join(HERE, "corpus"), exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(HERE, "corpus", name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
