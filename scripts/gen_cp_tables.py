#!/usr/bin/env python3
"""Writes foundation/charset/cp_tables.inc: the byte tables of the Cyrillic code pages.

- The eight base tables between windows-1251 and koi8-r, ibm866, x-mac-cyrillic and
  iso-8859-5 are data of the format (the engine's look-alike choices are part of it); this
  script holds them and checks them against Python's codecs: every character that exists in
  both code pages must map to itself.
- The reverse tables (code point -> byte) of the six single-byte targets and the byte maps
  that the XML reader hands to expat are computed from Python's codecs.

Run from the repository root: python3 scripts/gen_cp_tables.py. The build does not run it.
"""
import os
import re
import sys
import unicodedata

OUT = os.path.join(os.path.dirname(__file__), '..', 'foundation', 'charset', 'cp_tables.inc')

# Entries 80..FF of each base table, 16 per row.
BASE = {
    'Koi8rTo1251': '''
2D A6 2D AC 4C 2D 2B 2B 54 2B 2B 2D 2D 2D A6 A6
2D 2D 2D 3F A6 95 76 3F 3F 3F A0 3F B0 3F B7 3F
3D A6 2D B8 E3 E3 AC AC AC 4C 4C 4C 2D 2D 2D A6
A6 A6 A6 A8 A6 A6 54 54 54 A6 A6 A6 2B 2B 2B A9
FE E0 E1 F6 E4 E5 F4 E3 F5 E8 E9 EA EB EC ED EE
EF FF F0 F1 F2 F3 E6 E2 FC FB E7 F8 FD F9 F7 FA
DE C0 C1 D6 C4 C5 D4 C3 D5 C8 C9 CA CB CC CD CE
CF DF D0 D1 D2 D3 C6 C2 DC DB C7 D8 DD D9 D7 DA''',
    'Cp1251ToKoi8r': '''
3F 3F 27 3F 22 3A 8A BC 3F 25 3F 22 3F 3F 3F 3F
3F 27 27 22 22 07 2D 2D 3F 54 3F 22 3F 3F 3F 3F
9A 3F 3F 3F 2A 3F 81 15 B3 BF 3F 22 83 2D 52 3F
9C 2B 3F 3F 3F DE 14 9E A3 23 3F 22 3F 3F 3F 3F
E1 E2 F7 E7 E4 E5 F6 FA E9 EA EB EC ED EE EF F0
F2 F3 F4 F5 E6 E8 E3 FE FB FD FF F9 F8 FC E0 F1
C1 C2 D7 C7 C4 C5 D6 DA C9 CA CB CC CD CE CF D0
D2 D3 D4 D5 C6 C8 C3 DE DB DD DF D9 D8 DC C0 D1''',
    'Ibm866To1251': '''
C0 C1 C2 C3 C4 C5 C6 C7 C8 C9 CA CB CC CD CE CF
D0 D1 D2 D3 D4 D5 D6 D7 D8 D9 DA DB DC DD DE DF
E0 E1 E2 E3 E4 E5 E6 E7 E8 E9 EA EB EC ED EE EF
2D 2D 2D A6 2B A6 A6 AC AC A6 A6 AC 2D 2D 2D AC
4C 2B 54 2B 2D 2B A6 A6 4C E3 A6 54 A6 3D 2B A6
A6 54 54 4C 4C 2D E3 2B 2B 2D 2D 2D 2D A6 A6 2D
F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF
A8 B8 AA BA AF BF A1 A2 B0 95 B7 76 B9 A4 A6 A0''',
    'Cp1251ToIbm866': '''
3F 3F 27 3F 22 3A C5 D8 3F 25 3F 22 3F 3F 3F 3F
3F 27 27 22 22 07 2D 2D 3F 54 3F 22 3F 3F 3F 3F
FF F6 F7 3F FD 3F B3 15 F0 63 F2 22 BF 2D 52 F4
F8 2B 3F 3F 3F E7 14 FA F1 FC F3 22 3F 3F 3F F5
80 81 82 83 84 85 86 87 88 89 8A 8B 8C 8D 8E 8F
90 91 92 93 94 95 96 97 98 99 9A 9B 9C 9D 9E 9F
A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF
E0 E1 E2 E3 E4 E5 E6 E7 E8 E9 EA EB EC ED EE EF''',
    'MacCyrillicTo1251': '''
C0 C1 C2 C3 C4 C5 C6 C7 C8 C9 CA CB CC CD CE CF
D0 D1 D2 D3 D4 D5 D6 D7 D8 D9 DA DB DC DD DE DF
86 B0 3F 4C A7 95 B6 B2 AE A9 99 80 90 3F 81 83
3F B1 3F 3F B3 B5 3F A3 AA BA AF BF 8A 9A 8C 9C
BC BD AC 76 3F 3F 3F AB BB 85 A0 8E 9E 8D 9D BE
96 97 93 94 91 92 3F 84 A1 A2 8F 9F B9 A8 B8 FF
E0 E1 E2 E3 E4 E5 E6 E7 E8 E9 EA EB EC ED EE EF
F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE A4''',
    'Cp1251ToMacCyrillic': '''
AB AE 2C AF D7 C9 A0 3F 3F 25 BC 22 BE CD CB DA
AC D4 D5 D2 D3 A5 D0 D1 3F AA BD 22 BF CE CC DB
CA D8 D9 B7 FF 3F 7C A4 DD A9 B8 C7 C2 2D A8 BA
A1 B1 A7 B4 3F B5 A6 2E DE DC B9 C8 C0 C1 CF BB
80 81 82 83 84 85 86 87 88 89 8A 8B 8C 8D 8E 8F
90 91 92 93 94 95 96 97 98 99 9A 9B 9C 9D 9E 9F
E0 E1 E2 E3 E4 E5 E6 E7 E8 E9 EA EB EC ED EE EF
F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE DF''',
    'Iso88595To1251': '''
3F 3F 3F 3F 3F 3F 3F 3F 88 3F 3F 3F 3F 3F 3F 3F
3F 3F 3F 3F 3F 3F 3F 3F 98 3F 3F 3F 3F 3F 3F 3F
A0 A8 80 81 AA BD B2 AF A3 8A 8C 8E 8D AD A1 8F
C0 C1 C2 C3 C4 C5 C6 C7 C8 C9 CA CB CC CD CE CF
D0 D1 D2 D3 D4 D5 D6 D7 D8 D9 DA DB DC DD DE DF
E0 E1 E2 E3 E4 E5 E6 E7 E8 E9 EA EB EC ED EE EF
F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF
B9 B8 90 83 BA BE B3 BF BC 9A 9C 9E 9D A7 A2 9F''',
    'Cp1251ToIso88595': '''
A2 A3 2C F3 22 2E 3F 3F 88 25 A9 22 AA AC AB AF
F2 27 27 22 22 2E 2D 2D 98 54 F9 22 FA FC FB FF
A0 AE FE A8 24 3F 7C FD A1 43 A4 22 5E AD 52 A7
3F 3F A6 F6 3F 3F 3F 2E F1 F0 F4 22 F8 A5 F5 F7
B0 B1 B2 B3 B4 B5 B6 B7 B8 B9 BA BB BC BD BE BF
C0 C1 C2 C3 C4 C5 C6 C7 C8 C9 CA CB CC CD CE CF
D0 D1 D2 D3 D4 D5 D6 D7 D8 D9 DA DB DC DD DE DF
E0 E1 E2 E3 E4 E5 E6 E7 E8 E9 EA EB EC ED EE EF''',
}
BASE_PAIRS = {
    'Koi8rTo1251': ('koi8_r', 'cp1251'), 'Cp1251ToKoi8r': ('cp1251', 'koi8_r'),
    'Ibm866To1251': ('cp866', 'cp1251'), 'Cp1251ToIbm866': ('cp1251', 'cp866'),
    'MacCyrillicTo1251': ('mac_cyrillic_10007', 'cp1251'),
    'Cp1251ToMacCyrillic': ('cp1251', 'mac_cyrillic_10007'),
    'Iso88595To1251': ('iso8859_5', 'cp1251'), 'Cp1251ToIso88595': ('cp1251', 'iso8859_5'),
}

