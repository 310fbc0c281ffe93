#include "foundation/sqz/sqz.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "foundation/platform/format.h"
#include "foundation/platform/utf.h"
#include "foundation/tests/failing_allocator.h"
#include "foundation/tests/log_capture.h"
#include "foundation/tests/squeezer.h"

namespace {

using sqz_test::Bytes;
using sqz_test::PackedWriter;
using Files = std::vector<std::pair<std::string, std::string>>;

class RecordingTracer : public zaq_sqz::TTracer {
 public:
  void Trace(const char16_t* format, ...) override {
    va_list args;
    va_start(args, format);
    messages.push_back(ZAQToUtf8(ZAQFormatV(format, args)));
    va_end(args);
  }
  std::vector<std::string> messages;
};

zaq_sqz::FileEntry Held(const Bytes& bytes, const char* name = "\\update.sqz") {
  zaq_sqz::FileEntry entry(nullptr);
  entry.name.Set(name);
  entry.data.append(bytes.data(), bytes.size());
  return entry;
}

Files Entries(const zaq_sqz::FileList& list) {
  Files out;
  for (const auto& h : list) {
    out.emplace_back(std::string(h->name.c_str(), h->name.size()),
                     std::string(h->data.begin(), h->data.end()));
  }
  return out;
}

std::string Random(size_t n, unsigned seed, int alphabet) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() % alphabet);
  return s;
}

