#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "failing_allocator.h"
#include "foundation/strings/testring.h"
#include "log_capture.h"

namespace {

std::string Text(const TEStringA& s) { return std::string(s.c_str(), s.size()); }

// The string's invariants: a buffer exactly when there is a capacity (or a borrowed text),
// the terminator inside it, and the block as large as the capacity says.
void ExpectSound(const TEStringA& s, const FailingAllocator& a) {
  if (s.capacity() == 0) {
    EXPECT_TRUE(s.data() == nullptr || s.IsBorrowed());
    return;
  }
  ASSERT_NE(nullptr, s.data());
  EXPECT_LT(s.size(), s.capacity());
  EXPECT_EQ(0, s.data()[s.size()]);
  EXPECT_EQ(static_cast<size_t>(s.capacity()), a.size_of(s.data()));
}

TEST(TEStringCapacity, PolicyDoublesFromSixteenAndHalvesWhileAboveSixteen) {
  struct Case {
    int64_t capacity, need, expected;
  };
  const std::vector<Case> cases = {
      {0, 2, 16},        {0, 16, 16},   {0, 17, 32},     {16, 17, 32},   {32, 33, 64},
      {16, 1, 16},       {32, 16, 32},  {32, 15, 16},    {32, 2, 16},    {128, 12, 16},
      {128, 40, 64},     {128, 31, 32}, {128, 63, 64},   {128, 64, 128}, {64, 64, 64},
      {1024, 600, 1024}, {16, 16, 16},  {0, 1000, 1024},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, TEStringNextCapacity(c.capacity, c.need))
        << "capacity " << c.capacity << " need " << c.need;
  }
}

TEST(TEStringCapacity, SetAndAppendSequences) {
  FailingAllocator a;
  TEStringA s(a);
  // Set: lengths 0 to 14 fit 16, 15 to 30 take 32; a short text shrinks the buffer again.
  const std::vector<std::pair<int, int64_t>> sets = {{0, 16},  {14, 16}, {15, 32},   {30, 32},
                                                     {31, 64}, {5, 16},  {126, 128}, {10, 16}};
  for (const auto& [length, capacity] : sets) {
    std::string text(static_cast<size_t>(length), 'x');
    ASSERT_EQ(0u, s.Set(text.c_str(), length));
    EXPECT_EQ(capacity, s.capacity()) << "length " << length;
    EXPECT_EQ(text, Text(s));
    ExpectSound(s, a);
  }
  // Appending one character at a time: the smallest power of two >= max(16, length + 2).
  s.Clear();
  EXPECT_EQ(0, s.capacity());
  std::vector<int64_t> seen;
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(0u, s.Append("y", 1));
    if (seen.empty() || seen.back() != s.capacity()) seen.push_back(s.capacity());
    ExpectSound(s, a);
  }
  EXPECT_EQ((std::vector<int64_t>{16, 32, 64, 128, 256, 512}), seen);
  EXPECT_EQ(1u, a.live_blocks());
}

TEST(TEStringCapacity, WideStringCountsInUnitsAndAllocatesTwiceTheBytes) {
  FailingAllocator a;
  TEStringW w(a, u"0123456789abcde");  // 15 units
  EXPECT_EQ(32, w.capacity());
  EXPECT_EQ(32, w.StorageSize());
  EXPECT_EQ(64u, a.size_of(w.data()));
  ASSERT_EQ(0u, w.Set(u"abc"));
  EXPECT_EQ(16, w.capacity());
  EXPECT_EQ(32u, a.size_of(w.data()));
  EXPECT_EQ(std::u16string(u"abc"), std::u16string(w.c_str()));
  ConstTEString<char16_t> view(u"abcd", -1);
  EXPECT_EQ(8, view.StorageSize());
}

TEST(TEStringCapacity, ReserveNeverCutsTheText) {
  FailingAllocator a;
  std::string text(100, 'q');
  TEStringA s(a, text.c_str());
  ASSERT_EQ(128, s.capacity());
  ASSERT_TRUE(s.Reserve(1000));
  EXPECT_EQ(1024, s.capacity());
  ASSERT_TRUE(s.Reserve(5));
  EXPECT_EQ(128, s.capacity());
  EXPECT_EQ(text, Text(s));
  ExpectSound(s, a);
  ASSERT_TRUE(s.Reserve(0));
  EXPECT_EQ(0, s.capacity());
  EXPECT_EQ(nullptr, s.data());
  EXPECT_EQ(0u, a.live_blocks());
}

