#!/usr/bin/env python3
"""Writes the byte tables of the filtration library from Python's codecs and unicodedata:

- plugins/filtration/extract/single_byte_tables.inc: the reverse tables (code point -> byte)
  of windows-1251, windows-1252, x-mac-cyrillic (its older form), ibm866, koi8-r and
  iso-8859-5, each the published mapping plus look-alike substitutes for characters the code
  page lacks. The windows-1251 substitutes are data of the word checksums and listed here
  whole; the others follow the same rule.
- plugins/filtration/linguistic/charset_tables.inc: the class, case, fold, order and
  language-letter tables of the linguistic charsets (windows-1251 for Russian, windows-1252
  for English, German, Spanish and French) and the three mixed-script fold tables.

Run from the repository root: python3 plugins/filtration/tools/gen_tables.py. The build does
not run it; the tests check the tables against the codecs.
"""
import os
import re
import sys
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, '..')

# ---------------------------------------------------------------------------------------------
# Reverse tables

# The foundation's generator knows the code pages, x-mac-cyrillic in its older form included.
sys.path.insert(0, os.path.join(ROOT, '..', '..', 'scripts'))
from gen_cp_tables import decode_table, fmt, write_reverse_pages  # noqa: E402

MAC_OLD = 'mac_cyrillic_10007'


def standard(codec):
    rev = {}
    for b, cp in enumerate(decode_table(codec)):
        if cp is not None:
            rev.setdefault(cp, b)
    for cp in range(0x80):
        rev[cp] = cp
    return rev


def span(first, last):
    return list(range(first, last + 1))


# The complete substitute list of windows-1251.
CP1251_SUBSTITUTES = {}
for cp in span(0x95, 0x98):
    CP1251_SUBSTITUTES[cp] = cp
for cps, letter in [(span(0xC0, 0xC5), 'A'), ([0xC7], 'C'), (span(0xC8, 0xCB), 'E'),
                    (span(0xCC, 0xCF), 'I'), ([0xD1], 'N'), (span(0xD2, 0xD6) + [0xD8], 'O'),
                    (span(0xD9, 0xDC), 'U'), ([0xDD], 'Y'), (span(0xE0, 0xE5), 'a'),
                    ([0xE7], 'c'), (span(0xE8, 0xEB), 'e'), (span(0xEC, 0xEF), 'i'),
                    ([0xF1], 'n'), (span(0xF2, 0xF6) + [0xF8], 'o'), (span(0xF9, 0xFC), 'u'),
                    ([0xFD, 0xFF], 'y')]:
    for cp in cps:
        CP1251_SUBSTITUTES[cp] = ord(letter)
CP1251_SUBSTITUTES.update({0x203C: ord('!'), 0x2190: ord('<'), 0x2191: ord('^'),
                           0x2192: ord('>'), 0x2193: ord('v'), 0x2194: ord('-'),
                           0x2195: 0xA6, 0x21A8: 0xA6})
assert len(CP1251_SUBSTITUTES) == 67

LATIN_NAME = re.compile(r'^LATIN (CAPITAL|SMALL) LETTER ([A-Z])( WITH .*)$')


def base_letter(cp):
    """The plain letter of a Latin letter with diacritics, or None."""
    try:
        name = unicodedata.name(chr(cp))
    except ValueError:
        return None
    m = LATIN_NAME.match(name)
    if not m:
        return None
    return m.group(2) if m.group(1) == 'CAPITAL' else m.group(2).lower()


# Signs of the rule: quotes, arrows and marks to their plain look-alikes.
SIGNS = [(0x00AB, '<'), (0x00BB, '>'), (0x00A9, 'C'), (0x00AE, 'R'), (0x00B1, '+'),
         (0x00AD, '-'), (0x203C, '!'), (0x2190, '<'), (0x2191, '^'), (0x2192, '>'),
         (0x2193, 'v'), (0x2194, '-')]


