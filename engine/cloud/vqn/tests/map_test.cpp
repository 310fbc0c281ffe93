#include <gtest/gtest.h>

#include <string>

#include "engine/cloud/vqn/tests/test_support.h"

namespace {

using namespace vqn_test;
using StringMap = vqn::MapOF<vqn::String, vqn::String>;

std::string Keys(const StringMap& map) {
  std::string keys;
  for (const auto& entry : map.entries()) {
    keys += '[';
    keys.append(entry.key.view());
    keys += ']';
  }
  return keys;
}

TEST(MapOF, LastOfEqualKeysWins) {
  StringMap map;
  const uint8_t bytes[] = {0x03, 0x01, 'a', 0x01, '1', 0x01, 'b', 0x01, '2',
                           0x01, 'a', 0x01, '3'};
  vqn::CodecResult r = map.Decode(bytes, sizeof(bytes));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, sizeof(bytes));
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.Find("a")->view(), "3");
  EXPECT_EQ(map.Find("b")->view(), "2");
  EXPECT_EQ(Hex(Encoded(map)), "02 01 61 01 33 01 62 01 32");
  EXPECT_STREQ(map.GetTypeName(), "MapOF");
}

TEST(MapOF, KeysInByteOrder) {
  StringMap map;
  for (const char* key : {"b", "a", "ab", "", "\xE9", "B"}) map.Set(key, "");
  EXPECT_EQ(Keys(map), "[][B][a][ab][b][\xE9]");
  EXPECT_EQ(Hex(Encoded(map)).substr(0, 11), "06 00 00 01");  // the empty key first
  map.Set("a", "new");
  EXPECT_EQ(map.size(), 6u);
  EXPECT_EQ(map.Find("a")->view(), "new");
  // A NUL inside a key does not make it equal to its prefix.
  map.Set(std::string_view("a\0", 2), "z");
  EXPECT_EQ(map.size(), 7u);
}

TEST(MapOF, EmptyMapAndResumedDecode) {
  EXPECT_EQ(Hex(Encoded(StringMap())), "00");
  StringMap source;
  source.Set("key", "value");
  source.Set("k2", "");
  std::string bytes = Encoded(source);
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    StringMap map;
    map.Set("stale", "x");
    EXPECT_EQ(DecodeInPieces(map, bytes, {cut}), 0) << cut;
    EXPECT_EQ(Encoded(map), bytes) << cut;
  }
}

// Twice a count above half the range would wrap and accept a forged count as a short map.
TEST(MapOF, CountThatWouldWrapIsRefused) {
  StringMap map;
  const uint8_t bytes[] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00};
  EXPECT_EQ(map.Decode(bytes, sizeof(bytes)).status, -1);
}

TEST(MapOF, MalformedEntryDropsTheEntryUnderConstruction) {
  StringMap map;
  uint8_t bytes[15] = {0x01, 0x01, 'k'};
  for (int i = 3; i < 15; ++i) bytes[i] = 0xFF;  // value length: twelve-byte varint
  EXPECT_EQ(map.Decode(bytes, sizeof(bytes)).status, -1);
  EXPECT_EQ(map.m_partial, nullptr);
  EXPECT_EQ(map.size(), 0u);
}

TEST(MapOF, CopyTakesTheEntryUnderConstruction) {
  StringMap map;
  const uint8_t first[] = {0x01, 0x01, 'k', 0x02, 'v'};
  EXPECT_EQ(map.Decode(first, sizeof(first)).status, 1);
  StringMap copy(map);
  const uint8_t rest[] = {'w'};
  EXPECT_EQ(copy.Decode(rest, 1).status, 0);
  EXPECT_EQ(copy.Find("k")->view(), "vw");
  EXPECT_EQ(map.Decode(rest, 1).status, 0);
  EXPECT_EQ(map.Find("k")->view(), "vw");
}

// A replacement makes its node before the old entry goes: without memory nothing is lost.
// Lookups and erasure borrow the caller's key and allocate nothing.
TEST(MapOF, ReplaceWithoutMemoryKeepsTheOldEntry) {
  Budget budget{1 << 20};
  ZAQAllocator record = budget.Record();
  StringMap map(&record);
  map.Set("a", "old");
  map.Set("b", "2");
  budget.budget = 2;  // the new key and value, but no node
  EXPECT_THROW(map.Set("a", "new"), ZAQErrorException);
  budget.budget = 0;
  ASSERT_NE(map.Find("a"), nullptr);
  EXPECT_EQ(map.Find("a")->view(), "old");
  map.Erase("b");
  EXPECT_EQ(Keys(map), "[a]");
}

TEST(MapOF, TextForms) {
  StringMap map;
  map.Set("b", "2");
  map.Set("a", "<1>");
  EXPECT_EQ(Xml(map),
            "<MapOF>\n"
            "    <item>\n"
            "        <key>a</key>\n"
            "        <value>&lt;1&gt;</value>\n"
            "    </item>\n"
            "    <item>\n"
            "        <key>b</key>\n"
            "        <value>2</value>\n"
            "    </item>\n"
            "</MapOF>");
  EXPECT_EQ(Json(map), "{\n    \"a\":\"<1>\",\n    \"b\":\"2\",\n}");
  EXPECT_EQ(Xml(StringMap(), 1, "lua_strings"), "\n    <lua_strings></lua_strings>");
  EXPECT_EQ(Json(StringMap(), 1, "lua_strings"), "\n    \"lua_strings\":{}");
}

TEST(MapOF, CannotBeReadFromXml) {
  StringMap map;
  std::string text = Xml(map);
  vqn::CodecResult r = map.ReadXml(text.data(), text.size(), 0, nullptr);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.count, 0u);
}

}  // namespace