TEST(TEString, ConstructionAndBuffers) {
  FailingAllocator a;
  {
    TEStringA none(a);
    TEStringA null_text(a, nullptr, 5);
    TEStringA zero_length(a, "abc", 0);
    EXPECT_EQ(0u, a.live_blocks());
    EXPECT_EQ(nullptr, none.data());
    EXPECT_EQ(nullptr, zero_length.data());
    EXPECT_STREQ("", null_text.c_str());

    TEStringA empty_set(a);
    ASSERT_EQ(0u, empty_set.Set("", -1));
    EXPECT_EQ(16, empty_set.capacity());
    EXPECT_EQ(0, empty_set.size());
    ASSERT_EQ(0u, empty_set.Set(nullptr, 3));
    EXPECT_EQ(0, empty_set.capacity());

    TEStringA measured(a, "hello", -1);
    TEStringA cut(a, "hello", 3);
    EXPECT_EQ("hello", Text(measured));
    EXPECT_EQ("hel", Text(cut));

    TEStringA copy(measured);
    EXPECT_EQ(a.record(), copy.allocator());
    EXPECT_NE(measured.data(), copy.data());
    EXPECT_EQ("hello", Text(copy));
    copy = cut;
    EXPECT_EQ("hel", Text(copy));
    TEStringA moved(std::move(copy));
    EXPECT_EQ("hel", Text(moved));
    EXPECT_EQ(nullptr, copy.data());
  }
  EXPECT_EQ(0u, a.live_blocks());
  EXPECT_EQ(0u, a.foreign_frees());
}

TEST(TEString, OperationsTable) {
  struct Case {
    const char* why;
    const char* start;  // null: no buffer
    std::function<uint32_t(TEStringA&)> op;
    uint32_t code;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"append", "ab", [](TEStringA& s) { return s.Append("cd", -1); }, 0, "abcd"},
      {"append a prefix only", "ab", [](TEStringA& s) { return s.Append("cdef", 2); }, 0, "abcd"},
      {"append nothing", "ab", [](TEStringA& s) { return s.Append("cd", 0); }, 0, "ab"},
      {"append a null text", "ab", [](TEStringA& s) { return s.Append(nullptr, 4); }, 1, "ab"},
      {"append to no buffer", nullptr, [](TEStringA& s) { return s.Append("x", -1); }, 0, "x"},
      {"resize up fills with NUL", "ab", [](TEStringA& s) { return s.Resize(4); }, 0,
       std::string("ab\0\0", 4)},
      {"resize down", "abcdef", [](TEStringA& s) { return s.Resize(2); }, 0, "ab"},
      {"resize negative", "abc", [](TEStringA& s) { return s.Resize(-3); }, 0, ""},
      {"replace inside", "hello world", [](TEStringA& s) { return s.Replace(6, 5, "there"); }, 0,
       "hello there"},
      {"replace grows", "abc", [](TEStringA& s) { return s.Replace(1, 1, "XYZ"); }, 0, "aXYZc"},
      {"replace shrinks", "abcdef", [](TEStringA& s) { return s.Replace(1, 4, "-"); }, 0, "a-f"},
      {"replace at the length appends", "abc", [](TEStringA& s) { return s.Replace(3, 0, "de"); },
       0, "abcde"},
      {"replace past the end is cut", "abc", [](TEStringA& s) { return s.Replace(1, 99, "Z"); }, 0,
       "aZ"},
      {"replace beyond the length", "abc", [](TEStringA& s) { return s.Replace(4, 0, "x"); }, 1,
       "abc"},
      {"replace negative position", "abc", [](TEStringA& s) { return s.Replace(-1, 1, "x"); }, 1,
       "abc"},
      {"replace negative count", "abc", [](TEStringA& s) { return s.Replace(0, -1, "x"); }, 1,
       "abc"},
      {"replace with null", "abc", [](TEStringA& s) { return s.Replace(0, 1, nullptr); }, 1, "abc"},
      {"replace on no buffer", nullptr, [](TEStringA& s) { return s.Replace(0, 0, "new"); }, 0,
       "new"},
      {"erase", "abcdef", [](TEStringA& s) { return s.Erase(1, 2); }, 0, "adef"},
      {"erase past the end", "abcdef", [](TEStringA& s) { return s.Erase(4, 10); }, 0, "abcd"},
      {"erase negative", "abc", [](TEStringA& s) { return s.Erase(-1, 1); }, 1, "abc"},
      {"normalize spaces", "  two \t\r\nwords  ", [](TEStringA& s) { return s.NormalizeSpaces(); },
       0, "two words"},
      {"normalize only blanks", " \t\r\n ", [](TEStringA& s) { return s.NormalizeSpaces(); }, 0,
       ""},
      {"normalize keeps inner single blanks", "a b  c",
       [](TEStringA& s) { return s.NormalizeSpaces(); }, 0, "a b c"},
      {"normalize empty", "", [](TEStringA& s) { return s.NormalizeSpaces(); }, 0, ""},
  };
  for (const auto& c : cases) {
    FailingAllocator a;
    {
      TEStringA s(a);
      if (c.start != nullptr) {
        ASSERT_EQ(0u, s.Set(c.start, -1));
      }
      EXPECT_EQ(c.code, c.op(s)) << c.why;
      EXPECT_EQ(c.expected, Text(s)) << c.why;
      ExpectSound(s, a);
    }
    EXPECT_EQ(0u, a.live_blocks()) << c.why;
  }
}

