#!/usr/bin/env python3
"""Writes prefix_oracle.txt: random IPv4 prefixes and queries with the coverage answers of
Python's ipaddress module, for the IP list and the reputation address list.

Lines: "prefix TEXT" (host bits may be set, as a host writes them), "ip ADDRESS 0|1" (is the
address inside any prefix), "range NET/LEN 0|1" (does the range meet any prefix of length
below 32, or equal a stored /32 address).
"""
import ipaddress
import random

rng = random.Random(20261226)
# Clusters, so that prefixes nest and share long runs of bits.
tops = [10, 172, 192, 203, 0, 255] + [rng.randrange(256) for _ in range(6)]


def random_address():
    return (rng.choice(tops) << 24) | rng.getrandbits(24) if rng.random() < 0.8 else rng.getrandbits(32)


def text(value):
    return str(ipaddress.IPv4Address(value))


prefixes = []
for _ in range(3000):
    # Mostly long prefixes; a few short ones, so that both answers are common.
    if rng.random() < 0.003:
        prefixes.append((rng.getrandbits(32), rng.choice([9, 13, 15])))
    else:
        prefixes.append((random_address(), rng.randrange(18, 33)))

nets = [ipaddress.IPv4Network((a, l), strict=False) for a, l in prefixes]
below32 = [n for n in nets if n.prefixlen < 32]
exact = {int(n.network_address) for n in nets if n.prefixlen == 32}


def near():
    # Inside a prefix, or just outside it (one bit of its network part flipped).
    a, l = rng.choice(prefixes)
    if rng.random() < 0.4:
        return a ^ (rng.getrandbits(32 - l) if l < 32 else 0)
    return a ^ (1 << (31 - rng.randrange(l)))


lines = []
for a, l in prefixes:
    written = text(a) if l == 32 and rng.random() < 0.5 else f"{text(a)}/{l}"
    lines.append(f"prefix {written}")
for _ in range(5000):
    q = near() if rng.random() < 0.7 else random_address()
    covered = any(ipaddress.IPv4Address(q) in n for n in nets)
    lines.append(f"ip {text(q)} {int(covered)}")
for _ in range(1500):
    q = near() if rng.random() < 0.7 else random_address()
    length = rng.choice([0, 4]) if rng.random() < 0.01 else rng.randrange(14, 33)
    qnet = ipaddress.IPv4Network((q, length), strict=False)
    meets = any(qnet.overlaps(n) for n in below32) or (int(qnet.network_address) in exact)
    lines.append(f"range {qnet.network_address}/{length} {int(meets)}")

with open("prefix_oracle.txt", "w") as out:
    out.write("\n".join(lines) + "\n")
