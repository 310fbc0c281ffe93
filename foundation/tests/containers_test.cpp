#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "failing_allocator.h"
#include "foundation/containers/array.h"
#include "foundation/containers/collection.h"
#include "foundation/containers/shared_holder.h"
#include "foundation/strings/testring.h"
#include "log_capture.h"

namespace {

template <size_t N>
struct Record {
  unsigned char bytes[N];
};

TEST(JuskArray, InlineCapacityIsWhatFitsIn256Bytes) {
  EXPECT_EQ(256u, jusk::array<uint8_t>::kInlineCapacity);
  EXPECT_EQ(64u, jusk::array<int32_t>::kInlineCapacity);
  EXPECT_EQ(32u, jusk::array<void*>::kInlineCapacity);
  EXPECT_EQ(32u, jusk::array<int64_t>::kInlineCapacity);
  EXPECT_EQ(16u, jusk::array<Record<16>>::kInlineCapacity);
  EXPECT_EQ(6u, jusk::array<TEStringA>::kInlineCapacity);
  EXPECT_EQ(3u, jusk::array<Record<72>>::kInlineCapacity);
  EXPECT_EQ(3u, jusk::array<Record<80>>::kInlineCapacity);
  EXPECT_EQ(2u, jusk::array<Record<128>>::kInlineCapacity);
  EXPECT_EQ(1u, jusk::array<Record<200>>::kInlineCapacity);
  EXPECT_EQ(0u, (jusk::array<jusk::array<int>>::kInlineCapacity));
}

// Capacities seen while growing one element at a time, and what the history holds.
template <typename Array>
std::vector<uint64_t> GrowthSequence(Array& a, size_t count) {
  std::vector<uint64_t> seen = {a.capacity()};
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(0u, a.insert(a.size(), typename std::remove_reference_t<decltype(*a.data())>()));
    if (a.capacity() != seen.back()) seen.push_back(a.capacity());
  }
  return seen;
}

