#include "plugins/txmorph/cyrillic_detect.h"

#include <gtest/gtest.h>

#include <fstream>
#include <algorithm>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unicode/ucnv.h>

#include "plugins/txmorph/charsets.h"
#include "plugins/txmorph/convert.h"
#include "foundation/core/memory.h"
#include "foundation/tests/tracking_allocator.h"

namespace {

std::string ReadData(const std::string& name) {
  std::ifstream in(std::string(TXMORPH_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

txmorph_charset_id Detect(const std::string& text) {
  return txmorph::DetectCyrillicCharset(text.data(), text.size());
}

std::string Repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

uint32_t Key(const char* cp1251) {
  const auto* b = reinterpret_cast<const unsigned char*>(cp1251);
  return b[0] | b[1] << 8 | b[2] << 16;
}

TEST(CyrillicTrigramTable, ShapeAndFixedRows) {
  const txmorph::CyrillicTrigram* slots = txmorph::CyrillicTrigramSlots();
  int filled = 0;
  std::set<uint32_t> keys;
  for (uint32_t i = 0; i < txmorph::kTrigramSlotCount; ++i) {
    const auto* t = reinterpret_cast<const unsigned char*>(slots[i].trigram);
    if (t[0] == 0) {
      EXPECT_EQ(0u, slots[i].weight) << i;
      continue;
    }
    ++filled;
    for (int k = 0; k < 3; ++k) EXPECT_GE(t[k], 0xE0) << i;
    EXPECT_EQ(0, t[3]) << i;
    EXPECT_GE(slots[i].weight, 10u) << i;
    EXPECT_LE(slots[i].weight, 991u) << i;
    const uint32_t key = Key(slots[i].trigram);
    EXPECT_TRUE(keys.insert(key).second) << i;
    // Every stored trigram is reached by its own probe sequence.
    EXPECT_EQ(slots[i].weight, txmorph::CyrillicTrigramWeight(key)) << i;
  }
  EXPECT_EQ(995, filled);

  const struct {
    const char* trigram;
    uint32_t weight;
  } rows[] = {
      {"\xE5\xED\xE8", 991}, {"\xEE\xE3\xEE", 806}, {"\xF1\xF2\xE2", 659}, {"\xED\xE8\xFF", 629},
      {"\xEE\xE2\xE0", 566}, {"\xF2\xE5\xEB", 555}, {"\xF0\xE5\xE4", 507}, {"\xE5\xED\xED", 499},
      {"\xEE\xF1\xF0", 10},
  };
  for (const auto& r : rows) EXPECT_EQ(r.weight, txmorph::CyrillicTrigramWeight(Key(r.trigram)));
  // Keys with zero bytes (the first letters after a reset) and absent trigrams weigh nothing.
  EXPECT_EQ(0u, txmorph::CyrillicTrigramWeight(0xE8u << 16));
  EXPECT_EQ(0u, txmorph::CyrillicTrigramWeight(Key("\xFA\xFA\xFA")));
}

// Each map against ICU's own converter of that code page: letters land on the same
// windows-1251 letter, everything else on a byte that is no letter, but for four bytes.
TEST(CyrillicByteMaps, AgreeWithIcuConverters) {
  const struct {
    txmorph_charset_id id;
    std::set<int> to_ge;
  } pages[] = {
      {TXM_CHARSET_KOI8_R, {0xA4, 0xA5}},
      {TXM_CHARSET_IBM866, {0xC9, 0xD6}},
      {TXM_CHARSET_X_MAC_CYRILLIC, {}},
      {TXM_CHARSET_ISO_8859_5, {}},
  };
  for (const auto& page : pages) {
    const uint8_t* map = txmorph::CyrillicByteMap(page.id);
    ASSERT_NE(nullptr, map) << page.id;
    int letters = 0;
    for (int b = 0; b < 256; ++b) {
      const char in[1] = {static_cast<char>(b)};
      UChar u[4] = {};
      UErrorCode status = U_ZERO_ERROR;
      ucnv_convert("utf-16le", txmorph::IcuConverterName(page.id), reinterpret_cast<char*>(u),
                   sizeof(u), in, 1, &status);
      ASSERT_TRUE(U_SUCCESS(status)) << page.id << " " << b;
      const bool letter = (u[0] >= 0x410 && u[0] <= 0x44F) || u[0] == 0x401 || u[0] == 0x451;
      if (page.to_ge.count(b) != 0) {
        EXPECT_EQ(0xE3, map[b]) << page.id << " " << b;
      } else if (letter) {
        ++letters;
        const int expected = u[0] == 0x401 ? 0xA8 : u[0] == 0x451 ? 0xB8 : u[0] - 0x410 + 0xC0;
        EXPECT_EQ(expected, map[b]) << page.id << " " << b;
      } else {
        EXPECT_TRUE(map[b] < 0xC0 && map[b] != 0xA8 && map[b] != 0xB8) << page.id << " " << b;
      }
    }
    EXPECT_EQ(66, letters) << page.id;
  }
  EXPECT_EQ(nullptr, txmorph::CyrillicByteMap(TXM_CHARSET_WINDOWS_1251));
}

TEST(CyrillicDetect, RealTextsInEachCodePage) {
  const struct {
    const char* file;
    txmorph_charset_id id;
  } cases[] = {
      {"cyrillic/proverbs.windows-1251", 4},   {"cyrillic/proverbs.koi8-r", 13},
      {"cyrillic/proverbs.ibm866", 12},        {"cyrillic/proverbs.x-mac-cyrillic", 11},
      {"cyrillic/proverbs.iso-8859-5", 16},
      {"cyrillic/fortunes.koi8-r", 13},        {"cyrillic/ukrainian.windows-1251", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(c.id, Detect(ReadData(c.file))) << c.file;
}

// Some KB of real Russian and Ukrainian text (data/cyrillic/make_real_texts.py), through both
// methods: UTF-8 without a mark is UTF-8, the single-byte pages are told apart as before.
TEST(DetectSourceCharset, RealTextsWithoutMark) {
  const struct {
    const char* file;
    txmorph_charset_id id;
  } cases[] = {
      {"cyrillic/fortunes.utf-8", 22},           {"cyrillic/fortunes.windows-1251", 4},
      {"cyrillic/fortunes.koi8-r", 13},          {"cyrillic/fortunes.ibm866", 12},
      {"cyrillic/fortunes.x-mac-cyrillic", 11},  {"cyrillic/fortunes.iso-8859-5", 16},
      {"cyrillic/ukrainian.utf-8", 22},          {"cyrillic/ukrainian.windows-1251", 4},
      {"cyrillic/ukrainian.x-mac-cyrillic", 11}, {"cyrillic/ukrainian.iso-8859-5", 16},
      {"cyrillic/proverbs.utf-8", 22},           {"russian.utf-8", 22},
  };
  for (const auto& c : cases) {
    const std::string text = ReadData(c.file);
    EXPECT_EQ(c.id, txmorph::DetectSourceCharset(text.data(), text.size(), 0)) << c.file;
    EXPECT_EQ(c.id, txmorph::DetectSourceCharset(text.data(), text.size(), TXM_DETECT_CYRILLIC))
        << c.file;
  }
  // The mark alone does not look at the text.
  const std::string utf8 = ReadData("cyrillic/fortunes.utf-8");
  EXPECT_EQ(0, txmorph::DetectSourceCharset(utf8.data(), utf8.size(), TXM_DETECT_BOM));
}

TEST(DetectSourceCharset, Utf8Validity) {
  const std::string limit_cut = std::string(txmorph::kCyrillicScanLimit - 1, 'a') + "\xD0\xB0";
  const struct {
    std::string bytes;
    bool utf8;
  } cases[] = {
      {"plain ASCII only", false},
      {"\xD0\x9F\xD1\x80\xD0\xB8", true},           // Cyrillic
      {"\xE2\x82\xAC 5", true},                       // euro sign
      {"\xF0\x9F\x98\x80", true},                     // U+1F600
      {"\xC0\x80", false},                             // overlong NUL
      {"\xE0\x80\xAF", false},                         // overlong slash
      {"\xED\xA0\x80", false},                         // a surrogate
      {"\xF4\x90\x80\x80", false},                     // above U+10FFFF
      {"\xD0\xB0\xD0", false},                         // cut by the text's end
      {"\xD0\xB0\x80", false},                         // a stray continuation byte
      {"\xCF\xF0\xE8\xE2\xE5\xF2", false},           // windows-1251
      {std::string("\xD0\xB0\0\xFF", 4), true},        // a NUL ends the examination
      {limit_cut, true},                                // cut by the examination limit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.utf8, txmorph::IsNonAsciiUtf8(c.bytes.data(), c.bytes.size())) << c.bytes.size();
  }
  EXPECT_FALSE(txmorph::IsNonAsciiUtf8(nullptr, 4));
}

TEST(CyrillicDetect, TextsThatAreNotCyrillic) {
  const char* files[] = {"french.windows-1252", "french.iso-8859-15", "polish.windows-1250",
                         "polish.iso-8859-2",   "french.utf-8",       "japanese.utf-8"};
  for (const char* f : files) EXPECT_EQ(0, Detect(ReadData(f))) << f;
  EXPECT_EQ(0, Detect(Repeat("The quick brown fox jumps over the lazy dog. ", 40)));
  EXPECT_EQ(0, Detect(Repeat("0123456789 ,.;:!?-()[]{} ", 40)));
}

// Double-byte Chinese, Japanese and Korean text also scores in the statistic (GB2312 as
// koi8-r, EUC-KR as windows-1251): its bytes pair up as those code pages' characters, and it
// gets no Cyrillic answer. The Python test suite's texts, repeated to pass the hit threshold.
TEST(CyrillicDetect, DoubleByteTextsAreNotCyrillic) {
  const std::string folder = "/usr/lib/python3.11/test/cjkencodings/";
  for (const char* name : {"gb2312", "gbk", "gb18030", "big5", "shift_jis", "euc_kr", "euc_jp",
                           "cp949"}) {
    std::ifstream in(folder + name + ".txt", std::ios::binary);
    ASSERT_TRUE(in) << folder << name << ".txt (Debian's libpython3.11-testsuite)";
    std::ostringstream s;
    s << in.rdbuf();
    const std::string text = Repeat(s.str(), 6);
    EXPECT_EQ(0, Detect(text)) << name;
    EXPECT_EQ(0, txmorph::DetectSourceCharset(text.data(), text.size(), 0)) << name;
  }
  // Cyrillic words of odd length keep a Cyrillic text Cyrillic in every code page.
  for (const char* page : {"windows-1251", "koi8-r", "ibm866", "x-mac-cyrillic", "iso-8859-5"}) {
    EXPECT_NE(0, Detect(ReadData(std::string("cyrillic/fortunes.") + page))) << page;
  }
}

TEST(CyrillicDetect, TenHitsAreNeeded) {
  // "ени" in windows-1251, the heaviest trigram: nine hits are not enough, whatever the sum.
  EXPECT_EQ(0, Detect(Repeat("\xE5\xED\xE8 ", 9)));
  EXPECT_EQ(4, Detect(Repeat("\xE5\xED\xE8 ", 10)));
}

TEST(CyrillicDetect, SeparatorsBreakTrigrams) {
  const std::string separators[] = {"\xA8", "\xB8", "1", " ", "x", "\n"};
  for (const std::string& s : separators) {
    // е?ни and ен?и: no trigram spans the separator.
    EXPECT_EQ(0, Detect(Repeat("\xE5" + s + "\xED\xE8 ", 30))) << s;
    EXPECT_EQ(0, Detect(Repeat("\xE5\xED" + s + "\xE8 ", 30))) << s;
  }
  // Capitals count as their small letters.
  EXPECT_EQ(4, Detect(Repeat("\xC5\xCD\xC8 ", 10)));
}

TEST(CyrillicDetect, ExaminesAtMostTheLimitAndStopsAtNul) {
  // Ten hits, the last one made by the last byte examined.
  const std::string words = Repeat(" \xE5\xED\xE8", 10);
  const std::string padding(txmorph::kCyrillicScanLimit - words.size(), ' ');
  EXPECT_EQ(4, Detect(padding + words));
  EXPECT_EQ(0, Detect(padding + " " + words));

  std::string text = ReadData("cyrillic/proverbs.windows-1251");
  text[5] = '\0';
  EXPECT_EQ(0, Detect(text));
  EXPECT_EQ(0, txmorph::DetectCyrillicCharset(nullptr, 100));
  EXPECT_EQ(0, txmorph::DetectCyrillicCharset("\0\xE5\xED\xE8", 4));
  EXPECT_EQ(0, txmorph::DetectCyrillicCharset(words.data(), 0));
}

// The statistic as first written: byte by byte, every hypothesis probing the table. The
// detector skips ASCII runs and looks trigrams up by index; it must find the same.
txmorph_charset_id PlainStatistic(const std::string& text) {
  struct Hypothesis {
    txmorph_charset_id id;
    const uint8_t* map;
    uint32_t key = 0, sum = 0, hits = 0;
  } h[] = {{4, nullptr}, {13, txmorph::CyrillicByteMap(13)}, {12, txmorph::CyrillicByteMap(12)},
           {11, txmorph::CyrillicByteMap(11)}, {16, txmorph::CyrillicByteMap(16)}};
  if (text.empty() || text[0] == '\0') return 0;
  const size_t limit = std::min(text.size(), txmorph::kCyrillicScanLimit);
  for (size_t i = 0; i < limit; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == 0) break;
    for (Hypothesis& x : h) {
      uint32_t c = x.map == nullptr ? b : x.map[b];
      if (c == 0xA8 || c == 0xB8) {
        x.key = 0;
      } else {
        if (c >= 0xC0 && c <= 0xDF) c += 0x20;
        x.key = c < 0xE0 ? 0 : (c << 16) | ((x.key >> 8) & 0xFFFF);
      }
      const uint32_t weight = x.key != 0 ? txmorph::CyrillicTrigramWeight(x.key) : 0;
      if (weight != 0) {
        x.sum += weight;
        ++x.hits;
      }
    }
  }
  const Hypothesis* best = nullptr;
  uint32_t score = 0;
  for (const Hypothesis& x : h) {
    if (x.sum > score) {
      best = &x;
      score = x.sum;
    }
  }
  return best != nullptr && best->hits >= 10 ? best->id : 0;
}

TEST(CyrillicDetect, SameAsThePlainStatistic) {
  std::vector<std::string> texts;
  for (const char* page : {"windows-1251", "koi8-r", "ibm866", "x-mac-cyrillic", "iso-8859-5",
                           "utf-8"}) {
    texts.push_back(ReadData(std::string("cyrillic/fortunes.") + page));
  }
  texts.push_back(ReadData("french.windows-1252"));
  texts.push_back(ReadData("chinese.gbk"));
  // Real texts cut into pieces with ASCII runs, NULs and odd lengths round them, so that the
  // word-wise skip meets every alignment.
  std::mt19937 random(25);
  const std::string ascii = "Subject: hello world, http://example.com/ 0123456789\r\n";
  int found = 0;
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const int pieces = 1 + static_cast<int>(random() % 6);
    for (int p = 0; p < pieces; ++p) {
      const std::string& source = texts[random() % texts.size()];
      const size_t from = random() % source.size();
      text += source.substr(from, random() % 200);
      text += ascii.substr(0, random() % ascii.size());
      if (random() % 17 == 0) text += '\0';
      if (random() % 5 == 0) text += static_cast<char>(0x80 + random() % 0x80);
    }
    const txmorph_charset_id expected =
        txmorph::IsPlainlyDoubleByte(text.data(), text.size()) ? 0 : PlainStatistic(text);
    EXPECT_EQ(expected, Detect(text)) << round;
    if (expected != 0) ++found;
    const bool utf8 = txmorph::IsNonAsciiUtf8(text.data(), text.size());
    EXPECT_EQ(utf8 ? TXM_CHARSET_UTF_8 : expected,
              txmorph::DetectSourceCharset(text.data(), text.size(), TXM_DETECT_CYRILLIC))
        << round;
  }
  // The cases must reach the hit threshold often enough to compare the winners.
  EXPECT_GT(found, 100);
  // Whole texts, also past the examination limit.
  std::string big = Repeat(ascii, 2000) + texts[1];
  for (const std::string& text : {texts[0], texts[1], texts[4], big, big.substr(1)}) {
    EXPECT_EQ(PlainStatistic(text), Detect(text)) << text.size();
  }
}

TEST(ByteOrderMark, Signatures) {
  const struct {
    std::string bytes;
    txmorph_charset_id id;
  } cases[] = {
      {"\xEF\xBB\xBF" "abc", 22},
      {"\xFE\xFF\x00" "a", 101},
      {"\xFF\xFE" "a\x00", 102},
      {std::string("\x00\x00\xFE\xFF\x00\x00\x00" "a", 8), 103},
      {std::string("\xFF\xFE\x00\x00" "a\x00\x00\x00", 8), 104},
      {"+/v8-abc", 21},
      {"\x0E\xFE\xFF" "abc", 0},  // SCSU: ICU knows it, the table does not
      {"abc", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.id, txmorph::DetectByteOrderMark(c.bytes.data(), c.bytes.size())) << c.id;
  }
  EXPECT_EQ(0, txmorph::DetectByteOrderMark(nullptr, 3));
}

// The methods that the flags allow, in their order: the mark before the statistic.
TEST(DetectSourceCharset, MethodsByFlags) {
  const std::string cp1251 = ReadData("cyrillic/proverbs.windows-1251");
  const std::string marked = "\xEF\xBB\xBF" + cp1251;
  const auto detect = [](const std::string& s, uint32_t flags) {
    return txmorph::DetectSourceCharset(s.data(), s.size(), flags);
  };
  EXPECT_EQ(22, detect(marked, TXM_DETECT_BOM | TXM_DETECT_CYRILLIC));
  EXPECT_EQ(22, detect(marked, 0));
  EXPECT_EQ(22, detect(marked, TXM_DETECT_BOM));
  EXPECT_EQ(4, detect(marked, TXM_DETECT_CYRILLIC));
  EXPECT_EQ(0, detect(cp1251, TXM_DETECT_BOM));
  EXPECT_EQ(4, detect(cp1251, TXM_DETECT_BOM | TXM_DETECT_CYRILLIC));
}

// Through the conversion: the detected charset names the source and the text comes out right.
TEST(DetectSourceCharset, ConversionUsesTheDetectedCharset) {
  txmorph::ConverterPoolReference reference;
  TrackingAllocator tracking;
  const std::string expected = ReadData("cyrillic/proverbs.utf-8");
  const char* pages[] = {"koi8-r", "windows-1251", "ibm866", "x-mac-cyrillic", "iso-8859-5",
                         "utf-8"};
  for (const char* page : pages) {
    const std::string src = ReadData(std::string("cyrillic/proverbs.") + page);
    const char* used = nullptr;
    txmorph_charset_id used_id = 0;
    uint64_t written = 0;
    txmorph_convert_request r;
    txmorph::InitRequest(&r);
    r.flags = TXM_DETECT;
    r.src = src.data();
    r.src_len = src.size();
    r.src_charset = "windows-1252";  // replaced by the detected one
    r.dst_charset_id = TXM_CHARSET_UTF_8;
    r.allocator = tracking.record();
    r.written_out = &written;
    r.src_charset_out = &used;
    r.src_charset_id_out = &used_id;
    txmorph::Convert(reference.pool(), &r);
    EXPECT_EQ(0u, r.error) << page;
    EXPECT_EQ(TXM_RESULT_DETECTED, r.result_flags & TXM_RESULT_DETECTED) << page;
    EXPECT_STREQ(page, used);
    EXPECT_EQ(txmorph::CharsetId(page), used_id);
    ASSERT_NE(nullptr, r.dst) << page;
    EXPECT_EQ(expected, std::string(r.dst, written)) << page;
    ZAQFree(tracking.record(), r.dst);
  }
  EXPECT_EQ(0u, tracking.live());
}

}  // namespace
