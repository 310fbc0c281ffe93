// The user lists through the loaded engine's interface: each kind is made, filled with real
// data, exported, loaded into a fresh list and exported again, and answers the same before
// and after.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/lists/dnsbl_list.h"
#include "engine/lists/ip_list.h"
#include "engine/lists/regex_list.h"
#include "engine_test_paths.h"
#include "failing_allocator.h"
#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "host/loader/loader_context.h"
#include "list_test_support.h"
#include "tests/doubles/plugins/double_paths.h"
#include "zaq/engine_interface.h"

namespace {

using Blob = std::vector<unsigned char>;

class EngineLists : public ::testing::Test {
 protected:
  void SetUp() override {
    host::LoaderContextSettings settings;
    for (const auto& row : doubles::kPluginLibraryPaths) {
      settings.libraries.push_back({row.library_id, ZAQToUtf16(row.path)});
    }
    settings.libraries.push_back({kLibraryIdEngine, ZAQToUtf16(ZAQ_TEST_ENGINE_PATH)});
    context_.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
    ASSERT_TRUE(context_);
    ASSERT_TRUE(context_.Load(16));
    engine_ = FindInterfaceAs<EngineInterface>(context_.get(), kInterfaceIdEngine);
    ASSERT_NE(engine_, nullptr);
  }

  // The list inside an engine handle, reached as the checks reach it (handle slot 3).
  template <typename List, typename Cell>
  static List& ListIn(Cell* cell) {
    return *static_cast<AbstractEngineType<List>*>(cell->object)->Get();
  }

  // Exports a list (the engine's bytes, copied), loads them into a fresh list of the kind and
  // checks that the fresh list exports the same bytes.
  template <typename Cell, typename Create, typename Get, typename Set>
  Cell* RoundTrip(Cell* built, Create create, Get get, Set set) {
    unsigned char* data = nullptr;
    uint64_t size = 0;
    EXPECT_EQ((engine_->*get)(built, &data, &size), 0u);
    const Blob blob(data, data + size);
    Cell* fresh = (engine_->*create)(nullptr);
    EXPECT_NE(fresh, nullptr);
    if (fresh == nullptr) return nullptr;
    Blob copy = blob;
    EXPECT_EQ((engine_->*set)(fresh, copy.data(), copy.size()), 0u);
    std::fill(copy.begin(), copy.end(), 0);  // the list keeps its own copy
    EXPECT_EQ((engine_->*get)(fresh, &data, &size), 0u);
    EXPECT_EQ(Blob(data, data + size), blob);
    EXPECT_EQ((engine_->*get)(built, &data, &size), 0u);  // a second export: the same bytes
    EXPECT_EQ(Blob(data, data + size), blob);
    return fresh;
  }

  host::LoaderContextOwner context_;
  EngineInterface* engine_ = nullptr;
};

uint32_t Ip(const std::string& text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &a), 1) << text;
  return a.s_addr;
}

TEST_F(EngineLists, IPListsAgreeWithTheOracleAfterTheRoundTrip) {
  ZAQIPListImpl_* list = engine_->IPListCreate(nullptr);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(engine_->IPListAdd(list, "1.2.3.4/0"), 1u);
  EXPECT_EQ(engine_->IPListAdd(list, "1.2.3.4/33"), 1u);
  EXPECT_EQ(engine_->IPListAdd(list, nullptr), 1u);
  EXPECT_EQ(engine_->IPListAdd(nullptr, "1.2.3.4"), 1u);
  const auto& oracle = list_test::LoadPrefixOracle(ZAQ_LISTS_TEST_DATA "/prefix_oracle.txt");
  for (const auto& p : oracle.prefixes) ASSERT_EQ(engine_->IPListAdd(list, p.c_str()), 0u) << p;
  const auto& queries = oracle.addresses;
  ASSERT_GT(queries.size(), 1000u);
  ZAQIPListImpl_* loaded = RoundTrip(list, &EngineInterface::IPListCreate,
                                     &EngineInterface::IPGetData, &EngineInterface::IPSetData);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(engine_->IPListAdd(list, "1.2.3.4"), 5u);
  EXPECT_EQ(engine_->IPListAdd(loaded, "1.2.3.4"), 5u);
  for (const auto& [address, covered] : queries) {
    for (ZAQIPListImpl_* l : {list, loaded}) {
      uint8_t found = 9;
      EXPECT_EQ(ListIn<lists::ZAQIPListImpl>(l).Match(Ip(address), 32, &found), 0u);
      EXPECT_EQ(found != 0, covered) << address;
    }
  }
  EXPECT_EQ(engine_->IPListDestroy(list), 0u);
  EXPECT_EQ(engine_->IPListDestroy(loaded), 0u);
  EXPECT_EQ(engine_->IPListDestroy(nullptr), 0u);
}

