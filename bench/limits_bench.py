#!/usr/bin/python3
"""Hostile inputs that push the rules and the message against the engine's limits, each
checked by zaq-check through the loaded engine under an address-space limit, beside an
ordinary message of about the same size. Prints one row per input: message bytes, wall
seconds, peak resident memory, zaq-check's exit code and the verdict line.

    limits_bench.py [--zaq-check PATH] [--as-limit-mb N] [--only NAME]...

The inputs are written to a private temporary folder and removed afterwards. The result sort
over a deep category chain is measured by category_sort_bench.
"""
import argparse
import base64
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

GTUBE = "XJS*C4JDBTQ4JUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X"

CONFIG = """OptionsDefault = {
  {id = 1, key = "SpamRateThreshold", default = 100, min = 1, max = 1000, default_str = "100"},
}
RBLS = {}
"""

# The verdict: spam when GTUBE shows in a text part or an archive member the rules read; a
# result line tells what the rules were told of cuts.
COMMON = """
local function texts(api, look)
  api:MsgPartsIteratorStart(api.MSG_PARTS_ITERATOR_TYPE_TEXT_RAW)
  while true do
    local text = api:GetMsgPartData(0)
    if text == nil then break end
    look(text)
  end
end
function Verdict(api, seen, note)
  api:SetRegister(16, seen and 1 or 6)
  api:SetRegister(18, 0)
  api:GetHeaders(0):AddHeader("X-Quorvane-Bench", note .. " message_cut=" .. tostring(api:GetAttribute("message_cut")))
end
function IsIpAnalyzerEnabled() return false end
"""

RULES = {
    "plain": """
function PreprocessDNS(context) end
function IsDkimEnabled() return false end
function Interpret(api)
  local seen = false
  texts(api, function(t) if t:find(GTUBE, 1, true) then seen = true end end)
  Verdict(api, seen, "plain")
end
""",
    "dkim": """
function PreprocessDNS(context) end
function IsDkimEnabled() return true end
function Interpret(api)
  local n, it = 0, DkimParser:GetResults()
  while it and it:GetNext() do n = n + 1 end
  Verdict(api, false, "signatures=" .. tostring(n))
end
""",
    "zones": """
function PreprocessDNS(context)
  local zone = string.rep("z", 64 * 2 ^ 20)
  local refused = 0
  for i = 1, 30 do
    if context:DNSChecker_AddRBL(zone, 1) ~= 0 then refused = refused + 1 end
  end
  context:DNSChecker_EndOfRBLs(1)
  ZonesRefused = refused
end
function IsDkimEnabled() return false end
function Interpret(api) Verdict(api, false, "zones refused=" .. tostring(ZonesRefused)) end
""",
    "archives": """
function PreprocessDNS(context) end
function IsDkimEnabled() return false end
function Interpret(api)
  local kept, cut, read = {}, 0, 0
  for a in mime.attachments(api) do
    for i = 1, 16 do
      local ok, archive = pcall(mime.Archive.new, mime.Archive, a)
      if not ok then break end
      kept[#kept + 1] = archive
      while true do
        local f = archive:NextFile(false)
        if not f then break end
        read = read + f:GetSize()
        if f:IsCut() then cut = cut + 1 end
      end
    end
  end
  Verdict(api, false, "archives=" .. #kept .. " bytes=" .. read .. " cut=" .. cut)
end
""",
    "walk": """
function PreprocessDNS(context) end
function IsDkimEnabled() return false end
function Interpret(api)
  local seen, files, cut = false, 0, false
  for a in mime.attachments(api) do
    local archive = mime.Archive(a)
    while true do
      local f = archive:NextFile(false)
      if not f then break end
      files = files + 1
      local data = f:GetSize() > 0 and f:GetData() or nil
      if f:GetPath() == "gtube.txt" then seen = true end
    end
    cut = cut or archive:IsCut()
  end
  Verdict(api, seen, "files=" .. files .. " archive_cut=" .. tostring(cut))
end
""",
    "headers": """
function PreprocessDNS(context) end
function IsDkimEnabled() return false end
function Interpret(api)
  local big, added = string.rep("h", 64 * 2 ^ 20), 0
  local h = api:GetHeaders(0)
  for i = 1, 30 do
    if h:AddHeader("X-Quorvane-Big" .. i, big) then added = added + 1 end
  end
  Verdict(api, false, "added=" .. added)
end
""",
    "rep": """
function PreprocessDNS(context) end
function IsDkimEnabled() return false end
function Interpret(api)
  local n = 0
  n = n + #string.rep("", 2 ^ 31 - 1)
  Verdict(api, false, "rep=" .. n)
end
""",
    "pattern": """
function PreprocessDNS(context) end
function IsDkimEnabled() return false end
function Interpret(api)
  local found = string.find(string.rep("a", 40), string.rep("a?", 40) .. string.rep("a", 40))
  Verdict(api, false, "found=" .. tostring(found))
end
""",
}


def message(body, headers="", extra_parts=()):
    m = ("From: sender@example.org\r\nTo: rcpt@example.net\r\nSubject: limits\r\n" + headers +
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n"
         "--BB\r\nContent-Type: text/plain\r\n\r\n")
    parts = [m.encode(), body, b"\r\n"]
    for name, data in extra_parts:
        encoded = base64.encodebytes(data).replace(b"\n", b"\r\n")
        parts.append(("--BB\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
                      "Content-Disposition: attachment; filename=\"%s\"\r\n\r\n" % name).encode())
        parts.append(encoded)
    parts.append(b"--BB--\r\n")
    return b"".join(parts)