TEST(Squeeze, RoundTrips) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i % 17) + " of the rules\n";
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
  struct Case {
    const char* why;
    Files in;
    Files out;
  } cases[] = {
      {"no records", {}, {}},
      {"empty file", {{"empty", ""}}, {{"empty", ""}}},
      {"name with a directory", {{"rules\\main.lua", text}}, {{"\\main.lua", text}}},
      {"only the last backslash stays", {{"a\\b\\c.bin", "x"}}, {{"\\c.bin", "x"}}},
      {"two records in order", {{"b.cfg", all_bytes}, {"a.cfg", "aaaa"}},
       {{"b.cfg", all_bytes}, {"a.cfg", "aaaa"}}},
      {"long runs", {{"run", std::string(70000, 'z')}}, {{"run", std::string(70000, 'z')}}},
      {"noise", {{"n", Random(50000, 1, 256)}}, {{"n", Random(50000, 1, 256)}}},
      {"repetitive noise", {{"n", Random(50000, 2, 3)}}, {{"n", Random(50000, 2, 3)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    RecordingTracer tracer;
    FailingAllocator alloc;
    {
      zaq_sqz::FileList list(alloc);
      ASSERT_EQ(zaq_sqz::Unsqueeze(alloc, Held(sqz_test::Squeeze(c.in)), list, &tracer), 0);
      EXPECT_EQ(Entries(list), c.out);
      EXPECT_TRUE(tracer.messages.empty());
    }
    EXPECT_EQ(alloc.live_blocks(), 0u);
  }
}

// Decodes a hand-made stream into a buffer of the given size.
std::string Decode(const Bytes& packed, size_t capacity, int64_t* result) {
  std::string out(capacity, '\0');
  *result = zaq_sqz::Decompress(packed.data(), reinterpret_cast<uint8_t*>(out.data()),
                                packed.size(), capacity);
  return out.substr(0, *result < 0 ? 0 : static_cast<size_t>(*result));
}

TEST(Squeeze, DecoderSteps) {
  struct Case {
    const char* why;
    void (*write)(PackedWriter&);
    std::string expected;
  } cases[] = {
      {"literal first", [](PackedWriter& w) { w.Literal('a'); }, "a"},
      {"short match 1,1 copies 5",
       [](PackedWriter& w) { w.Literal('a'), w.Literal('b'), w.ShortMatch(-2, 5); }, "abababa"},
      {"short match 0,0 copies 2", [](PackedWriter& w) { w.Literal('q'), w.ShortMatch(-1, 2); },
       "qqq"},
      {"long match e&7=7 copies 9", [](PackedWriter& w) { w.Literal('x'), w.LongMatch(-1, 9); },
       std::string(10, 'x')},
      {"long match f=255 copies 256",
       [](PackedWriter& w) { w.Literal('y'), w.LongMatch(-1, 256); }, std::string(257, 'y')},
      {"f=1 copies nothing", [](PackedWriter& w) { w.Literal('n'), w.Nop(), w.Literal('m'); },
       "nm"},
      {"control words across 16 bits",
       [](PackedWriter& w) {
         for (int i = 0; i < 40; ++i) w.Literal(static_cast<uint8_t>('A' + i % 26));
         w.ShortMatch(-26, 4);
       },
       "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    PackedWriter w;
    c.write(w);
    w.End();
    int64_t result;
    EXPECT_EQ(Decode(w.bytes(), 400, &result), c.expected);
    EXPECT_EQ(result, static_cast<int64_t>(c.expected.size()));
  }
  // The first control word 0x0001 starts with a literal; bits 0, 1 then d, e=0, f=0 end.
  int64_t result;
  EXPECT_EQ(Decode({0x05, 0x00, 'k', 0, 0, 0}, 8, &result), "k");
  EXPECT_EQ(result, 1);
}

TEST(Squeeze, DecoderRefusesStepsOutOfBounds) {
  struct Case {
    const char* why;
    void (*write)(PackedWriter&);
    size_t capacity;
  } cases[] = {
      {"no end code", [](PackedWriter& w) { w.Literal('a'); }, 10},
      {"match before the start", [](PackedWriter& w) { w.Literal('a'), w.ShortMatch(-2, 2); },
       10},
      {"long match before the start", [](PackedWriter& w) { w.LongMatch(-8192, 3); }, 10},
      {"literal past the output", [](PackedWriter& w) { w.Literal('a'), w.Literal('b'); }, 1},
      {"match past the output", [](PackedWriter& w) { w.Literal('a'), w.LongMatch(-1, 9); }, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    PackedWriter w;
    c.write(w);
    if (std::string(c.why) != "no end code") w.End();
    int64_t result;
    Decode(w.bytes(), c.capacity, &result);
    EXPECT_EQ(result, -1);
  }
  // Cut streams: every prefix of a good stream fails without reading past its end.
  PackedWriter w;
  w.Literal('a'), w.LongMatch(-1, 200), w.ShortMatch(-3, 3), w.End();
  for (size_t n = 0; n < w.bytes().size(); ++n) {
    SCOPED_TRACE(n);
    Bytes cut(w.bytes().begin(), w.bytes().begin() + static_cast<long>(n));
    int64_t result;
    Decode(cut, 300, &result);
    EXPECT_EQ(result, -1);
  }
}

Bytes WithU32(Bytes b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

TEST(Squeeze, BrokenContainers) {
  const Bytes good = sqz_test::Squeeze({{"one", "first file"}});
  Bytes records = sqz_test::Records({{"dir\\one", "first"}});
  Bytes garbage_after = records;
  garbage_after.insert(garbage_after.end(), {'J', 'U', 'N', 'K', 1, 2, 3, 4, 5, 6, 7, 8, 9});
  Bytes short_after = records;
  short_after.insert(short_after.end(), {'F', 'I', 'L'});
  Bytes data_too_big = WithU32(records, 4, 0xFFFFFFF0u);
  Bytes name_wraps = WithU32(records, 8, 0xFFFFFFFFu);
  Bytes name_past_end = WithU32(records, 4, 6);  // name 7 + data 6 > the 12 bytes there
  Bytes wrong_first_magic = records;
  wrong_first_magic[0] = 'f';
  Bytes bad_crc = good;
  bad_crc[24] ^= 1;
  Bytes empty_stream = sqz_test::Container({}, 0);
  Bytes with_tail = good;
  with_tail.insert(with_tail.end(), 10, 0xCC);

  struct Case {
    const char* why;
    Bytes container;
    int result;
    std::vector<std::string> messages;
    Files entries;
  } cases[] = {
      {"23 bytes", Bytes(good.begin(), good.begin() + 23), 1,
       {"\"\\update.sqz\" is not squeezed file"}, {}},
      {"bad magic", WithU32(good, 0, 0x455A5152), 1, {"\"\\update.sqz\" is not squeezed file"}, {}},
      {"version 2", WithU32(good, 4, 2), 1,
       {"\"\\update.sqz\" has been squeezed by not supported version of squeeze"}, {}},
      {"packed size one past the bytes", WithU32(good, 16, static_cast<uint32_t>(good.size() - 23)),
       1, {"\"\\update.sqz\" is broken"}, {}},
      {"bad CRC", bad_crc, 1, {"Error: CRC check failed"}, {}},
      {"24 bytes, no end code", empty_stream, 1, {"Error: fatal error"}, {}},
      {"unpacked size larger than produced", WithU32(good, 12, 100), 1, {"Error: fatal error"}, {}},
      {"unpacked size smaller than produced", WithU32(good, 12, 5), 1, {"Error: fatal error"}, {}},
      {"unpacked size beyond what the bytes can give", WithU32(good, 12, 0xFFFFFFFFu), 1,
       {"Error: fatal error"}, {}},
      {"good record then garbage", sqz_test::SqueezeRecords(garbage_after), 1,
       {"\"\\update.sqz\" is broken"}, {{"\\one", "first"}}},
      {"good record then a cut header", sqz_test::SqueezeRecords(short_after), 1,
       {"\"\\update.sqz\" is broken"}, {{"\\one", "first"}}},
      {"wrong record magic", sqz_test::SqueezeRecords(wrong_first_magic), 1,
       {"\"\\update.sqz\" is broken"}, {}},
      {"data size above the unpacked size", sqz_test::SqueezeRecords(data_too_big), 1,
       {"\"\\update.sqz\" is broken"}, {}},
      {"name length that wraps 32 bits", sqz_test::SqueezeRecords(name_wraps), 1,
       {"\"\\update.sqz\" is broken"}, {}},
      {"name and data past the end", sqz_test::SqueezeRecords(name_past_end), 1,
       {"\"\\update.sqz\" is broken"}, {}},
      {"bytes after the packed data", with_tail, 0, {}, {{"one", "first file"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    RecordingTracer tracer;
    FailingAllocator alloc;
    {
      zaq_sqz::FileList list(alloc);
      EXPECT_EQ(zaq_sqz::Unsqueeze(alloc, Held(c.container), list, &tracer), c.result);
      EXPECT_EQ(tracer.messages, c.messages);
      EXPECT_EQ(Entries(list), c.entries);
      // A null tracer hides the reason, not the result.
      zaq_sqz::FileList quiet(alloc);
      EXPECT_EQ(zaq_sqz::Unsqueeze(alloc, Held(c.container), quiet, nullptr), c.result);
    }
    EXPECT_EQ(alloc.live_blocks(), 0u);
  }
}

TEST(Squeeze, NoMemoryThrowsAndLeaksNothing) {
  const Bytes container = sqz_test::Squeeze({{"a\\x", "first"}, {"y", std::string(500, 'y')}});
  FailingAllocator alloc;
  const zaq_sqz::FileEntry held = Held(container);
  bool whole = false;
  for (uint64_t n = 1; n < 100 && !whole; ++n) {
    SCOPED_TRACE(n);
    RecordingTracer tracer;
    const uint64_t failures = alloc.failures();
    bool threw = false;
    int result = -1;
    {
      zaq_sqz::FileList list(alloc);
      alloc.FailNth(n);
      try {
        result = zaq_sqz::Unsqueeze(alloc, held, list, &tracer);
      } catch (const ZAQErrorException& e) {
        EXPECT_EQ(e.code(), ZAQ_ERROR_NO_MEMORY);
        threw = true;
      }
      alloc.Disarm();
      // A failure may be absorbed (the array growth falls back to a smaller step).
      whole = alloc.failures() == failures;
      if (whole) {
        ASSERT_FALSE(threw);
      }
      if (!threw && result == 0) {
        EXPECT_EQ(Entries(list), (Files{{"\\x", "first"}, {"y", std::string(500, 'y')}}));
      } else if (!threw) {
        EXPECT_EQ(result, 1);
        ASSERT_EQ(tracer.messages.size(), 1u);
        EXPECT_TRUE(tracer.messages[0] == "Error: files append failed" ||
                    tracer.messages[0].rfind("Error: narrow_fname failed", 0) == 0)
            << tracer.messages[0];
      }
    }
    EXPECT_EQ(alloc.live_blocks(), 0u);
  }
  EXPECT_TRUE(whole);
}

class SqueezedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir();
    if (!dir_.empty() && dir_.back() != '/') dir_ += '/';
  }
  std::string Write(const std::string& name, const Bytes& bytes) {
    std::string path = dir_ + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
  }
  std::string dir_;
};

TEST_F(SqueezedFile, ReadsTheFileAndNamesItInMessages) {
  std::string path = Write("sqz_test_good.sqz", sqz_test::Squeeze({{"base\\rules.bin", "R"}}));
  RecordingTracer tracer;
  zaq_sqz::FileList list(nullptr);
  ASSERT_EQ(zaq_sqz::UnsqueezeFile(nullptr, ZAQToUtf16(path).c_str(), list, &tracer), 0);
  EXPECT_EQ(Entries(list), (Files{{"\\rules.bin", "R"}}));
  std::remove(path.c_str());

  path = Write("sqz_test_bad.sqz", {'S', 'Q', 'Z'});
  // Backslashes in the path work as separators; the name keeps its separator.
  std::u16string windows_style = ZAQToUtf16(path);
  size_t slash = windows_style.rfind(u'/');
  windows_style[slash] = u'\\';
  EXPECT_EQ(zaq_sqz::UnsqueezeFile(nullptr, windows_style.c_str(), list, &tracer), 1);
  EXPECT_EQ(tracer.messages,
            std::vector<std::string>{"\"\\sqz_test_bad.sqz\" is not squeezed file"});
  std::remove(path.c_str());
}

TEST_F(SqueezedFile, MissingFileIsReported) {
  RecordingTracer tracer;
  zaq_sqz::FileList list(nullptr);
  std::u16string path = ZAQToUtf16(dir_ + "sqz_test_missing.sqz");
  EXPECT_EQ(zaq_sqz::UnsqueezeFile(nullptr, path.c_str(), list, &tracer), 1);
  EXPECT_EQ(tracer.messages, std::vector<std::string>{"Error: failed to open file \"" +
                                                      ZAQToUtf8(path) +
                                                      "\" (No such file or directory)\n"});
}

TEST_F(SqueezedFile, NoMemoryIsReportedAsUnsqueezeFailed) {
  std::string path = Write("sqz_test_mem.sqz", sqz_test::Squeeze({{"x", std::string(100, 'x')}}));
  // The first allocation is the container's name, the second its bytes.
  struct Case {
    uint64_t fail_from;
    std::string message;
  } cases[] = {{1, "Error: narrow_fname failed \"" + path + "\" \n"},
               {2, "Error: unsqueeze failed"}};
  for (const Case& c : cases) {
    FailingAllocator alloc;
    RecordingTracer tracer;
    {
      zaq_sqz::FileList list(alloc);
      alloc.FailFrom(c.fail_from);
      EXPECT_EQ(zaq_sqz::UnsqueezeFile(alloc, ZAQToUtf16(path).c_str(), list, &tracer), 1);
      alloc.Disarm();
    }
    EXPECT_EQ(tracer.messages, std::vector<std::string>{c.message});
    EXPECT_EQ(alloc.live_blocks(), 0u);
  }
  std::remove(path.c_str());
}

TEST(Squeeze, LogTracerWritesErrorsAndRefusesOverlongTexts) {
  LogCapture log;
  zaq_sqz::ZAQSqueezeTracer tracer;
  tracer.Trace(u"\"%hs\" is broken", "\\a.sqz");
  std::string long_text(5000, 'x');
  tracer.Trace(u"%hs", long_text.c_str());
  tracer.Trace(u"%hs", "");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, static_cast<uint32_t>(ZAQ_LOG_ERROR));
  EXPECT_EQ(lines[0].text, u"\"\\a.sqz\" is broken");
  EXPECT_EQ(lines[1].text, u"vsnprintf can not format message with MaxBufSize = 4096. Buflen = 5000");
  EXPECT_EQ(lines[2].text, u"vsnprintf can not format message with MaxBufSize = 4096. Buflen = 0");
}

TEST(Squeeze, EntryNamesSafeToWrite) {
  struct Case {
    std::string name;
    bool safe;
  } cases[] = {
      {"\\rules.bin", true}, {"rules.bin", true},    {"\\a.b.c", true},
      {"", false},           {"\\", false},         {"\\..", false},
      {"\\a..b", false},     {"\\a/b", false},      {"a\\b", false},
      {"\\\\b", false},      {std::string("\\a\0b", 4), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zaq_sqz::EntryNameIsSafe(c.name.data(), c.name.size()), c.safe);
  }
  EXPECT_FALSE(zaq_sqz::EntryNameIsSafe(nullptr, 0));
}

TEST(Squeeze, Crc32IsZlibs) {
  EXPECT_EQ(zaq_sqz::Crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(zaq_sqz::Crc32("", 0), 0u);
}

}  // namespace
