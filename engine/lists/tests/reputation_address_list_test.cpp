// The reputation address list against Python's ipaddress answers, its stored form and the
// sizes that Attach refuses.
#include "engine/lists/reputation_address_list.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "list_test_support.h"

namespace {

using lists::ReputationAddressList;

std::vector<unsigned char> Store(ReputationAddressList& list) {
  std::vector<unsigned char> bytes(list.Finish());
  list.Serialize(bytes.data(), bytes.size());
  return bytes;
}

bool Contains(const std::vector<unsigned char>& bytes, const char* text) {
  return ReputationAddressList::Contains(ReputationAddressList::Attach(bytes.data(), bytes.size()),
                                         text);
}

std::string ThrownBy(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(ReputationAddressList, AgreesWithPythonsIpaddress) {
  const auto& oracle = list_test::LoadPrefixOracle(ZAQ_LISTS_TEST_DATA "/prefix_oracle.txt");
  ReputationAddressList list;
  for (const auto& p : oracle.prefixes) ASSERT_TRUE(list.Add(p.c_str())) << p;
  auto queries = oracle.addresses;
  queries.insert(queries.end(), oracle.ranges.begin(), oracle.ranges.end());
  ASSERT_GT(queries.size(), 5000u);
  const auto bytes = Store(list);
  for (const auto& [query, expected] : queries) {
    EXPECT_EQ(Contains(bytes, query.c_str()), expected) << query;
  }
}

TEST(ReputationAddressList, StoresAddressesAndPrefixesApart) {
  ReputationAddressList list;
  ASSERT_TRUE(list.Add("10.0.0.0/8"));
  ASSERT_TRUE(list.Add("10.0.0.1"));
  ASSERT_TRUE(list.Add("192.168.1.1"));
  ASSERT_TRUE(list.Add("192.168.1.1"));
  ASSERT_TRUE(list.Add("10.0.0.0/8"));
  ASSERT_TRUE(list.Add("172.16.0.0/12"));
  const auto bytes = Store(list);
  EXPECT_EQ(bytes.size(), 16u + 4 * 2 + 5 * 2);
  EXPECT_EQ(bytes[0], 2);            // n
  EXPECT_EQ(bytes[8], 2);            // m
  EXPECT_EQ(bytes[16 + 3], 10);      // 10.0.0.1, little-endian
  EXPECT_EQ(bytes[16 + 8 + 3], 10);  // 10.0.0.0/8 first in range order
  EXPECT_EQ(bytes[16 + 8 + 4], 8);

  ReputationAddressList small;
  small.Add("10.0.0.0/8");
  small.Add("10.0.0.1");
  EXPECT_EQ(small.Finish(), 25u);

  struct Case {
    const char* query;
    bool found;
  };
  const Case cases[] = {
      {"10.20.30.40", true},      {"11.0.0.1", false},      {"192.168.1.1", true},
      {"192.168.1.2", false},     {"10.1.0.0/16", true},    {"9.0.0.0/8", false},
      {"8.0.0.0/6", true},        {"172.31.255.255", true}, {"172.32.0.0", false},
      {"0.0.0.0/0", true},        {"nonsense", false},      {"1.2.3.4/33", false},
      {"10.0.0.1trailing", true},  // the text after the numbers is not read
  };
  for (const Case& c : cases) EXPECT_EQ(Contains(bytes, c.query), c.found) << c.query;
  EXPECT_FALSE(ReputationAddressList::Contains({}, "10.0.0.1"));
  EXPECT_FALSE(Contains(bytes, nullptr));
}

TEST(ReputationAddressList, TheWholeSpaceCoversEveryAddress) {
  ReputationAddressList list;
  ASSERT_TRUE(list.Add("10.0.0.0/8"));
  ASSERT_TRUE(list.Add("0.0.0.0/0"));
  ASSERT_TRUE(list.Add("192.168.1.0/24"));
  const auto bytes = Store(list);
  EXPECT_EQ(list.prefix_count(), 1u);
  const auto& oracle = list_test::LoadPrefixOracle(ZAQ_LISTS_TEST_DATA "/prefix_oracle.txt");
  for (const auto& [address, covered] : oracle.addresses) {
    EXPECT_TRUE(Contains(bytes, address.c_str())) << address;
  }
  for (const char* q : {"0.0.0.0", "255.255.255.255", "128.0.0.0/1"})
    EXPECT_TRUE(Contains(bytes, q));
}

TEST(ReputationAddressList, AQueryRangeMeetsAPrefixInsideIt) {
  ReputationAddressList list;
  ASSERT_TRUE(list.Add("10.1.2.0/24"));
  const auto bytes = Store(list);
  EXPECT_TRUE(Contains(bytes, "10.1.0.0/16"));
  EXPECT_TRUE(Contains(bytes, "10.1.2.200"));
  EXPECT_FALSE(Contains(bytes, "10.1.3.0/24"));
}

TEST(ReputationAddressList, NestedPrefixesStillAnswerForEveryAddress) {
  // A /8 around /16s, with disjoint prefixes on both sides: the containers cover what they
  // hold, so the nested ones are dropped and the binary search sees disjoint ranges.
  ReputationAddressList list;
  for (const char* p : {"10.1.0.0/16", "9.0.0.0/16", "10.0.0.0/8", "10.200.0.0/16", "11.0.0.0/16",
                        "10.0.0.0/8", "10.9.9.9/8"}) {
    ASSERT_TRUE(list.Add(p));
  }
  const auto bytes = Store(list);
  EXPECT_EQ(list.prefix_count(), 3u);
  for (const char* q : {"10.5.0.0", "10.1.2.3", "10.255.255.255", "9.0.1.1", "11.0.255.1"}) {
    EXPECT_TRUE(Contains(bytes, q)) << q;
  }
  for (const char* q : {"9.1.0.0", "11.1.0.0", "12.0.0.0"}) EXPECT_FALSE(Contains(bytes, q)) << q;
}

TEST(ReputationAddressList, ParsesFourOrFiveNumbers) {
  struct Case {
    const char* text;
    bool accepted;
    uint32_t address;
    uint8_t length;
  };
  const Case cases[] = {
      {"1.2.3.4", true, 0x01020304, 32},
      {"1.2.3.4/24", true, 0x01020304, 24},
      {"0.0.0.0/0", true, 0, 0},
      {"1.2.3.4/", true, 0x01020304, 32},
      {"1.2.3.4x", true, 0x01020304, 32},
      {"1.2.3.4/8x", true, 0x01020304, 8},
      {"1.2.3", false, 0, 0},
      {"1.2.3.256", false, 0, 0},
      {"1.2.3.4/33", false, 0, 0},
      {"1.2.3.4/-1", false, 0, 0},
      {"4294967297.2.3.4", false, 0, 0},
  };
  for (const Case& c : cases) {
    lists::ReputationAddress a{};
    EXPECT_EQ(lists::ParseReputationAddress(c.text, &a), c.accepted) << c.text;
    if (c.accepted) {
      EXPECT_EQ(a.address, c.address) << c.text;
      EXPECT_EQ(a.length, c.length) << c.text;
    }
    ReputationAddressList list;
    EXPECT_EQ(list.Add(c.text), c.accepted) << c.text;
  }
}

TEST(ReputationAddressList, StoredBytesMustMatchTheirCounts) {
  std::vector<unsigned char> bytes(64, 0);
  auto announce = [&](uint64_t n, uint64_t m) {
    for (int i = 0; i < 8; ++i) {
      bytes[i] = static_cast<unsigned char>(n >> (8 * i));
      bytes[8 + i] = static_cast<unsigned char>(m >> (8 * i));
    }
  };
  struct Case {
    const char* reason;
    uint64_t n, m, size;
    const char* error;
  };
  const Case cases[] = {
      {"24 bytes announcing one of each", 1, 1, 24, "invalid data size"},
      {"25 bytes announcing one of each", 1, 1, 25, ""},
      {"15 bytes", 0, 0, 15, "invalid data size"},
      {"an empty list", 0, 0, 16, ""},
      {"a count that overflows 4n", uint64_t{1} << 62, 0, 16, "invalid data size"},
      {"counts that overflow together", uint64_t{1} << 61, (uint64_t{1} << 62) / 5 * 2, 64,
       "invalid data size"},
      {"all ones", ~uint64_t{0}, ~uint64_t{0}, 64, "invalid data size"},
  };
  for (const Case& c : cases) {
    announce(c.n, c.m);
    EXPECT_EQ(ThrownBy([&] { ReputationAddressList::Attach(bytes.data(), c.size); }), c.error)
        << c.reason;
  }
  EXPECT_EQ(ThrownBy([] { ReputationAddressList::Attach(nullptr, 25); }), "invalid data");
  ReputationAddressList list;
  list.Add("10.0.0.0/8");
  list.Add("10.0.0.1");
  EXPECT_EQ(list.Finish(), 25u);
  std::vector<unsigned char> out(25);
  EXPECT_EQ(ThrownBy([&] { list.Serialize(nullptr, 25); }), "invalid data");
  EXPECT_EQ(ThrownBy([&] { list.Serialize(out.data(), 24); }), "invalid data size");
  EXPECT_EQ(ThrownBy([&] { list.Serialize(out.data(), 25); }), "");
}

}  // namespace
