/*
 * Table-driven checks of the UTF-8 helpers and of the host name conversion. The helpers are tested
 * from the bottom up: decoding, sequence length and encoding first, then the class tests and case
 * mapping that build on them, then the walks over whole buffers. Malformed and cut sequences
 * appear throughout, because each helper has its own fixed answer for them. The IDN tests share a
 * fixture that counts live allocations, so failing conversions are checked for leaks too.
 */
#include "plugins/txmorph/utf8_ops.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <unicode/uchar.h>

#include "foundation/core/memory.h"
#include "foundation/tests/tracking_allocator.h"

namespace {

using namespace txmorph;

// The value is one 16-bit unit. Overlong forms, encoded surrogates, stray continuation bytes and
// five-byte forms must all give kMalformed instead of a number.
TEST(Utf8DecodeTest, Values) {
  const struct {
    const char* bytes;
    uint16_t value;
  } cases[] = {
      {"A", 0x41},
      {"\x7F", 0x7F},
      {"\xD0\x81", 0x0401},
      {"\xC2\xA0", 0x00A0},
      {"\xE1\x80\x80", 0x1000},
      {"\xE2\x82\xAC", 0x20AC},  // through ICU: lead E2 is on the direct path, € is
      {"\xE0\xA4\x85", 0x0905},
      {"\xEF\xBC\xA1", 0xFF21},
      {"\xF0\x9F\x98\x80", 0xF600},  // U+1F600: its low 16 bits
      {"\x80", kMalformed},
      {"\xC0\x80", kMalformed},
      {"\xC1\xBF", kMalformed},
      {"\xE0\x80\x80", kMalformed},
      {"\xED\xA0\x80", kMalformed},  // a surrogate
      {"\xF8\x88\x80\x80\x80", kMalformed},
      {"\xD0", kMalformed},  // cut by the NUL
      {"\xE1\x80", kMalformed},
      {"\xFF", kMalformed},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value, Utf8Decode(c.bytes)) << c.bytes;
}

// The length comes from the lead byte alone, valid or not: C0 gives 2 although no valid sequence
// starts with it. Stray continuation bytes, FE and FF give 1, so a walk over bad text still moves
// forward.
TEST(Utf8CharLengthTest, FromTheLeadByte) {
  const struct {
    unsigned char lead;
    int length;
  } cases[] = {{0x00, 1}, {0x41, 1}, {0x80, 1}, {0xBF, 1}, {0xC0, 2}, {0xDF, 2},
               {0xE0, 3}, {0xEF, 3}, {0xF0, 4}, {0xF7, 4}, {0xF8, 5}, {0xFB, 5},
               {0xFC, 6}, {0xFD, 6}, {0xFE, 1}, {0xFF, 1}};
  for (const auto& c : cases) {
    const char bytes[2] = {static_cast<char>(c.lead), 0};
    EXPECT_EQ(c.length, Utf8CharLength(bytes)) << int(c.lead);
  }
}

TEST(Utf8EncodeTest, UnitsAndSurrogates) {
  // Utf8Encode tells ICU the buffer holds five bytes, so nothing smaller may be passed.
  char buffer[5];
  EXPECT_EQ(1, Utf8Encode(buffer, u'a'));
  EXPECT_STREQ("a", buffer);
  EXPECT_EQ(2, Utf8Encode(buffer, 0x042F));
  EXPECT_STREQ("\xD0\xAF", buffer);
  EXPECT_EQ(3, Utf8Encode(buffer, 0x20AC));
  EXPECT_STREQ("\xE2\x82\xAC", buffer);
  // Half of a surrogate pair has no UTF-8 form of its own, so nothing is encoded and the length is
  // 0.
  EXPECT_EQ(0, Utf8Encode(buffer, 0xD800));
  EXPECT_EQ(0, Utf8Encode(buffer, 0xDFFF));
}

// One row per character: the answer of each class test.
TEST(Utf8ClassTest, Table) {
  struct Row {
    const char* bytes;
    // The rows fill these fields by position, so a new class needs its column at the same place in
    // every row.
    bool upper, lower, digit, punct_sym, cntrl, xdigit, alpha, alnum, graph, print, space,
        cyrillic, non_latin;
  };
  // The rows sit on the edges of the hand-written ranges. U+0523 is the last value counted as
  // Cyrillic and U+0531 starts the open non-Latin range, so the letter U+0524 between them is in
  // neither. ICU's rules also show: U+2028 is control, printable and space at once, and the
  // full-width F is a hex digit.
  const Row rows[] = {
      // bytes            up lo dg ps ct xd al an gr pr sp cy nl
      {"A",               1, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0},
      {"g",               0, 1, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0},
      {"7",               0, 0, 1, 0, 0, 1, 0, 1, 1, 1, 0, 0, 0},
      {"!",               0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0},
      {"+",               0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0},
      {" ",               0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0},
      {"\t",              0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0},
      {"\xD0\x81",        1, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 1, 1},  // Ё
      {"\xD1\x8F",        0, 1, 0, 0, 0, 0, 1, 1, 1, 1, 0, 1, 1},  // я
      {"\xD0\x80",        1, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 1, 1},  // U+0400
      {"\xD4\xA3",        0, 1, 0, 0, 0, 0, 1, 1, 1, 1, 0, 1, 1},  // U+0523
      {"\xD4\xA4",        1, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0},  // U+0524
      {"\xD4\xB0",        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // U+0530 unassigned
      {"\xD4\xB1",        1, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 1},  // U+0531 Armenian
      {"\xCE\xB1",        0, 1, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 1},  // Greek alpha
      {"\xE4\xB8\xAD",    0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 1},  // CJK
      {"\xC3\xA9",        0, 1, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0},  // é
      {"\xE2\x82\xAC",    0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0},  // €
      {"\xC2\xAB",        0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0},  // «
      {"\xD9\xA3",        0, 0, 1, 0, 0, 1, 0, 1, 1, 1, 0, 0, 0},  // Arabic-Indic 3
      {"\xEF\xBC\xA6",    1, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 1},  // full-width F
      {"\xE2\x80\xA8",    0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0},  // line separator
      {"\xC2\x85",        0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0},  // NEL
      {"\xE2\x80\x8B",    0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},  // zero width space, Cf
      {"\xFF",            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // malformed
      {"\xC0\x80",        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Row& r : rows) {
    // Names the failing row, since the expectations below print only the two booleans.
    SCOPED_TRACE(::testing::PrintToString(std::string(r.bytes)));
    EXPECT_EQ(r.upper, IsUpper(r.bytes));
    EXPECT_EQ(r.lower, IsLower(r.bytes));
    EXPECT_EQ(r.digit, IsDigit(r.bytes));
    EXPECT_EQ(r.punct_sym, IsPunctOrSymbol(r.bytes));
    EXPECT_EQ(r.cntrl, IsCntrl(r.bytes));
    EXPECT_EQ(r.xdigit, IsXDigit(r.bytes));
    EXPECT_EQ(r.alpha, IsAlpha(r.bytes));
    EXPECT_EQ(r.alnum, IsAlnum(r.bytes));
    EXPECT_EQ(r.graph, IsGraph(r.bytes));
    EXPECT_EQ(r.print, IsPrint(r.bytes));
    EXPECT_EQ(r.space, IsSpace(r.bytes));
    EXPECT_EQ(r.cyrillic, IsCyrillic(r.bytes));
    EXPECT_EQ(r.non_latin, IsNonLatinLetter(r.bytes));
  }
}

TEST(Utf8CaseTest, InPlace) {
  // lower picks ToLower or ToUpper. changed is the expected return value, which is false whenever
  // the buffer has to stay as it was, including when the mapped character would need a different
  // number of bytes.
  const struct {
    const char* before;
    bool lower;
    bool changed;
    const char* after;
  } cases[] = {
      {"\xD0\x81", true, true, "\xD1\x91"},   // Ё -> ё
      {"\xD1\x91", false, true, "\xD0\x81"},  // ё -> Ё
      {"A", true, true, "a"},
      {"a", true, false, "a"},
      {"a", false, true, "A"},
      {"1", false, false, "1"},
      {"\xC4\xB0", true, false, "\xC4\xB0"},  // İ: lower case is one byte
      {"\xC4\xB1", false, false, "\xC4\xB1"},  // ı: upper case is one byte
      {"\xC3\x89", true, true, "\xC3\xA9"},    // É -> é
      {"\xE1\xBA\x9E", true, false, "\xE1\xBA\x9E"},  // ẞ -> ß changes the length
      {"\xF0\x90\x90\x80", true, false, "\xF0\x90\x90\x80"},  // Deseret: two units
      {"\xFF", true, false, "\xFF"},
      {"\xD0", true, false, "\xD0"},  // cut by the NUL
  };
  for (const auto& c : cases) {
    // The longest row has four bytes, so the copy and its NUL fit, and the zero fill ends the
    // string after an in-place change.
    char buffer[8] = {};
    std::strcpy(buffer, c.before);
    const bool changed = c.lower ? ToLower(buffer) : ToUpper(buffer);
    EXPECT_EQ(c.changed, changed) << c.before;
    EXPECT_STREQ(c.after, buffer) << c.before;
  }
}

// Every ASCII byte maps and is classed as ICU maps and classes it.
TEST(Utf8CaseTest, AsciiAgreesWithIcu) {
  // The ASCII branches in the case functions bypass ICU, so all 128 values are compared with it,
  // NUL included.
  for (int b = 0; b < 0x80; ++b) {
    for (bool lower : {true, false}) {
      char buffer[2] = {static_cast<char>(b), '\0'};
      const UChar32 mapped = lower ? u_tolower(b) : u_toupper(b);
      // The return value says whether the byte changed, not whether it is a letter: 'a' to lower
      // case gives false.
      EXPECT_EQ(mapped != b, lower ? ToLower(buffer) : ToUpper(buffer)) << b;
      EXPECT_EQ(mapped, static_cast<unsigned char>(buffer[0])) << b;
    }
    const char one[2] = {static_cast<char>(b), '\0'};
    EXPECT_EQ(u_islower(b) != 0, IsLower(one)) << b;
    EXPECT_EQ(u_isupper(b) != 0, IsUpper(one)) << b;
  }
}

TEST(Utf8WalkTest, CountAndSkip) {
  const char text[] = "\xD0\x90\xD0";  // one whole character, then a cut one
  EXPECT_EQ(1u, Utf8CountChars(text, 3));
  // The lone D0 still announces two bytes, so the position becomes 2 + 2 = 4, past the length of
  // 3. Counting leaves such a sequence out, skipping steps over it.
  EXPECT_EQ(text + 4, Utf8SkipChars(text, 3, 2));
  // After two steps position 4 is no longer below 3, so a third step has nowhere to start.
  EXPECT_EQ(nullptr, Utf8SkipChars(text, 3, 3));
  EXPECT_EQ(text, Utf8SkipChars(text, 3, 0));
  EXPECT_EQ(text + 2, Utf8SkipChars(text, 3, 1));

  const char mixed[] = "a\xD0\xAF\xE2\x82\xAC\xF0\x9F\x98\x80\x80z";
  // The characters take 1, 2, 3 and 4 bytes, then come a stray continuation byte counted as one
  // character and "z": six in twelve bytes.
  EXPECT_EQ(6u, Utf8CountChars(mixed, sizeof(mixed) - 1));
  EXPECT_EQ(0u, Utf8CountChars(mixed, 0));
  EXPECT_EQ(0u, Utf8CountChars(nullptr, 5));
  // 1 + 2 + 3 + 4 bytes lie before the stray byte.
  EXPECT_EQ(mixed + 10, Utf8SkipChars(mixed, sizeof(mixed) - 1, 4));
  EXPECT_EQ(nullptr, Utf8SkipChars(nullptr, 3, 1));

  // Long ASCII runs are counted a word at a time: a sequence at every offset of them, whole
  // or cut by the end.
  for (size_t before = 0; before < 20; ++before) {
    const std::string ascii(before, 'x');
    const std::string whole = ascii + "\xD0\xAF" + std::string(11, 'y') + "\xBF";
    // One for the two-byte letter, eleven for the run of y and one for the stray BF make 13.
    EXPECT_EQ(before + 13, Utf8CountChars(whole.data(), whole.size())) << before;
    // E2 announces three bytes and two are there, so only the ASCII part is counted.
    const std::string cut = ascii + "\xE2\x82";
    EXPECT_EQ(before, Utf8CountChars(cut.data(), cut.size())) << before;
  }
}

TEST(Utf8WalkTest, HasNonLatinLetter) {
  EXPECT_FALSE(HasNonLatinLetter("plain ascii 123", 15));
  EXPECT_FALSE(HasNonLatinLetter("caf\xC3\xA9", 5));
  EXPECT_TRUE(HasNonLatinLetter("paypa\xD0\xB0", 7));  // Cyrillic а
  EXPECT_TRUE(HasNonLatinLetter("x\xE4\xB8\xAD", 4));
  // A last sequence cut by the length is not examined.
  EXPECT_FALSE(HasNonLatinLetter("paypa\xD0\xB0", 6));
  EXPECT_FALSE(HasNonLatinLetter("\xD0\xB0", 0));
  EXPECT_FALSE(HasNonLatinLetter(nullptr, 4));
  // Cyrillic symbols that are no letters.
  EXPECT_FALSE(HasNonLatinLetter("\xD2\x82", 2));  // U+0482 ҂
}

// Every IDN test gets a fresh allocator, and teardown expects nothing left allocated, also after
// conversions that fail.
class IdnTest : public ::testing::Test {
 protected:
  TrackingAllocator allocator_;
  void TearDown() override { EXPECT_EQ(0u, allocator_.live()); }
};

TEST_F(IdnTest, ToAscii) {
  // Some literals are split in two because a hex escape takes in as many hex digits as follow:
  // without the break the "c" of "cher" would join \xBC.
  const struct {
    const char* name;
    const char* ascii;
  } cases[] = {
      {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84",
       "xn--e1afmkfd.xn--p1ai"},  // пример.рф
      {"b\xC3\xBC" "cher.de", "xn--bcher-kva.de"},
      {"Stra\xC3\x9F" "e.de", "strasse.de"},
      {"\xC3\x84\xC3\x96\xC3\x9C.com", "xn--4ca0bs.com"},
      // All-ASCII labels skip the name preparation (RFC 3490 step 3).
      {"Example.COM", "Example.COM"},
  };
  for (const auto& c : cases) {
    char out[64];
    const int n = IdnToAscii(allocator_.record(), c.name, static_cast<int>(std::strlen(c.name)),
                             out, sizeof(out));
    EXPECT_EQ(static_cast<int>(std::strlen(c.ascii)), n) << c.name;
    // Built from the returned length, so the comparison does not rely on a NUL in out; a result of
    // 0 gives an empty string.
    EXPECT_EQ(std::string(c.ascii), std::string(out, n > 0 ? n : 0)) << c.name;
  }
}

TEST_F(IdnTest, SmallOutputReportsTheFullLength) {
  const char name[] = "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84";
  char out[8] = {};
  const int n = IdnToAscii(allocator_.record(), name, -1, out, 5);
  // 12 characters for the first label, 1 for the dot and 8 for the second, although only five
  // bytes fit.
  EXPECT_EQ(21, n);
  // All five bytes hold name characters, so a truncated output has no terminator.
  EXPECT_EQ("xn--e", std::string(out, 5));
  // No buffer and size 0 is the way to ask for the needed length first.
  EXPECT_EQ(21, IdnToAscii(allocator_.record(), name, -1, nullptr, 0));
}

TEST_F(IdnTest, Failures) {
  // One character over the limit of 63 for a label.
  const std::string long_label = std::string(64, 'a') + ".com";
  std::string long_name;
  // 30 times 10 is 300 characters. Each label has only nine, so it is the total length that is
  // refused.
  for (int i = 0; i < 30; ++i) long_name += "abcdefghi.";
  // The rows keep pointers into the two strings above, which must not change while the table is in
  // use.
  const struct {
    const char* what;
    const char* name;
    int length;
  } cases[] = {
      {"label over 63", long_label.c_str(), static_cast<int>(long_label.size())},
      {"name over 255", long_name.c_str(), static_cast<int>(long_name.size())},
      {"empty", "", 0},
      {"ill-formed UTF-8", "ab\xFF.com", 7},
      {"prohibited character", "a\xE2\x80\xA8" "b.com", 8},
      {"null name", nullptr, 3},
      {"bad length", "abc", -2},
  };
  for (const auto& c : cases) {
    char out[300];
    EXPECT_EQ(0, IdnToAscii(allocator_.record(), c.name, c.length, out, sizeof(out))) << c.what;
  }
}

// Failing at different points matters because a buffer obtained before the failure must still be
// given back, which the fixture's teardown checks.
TEST_F(IdnTest, NoMemory) {
  char out[64];
  allocator_.FailAfter(0);
  EXPECT_EQ(0, IdnToAscii(allocator_.record(), "b\xC3\xBC" "cher.de", 10, out, sizeof(out)));
  allocator_.FailAfter(1);
  EXPECT_EQ(0, IdnToAscii(allocator_.record(), "b\xC3\xBC" "cher.de", 10, out, sizeof(out)));
}

}  // namespace