# x-mac-cyrillic in its older form (Windows code page 10007); Python's codec is the newer one.
MAC_10007_OVERRIDES = {0xA2: 0x00A2, 0xB6: 0x2202, 0xFF: 0x00A4}


def decode_table(codec):
    """byte -> code point, None where the code page leaves the byte undefined."""
    real = 'mac_cyrillic' if codec == 'mac_cyrillic_10007' else codec
    table = []
    for b in range(256):
        try:
            table.append(ord(bytes([b]).decode(real)))
        except UnicodeDecodeError:
            table.append(None)
    if codec == 'mac_cyrillic_10007':
        for b, cp in MAC_10007_OVERRIDES.items():
            table[b] = cp
    return table


def parse_base(text):
    values = [int(x, 16) for x in text.split()]
    assert len(values) == 128
    return list(range(128)) + values


def check_base(name, table):
    src, dst = BASE_PAIRS[name]
    dec_src, dec_dst = decode_table(src), decode_table(dst)
    enc_dst = {}
    for b, cp in enumerate(dec_dst):
        if cp is not None:
            enc_dst.setdefault(cp, b)
    bad = []
    for b in range(0x80, 0x100):
        cp = dec_src[b]
        if cp is not None and cp in enc_dst and table[b] != enc_dst[cp]:
            bad.append('%02X' % b)
    if bad:
        sys.exit('%s: a shared character does not map to itself at %s' % (name, ' '.join(bad)))