TEST_F(EngineLists, DNSBLListsYieldTheirZonesAfterTheRoundTrip) {
  ZAQDNSBLListImpl_* list = engine_->DNSBLListCreate(nullptr);
  ASSERT_NE(list, nullptr);
  std::vector<std::pair<std::string, uint32_t>> expected;
  for (const auto& [zone, weight] : list_test::SpamAssassinZones()) {
    ASSERT_EQ(engine_->DNSBLListAdd(list, zone.c_str(), weight), 0u) << zone;
    bool seen = false;
    for (const auto& e : expected) seen = seen || e.first == zone;
    if (!seen) expected.emplace_back(zone, weight);
  }
  ASSERT_GT(expected.size(), 5u);
  EXPECT_EQ(engine_->DNSBLListAdd(list, "bl.example", 0), 1u);
  ZAQDNSBLListImpl_* loaded =
      RoundTrip(list, &EngineInterface::DNSBLListCreate, &EngineInterface::DNSBLGetData,
                &EngineInterface::DNSBLSetData);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(engine_->DNSBLListAdd(loaded, "late.example", 1), 5u);
  for (ZAQDNSBLListImpl_* l : {list, loaded}) {
    const auto& dnsbl = ListIn<lists::ZAQDNSBLListImpl>(l);
    std::vector<std::pair<std::string, uint32_t>> zones;
    lists::ZAQDNSBLListIteration it;
    uint8_t found = 0;
    for (uint32_t code = dnsbl.GetFirst(&it, &found); code == 0 && found != 0;
         code = dnsbl.GetNext(&it, &found)) {
      zones.emplace_back(it.zone, it.weight);
    }
    EXPECT_EQ(zones, expected);
  }
  unsigned char* data = nullptr;
  EXPECT_EQ(engine_->DNSBLGetData(list, &data, nullptr), 1u);
  engine_->DNSBLListDestroy(list);
  engine_->DNSBLListDestroy(loaded);
}

TEST_F(EngineLists, PhraseListsMatchTheSameTextsAfterTheRoundTrip) {
  ZAQPhraseListImpl_* list = engine_->PhraseListCreate(nullptr);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(engine_->PhraseListAdd(list, "cheap*watch", 60), 0u);
  ASSERT_EQ(engine_->PhraseListAdd(list, "a.b", 50), 0u);
  ASSERT_EQ(engine_->PhraseListAdd(list, "5\\* hotel", 50), 0u);
  ASSERT_EQ(engine_->PhraseListAdd(list, "unsubscribe", 50), 0u);
  ASSERT_EQ(engine_->PhraseListAdd(list, "mailing list", 50), 0u);
  EXPECT_EQ(engine_->PhraseListAdd(list, "free", 65536), 1u);
  EXPECT_EQ(engine_->PhraseListAdd(list, nullptr, 5), 1u);
  ZAQPhraseListImpl_* loaded =
      RoundTrip(list, &EngineInterface::PhraseListCreate, &EngineInterface::PhraseGetData,
                &EngineInterface::PhraseSetData);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(engine_->PhraseListAdd(list, "late", 5), 5u);

  // Weights 60 (cheap*watch), 50 (a.b, the literal star, unsubscribe, mailing list) against
  // the threshold 100.
  const std::pair<const char*, uint8_t> cases[] = {
      {"Buy CHEAP WATCHES and a.b", 1},
      {"cheap watch, axb", 0},
      {"a 5* hotel, a.b", 1},
      {"a 55 hotel, a.b", 0},
      {"a.b and A.B", 0},
      {"unsubscribe from this mailing list", 1},
      {"WATCH cheap", 0},
      {"\xC3 cheap watch a.b", 0},  // not UTF-8
  };
  for (const auto& [text, expected] : cases) {
    for (ZAQPhraseListImpl_* l : {list, loaded}) {
      uint8_t found = 9;
      EXPECT_EQ(ListIn<lists::ZAQPhraseListImpl>(l).Match(text, std::strlen(text), &found, 100,
                                                          nullptr, 0),
                0u);
      EXPECT_EQ(found, expected) << text;
    }
  }
  size_t reached = 0;
  for (const auto& path : list_test::SampleMessages()) {
    const std::string text = list_test::Slurp(path);
    uint8_t answers[2] = {};
    int i = 0;
    for (ZAQPhraseListImpl_* l : {list, loaded}) {
      EXPECT_EQ(ListIn<lists::ZAQPhraseListImpl>(l).Match(text.data(), text.size(), &answers[i++],
                                                          100, nullptr, 0),
                0u);
    }
    EXPECT_EQ(answers[0], answers[1]) << path;
    reached += answers[0];
  }
  EXPECT_GT(reached, 0u);
  engine_->PhraseListDestroy(list);
  engine_->PhraseListDestroy(loaded);
}

