#!/usr/bin/env python3
"""Writes the real-text fixtures of this folder with Python's codecs.

fortunes.*: the start of Debian's fortunes-ru (2001.03.u8), Russian prose.
ukrainian.*: the Ukrainian messages of GNU grep's translation (grep.mo of Debian's grep).
Characters a code page lacks are written as ASCII look-alikes first, so that every file holds
the same text; code pages without the Ukrainian letters get no Ukrainian file.
"""
import gettext
import os

HERE = os.path.dirname(os.path.abspath(__file__))
SIZE = 6000  # characters, cut at a line end
RUSSIAN_PAGES = ["utf-8", "windows-1251", "koi8-r", "ibm866", "x-mac-cyrillic", "iso-8859-5"]
UKRAINIAN_PAGES = ["utf-8", "windows-1251", "x-mac-cyrillic", "iso-8859-5"]
CODECS = {"x-mac-cyrillic": "mac_cyrillic"}  # Python's names where they differ
ASCII = {"«": '"', "»": '"', "„": '"', "“": '"', "”": '"', "—": "-", "–": "-", "©": "(c)",
         "…": "...", "’": "'", "\t": "  "}


def plain(text, pages):
    out = []
    for ch in text:
        ch = ASCII.get(ch, ch)
        if all(_fits(ch, p) for p in pages):
            out.append(ch)
    return "".join(out)


def _fits(ch, page):
    try:
        ch.encode(CODECS.get(page, page))
        return True
    except UnicodeEncodeError:
        return False


def cut(text):
    text = text[:SIZE]
    return text[: text.rfind("\n") + 1]


def write(name, text, pages):
    for page in pages:
        with open(os.path.join(HERE, name + "." + page), "wb") as f:
            f.write(text.encode(CODECS.get(page, page)))


def main():
    with open("/usr/share/games/fortunes/ru/2001.03.u8", encoding="utf-8") as f:
        write("fortunes", cut(plain(f.read(), RUSSIAN_PAGES)), RUSSIAN_PAGES)
    with open("/usr/share/locale/uk/LC_MESSAGES/grep.mo", "rb") as f:
        catalog = gettext.GNUTranslations(f)._catalog
    messages = "\n".join(v for k, v in sorted(catalog.items(), key=lambda kv: str(kv[0])) if k)
    write("ukrainian", cut(plain(messages, UKRAINIAN_PAGES)), UKRAINIAN_PAGES)


if __name__ == "__main__":
    main()
