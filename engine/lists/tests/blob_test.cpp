// Blobs come back from the host's storage and the digest is no seal: damaged, truncated and
// forged blobs, each with its reason and code, frozen lists, and allocation failures.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/lists/dnsbl_list.h"
#include "engine/lists/ip_list.h"
#include "engine/lists/list_interface.h"
#include "engine/lists/regex_list.h"
#include "failing_allocator.h"
#include "foundation/core/memory.h"
#include "list_test_support.h"

namespace {

using list_test::Blob;
using lists::ZAQDNSBLListImpl;
using lists::ZAQEMailListImpl;
using lists::ZAQIPListImpl;
using lists::ZAQListData;
using lists::ZAQPhraseListImpl;

// Make and Sample switch over these values, and so does the frozen-list test, which also names
// them in its loop. A kind added here needs a branch in each of them.
enum class Kind { kIP, kDNSBL, kPhrase, kEMail };

// Builds an empty list behind the common base, so that the tests can load, export and query the
// frozen state without knowing the kind. Additions differ in their arguments, which is why callers
// cast back to the concrete class; that cast is valid only for the kind passed in here.
std::unique_ptr<ZAQListData> Make(Kind kind) {
  const ZAQAllocator* a = ZAQDefaultAllocator();
  switch (kind) {
    case Kind::kIP:
      return std::make_unique<ZAQIPListImpl>(a);
    case Kind::kDNSBL:
      return std::make_unique<ZAQDNSBLListImpl>(a);
    case Kind::kPhrase:
      return std::make_unique<ZAQPhraseListImpl>(a);
    case Kind::kEMail:
      return std::make_unique<ZAQEMailListImpl>(a);
  }
  // Reached only for a value that is not an enumerator. With no default branch in the switch, a
  // compiler can still warn about an enumerator that has no case.
  return nullptr;
}

// A filled list of each kind, exported.
Blob Sample(Kind kind) {
  auto list = Make(kind);
  switch (kind) {
    case Kind::kIP: {
      auto& l = static_cast<ZAQIPListImpl&>(*list);
      l.Add("10.0.0.0/8");
      l.Add("10.1.0.0/16");
      l.Add("192.168.7.7");
      break;
    }
    case Kind::kDNSBL: {
      auto& l = static_cast<ZAQDNSBLListImpl&>(*list);
      l.Add("zen.spamhaus.org", 5);
      l.Add("bl.spamcop.net", 7);
      break;
    }
    case Kind::kPhrase: {
      // The weights matter together: 60 + 50 = 110, the limit the matching tests pass, so neither
      // phrase reaches it alone. "abc" goes in first because FirstRecord and the text offsets used
      // below expect it in the first record.
      auto& l = static_cast<ZAQPhraseListImpl&>(*list);
      l.Add("abc", 60);
      l.Add("xyz", 50);
      break;
    }
    case Kind::kEMail: {
      auto& l = static_cast<ZAQEMailListImpl&>(*list);
      l.Add("@example.com");
      l.Add("*@*.wild.example");
      break;
    }
  }
  // Export copies the bytes into a vector, so the blob outlives the list, which is destroyed on
  // return.
  return list_test::Export(*list);
}

// Gives the address with its octets in written order in memory, as Match is called with it. The
// result of inet_pton is not looked at: a text it refuses leaves the zeroed value, 0.0.0.0.
uint32_t Ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// The first pattern record of a phrase or e-mail blob.
struct RecordView {
  // The first three are byte offsets from the start of the blob, the other three are lengths in
  // bytes. The length field of the text sits in the four bytes just before the offset text.
  size_t compiled, study, text;
  uint32_t compiled_size, study_size, text_size;
};
// Each part's position depends on the sizes before it, so this must run while the size fields are
// still intact. With a compiled size of 100 and a study size of 20, the compiled bytes start at
// 48, the study size is at 148, the study bytes at 152, the text size at 174 (behind a two-byte
// field) and the text at 178.
RecordView FirstRecord(const Blob& b) {
  RecordView r{};
  r.compiled_size = list_test::GetLE32(b, 44);
  r.compiled = 48;
  r.study_size = list_test::GetLE32(b, r.compiled + r.compiled_size);
  r.study = r.compiled + r.compiled_size + 4;
  r.text_size = list_test::GetLE32(b, r.study + r.study_size + 2);
  r.text = r.study + r.study_size + 6;
  return r;
}

// Each case damages a fresh sample and loads it into a new list. The digest covers only the
// payload, so a case that aims at a check behind the digest has to reseal the blob; otherwise the
// digest mismatch would refuse it first and the intended check would go untested.
TEST(ListBlobs, DamagedBlobsAreRefusedWithTheirCodes) {
  struct Case {
    const char* reason;
    Kind kind;
    std::function<void(Blob&)> damage;
    uint32_t code;
  };
  // Code 1 stands for a buffer shorter than the 40-byte header, 2 for content that fails a check,
  // 0 for a change that is tolerated. Header offsets used here: type at 0, version at 4, total
  // size at 5, payload offset at 9, block count at 13, flag bytes at 17 and 18, digest at 19 to
  // 34. The last flag byte and the block count can change without a reseal because they lie
  // outside the payload.
  const Case cases[] = {
      {"39 bytes", Kind::kIP, [](Blob& b) { b.resize(39); }, 1},
      {"another kind's type", Kind::kIP,
       [](Blob& b) { list_test::PutBE32(b, 0, lists::kDNSBLListType); }, 2},
      {"version 4", Kind::kDNSBL, [](Blob& b) { b[4] = 4; }, 2},
      {"check byte 0", Kind::kPhrase, [](Blob& b) { b[17] = 0; }, 2},
      {"one payload byte", Kind::kEMail, [](Blob& b) { b[b.size() - 3] ^= 1; }, 2},
      {"one digest byte", Kind::kIP, [](Blob& b) { b[30] ^= 0x80; }, 2},
      {"truncated by one byte", Kind::kDNSBL, [](Blob& b) { b.pop_back(); }, 2},
      {"total size above the length, resealed", Kind::kIP,
       [](Blob& b) {
         // Reseal hashes up to the total size in the header, so the blob is grown to that size
         // first and cut back afterwards. The digest then fits the 19 zero bytes that are no
         // longer there, and the load must be refused for the missing bytes themselves.
         list_test::PutBE32(b, 5, static_cast<uint32_t>(b.size() + 19));
         b.resize(b.size() + 19);
         list_test::Reseal(b);
         b.resize(b.size() - 19);
       },
       2},
      {"payload offset past the total size", Kind::kIP,
       [](Blob& b) { list_test::PutBE32(b, 9, static_cast<uint32_t>(b.size() + 1)); }, 2},
      {"total size below the header", Kind::kIP, [](Blob& b) { list_test::PutBE32(b, 5, 39); }, 2},
      {"the second flag byte alone", Kind::kIP, [](Blob& b) { b[18] = 0x5A; }, 0},
      {"the block count alone", Kind::kIP, [](Blob& b) { list_test::PutBE32(b, 13, 77); }, 0},
      {"bytes past the total size", Kind::kDNSBL, [](Blob& b) { b.push_back(0xEE); }, 0},
      {"pattern end offset past the total size", Kind::kPhrase,
       [](Blob& b) {
         // The field at 40 holds the offset at which the pattern records end; one past the blob's
         // size is the smallest value that leaves the buffer.
         list_test::PutLE32(b, 40, static_cast<uint32_t>(b.size() + 1));
         list_test::Reseal(b);
       },
       2},
      {"a compiled size past the end offset", Kind::kPhrase,
       [](Blob& b) {
         // Close enough to 2^32 to wrap: the compiled bytes start at 48, and 48 + 0xFFFFFFF0 is 32
         // in 32-bit arithmetic, which would look like an offset inside the blob. The bounds check
         // has to hold without that sum.
         list_test::PutLE32(b, 44, 0xFFFFFFF0u);
         list_test::Reseal(b);
       },
       2},
      {"a text length past the end offset", Kind::kPhrase,
       [](Blob& b) {
         RecordView r = FirstRecord(b);
         list_test::PutLE32(b, r.text - 4, 0x7FFFFFFFu);
         list_test::Reseal(b);
       },
       2},
      {"a text that does not compile", Kind::kPhrase,
       [](Blob& b) {
         // Turns "abc" into "ab(", whose group is never closed. Loading has to compile the stored
         // text to notice this.
         b[FirstRecord(b).text + 2] = '(';
         list_test::Reseal(b);
       },
       2},
      {"a text with a zero byte", Kind::kPhrase,
       [](Blob& b) {
         // The stored length stays 3 while a C string would now end after "a", a pattern that
         // compiles without trouble. Only a check for the zero byte itself can refuse this record.
         b[FirstRecord(b).text + 1] = 0;
         list_test::Reseal(b);
       },
       2},
      {"an e-mail tree length past the end", Kind::kEMail,
       [](Blob& b) {
         // In an e-mail blob the tree follows the pattern records: its 32-bit length is at the end
         // offset and its own bytes start four bytes later.
         const uint32_t end = list_test::GetLE32(b, 40);
         list_test::PutLE32(b, end, 0xFFFFFF00u);
         list_test::Reseal(b);
       },
       2},
      {"an e-mail tree that is not a word set", Kind::kEMail,
       [](Blob& b) {
         const uint32_t end = list_test::GetLE32(b, 40);
         // Overwrites the first byte of the tree and leaves its length right, so that the refusal
         // has to come from reading the tree's content.
         b[end + 4] = 'X';
         list_test::Reseal(b);
       },
       2},
      {"an e-mail word set with a huge count", Kind::kEMail,
       [](Blob& b) {
         const uint32_t end = list_test::GetLE32(b, 40);
         // The eight bytes of the count lie behind the first four bytes of the tree. All ones give
         // 2^64 - 1 words, a count that must be refused against the bytes present and not used to
         // reserve memory.
         for (int i = 0; i < 8; ++i) b[end + 8 + i] = 0xFF;
         list_test::Reseal(b);
       },
       2},
  };
  for (const Case& c : cases) {
    Blob blob = Sample(c.kind);
    ASSERT_FALSE(blob.empty()) << c.reason;
    c.damage(blob);
    auto list = Make(c.kind);
    EXPECT_EQ(list->SetData(blob.data(), blob.size()), c.code) << c.reason;
    if (c.code != 0) {
      // Refused: empty and writable, as before.
      EXPECT_FALSE(list->frozen()) << c.reason;
      EXPECT_EQ(list->header().total_size, 0u) << c.reason;
      // A refused load must not leave the list half filled or frozen: the same object has to
      // accept an undamaged blob straight afterwards.
      const Blob fresh = Sample(c.kind);
      EXPECT_EQ(list->SetData(fresh.data(), fresh.size()), 0u) << c.reason;
    } else {
      // A tolerated change is also kept: the export equals the blob as given, down to the altered
      // header byte or the extra byte behind the total size.
      EXPECT_EQ(list_test::Export(*list), blob) << c.reason;
    }
  }
  ZAQIPListImpl list(ZAQDefaultAllocator());
  EXPECT_EQ(list.SetData(nullptr, 100), 1u);
}

// The offsets inside the tree are not checked at load time: every damaged blob here is resealed
// and loads with 0. Match has to detect the damage on its way down, and must come to an end even
// when the offsets form a loop.
TEST(ListBlobs, ABrokenIPTreeIsReportedNotFollowed) {
  const Blob good = Sample(Kind::kIP);
  // 192.168.7.7 put a glue node at bit 0 over 10.0.0.0/8, which holds 10.1.0.0/16.
  const uint32_t root = list_test::GetLE32(good, 40);
  // Bytes 6 to 9 of a node hold the offset of child 0. Both 10.x prefixes lie on that side: the
  // first bit of 10 is 0, and so is bit 8 of 10.1, the first bit of its second octet.
  const uint32_t eight = list_test::GetLE32(good, root + 6);
  const uint32_t sixteen = list_test::GetLE32(good, eight + 6);
  // Confirms the expected shape before anything is damaged. If the sample or the node layout
  // changes, the test stops here instead of overwriting unrelated bytes.
  ASSERT_EQ(good[root], 0);
  ASSERT_EQ(good[eight], 8);
  ASSERT_EQ(good[sixteen], 16);
  struct Case {
    const char* reason;
    std::function<void(Blob&)> damage;
  };
  const Case cases[] = {
      {"a root past the end",
       [](Blob& b) { list_test::PutLE32(b, 40, static_cast<uint32_t>(b.size() - 5)); }},
      {"a root inside the header", [](Blob& b) { list_test::PutLE32(b, 40, 3); }},
      {"a child that points back to the root",
       [&](Blob& b) {
         list_test::PutLE32(b, sixteen + 6, root);
         list_test::PutLE32(b, sixteen + 10, root);
       }},
      {"a child that points to itself",
       [&](Blob& b) {
         list_test::PutLE32(b, sixteen + 6, sixteen);
         list_test::PutLE32(b, sixteen + 10, sixteen);
       }},
      {"a bit past 32", [&](Blob& b) { b[sixteen] = 200; }},
      {"a child offset of all ones",
       [&](Blob& b) { list_test::PutLE32(b, sixteen + 6, 0xFFFFFFFFu); }},
  };
  for (const Case& c : cases) {
    Blob blob = good;
    c.damage(blob);
    list_test::Reseal(blob);
    ZAQIPListImpl list(ZAQDefaultAllocator());
    ASSERT_EQ(list.SetData(blob.data(), blob.size()), 0u) << c.reason;
    // Starts at a value that is neither answer, so the check for 0 also proves that Match wrote
    // the result.
    uint8_t found = 9;
    EXPECT_EQ(list.Match(Ip("10.1.2.3"), 32, &found), 16u) << c.reason;
    EXPECT_EQ(found, 0) << c.reason;
  }
}

// Like the IP tree, the records are not checked by the load. The iteration hands out the zones
// that are intact and then returns 2, so a caller has to tell that code from the regular end,
// which is code 0 with found set to 0.
TEST(ListBlobs, DNSBLRecordsPastTheEndEndTheIteration) {
  struct Case {
    const char* reason;
    std::function<void(Blob&)> damage;
    size_t zones_before_error;
  };
  // The second record starts behind the first: 8 + 16 + 1 bytes.
  const size_t second = 40 + 8 + 16 + 1;
  // The second record starts at 65, its length is at 69 and its text at 73; 73 + 0xFFFFFFF0 would
  // wrap to 57 in 32 bits, back inside the blob. With the huge block count both records are good,
  // and the error comes only when the count promises a third one.
  const Case cases[] = {
      {"a length past the end", [&](Blob& b) { list_test::PutLE32(b, second + 4, 0xFFFFFFF0u); },
       1},
      {"a text without its zero byte", [&](Blob& b) { b.back() = 'x'; }, 1},
      {"a huge block count", [](Blob& b) { list_test::PutBE32(b, 13, 0xFFFFFFFFu); }, 2},
  };
  for (const Case& c : cases) {
    Blob blob = Sample(Kind::kDNSBL);
    // Checks the 16 characters of "zen.spamhaus.org" that the offset of the second record is
    // computed from.
    ASSERT_EQ(list_test::GetLE32(blob, 44), 16u);
    c.damage(blob);
    list_test::Reseal(blob);
    ZAQDNSBLListImpl list(ZAQDefaultAllocator());
    ASSERT_EQ(list.SetData(blob.data(), blob.size()), 0u) << c.reason;
    lists::ZAQDNSBLListIteration it;
    uint8_t found = 0;
    uint32_t code = list.GetFirst(&it, &found);
    size_t zones = 0;
    // Counts only zones that were really delivered; the code that ended the loop stays in the
    // variable for the check below.
    for (; code == 0 && found != 0; code = list.GetNext(&it, &found)) ++zones;
    EXPECT_EQ(code, 2u) << c.reason;
    EXPECT_EQ(zones, c.zones_before_error) << c.reason;
  }
  // A cursor that does not point into the list.
  ZAQDNSBLListImpl list(ZAQDefaultAllocator());
  ASSERT_EQ(list.Add("a.example", 1), 0u);
  ASSERT_EQ(list.Add("b.example", 1), 0u);
  lists::ZAQDNSBLListIteration it;
  uint8_t found = 0;
  ASSERT_EQ(list.GetFirst(&it, &found), 0u);
  // Readable memory of the test's own, so following the pointer would not crash but would go
  // unnoticed. The expected code shows that the position is compared with the list's bounds.
  const unsigned char elsewhere[64] = {};
  it.position = elsewhere;
  EXPECT_EQ(list.GetNext(&it, &found), 2u);
}

TEST(ListBlobs, StoredCompiledBytesAreNeverRun) {
  Blob blob = Sample(Kind::kPhrase);
  const RecordView r = FirstRecord(blob);
  // Compiled and study bytes replaced by noise: the record still means its text, "abc".
  for (size_t i = r.compiled; i < r.compiled + r.compiled_size; ++i)
    blob[i] = static_cast<unsigned char>(i * 37);
  for (size_t i = r.study; i < r.study + r.study_size; ++i) blob[i] = 0xFF;
  list_test::Reseal(blob);
  ZAQPhraseListImpl list(ZAQDefaultAllocator());
  ASSERT_EQ(list.SetData(blob.data(), blob.size()), 0u);
  struct Case {
    const char* text;
    uint8_t found;
  };
  // Only a text with both phrases reaches the limit of 110. "abc" alone brings 60 and "xyz" alone
  // 50, so the zeros show that the weights survived the load as well.
  for (const Case& c : {Case{"xx ABC abc xyz", 1}, Case{"abc", 0}, Case{"ab", 0}, Case{"xyz", 0}}) {
    uint8_t found = 9;
    EXPECT_EQ(list.Match(c.text, std::strlen(c.text), &found, 110, nullptr, 0), 0u);
    EXPECT_EQ(found, c.found) << c.text;
  }
}

TEST(ListBlobs, FrozenListsRefuseAdditionsAndASecondLoad) {
  for (Kind kind : {Kind::kIP, Kind::kDNSBL, Kind::kPhrase, Kind::kEMail}) {
    const Blob blob = Sample(kind);
    // A list becomes frozen in two ways, by loading a blob or by being exported, and both must
    // refuse the same calls with 5.
    for (bool loaded : {false, true}) {
      auto list = Make(kind);
      if (loaded) {
        ASSERT_EQ(list->SetData(blob.data(), blob.size()), 0u);
      } else {
        // Called for its side effect: handing out the bytes freezes the list. The copy is not
        // needed.
        list_test::Export(*list);
      }
      EXPECT_EQ(list->SetData(blob.data(), blob.size()), 5u);
      uint32_t add = 0;
      switch (kind) {
        case Kind::kIP:
          add = static_cast<ZAQIPListImpl&>(*list).Add("1.2.3.4");
          break;
        case Kind::kDNSBL:
          add = static_cast<ZAQDNSBLListImpl&>(*list).Add("x.example", 1);
          break;
        case Kind::kPhrase:
          add = static_cast<ZAQPhraseListImpl&>(*list).Add("x", 1);
          break;
        case Kind::kEMail:
          add = static_cast<ZAQEMailListImpl&>(*list).Add("*@x.example");
          break;
      }
      EXPECT_EQ(add, 5u);
      // A second export hands out the same bytes.
      const Blob first = list_test::Export(*list);
      EXPECT_EQ(list_test::Export(*list), first);
      if (loaded) {
        EXPECT_EQ(first, blob);
      }
    }
  }
  ZAQDNSBLListImpl filled(ZAQDefaultAllocator());
  ASSERT_EQ(filled.Add("x.example", 1), 0u);
  const Blob blob = Sample(Kind::kDNSBL);
  // This list was never exported, so it is not frozen. Loading is refused because it already holds
  // an entry: SetData needs an empty list.
  EXPECT_EQ(filled.SetData(blob.data(), blob.size()), 5u);
}

// Creating through the flat operations with each allocation failing in turn.
template <typename Create, typename Destroy>
void EveryAllocationMayFail(const char* kind, Create create, Destroy destroy) {
  // Each round uses a new allocator and lets its nth allocation fail. The round in which nothing
  // failed is the one where n exceeds the number of allocations made, so every one of them has
  // been tried: a create with three allocations fails for n = 1, 2 and 3 and succeeds for n = 4.
  for (uint64_t n = 1;; ++n) {
    // Ends the loop if create keeps running into the failing allocation; the assertion returns
    // from this helper only, and the remaining kinds are still tried.
    ASSERT_LT(n, 100u) << kind;
    FailingAllocator allocator;
    allocator.FailNth(n);
    auto* handle = create(allocator.record());
    if (allocator.failures() == 0) {
      ASSERT_NE(handle, nullptr) << kind;
      destroy(handle);
      EXPECT_EQ(allocator.live_blocks(), 0u) << kind;
      EXPECT_GT(n, 3u) << kind;  // cell, list and handle object at least
      return;
    }
    EXPECT_EQ(handle, nullptr) << kind << " failing allocation " << n;
    EXPECT_EQ(allocator.live_blocks(), 0u) << kind << " failing allocation " << n;
    EXPECT_EQ(allocator.foreign_frees(), 0u) << kind;
  }
}

TEST(ListInterface, ACreateThatFailsLeavesNothingAllocated) {
  EveryAllocationMayFail(
      "dnsbl", [](auto* a) { return DNSBLListCreate(a, nullptr); }, DNSBLListDestroy);
  EveryAllocationMayFail(
      "phrase", [](auto* a) { return PhraseListCreate(a, nullptr); }, PhraseListDestroy);
  EveryAllocationMayFail(
      "ip", [](auto* a) { return IPListCreate(a, nullptr); }, IPListDestroy);
  EveryAllocationMayFail(
      "email", [](auto* a) { return EMailListCreate(a, nullptr); }, EMailListDestroy);
}

TEST(ListInterface, AFailedAdditionLeavesTheListAsItWas) {
  FailingAllocator allocator;
  ZAQIPListImpl_* list = IPListCreate(allocator.record(), nullptr);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(IPListAdd(list, "10.0.0.0/8"), 0u);
  // Fill the first 4096 bytes so that the next node needs the buffer to grow.
  for (int i = 0; lists::IPListOf(list)->header().total_size + 2 * 19 <= 4096; ++i) {
    const std::string text = "172.16." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    ASSERT_EQ(IPListAdd(list, text.c_str()), 0u);
  }
  // At this point fewer than 38 bytes are left below 4096, which is less than two nodes of 19
  // bytes.
  const uint32_t size = lists::IPListOf(list)->header().total_size;
  allocator.FailFrom(1);
  EXPECT_EQ(IPListAdd(list, "192.168.0.0/16"), 3u);
  allocator.Disarm();
  // An unchanged size shows that no glue node was left behind. The retry below, once allocations
  // work again, must succeed as if the first attempt had not happened.
  EXPECT_EQ(lists::IPListOf(list)->header().total_size, size);
  uint8_t found = 0;
  EXPECT_EQ(lists::IPListOf(list)->Match(Ip("192.168.1.1"), 32, &found), 0u);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(IPListAdd(list, "192.168.0.0/16"), 0u);
  EXPECT_EQ(lists::IPListOf(list)->Match(Ip("192.168.1.1"), 32, &found), 0u);
  EXPECT_EQ(found, 1);
  IPListDestroy(list);
  EXPECT_EQ(allocator.live_blocks(), 0u);
}

TEST(ListInterface, HandlesAreCheckedBeforeTheList) {
  unsigned char* data = nullptr;
  uint64_t size = 0;
  EXPECT_EQ(IPListAdd(nullptr, "1.2.3.4"), 1u);
  // A handle object without a list inside. It lives on the stack, so the destroy call below must
  // return without freeing it.
  ZAQIPListImpl_ empty{nullptr};
  EXPECT_EQ(IPListAdd(&empty, "1.2.3.4"), 1u);
  IPListDestroy(nullptr);
  IPListDestroy(&empty);
  ZAQDNSBLListImpl_* dnsbl = DNSBLListCreate(nullptr, nullptr);
  ASSERT_NE(dnsbl, nullptr);
  EXPECT_EQ(DNSBLGetData(dnsbl, &data, nullptr), 1u);
  EXPECT_EQ(DNSBLGetData(dnsbl, nullptr, &size), 1u);
  EXPECT_EQ(DNSBLListAdd(dnsbl, "zone.example", 1), 0u);  // not frozen by the refused exports
  // A handle of another kind is not taken for this one.
  auto* as_ip = reinterpret_cast<ZAQIPListImpl_*>(dnsbl);
  EXPECT_EQ(IPListAdd(as_ip, "1.2.3.4"), 1u);
  // Must leave the list alone, since the handle is not of this kind; the DNSBLListDestroy below is
  // the call that releases it.
  IPListDestroy(as_ip);
  EXPECT_EQ(PhraseListAdd(reinterpret_cast<ZAQPhraseListImpl_*>(dnsbl), nullptr, 1), 1u);
  DNSBLListDestroy(dnsbl);
}

}  // namespace

