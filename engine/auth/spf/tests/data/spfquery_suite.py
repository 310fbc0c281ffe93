#!/usr/bin/env python3
"""libspf2's own verdicts on the RFC 7208 suite: spfquery (Debian package spfquery) per case.

spfquery asks the system resolver, so the script runs in a private user, network and mount
namespace: the loopback only, its own resolv.conf bound over /etc/resolv.conf, and a small DNS
server on 127.0.0.1:53 serving each section's zone as the suite test's in-tree server does
(silence where the suite times out, no data for a known name, no such name otherwise).
Usage: spfquery_suite.py rfc7208-tests.json [case ...]   (re-executes itself under unshare)
Prints "name: spfquery's verdict (expected ...)" for each case.
"""
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading

TYPES = {"A": 1, "CNAME": 5, "PTR": 12, "MX": 15, "TXT": 16, "AAAA": 28}


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        if label:
            raw = label.encode("utf-8")
            out += bytes([len(raw)]) + raw
    return out + b"\0"


def rdata(entry):
    t, v = entry["type"], entry.get("value")
    if t == "A":
        return socket.inet_pton(socket.AF_INET, v)
    if t == "AAAA":
        return socket.inet_pton(socket.AF_INET6, v)
    if t == "MX":
        return struct.pack("!H", int(v[0])) + encode_name(v[1])
    if t == "TXT":
        strings = v if isinstance(v, list) else [v]
        return b"".join(bytes([len(s.encode("utf-8"))]) + s.encode("utf-8") for s in strings)
    return encode_name(v)  # PTR, CNAME


def answer(zone, name, qtype):
    """(records, silent, known): records are (owner or None, type, rdata)."""
    entries = zone.get(name)
    if entries is None:
        return [], False, False
    out, timeout = [], True
    for e in entries:
        if e["type"] == "TIMEOUT":
            return out, timeout, True
        if TYPES.get(e["type"]) == qtype:
            timeout = False
            out.append((None, qtype, rdata(e)))
        elif e["type"] == "CNAME":
            out.append((None, 5, rdata(e)))
            target = e["value"].lower().rstrip(".")
            for t in zone.get(target, []):
                if t["type"] != "TIMEOUT" and TYPES.get(t["type"]) == qtype:
                    out.append((target, qtype, rdata(t)))
    return out, False, True


def serve(sock, state):
    while True:
        try:
            query, peer = sock.recvfrom(4096)
        except OSError:
            return
        if len(query) < 12:
            continue
        i, labels = 12, []
        while i < len(query) and query[i] != 0:
            n = query[i]
            labels.append(query[i + 1:i + 1 + n].decode("utf-8", "replace"))
            i += 1 + n
        qtype = struct.unpack("!H", query[i + 1:i + 3])[0]
        question = query[12:i + 5]
        records, silent, known = answer(state["zone"], ".".join(labels).lower(), qtype)
        if silent:
            continue
        rcode = 0 if known else 3
        body = b""
        for owner, t, data in records:
            body += (encode_name(owner) if owner else b"\xc0\x0c") + struct.pack("!HHIH", t, 1, 0, len(data)) + data
        header = query[:2] + struct.pack("!HHHHH", 0x8580 | rcode, 1, len(records), 0, 0)
        sock.sendto(header + question + body, peer)


def summary(lines):
    """The verdict line, with libspf2's error lines when it printed any."""
    if lines[0] != "StartError":
        return lines[0]
    end = lines.index("EndError") if "EndError" in lines else len(lines) - 1
    errors = [l for l in lines[1:end] if l.startswith(("ErrorCode:", "Error:"))]
    verdict = lines[end + 1] if end + 1 < len(lines) else "?"
    return "%s [%s]" % (verdict, "; ".join(errors))


def run(suite_path, only):
    with open(suite_path, encoding="utf-8") as f:
        suite = json.load(f)
    state = {"zone": {}}
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 53))
    threading.Thread(target=serve, args=(sock, state), daemon=True).start()
    for section in suite["sections"]:
        state["zone"] = {k.lower().rstrip("."): v for k, v in section["zonedata"].items()}
        for case in section["tests"]:
            if only and case["name"] not in only:
                continue
            args = ["spfquery", "-ip", case["host"]]
            if case["mailfrom"]:
                args += ["-sender", case["mailfrom"]]
            if case["helo"]:
                args += ["-helo", case["helo"]]
            try:
                done = subprocess.run(args, capture_output=True, text=True, timeout=30)
                lines = done.stdout.splitlines()
                verdict = summary(lines) if lines else "(no output, exit %d)" % done.returncode
            except subprocess.TimeoutExpired:
                verdict = "(no answer in 30 s)"
            print("%s: %s (expected %s)" % (case["name"], verdict, " ".join(case["result"])))
    sock.close()


def main():
    if os.environ.get("SPFQUERY_SUITE_INSIDE") != "1":
        with tempfile.TemporaryDirectory() as tmp:
            conf = os.path.join(tmp, "resolv.conf")
            with open(conf, "w") as f:
                f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
            script = 'ip link set lo up && mount --bind "$0" /etc/resolv.conf && exec "$@"'
            env = dict(os.environ, SPFQUERY_SUITE_INSIDE="1")
            sys.exit(subprocess.call(["unshare", "-rnm", "sh", "-c", script, conf, sys.executable,
                                      os.path.abspath(__file__)] + sys.argv[1:], env=env))
    run(sys.argv[1], set(sys.argv[2:]))


if __name__ == "__main__":
    main()
