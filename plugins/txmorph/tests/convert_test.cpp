/*
 * Tests text conversion from the request to every result a caller can see: bytes, counters, error
 * codes, flags, offset maps and allocator calls. ConvertTest builds requests over texts it keeps
 * alive, runs them and copies the results out before freeing them, so that leaks show as live
 * blocks. WithoutConvertersTest runs one setup twice, through Convert and through
 * ConvertThroughIcu, and requires equal outcomes, which guards the shortcuts that leave the
 * converters out. Expected texts come from data files, Python's codec files or bytes written out
 * in the tests.
 */
#include "plugins/txmorph/convert.h"
#include "plugins/txmorph/charsets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/charset/ascii_text.h"
#include "foundation/core/memory.h"
#include "foundation/tests/tracking_allocator.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Opened in binary mode so that line ends and encoded bytes arrive unchanged. A missing file fails
// the test but does not stop it: the caller goes on with an empty string.
std::string ReadData(const std::string& name) {
  std::ifstream in(std::string(TXMORPH_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Records the size of every (re)allocation, over malloc.
class SizeRecordingAllocator {
 public:
  // The record carries this object's address as its context, so the object must stay where it is
  // while a request uses the record.
  SizeRecordingAllocator() : record_{&Alloc, &Realloc, &Free, this} {}
  const ZAQAllocator* record() const { return &record_; }
  std::vector<size_t> sizes;

 private:
  static void* Alloc(void* ctx, size_t size) {
    static_cast<SizeRecordingAllocator*>(ctx)->sizes.push_back(size);
    // malloc(0) may return null, which the converter would take for a failure; one byte avoids
    // that.
    return std::malloc(size != 0 ? size : 1);
  }
  static void* Realloc(void* ctx, void* block, size_t size) {
    static_cast<SizeRecordingAllocator*>(ctx)->sizes.push_back(size);
    return std::realloc(block, size != 0 ? size : 1);
  }
  static void Free(void*, void* block) { std::free(block); }
  ZAQAllocator record_;
};

// A copy of what a run gave, which outlives the request's buffers: Grow frees those before it
// returns.
struct Outcome {
  uint32_t error = 0;
  uint32_t result_flags = 0;
  std::string output;
  uint64_t consumed = 0;
  uint64_t written = 0;
  uint64_t needed = 0;
  std::vector<uint64_t> map;
};

class ConvertTest : public ::testing::Test {
 protected:
  // Prepares a request over a copy of src that lives as long as the test, by charset names,
  // with the three counters attached.
  txmorph_convert_request Request(const std::string& src, const char* from, const char* to,
                                  uint32_t flags = 0) {
    // The request keeps only pointers, so the text must live in the fixture. Growing the deque at
    // its end does not move the strings already in it, so requests made earlier in the test stay
    // valid.
    const std::string& kept = sources_.emplace_back(src);
    txmorph_convert_request r;
    txmorph::InitRequest(&r);
    r.flags = flags;
    r.src = kept.data();
    r.src_len = kept.size();
    r.src_charset = from;
    r.dst_charset = to;
    // The counters belong to the fixture and are shared by its requests, so they tell about the
    // latest run only. Read them before running another request.
    r.consumed_out = &consumed_;
    r.written_out = &written_;
    r.needed_out = &needed_;
    return r;
  }

  void Run(txmorph_convert_request* r) { txmorph::Convert(reference_.pool(), r); }

  // Runs with a growing output and an optional offset map; frees everything it got.
  // A request that converts in place over a buffer of its own, src and one byte for the
  // terminator ('#' until written); the buffer lives as long as the test.
  txmorph_convert_request InPlace(const std::string& src, const char* from, const char* to,
                                  uint32_t flags, std::vector<char>** buffer = nullptr) {
    txmorph_convert_request r = Request(src, from, to, flags);
    // Conversion in place writes over its source, so it gets a writable buffer of its own. src_len
    // stays the length of the text: the extra byte is room for the terminator and not input.
    std::vector<char>& kept = buffers_.emplace_back(src.begin(), src.end());
    kept.push_back('#');
    r.src = kept.data();
    if (buffer != nullptr) *buffer = &kept;
    return r;
  }

  // Takes the request by value, so the caller's copy never sees dst, and one prepared request can
  // be run without cleaning it up. Results must be read from the returned Outcome.
  Outcome Grow(txmorph_convert_request r, bool with_map = false) {
    r.allocator = tracking_.record();
    uint64_t* map = nullptr;
    if (with_map) r.offset_map_out = &map;
    Run(&r);
    Outcome o = Collect(r);
    // Copied before FreeRequest, which releases the map and sets the caller's pointer to null.
    // There is one entry for each source byte, so a request with src_len 0 would copy none.
    if (map != nullptr) o.map.assign(map, map + r.src_len);
    txmorph::FreeRequest(&r);
    EXPECT_EQ(nullptr, map);
    // FreeRequest leaves the output alone: it belongs to the caller and goes back to the allocator
    // it came from.
    if (r.dst != nullptr) ZAQFree(tracking_.record(), r.dst);
    EXPECT_EQ(0u, tracking_.live());
    return o;
  }

  Outcome Collect(const txmorph_convert_request& r) {
    Outcome o;
    o.error = r.error;
    o.result_flags = r.result_flags;
    // The length comes from the counter and not from the terminator, because UTF-16 and UTF-32
    // output is full of zero bytes.
    if (r.dst != nullptr) o.output.assign(r.dst, written_);
    o.consumed = consumed_;
    o.written = written_;
    o.needed = needed_;
    return o;
  }

  txmorph::ConverterPoolReference reference_;
  TrackingAllocator tracking_;
  std::deque<std::string> sources_;
  std::deque<std::vector<char>> buffers_;
  uint64_t consumed_ = 0;
  uint64_t written_ = 0;
  uint64_t needed_ = 0;
};

// Texts converted by ICU against bytes made by Python's codecs, in both directions.
TEST_F(ConvertTest, RealTextsMatchIndependentEncodings) {
  const struct {
    const char* text;
    const char* charset;
  } cases[] = {
      {"russian", "windows-1251"}, {"russian", "koi8-r"},      {"russian", "ibm866"},
      {"russian", "iso-8859-5"},   {"russian", "x-mac-cyrillic"}, {"russian", "utf-16le"},
      {"russian", "utf-16be"},     {"russian", "utf-32le"},    {"french", "windows-1252"},
      {"french", "iso-8859-15"},   {"polish", "iso-8859-2"},   {"polish", "windows-1250"},
      {"japanese", "shift_jis"},   {"japanese", "euc-jp"},     {"japanese", "iso-2022-jp"},
      {"chinese", "gb18030"},      {"chinese", "gbk"},         {"korean", "euc-kr"},
  };
  // Each pair is checked both ways: reading the encoded file must give the UTF-8 file, and writing
  // the UTF-8 text must give the encoded bytes back. As neither file was made by ICU, an error
  // that cancels out in a round trip would still show.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + "." + c.charset);
    const std::string utf8 = ReadData(std::string(c.text) + ".utf-8");
    const std::string encoded = ReadData(std::string(c.text) + "." + c.charset);
    Outcome in = Grow(Request(encoded, c.charset, "utf-8"));
    EXPECT_EQ(0u, in.error);
    EXPECT_EQ(0u, in.result_flags);
    EXPECT_EQ(utf8, in.output);
    EXPECT_EQ(encoded.size(), in.consumed);
    // needed is the size of the complete output without its terminator, also when nothing was cut
    // off.
    EXPECT_EQ(utf8.size(), in.needed);
    Outcome out = Grow(Request(utf8, "utf-8", c.charset));
    EXPECT_EQ(0u, out.error);
    EXPECT_EQ(0u, out.result_flags);
    EXPECT_EQ(encoded, out.output);
  }
}

// Every row of the table converts plain text both ways with its own converters.
TEST_F(ConvertTest, EveryRowRoundTripsPlainText) {
  const std::string text = "Hello, world 123.";
  for (txmorph_charset_id id = 1; id <= TXM_CHARSET_MAX; ++id) {
    if (txmorph::CharsetName(id) == nullptr) continue;
    txmorph_convert_request out = Request(text, "utf-8", nullptr);
    // Rows are chosen by id and not by name, because rows that share a name would otherwise be
    // reached through only one of them.
    out.dst_charset_id = id;
    Outcome encoded = Grow(out);
    ASSERT_EQ(0u, encoded.error) << id;
    txmorph_convert_request back = Request(encoded.output, nullptr, "utf-8");
    back.src_charset_id = id;
    Outcome decoded = Grow(back);
    EXPECT_EQ(0u, decoded.error) << id;
    EXPECT_EQ(text, decoded.output) << id;
  }
}

// Every GB 2312 label means EUC-CN in mail: ASCII stays ASCII, two high bytes an ideograph.
TEST_F(ConvertTest, GbTwoThreeOneTwoLabelsReadEucCn) {
  const std::string euc_cn = "Re: \xD6\xD0\xCE\xC4 ok";
  const std::string utf8 = "Re: \xE4\xB8\xAD\xE6\x96\x87 ok";  // 中文
  for (const char* label : {"gb2312", "chinese", "GB_2312-80", "csISO58GB231280", "iso-ir-58"}) {
    Outcome in = Grow(Request(euc_cn, label, "utf-8"));
    EXPECT_EQ(0u, in.error) << label;
    EXPECT_EQ(0u, in.result_flags) << label;
    EXPECT_EQ(utf8, in.output) << label;
    // The way back matters too: the label must write the same two-byte form it reads.
    EXPECT_EQ(euc_cn, Grow(Request(utf8, "utf-8", label)).output) << label;
  }
}

// Conversions share only the read-only pool: many at once give the same results.
TEST_F(ConvertTest, ConcurrentConversions) {
  const std::string utf8 = ReadData("russian.utf-8");
  const std::string koi8 = ReadData("russian.koi8-r");
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    // Each thread has its own request, buffer and counter. The fixture's counters, which Request
    // would attach, are shared and would be a data race here.
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        char buffer[512];
        uint64_t written = 0;
        txmorph_convert_request r;
        txmorph::InitRequest(&r);
        r.src = utf8.data();
        r.src_len = utf8.size();
        r.src_charset_id = TXM_CHARSET_UTF_8;
        r.dst_charset_id = TXM_CHARSET_KOI8_R;
        r.dst = buffer;
        r.dst_size = sizeof(buffer);
        r.written_out = &written;
        txmorph::Convert(reference_.pool(), &r);
        // Mismatches are only counted in the threads and checked once after the join, so that one
        // broken conversion does not report up to 200 failures.
        if (r.error != 0 || std::string(buffer, written) != koi8) ++mismatches;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, mismatches.load());
}

// Python's CJK codec test pairs (libpython3.11-testsuite): each text and its UTF-8 form.
TEST_F(ConvertTest, PythonCjkPairs) {
  const std::string dir = "/usr/lib/python3.11/test/cjkencodings/";
  const struct {
    const char* file;
    const char* charset;
    // Lines in Python's own Hangul make-up sequences (8-byte jamo compositions), which
    // neither ICU nor Windows code page 949 decode: left out of the comparison.
    bool drop_makeup_lines;
  } cases[] = {
      {"big5", "big5", false},           {"cp949", "cp949", false},
      {"euc_jp", "euc-jp", false},       {"euc_kr", "euc-kr", true},
      {"gb18030", "gb18030", false},     {"gb2312", "gb2312", false},
      {"gbk", "gbk", false},             {"iso2022_jp", "iso-2022-jp", false},
      {"iso2022_kr", "iso-2022-kr", false}, {"shift_jis", "shift_jis", false},
  };
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path << " (installed by scripts/setup)";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // getline takes the line end off, so it is put back; a last line without one gains it in both
    // files alike, and the comparison still holds.
    for (std::string line; std::getline(in, line);) out.push_back(line + "\n");
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string encoded = read(dir + c.file + ".txt");
    std::string utf8 = read(dir + c.file + "-utf8.txt");
    ASSERT_FALSE(encoded.empty());
    if (c.drop_makeup_lines) {
      const auto encoded_lines = lines(encoded);
      const auto utf8_lines = lines(utf8);
      // Lines are left out by index in both files, so the two must have the same number of lines
      // or the texts would drift apart.
      ASSERT_EQ(encoded_lines.size(), utf8_lines.size());
      encoded.clear();
      utf8.clear();
      for (size_t i = 0; i < encoded_lines.size(); ++i) {
        // A line holding this byte pair in the encoded file is skipped there and in the UTF-8 file
        // together.
        if (encoded_lines[i].find("\xA4\xD4") != std::string::npos) continue;
        encoded += encoded_lines[i];
        utf8 += utf8_lines[i];
      }
    }
    Outcome in = Grow(Request(encoded, c.charset, "utf-8"));
    EXPECT_EQ(0u, in.error);
    EXPECT_EQ(0u, in.result_flags);
    EXPECT_EQ(utf8, in.output);
    Outcome out = Grow(Request(utf8, "utf-8", c.charset));
    EXPECT_EQ(0u, out.error);
    EXPECT_EQ(encoded, out.output);
  }
}

