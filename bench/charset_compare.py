#!/usr/bin/python3
"""Compares the text zaq-check gives each 8-bit text part of real mail with uchardet and chardet.

For every text/plain and text/html leaf part whose decoded body holds bytes of 0x80 and above,
the part's body is decoded with the charset uchardet names and with the one python3-chardet
names, and compared with the part's text that the engine hands to the rules (zaq-check with a
rule program that writes each part's filtration text into a header). Two texts agree when at
least 90 % of the words with non-ASCII letters of the detector's text are among ours. "Ours"
also gets a charset name: the first of the declared charset, the two detectors' answers and a
list of common charsets whose decoding agrees with our text.

  bench/charset_compare.py [--zaq-check build/asan/host/cli/zaq-check] [--examples N] [PATH...]

PATH: .eml files or folders of them (default: the real mail of Debian packages below and the
repository's samples/messages). Needs uchardet and python3-chardet (scripts/setup).
"""
import argparse
import collections
import email
import email.policy
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

import chardet

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DEFAULT_SOURCES = [
    "/usr/lib/python3.11/test/test_email/data",  # libpython3.11-testsuite
    "/usr/share/gocode/src/github.com/gatherstars-com/jwz/test/testdata/ham",  # jwz threading
    "/usr/share/doc/gir1.2-gmime-3.0/examples",
    os.path.join(ROOT, "samples", "messages"),
]
COMMON = ["utf-8", "windows-1252", "windows-1251", "koi8-r", "iso-8859-2", "windows-1250",
          "iso-8859-15", "gb18030", "big5", "shift_jis", "euc-jp", "euc-kr", "cp949"]
# Header lines stop at 998 bytes and a message's added headers at 65536: each part's words
# with non-ASCII bytes, in hexadecimal, in pieces "<part> <hex>".
RULES = """function IsDkimEnabled() return false end
function Interpret(api)
  api:SetRegister(16, 6)
  api:MsgPartsIteratorStart(3)
  local headers = api:GetHeaders(0)
  local index, room = 0, 60000
  while true do
    local t = api:GetMsgPartData(0)
    if t == nil then break end
    local words = {}
    for w in string.gmatch(t, '%S*[\\128-\\255]%S*') do words[#words + 1] = w end
    local hex = (string.gsub(table.concat(words, ' '), '.', function(c)
      return string.format('%02X', string.byte(c)) end))
    for i = 1, #hex, 900 do
      if room < 1000 then break end
      local piece = index .. ' ' .. string.sub(hex, i, i + 899)
      headers:AddHeader('X-Quorvane-Part', piece)
      room = room - #piece - 20
    end
    index = index + 1
  end
end
"""
TOKEN = re.compile(r"[^\s<>\"'(){}\[\],.;:!?=*/|]*[^\x00-\x7f][^\s<>\"'(){}\[\],.;:!?=*/|]*")
TAG = re.compile(r"<[^>]*>")
ENTITY = re.compile(r"&#?\w+;")


def messages(paths):
    for path in paths:
        if os.path.isdir(path):
            for name in sorted(os.listdir(path)):
                full = os.path.join(path, name)
                # Python's folder holds pictures and sounds beside its msg_NN.txt messages.
                message = name.endswith(".eml") or re.match(r"msg_\d+\.txt$", name)
                if message and os.path.isfile(full):
                    yield full
        elif os.path.isfile(path):
            yield path


def tokens(text, html):
    if html:
        text = ENTITY.sub(" ", TAG.sub(" ", text))
    return collections.Counter(TOKEN.findall(text))


def agrees(ours, theirs):
    total = sum(theirs.values())
    if total == 0:
        return True
    return sum(min(n, ours[w]) for w, n in theirs.items()) >= 0.9 * total


def decode(data, charset):
    if not charset:
        return None
    try:
        return data.decode(charset, "replace")
    except LookupError:
        return None


def uchardet(data, work):
    path = os.path.join(work, "part")
    with open(path, "wb") as f:
        f.write(data)
    out = subprocess.run(["uchardet", path], capture_output=True, timeout=60, check=False)
    name = out.stdout.decode("ascii", "replace").strip().lower()
    return None if name in ("", "unknown", "ascii") else name