TEST_F(EngineLists, EMailListsMatchTheSameAddressesAfterTheRoundTrip) {
  const auto addresses = list_test::SampleAddresses();
  ASSERT_GT(addresses.size(), 20u);
  ZAQEMailListImpl_* list = engine_->EMailListCreate(nullptr);
  ASSERT_NE(list, nullptr);
  // Half of the sample addresses as plain patterns, the domains of a few others, and wildcard
  // patterns that stay pending until the export.
  for (size_t i = 0; i < addresses.size(); i += 2) {
    ASSERT_EQ(engine_->EMailListAdd(list, addresses[i].c_str()), 0u);
  }
  ASSERT_EQ(engine_->EMailListAdd(list, "@Python.ORG"), 0u);
  ASSERT_EQ(engine_->EMailListAdd(list, "*@*.Wild.example"), 0u);
  ASSERT_EQ(engine_->EMailListAdd(list, "b?b@*.example.net"), 0u);
  EXPECT_GT(ListIn<lists::ZAQEMailListImpl>(list).PendingLength(), 0u);
  ZAQEMailListImpl_* loaded =
      RoundTrip(list, &EngineInterface::EMailListCreate, &EngineInterface::EMailGetData,
                &EngineInterface::EMailSetData);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(ListIn<lists::ZAQEMailListImpl>(list).PendingLength(), 0u);
  EXPECT_EQ(ListIn<lists::ZAQEMailListImpl>(loaded).ExpressionCount(), 1u);
  EXPECT_EQ(engine_->EMailListAdd(loaded, "x@y.example"), 5u);

  std::vector<std::pair<std::string, bool>> cases = {
      {"someone@python.org", true},       {"SOMEONE@PYTHON.ORG", true},
      {"someone@mail.python.org", false}, {"a@b.wild.example", true},
      {"a@wild.example", false},          {"bob@x.example.net", true},
      {"bobby@x.example.net", false},     {"", false}};
  auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  std::set<std::string> plain;
  for (size_t i = 0; i < addresses.size(); i += 2) plain.insert(lower(addresses[i]));
  for (const auto& address : addresses) {
    const std::string l = lower(address);
    if (l.find(".wild.example") != std::string::npos ||
        l.find(".example.net") != std::string::npos) {
      continue;
    }
    const bool python = l.size() > 11 && l.compare(l.size() - 11, 11, "@python.org") == 0;
    cases.emplace_back(address, plain.count(l) != 0 || python);
  }
  for (const auto& [address, listed] : cases) {
    for (ZAQEMailListImpl_* l : {list, loaded}) {
      uint8_t found = 9;
      EXPECT_EQ(ListIn<lists::ZAQEMailListImpl>(l).Match(address.c_str(), &found, nullptr), 0u);
      EXPECT_EQ(found != 0, listed) << address;
    }
  }
  EXPECT_EQ(engine_->EMailListAdd(nullptr, "a@b"), 1u);
  engine_->EMailListDestroy(list);
  engine_->EMailListDestroy(loaded);
}

TEST_F(EngineLists, ACreateThatFailsLeavesNothingAllocated) {
  using Create = void* (*)(EngineInterface*, const ZAQAllocator*);
  using Destroy = void (*)(EngineInterface*, void*);
  struct Kind {
    const char* name;
    Create create;
    Destroy destroy;
  };
  const Kind kinds[] = {
      {"dnsbl",
       [](EngineInterface* e, const ZAQAllocator* a) -> void* { return e->DNSBLListCreate(a); },
       [](EngineInterface* e, void* l) {
         e->DNSBLListDestroy(static_cast<ZAQDNSBLListImpl_*>(l));
       }},
      {"phrase",
       [](EngineInterface* e, const ZAQAllocator* a) -> void* { return e->PhraseListCreate(a); },
       [](EngineInterface* e, void* l) {
         e->PhraseListDestroy(static_cast<ZAQPhraseListImpl_*>(l));
       }},
      {"ip", [](EngineInterface* e, const ZAQAllocator* a) -> void* { return e->IPListCreate(a); },
       [](EngineInterface* e, void* l) { e->IPListDestroy(static_cast<ZAQIPListImpl_*>(l)); }},
      {"email",
       [](EngineInterface* e, const ZAQAllocator* a) -> void* { return e->EMailListCreate(a); },
       [](EngineInterface* e, void* l) {
         e->EMailListDestroy(static_cast<ZAQEMailListImpl_*>(l));
       }},
  };
  for (const Kind& kind : kinds) {
    for (uint64_t n = 1;; ++n) {
      ASSERT_LT(n, 100u) << kind.name;
      FailingAllocator allocator;
      allocator.FailNth(n);
      void* handle = kind.create(engine_, allocator.record());
      if (allocator.failures() == 0) {
        ASSERT_NE(handle, nullptr) << kind.name;
        // The handle object answers the allocator it was made with.
        auto* cell = static_cast<ZAQIPListImpl_*>(handle);
        EXPECT_EQ(cell->object->GetAllocator(), allocator.record()) << kind.name;
        EXPECT_EQ(cell->object->GetLoaderContext(), engine_->GetLoaderContext()) << kind.name;
        kind.destroy(engine_, handle);
        EXPECT_EQ(allocator.live_blocks(), 0u) << kind.name;
        break;
      }
      EXPECT_EQ(handle, nullptr) << kind.name << " failing allocation " << n;
      EXPECT_EQ(allocator.live_blocks(), 0u) << kind.name << " failing allocation " << n;
    }
  }
}

}  // namespace