TEST_F(ConvertTest, BetweenTwoCodePagesAndByIds) {
  // Neither side is Unicode and neither has a name: the ids alone must choose the converters.
  txmorph_convert_request r = Request(ReadData("russian.windows-1251"), nullptr, nullptr);
  r.src_charset_id = TXM_CHARSET_WINDOWS_1251;
  r.dst_charset_id = TXM_CHARSET_KOI8_R;
  Outcome o = Grow(r);
  EXPECT_EQ(0u, o.error);
  EXPECT_EQ(ReadData("russian.koi8-r"), o.output);
}

// The charsets whose ASCII the engine and the extractor take as it is, without asking for a
// conversion: ICU reads their 128 ASCII bytes as themselves into either target. IBM866 is
// not among them, as ICU moves some of its control bytes.
TEST_F(ConvertTest, CharsetsTakenAsAsciiKeepIt) {
  // The bytes 0 to 127 in order, so that each byte's value equals its index. The first one is NUL,
  // which is harmless because src_len is 128 and the text is not read as NUL-terminated.
  std::string ascii(128, '\0');
  for (int i = 0; i < 128; ++i) ascii[i] = static_cast<char>(i);
  int kept = 0;
  for (txmorph_charset_id id = 1; id <= TXM_CHARSET_MAX; ++id) {
    if (!CharsetKeepsAscii(id)) continue;
    ++kept;
    for (txmorph_charset_id target : {TXM_CHARSET_UTF_8, TXM_CHARSET_WINDOWS_1251}) {
      txmorph_convert_request r = Request(ascii, nullptr, nullptr);
      r.src_charset_id = id;
      r.dst_charset_id = target;
      r.allocator = tracking_.record();
      // Calls the converters directly. Convert could copy the ASCII without asking ICU, and the
      // test would then prove nothing about ICU.
      txmorph::ConvertThroughIcu(reference_.pool(), &r);
      EXPECT_EQ(0u, r.error) << id << " to " << target;
      EXPECT_EQ(ascii, std::string(r.dst != nullptr ? r.dst : "", written_)) << id << " to " << target;
      if (r.dst != nullptr) ZAQFree(tracking_.record(), r.dst);
    }
  }
  // Keeps the loop from passing without testing anything, should CharsetKeepsAscii refuse nearly
  // all rows.
  EXPECT_GT(kept, 5);
  EXPECT_FALSE(CharsetKeepsAscii(TXM_CHARSET_IBM866));
  txmorph_convert_request r = Request(ascii, nullptr, "utf-8");
  r.src_charset_id = TXM_CHARSET_IBM866;
  r.allocator = tracking_.record();
  txmorph::ConvertThroughIcu(reference_.pool(), &r);
  // The counterpart: IBM866 really does change some of the 128 bytes, which is why it must stay
  // out of the list.
  EXPECT_NE(ascii, std::string(r.dst != nullptr ? r.dst : "", written_));
  if (r.dst != nullptr) ZAQFree(tracking_.record(), r.dst);
}

