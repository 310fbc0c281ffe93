#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "foundation/charset/double_byte.h"

namespace {

constexpr int32_t kBig5 = 33;
constexpr int32_t kWindows949 = 40;
constexpr int32_t kShiftJis = 105;
constexpr int32_t kGb18030 = 109;
constexpr int32_t kEucJp = 110;
constexpr int32_t kEucKr = 111;

std::string Repeat(const std::string& s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

int32_t Classify(const std::string& text) { return DoubleByteCharset(text.data(), text.size()); }

// Python's CJK codec texts (Debian's libpython3.11-testsuite): the code page each pairs up as.
// GB2312 and GBK text read as GB18030, their superset; the JIS X 0213 texts as the JIS X 0208
// code page they extend.
TEST(DoubleByteCharset, PythonCodecTexts) {
  const std::string folder = "/usr/lib/python3.11/test/cjkencodings/";
  const struct {
    const char* file;
    int32_t expected;
  } cases[] = {
      {"gb2312", kGb18030},    {"gbk", kGb18030},         {"gb18030", kGb18030},
      {"big5", kBig5},         {"shift_jis", kShiftJis},  {"shift_jisx0213", kShiftJis},
      {"euc_jp", kEucJp},      {"euc_jisx0213", kEucJp},  {"euc_kr", kEucKr},
      {"cp949", kWindows949},
      // No high byte at all, or too few pairs to tell.
      {"hz", 0},               {"iso2022_jp", 0},         {"big5hkscs", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::ifstream in(folder + c.file + ".txt", std::ios::binary);
    ASSERT_TRUE(in) << "installed by scripts/setup (libpython3.11-testsuite)";
    std::ostringstream s;
    s << in.rdbuf();
    EXPECT_EQ(c.expected, Classify(s.str()));
  }
}

// Short texts a spammer writes: a few words of each language in its code page.
TEST(DoubleByteCharset, ShortSentences) {
  const struct {
    const char* name;
    std::string text;
    int32_t expected;
  } cases[] = {
      // 您好，欢迎光临！本店今天特价优惠，机会难得，请尽快联系我们。
      {"GB2312", "\xC4\xFA\xBA\xC3\xA3\xAC\xBB\xB6\xD3\xAD\xB9\xE2\xC1\xD9\xA3\xA1\xB1\xBE\xB5\xEA"
                 "\xBD\xF1\xCC\xEC\xCC\xD8\xBC\xDB\xD3\xC5\xBB\xDD\xA3\xAC\xBB\xFA\xBB\xE1\xC4\xD1"
                 "\xB5\xC3\xA3\xAC\xC7\xEB\xBE\xA1\xBF\xEC\xC1\xAA\xCF\xB5\xCE\xD2\xC3\xC7\xA1\xA3",
       kGb18030},
      // 您好，歡迎光臨！本店今天特價優惠，機會難得，請儘快聯繫我們。
      {"Big5", "\xB1\x7A\xA6\x6E\xA1\x41\xC5\x77\xAA\xEF\xA5\xFA\xC1\x7B\xA1\x49\xA5\xBB\xA9\xB1"
               "\xA4\xB5\xA4\xD1\xAF\x53\xBB\xF9\xC0\x75\xB4\x66\xA1\x41\xBE\xF7\xB7\x7C\xC3\xF8"
               "\xB1\x6F\xA1\x41\xBD\xD0\xBE\xA8\xA7\xD6\xC1\x70\xC3\xB4\xA7\xDA\xAD\xCC\xA1\x43",
       kBig5},
      // こんにちは、本日限りの特別価格です。今すぐご連絡ください。
      {"Shift-JIS", "\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD\x81\x41\x96\x7B\x93\xFA\x8C\xC0\x82"
                    "\xE8\x82\xCC\x93\xC1\x95\xCA\x89\xBF\x8A\x69\x82\xC5\x82\xB7\x81\x42\x8D\xA1"
                    "\x82\xB7\x82\xAE\x82\xB2\x98\x41\x97\x8D\x82\xAD\x82\xBE\x82\xB3\x82\xA2\x81"
                    "\x42",
       kShiftJis},
      // The same Japanese in EUC-JP.
      {"EUC-JP", "\xA4\xB3\xA4\xF3\xA4\xCB\xA4\xC1\xA4\xCF\xA1\xA2\xCB\xDC\xC6\xFC\xB8\xC2\xA4\xEA"
                 "\xA4\xCE\xC6\xC3\xCA\xCC\xB2\xC1\xB3\xCA\xA4\xC7\xA4\xB9\xA1\xA3\xBA\xA3\xA4\xB9"
                 "\xA4\xB0\xA4\xB4\xCF\xA2\xCD\xED\xA4\xAF\xA4\xC0\xA4\xB5\xA4\xA4\xA1\xA3",
       kEucJp},
      // 안녕하세요, 오늘만 특별 할인 가격입니다. 지금 바로 연락 주세요.
      {"EUC-KR", "\xBE\xC8\xB3\xE7\xC7\xCF\xBC\xBC\xBF\xE4, \xBF\xC0\xB4\xC3\xB8\xB8 \xC6\xAF\xBA"
                 "\xB0 \xC7\xD2\xC0\xCE \xB0\xA1\xB0\xDD\xC0\xD4\xB4\xCF\xB4\xD9. \xC1\xF6\xB1\xDD "
                 "\xB9\xD9\xB7\xCE \xBF\xAC\xB6\xF4 \xC1\xD6\xBC\xBC\xBF\xE4.",
       kEucKr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, Classify(c.text));
    // Fifteen characters are too few to tell.
    EXPECT_EQ(0, Classify(c.text.substr(0, 30)));
  }
}

// Single-byte and UTF-8 text never pairs up: it keeps the answers of its own detection.
TEST(DoubleByteCharset, OtherTextsAreNotDoubleByte) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      // Съешь же ещё этих мягких французских булок, да выпей чаю.
      {"windows-1251", "\xD1\xFA\xE5\xF8\xFC \xE6\xE5 \xE5\xF9\xB8 \xFD\xF2\xE8\xF5 \xEC\xFF\xE3"
                       "\xEA\xE8\xF5 \xF4\xF0\xE0\xED\xF6\xF3\xE7\xF1\xEA\xE8\xF5 \xE1\xF3\xEB"
                       "\xEE\xEA, \xE4\xE0 \xE2\xFB\xEF\xE5\xE9 \xF7\xE0\xFE. "},
      {"koi8-r", "\xF3\xDF\xC5\xDB\xD8 \xD6\xC5 \xC5\xDD\xA3 \xDC\xD4\xC9\xC8 \xCD\xD1\xC7\xCB\xC9"
                 "\xC8 \xC6\xD2\xC1\xCE\xC3\xD5\xDA\xD3\xCB\xC9\xC8 \xC2\xD5\xCC\xCF\xCB, \xC4\xC1 "
                 "\xD7\xD9\xD0\xC5\xCA \xDE\xC1\xC0. "},
      {"windows-1252", "Caf\xE9 cr\xE8me, \xE0 bient\xF4t. Gr\xFC\xDF" "e aus M\xFCnchen. "},
      // Words of even length only, which pair up: small letters and capitals.
      {"windows-1251, even words", "\xEC\xE0\xEC\xE0 \xEC\xFB\xEB\xE0 \xF0\xE0\xEC\xF3. \xEE\xEA\xED\xEE \xED\xE0\xF8\xE5 \xF1\xE5\xEB\xEE \xEF\xEE\xEB\xE5 \xF2\xE8\xF5\xEE \xEB\xE5\xF2\xEE \xF0\xE5\xEA\xE0 \xE2\xEE\xE4\xE0 \xF0\xFB\xE1\xE0. "},
      {"windows-1251, even capitals", "\xCC\xC0\xCC\xC0 \xCC\xDB\xCB\xC0 \xD0\xC0\xCC\xD3. \xCE\xCA\xCD\xCE \xCD\xC0\xD8\xC5 \xD1\xC5\xCB\xCE \xCF\xCE\xCB\xC5 \xD2\xC8\xD5\xCE \xCB\xC5\xD2\xCE \xD0\xC5\xCA\xC0 \xC2\xCE\xC4\xC0 \xD0\xDB\xC1\xC0. "},
      // 你好世界，欢迎光临。
      {"UTF-8", "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C\xEF\xBC\x8C\xE6\xAC\xA2\xE8\xBF"
                "\x8E\xE5\x85\x89\xE4\xB8\xB4\xE3\x80\x82"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(0, Classify(Repeat(c.text, 20)));
  }
  EXPECT_EQ(0, DoubleByteCharset(nullptr, 100));
  // The examination ends at a NUL.
  const std::string gb = Repeat("\xC4\xE3\xBA\xC3\xCE\xD2\xC3\xC7", 10);  // 你好我们
  EXPECT_EQ(kGb18030, Classify(gb));
  EXPECT_EQ(0, Classify(std::string("\xCE\xD2\0", 3) + gb));
}

}  // namespace
