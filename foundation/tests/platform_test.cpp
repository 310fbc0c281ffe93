/*
 * Checks conversion between UTF-8 and UTF-16, clock conversions and system error text against
 * fixed expectations. The text tests run malformed input through both modes: the default one
 * succeeds and puts U+FFFD where the input is bad, while kRefuse returns false. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include "foundation/platform/clock.h"
#include "foundation/platform/syserror.h"
#include "foundation/platform/utf.h"

namespace {

struct Utf8Row {
  const char* why;
  std::string in;
  std::u16string replaced;
};

TEST(Utf, Utf8ToUtf16) {
  // The number of U+FFFD marks depends on how far a sequence was valid: E2 82 is a good start cut
  // short and gives one, while in ED A0 80 the second byte cannot follow ED, so the three bytes
  // give one each.
  const Utf8Row rows[] = {
      {"ASCII", "abc", u"abc"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", u"\u00E9\u20AC\U0001F600"},
      {"overlong form", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"truncated at the end", "a\xE2\x82", u"a\uFFFD"},
      {"truncated in the middle", "\xE2\x82z", u"\uFFFDz"},
      {"lone continuation", "\x80", u"\uFFFD"},
      {"embedded NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const Utf8Row& r : rows) {
    std::u16string out;
    EXPECT_TRUE(ZAQUtf8ToUtf16(r.in, out)) << r.why;
    EXPECT_EQ(r.replaced, out) << r.why;
    // The expected text also decides the verdict for kRefuse, so a row whose input really encodes
    // U+FFFD would be taken for malformed.
    bool ascii_or_valid = r.replaced.find(u'\uFFFD') == std::u16string::npos;
    EXPECT_EQ(ascii_or_valid, ZAQUtf8ToUtf16(r.in, out, ZAQUtfMode::kRefuse)) << r.why;
    if (!ascii_or_valid) {
      EXPECT_TRUE(out.empty()) << r.why;
    }
  }
}

TEST(Utf, Utf16ToUtf8) {
  const char16_t lone_high[] = {u'a', 0xD800, u'b'};
  const char16_t lone_low[] = {0xDC00};
  const char16_t high_at_end[] = {u'x', 0xDBFF};
  std::string out;
  EXPECT_TRUE(ZAQUtf16ToUtf8(u"\u00E9\U0001F600", out));
  EXPECT_EQ("\xC3\xA9\xF0\x9F\x98\x80", out);
  // The arrays have no terminator, so each view is given its length.
  for (std::u16string_view bad : {std::u16string_view(lone_high, 3), std::u16string_view(lone_low, 1),
                                  std::u16string_view(high_at_end, 2)}) {
    EXPECT_TRUE(ZAQUtf16ToUtf8(bad, out));
    EXPECT_NE(std::string::npos, out.find("\xEF\xBF\xBD"));
    EXPECT_FALSE(ZAQUtf16ToUtf8(bad, out, ZAQUtfMode::kRefuse));
  }
  EXPECT_EQ(u"round \u0442\u0440\u0438\U0001F600", ZAQToUtf16(ZAQToUtf8(u"round \u0442\u0440\u0438\U0001F600")));
}

TEST(Clock, FileTimeMatchesTheWallClock) {
  uint64_t ft = ZAQGetSystemTimeAsFileTime();
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  // The two clocks are read one after the other, hence the slack of two seconds.
  EXPECT_LE(std::llabs(ZAQFileTimeToUnixSeconds(ft) - now), 2);
  EXPECT_EQ(116444736000000000ULL, ZAQUnixSecondsToFileTime(0));
  EXPECT_EQ(0, ZAQFileTimeToUnixSeconds(116444736000000000ULL));
  uint64_t t1 = ZAQGetTickCount64();
  uint64_t t2 = ZAQGetTickCount64();
  EXPECT_LE(t1, t2) << "monotonic";
}

TEST(SystemError, TextOfAnErrorNumber) {
  EXPECT_EQ(u"No such file or directory", ZAQSystemErrorText(ENOENT));
  // A number with no known meaning still has to give some text.
  EXPECT_FALSE(ZAQSystemErrorText(123456).empty());
}

}  // namespace
