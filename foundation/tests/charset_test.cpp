#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/charset/convert.h"
#include "foundation/charset/cp_tables.h"
#include "foundation/platform/utf.h"
#include "foundation/tests/failing_allocator.h"
#include "foundation/tests/log_capture.h"
#include "foundation/tests/tracking_allocator.h"
#include "host/loader/loader_context.h"

namespace {

// One pangram in each code page, as Python's codecs encode it.
const char kUtf8[] = "Съешь же ещё этих мягких французских булок, да выпей чаю. ЁЖ";
struct Encoded {
  int32_t id;
  const char* bytes;
} const kPangram[] = {
    {TXM_CHARSET_WINDOWS_1251,
     "\xD1\xFA\xE5\xF8\xFC\x20\xE6\xE5\x20\xE5\xF9\xB8\x20\xFD\xF2\xE8\xF5\x20\xEC\xFF\xE3\xEA\xE8"
     "\xF5\x20\xF4\xF0\xE0\xED\xF6\xF3\xE7\xF1\xEA\xE8\xF5\x20\xE1\xF3\xEB\xEE\xEA\x2C\x20\xE4\xE0"
     "\x20\xE2\xFB\xEF\xE5\xE9\x20\xF7\xE0\xFE\x2E\x20\xA8\xC6"},
    {TXM_CHARSET_KOI8_R,
     "\xF3\xDF\xC5\xDB\xD8\x20\xD6\xC5\x20\xC5\xDD\xA3\x20\xDC\xD4\xC9\xC8\x20\xCD\xD1\xC7\xCB\xC9"
     "\xC8\x20\xC6\xD2\xC1\xCE\xC3\xD5\xDA\xD3\xCB\xC9\xC8\x20\xC2\xD5\xCC\xCF\xCB\x2C\x20\xC4\xC1"
     "\x20\xD7\xD9\xD0\xC5\xCA\x20\xDE\xC1\xC0\x2E\x20\xB3\xF6"},
    {TXM_CHARSET_IBM866,
     "\x91\xEA\xA5\xE8\xEC\x20\xA6\xA5\x20\xA5\xE9\xF1\x20\xED\xE2\xA8\xE5\x20\xAC\xEF\xA3\xAA\xA8"
     "\xE5\x20\xE4\xE0\xA0\xAD\xE6\xE3\xA7\xE1\xAA\xA8\xE5\x20\xA1\xE3\xAB\xAE\xAA\x2C\x20\xA4\xA0"
     "\x20\xA2\xEB\xAF\xA5\xA9\x20\xE7\xA0\xEE\x2E\x20\xF0\x86"},
    {TXM_CHARSET_ISO_8859_5,
     "\xC1\xEA\xD5\xE8\xEC\x20\xD6\xD5\x20\xD5\xE9\xF1\x20\xED\xE2\xD8\xE5\x20\xDC\xEF\xD3\xDA\xD8"
     "\xE5\x20\xE4\xE0\xD0\xDD\xE6\xE3\xD7\xE1\xDA\xD8\xE5\x20\xD1\xE3\xDB\xDE\xDA\x2C\x20\xD4\xD0"
     "\x20\xD2\xEB\xDF\xD5\xD9\x20\xE7\xD0\xEE\x2E\x20\xA1\xB6"},
    {TXM_CHARSET_X_MAC_CYRILLIC,
     "\x91\xFA\xE5\xF8\xFC\x20\xE6\xE5\x20\xE5\xF9\xDE\x20\xFD\xF2\xE8\xF5\x20\xEC\xDF\xE3\xEA\xE8"
     "\xF5\x20\xF4\xF0\xE0\xED\xF6\xF3\xE7\xF1\xEA\xE8\xF5\x20\xE1\xF3\xEB\xEE\xEA\x2C\x20\xE4\xE0"
     "\x20\xE2\xFB\xEF\xE5\xE9\x20\xF7\xE0\xFE\x2E\x20\xDD\x86"},
};
constexpr int32_t kCyrillicPages[] = {TXM_CHARSET_KOI8_R, TXM_CHARSET_IBM866,
                                      TXM_CHARSET_X_MAC_CYRILLIC, TXM_CHARSET_ISO_8859_5};

std::string ByTable(std::string text, int32_t from, int32_t to) {
  int64_t n = ConvertByTable(text.data(), static_cast<int64_t>(text.size()), from, to);
  return text.substr(0, static_cast<size_t>(n));
}

TEST(CharsetTables, ComposedPairsGoThroughWindows1251) {
  // koi8-r to ibm866 is, byte for byte, koi8-r -> 1251 followed by 1251 -> ibm866.
  const uint8_t* koi_to_1251 = CharsetByteTable(TXM_CHARSET_KOI8_R, TXM_CHARSET_WINDOWS_1251);
  const uint8_t* to_866 = CharsetByteTable(TXM_CHARSET_WINDOWS_1251, TXM_CHARSET_IBM866);
  std::string all(256, '\0');
  for (int b = 0; b < 256; ++b) all[b] = static_cast<char>(b);
  std::string got = ByTable(all.substr(1), TXM_CHARSET_KOI8_R, TXM_CHARSET_IBM866);
  ASSERT_EQ(got.size(), 255u);
  for (int b = 1; b < 256; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(static_cast<uint8_t>(got[b - 1]), to_866[koi_to_1251[b]]);
  }
  EXPECT_EQ(koi_to_1251[0x80], 0x2D);
  EXPECT_EQ(to_866[0xA6], 0xB3);
  EXPECT_EQ(ByTable("\xF0\xD2\xC9\xD7\xC5\xD4", TXM_CHARSET_KOI8_R, TXM_CHARSET_IBM866),
            "\x8F\xE0\xA8\xA2\xA5\xE2");  // "Привет"
  // Every composed pair, and the same table on a second use.
  for (int32_t from : kCyrillicPages) {
    for (int32_t to : kCyrillicPages) {
      if (from == to) continue;
      const uint8_t* composed = CharsetByteTable(from, to);
      EXPECT_EQ(composed, CharsetByteTable(from, to));
      const uint8_t* a = CharsetByteTable(from, TXM_CHARSET_WINDOWS_1251);
      const uint8_t* b = CharsetByteTable(TXM_CHARSET_WINDOWS_1251, to);
      for (int i = 0; i < 256; ++i) ASSERT_EQ(composed[i], b[a[i]]) << from << " " << to;
    }
  }
}

TEST(CharsetTables, EveryPairCarriesCyrillicText) {
  for (const Encoded& from : kPangram) {
    for (const Encoded& to : kPangram) {
      SCOPED_TRACE(std::to_string(from.id) + " -> " + std::to_string(to.id));
      EXPECT_EQ(ByTable(from.bytes, from.id, to.id), to.bytes);
    }
    SCOPED_TRACE(from.id);
    EXPECT_EQ(ByTable(kUtf8, TXM_CHARSET_UTF_8, from.id), from.bytes);
  }
}

TEST(CharsetTables, PairsWithoutATableKeepTheBytes) {
  std::string high;
  for (int b = 0x80; b < 0x100; ++b) high += static_cast<char>(b);
  EXPECT_EQ(ByTable(high, TXM_CHARSET_WINDOWS_1252, TXM_CHARSET_WINDOWS_1251), high);
  EXPECT_EQ(ByTable(high, TXM_CHARSET_WINDOWS_1251, TXM_CHARSET_WINDOWS_1252), high);
  EXPECT_EQ(ByTable(high, TXM_CHARSET_KOI8_R, TXM_CHARSET_KOI8_R), high);
  // ASCII is the identity in every table.
  std::string ascii;
  for (int b = 1; b < 0x80; ++b) ascii += static_cast<char>(b);
  for (int32_t from : kCyrillicPages) {
    EXPECT_EQ(ByTable(ascii, from, TXM_CHARSET_WINDOWS_1251), ascii);
    EXPECT_EQ(ByTable(ascii, TXM_CHARSET_WINDOWS_1251, from), ascii);
  }
  // A destination of UTF-8 is not a table conversion.
  EXPECT_EQ(ConvertByTable(high.data(), 4, TXM_CHARSET_KOI8_R, TXM_CHARSET_UTF_8), 0);
  std::string measured = "ab\xC1";
  EXPECT_EQ(ConvertByTable(measured.data(), -1, TXM_CHARSET_KOI8_R, TXM_CHARSET_WINDOWS_1251),
            3);
  EXPECT_EQ(measured, "ab\xE0");
}

TEST(CharsetTables, ReverseTablesUseLookAlikes) {
  struct Case {
    const char* why;
    int32_t target;
    const char* utf8;
    const char* expected;
  } cases[] = {
      {"accented Latin to plain letters", TXM_CHARSET_KOI8_R, "ÀÁÂÃÄÅÇÈÉÑÒØÙÝàçéñøüýÿ",
       "AAAAAACEENOOUYacenouyy"},
      {"letters without a plain form", TXM_CHARSET_IBM866, "ÆßÐÞ×", "?????"},
      {"windows-1252 keeps its own letters", TXM_CHARSET_WINDOWS_1252, "éÿÆ", "\xE9\xFF\xC6"},
      {"windows-1252 plain letters beyond Latin-1", TXM_CHARSET_WINDOWS_1252, "ŁąĆěğıŽṡ",
       "LaCegi\x8Es"},
      {"only windows-1252 flattens U+0100 on", TXM_CHARSET_WINDOWS_1251, "Łą", "??"},
      {"arrows", TXM_CHARSET_ISO_8859_5, "←→↑↓", "<>^v"},
      {"guillemets where the target lacks them", TXM_CHARSET_KOI8_R, "«»", "<>"},
      {"guillemets where the target has them", TXM_CHARSET_WINDOWS_1251, "«»", "\xAB\xBB"},
      {"the target's own symbols", TXM_CHARSET_WINDOWS_1251, "€№", "\x88\xB9"},
      {"missing Cyrillic letters", TXM_CHARSET_KOI8_R, "ЇіЄ", "IiE"},
      {"everything else", TXM_CHARSET_X_MAC_CYRILLIC, "中\xEF\xBF\xBD", "??"},
      {"a target outside the six", TXM_CHARSET_US_ASCII, "ab", "??"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(ByTable(c.utf8, TXM_CHARSET_UTF_8, c.target), c.expected);
  }
}

TEST(CharsetTables, Utf8DecodingStopsAtWhatItCannotRead) {
  struct Case {
    const char* why;
    std::string in;
    std::string expected;
  } cases[] = {
      {"four-byte sequence", "ab\xF0\x9F\x98\x80" "cd", "ab"},
      {"missing continuation", "a\xD0" "b", "a"},
      {"continuation as a lead byte", "a\x80" "b", "a"},
      {"NUL inside the length", std::string("a\0b", 3), "a"},
      {"three-byte form", "€x", "\x88x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(ByTable(c.in, TXM_CHARSET_UTF_8, TXM_CHARSET_WINDOWS_1251), c.expected);
  }
  // The length bounds the bytes: a sequence cut by it is not completed from beyond it.
  std::vector<char> buffer = {'a', '\xD0', '\x9F', '\x80'};
  EXPECT_EQ(Utf8ToSingleByteInPlace(buffer.data(), 2, TXM_CHARSET_WINDOWS_1251), 1);
  EXPECT_EQ(buffer[0], 'a');
  EXPECT_EQ(buffer[1], '\0');
  EXPECT_EQ(Utf8ToSingleByteInPlace(nullptr, 3, TXM_CHARSET_WINDOWS_1251), 0);
  char empty[1] = {0};
  EXPECT_EQ(Utf8ToSingleByteInPlace(empty, -1, TXM_CHARSET_WINDOWS_1251), 0);
}

TEST(CharsetTables, LowerCaseCp1251) {
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  std::string lowered = all;
  EXPECT_EQ(LowerCaseCp1251(lowered.data()), lowered.data());
  for (int b = 1; b < 256; ++b) {
    SCOPED_TRACE(b);
    int expected = (b >= 'A' && b <= 'Z') || (b >= 0xC0 && b <= 0xDF) ? b + 0x20
                   : b == 0xA8                                        ? 0xB8
                                                                      : b;
    EXPECT_EQ(static_cast<uint8_t>(lowered[b - 1]), expected);
  }
  EXPECT_EQ(LowerCaseCp1251(nullptr), nullptr);
}

TEST(CharsetTables, Utf16ToUtf8Lengths) {
  struct Case {
    const char* why;
    std::u16string units;
    size_t extra_bytes;
    obx::result_t result;
    size_t length;
  } cases[] = {
      {"ASCII, two- and three-byte units", u"a\u00E9\u20AC", 0, obx::errors::kOk, 6},
      {"a pair is four bytes", u"\U0001F600", 0, obx::errors::kOk, 4},
      {"lone low surrogate", std::u16string(1, char16_t(0xDC00)), 0, obx::errors::kOk, 3},
      {"high surrogate before a letter", std::u16string{char16_t(0xD800), u'a'}, 0,
       obx::errors::kOk, 4},
      {"high surrogate at the end", std::u16string{u'a', char16_t(0xD800)}, 0,
       obx::errors::kInvalidArgument, 0},
      {"odd byte ignored", u"ab", 1, obx::errors::kOk, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<unsigned char> bytes(c.units.size() * 2 + c.extra_bytes, 0x41);
    std::memcpy(bytes.data(), c.units.data(), c.units.size() * 2);
    size_t length = 99;
    EXPECT_EQ(obx::Utf16ToUtf8Length(bytes.data(), bytes.data() + bytes.size(), &length),
              c.result);
    if (c.result != obx::errors::kOk) continue;
    EXPECT_EQ(length, c.length);
    std::string out(length, '\0');
    EXPECT_EQ(obx::Utf16ToUtf8(c.units.data(), c.units.size(), out.data()), length);
    if (c.units == u"a\u00E9\u20AC" || c.units == u"\U0001F600") {
      EXPECT_EQ(ZAQToUtf16(out), c.units);
    }
  }
}

// The conversions through the plug-in run against the real txmorph library.
class CharsetPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    host::LoaderContextSettings settings;
    settings.libraries.push_back({kLibraryIdTxMorph, ZAQToUtf16(ZAQ_TXMORPH_LIBRARY)});
    context_.reset(host::MakeLoaderContext(allocator_.record(), settings));
    ASSERT_TRUE(context_);
    ASSERT_TRUE(context_.Load(kLibraryIdTxMorph));
    empty_.reset(host::MakeLoaderContext(allocator_.record(), host::LoaderContextSettings{}));
    ASSERT_TRUE(empty_);
  }
  TEStringA Text(const char* text) { return TEStringA(allocator_.record(), text); }
  static std::string Str(const TEStringA& s) { return std::string(s.c_str(), s.size()); }
  static bool Logged(LogCapture& log, const std::u16string& start) {
    for (const auto& line : log.lines()) {
      if (line.text.rfind(start, 0) == 0) return true;
    }
    return false;
  }

  TrackingAllocator allocator_;
  host::LoaderContextOwner context_;
  host::LoaderContextOwner empty_;
};

TEST_F(CharsetPlugin, CharsetNumbersByName) {
  LogCapture log;
  EXPECT_EQ(CPname2i(context_.get(), "KOI8-R"), TXM_CHARSET_KOI8_R);
  EXPECT_EQ(CPname2i(context_.get(), "windows-1251"), TXM_CHARSET_WINDOWS_1251);
  EXPECT_EQ(CPname2i(context_.get(), "utf-8"), TXM_CHARSET_UTF_8);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(CPname2i(context_.get(), "no-such-charset"), 0);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text, u"CPname2i: unknown codepage name: no-such-charset");
  EXPECT_EQ(CPname2i(context_.get(), ""), 0);
  EXPECT_EQ(CPname2i(context_.get(), nullptr), 0);
  EXPECT_EQ(CPname2i(nullptr, "koi8-r"), 0);
  EXPECT_EQ(CPname2i(empty_.get(), "koi8-r"), 0);
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(CharsetPlugin, ConvertsThroughThePlugin) {
  for (const Encoded& e : kPangram) {
    SCOPED_TRACE(e.id);
    TEStringA source = Text(e.bytes);
    TEStringA out = Text("old");
    uint32_t error = 77;
    ASSERT_TRUE(ConvertCharset(context_.get(), source, e.id, out, TXM_CHARSET_UTF_8, false,
                               &error));
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(Str(out), kUtf8);
    EXPECT_EQ(out.allocator(), allocator_.record());
    TEStringA back = Text("");
    ASSERT_TRUE(ConvertCharset(context_.get(), out, TXM_CHARSET_UTF_8, back, e.id, false, &error));
    EXPECT_EQ(Str(back), e.bytes);
  }
  // Equal numbers copy the text.
  TEStringA source = Text("\xC1\xC2");
  TEStringA out = Text("old");
  uint32_t error = 77;
  EXPECT_TRUE(ConvertCharset(context_.get(), source, 13, out, 13, false, &error));
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(Str(out), "\xC1\xC2");
}

TEST_F(CharsetPlugin, StrictAndLenientModes) {
  // A character the conversion cannot carry (here a byte that is not UTF-8) makes the
  // plug-in report a substitution; strict mode then fails with error 0.
  TEStringA source = Text("a\xFF" "b");
  TEStringA out = Text("unchanged");
  uint32_t error = 77;
  EXPECT_FALSE(ConvertCharset(context_.get(), source, TXM_CHARSET_UTF_8, out, TXM_CHARSET_KOI8_R,
                              false, &error));
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(Str(out), "unchanged");

  ASSERT_TRUE(ConvertCharset(context_.get(), source, TXM_CHARSET_UTF_8, out, TXM_CHARSET_KOI8_R,
                             true, &error));
  EXPECT_EQ(error, 0u);
  ASSERT_GE(out.size(), 2);
  EXPECT_EQ(out[0], 'a');
  EXPECT_EQ(out[out.size() - 1], 'b');

  TEStringA lenient = Text("");
  EXPECT_TRUE(ConvertCharsetLenient(context_.get(), source, TXM_CHARSET_UTF_8, lenient,
                                    TXM_CHARSET_KOI8_R));
  EXPECT_EQ(Str(lenient), Str(out));
}

TEST_F(CharsetPlugin, FailuresLeaveTheDestination) {
  TEStringA source = Text("text");
  TEStringA out = Text("unchanged");
  {
    LogCapture log;
    uint32_t error = 77;
    EXPECT_FALSE(ConvertCharset(empty_.get(), source, 13, out, 22, true, &error));
    EXPECT_EQ(error, 77u);
    EXPECT_TRUE(Logged(log, u"ZAQ_ERROR_INDICATION at ZAQ-Source-Version: $Id: //depot/zaq/"
                            u"lib/VOzazi/pcommon/convert.cpp#2 $:404"));
  }
  {
    LogCapture log;
    EXPECT_FALSE(ConvertCharsetLenient(nullptr, source, 13, out, 22));
    EXPECT_TRUE(Logged(log, u"ZAQ_ERROR_INDICATION at ") &&
                log.lines()[0].text.find(u":398") != std::u16string::npos);
  }
  {
    // An unknown charset number is the plug-in's bad argument: 16.
    uint32_t error = 77;
    EXPECT_FALSE(ConvertCharset(context_.get(), source, 13, out, 999, true, &error));
    EXPECT_EQ(error, static_cast<uint32_t>(ZAQ_ERROR_INTERNAL));
  }
  EXPECT_EQ(Str(out), "unchanged");
}

TEST_F(CharsetPlugin, NoMemoryInThePluginIsCode3) {
  FailingAllocator failing;
  {
    TEStringA source = Text(kPangram[1].bytes);
    TEStringA out(failing.record(), "unchanged");
    failing.FailFrom(1);
    uint32_t error = 77;
    EXPECT_FALSE(ConvertCharset(context_.get(), source, TXM_CHARSET_KOI8_R, out,
                                TXM_CHARSET_UTF_8, true, &error));
    failing.Disarm();
    EXPECT_EQ(error, static_cast<uint32_t>(ZAQ_ERROR_NO_MEMORY));
    EXPECT_EQ(Str(out), "unchanged");
  }
  EXPECT_EQ(failing.live_blocks(), 0u);
}

TEST_F(CharsetPlugin, InPlaceConversions) {
  struct Case {
    const char* why;
    std::string in;
    int32_t from, to;
    bool ok;
    std::string out;
  } cases[] = {
      {"equal numbers", "\xC1", 13, 13, true, "\xC1"},
      {"by table", "\xF0\xD2\xC9\xD7\xC5\xD4", 13, 12, true, "\x8F\xE0\xA8\xA2\xA5\xE2"},
      {"from UTF-8 by table", "Привет", 22, 13, true, "\xF0\xD2\xC9\xD7\xC5\xD4"},
      {"to UTF-8 through the plug-in", "\xF0\xD2\xC9\xD7\xC5\xD4", 13, 22, true, "Привет"},
      {"an empty result fails", "\xF0\x9F\x98\x80", 22, 4, false, ""},
      {"a zero number fails", "abc", 0, 4, false, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TEStringA text = Text(c.in.c_str());
    EXPECT_EQ(ConvertCharsetInPlace(context_.get(), text, c.from, c.to), c.ok);
    if (c.ok || !c.out.empty()) {
      EXPECT_EQ(Str(text), c.out);
    }
  }
  // A borrowed text is copied before it is written over.
  const char lender[] = "\xC1\xC2";
  TEStringA borrowed(allocator_.record());
  borrowed.Borrow(lender);
  EXPECT_TRUE(ConvertCharsetInPlace(context_.get(), borrowed, 13, 4));
  EXPECT_EQ(Str(borrowed), "\xE0\xE1");
  EXPECT_STREQ(lender, "\xC1\xC2");
  // Without a plug-in a pair that needs it fails and says where.
  LogCapture log;
  TEStringA text = Text("\xC1");
  EXPECT_FALSE(ConvertCharsetInPlace(nullptr, text, 13, 22));
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_NE(log.lines()[0].text.find(u":398"), std::u16string::npos);
  EXPECT_NE(log.lines()[1].text.find(u":382"), std::u16string::npos);
  EXPECT_FALSE(ConvertCharsetInPlace(nullptr, text, 0, 4));
  EXPECT_NE(log.lines()[2].text.find(u":343"), std::u16string::npos);
  EXPECT_EQ(Str(text), "\xC1");
}

TEST_F(CharsetPlugin, FiltrationFormConvertsToUtf8) {
  TEStringA out = Text("");
  uint32_t status = 77;
  EXPECT_TRUE(ConvertCharset(context_.get(), Text(kPangram[0].bytes), TXM_CHARSET_WINDOWS_1251,
                             out, &status));
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(Str(out), kUtf8);
  EXPECT_TRUE(ConvertCharset(context_.get(), Text("já"), TXM_CHARSET_UTF_8, out, &status));
  EXPECT_EQ(Str(out), "já");
  LogCapture log;
  EXPECT_FALSE(ConvertCharset(empty_.get(), Text("x"), 4, out, &status));
  EXPECT_NE(log.lines()[0].text.find(u":404"), std::u16string::npos);
  EXPECT_EQ(Str(out), "já");
}

}  // namespace