// Row 2 is big-endian UTF-16; supplementary characters become surrogate pairs.
TEST_F(ConvertTest, UnicodeFffeIsBigEndianUtf16) {
  const std::string utf8 = "a\xF0\x9F\x98\x80\xD0\xAF";
  // The length is given because the first byte is NUL. "a" is 00 61; U+1F600 less 0x10000 is
  // 0xF600, whose upper ten bits 0x3D give D83D and lower ten bits 0x200 give DE00; the last
  // letter, U+042F, is 04 2F.
  const std::string expected("\x00\x61\xD8\x3D\xDE\x00\x04\x2F", 8);
  for (txmorph_charset_id id : {TXM_CHARSET_UNICODE_FFFE, TXM_CHARSET_UTF_16BE}) {
    txmorph_convert_request r = Request(utf8, "utf-8", nullptr);
    r.dst_charset_id = id;
    EXPECT_EQ(expected, Grow(r).output) << id;
    txmorph_convert_request back = Request(expected, nullptr, "utf-8");
    back.src_charset_id = id;
    EXPECT_EQ(utf8, Grow(back).output) << id;
  }
}

TEST_F(ConvertTest, NulTerminatedSourceWhenLengthIsZero) {
  txmorph_convert_request r = Request(std::string("plain\0hidden", 12), "us-ascii", "utf-8");
  // Length 0 means the source ends at its first NUL: of the 12 bytes only "plain" is read, and
  // consumed does not count the NUL itself.
  r.src_len = 0;
  Outcome o = Grow(r);
  EXPECT_EQ("plain", o.output);
  EXPECT_EQ(5u, o.consumed);
}

TEST_F(ConvertTest, OutputGrowsByHalvesFromSixteen) {
  SizeRecordingAllocator sizes;
  const std::string src(40, 'x');
  txmorph_convert_request r = Request(src, "utf-8", "windows-1252");
  r.allocator = sizes.record();
  Run(&r);
  EXPECT_EQ(0u, r.error);
  // Each step adds half the size before it: 16 + 8 = 24, 24 + 12 = 36, 36 + 18 = 54. The 40
  // letters and the terminator need 41 bytes, so 36 is still too small and 54 is the last step.
  EXPECT_THAT(sizes.sizes, ElementsAre(16, 24, 36, 54));
  EXPECT_EQ(54u, r.dst_size);
  EXPECT_STREQ(src.c_str(), r.dst);
  std::free(r.dst);
}

// A long text crosses many pivot chunks and reallocations.
TEST_F(ConvertTest, LongTextAcrossChunks) {
  std::string cyrillic;
  std::string utf8;
  // Runs through the 64 letters from U+0410 to U+044F, bytes 0xC0 to 0xFF in windows-1251. The
  // first one becomes 0xC0 | 0x10 = 0xD0 and 0x80 | 0x10 = 0x90.
  for (int i = 0; i < 5000; ++i) {
    cyrillic += static_cast<char>(0xC0 + i % 64);  // А..я
    const int cp = 0x410 + i % 64;
    utf8 += static_cast<char>(0xC0 | (cp >> 6));
    utf8 += static_cast<char>(0x80 | (cp & 0x3F));
  }
  Outcome o = Grow(Request(cyrillic, "windows-1251", "utf-8"), true);
  EXPECT_EQ(0u, o.error);
  EXPECT_EQ(utf8, o.output);
  EXPECT_EQ(5000u, o.consumed);
  EXPECT_EQ(10000u, o.written);
  ASSERT_EQ(5000u, o.map.size());
  // Each source byte becomes two output bytes, so byte i starts at 2 * i. A map that lost count
  // where one pivot ends and the next begins would fail from that index on.
  for (size_t i = 0; i < o.map.size(); ++i) ASSERT_EQ(2 * i, o.map[i]) << i;
}

TEST_F(ConvertTest, FixedOutputTooSmall) {
  const std::string src = "abcdefghijklmnopqrstuvwxy";
  char buffer[10];
  txmorph_convert_request r = Request(src, "us-ascii", "utf-8");
  r.dst = buffer;
  // One of the 10 bytes is kept for the terminator, so 9 letters come out, while needed still
  // reports all 25. The caller's buffer is neither replaced nor released.
  r.dst_size = sizeof(buffer);
  Run(&r);
  EXPECT_EQ(TXM_ERR_OUTPUT_FULL, r.error);
  EXPECT_EQ(TXM_RESULT_OUTPUT_FULL, r.result_flags);
  EXPECT_STREQ("abcdefghi", buffer);
  EXPECT_EQ(9u, written_);
  EXPECT_EQ(src.size(), needed_);
  EXPECT_EQ(buffer, r.dst);
}

// The whole text is counted, also what was waiting in the pivot and the chunks after it.
TEST_F(ConvertTest, NeededCountsTheWholeTextAcrossChunks) {
  const std::string src(5000, '\xE9');  // й in windows-1251, two bytes in UTF-8
  // 101 bytes leave 100 for text, which is exactly 50 two-byte letters. The other 4950 are only
  // counted, which brings needed to 10000.
  std::vector<char> buffer(101);
  txmorph_convert_request r = Request(src, "windows-1251", "utf-8");
  r.dst = buffer.data();
  r.dst_size = buffer.size();
  Run(&r);
  EXPECT_EQ(TXM_ERR_OUTPUT_FULL, r.error);
  EXPECT_EQ(100u, written_);
  EXPECT_EQ(10000u, needed_);
}