def box_shape(cp):
    """A box-drawing character's shape without its weight: light, heavy, double and rounded
    forms of one shape share it."""
    words = unicodedata.name(chr(cp)).split()
    return ' '.join(w for w in words if w not in ('LIGHT', 'HEAVY', 'DOUBLE', 'SINGLE', 'ARC'))


def substitutes(codec):
    rev = standard(codec)
    subs = {}

    def add(cp, byte):
        if cp not in rev and cp not in subs and byte is not None:
            subs[cp] = byte

    # Latin letters with diacritics to their base letter (Latin-1 letters everywhere, the
    # extended Latin ranges in the Western code page).
    ranges = span(0xC0, 0xFF)
    if codec == 'cp1252':
        ranges += span(0x0100, 0x024F) + span(0x1E00, 0x1EFF)
    for cp in ranges:
        letter = base_letter(cp)
        if letter is not None:
            add(cp, ord(letter))
    for cp, char in SIGNS:
        add(cp, ord(char))
    # Up-down arrows to a vertical line where the code page has one.
    vertical = rev.get(0x2502, rev.get(0x00A6))
    for cp in (0x2195, 0x21A8):
        add(cp, vertical)
    # Box drawing the code page lacks to a form of the same shape that it has.
    shapes = {}
    for cp in sorted(rev):
        if 0x2500 <= cp < 0x2580:
            shapes.setdefault(box_shape(cp), rev[cp])
    if shapes:
        for cp in range(0x2500, 0x2580):
            add(cp, shapes.get(box_shape(cp)))
    return rev, subs


def reverse_tables():
    tables = []
    for name, codec in [('Cp1251', 'cp1251'), ('Cp1252', 'cp1252'),
                        ('MacCyrillic', MAC_OLD), ('Ibm866', 'cp866'),
                        ('Koi8r', 'koi8_r'), ('Iso88595', 'iso8859_5')]:
        if codec == 'cp1251':
            rev, subs = standard(codec), dict(CP1251_SUBSTITUTES)
        elif codec == MAC_OLD:
            rev, subs = standard(codec), {}
        else:
            rev, subs = substitutes(codec)
        merged = dict(rev)
        for cp, b in subs.items():
            assert cp not in merged
            merged[cp] = b
        tables.append((name, codec, merged, len(subs)))
    return tables


def write_reverse():
    out = ['// Generated by plugins/filtration/tools/gen_tables.py from Python\'s codecs; do not',
           '// edit. Included by plugins/filtration/extract/single_byte.cpp only.', '',
           '// Pages that give only \'?\' share kQuestionPage.',
           'static const uint8_t kQuestionPage[256] = {',
           fmt(['0x3F'] * 256), '};', '']
    for name, codec, merged, nsubs in reverse_tables():
        out.append('// %s: the published mapping and %d substitutes.' % (codec, nsubs))
        write_reverse_pages(out, name, merged, 'kQuestionPage')
        out.append('constexpr int kSubstitutes%s = %d;' % (name, nsubs))
        out.append('')
    with open(os.path.join(ROOT, 'extract', 'single_byte_tables.inc'), 'w') as f:
        f.write('\n'.join(out))


# ---------------------------------------------------------------------------------------------
# Linguistic charsets

UPPER, LOWER, DIGIT, SPACE, PUNCT, CNTRL, BLANK, XDIGIT = 1, 2, 4, 8, 0x10, 0x20, 0x40, 0x80
FOLDS, LIGATURE, WORD, MATH, HYPHEN, SOFT_HYPHEN = (0x10000, 0x20000, 0x40000, 0x80000,
                                                    0x100000, 0x200000)


def char_of(codec, b):
    cp = decode_table(codec)[b]
    return None if cp is None else chr(cp)