def text_body(size):
    line = b"an ordinary line of text in an ordinary message body, nothing more\r\n"
    return line * (size // len(line))


def zip_of(members):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        for name, size_or_data in members:
            if isinstance(size_or_data, int):
                with z.open(name, "w", force_zip64=True) as f:
                    block = bytes(1 << 20)
                    for _ in range(size_or_data >> 20):
                        f.write(block)
            else:
                z.writestr(name, size_or_data)
    return out.getvalue()


def dkim_fields(size):
    """Half the size in short fields, half in an h= list of a name that shares their first
    letters: every listed name against every field."""
    fields = ["X-A: %d" % (i % 10) for i in range(size // 2 // 8)]
    names = ":".join(["x-b"] * (size // 2 // 4))
    signature = ("DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org; s=zaq;\r\n"
                 " h=from:" + names + ";\r\n bh=AAAA; b=AAAA\r\n")
    return signature + "".join(f + "\r\n" for f in fields)


def cases(only):
    mib = 1 << 20
    wanted = lambda name: not only or name in only
    if wanted("ordinary-100k"):
        yield "ordinary-100k", "plain", None, message(text_body(100 << 10))
    if wanted("ordinary-520k"):
        yield "ordinary-520k", "dkim", None, message(text_body(520 << 10))
    if wanted("dkim-520k-fields"):
        yield "dkim-520k-fields", "dkim", None, message(b"body\r\n", dkim_fields(520 << 10))
    if wanted("ordinary-1.1m"):
        yield "ordinary-1.1m", "dkim", None, message(text_body(1100 << 10))
    if wanted("dkim-1.1m-fields"):
        yield "dkim-1.1m-fields", "dkim", None, message(b"body\r\n", dkim_fields(1100 << 10))
    if wanted("zones-30x64m"):
        yield "zones-30x64m", "zones", None, message(text_body(4 << 10))
    if wanted("archives-16x128m"):
        z = zip_of([("m%d.bin" % i, 32 * mib) for i in range(4)])
        yield "archives-16x128m", "archives", None, message(text_body(4 << 10), extra_parts=[("a.zip", z)])
    if wanted("headers-30x64m"):
        yield "headers-30x64m", "headers", None, message(text_body(4 << 10))
    if wanted("rep-empty-2^31"):
        yield "rep-empty-2^31", "rep", None, message(text_body(4 << 10))
    if wanted("pattern-backtrack"):
        yield "pattern-backtrack", "pattern", None, message(text_body(4 << 10))
    if wanted("ordinary-52m"):
        yield "ordinary-52m", "plain", None, message(text_body(52 * mib))
    if wanted("gtube-past-50m"):
        yield "gtube-past-50m", "plain", None, message(text_body(52 * mib) + GTUBE.encode() + b"\r\n")
    if wanted("member-after-300m-zeros"):
        z = zip_of([("zeros.bin", 300 * mib), ("gtube.txt", GTUBE)])
        yield "member-after-300m-zeros", "walk", None, message(text_body(4 << 10), extra_parts=[("a.zip", z)])


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--zaq-check", default=os.path.join(here, "..", "build", "release", "host", "cli", "zaq-check"))
    parser.add_argument("--as-limit-mb", type=int, default=2048)
    parser.add_argument("--timeout", type=int, default=10000, help="check_timeout in ms")
    parser.add_argument("--only", action="append", default=[])
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="limits_bench.")
    try:
        print("%-24s %10s %8s %9s %4s  %s" % ("input", "bytes", "seconds", "peak MB", "exit", "verdict"))
        for name, rules, xml, data in cases(args.only):
            rules_dir = os.path.join(work, name + ".rules")
            os.makedirs(rules_dir)
            with open(os.path.join(rules_dir, "config.lua"), "w") as f:
                f.write(CONFIG)
            with open(os.path.join(rules_dir, "rules.lua"), "w") as f:
                f.write("GTUBE = %r\n" % GTUBE + COMMON + RULES[rules])
            if xml is not None:
                with open(os.path.join(rules_dir, "filtration.xml"), "w") as f:
                    f.write(xml)
            path = os.path.join(work, name + ".eml")
            with open(path, "wb") as f:
                f.write(data)
            del data
            limit = args.as_limit_mb << 20
            command = ["prlimit", "--as=%d" % limit, "/usr/bin/time", "-f", "TIME %e %M",
                       args.zaq_check, "--rules", rules_dir, "--check", "check_timeout=%d" % args.timeout, path]
            done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
            err = done.stderr.decode(errors="replace")
            out = done.stdout.decode(errors="replace")
            t = re.findall(r"TIME ([0-9.]+) ([0-9]+)", err)
            seconds, peak = (float(t[-1][0]), int(t[-1][1]) / 1024) if t else (float("nan"), float("nan"))
            verdict = " | ".join(line.strip().replace(path + ": ", "") for line in out.splitlines() if line.strip())
            if not verdict:
                tail = [line for line in err.splitlines() if line and not line.startswith("TIME")]
                verdict = "(no verdict) " + (tail[-1] if tail else "")
            print("%-24s %10d %8.2f %9.0f %4d  %s" % (name, os.path.getsize(path), seconds, peak, done.returncode,
                                                     verdict[:300]))
            sys.stdout.flush()
            os.remove(path)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