TEST(TEString, ReplaceShrinksTheBufferAgain) {
  FailingAllocator a;
  std::string long_text(100, 'z');
  TEStringA s(a, long_text.c_str());
  ASSERT_EQ(128, s.capacity());
  ASSERT_EQ(0u, s.Replace(2, 95, ""));
  EXPECT_EQ("zzzzz", Text(s));
  EXPECT_EQ(16, s.capacity());
  ExpectSound(s, a);
}

TEST(TEString, TruncateKeepsTheBuffer) {
  FailingAllocator a;
  std::string long_text(100, 'z');
  TEStringA s(a, long_text.c_str());
  ASSERT_EQ(128, s.capacity());
  ASSERT_EQ(0u, s.Truncate(5));
  EXPECT_EQ("zzzzz", Text(s));
  EXPECT_EQ(128, s.capacity());
  ASSERT_EQ(0u, s.Truncate(-1));
  EXPECT_EQ("", Text(s));
  EXPECT_EQ(128, s.capacity());
  ExpectSound(s, a);
  char outside[] = "borrowed";
  TEStringA t(a);
  t.Borrow(outside);
  ASSERT_EQ(0u, t.Truncate(3));
  EXPECT_FALSE(t.IsBorrowed());
  EXPECT_EQ("bor", Text(t));
  EXPECT_STREQ("borrowed", outside);
  ExpectSound(t, a);
}

TEST(TEString, Find) {
  TEStringA s(nullptr, "abcabc");
  TEStringA none;
  struct Case {
    const TEStringA* s;
    const char* text;
    int64_t position, expected;
  };
  const std::vector<Case> cases = {
      {&s, "bc", 0, 1}, {&s, "bc", 2, 4},   {&s, "bc", 5, -1},   {&s, "bc", -4, 1},
      {&s, "", 3, 3},   {&s, "", 6, 6},     {&s, "", 7, -1},     {&s, "abcd", 0, -1},
      {&s, "c", 6, -1}, {&none, "", 0, -1}, {&none, "a", 0, -1}, {&s, nullptr, 0, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, c.s->Find(c.text, c.position))
        << (c.text ? c.text : "(null)") << " at " << c.position;
  }
  TEStringW w(nullptr, u"a\u0100b\u0100");
  // A wide search matches whole units, never a byte pair across two of them.
  EXPECT_EQ(1, w.Find(u"\u0100"));
  EXPECT_EQ(3, w.Find(u"\u0100", 2));
  EXPECT_EQ(-1, w.Find(u"\u0001"));
}