def class_table(codec):
    table = []
    for b in range(256):
        c = char_of(codec, b)
        v = 0
        if c is None:
            table.append(0)
            continue
        cat = unicodedata.category(c)
        if cat in ('Lu', 'Lt'):
            v |= UPPER | WORD
        elif cat == 'Ll':
            v |= LOWER | WORD
        elif cat == 'Lo':
            v |= WORD
        if c.isdigit() and b < 0x80:
            v |= DIGIT | WORD
        if b in (0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0xA0):
            v |= SPACE
        if b in (0x20, 0xA0):
            v |= BLANK
        if cat[0] in 'PS':
            v |= PUNCT
        if cat == 'Cc':
            v |= CNTRL
        if c in '0123456789abcdefABCDEF':
            v |= XDIGIT
        if cat in ('Sm', 'Sc'):
            v |= MATH
        if b == 0x2D:
            v |= HYPHEN
        if b == 0xAD:
            v |= WORD | HYPHEN | SOFT_HYPHEN
        if codec == 'cp1251' and b in (0xA8, 0xB8):
            v |= FOLDS
        if codec == 'cp1252' and b in (0x8C, 0x9C, 0xC6, 0xE6):
            v |= LIGATURE
        table.append(v)
    # The apostrophes are plain punctuation here; the charset options make them word
    # characters.
    for b in (0x27, 0x92):
        assert table[b] & PUNCT and not table[b] & WORD
    return table


def case_table(codec, upper):
    enc = {}
    for b in range(256):
        c = char_of(codec, b)
        if c is not None:
            enc.setdefault(c, b)
    table = []
    for b in range(256):
        c = char_of(codec, b)
        mapped = None if c is None else (c.upper() if upper else c.lower())
        table.append(enc[mapped] if mapped in enc and len(mapped) == 1 else b)
    return table


def fold_table(russian):
    table = list(range(256))
    for b in (0x82, 0x84, 0x8B, 0x93, 0x94, 0x9B, 0xAB, 0xBB):
        table[b] = 0x22
    for b in (0x91, 0x92):
        table[b] = 0x27
    for b in (0x96, 0x97):
        table[b] = 0x2D
    table[0xA0] = 0x20
    if russian:
        table[0xA8] = 0xC5
        table[0xB8] = 0xE5
    return table


RUSSIAN_ALPHABET = 'АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ'


def order_table(codec):
    """Non-letters by byte value, then the Latin letters by their base letter, then the
    Cyrillic letters in alphabet order (Ё right after Е); within each script the capitals
    first."""
    def key(b):
        c = char_of(codec, b)
        if c is None or not c.isalpha():
            return (0, b)
        up = c.upper() if len(c.upper()) == 1 else c
        if up in RUSSIAN_ALPHABET:
            return (2, 0 if c == up else 1, RUSSIAN_ALPHABET.index(up), 0)
        if 'CYRILLIC' in unicodedata.name(c):
            return (3, 0 if c == up else 1, ord(up), 0)
        base = unicodedata.normalize('NFD', up)[0]
        return (1, 0 if c == up else 1, ord(base) if base.isascii() else 0x100 + ord(base), b)
    ranked = sorted(range(256), key=key)
    table = [0] * 256
    for rank, b in enumerate(ranked):
        table[b] = rank
    return table


LETTERS_1252 = {
    1033: '',
    1031: 'ÄÖÜßäöü',
    1034: 'ÁÉÍÑÓÚÝáéíñóúý',
    1036: 'ŒœŸÀÁÂÄÇÈÉÊËÌÍÎÏÒÓÔÖÙÚÛÜÝàáâäçèéêëìíîïòóôöùúûüýÿ',
}


def letters_table(lcid):
    table = [0] * 256
    if lcid == 1049:
        for ch in 'Ёё' + ''.join(chr(c) for c in range(0x410, 0x450)):
            table[ch.encode('cp1251')[0]] = 1
    else:
        extra = LETTERS_1252[lcid]
        for ch in 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz' + extra:
            table[ch.encode('cp1252')[0]] = 1
    for b in (0x24, 0x27, 0x92):
        table[b] = 1
    return table