namespace {

// The fuzzer's seeds are written by a script of their own, from the format alone: they load,
// and mean what the script wrote.
TEST(ListBlobs, BlobsWrittenFromTheFormatAloneLoad) {
  auto seed = [](const char* name) {
    const std::string bytes = list_test::Slurp(std::string(ZAQ_LISTS_FUZZ_CORPUS "/") + name);
    return Blob(bytes.begin() + 1, bytes.end());  // behind the fuzzer's selector byte
  };
  Blob b = seed("ip");
  ZAQIPListImpl ip(ZAQDefaultAllocator());
  ASSERT_EQ(ip.SetData(b.data(), b.size()), 0u);
  uint8_t found = 0;
  EXPECT_EQ(ip.Match(Ip("10.1.2.3"), 32, &found), 0u);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(ip.Match(Ip("11.1.2.3"), 32, &found), 0u);
  EXPECT_EQ(found, 0);

  b = seed("dnsbl");
  ZAQDNSBLListImpl dnsbl(ZAQDefaultAllocator());
  ASSERT_EQ(dnsbl.SetData(b.data(), b.size()), 0u);
  lists::ZAQDNSBLListIteration it;
  ASSERT_EQ(dnsbl.GetFirst(&it, &found), 0u);
  EXPECT_STREQ(it.zone, "zen.spamhaus.org");
  EXPECT_EQ(it.weight, 5u);
  ASSERT_EQ(dnsbl.GetNext(&it, &found), 0u);
  EXPECT_STREQ(it.zone, "bl.spamcop.net");

  b = seed("phrase");
  ZAQPhraseListImpl phrase(ZAQDefaultAllocator());
  ASSERT_EQ(phrase.SetData(b.data(), b.size()), 0u);
  const std::string text = "CHEAP Watches from a.b";
  EXPECT_EQ(phrase.Match(text.data(), text.size(), &found, 110, nullptr, 0), 0u);
  EXPECT_EQ(found, 1);

  b = seed("email");
  ZAQEMailListImpl email(ZAQDefaultAllocator());
  ASSERT_EQ(email.SetData(b.data(), b.size()), 0u);
  for (const char* a : {"x@a.wild.example", "Boss@Corp.example", "anyone@EXAMPLE.com"}) {
    EXPECT_EQ(email.Match(a, &found, nullptr), 0u);
    EXPECT_EQ(found, 1) << a;
  }
  // The wildcard asks for a label in front of the domain: a.wild.example matches above, the bare
  // wild.example does not.
  EXPECT_EQ(email.Match("x@wild.example", &found, nullptr), 0u);
  EXPECT_EQ(found, 0);
}

}  // namespace

