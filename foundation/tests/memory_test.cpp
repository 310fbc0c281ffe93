#include "foundation/core/memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <cstring>
#include <vector>

#include "foundation/core/errors.h"
#include "log_capture.h"

namespace {

// An allocator record whose alloc and realloc can be told to fail; counts live blocks.
struct TestHeap {
  bool fail = false;
  bool null_for_zero = false;
  int live = 0;

  static void* Alloc(void* ctx, size_t size) {
    auto* h = static_cast<TestHeap*>(ctx);
    if (h->fail || (size == 0 && h->null_for_zero)) return nullptr;
    ++h->live;
    return std::malloc(size == 0 ? 1 : size);
  }
  static void* Realloc(void* ctx, void* block, size_t size) {
    auto* h = static_cast<TestHeap*>(ctx);
    if (h->fail) return nullptr;
    if (block == nullptr) ++h->live;
    return std::realloc(block, size);
  }
  static void Free(void* ctx, void* block) {
    if (block == nullptr) return;
    --static_cast<TestHeap*>(ctx)->live;
    std::free(block);
  }

  ZAQAllocator record{&Alloc, &Realloc, &Free, this};
};

uint64_t RingNext() { return ZAQAllocFailures().next_index.load(); }

const ZAQAllocFailure& Entry(uint64_t index) {
  return ZAQAllocFailures().entries[index % kZAQAllocFailureRingSize];
}

TEST(Allocation, SuccessGoesThroughTheRecord) {
  TestHeap heap;
  void* a = ZAQMalloc(&heap.record, 10);
  void* b = ZAQCalloc(&heap.record, 16);
  char* s = ZAQStrdup(&heap.record, "text");
  char16_t* w = ZAQWcsdup(&heap.record, u"wide");
  ASSERT_TRUE(a && b && s && w);
  EXPECT_EQ(4, heap.live);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(0, static_cast<unsigned char*>(b)[i]);
  EXPECT_STREQ("text", s);
  EXPECT_EQ(std::u16string(u"wide"), std::u16string(w));
  a = ZAQRealloc(&heap.record, a, 1000);
  ASSERT_NE(nullptr, a);
  for (void* p : {a, b, static_cast<void*>(s), static_cast<void*>(w)}) ZAQFree(&heap.record, p);
  EXPECT_EQ(0, heap.live);
}

TEST(Allocation, DuplicatingNullGivesTheEmptyText) {
  TestHeap heap;
  char* s = ZAQStrdup(&heap.record, nullptr);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(0, s[0]);
  char16_t* w = ZAQWcsdup(&heap.record, nullptr);
  ASSERT_NE(nullptr, w);
  EXPECT_EQ(0, w[0]);
  ZAQFree(&heap.record, s);
  ZAQFree(&heap.record, w);
}

TEST(Allocation, EachFailureWritesItsRingEntries) {
  TestHeap heap;
  heap.fail = true;
  char block_storage[4];
  void* old_block = block_storage;
  struct Case {
    const char* what;
    std::function<void*()> call;
    uint64_t entries;
    uint64_t first_size;
  };
  const char* text = "hello";
  const char16_t* wide = u"hi";
  const std::vector<Case> cases = {
      {"malloc", [&] { return ZAQMalloc(&heap.record, 77); }, 1, 77},
      {"realloc", [&] { return ZAQRealloc(&heap.record, old_block, 99); }, 1, 99},
      {"calloc", [&] { return ZAQCalloc(&heap.record, 55); }, 2, 55},
      {"strdup", [&] { return static_cast<void*>(ZAQStrdup(&heap.record, text)); }, 2, 6},
      {"wcsdup", [&] { return static_cast<void*>(ZAQWcsdup(&heap.record, wide)); }, 2, 6},
      {"multibyte to wide",
       [&] { return static_cast<void*>(ZAQMultiByteToWideDup(&heap.record, text)); }, 2, 14},
      {"wide to multibyte",
       [&] { return static_cast<void*>(ZAQWideToMultiByteDup(&heap.record, wide)); }, 2, 7},
  };
  for (const Case& c : cases) {
    uint64_t before = RingNext();
    EXPECT_EQ(nullptr, c.call()) << c.what;
    EXPECT_EQ(before + c.entries, RingNext()) << c.what;
    EXPECT_EQ(c.first_size, Entry(before).requested_size) << c.what;
    EXPECT_EQ(&heap.record, Entry(before).allocator) << c.what;
    EXPECT_NE(0u, Entry(before).caller) << c.what;
  }
  // The second entries carry the source.
  uint64_t before = RingNext();
  ZAQStrdup(&heap.record, text);
  EXPECT_EQ(0u, Entry(before).previous_pointer);
  EXPECT_EQ(6u, Entry(before + 1).requested_size);
  EXPECT_EQ(reinterpret_cast<uint64_t>(text), Entry(before + 1).previous_pointer);
  before = RingNext();
  ZAQWcsdup(&heap.record, wide);
  EXPECT_EQ(3u, Entry(before + 1).requested_size) << "characters + 1";
  EXPECT_EQ(reinterpret_cast<uint64_t>(wide), Entry(before + 1).previous_pointer);
  before = RingNext();
  ZAQRealloc(&heap.record, old_block, 5);
  EXPECT_EQ(reinterpret_cast<uint64_t>(old_block), Entry(before).previous_pointer);
}

TEST(Allocation, RingWrapsAfter1024Failures) {
  TestHeap heap;
  heap.fail = true;
  uint64_t start = RingNext();
  for (uint64_t i = 0; i < kZAQAllocFailureRingSize; ++i) ZAQMalloc(&heap.record, 1000 + i);
  EXPECT_EQ(1000u, Entry(start).requested_size);
  ZAQMalloc(&heap.record, 424242);
  EXPECT_EQ(424242u, Entry(start).requested_size) << "the oldest entry is overwritten";
  EXPECT_EQ(1001u, Entry(start + 1).requested_size);
  EXPECT_EQ(start + kZAQAllocFailureRingSize + 1, RingNext());
}

TEST(Allocation, FailedReallocLeavesTheBlock) {
  TestHeap heap;
  char* block = static_cast<char*>(ZAQMalloc(&heap.record, 4));
  std::memcpy(block, "abc", 4);
  heap.fail = true;
  EXPECT_EQ(nullptr, ZAQRealloc(&heap.record, block, 1 << 20));
  EXPECT_STREQ("abc", block);
  heap.fail = false;
  ZAQFree(&heap.record, block);
  EXPECT_EQ(0, heap.live);
}

TEST(Allocation, NullRecordMeansTheLibraryDefault) {
  void* p = ZAQMalloc(nullptr, 8);
  ASSERT_NE(nullptr, p);
  ZAQFree(nullptr, p);
  EXPECT_EQ(ZAQDefaultAllocator(), ZAQLibraryAllocator());
  TestHeap heap;
  ZAQSetLibraryAllocator(&heap.record);
  p = ZAQMalloc(nullptr, 8);
  EXPECT_EQ(1, heap.live);
  ZAQFree(nullptr, p);
  EXPECT_EQ(0, heap.live);
  ZAQSetLibraryAllocator(nullptr);
  EXPECT_EQ(ZAQDefaultAllocator(), ZAQLibraryAllocator());
}

TEST(Conversion, MultiByteAndWideRoundTrip) {
  TestHeap heap;
  const char* utf8 = "Gr\xC3\xBC\xC3\x9F \xD0\x9F\xD1\x80\xD0\xB8 \xF0\x9F\x98\x80";
  char16_t* wide = ZAQMultiByteToWideDup(&heap.record, utf8);
  ASSERT_NE(nullptr, wide);
  EXPECT_EQ(std::u16string(u"Gr\u00FC\u00DF \u041F\u0440\u0438 \U0001F600"), std::u16string(wide));
  char* back = ZAQWideToMultiByteDup(&heap.record, wide);
  ASSERT_NE(nullptr, back);
  EXPECT_STREQ(utf8, back);
  ZAQFree(&heap.record, wide);
  ZAQFree(&heap.record, back);
  EXPECT_EQ(nullptr, ZAQMultiByteToWideDup(&heap.record, nullptr));
  EXPECT_EQ(nullptr, ZAQWideToMultiByteDup(&heap.record, nullptr));
  EXPECT_EQ(0, heap.live);
}

TEST(Conversion, IllFormedInputIsLoggedAndRefused) {
  TestHeap heap;
  LogCapture capture;
  EXPECT_EQ(nullptr, ZAQMultiByteToWideDup(&heap.record, "ab\xFF"));
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  EXPECT_EQ(nullptr, ZAQWideToMultiByteDup(&heap.record, lone));
  auto lines = capture.lines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(u"mbstowcs_s failed,84,2", lines[0].text);
  EXPECT_EQ(u"wcstombs_s failed,84,1", lines[1].text);
  EXPECT_EQ(0, heap.live);
}

struct Widget {
  static int destroyed;
  explicit Widget(bool throw_in_constructor) {
    if (throw_in_constructor) throw ZAQErrorException(ZAQ_ERROR_INVALID_DATA);
  }
  virtual ~Widget() { ++destroyed; }
  char payload[32] = {};
};
int Widget::destroyed = 0;

struct Derived : Widget {
  Derived() : Widget(false) {}
  char more[64] = {};
};

TEST(PlacementCreation, ThrowsCode3AndFreesOnConstructorFailure) {
  TestHeap heap;
  Widget* w = new (&heap.record) Widget(false);
  EXPECT_EQ(1, heap.live);
  Widget::destroyed = 0;
  ZAQDelete(&heap.record, w);
  EXPECT_EQ(1, Widget::destroyed);
  EXPECT_EQ(0, heap.live);

  try {
    new (&heap.record) Widget(true);
    FAIL() << "constructor should throw";
  } catch (const ZAQErrorException& e) {
    EXPECT_EQ(ZAQ_ERROR_INVALID_DATA, e.code());
  }
  EXPECT_EQ(0, heap.live) << "the matching delete freed the block";

  heap.fail = true;
  uint64_t before = RingNext();
  try {
    new (&heap.record) Widget(false);
    FAIL() << "allocation should fail";
  } catch (const ZAQErrorException& e) {
    EXPECT_EQ(ZAQ_ERROR_NO_MEMORY, e.code());
  }
  EXPECT_EQ(before + 1, RingNext());
}

TEST(PlacementCreation, DeleteThroughABasePointerFreesTheWholeObject) {
  TestHeap heap;
  Widget* w = new (&heap.record) Derived();
  ZAQHeld<Widget> held{w, &heap.record};
  ZAQDeleteHeld(held);
  EXPECT_EQ(nullptr, held.object);
  EXPECT_EQ(0, heap.live);
}

TEST(StdAllocatorTest, ThrowsBadAllocationUnlessZeroElements) {
  TestHeap heap;
  heap.fail = true;
  StdAllocator<int> a(&heap.record);
  uint64_t before = RingNext();
  try {
    (void)a.allocate(4);
    FAIL();
  } catch (const std::bad_alloc& e) {
    EXPECT_STREQ("bad allocation", e.what());
  }
  EXPECT_EQ(before + 1, RingNext());
  heap.fail = false;
  heap.null_for_zero = true;
  EXPECT_EQ(nullptr, a.allocate(0));
  EXPECT_THROW((void)a.allocate(SIZE_MAX / 2), std::bad_alloc) << "size overflow";
}

TEST(StdAllocatorTest, EngineStringAllocatesThroughTheRecord) {
  TestHeap heap;
  {
    EngineString s(StdAllocator<char>(&heap.record));
    s.assign(200, 'q');
    EXPECT_GE(heap.live, 1);
    EngineString copy = s;
    EXPECT_TRUE(copy.get_allocator() == s.get_allocator());
  }
  EXPECT_EQ(0, heap.live);
  EXPECT_FALSE(StdAllocator<char>(&heap.record) == StdAllocator<char>(ZAQDefaultAllocator()));
}

TEST(Guards, FreeThroughTheirRecord) {
  TestHeap heap;
  {
    scope_free guard(ZAQMalloc(&heap.record, 8), &heap.record);
    EXPECT_EQ(1, heap.live);
  }
  EXPECT_EQ(0, heap.live);
  void* kept;
  {
    scope_free guard(ZAQMalloc(&heap.record, 8), &heap.record);
    kept = guard.release();
  }
  EXPECT_EQ(1, heap.live);
  ZAQFree(&heap.record, kept);
  {
    ScopedBuffer buffer(&heap.record);
    ASSERT_NE(nullptr, buffer.Allocate(64));
    buffer.set_size(64);
    buffer.Free();
    EXPECT_EQ(nullptr, buffer.block());
    EXPECT_EQ(0u, buffer.size());
    buffer.Allocate(16);
    heap.fail = true;
    EXPECT_EQ(nullptr, buffer.Allocate(32));
    heap.fail = false;
  }
  EXPECT_EQ(0, heap.live);
  {
    const ZAQAllocator* record = &heap.record;
    buffer_guard_release guard(ZAQMalloc(record, 8), &record);
  }
  EXPECT_EQ(0, heap.live);
}

}  // namespace
