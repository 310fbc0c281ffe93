// The IP list against Python's ipaddress answers, its tree shapes and texts; the DNSBL list's
// records and iteration.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/lists/dnsbl_list.h"
#include "engine/lists/ip_list.h"
#include "foundation/core/memory.h"
#include "list_test_support.h"
#include "log_capture.h"

namespace {

using list_test::Blob;
using lists::ZAQDNSBLListImpl;
using lists::ZAQDNSBLListIteration;
using lists::ZAQIPListImpl;

// A text that inet_pton refuses is reported with its value. EXPECT is used because ASSERT returns
// without a value and does not compile in a function that has a result.
uint32_t Address(const char* text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return a.s_addr;  // the octets in written order
}

// The start value 7 counts as found, so if Match left the result unwritten, the tests that expect
// an address to be absent would fail.
bool Found(const ZAQIPListImpl& list, const char* text) {
  uint8_t found = 7;
  EXPECT_EQ(list.Match(Address(text), 32, &found), 0u) << text;
  return found != 0;
}

// The oracle file is read on the first call and kept for the rest of the run, so the tests can ask
// for it freely.
const list_test::PrefixOracle& PrefixOracle() {
  return list_test::LoadPrefixOracle(ZAQ_LISTS_TEST_DATA "/prefix_oracle.txt");
}

TEST(IPList, ParsesTheTextsThatAHostWrites) {
  struct Case {
    const char* text;
    bool accepted;
    uint8_t octets[4];
    uint8_t length;
  };
  // The last two numbers are chosen to look valid after wrapping to 32 bits: 4294967297 is 2^32 +
  // 1 and would become the octet 1, 4294967304 is 2^32 + 8 and would become the length 8.
  const Case cases[] = {
      {"10.1.2.3", true, {10, 1, 2, 3}, 32},
      {"10.0.0.0/8", true, {10, 0, 0, 0}, 8},
      {"10.9.9.9/8", true, {10, 9, 9, 9}, 8},  // bits past the length kept as written
      {"192.168.0.0/32", true, {192, 168, 0, 0}, 32},
      {" 1. 2.3.4", true, {1, 2, 3, 4}, 32},  // "%d" skips white space
      {"1.2.3.4/8/9", true, {1, 2, 3, 4}, 8},
      {"1.2.3.4/0", false, {}, 0},
      {"1.2.3.4/33", false, {}, 0},
      {"256.1.1.1", false, {}, 0},
      {"-1.1.1.1", false, {}, 0},
      {"1.2.3", false, {}, 0},
      {"1.2.3.4x", false, {}, 0},
      {"1.2.3.4 ", false, {}, 0},
      {"1.2.3.4/", false, {}, 0},
      {"1.2.3.4/x", false, {}, 0},
      {"", false, {}, 0},
      // A number past int is refused, not wrapped into an octet.
      {"4294967297.1.1.1", false, {}, 0},
      {"1.2.3.4/4294967304", false, {}, 0},
  };
  for (const Case& c : cases) {
    uint8_t octets[4] = {};
    uint8_t length = 0;
    EXPECT_EQ(lists::ParseIPv4Prefix(c.text, octets, &length), c.accepted) << c.text;
    // The outputs are compared for accepted texts only; what a refused text leaves in them is not
    // promised.
    if (c.accepted) {
      EXPECT_EQ(std::memcmp(octets, c.octets, 4), 0) << c.text;
      EXPECT_EQ(length, c.length) << c.text;
    }
    ZAQIPListImpl list(ZAQDefaultAllocator());
    EXPECT_EQ(list.Add(c.text), c.accepted ? 0u : 1u) << c.text;
  }
  ZAQIPListImpl list(ZAQDefaultAllocator());
  EXPECT_EQ(list.Add(nullptr), 1u);
}

TEST(IPList, AgreesWithPythonsIpaddressBeforeAndAfterLoading) {
  const list_test::PrefixOracle& oracle = PrefixOracle();
  // A missing data file gives an empty oracle, with which the loops below would pass without
  // testing anything.
  ASSERT_GT(oracle.prefixes.size(), 1000u);
  ASSERT_GT(oracle.addresses.size(), 1000u);
  ZAQIPListImpl built(ZAQDefaultAllocator());
  for (const auto& p : oracle.prefixes) ASSERT_EQ(built.Add(p.c_str()), 0u) << p;
  for (const auto& [text, covered] : oracle.addresses) {
    EXPECT_EQ(Found(built, text.c_str()), covered) << text;
  }
  // The export also freezes the built list. The loaded copy has to give the same bytes and the
  // same answers, since it searches the blob's tree as it was stored.
  const Blob blob = list_test::Export(built);
  ZAQIPListImpl loaded(ZAQDefaultAllocator());
  ASSERT_EQ(loaded.SetData(blob.data(), blob.size()), 0u);
  EXPECT_EQ(list_test::Export(loaded), blob);
  for (const auto& [text, covered] : oracle.addresses) {
    EXPECT_EQ(Found(loaded, text.c_str()), covered) << text;
  }
}

TEST(IPList, AShorterPrefixAddedLaterTakesTheRoot) {
  ZAQIPListImpl list(ZAQDefaultAllocator());
  ASSERT_EQ(list.Add("10.1.0.0/16"), 0u);
  const uint32_t sixteen = list.root();
  ASSERT_EQ(list.Add("10.0.0.0/8"), 0u);
  const Blob blob = list_test::Export(list);
  const uint32_t root = list_test::GetLE32(blob, 40);
  EXPECT_EQ(root, list.root());
  EXPECT_EQ(blob[root], 8);                                 // bit
  EXPECT_EQ(blob[root + 18], 1);                            // an entry
  EXPECT_EQ(list_test::GetLE32(blob, root + 6), sixteen);   // child 0
  EXPECT_EQ(list_test::GetLE32(blob, root + 10), 0u);       // child 1
  EXPECT_EQ(list_test::GetLE32(blob, sixteen + 14), root);  // parent
  EXPECT_TRUE(Found(list, "10.200.0.1"));
  EXPECT_TRUE(Found(list, "10.1.255.255"));
  EXPECT_FALSE(Found(list, "11.0.0.1"));
  EXPECT_FALSE(Found(list, "9.255.255.255"));
}

TEST(IPList, APrefixGivenAgainAddsNoNode) {
  ZAQIPListImpl list(ZAQDefaultAllocator());
  ASSERT_EQ(list.Add("10.0.0.0/8"), 0u);
  ASSERT_EQ(list.Add("10.1.2.3"), 0u);
  const uint32_t size = list.header().total_size;
  EXPECT_EQ(list.Add("10.0.0.0/8"), 0u);
  EXPECT_EQ(list.Add("10.9.9.9/8"), 0u);
  EXPECT_EQ(list.Add("10.1.2.3/32"), 0u);
  EXPECT_EQ(list.header().total_size, size);
  EXPECT_TRUE(Found(list, "10.1.2.3"));
  EXPECT_TRUE(Found(list, "10.77.0.1"));
  EXPECT_FALSE(Found(list, "11.0.0.1"));
}

TEST(IPList, AGlueNodeBecomesAnEntryWhenItsPrefixIsAdded) {
  ZAQIPListImpl list(ZAQDefaultAllocator());
  ASSERT_EQ(list.Add("10.1.0.0/16"), 0u);
  ASSERT_EQ(list.Add("10.2.0.0/16"), 0u);  // glue at bit 14
  // Second octets 1 and 2 are 00000001 and 00000010 and first differ at bit 14, where the glue
  // node sits. It only joins the two branches: an address that reaches it without matching a /16
  // is not in the list.
  EXPECT_FALSE(Found(list, "10.0.0.1"));
  const uint32_t size = list.header().total_size;
  ASSERT_EQ(list.Add("10.0.0.0/14"), 0u);
  EXPECT_EQ(list.header().total_size, size);  // the glue node took it
  EXPECT_TRUE(Found(list, "10.0.0.1"));
  EXPECT_TRUE(Found(list, "10.3.0.1"));
  EXPECT_FALSE(Found(list, "10.4.0.1"));
}

// Total size and payload offset are both 40, so the payload has no bytes and the digest is the MD5
// of an empty input. Even the root offset, otherwise at 40, is absent, and a lookup in the loaded
// list must answer not found without reading it.
TEST(IPList, EmptyListsExportTheHeaderAlone) {
  ZAQIPListImpl list(ZAQDefaultAllocator());
  const Blob blob = list_test::Export(list);
  ASSERT_EQ(blob.size(), 40u);
  EXPECT_EQ(list_test::GetBE32(blob, 0), lists::kIPListType);
  EXPECT_EQ(blob[4], 3);
  EXPECT_EQ(list_test::GetBE32(blob, 5), 40u);
  EXPECT_EQ(list_test::GetBE32(blob, 9), 40u);
  EXPECT_EQ(list_test::GetBE32(blob, 13), 1u);
  EXPECT_EQ(blob[17], 1);
  EXPECT_EQ(blob[18], 1);
  unsigned char empty_digest[16];
  MD5Digest("", 0, empty_digest);
  EXPECT_EQ(std::memcmp(blob.data() + 19, empty_digest, 16), 0);
  ZAQIPListImpl loaded(ZAQDefaultAllocator());
  ASSERT_EQ(loaded.SetData(blob.data(), blob.size()), 0u);
  EXPECT_FALSE(Found(loaded, "0.0.0.0"));
  EXPECT_FALSE(Found(loaded, "10.0.0.1"));
}

// Collects the zones in iteration order. An error ends the loop just like the regular end, so a
// broken list shows up as a result shorter than expected. The text is copied into a string because
// the cursor moves on.
std::vector<std::pair<std::string, uint32_t>> ReadAll(const ZAQDNSBLListImpl& list) {
  std::vector<std::pair<std::string, uint32_t>> out;
  ZAQDNSBLListIteration it;
  uint8_t found = 0;
  for (uint32_t code = list.GetFirst(&it, &found); code == 0 && found != 0;
       code = list.GetNext(&it, &found)) {
    out.emplace_back(it.zone, it.weight);
  }
  return out;
}

TEST(DNSBLList, KeepsTheFirstWeightOfEachZoneInTheOrderOfAddition) {
  const auto zones = list_test::SpamAssassinZones();
  // Guards against a missing rules file, which would yield no zones at all.
  ASSERT_GT(zones.size(), 5u);
  ZAQDNSBLListImpl list(ZAQDefaultAllocator());
  std::vector<std::pair<std::string, uint32_t>> expected;
  for (const auto& [zone, weight] : zones) {
    ASSERT_EQ(list.Add(zone.c_str(), weight), 0u);
    bool seen = false;
    // Builds the expected result on its own: the first weight of a zone stays. The weights are
    // numbered by position, so a repeated zone always brings a different one, and a list that
    // replaced the weight would be caught.
    for (const auto& e : expected) seen = seen || e.first == zone;
    if (!seen) expected.emplace_back(zone, weight);
  }
  // Adding a known zone again reports success, but its new weight is dropped.
  EXPECT_EQ(list.Add(zones[0].first.c_str(), 999), 0u);
  EXPECT_EQ(ReadAll(list), expected);
  const Blob blob = list_test::Export(list);
  ZAQDNSBLListImpl loaded(ZAQDefaultAllocator());
  ASSERT_EQ(loaded.SetData(blob.data(), blob.size()), 0u);
  EXPECT_EQ(ReadAll(loaded), expected);
  EXPECT_EQ(list_test::Export(loaded), blob);
}

TEST(DNSBLList, RefusesZeroWeightsAndEmptyZones) {
  LogCapture log(ZAQ_LOG_ERROR);
  ZAQDNSBLListImpl list(ZAQDefaultAllocator());
  EXPECT_EQ(list.Add("bl.example", 0), 1u);
  EXPECT_EQ(list.Add(nullptr, 5), 1u);
  EXPECT_EQ(list.Add("", 5), 1u);
  // Three refusals but one log line: not every refused argument is logged.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text, u"DNSBLList Add method is ignoring empty zone");
  // The refused additions did not even create the header; the total size stays 0 until something
  // is stored.
  EXPECT_EQ(list.header().total_size, 0u);

  EXPECT_EQ(list.Add("bl.example", 5), 0u);
  EXPECT_EQ(list.Add("bl.example", 7), 0u);
  EXPECT_EQ(list.Add("bl", 3), 0u);  // only the beginning of a stored zone
  EXPECT_EQ(list.Add("third.example", 1), 0u);
  EXPECT_EQ(ReadAll(list), (std::vector<std::pair<std::string, uint32_t>>{
                               {"bl.example", 5}, {"bl", 3}, {"third.example", 1}}));
  ZAQDNSBLListIteration it;
  uint8_t found = 0;
  ASSERT_EQ(list.GetFirst(&it, &found), 0u);
  ASSERT_EQ(list.GetNext(&it, &found), 0u);
  ASSERT_EQ(list.GetNext(&it, &found), 0u);
  EXPECT_EQ(found, 1);
  // The regular end after three zones: code 0 with found set to 0.
  EXPECT_EQ(list.GetNext(&it, &found), 0u);
  EXPECT_EQ(found, 0);
  // With the cursor's count one too high, the answer is 1 instead of another regular end.
  ++it.count;
  EXPECT_EQ(list.GetNext(&it, &found), 1u);
}

TEST(DNSBLList, AListWithoutZonesHasNothingToIterate) {
  ZAQDNSBLListImpl list(ZAQDefaultAllocator());
  ZAQDNSBLListIteration it;
  uint8_t found = 0;
  // An empty list answers 2, the code that damaged records give too, and not code 0 with nothing
  // found. It does so both before the export and after loading a header-only blob.
  EXPECT_EQ(list.GetFirst(&it, &found), 2u);
  const Blob blob = list_test::Export(list);
  EXPECT_EQ(blob.size(), 40u);
  ZAQDNSBLListImpl loaded(ZAQDefaultAllocator());
  ASSERT_EQ(loaded.SetData(blob.data(), blob.size()), 0u);
  EXPECT_EQ(loaded.GetFirst(&it, &found), 2u);
}

}  // namespace