namespace {

// Sessions match one loaded list at the same time: matching a frozen list only reads it.
TEST(ListBlobs, LoadedListsAnswerManyThreadsAtOnce) {
  ZAQIPListImpl ip(ZAQDefaultAllocator());
  ZAQPhraseListImpl phrase(ZAQDefaultAllocator());
  ZAQEMailListImpl email(ZAQDefaultAllocator());
  for (auto [list, kind] : {std::pair<ZAQListData*, Kind>{&ip, Kind::kIP},
                            {&phrase, Kind::kPhrase},
                            {&email, Kind::kEMail}}) {
    const Blob blob = Sample(kind);
    ASSERT_EQ(list->SetData(blob.data(), blob.size()), 0u);
  }
  // The threads only count wrong answers, and the single check follows after all of them have been
  // joined. The lists are captured by reference, so they must outlive the threads, which the joins
  // ensure.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // One collector for each thread: it is handed to Match to be written, unlike the lists,
      // which are shared.
      UniqueStringsBuffer collector(ZAQDefaultAllocator());
      for (int i = 0; i < 500; ++i) {
        uint8_t a = 0, b = 0, c = 0, d = 0;
        ip.Match(Ip("10.1.2.3"), 32, &a);
        // "abc xyz" brings 60 + 50 and meets the limit of 110 exactly, so reaching the limit
        // counts as found.
        phrase.Match("abc xyz", 7, &b, 110, &collector, 0);
        email.Match("x@a.wild.example", &c, &collector);
        email.Match("nobody@else.example", &d, nullptr);
        if (a != 1 || b != 1 || c != 1 || d != 0) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
