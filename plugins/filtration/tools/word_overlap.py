#!/usr/bin/env python3
"""Compares the words the extractor gives for documents with the text of Debian's converters.

For each file: overlap = |our words & their words| / |their words|, counted as multisets of
lower-cased words. The reference is LibreOffice's text export (soffice --convert-to txt:Text)
for .doc and .rtf, with catdoc or antiword (.doc) and unrtf --text (.rtf) beside it, and
html2text for .html. Usage:

  word_overlap.py --extractor build/asan/plugins/filtration/tests/filtration_extract_text \
      [--golden-dir DIR] FILE...

--golden-dir writes each file's LibreOffice (or html2text) text there as NAME.ref.txt, the
golden the extraction test compares with.
"""
import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile

WORD = re.compile(r"[^\W_]+", re.UNICODE)  # html2text joins the words of links with "_"


def words(text):
    return collections.Counter(w.lower() for w in WORD.findall(text))


def overlap(ours, theirs):
    total = sum(theirs.values())
    if total == 0:
        return 1.0
    return sum(min(n, ours[w]) for w, n in theirs.items()) / total


def run(argv, cwd=None):
    # cwd: unrtf writes the pictures of a document into its working folder
    try:
        out = subprocess.run(argv, cwd=cwd, capture_output=True, timeout=300, check=False)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return out.stdout.decode("utf-8", "replace")


def libreoffice_text(path, work):
    profile = "file://" + os.path.join(work, "profile")
    out = os.path.join(work, "out")
    os.makedirs(out, exist_ok=True)
    run(["soffice", "-env:UserInstallation=" + profile, "--headless", "--convert-to",
         "txt:Text (encoded):UTF8", "--outdir", out, path])
    name = os.path.splitext(os.path.basename(path))[0] + ".txt"
    target = os.path.join(out, name)
    if not os.path.exists(target):
        return None
    with open(target, encoding="utf-8", errors="replace") as f:
        text = f.read()
    os.remove(target)
    return text


def references(path, work):
    ext = os.path.splitext(path)[1].lower()
    refs = {}
    if ext in (".doc", ".rtf"):
        refs["soffice"] = libreoffice_text(path, work)
    if ext == ".doc":
        refs["catdoc"] = run(["catdoc", "-d", "utf-8", path])
        refs["antiword"] = run(["antiword", "-m", "UTF-8.txt", path])
    if ext == ".rtf":
        refs["unrtf"] = run(["unrtf", "--text", os.path.abspath(path)], cwd=work)
    if ext in (".html", ".htm"):
        refs["html2text"] = run(["html2text", "-nobs", "-utf8", path])
    return {k: v for k, v in refs.items() if v is not None}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--extractor", required=True)
    parser.add_argument("--golden-dir")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="word_overlap.")
    try:
        names = None
        below = 0
        for path in args.files:
            ours = run([os.path.abspath(args.extractor), path]) or ""
            refs = references(path, work)
            if names is None:
                names = sorted(refs)
                print("%-50s %7s  %s" % ("file", "words", "  ".join("%9s" % n for n in names)))
            main_ref = "soffice" if "soffice" in refs else (sorted(refs)[0] if refs else None)
            cells = []
            for n in names:
                cells.append("%9.3f" % overlap(words(ours), words(refs[n])) if n in refs else "%9s" % "-")
            extra = "  ".join("%s %.3f" % (n, overlap(words(ours), words(refs[n])))
                              for n in sorted(refs) if n not in names)
            count = sum(words(refs[main_ref]).values()) if main_ref else 0
            print("%-50s %7d  %s %s" % (os.path.basename(path)[-50:], count, "  ".join(cells), extra))
            if main_ref and overlap(words(ours), words(refs[main_ref])) < 0.9:
                below += 1
            if args.golden_dir and main_ref:
                with open(os.path.join(args.golden_dir, os.path.basename(path) + ".ref.txt"), "w",
                          encoding="utf-8") as f:
                    f.write(refs[main_ref])
        print("%d of %d files below 0.9 of the reference's words" % (below, len(args.files)))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
