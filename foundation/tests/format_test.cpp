/*
 * Checks how the ZAQFormat family renders printf-style formats as UTF-16 and as narrow text. A
 * table of formats and expected texts covers the wide conversions, and smaller tests cover star
 * widths at the limits of int, narrow formats, and ZAQFormatBounded, which writes into a caller's
 * array. The expectations follow the Windows conventions: an l prefix on an integer means 32 bits,
 * and %s takes the width of the format string. The tests share no state and can run in any order.
 */
#include "foundation/platform/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

namespace {

// The table's initialiser makes the calls, so actual is filled in before the first comparison
// runs. why is printed only for a row that fails.
struct Row {
  const char* why;
  std::u16string actual;
  std::u16string expected;
};

TEST(WideFormat, WindowsConventions) {
  const char16_t* wide = u"wide\u0416";
  const char* narrow = "narrow\xD0\x96";  // UTF-8 for U+0416
  // The number after %lu or %li shows that the conversion used up only its own argument:
  // 4294967295u and 5 must give 4294967295|5. %hu keeps the low 16 bits, so 65537, which is 65536
  // + 1, prints 1. In [%*.*s] with 6, 2 and abcdef, the precision first cuts the text to ab and
  // the width then adds four spaces.
  const Row rows[] = {
      {"%s is wide in a wide format", ZAQFormat(u"[%s]", wide), u"[wide\u0416]"},
      {"%hs is narrow", ZAQFormat(u"[%hs]", narrow), u"[narrow\u0416]"},
      {"%S is narrow in a wide format", ZAQFormat(u"[%S]", narrow), u"[narrow\u0416]"},
      {"%ls and %ws are wide", ZAQFormat(u"%ls%ws", u"a", u"b"), u"ab"},
      {"null strings", ZAQFormat(u"%s %hs", static_cast<const char16_t*>(nullptr),
                                 static_cast<const char*>(nullptr)),
       u"(null) (null)"},
      {"%I64u reads 64 bits", ZAQFormat(u"%I64u", UINT64_C(18446744073709551615)),
       u"18446744073709551615"},
      {"%I64d negative", ZAQFormat(u"%I64d", INT64_C(-9000000000)), u"-9000000000"},
      {"%Iu reads a size", ZAQFormat(u"%Iu", static_cast<size_t>(1) << 40), u"1099511627776"},
      {"%zu reads a size", ZAQFormat(u"%zu", static_cast<size_t>(7)), u"7"},
      {"%lu is 32-bit", ZAQFormat(u"%lu|%d", 4294967295u, 5), u"4294967295|5"},
      {"%li is 32-bit", ZAQFormat(u"%li|%d", -2, 6), u"-2|6"},
      {"%llu is 64-bit", ZAQFormat(u"%llu", 12345678901234ULL), u"12345678901234"},
      {"%hu truncates to 16 bits", ZAQFormat(u"%hu", 65537), u"1"},
      {"%x and %X", ZAQFormat(u"%x %X %#x %o", 255u, 255u, 255u, 8u), u"ff FF 0xff 10"},
      {"width pads on the left", ZAQFormat(u"[%5d]", 42), u"[   42]"},
      {"- pads on the right", ZAQFormat(u"[%-5d]", 42), u"[42   ]"},
      {"0 pads with zeros after the sign", ZAQFormat(u"[%05d]", -42), u"[-0042]"},
      {"precision gives minimum digits", ZAQFormat(u"[%.3d]", 7), u"[007]"},
      {"precision 0 and value 0", ZAQFormat(u"[%.0d]", 0), u"[]"},
      {"+ and space", ZAQFormat(u"%+d % d", 3, 3), u"+3  3"},
      {"* width and precision", ZAQFormat(u"[%*.*s]", 6, 2, u"abcdef"), u"[    ab]"},
      {"negative * width left-aligns", ZAQFormat(u"[%*d]", -4, 1), u"[1   ]"},
      {"string precision limits characters", ZAQFormat(u"[%.3hs]", "abcdef"), u"[abc]"},
      {"string width", ZAQFormat(u"[%-4s|%4hs]", u"ab", "cd"), u"[ab  |  cd]"},
      {"%c is wide, %hc narrow", ZAQFormat(u"%c%hc", u'\u0416', 'x'), u"\u0416x"},
      {"%%", ZAQFormat(u"100%%"), u"100%"},
      {"%p is 16 upper-case digits", ZAQFormat(u"%p", reinterpret_cast<void*>(0xABCDEF)),
       u"0000000000ABCDEF"},
      {"floating point", ZAQFormat(u"%.2f %g %e", 3.14159, 0.5, 1000.0),
       u"3.14 0.5 1.000000e+03"},
      {"%n writes nothing", ZAQFormat(u"a%nb", static_cast<int*>(nullptr)), u"ab"},
      {"a dangling % is kept", ZAQFormat(u"50%"), u"50%"},
      {"unknown conversion is kept", ZAQFormat(u"%y!"), u"%y!"},
      {"astral characters pass from narrow", ZAQFormat(u"%hs", "\xF0\x9F\x98\x80"),
       u"\U0001F600"},
      {"ill-formed UTF-8 is replaced", ZAQFormat(u"%hs", "a\xFFz"), u"a\uFFFDz"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.expected, r.actual) << r.why;
}

// Widths from * are clamped, the most negative one too: one million columns at most.
TEST(WideFormat, ExtremeStarWidths) {
  // INT_MIN has no positive counterpart in int, so flipping its sign would overflow; -INT_MAX is
  // the lowest width that can be flipped.
  for (int width : {INT_MIN, INT_MAX, -INT_MAX}) {
    SCOPED_TRACE(width);
    std::u16string text = ZAQFormat(u"%*d|", width, 7);
    // The bar is counted too, which leaves 999999 units for the field: the 7 and 999998 spaces.
    // This is an ASSERT because front and back need a text that is not empty.
    ASSERT_EQ(1000000u, text.size());
    EXPECT_EQ(width < 0 ? u'7' : u' ', text.front());
    EXPECT_EQ(u'|', text.back());
  }
}

TEST(NarrowFormat, StringWidthsFollowTheFormat) {
  EXPECT_EQ("[narrow]", ZAQFormat("[%s]", "narrow"));
  EXPECT_EQ("[wide\xD0\x96]", ZAQFormat("[%S]", u"wide\u0416"));
  EXPECT_EQ("[wide]", ZAQFormat("[%ls]", u"wide"));
  EXPECT_EQ("[x]", ZAQFormat("[%hs]", "x"));
  EXPECT_EQ("4294967295 18446744073709551615",
            ZAQFormat("%lu %I64u", 4294967295u, UINT64_C(18446744073709551615)));
}

TEST(BoundedFormat, ReportsTextsThatDoNotFit) {
  // Longer than the limit of 4 passed below, so unit 4 can hold a marker that reveals a write past
  // the limit.
  char16_t buffer[8];
  // Exactly fills the units: the whole text, no room for the NUL.
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  EXPECT_EQ(4, ZAQFormatBounded(buffer, 4, u"%s", u"abcd"));
  EXPECT_EQ(std::u16string(u"abcd"), std::u16string(buffer, 4));
  EXPECT_EQ(u'#', buffer[4]);
  // Fits with a NUL.
  EXPECT_EQ(3, ZAQFormatBounded(buffer, 8, u"%d", 123));
  // Reads up to the NUL, so the call must have written one over the d left in unit 3 by abcd.
  EXPECT_EQ(std::u16string(u"123"), std::u16string(buffer));
  // One unit too many: negative, the start is kept.
  EXPECT_EQ(-1, ZAQFormatBounded(buffer, 4, u"%s", u"abcde"));
  EXPECT_EQ(std::u16string(u"abcd"), std::u16string(buffer, 4));
  EXPECT_EQ(u'#', buffer[4]);
  char narrow[4];
  EXPECT_EQ(-1, ZAQFormatBounded(narrow, sizeof narrow, "%s", "toolong"));
  EXPECT_EQ(2, ZAQFormatBounded(narrow, sizeof narrow, "%d", 42));
  EXPECT_STREQ("42", narrow);
}

}  // namespace