TEST_F(ConvertTest, EmptyBufferWithoutAllocatorIsFull) {
  char buffer[1] = {'z'};
  txmorph_convert_request r = Request("abc", "utf-8", "utf-8");
  r.dst = buffer;
  // With no room even for a terminator the buffer must stay untouched, hence the check for the
  // 'z'. The text is still counted, so the caller learns the size to ask for.
  r.dst_size = 0;
  Run(&r);
  EXPECT_EQ(TXM_ERR_OUTPUT_FULL, r.error);
  EXPECT_EQ(TXM_RESULT_OUTPUT_FULL, r.result_flags);
  EXPECT_EQ('z', buffer[0]);
  EXPECT_EQ(3u, needed_);
}

TEST_F(ConvertTest, WithoutTerminatorTheWholeCapacityIsUsed) {
  // Three bytes for three letters: with a terminator only two of them would fit and the run would
  // end with the output full.
  char buffer[3];
  txmorph_convert_request r = Request("abc", "utf-8", "windows-1252", TXM_NO_TERMINATOR);
  r.dst = buffer;
  r.dst_size = sizeof(buffer);
  Run(&r);
  EXPECT_EQ(0u, r.error);
  EXPECT_EQ(3u, written_);
  EXPECT_EQ("abc", std::string(buffer, 3));
}

// Requests turned down for their arguments, before a charset is looked at. The map row shows that
// a map needs an allocator even when the output goes to the caller's own buffer, and the map
// pointer is still null at the end.
TEST_F(ConvertTest, RefusedRequests) {
  char buffer[8] = "keep";
  uint64_t* map = nullptr;
  const struct {
    const char* what;
    const char* src;
    bool with_dst;
    bool with_allocator;
    bool with_map;
    uint32_t flags;
  } cases[] = {
      {"no source", nullptr, true, true, false, 0},
      {"no output, no allocator", "abc", false, false, false, 0},
      {"map without allocator", "abc", true, false, true, 0},
  };
  for (const auto& c : cases) {
    txmorph_convert_request r;
    txmorph::InitRequest(&r);
    r.src = c.src;
    r.src_charset = "utf-8";
    r.dst_charset = "utf-8";
    if (c.with_dst) {
      r.dst = buffer;
      r.dst_size = sizeof(buffer);
    }
    if (c.with_allocator) r.allocator = tracking_.record();
    if (c.with_map) r.offset_map_out = &map;
    r.flags = c.flags;
    Run(&r);
    EXPECT_EQ(TXM_ERR_ARGUMENT, r.error) << c.what;
    EXPECT_EQ(TXM_RESULT_FAILED, r.result_flags) << c.what;
  }
  EXPECT_EQ(nullptr, map);
}

// Without the detect flag a charset that cannot be resolved is an argument error; with it, the
// error says that nothing was detected. Id 6 is an empty row inside the table, 113 lies behind its
// end.
TEST_F(ConvertTest, UnknownOrMissingCharsets) {
  const struct {
    const char* what;
    const char* from;
    txmorph_charset_id from_id;
    const char* to;
    uint32_t flags;
    uint32_t error;
  } cases[] = {
      {"unknown source name", "bogus", 0, "utf-8", 0, TXM_ERR_ARGUMENT},
      {"no source", nullptr, 0, "utf-8", 0, TXM_ERR_ARGUMENT},
      {"empty row id", nullptr, 6, "utf-8", 0, TXM_ERR_ARGUMENT},
      {"id out of range", nullptr, 113, "utf-8", 0, TXM_ERR_ARGUMENT},
      {"unknown destination", "utf-8", 0, "bogus", 0, TXM_ERR_ARGUMENT},
      {"nothing detected, unknown name", "bogus", 0, "utf-8", TXM_DETECT, TXM_ERR_NOT_DETECTED},
      {"nothing detected, no name", nullptr, 0, "utf-8", TXM_DETECT, TXM_ERR_NOT_DETECTED},
  };
  for (const auto& c : cases) {
    char buffer[8] = "keep";
    txmorph_convert_request r = Request("abc", c.from, c.to, c.flags);
    r.src_charset_id = c.from_id;
    r.dst = buffer;
    r.dst_size = sizeof(buffer);
    Run(&r);
    EXPECT_EQ(c.error, r.error) << c.what;
    // Only the failed bit is tested, so other result bits do not matter here.
    EXPECT_EQ(TXM_RESULT_FAILED, r.result_flags & TXM_RESULT_FAILED) << c.what;
    // The buffer held "keep": a refused charset still leaves a terminated empty string, so a
    // caller that ignores the error does not read old text as output.
    EXPECT_STREQ("", buffer) << c.what;
    EXPECT_EQ(0u, written_) << c.what;
  }
}

// With detection asked and nothing found, the given charset is used.
TEST_F(ConvertTest, DetectionFallsBackToTheGivenCharset) {
  const char* used = "unset";
  txmorph_charset_id used_id = -1;
  // Two bytes that detection does not recognise, so cp1251 is used: 0xC0 is U+0410 and 0xFF is
  // U+044F, which gives D0 90 and D1 8F.
  txmorph_convert_request r = Request("\xC0\xFF", "cp1251", "utf-8", TXM_DETECT);
  r.src_charset_out = &used;
  r.src_charset_id_out = &used_id;
  Outcome o = Grow(r);
  EXPECT_EQ(0u, o.error);
  EXPECT_EQ("\xD0\x90\xD1\x8F", o.output);
  // The given name is handed back as given; only a detected charset gets the table's name.
  EXPECT_STREQ("cp1251", used);
  EXPECT_EQ(4, used_id);
}

TEST_F(ConvertTest, DetectOnlyNeedsNoOutput) {
  const char* used = "unset";
  // No destination charset, buffer or allocator is set, which would be refused for a conversion.
  // It succeeds because the request ends after detection.
  txmorph_convert_request r = Request("abc", "koi8r", nullptr, TXM_DETECT_ONLY);
  r.src_charset_out = &used;
  Run(&r);
  EXPECT_EQ(0u, r.error);
  // The flags are written back: asking for detection alone switches on the Cyrillic and byte order
  // mark detection as well.
  EXPECT_EQ(TXM_DETECT_ONLY | TXM_DETECT_CYRILLIC | TXM_DETECT_BOM, r.flags);
  EXPECT_STREQ("koi8r", used);
  EXPECT_EQ(nullptr, r.dst);
}

// Row 3 converts with its own converter; the id handed back is that of its name.
TEST_F(ConvertTest, SourceByRowThreeReportsFifteen) {
  const char* used = nullptr;
  txmorph_charset_id used_id = 0;
  txmorph_convert_request r = Request(ReadData("polish.iso-8859-2"), nullptr, "utf-8");
  // The name is looked up again for the reported id, and iso-8859-2 resolves to row 15.
  r.src_charset_id = 3;
  r.src_charset_out = &used;
  r.src_charset_id_out = &used_id;
  Outcome o = Grow(r);
  EXPECT_EQ(ReadData("polish.utf-8"), o.output);
  EXPECT_STREQ("iso-8859-2", used);
  EXPECT_EQ(15, used_id);
}