TEST(TEString, SubString) {
  LogCapture log;
  TEStringA s(nullptr, "hello world");
  TEStringA d;
  EXPECT_EQ(0u, s.SubString(d, 6, -1));
  EXPECT_EQ("world", Text(d));
  EXPECT_EQ(0u, s.SubString(d, -2, 4));
  EXPECT_EQ("hell", Text(d));
  EXPECT_EQ(0u, s.SubString(d, 8, 100));
  EXPECT_EQ("rld", Text(d));
  EXPECT_EQ(0u, s.SubString(d, 11, 3));
  EXPECT_EQ("", Text(d));
  EXPECT_EQ(1u, s.SubString(d, 12, 1));
  EXPECT_EQ(nullptr, d.data());
  EXPECT_TRUE(log.lines().empty());

  // Into itself: reported, and the result reads no freed memory.
  EXPECT_EQ(0u, s.SubString(s, 6, 5));
  EXPECT_EQ("world", Text(s));
  ASSERT_EQ(1u, log.lines().size());
  EXPECT_NE(std::u16string::npos,
            log.lines()[0].text.find(u":741, condition: m_data != substr.m_data"));
  EXPECT_NE(std::u16string::npos, log.lines()[0].text.find(u"lib/VOzazi/EString"));
}

TEST(TEString, OwnTextAsSource) {
  FailingAllocator a;
  {
    TEStringA s(a, "0123456789");
    ASSERT_EQ(0u, s.Append(s.c_str(), -1));
    ASSERT_EQ(0u, s.Append(s.c_str(), -1));  // moves the buffer while reading from it
    EXPECT_EQ("0123456789012345678901234567890123456789", Text(s));
    std::string big(200, 'b');
    ASSERT_EQ(0u, s.Set(big.c_str()));
    ASSERT_EQ(0u, s.Set(s.c_str() + 195, -1));  // the shrink would cut the source away
    EXPECT_EQ("bbbbb", Text(s));
    ASSERT_EQ(0u, s.Replace(1, 1, s.c_str()));
    EXPECT_EQ("bbbbbbbbb", Text(s));
    s.Borrow(s.c_str() + 4, 3);  // its own buffer cannot be borrowed: it is copied
    EXPECT_FALSE(s.IsBorrowed());
    EXPECT_EQ("bbb", Text(s));
    ExpectSound(s, a);
  }
  EXPECT_EQ(0u, a.live_blocks());
}

TEST(TEString, BorrowedTextIsCopiedOnFirstChange) {
  FailingAllocator a;
  char outside[] = "borrowed text";
  {
    TEStringA s(a);
    s.Borrow(outside);
    EXPECT_TRUE(s.IsBorrowed());
    EXPECT_EQ(0, s.capacity());
    EXPECT_EQ(0u, a.live_blocks());
    EXPECT_EQ(13, s.size());
    EXPECT_EQ(9, s.Find("text"));
    TEStringA copy(s);
    EXPECT_FALSE(copy.IsBorrowed());
    EXPECT_EQ("borrowed text", Text(copy));

    ASSERT_EQ(0u, s.Replace(0, 8, "lent"));
    EXPECT_FALSE(s.IsBorrowed());
    EXPECT_EQ("lent text", Text(s));
    EXPECT_STREQ("borrowed text", outside);

    TEStringA t(a);
    t.Borrow(outside, 8);
    ASSERT_EQ(0u, t.Append("!", 1));
    EXPECT_EQ("borrowed!", Text(t));
    TEStringA u(a);
    u.Borrow(outside);
    ASSERT_EQ(0u, u.NormalizeSpaces());
    EXPECT_STREQ("borrowed text", outside);
    ExpectSound(u, a);
  }
  // Nothing of the borrowed text went back to the record.
  EXPECT_EQ(0u, a.live_blocks());
  EXPECT_EQ(0u, a.foreign_frees());
}

TEST(TEString, OrderingOfKeys) {
  struct Case {
    std::string a, b;
    bool less;
  };
  const std::vector<Case> cases = {
      {"", "a", true},
      {"a", "", false},
      {"", "", false},
      {"ab", "abc", true},
      {"abc", "ab", false},
      {"abd", "abc", false},
      {"abc", "abd", true},
      {"a\x80", "a\x7f", false},
      {"a\x7f", "a\x80", true},
      {std::string("ab", 2), std::string("ab\0c", 4), true},
      {std::string("ab\0c", 4), std::string("ab", 2), false},
  };
  for (const auto& c : cases) {
    TEStringA a(nullptr, c.a.data(), static_cast<int64_t>(c.a.size()));
    TEStringA b(nullptr, c.b.data(), static_cast<int64_t>(c.b.size()));
    EXPECT_EQ(c.less, a < b) << "'" << c.a << "' < '" << c.b << "'";
  }
  TEStringA x(nullptr, "same");
  EXPECT_FALSE(x < x);
}

