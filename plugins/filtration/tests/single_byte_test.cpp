/*
 * Checks the conversion of code points and UTF-8 text to single-byte code pages. The reference
 * tables come from Python at run time: a helper runs python3 and reads one number per byte, and a
 * second helper adjusts the result for one code page. The first two tests compare the converter
 * with those tables, while the rest use hand-written cases. The tests share only constants, so
 * they can run in any order, but the first two fail when python3 can't be run.
 */
#include "plugins/filtration/extract/single_byte.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "zaq/txmorph.h"

namespace {

using filtration::codepoint_to_byte;
using filtration::utf8_char_to_byte;
using filtration::utf8_to_cp1251_in_place;

// Python's decoding of the 256 bytes of a codec: the code point, or -1 where the code page
// leaves the byte undefined.
std::vector<int> PythonDecodeTable(const std::string& codec) {
  // The script sits inside the shell's double quotes, so its own strings use single quotes. The
  // real line breaks matter too, since Python doesn't accept a try block joined to the loop with
  // semicolons.
  const std::string command =
      "python3 -c \"import sys\n"
      "for b in range(256):\n"
      "  try: print(ord(bytes([b]).decode('" + codec + "')))\n"
      "  except UnicodeDecodeError: print(-1)\"";
  std::vector<int> table;
  FILE* pipe = popen(command.c_str(), "r");
  // A missing python3 usually doesn't end here: popen starts a shell, which succeeds, and the
  // table stays empty because nothing is printed. Callers therefore check for 256 entries instead
  // of relying on an error.
  if (pipe == nullptr) return table;
  int value = 0;
  while (std::fscanf(pipe, "%d", &value) == 1) table.push_back(value);
  pclose(pipe);
  return table;
}

// Pairs a charset id given to the converter with the name Python uses for the same code page.
struct CodePage {
  int32_t id;
  const char* codec;
};
constexpr CodePage kCodePages[] = {{TXM_CHARSET_WINDOWS_1251, "cp1251"},
                                   {TXM_CHARSET_WINDOWS_1252, "cp1252"},
                                   {TXM_CHARSET_X_MAC_CYRILLIC, "mac_cyrillic"},
                                   {TXM_CHARSET_IBM866, "cp866"},
                                   {TXM_CHARSET_KOI8_R, "koi8_r"},
                                   {TXM_CHARSET_ISO_8859_5, "iso8859_5"}};

std::vector<int> DecodeTable(const CodePage& page) {
  std::vector<int> table = PythonDecodeTable(page.codec);
  // The size check keeps the writes below inside the table when Python gave no output; the short
  // table then fails the caller's assertion.
  if (page.id == TXM_CHARSET_X_MAC_CYRILLIC && table.size() == 256) {
    // The older form of the Mac code page: no euro and no Ukrainian ghe.
    table[0xA2] = 0x00A2;
    table[0xB6] = 0x2202;
    table[0xFF] = 0x00A4;
  }
  return table;
}

// Every character of a code page gives a byte that stands for it.
TEST(SingleByteTables, StandardPartMatchesPythonsCodecs) {
  for (const CodePage& page : kCodePages) {
    SCOPED_TRACE(page.codec);
    const std::vector<int> table = DecodeTable(page);
    ASSERT_EQ(256u, table.size()) << "python3 is needed for this test";
    // Byte 0 has its own check after the loop.
    for (int b = 1; b < 256; ++b) {
      if (table[b] < 0) continue;
      const uint8_t got = codepoint_to_byte(static_cast<uint32_t>(table[b]), page.id);
      // Compares decoded characters, not bytes, so a page with two bytes for one character would
      // accept either. For cp1251, byte 0xCF decodes to U+041F, and the converter must return a
      // byte that decodes to U+041F again. A wrong '?' fails, as it decodes to U+003F.
      EXPECT_EQ(table[b], table[got]) << "byte " << b << " U+" << std::hex << table[b];
    }
    EXPECT_EQ(0, codepoint_to_byte(0, page.id));
    for (uint32_t cp = 1; cp < 0x80; ++cp) EXPECT_EQ(cp, codepoint_to_byte(cp, page.id));
    EXPECT_EQ('?', codepoint_to_byte(0x4E00, page.id));  // a CJK ideograph
    EXPECT_EQ('?', codepoint_to_byte(0x1F600, page.id));  // beyond 16 bits
  }
  // These are the characters that Python's table holds at the three bytes replaced in DecodeTable.
  // They must have no byte and no substitute here.
  for (uint32_t cp : {0x0490u, 0x0491u, 0x20ACu}) {
    EXPECT_EQ('?', codepoint_to_byte(cp, TXM_CHARSET_X_MAC_CYRILLIC)) << std::hex << cp;
  }
}

// Outside its characters, windows-1251 has exactly the listed substitutes: the word
// checksums depend on them.
TEST(SingleByteTables, Windows1251HasExactlyItsSubstitutes) {
  std::map<uint32_t, uint8_t> listed;
  // These four control code points keep their own value, although in windows-1251 byte 0x95, for
  // instance, stands for U+2022.
  for (uint32_t cp = 0x95; cp <= 0x98; ++cp) listed[cp] = static_cast<uint8_t>(cp);
  const struct {
    std::vector<uint32_t> code_points;
    char letter;
  } letters[] = {
      {{0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5}, 'A'}, {{0xC7}, 'C'},
      {{0xC8, 0xC9, 0xCA, 0xCB}, 'E'},             {{0xCC, 0xCD, 0xCE, 0xCF}, 'I'},
      {{0xD1}, 'N'},                               {{0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD8}, 'O'},
      {{0xD9, 0xDA, 0xDB, 0xDC}, 'U'},             {{0xDD}, 'Y'},
      {{0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5}, 'a'}, {{0xE7}, 'c'},
      {{0xE8, 0xE9, 0xEA, 0xEB}, 'e'},             {{0xEC, 0xED, 0xEE, 0xEF}, 'i'},
      {{0xF1}, 'n'},                               {{0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF8}, 'o'},
      {{0xF9, 0xFA, 0xFB, 0xFC}, 'u'},             {{0xFD, 0xFF}, 'y'},
  };
  for (const auto& group : letters) {
    for (uint32_t cp : group.code_points) listed[cp] = static_cast<uint8_t>(group.letter);
  }
  listed[0x203C] = '!';
  listed[0x2190] = '<';
  listed[0x2191] = '^';
  listed[0x2192] = '>';
  listed[0x2193] = 'v';
  listed[0x2194] = '-';
  listed[0x2195] = 0xA6;
  listed[0x21A8] = 0xA6;
  // Guards the list itself: 4 controls, 55 letters and 8 symbols. A code point entered twice would
  // collapse in the map and lower the count.
  ASSERT_EQ(67u, listed.size());

  const std::vector<int> table = PythonDecodeTable("cp1251");
  ASSERT_EQ(256u, table.size());
  // The inverse of Python's table, used to tell real characters from substitutes.
  std::map<uint32_t, uint8_t> standard;
  for (int b = 0; b < 256; ++b) {
    if (table[b] >= 0) standard.emplace(static_cast<uint32_t>(table[b]), static_cast<uint8_t>(b));
  }
  std::map<uint32_t, uint8_t> found;
  for (uint32_t cp = 1; cp <= 0xFFFF; ++cp) {
    const uint8_t b = codepoint_to_byte(cp, TXM_CHARSET_WINDOWS_1251);
    // '?' marks a code point without a byte. The question mark itself is in the standard map, so
    // it is not mistaken for a substitute.
    if (standard.count(cp) == 0 && b != '?') found[cp] = b;
  }
  // Map equality catches missing, extra and changed substitutes alike.
  EXPECT_EQ(listed, found);
  EXPECT_EQ(67, filtration::SingleByteSubstituteCount(TXM_CHARSET_WINDOWS_1251));
}

// The result depends on the page as well as the character: U+00E9 is a real character in
// windows-1252 and gives 0xE9, becomes 'e' in windows-1251, and has no substitute in the Mac page.
// With charset 22 even an ASCII letter gives '?'.
TEST(SingleByteTables, SubstitutesFollowTheLookAlikeRule) {
  const struct {
    uint32_t code_point;
    int32_t charset;
    uint8_t byte;
  } cases[] = {
      {0x00E9, TXM_CHARSET_WINDOWS_1251, 'e'},  {0x00E9, TXM_CHARSET_WINDOWS_1252, 0xE9},
      {0x0107, TXM_CHARSET_WINDOWS_1252, 'c'},  {0x1EA0, TXM_CHARSET_WINDOWS_1252, 'A'},
      {0x00E9, TXM_CHARSET_KOI8_R, 'e'},        {0x00AB, TXM_CHARSET_KOI8_R, '<'},
      {0x00BB, TXM_CHARSET_ISO_8859_5, '>'},    {0x00AE, TXM_CHARSET_IBM866, 'R'},
      {0x00B1, TXM_CHARSET_ISO_8859_5, '+'},    {0x00AD, TXM_CHARSET_KOI8_R, '-'},
      {0x2190, TXM_CHARSET_IBM866, '<'},        {0x2193, TXM_CHARSET_KOI8_R, 'v'},
      {0x2192, TXM_CHARSET_WINDOWS_1252, '>'},  {0x203C, TXM_CHARSET_ISO_8859_5, '!'},
      {0x00A9, TXM_CHARSET_ISO_8859_5, 'C'},
      // A heavy box-drawing line to the light one of the code page.
      {0x2501, TXM_CHARSET_IBM866, 0xC4},       {0x2503, TXM_CHARSET_KOI8_R, 0x81},
      {0x00E9, TXM_CHARSET_X_MAC_CYRILLIC, '?'},  {0x0041, 22, '?'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << c.code_point << " in " << std::dec
                                    << c.charset);
    EXPECT_EQ(c.byte, codepoint_to_byte(c.code_point, c.charset));
  }
}

// Two failures are kept apart: empty, malformed or four-byte input gives 0, while a well-formed
// character with no byte in the page gives '?'. For D0 9F the payload bits are 0x10 and 0x1F, so
// the code point is 0x10 * 64 + 0x1F = 0x41F, which is 0xCF in windows-1251.
TEST(SingleByteTables, FirstCharacterOfUtf8Text) {
  const struct {
    const char* text;
    int32_t charset;
    uint8_t byte;
  } cases[] = {
      {"\xC3\xA9", TXM_CHARSET_WINDOWS_1251, 'e'},
      {"\xC3\xA9", TXM_CHARSET_WINDOWS_1252, 0xE9},
      {"\xD0\x9F\xD1\x80", TXM_CHARSET_WINDOWS_1251, 0xCF},  // П of Пр
      {"\xD0\x9F", TXM_CHARSET_KOI8_R, 0xF0},
      {"\xD0\x9F", TXM_CHARSET_IBM866, 0x8F},
      {"\xE2\x80\x99", TXM_CHARSET_WINDOWS_1252, 0x92},  // right single quotation mark
      {"\xE2\x80\x94", TXM_CHARSET_WINDOWS_1251, 0x97},
      {"a", TXM_CHARSET_WINDOWS_1251, 'a'},
      {"", TXM_CHARSET_WINDOWS_1251, 0},
      {"\xD0", TXM_CHARSET_WINDOWS_1251, 0},              // cut
      {"\xD0\x41", TXM_CHARSET_WINDOWS_1251, 0},          // second byte not 10xxxxxx
      {"\xE2\x80\x41", TXM_CHARSET_WINDOWS_1251, 0},      // third byte not 10xxxxxx
      {"\xF0\x9F\x98\x80", TXM_CHARSET_WINDOWS_1251, 0},  // four bytes
      {"\x80", TXM_CHARSET_WINDOWS_1251, 0},              // a lone continuation byte
      {"\xD0\x9F", 22, '?'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(c.byte, utf8_char_to_byte(c.text, c.charset));
  }
  EXPECT_EQ(0, utf8_char_to_byte(nullptr, TXM_CHARSET_WINDOWS_1251));
}

// A count of -1 converts up to the terminator, and other counts limit characters, not bytes: 2
// turns four input bytes into CF F0. Malformed or four-byte sequences stop the conversion and keep
// what came before, whereas U+4E00 becomes '?' and the text goes on.
TEST(SingleByteTables, Utf8TextToWindows1251InPlace) {
  const struct {
    const char* text;
    int64_t count;
    std::string bytes;
  } cases[] = {
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", -1, "\xCF\xF0\xE8\xE2\xE5\xF2"},
      {"caf\xC3\xA9 \xE2\x86\x92 \xC2\xAB\xD1\x91\xC2\xBB", -1, "cafe > \xAB\xB8\xBB"},
      // An emoji ends the conversion; the text after it stays out.
      {"ok\xF0\x9F\x98\x80\xD0\x9F", -1, "ok"},
      {"\xD0\x9F\xD1\x80\xD0\xB8", 2, "\xCF\xF0"},
      {"\xD0\x9F\xD1\x80", 0, ""},
      {"ab\xC3(cd", -1, "ab"},
      {"\xE4\xB8\x80x", -1, "?x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    std::string buffer(c.text);
    buffer.push_back('\0');
    const int64_t n = utf8_to_cp1251_in_place(buffer.data(), c.count);
    EXPECT_EQ(static_cast<int64_t>(c.bytes.size()), n);
    // Reading up to the first zero byte also proves that the shorter result was terminated;
    // otherwise leftover input would show up. With a count of 0 the terminator must land on the
    // first byte.
    EXPECT_EQ(c.bytes, std::string(buffer.c_str()));
  }
  EXPECT_EQ(0, utf8_to_cp1251_in_place(nullptr, -1));
  char empty[1] = {'\0'};
  EXPECT_EQ(0, utf8_to_cp1251_in_place(empty, -1));
}

}  // namespace