def script_tables():
    cls = [0] * 256
    for ch in 'DFGIJLNQRSUVWZdfhijqstvwz':
        cls[ord(ch)] = 1
    for ch in 'ЁёБГДЖИЙЛПФЦЧШЩЪЫЬЭЮЯвгджзийклмнптфцчшщъыьэюя':
        cls[ch.encode('cp1251')[0]] = 2
    to_latin = list(range(256))
    for src, dst in [('0', 'O'), ('1', 'l'), ('4', 'A'), ('А', 'A'), ('В', 'B'), ('Е', 'E'),
                     ('К', 'K'), ('М', 'M'), ('Н', 'H'), ('О', 'O'), ('Р', 'P'), ('С', 'C'),
                     ('Т', 'T'), ('У', 'Y'), ('Х', 'X'), ('а', 'a'), ('е', 'e'), ('о', 'o'),
                     ('р', 'p'), ('с', 'c'), ('у', 'y'), ('х', 'x')]:
        to_latin[src.encode('cp1251')[0]] = dst.encode('cp1251')[0]
    to_cyrillic = list(range(256))
    for src, dst in [('0', 'О'), ('3', 'З'), ('6', 'б'), ('A', 'А'), ('B', 'В'), ('C', 'С'),
                     ('E', 'Е'), ('H', 'Н'), ('K', 'К'), ('M', 'М'), ('O', 'О'), ('P', 'Р'),
                     ('T', 'Т'), ('X', 'Х'), ('Y', 'У'), ('a', 'а'), ('b', 'ь'), ('c', 'с'),
                     ('e', 'е'), ('g', 'д'), ('k', 'к'), ('m', 'т'), ('n', 'п'), ('o', 'о'),
                     ('p', 'р'), ('r', 'г'), ('u', 'и'), ('x', 'х'), ('y', 'у'), ('Ё', 'Е'),
                     ('ё', 'е')]:
        to_cyrillic[src.encode('cp1251')[0]] = dst.encode('cp1251')[0]
    return cls, to_latin, to_cyrillic


def write_charsets():
    out = ['// Generated by plugins/filtration/tools/gen_tables.py from Python\'s codecs and',
           '// unicodedata; do not edit. Included by plugins/filtration/linguistic/charset.cpp',
           '// only.', '']

    def u32(name, values):
        out.append('static const uint32_t %s[256] = {' % name)
        out.append(fmt(['0x%06X' % v for v in values], per_line=10))
        out.append('};')

    def u16(name, values):
        out.append('static const uint16_t %s[256] = {' % name)
        out.append(fmt(['%d' % v for v in values], per_line=16))
        out.append('};')

    def u8(name, values):
        out.append('static const uint8_t %s[256] = {' % name)
        out.append(fmt(['0x%02X' % v for v in values]))
        out.append('};')

    for name, codec, russian in [('Cp1251', 'cp1251', True), ('Cp1252', 'cp1252', False)]:
        u32('kClass%s' % name, class_table(codec))
        u8('kUpper%s' % name, case_table(codec, True))
        u8('kLower%s' % name, case_table(codec, False))
        u8('kFold%s' % name, fold_table(russian))
        u16('kOrder%s' % name, order_table(codec))
        out.append('')
    for lcid in (1049, 1033, 1031, 1034, 1036):
        u8('kLetters%d' % lcid, letters_table(lcid))
    out.append('')
    with open(os.path.join(ROOT, 'linguistic', 'charset_tables.inc'), 'w') as f:
        f.write('\n'.join(out))

    out[:] = ['// Generated by plugins/filtration/tools/gen_tables.py; do not edit. Included by',
              '// plugins/filtration/linguistic/script_fold.cpp only. Bytes of windows-1251.', '']
    cls, to_latin, to_cyrillic = script_tables()
    u8('kScriptClass', cls)
    u8('kScriptToLatin', to_latin)
    u8('kScriptToCyrillic', to_cyrillic)
    out.append('')
    with open(os.path.join(ROOT, 'linguistic', 'script_fold_tables.inc'), 'w') as f:
        f.write('\n'.join(out))


if __name__ == '__main__':
    write_reverse()
    write_charsets()