LATIN1_PLAIN = {}
for cps, letter in [((0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5), 'A'), ((0xC7,), 'C'),
                    ((0xC8, 0xC9, 0xCA, 0xCB), 'E'), ((0xCC, 0xCD, 0xCE, 0xCF), 'I'),
                    ((0xD1,), 'N'), ((0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD8), 'O'),
                    ((0xD9, 0xDA, 0xDB, 0xDC), 'U'), ((0xDD,), 'Y')]:
    for cp in cps:
        LATIN1_PLAIN[cp] = letter
        LATIN1_PLAIN[cp + 0x20] = letter.lower()
LATIN1_PLAIN[0xFF] = 'y'

LATIN_NAME = re.compile(r'^LATIN (CAPITAL|SMALL) LETTER (DOTLESS )?([A-Z])( WITH .*)?$')


def latin_plain(cp):
    """The plain letter of a Latin letter with diacritics (U+0100 on), or None."""
    try:
        name = unicodedata.name(chr(cp))
    except ValueError:
        return None
    m = LATIN_NAME.match(name)
    if not m or (m.group(4) is None and m.group(2) is None):
        return None
    letter = m.group(3)
    return letter if m.group(1) == 'CAPITAL' else letter.lower()


SYMBOLS = {0x2190: '<', 0x2192: '>', 0x2191: '^', 0x2193: 'v', 0x00AB: '<', 0x00BB: '>',
           0x2039: '<', 0x203A: '>', 0x00A0: ' ', 0x2010: '-', 0x2011: '-', 0x2012: '-',
           0x2013: '-', 0x2014: '-', 0x2015: '-', 0x2212: '-', 0x2018: "'", 0x2019: "'",
           0x201A: "'", 0x201B: "'", 0x201C: '"', 0x201D: '"', 0x201E: '"', 0x201F: '"',
           0x2026: '.', 0x2022: '*'}