TEST_F(ConvertTest, BadSourceSequences) {
  // The number of replacements shows how bytes are grouped: the overlong C0 80 counts as two bad
  // sequences, a lone lead byte at the end as one. An empty replacement drops the bytes just as
  // null does. 0xDF alone is not valid UTF-8, so that row shows that the replacement is not read
  // in the source's charset.
  const struct {
    const char* what;
    std::string src;
    const char* replacement;
    uint32_t flags;
    std::string output;
  } cases[] = {
      {"dropped", "a\xFF" "b", nullptr, 0, "ab"},
      {"replaced", "a\xFF" "b", "?", 0, "a?b"},
      {"stopped", "a\xFF" "b", nullptr, TXM_STOP_ON_BAD_INPUT, "a"},
      {"replaced and stopped", "a\xFF" "b", "?", TXM_STOP_ON_BAD_INPUT, "a?"},
      {"overlong form", "a\xC0\x80" "b", "?", 0, "a??b"},
      {"surrogate", "a\xED\xA0\x80" "b", "", 0, "ab"},
      {"cut at the end", "ab\xD0", "?", 0, "ab?"},
      {"longer replacement", "\xFFz\xFF", "[bad]", 0, "[bad]z[bad]"},
      {"cyrillic replacement", "\xFF", "\xDF", 0, "\xDF"},
  };
  for (const auto& c : cases) {
    txmorph_convert_request r = Request(c.src, "utf-8", "windows-1251", c.flags);
    r.replacement = c.replacement;
    Outcome o = Grow(r);
    // Bad input is no error, not even when the conversion stops at it; only the result flag tells
    // the caller.
    EXPECT_EQ(0u, o.error) << c.what;
    EXPECT_EQ(TXM_RESULT_BAD_INPUT, o.result_flags) << c.what;
    EXPECT_EQ(c.output, o.output) << c.what;
  }
}

// Thousands of replacements overflow the pivot; none is lost.
TEST_F(ConvertTest, ReplacementsBeyondOnePivot) {
  const std::string src(3000, '\xFF');
  txmorph_convert_request r = Request(src, "utf-8", "windows-1251");
  r.replacement = "??";
  Outcome o = Grow(r);
  EXPECT_EQ(0u, o.error);
  // Two characters for each of the 3000 bad bytes. All the source bytes count as consumed although
  // none was valid.
  EXPECT_EQ(std::string(6000, '?'), o.output);
  EXPECT_EQ(3000u, o.consumed);
}

// Stopping where the pivot is nearly full: the replacement that did not fit still comes out.
TEST_F(ConvertTest, StopWithReplacementAtTheEndOfThePivot) {
  const std::string src = std::string(1020, 'a') + "\xFF" + "b";
  txmorph_convert_request r = Request(src, "utf-8", "windows-1251", TXM_STOP_ON_BAD_INPUT);
  r.replacement = "0123456789";
  Outcome o = Grow(r);
  EXPECT_EQ(0u, o.error);
  EXPECT_EQ(TXM_RESULT_BAD_INPUT, o.result_flags);
  // 1020 letters and 10 replacement characters make 1030 in the output. The "b" is missing because
  // the stop takes effect after the replacement.
  EXPECT_EQ(std::string(1020, 'a') + "0123456789", o.output);
}

TEST_F(ConvertTest, UnusableReplacementIsRefused) {
  char buffer[8] = "keep";
  txmorph_convert_request r = Request("a\xFF", "utf-8", "windows-1251");
  // A replacement of 65 bytes is refused before the text is converted: the buffer ends up empty,
  // without the valid "a".
  const std::string long_replacement(65, '#');
  r.replacement = long_replacement.c_str();
  r.dst = buffer;
  r.dst_size = sizeof(buffer);
  Run(&r);
  EXPECT_EQ(TXM_ERR_ARGUMENT, r.error);
  EXPECT_EQ(TXM_RESULT_FAILED, r.result_flags);
  EXPECT_STREQ("", buffer);
}

// A character the destination lacks: ICU's substitution without the stop option; with it the
// output ends before the character, flagged like a bad source sequence.
TEST_F(ConvertTest, UnmappableInDestination) {
  // Long enough to fill more than one pivot, so the stop happens with earlier output already
  // written; all 3000 letters before it must still be there.
  const std::string long_prefix(3000, 'a');
  const struct {
    const char* what;
    std::string src;
    const char* to;
    uint32_t flags;
    std::string output;
    uint32_t result_flags;
  } cases[] = {
      {"substituted", "x\xD0\xAFy", "windows-1252", 0, "x\x1Ay", 0},
      {"substituted in us-ascii", "x\xE2\x82\xACy", "us-ascii", 0, "x\x1Ay", 0},
      {"stopped", "x\xD0\xAFy", "windows-1252", TXM_STOP_ON_BAD_INPUT, "x", TXM_RESULT_BAD_INPUT},
      {"stopped at the start", "\xE4\xB8\xAD", "koi8-r", TXM_STOP_ON_BAD_INPUT, "",
       TXM_RESULT_BAD_INPUT},
      {"stopped after a pivot", long_prefix + "\xD0\xAF" + long_prefix, "windows-1252",
       TXM_STOP_ON_BAD_INPUT, long_prefix, TXM_RESULT_BAD_INPUT},
      {"mappable text under the stop option", "x\xD0\xAFy", "koi8-r", TXM_STOP_ON_BAD_INPUT,
       "x\xF1y", 0},
  };
  for (const auto& c : cases) {
    Outcome o = Grow(Request(c.src, "utf-8", c.to, c.flags));
    EXPECT_EQ(0u, o.error) << c.what;
    // A substitution is not reported: the flags stay 0 and the caller sees only the 0x1A in the
    // output. Only a stop raises the bad input flag.
    EXPECT_EQ(c.result_flags, o.result_flags) << c.what;
    EXPECT_EQ(c.output, o.output) << c.what;
    EXPECT_EQ(c.output.size(), o.written) << c.what;
  }
}

TEST_F(ConvertTest, InPlaceSameLength) {
  const std::string cp1251 = ReadData("russian.windows-1251");
  std::vector<char>* buffer = nullptr;
  // Both charsets use one byte a letter, so the output never passes the bytes still to be read.
  txmorph_convert_request r = InPlace(cp1251, "windows-1251", "koi8-r", TXM_IN_PLACE, &buffer);
  Run(&r);
  EXPECT_EQ(0u, r.error);
  EXPECT_EQ(cp1251.size(), written_);
  EXPECT_EQ(ReadData("russian.koi8-r"), std::string(buffer->data(), cp1251.size()));
  // The terminator goes into the extra byte behind the text, where InPlace had put '#'.
  EXPECT_EQ('\0', (*buffer)[cp1251.size()]);
  // The result is in the source buffer; dst stays null, so there is nothing to free.
  EXPECT_EQ(nullptr, r.dst);
}