TEST(TEString, PathHelpers) {
  struct Case {
    const char16_t* path;
    uint32_t code;
    std::u16string expected;
  };
  const std::vector<Case> cases = {
      {u"C:\\dir", 0, u"C:\\dir\\"},
      {u"C:\\dir\\", 0, u"C:\\dir\\"},
      {u"/usr/lib/", 0, u"/usr/lib/"},
      {u"", 2, u""},
  };
  for (const auto& c : cases) {
    TEStringW w(nullptr, c.path);
    EXPECT_EQ(c.code, w.AddDirEnd());
    EXPECT_EQ(c.expected, std::u16string(w.c_str()));
  }
  TEStringW w(nullptr, u"a//b///c");
  EXPECT_EQ(0u, w.ReplaceWithBackslash(1, 2));
  EXPECT_EQ(0u, w.ReplaceWithBackslash(3, 3));
  EXPECT_EQ(std::u16string(u"a\\b\\c"), std::u16string(w.c_str()));
  EXPECT_EQ(1u, w.ReplaceWithBackslash(-1, 1));
}

TEST(TEString, AttachTakesTheBlock) {
  LogCapture log;
  FailingAllocator a;
  {
    TEStringA s;
    char* block = static_cast<char*>(ZAQMalloc(a, 8));
    std::memcpy(block, "abc", 4);
    s.Attach(a, block, -1, 8);
    EXPECT_EQ(a.record(), s.allocator());
    EXPECT_EQ(3, s.size());
    EXPECT_EQ(8, s.capacity());
    ASSERT_EQ(0u, s.Append("defghijk"));
    EXPECT_EQ("abcdefghijk", Text(s));
    EXPECT_TRUE(log.lines().empty());

    s.Attach(a, nullptr, 0, 0);
    EXPECT_EQ(nullptr, s.data());
    char* empty = static_cast<char*>(ZAQMalloc(a, 1));
    empty[0] = 0;
    s.Attach(a, empty, -1, -1);
    ASSERT_EQ(2u, log.lines().size());
    EXPECT_NE(std::u16string::npos,
              log.lines()[0].text.find(u":923, condition: this->m_data != NULL"));
    EXPECT_NE(std::u16string::npos,
              log.lines()[1].text.find(u":924, condition: m_allocated_size > 0"));
  }
  // Even the block whose size was not given went back through the record.
  EXPECT_EQ(0u, a.live_blocks());
}

TEST(TEString, ThrowingForms) {
  FailingAllocator a;
  TEStringA s(a, "abc");
  s.AppendOrThrow("def");
  s.AppendOrThrow("");
  s.AppendOrThrow(nullptr);
  s.AppendCharOrThrow('g');
  s.AppendCharOrThrow('\0');
  EXPECT_EQ("abcdefg", Text(s));

  std::string long_text(40, 'l');
  a.FailNth(1);
  try {
    s.AppendOrThrow(long_text.c_str());
    FAIL() << "no throw";
  } catch (const ZAQErrorException& e) {
    EXPECT_EQ(3, e.code());
  }
  a.FailNth(1);
  EXPECT_THROW(TEStringA(a, long_text.c_str()), ZAQErrorException);
  a.FailNth(1);
  EXPECT_THROW(TEStringA copy(s), ZAQErrorException);
  TEStringA other(a);
  a.FailNth(1);
  EXPECT_THROW(other = s, ZAQErrorException);
  EXPECT_EQ(nullptr, other.data());
  EXPECT_EQ("abcdefg", Text(s));
  EXPECT_EQ(1u, a.live_blocks());
}