def our_parts(zaq_check, files, work):
    rules = os.path.join(work, "rules")
    os.makedirs(rules, exist_ok=True)
    shutil.copy(os.path.join(ROOT, "rules", "sample", "config.lua"), rules)
    with open(os.path.join(rules, "rules.lua"), "w") as f:
        f.write(RULES)
    result = {}
    batch = 200
    for i in range(0, len(files), batch):
        chunk = files[i:i + batch]
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        out = subprocess.run([zaq_check, "--json", "--check", "use_DNS=0", "--check", "use_SPF=0",
                              "--check", "use_DNSBL=0", "--check", "use_SURBL=0",
                              "--rules", rules] + chunk,
                             capture_output=True, timeout=1800, check=False, env=env)
        lines = out.stdout.decode("utf-8", "replace").splitlines()
        for path, line in zip(chunk, lines):
            try:
                record = json.loads(line)
            except ValueError:
                continue
            pieces = collections.defaultdict(str)
            for h in record.get("headers", []):
                if isinstance(h, str) and h.startswith("Part: "):
                    index, _, hex_text = h[6:].partition(" ")
                    pieces[index] += hex_text
            result[path] = [bytes.fromhex(v).decode("utf-8", "replace") for v in pieces.values()]
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zaq-check", default=os.path.join(ROOT, "build/asan/host/cli/zaq-check"))
    parser.add_argument("--examples", type=int, default=2)
    parser.add_argument("paths", nargs="*")
    args = parser.parse_args()
    files = list(messages(args.paths or DEFAULT_SOURCES))
    work = tempfile.mkdtemp(prefix="charset_compare.")
    try:
        parts = []  # (file, declared, html, body)
        with_8bit = set()
        for path in files:
            with open(path, "rb") as f:
                msg = email.message_from_binary_file(f, policy=email.policy.compat32)
            for part in msg.walk():
                if part.is_multipart() or part.get_content_maintype() != "text":
                    continue
                if part.get_content_subtype() not in ("plain", "html"):
                    continue
                body = part.get_payload(decode=True)
                if not isinstance(body, bytes) or not any(b >= 0x80 for b in body):
                    continue
                html = part.get_content_subtype() == "html"
                parts.append((path, part.get_content_charset(), html, body))
                with_8bit.add(path)
        ours = our_parts(args.zaq_check, sorted(with_8bit), work)
        counts = collections.Counter()
        classes = collections.defaultdict(list)
        for path, declared, html, body in parts:
            u = uchardet(body, work)
            c = (chardet.detect(body).get("encoding") or "").lower() or None
            candidates = [x for x in [declared, u, c] + COMMON if x]
            theirs = {name: tokens(decode(body, name) or "", html) for name in set(candidates)}
            texts = ours.get(path, [])
            # Our part: the text closest to any decoding of this body.
            best = max((collections.Counter(TOKEN.findall(t)) for t in texts),
                       key=lambda t: max(sum(min(n, t[w]) for w, n in v.items())
                                         for v in theirs.values()),
                       default=collections.Counter())
            mine = next((n for n in candidates if agrees(best, theirs[n])), "other")
            agree_u = u is not None and agrees(best, theirs[u])
            agree_c = c is not None and agrees(best, theirs[c])
            counts["parts"] += 1
            counts["uchardet agrees"] += agree_u
            counts["chardet agrees"] += agree_c
            counts["both agree"] += agree_u and agree_c
            if not (agree_u and agree_c):
                key = "declared %s, ours %s, uchardet %s, chardet %s" % (declared, mine, u, c)
                classes[key].append(path)
        print("messages %d, with 8-bit text parts %d, parts %d" %
              (len(files), len(with_8bit), counts["parts"]))
        for k in ("uchardet agrees", "chardet agrees", "both agree"):
            print("%-16s %d" % (k, counts[k]))
        print("disagreements by class:")
        for key, paths in sorted(classes.items(), key=lambda kv: -len(kv[1])):
            print("%5d  %s" % (len(paths), key))
            for p in paths[:args.examples]:
                print("         %s" % p)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