TEST_F(ConvertTest, InPlaceGrowingOutputCannotOvertake) {
  const std::string cp1251 = ReadData("russian.windows-1251");
  // Cyrillic letters double in UTF-8, so the output would run over source bytes not read yet. The
  // run stops there instead, and written stays within the source's size.
  txmorph_convert_request r = InPlace(cp1251, "windows-1251", "utf-8", TXM_IN_PLACE);
  Run(&r);
  EXPECT_EQ(TXM_ERR_OUTPUT_FULL, r.error);
  EXPECT_EQ(TXM_RESULT_OUTPUT_FULL, r.result_flags);
  EXPECT_LE(written_, cp1251.size());
  EXPECT_EQ(ReadData("russian.utf-8").size(), needed_);
}

// More than one pivot of letters that double in size: the bytes still unread are counted
// before the terminator goes in over the first of them.
TEST_F(ConvertTest, InPlaceNeededCountsEveryUnreadByte) {
  const std::string cp1251(3000, '\xC0');
  txmorph_convert_request r = InPlace(cp1251, "windows-1251", "utf-8", TXM_IN_PLACE);
  Run(&r);
  EXPECT_EQ(TXM_ERR_OUTPUT_FULL, r.error);
  // 3000 letters of two bytes each. Had the terminator been written before the count, one unread
  // letter would have been counted as a NUL, giving 5999.
  EXPECT_EQ(6000u, needed_);
}

TEST_F(ConvertTest, InPlaceOrMoveCompletesInANewBuffer) {
  const std::string cp1251 = ReadData("russian.windows-1251");
  txmorph_convert_request r = InPlace(cp1251, "windows-1251", "utf-8", TXM_IN_PLACE_OR_MOVE);
  // Grow supplies the allocator the move needs. The source buffer stays with the fixture, and the
  // flags are 0: a successful move is not reported as a full output.
  Outcome o = Grow(r, true);
  EXPECT_EQ(0u, o.error);
  EXPECT_EQ(0u, o.result_flags);
  EXPECT_EQ(ReadData("russian.utf-8"), o.output);
  // The map survives the move: the first letters are two bytes each.
  EXPECT_THAT(std::vector<uint64_t>(o.map.begin(), o.map.begin() + 3), ElementsAre(0, 2, 4));
}

TEST_F(ConvertTest, InPlaceOrMoveIntoTheCallersBuffer) {
  const std::string cp1251(10, '\xC0');
  char target[32];
  txmorph_convert_request r = InPlace(cp1251, "windows-1251", "utf-8", TXM_IN_PLACE_OR_MOVE);
  // The output first tries the source buffer and then goes on in the caller's. 10 letters need 20
  // bytes and a terminator, so 32 are enough and no allocator is needed.
  r.dst = target;
  r.dst_size = sizeof(target);
  Run(&r);
  EXPECT_EQ(0u, r.error);
  EXPECT_EQ(target, r.dst);
  std::string expected;
  for (int i = 0; i < 10; ++i) expected += "\xD0\x90";
  EXPECT_STREQ(expected.c_str(), target);
}

TEST_F(ConvertTest, InPlaceOrMoveWithoutAllocator) {
  const std::string cp1251(10, '\xC0');
  txmorph_convert_request r = InPlace(cp1251, "windows-1251", "utf-8", TXM_IN_PLACE_OR_MOVE);
  Run(&r);
  EXPECT_EQ(TXM_ERR_OUTPUT_FULL, r.error);
  // With neither a buffer nor an allocator there is nowhere to move to. The error is the same as
  // for a full output, but the flag tells the two cases apart; needed still gives 20, the size for
  // a second try.
  EXPECT_EQ(TXM_RESULT_MOVE_FAILED, r.result_flags);
  EXPECT_EQ(20u, needed_);
}