# Cyrillic letters some code pages lack: a Cyrillic look-alike first, else a Latin one.
CYRILLIC = {0x0490: (0x0413,), 0x0491: (0x0433,), 0x040E: (0x0423,), 0x045E: (0x0443,),
            0x0401: (0x0415,), 0x0451: (0x0435,), 0x0407: (0x0406, ord('I')),
            0x0457: (0x0456, ord('i')), 0x0406: (ord('I'),), 0x0456: (ord('i'),),
            0x0404: (ord('E'),), 0x0454: (ord('e'),), 0x0408: (ord('J'),), 0x0458: (ord('j'),),
            0x0405: (ord('S'),), 0x0455: (ord('s'),)}


def reverse_table(codec):
    rev = {}
    for b, cp in enumerate(decode_table(codec)):
        if cp is not None:
            rev.setdefault(cp, b)
    for cp in range(0x80):
        rev[cp] = cp
    def add(cp, char):
        if cp not in rev:
            rev[cp] = ord(char)
    for cp, letter in LATIN1_PLAIN.items():
        add(cp, letter)
    if codec == 'cp1252':
        for cp in list(range(0x0100, 0x0250)) + list(range(0x1E00, 0x1F00)):
            letter = latin_plain(cp)
            if letter:
                add(cp, letter)
    for cp, char in SYMBOLS.items():
        add(cp, char)
    if codec != 'cp1252':
        for cp, choices in CYRILLIC.items():
            for c in choices:
                if c in rev and cp not in rev:
                    rev[cp] = rev[c]
    return rev


def fmt(values, per_line=16, indent='    '):
    rows = []
    for i in range(0, len(values), per_line):
        rows.append(indent + ', '.join(values[i:i + per_line]) + ',')
    return '\n'.join(rows)


def write_reverse_pages(out, name, rev, empty_page):
    """Appends the pages of a reverse table (code point -> byte, '?' where absent) and the
    table of page pointers kReverse<name>; a page of '?' only is empty_page."""
    pages = []
    for page in range(256):
        entries = [rev.get(page * 256 + i, 0x3F) for i in range(256)]
        if all(v == 0x3F for v in entries):
            pages.append(empty_page)
            continue
        pname = 'kReverse%sPage%02X' % (name, page)
        out.append('static const uint8_t %s[256] = {' % pname)
        out.append(fmt(['0x%02X' % v for v in entries]))
        out.append('};')
        pages.append(pname)
    out.append('static const uint8_t* const kReverse%s[256] = {' % name)
    out.append(fmt(pages, per_line=4))
    out.append('};')


def main():
    out = ['// Generated by scripts/gen_cp_tables.py from Python\'s codecs; do not edit.',
           '// Included by foundation/charset/cp_tables.cpp only.', '']
    for name, text in BASE.items():
        table = parse_base(text)
        check_base(name, table)
        out.append('static const uint8_t k%s[256] = {' % name)
        out.append(fmt(['0x%02X' % v for v in table]))
        out.append('};')
        out.append('')

    targets = [('Cp1251', 'cp1251'), ('Cp1252', 'cp1252'),
               ('MacCyrillic', 'mac_cyrillic_10007'), ('Ibm866', 'cp866'),
               ('Koi8r', 'koi8_r'), ('Iso88595', 'iso8859_5')]
    out.append('// Pages without an entry other than \'?\' are null.')
    for name, codec in targets:
        write_reverse_pages(out, name, reverse_table(codec), 'nullptr')
        out.append('')

    out.append('// Code points of each byte for expat; undefined bytes keep their own value.')
    for name, codec in targets:
        table = decode_table(codec)
        out.append('static const int kExpatMap%s[256] = {' % name)
        out.append(fmt(['0x%04X' % (cp if cp is not None else b) for b, cp in enumerate(table)],
                       per_line=12))
        out.append('};')
        out.append('')
    with open(OUT, 'w') as f:
        f.write('\n'.join(out))


if __name__ == '__main__':
    main()