// Every operation that allocates, with each of its requests failing in turn: the code is 3,
// the text and capacity are what they were, and no block is left behind.
TEST(TEString, FailedOperationsChangeNothing) {
  struct Case {
    const char* why;
    const char* start;
    std::function<uint32_t(TEStringA&)> op;
  };
  static char borrowed[] = "a borrowed text";
  const std::vector<Case> cases = {
      {"set into no buffer", nullptr, [](TEStringA& s) { return s.Set("x", -1); }},
      {"set grows", "abc", [](TEStringA& s) { return s.Set("0123456789abcdefghij", -1); }},
      {"set shrinks", "0123456789abcdefghij0123456789abcdefghij",
       [](TEStringA& s) { return s.Set("x", -1); }},
      {"set from own text", "0123456789abcdefghij0123456789abcdefghij",
       [](TEStringA& s) { return s.Set(s.c_str() + 30, -1); }},
      {"append grows", "0123456789abcd", [](TEStringA& s) { return s.Append("xyz", -1); }},
      {"append own text", "0123456789abcd", [](TEStringA& s) { return s.Append(s.c_str(), -1); }},
      {"resize grows", "abc", [](TEStringA& s) { return s.Resize(100); }},
      {"replace grows", "abcdefghijklmn", [](TEStringA& s) { return s.Replace(0, 1, "XYZ"); }},
      {"replace with own text", "abcdefghijklmn",
       [](TEStringA& s) { return s.Replace(0, 1, s.c_str()); }},
      {"normalize a borrowed text", nullptr,
       [](TEStringA& s) {
         s.Borrow(borrowed);
         return s.NormalizeSpaces();
       }},
  };
  for (const auto& c : cases) {
    for (uint64_t n = 1;; ++n) {
      FailingAllocator a;
      TEStringA s(a);
      if (c.start != nullptr) {
        ASSERT_EQ(0u, s.Set(c.start, -1));
      }
      // Borrowing happens inside the op; compare with its outcome when nothing fails.
      std::string before = Text(s);
      int64_t capacity = s.capacity();
      size_t blocks = a.live_blocks();
      a.FailNth(n);
      uint32_t code = c.op(s);
      if (a.failures() == 0) {
        EXPECT_EQ(0u, code) << c.why;
        break;
      }
      EXPECT_EQ(3u, code) << c.why << ", request " << n;
      if (c.start != nullptr) {
        EXPECT_EQ(before, Text(s)) << c.why << ", request " << n;
        EXPECT_EQ(capacity, s.capacity()) << c.why << ", request " << n;
      } else if (s.IsBorrowed()) {
        EXPECT_EQ(std::string(borrowed), Text(s)) << c.why;
      }
      EXPECT_EQ(blocks, a.live_blocks()) << c.why << ", request " << n;
      ExpectSound(s, a);
    }
  }
}

TEST(TEString, ReadStream) {
  struct Case {
    std::string data;
    bool ok;
    std::string expected;
    std::string next;  // what a second read gives
    bool next_ok;
  };
  const std::vector<Case> cases = {
      {std::string("one\0two", 7), true, "one", "two", true},
      {"tail", true, "tail", "", false},
      {std::string("\0x", 2), true, "", "x", true},
      {"", false, "", "", false},
  };
  for (const auto& c : cases) {
    std::string copy = c.data;
    FILE* f =
        fmemopen(copy.empty() ? nullptr : copy.data(), copy.size() + (copy.empty() ? 1 : 0), "rb");
    ASSERT_NE(nullptr, f);
    if (copy.empty()) std::fgetc(f);  // leaves it at its end
    TEStringA s;
    EXPECT_EQ(c.ok, s.ReadStream(f)) << c.data;
    EXPECT_EQ(c.expected, Text(s));
    EXPECT_EQ(c.next_ok, s.ReadStream(f)) << c.data;
    EXPECT_EQ(c.next, Text(s));
    std::fclose(f);
  }
  TEStringA s;
  EXPECT_FALSE(s.ReadStream(nullptr));
}

TEST(EngineString, FailedAllocationThrowsBadAllocationAfterARingEntry) {
  FailingAllocator a;
  EngineString s{StdAllocator<char>(a.record())};
  s.assign("short");
  uint64_t ring_before = ZAQAllocFailures().next_index.load();
  a.FailNth(1);
  try {
    s.append(std::string(100, 'x'));
    FAIL() << "no throw";
  } catch (const std::bad_alloc& e) {
    EXPECT_STREQ("bad allocation", e.what());
  }
  EXPECT_EQ(ring_before + 1, ZAQAllocFailures().next_index.load());
  EXPECT_EQ("short", s);
}

}  // namespace
