#!/usr/bin/env python3
"""Converts python3-spf's RFC 7208 suite (YAML) once into the JSON the SPF tests read.

Zone data is written as the suite's own driver reads it: SPF records become TXT records for
a name that has no TXT record of its own, "NONE" values are dropped, TXT strings stay a list.
Usage: convert_rfc7208.py /usr/share/doc/python3-spf/rfc7208-tests.yml.gz > rfc7208-tests.json
"""
import gzip
import json
import sys

import yaml


def records(entries):
    out, generated, has_txt = [], [], False
    for entry in entries:
        if entry == "TIMEOUT":
            out.append({"type": "TIMEOUT"})
            continue
        for rtype, value in entry.items():
            if rtype in ("TXT", "SPF") and isinstance(value, str):
                value = [value]
            if rtype == "TXT":
                has_txt = True
            elif rtype == "SPF":
                generated.append({"type": "TXT", "value": value})
            if value == ["NONE"]:
                continue
            if rtype == "MX":
                value = [str(value[0]), value[1]]
            out.append({"type": rtype, "value": value})
    if not has_txt:
        out.extend(generated)
    return out


def main(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt", encoding="utf-8") as f:
        documents = list(yaml.safe_load_all(f))
    sections = []
    for doc in documents:
        if not doc:
            continue
        zone = {name.lower(): records(entries or []) for name, entries in doc.get("zonedata", {}).items()}
        tests = []
        for name, t in doc["tests"].items():
            result = t["result"]
            tests.append({
                "name": name,
                "helo": t.get("helo", ""),
                "host": t["host"],
                "mailfrom": t.get("mailfrom", ""),
                "result": result if isinstance(result, list) else [result],
            })
        sections.append({"description": doc["description"], "zonedata": zone, "tests": tests})
    json.dump({"sections": sections}, sys.stdout, indent=1, sort_keys=True)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main(sys.argv[1])