TEST(JuskArray, GrowthSequences) {
  FailingAllocator fa;
  {
    jusk::array<int32_t> a(fa);
    EXPECT_EQ((std::vector<uint64_t>{64, 100, 151, 228, 343, 516, 568, 625}),
              GrowthSequence(a, 600));
    EXPECT_EQ(625u * 4, fa.size_of(a.data()));
    // Seven changes so far, written from entry 0 on.
    EXPECT_EQ(7u, a.capacity_history_next());
    EXPECT_EQ((std::vector<uint64_t>{100, 151, 228, 343, 516, 568, 625}),
              std::vector<uint64_t>(a.capacity_history(), a.capacity_history() + 7));
  }
  {
    jusk::array<uint8_t> bytes(fa);
    std::vector<uint8_t> data(256, 7);
    ASSERT_EQ(0u, bytes.append(data.data(), data.size()));
    EXPECT_EQ(0u, fa.live_blocks());
    EXPECT_TRUE(bytes.is_inline());
    ASSERT_EQ(0u, bytes.push_back(8));
    EXPECT_EQ(385u, bytes.capacity());
    EXPECT_EQ(385u, fa.size_of(bytes.data()));
    EXPECT_EQ(7, bytes[255]);
    EXPECT_EQ(8, bytes[256]);
  }
  {
    // One append of many bytes grows through the same capacities as single inserts.
    jusk::array<uint8_t> one_call(fa), single(fa);
    std::vector<uint8_t> data(5000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
    ASSERT_EQ(0u, one_call.append(data.data(), data.size()));
    for (uint8_t b : data) ASSERT_EQ(0u, single.push_back(b));
    EXPECT_EQ(single.capacity(), one_call.capacity());
    EXPECT_EQ(single.capacity_history_next(), one_call.capacity_history_next());
    EXPECT_EQ(std::vector<uint64_t>(single.capacity_history(), single.capacity_history() + 16),
              std::vector<uint64_t>(one_call.capacity_history(), one_call.capacity_history() + 16));
    EXPECT_EQ(data, std::vector<uint8_t>(one_call.begin(), one_call.end()));
    // Its own bytes, while the storage moves.
    ASSERT_EQ(0u, one_call.append(one_call.data(), one_call.size()));
    EXPECT_EQ(10000u, one_call.size());
    EXPECT_EQ(data, std::vector<uint8_t>(one_call.begin() + 5000, one_call.end()));
  }
  {
    // Minimum capacity 1 and no inline room: 1, 3, 6, 10, ...
    jusk::array<Record<300>, Record<300>&, jusk::ResizeTraits<1>> records(fa);
    EXPECT_EQ((std::vector<uint64_t>{0, 1, 3, 6, 10, 16}), GrowthSequence(records, 12));
  }
  {
    jusk::array<int32_t> a(fa);
    GrowthSequence(a, 20000);
    // The history is a ring of 16.
    EXPECT_EQ(a.capacity(), a.capacity_history()[(a.capacity_history_next() + 15) % 16]);
  }
  EXPECT_EQ(0u, fa.live_blocks());
}

TEST(JuskArray, InsertEraseAndAccess) {
  LogCapture log;
  jusk::array<int32_t> a;
  for (int v : {1, 2, 3}) ASSERT_EQ(0u, a.push_back(v));
  ASSERT_EQ(0u, a.insert(1, 9));
  ASSERT_EQ(0u, a.insert(100, 7));   // beyond the count: appends
  ASSERT_EQ(0u, a.insert(0, a[3]));  // one of its own elements
  EXPECT_EQ((std::vector<int32_t>{3, 1, 9, 2, 3, 7}), std::vector<int32_t>(a.begin(), a.end()));
  EXPECT_EQ(0u, a.erase(0));
  EXPECT_EQ(1u, a.erase(5));
  EXPECT_EQ((std::vector<int32_t>{1, 9, 2, 3, 7}), std::vector<int32_t>(a.begin(), a.end()));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(nullptr, a.at(5));
  EXPECT_THROW(a[5], ZAQErrorException);
  ASSERT_EQ(2u, log.lines().size());
  EXPECT_NE(std::u16string::npos,
            log.lines()[0].text.find(
                u"lib/jusk/array.h#3 $:832, condition: nindex < ncount && nindex >= 0"));
}

TEST(JuskArray, ClassElementsThroughGrowthInsertAndErase) {
  FailingAllocator fa;
  {
    jusk::array<TEStringA> a(fa);
    std::vector<std::string> model;
    for (int i = 0; i < 40; ++i) {
      std::string text = "element number " + std::to_string(i);
      const uint64_t at = static_cast<uint64_t>(i * 7 % (i + 1));
      ASSERT_EQ(0u, a.insert(at, TEStringA(fa, text.c_str())));
      model.insert(model.begin() + static_cast<long>(at), text);
    }
    ASSERT_EQ(0u, a.insert(2, a[30]));
    model.insert(model.begin() + 2, model[30]);
    for (uint64_t i = 0; i < 10; ++i) {
      ASSERT_EQ(0u, a.erase(i * 2));
      model.erase(model.begin() + static_cast<long>(i * 2));
    }
    ASSERT_EQ(model.size(), a.size());
    for (size_t i = 0; i < model.size(); ++i) EXPECT_STREQ(model[i].c_str(), a[i].c_str());
    jusk::array<TEStringA> copy(a);
    EXPECT_EQ(a.size(), copy.size());
    EXPECT_STREQ(a[5].c_str(), copy[5].c_str());
    EXPECT_NE(a[5].data(), copy[5].data());
    jusk::array<TEStringA> moved(std::move(copy));
    EXPECT_EQ(a.size(), moved.size());
    EXPECT_EQ(0u, copy.size());
  }
  EXPECT_EQ(0u, fa.live_blocks());
}

TEST(JuskArray, ShrinkClearAndResize) {
  FailingAllocator fa;
  jusk::array<int32_t> a(fa);
  ASSERT_EQ(0u, a.resize(10, 5));
  EXPECT_EQ(10u, a.size());
  EXPECT_EQ(0u, a.shrink(20));  // above the count: nothing
  EXPECT_EQ(10u, a.size());
  EXPECT_EQ(0u, a.shrink(4));  // inline: only the count
  EXPECT_EQ(4u, a.size());
  EXPECT_EQ(64u, a.capacity());

  ASSERT_EQ(0u, a.resize(300, 1));
  EXPECT_EQ(450u, a.capacity());
  EXPECT_EQ(5, a[3]);
  EXPECT_EQ(1, a[299]);
  ASSERT_EQ(0u, a.resize(200, 0));  // back to a block of 200
  EXPECT_EQ(200u, a.capacity());
  EXPECT_EQ(200u * 4, fa.size_of(a.data()));
  ASSERT_EQ(0u, a.resize(40, 0));  // fits inline again
  EXPECT_TRUE(a.is_inline());
  EXPECT_EQ(40u, a.capacity());
  EXPECT_EQ(0u, fa.live_blocks());

  ASSERT_EQ(0u, a.resize(300, 2));
  ASSERT_EQ(0u, a.resize(0, 0));
  EXPECT_EQ(0u, a.capacity());
  EXPECT_TRUE(a.is_inline());
  EXPECT_EQ(0u, fa.live_blocks());
  ASSERT_EQ(0u, a.push_back(3));  // grows from capacity 0
  EXPECT_EQ(100u, a.capacity());

  a.clear();
  EXPECT_EQ(0u, a.size());
  EXPECT_EQ(64u, a.capacity());
  EXPECT_TRUE(a.is_inline());
  EXPECT_EQ(0u, fa.live_blocks());
}

int Difference(int32_t a, int32_t b) { return a - b; }
int ByHighByte(int32_t a, int32_t b) { return (a >> 8) - (b >> 8); }

TEST(JuskArray, SortAndMembership) {
  struct Case {
    std::vector<int32_t> in;
    int (*compare)(int32_t, int32_t);
    std::vector<int32_t> out;
  };
  const std::vector<Case> cases = {
      {{3, 1, 2}, Difference, {1, 2, 3}},
      {{}, Difference, {}},
      {{5, 4, 3, 2, 1, 0, -1}, Difference, {-1, 0, 1, 2, 3, 4, 5}},
      // Equal keys: the element of the later run comes first.
      {{0x101, 0x102}, ByHighByte, {0x102, 0x101}},
      {{0x201, 0x101, 0x202, 0x102}, ByHighByte, {0x102, 0x101, 0x202, 0x201}},
  };
  for (const auto& c : cases) {
    jusk::array<int32_t> a;
    for (int32_t v : c.in) a.push_back(v);
    ASSERT_EQ(0u, a.sort(c.compare));
    EXPECT_EQ(c.out, std::vector<int32_t>(a.begin(), a.end()));
  }
  FailingAllocator fa;
  jusk::array<int32_t> a(fa);
  EXPECT_EQ(1, a.contains(42));  // an empty array holds everything
  for (int32_t v : {3, 1, 2}) a.push_back(v);
  EXPECT_EQ(1, a.contains(2));
  EXPECT_EQ(0, a.contains(42));
  fa.FailNth(1);
  EXPECT_EQ(3u, a.sort(Difference));
  EXPECT_EQ((std::vector<int32_t>{3, 1, 2}), std::vector<int32_t>(a.begin(), a.end()));
}

// Each allocation of an operation fails in turn: the array keeps its elements, count and
// capacity, and no block is left behind.
TEST(JuskArray, FailedOperationsLeaveTheArrayAsItWas) {
  struct Case {
    const char* why;
    size_t start;           // elements before the operation
    uint64_t own_requests;  // requests of the values the case builds itself
    std::function<uint32_t(jusk::array<TEStringA>&, FailingAllocator&)> op;
  };
  const std::string long_text(50, 'n');
  const std::vector<Case> cases = {
      {"append into a full inline storage", 6, 1,
       [&](auto& a, auto& fa) { return a.push_back(TEStringA(fa, "x")); }},
      {"insert a copy at the front of a full storage", 6, 0,
       [&](auto& a, auto&) { return a.insert(0, a[3]); }},
      {"insert a long copy", 3, 0, [&](auto& a, auto&) { return a.insert(1, a[2]); }},
      {"resize with copies", 3, 1,
       [&](auto& a, auto& fa) { return a.resize(12, TEStringA(fa, long_text.c_str())); }},
      {"shrink to a smaller block", 150, 0, [&](auto& a, auto&) { return a.shrink(120); }},
  };
  for (const auto& c : cases) {
    for (uint64_t n = 1;; ++n) {
      FailingAllocator fa;
      uint64_t failures;
      uint32_t code;
      {
        jusk::array<TEStringA> a(fa);
        for (size_t i = 0; i < c.start; ++i) {
          std::string text = long_text + std::to_string(i);
          ASSERT_EQ(0u, a.push_back(TEStringA(fa, text.c_str())));
        }
        std::vector<std::string> before;
        for (auto& s : a) before.emplace_back(s.c_str());
        const uint64_t capacity = a.capacity();
        const size_t blocks = fa.live_blocks();
        fa.FailNth(n + c.own_requests);
        code = c.op(a, fa);
        failures = fa.failures();
        fa.Disarm();
        if (failures == 0) {
          EXPECT_EQ(0u, code) << c.why;
        } else {
          EXPECT_EQ(3u, code) << c.why << ", request " << n;
          std::vector<std::string> after;
          for (auto& s : a) after.emplace_back(s.c_str());
          EXPECT_EQ(before, after) << c.why << ", request " << n;
          EXPECT_EQ(capacity, a.capacity()) << c.why << ", request " << n;
          EXPECT_EQ(blocks, fa.live_blocks()) << c.why << ", request " << n;
        }
      }
      EXPECT_EQ(0u, fa.live_blocks()) << c.why;
      EXPECT_EQ(0u, fa.foreign_frees()) << c.why;
      if (failures == 0) break;
    }
  }
}

TEST(JuskArray, FailedByteAppendKeepsTheBytes) {
  FailingAllocator fa;
  jusk::array<uint8_t> bytes(fa);
  std::vector<uint8_t> data(300, 1);
  bytes.append(data.data(), 100);
  fa.FailNth(1);
  EXPECT_EQ(3u, bytes.append(data.data(), data.size()));
  EXPECT_EQ(3, bytes.last_error());
  EXPECT_EQ(100u, bytes.size());
  EXPECT_EQ(0u, fa.live_blocks());
}

TEST(JuskArray, CopyConstructionIsAllOrNothing) {
  FailingAllocator fa;
  jusk::array<TEStringA> a(fa);
  for (int i = 0; i < 10; ++i) a.push_back(TEStringA(fa, "0123456789abcdefghij"));
  const size_t blocks = fa.live_blocks();
  for (uint64_t n = 1;; ++n) {
    fa.FailNth(n);
    try {
      jusk::array<TEStringA> copy(a);
      fa.Disarm();
      EXPECT_EQ(10u, copy.size());
      break;
    } catch (const ZAQErrorException& e) {
      EXPECT_EQ(3, e.code());
    }
    fa.Disarm();
    EXPECT_EQ(blocks, fa.live_blocks()) << "request " << n;
  }
}

struct Counted {
  explicit Counted(int* destroyed) : destroyed_(destroyed) {}
  virtual ~Counted() { ++*destroyed_; }
  int* destroyed_;
};

TEST(JuskCollection, OwnsItsItems) {
  LogCapture log;
  FailingAllocator fa;
  int destroyed = 0;
  {
    jusk::collection<Counted> c(fa);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(0u, c.Add(new (fa.record()) Counted(&destroyed)));
    EXPECT_EQ(20, c.Count());
    EXPECT_EQ(32, c.Capacity());  // grows by 16
    Counted* taken = c.Take(3);
    ASSERT_NE(nullptr, taken);
    EXPECT_EQ(0u, c.Remove(0));
    EXPECT_EQ(1, destroyed);
    EXPECT_EQ(1u, c.Remove(100));

    // An item the collection cannot take stays the caller's.
    for (int i = c.Count(); i < 32; ++i) c.Add(new (fa.record()) Counted(&destroyed));
    Counted* refused = new (fa.record()) Counted(&destroyed);
    fa.FailNth(1);
    EXPECT_EQ(3u, c.Add(refused));
    EXPECT_EQ(32, c.Count());
    ZAQDelete(fa.record(), refused);
    ZAQDelete(fa.record(), taken);
    destroyed = 0;

    c.Clear();  // the slot emptied by Take is reported and skipped
    EXPECT_EQ(31, destroyed);
    EXPECT_EQ(0, c.Count());
    EXPECT_EQ(0, c.Capacity());
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_NE(
        std::u16string::npos,
        log.lines()[0].text.find(u"lib/jusk/collection.h#2 $:216, condition: pitems[ncount]"));
  }
  EXPECT_EQ(0u, fa.live_blocks());

  jusk::collection<char> blocks(fa);
  blocks.Add(ZAQStrdup(fa, "raw"));
  blocks.Clear();
  EXPECT_EQ(0u, fa.live_blocks());
}

TEST(SharedHolders, CountsAndRelease) {
  FailingAllocator fa;
  int destroyed = 0;
  auto* h = jusk::SharedHolder<Counted>::Create(fa, new (fa.record()) Counted(&destroyed));
  EXPECT_EQ(1, h->refs);
  EXPECT_EQ(fa.record(), h->allocator);
  auto* second = h->AddRef();
  jusk::SharedHolder<Counted>::Release(&second);  // count 2: only decrements
  EXPECT_EQ(nullptr, second);
  EXPECT_EQ(0, destroyed);
  EXPECT_EQ(1, h->refs);
  jusk::SharedHolder<Counted>::Release(&h);
  EXPECT_EQ(nullptr, h);
  EXPECT_EQ(1, destroyed);
  jusk::SharedHolder<Counted>::Release(&h);  // a null holder
  EXPECT_EQ(0u, fa.live_blocks());

  // The holder cannot be made: the object goes and code 3 is thrown.
  Counted* object = new (fa.record()) Counted(&destroyed);
  fa.FailNth(1);
  try {
    jusk::SharedHolder<Counted>::Create(fa, object);
    FAIL() << "no throw";
  } catch (const ZAQErrorException& e) {
    EXPECT_EQ(3, e.code());
  }
  EXPECT_EQ(2, destroyed);
  EXPECT_EQ(0u, fa.live_blocks());
}

TEST(SharedHolders, HandlesInAnArray) {
  FailingAllocator fa;
  int destroyed = 0;
  {
    jusk::array<jusk::SharedHandle<Counted>> a(fa);
    auto handle = jusk::SharedHandle<Counted>::Make(fa, new (fa.record()) Counted(&destroyed));
    for (int i = 0; i < 40; ++i) ASSERT_EQ(0u, a.push_back(handle));  // grows past inline
    EXPECT_EQ(41, handle.use_count());
    EXPECT_EQ(0u, a.erase(0));
    EXPECT_EQ(40, handle.use_count());
    jusk::SharedHandle<Counted> null_handle;
    EXPECT_EQ(3u, a.push_back(null_handle));  // a null holder cannot be copied
    EXPECT_EQ(39u, a.size());
    handle.reset();
    EXPECT_EQ(0, destroyed);
  }
  EXPECT_EQ(1, destroyed);
  EXPECT_EQ(0u, fa.live_blocks());
}

TEST(SharedHolders, BufferReset) {
  FailingAllocator fa;
  jusk::SharedBuffer* h = jusk::SharedBuffer::Create(fa, nullptr);
  void* first = ZAQMalloc(fa, 10);
  jusk::SharedBuffer* same = h;
  jusk::SharedBuffer::Reset(&h, first);  // no block yet: taken in place
  EXPECT_EQ(same, h);
  EXPECT_EQ(first, h->block);
  jusk::SharedBuffer* other = h->AddRef();
  void* second = ZAQMalloc(fa, 10);
  jusk::SharedBuffer::Reset(&h, second);  // a new holder; the shared old one keeps its block
  EXPECT_NE(other, h);
  EXPECT_EQ(second, h->block);
  EXPECT_EQ(1, other->refs);
  EXPECT_EQ(first, other->block);

  void* third = ZAQMalloc(fa, 10);
  fa.FailNth(1);
  EXPECT_THROW(jusk::SharedBuffer::Reset(&h, third), ZAQErrorException);
  EXPECT_EQ(second, h->block);  // the old holder stays; the new block is gone
  jusk::SharedBuffer::Release(&h);
  jusk::SharedBuffer::Release(&other);
  EXPECT_EQ(0u, fa.live_blocks());
}

}  // namespace