TEST_F(ConvertTest, OffsetMaps) {
  // An entry is the output offset of the character its source byte belongs to, so the bytes of one
  // character share a value. In the UTF-16 row "a" is at 0, the two-byte letter at 2, the
  // four-byte one at 4, and "b" at 8 because a surrogate pair takes four bytes. A dropped byte
  // keeps the offset of the text before it, while a replaced one points at its replacement.
  const struct {
    const char* what;
    std::string src;
    const char* from;
    const char* to;
    const char* replacement;
    uint32_t flags;
    std::vector<uint64_t> map;
  } cases[] = {
      {"two letters into UTF-8", "\xC0\xFF", "windows-1251", "utf-8", nullptr, 0, {0, 2}},
      {"A with grave and B", "\xC3\x80" "B", "utf-8", "windows-1252", nullptr, 0, {0, 0, 1}},
      {"dropped byte", "a\xFF" "b", "utf-8", "windows-1251", nullptr, 0, {0, 0, 1}},
      {"replaced byte", "a\xFF" "b", "utf-8", "windows-1251", "?", 0, {0, 1, 2}},
      {"dropped at the start", "\xFF\xFF" "ab", "utf-8", "windows-1251", nullptr, 0,
       {0, 0, 0, 1}},
      {"into UTF-16", "a\xD0\xAF\xF0\x9F\x98\x80" "b", "utf-8", "utf-16le", nullptr, 0,
       {0, 2, 2, 4, 4, 4, 4, 8}},
      // Bytes after a stop are never reached: they keep the offset of the text before.
      {"stopped", "ab\xFF" "cd", "utf-8", "windows-1251", nullptr, TXM_STOP_ON_BAD_INPUT,
       {0, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    txmorph_convert_request r = Request(c.src, c.from, c.to, c.flags);
    r.replacement = c.replacement;
    Outcome o = Grow(r, true);
    EXPECT_EQ(0u, o.error) << c.what;
    EXPECT_THAT(o.map, ElementsAreArray(c.map)) << c.what;
  }
}

TEST_F(ConvertTest, NoMemoryWhileGrowing) {
  const std::string src(100, 'q');
  txmorph_convert_request r = Request(src, "utf-8", "utf-8");
  r.allocator = tracking_.record();
  // The failure comes while 24 bytes are in use: that block stays valid and terminated, with 23
  // letters, and is still the caller's to free.
  tracking_.FailAfter(2);  // 16 and 24 succeed, 36 fails
  Run(&r);
  EXPECT_EQ(TXM_ERR_NO_MEMORY, r.error);
  EXPECT_EQ(24u, r.dst_size);
  EXPECT_EQ(23u, written_);
  // Built from the pointer alone, so this also proves that the terminator is in place.
  EXPECT_EQ(std::string(23, 'q'), std::string(r.dst));
  ZAQFree(tracking_.record(), r.dst);
  EXPECT_EQ(0u, tracking_.live());
}

TEST_F(ConvertTest, FreeRequestTwiceIsHarmless) {
  uint64_t* map = nullptr;
  txmorph_convert_request r = Request("abc", "utf-8", "utf-8");
  r.allocator = tracking_.record();
  r.offset_map_out = &map;
  Run(&r);
  ASSERT_NE(nullptr, map);
  // The first call frees the map and sets the pointer to null, so the second finds nothing to
  // free. The output is not touched by either and is freed below.
  txmorph::FreeRequest(&r);
  txmorph::FreeRequest(&r);
  EXPECT_EQ(nullptr, map);
  ZAQFree(tracking_.record(), r.dst);
  EXPECT_EQ(0u, tracking_.live());
}

// ASCII between charsets that keep it is copied and single-byte text to UTF-8 goes through a
// byte table instead of the converters: everything a caller sees (bytes, sizes, growth steps,
// counters, codes, allocator calls) must be what the converters give, for every way of giving
// the output and for failing allocators.
class WithoutConvertersTest : public ::testing::Test {
 protected:
  // Records each (re)allocation's size and refuses the one numbered fail_at.
  struct Allocator {
    Allocator() : record{&Alloc, &Realloc, &Free, this} {}
    static void* Alloc(void* ctx, size_t size) { return Realloc(ctx, nullptr, size); }
    static void* Realloc(void* ctx, void* block, size_t size) {
      auto* self = static_cast<Allocator*>(ctx);
      self->sizes.push_back(size);
      // The size is recorded before the refusal, so a failed request counts as a call too. fail_at
      // counts from 0: with 1, the second allocation fails. -1 never matches.
      if (static_cast<int>(self->sizes.size()) - 1 == self->fail_at) return nullptr;
      void* moved = std::realloc(block, size != 0 ? size : 1);
      if (moved != nullptr) {
        // Erase first, then insert: realloc may return the same address, and the other order would
        // take the block that is still in use off the list.
        self->live.erase(block);
        self->live.insert(moved);
      }
      return moved;
    }
    static void Free(void* ctx, void* block) {
      static_cast<Allocator*>(ctx)->live.erase(block);
      std::free(block);
    }
    ZAQAllocator record;
    std::vector<size_t> sizes;
    std::set<void*> live;
    int fail_at = -1;
  };

  // One way of calling the converter. It is passed unchanged to both implementations, so a
  // difference in what they give can only come from them.
  struct Setup {
    std::string text;
    txmorph_charset_id from, to;
    uint32_t flags;
    int output;  // -1: none, grown; -2 fixed buffer of fixed_size, no allocator; else given block
    size_t fixed_size;
    bool counters;
    int fail_at;
  };

  // The defaulted comparison covers each member, so a field added here is compared without further
  // work.
  struct Seen {
    uint32_t error, result_flags;
    uint64_t dst_size, consumed, written, needed;
    std::string bytes;
    std::vector<size_t> sizes;
    txmorph_charset_id used;
    bool operator==(const Seen&) const = default;
  };

  Seen RunOne(const Setup& s, void (*convert)(const txmorph::ConverterPool&,
                                             txmorph_convert_request*)) {
    Allocator allocator;
    // One byte more than the converter is told of, so data() points at real storage even when
    // fixed_size is 0.
    std::vector<char> fixed(s.fixed_size + 1, '#');
    // Starting at 7 instead of 0 makes a counter that one implementation forgets to set differ
    // from the 0 the other writes.
    uint64_t consumed = 7, written = 7, needed = 7;
    txmorph_charset_id used = 0;
    txmorph_convert_request r;
    txmorph::InitRequest(&r);
    r.flags = s.flags;
    r.src = s.text.data();
    r.src_len = s.text.size();
    r.src_charset_id = s.from;
    r.dst_charset_id = s.to;
    r.src_charset_id_out = &used;
    if (s.counters) {
      r.consumed_out = &consumed;
      r.written_out = &written;
      r.needed_out = &needed;
    }
    if (s.output == -2) {
      r.dst = fixed.data();
      r.dst_size = s.fixed_size;
    } else {
      r.allocator = &allocator.record;
      if (s.output >= 0) {
        // The extra byte keeps malloc from being asked for 0 bytes, as a null dst would mean that
        // no block was given. dst_size stays without it. The block comes from malloc because the
        // allocator reallocates and frees with the same heap.
        r.dst = static_cast<char*>(std::malloc(static_cast<size_t>(s.output) + 1));
        allocator.live.insert(r.dst);
        std::memset(r.dst, '#', static_cast<size_t>(s.output) + 1);
        r.dst_size = static_cast<uint64_t>(s.output);
      }
      // The block given above did not go through the allocator, so the numbering starts with the
      // converter's own first call.
      allocator.fail_at = s.fail_at;
    }
    convert(reference_.pool(), &r);
    Seen seen{r.error, r.result_flags, r.dst_size, consumed, written, needed, "", {}, used};
    if (r.dst != nullptr) {
      // The caller's own buffer whole (nothing may be written past the output and its
      // terminator); a grown block up to the terminator (the rest was never written).
      const uint64_t terminator = (s.flags & TXM_NO_TERMINATOR) != 0 ? 0 : 1;
      if (s.output == -2) {
        seen.bytes.assign(r.dst, static_cast<size_t>(r.dst_size));
      } else if (s.counters) {
        seen.bytes.assign(r.dst, static_cast<size_t>(std::min(r.dst_size, written + terminator)));
      }
    }
    seen.sizes = allocator.sizes;
    if (s.output != -2 && r.dst != nullptr) ZAQFree(&allocator.record, r.dst);
    // Checked after the output was freed: a block left now was lost by the converter, also on the
    // runs where an allocation failed.
    EXPECT_TRUE(allocator.live.empty());
    return seen;
  }

  txmorph::ConverterPoolReference reference_;
};

TEST_F(WithoutConvertersTest, WhichCharsetsKeepAscii) {
  const txmorph::ConverterPool& pool = reference_.pool();
  for (const char* name : {"utf-8", "us-ascii", "windows-1251", "windows-1252", "koi8-r",
                           "iso-8859-1", "iso-8859-5", "x-mac-cyrillic"}) {
    EXPECT_TRUE(pool.AsciiSource(txmorph::CharsetId(name))) << name;
    EXPECT_TRUE(pool.AsciiDestination(txmorph::CharsetId(name))) << name;
  }
  // ICU's ibm866 moves control codes about (0x1A, 0x1C, 0x7F): it is converted, not copied.
  for (const char* name :
       {"utf-16le", "utf-16be", "utf-7", "iso-2022-jp", "shift_jis", "ibm866"}) {
    const txmorph_charset_id id = txmorph::CharsetId(name);
    // A name the table does not know gives id 0, which says nothing about this charset, so it is
    // passed over.
    if (id == 0) continue;
    EXPECT_FALSE(pool.AsciiSource(id)) << name;
    EXPECT_FALSE(pool.AsciiDestination(id)) << name;
  }
  // Ids without a row, before and behind the table, must be refused and not read.
  EXPECT_FALSE(pool.AsciiSource(0));
  EXPECT_FALSE(pool.AsciiDestination(TXM_CHARSET_MAX + 1));
}

TEST_F(WithoutConvertersTest, SingleByteRowsHaveByteTables) {
  const txmorph::ConverterPool& pool = reference_.pool();
  for (const char* name : {"windows-1251", "koi8-r", "ibm866", "iso-8859-5", "x-mac-cyrillic",
                           "windows-1252", "iso-8859-1", "us-ascii"}) {
    const txmorph::Utf8Table* table = pool.Utf8Bytes(txmorph::CharsetId(name));
    ASSERT_NE(nullptr, table) << name;
    // Indexed by the source byte; an entry holds the byte's UTF-8 form and its length.
    const txmorph::Utf8Sequence* bytes = table->bytes;
    EXPECT_EQ(1, bytes['A'].length) << name;
    EXPECT_EQ('A', bytes['A'].bytes[0]) << name;
  }
  const txmorph::Utf8Sequence* cp1251 = pool.Utf8Bytes(TXM_CHARSET_WINDOWS_1251)->bytes;
  // 0xE0 in windows-1251 is U+0430, which is D0 B0 in UTF-8.
  EXPECT_EQ(std::string("\xD0\xB0"), std::string(cp1251[0xE0].bytes, cp1251[0xE0].length));
  // Not ASCII: the converter calls back.
  EXPECT_EQ(0, pool.Utf8Bytes(TXM_CHARSET_US_ASCII)->bytes[0x80].length);
  EXPECT_FALSE(pool.Utf8Bytes(TXM_CHARSET_US_ASCII)->complete);
  for (const char* name : {"utf-8", "utf-16le", "shift_jis", "iso-2022-jp"}) {
    const txmorph_charset_id id = txmorph::CharsetId(name);
    if (id == 0) continue;
    EXPECT_EQ(nullptr, pool.Utf8Bytes(id)) << name;
  }
  EXPECT_EQ(nullptr, pool.Utf8Bytes(0));
}

TEST_F(WithoutConvertersTest, SameAsTheConverters) {
  std::string mixed;
  // 37 and 128 have no common factor, so the text runs through all 128 ASCII values, NUL included,
  // in mixed order. The step of 53 does the same for the upper 128 bytes.
  for (int i = 0; i < 3000; ++i) mixed += static_cast<char>((i * 37) % 128);
  std::string high;
  for (int i = 0; i < 2500; ++i) high += static_cast<char>(0x80 + (i * 53) % 128);
  std::string cyrillic = ReadData("cyrillic/fortunes.windows-1251");
  std::string emoji;
  // Every third character lies past U+FFFF and takes two UTF-16 units, so pairs and single units
  // alternate irregularly against the pivot's end.
  for (int i = 0; i < 1300; ++i) emoji += i % 3 == 0 ? "\xF0\x9F\x98\x80" : "\xD1\x8F";
  // The lengths sit on both sides of sizes where behaviour may change: 15 and 16 around the first
  // allocation, 1023 to 1025 around 1024. The empty text has src_len 0 and is therefore read up to
  // its NUL.
  const std::string texts[] = {"", "a", std::string(15, 'x'), std::string(16, 'x'),
                               std::string(40, 'x'), std::string(1023, 'y'),
                               std::string(1024, 'y'), std::string(1025, 'y'), mixed,
                               std::string("nul\0inside", 10), "non-ASCII \xD0\xB0",
                               std::string(7, '\xE0'), std::string(1030, '\xE0'), high,
                               cyrillic.substr(0, 1500), "\xE0\xE1 \x98 C1",
                               "euro \x88 in 1251, three bytes \x88\x88\x88\x88\x88\x88",
                               // UTF-8: two units past U+FFFF, one of them left for the next
                               // pivot; marks and noncharacters pass, broken forms do not.
                               std::string(1023, 'a') + "\xF0\x9F\x98\x80" + std::string(9, 'b'),
                               emoji, ReadData("cyrillic/fortunes.utf-8").substr(0, 3000),
                               "\xEF\xBB\xBF" "mark \xEF\xBF\xBF \xED\x9F\xBF \xF4\x8F\xBF\xBF",
                               "broken \xED\xA0\x80 \xC0\x80 \xE2\x82", std::string("\xD0\xB0\0\xD0\xB1", 5)};
  const struct {
    const char* from;
    const char* to;
  } pairs[] = {{"utf-8", "utf-8"},         {"utf-8", "windows-1251"}, {"windows-1251", "utf-8"},
               {"us-ascii", "utf-8"},      {"koi8-r", "windows-1252"}, {"iso-8859-1", "utf-8"},
               {"ibm866", "utf-8"},        {"utf-8", "utf-16le"},      {"koi8-r", "utf-8"},
               {"x-mac-cyrillic", "utf-8"}, {"iso-8859-5", "utf-8"},   {"windows-1252", "utf-8"},
               {"windows-1251", "koi8-r"}};
  const uint32_t flag_sets[] = {0, TXM_NO_TERMINATOR, TXM_STOP_ON_BAD_INPUT, TXM_DETECT};
  // The first value is explained at Setup::output. The sizes again stand beside the edges, 16 and
  // 17 or 1024 and 1025, and the given blocks of 0, 3 and 4 bytes make growth start from very
  // small sizes.
  const struct {
    int output;
    size_t fixed_size;
  } outputs[] = {{-1, 0}, {-2, 0}, {-2, 1}, {-2, 2}, {-2, 16}, {-2, 17}, {-2, 1024},
                 {-2, 1025}, {-2, 4000}, {0, 0}, {3, 0}, {4, 0}, {1500, 0}, {3100, 0}};
  int cases = 0;
  for (const std::string& text : texts) {
    for (const auto& pair : pairs) {
      for (uint32_t flags : flag_sets) {
        for (const auto& output : outputs) {
          for (int fail_at = -1; fail_at < 6; ++fail_at) {
            // A fixed buffer has no allocator that could fail, so the other values would only
            // repeat the same run.
            if (output.output == -2 && fail_at >= 0) continue;
            for (bool counters : {true, false}) {
              const Setup s{text, txmorph::CharsetId(pair.from), txmorph::CharsetId(pair.to),
                            flags, output.output, output.fixed_size, counters, fail_at};
              const Seen copied = RunOne(s, &txmorph::Convert);
              const Seen converted = RunOne(s, &txmorph::ConvertThroughIcu);
              ++cases;
              if (!(copied == converted)) {
                ADD_FAILURE() << "text of " << text.size() << " bytes, " << pair.from << " to "
                              << pair.to << ", flags " << flags << ", output " << output.output
                              << "/" << output.fixed_size << ", fail at " << fail_at
                              << ", counters " << counters << ": error " << copied.error << "/"
                              << converted.error << ", written " << copied.written << "/"
                              << converted.written << ", consumed " << copied.consumed << "/"
                              << converted.consumed << ", needed " << copied.needed << "/"
                              << converted.needed << ", allocations " << copied.sizes.size()
                              << "/" << converted.sizes.size() << " first difference at "
                              << [&] {
                                   size_t i = 0;
                                   while (i < copied.bytes.size() && i < converted.bytes.size() &&
                                          copied.bytes[i] == converted.bytes[i]) ++i;
                                   char hex[64];
                                   std::snprintf(hex, sizeof(hex), "%zu: %02x/%02x of %zu", i,
                                                 i < copied.bytes.size() ? copied.bytes[i] & 0xFF : 0,
                                                 i < converted.bytes.size() ? converted.bytes[i] & 0xFF : 0,
                                                 copied.bytes.size());
                                   return std::string(hex);
                                 }();
                // Stops at the first difference: one broken rule could otherwise fail in thousands
                // of combinations and bury the message that matters.
                return;
              }
            }
          }
        }
      }
    }
  }
  // Guards against loops that run empty. One text gives 13 pairs, 4 flag sets and 50 runs, each
  // with and without counters: 5200 cases, so two texts already pass the limit. The 50 are 8 fixed
  // buffers run once and 6 other outputs run with 7 values of fail_at.
  EXPECT_GT(cases, 10000);
}

}  // namespace
