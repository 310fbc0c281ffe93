/*
 * Pins down the binary, XML and JSON forms of records, first on a small version record and then on
 * a nested test record that has strings, lists and a choice. Values are encoded or printed,
 * compared with exact text or bytes, and read back through the matching decoder or reader. Both
 * report a status, 0 for done, 1 for more input needed and -1 for refused, and a count of what
 * they used. Decoding can stop and resume, so an atom carries progress between calls until Reset
 * clears it, while each XML read starts from the beginning of its text.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/cloud/vqn/tests/test_support.h"

namespace {

using namespace vqn_test;

TEST(VersionInfoWithBuild, BinaryForm) {
  // 1234 is 9 * 128 + 82: 82 is 52 in hex, sent as D2 because more follows, then 09. The small
  // numbers before it take one byte each.
  EXPECT_EQ(Hex(Encoded(vqn::VersionInfoWithBuild(5, 8, 4, 1234))), "05 08 04 D2 09");
  EXPECT_EQ(Hex(Encoded(vqn::VersionInfoWithBuild(5, 8, 4, 0))), "05 08 04 00");
  EXPECT_STREQ(vqn::VersionInfoWithBuild().GetTypeName(), "VersionInfoWithBuild");

  vqn::VersionInfoWithBuild v;
  // The 77 at the end belongs to whatever comes next. The decoder must leave it and report five
  // bytes used.
  const uint8_t bytes[] = {0x05, 0x08, 0x04, 0xD2, 0x09, 0x77};
  vqn::CodecResult r = v.Decode(bytes, sizeof(bytes));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, 5u);
  EXPECT_EQ(v, vqn::VersionInfoWithBuild(5, 8, 4, 1234));
}

TEST(VersionInfoWithBuild, TextForms) {
  vqn::VersionInfoWithBuild v(5, 8, 4, 1234);
  EXPECT_EQ(Xml(v),
            "<VersionInfoWithBuild>\n"
            "    <VersionMajor>5</VersionMajor>\n"
            "    <VersionMinor>8</VersionMinor>\n"
            "    <VersionCrFix>4</VersionCrFix>\n"
            "    <VersionBuild>1234</VersionBuild>\n"
            "</VersionInfoWithBuild>");
  EXPECT_EQ(Json(v),
            "{\n"
            "    \"VersionMajor\":5,\n"
            "    \"VersionMinor\":8,\n"
            "    \"VersionCrFix\":4,\n"
            "    \"VersionBuild\":1234,\n"
            "}");
  // The given name replaces the type name as the key. Without a name, at level 0, the object
  // starts directly with its brace.
  EXPECT_EQ(Json(v, 1, "EngineVersionWithBuild"),
            "\n    \"EngineVersionWithBuild\":{\n"
            "        \"VersionMajor\":5,\n"
            "        \"VersionMinor\":8,\n"
            "        \"VersionCrFix\":4,\n"
            "        \"VersionBuild\":1234,\n"
            "    }");
}

TEST(VersionInfoWithBuild, ReadsItsXmlBackAtAnyLevel) {
  vqn::VersionInfoWithBuild v(5, 8, 4, 4294967295u);
  for (int level : {0, 1, 3}) {
    // The tail is 7 characters long and must not be consumed, hence size - 7 below. The line break
    // and indentation written for levels 1 and 3 do count as consumed. The build number is the
    // largest that 32 bits hold.
    std::string text = Xml(v, level, "Engine") + "<next/>";
    vqn::VersionInfoWithBuild back;
    vqn::CodecResult r = back.ReadXml(text.data(), text.size(), level, "Engine");
    EXPECT_EQ(r.status, 0) << level;
    EXPECT_EQ(r.count, text.size() - 7) << level;
    EXPECT_EQ(back, v) << level;
  }
}

TEST(VersionInfoWithBuild, RefusesASixByteField) {
  vqn::VersionInfoWithBuild v;
  // The second field has five bytes with the continuation bit set and then a sixth. Five groups of
  // seven bits already cover 32 bits, so a longer field is refused, not cut down.
  const uint8_t bytes[] = {0x05, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x04, 0x00};
  EXPECT_EQ(v.Decode(bytes, sizeof(bytes)).status, -1);
}

TEST(Record, JsonPutsACommaAfterTheLastMember) {
  ReadableRecord r;
  r.Name.Set("n", 1);
  std::string json = Json(r);
  // The expected ending is 16 characters long, so changing the field or its value means changing
  // this number too.
  EXPECT_EQ(json.substr(json.size() - 16), "\n    \"Port\":0,\n}");
}

TEST(Record, NestedXmlLayout) {
  ReadableRecord r;
  r.Name.Set("a&b", 3);
  r.Id = 7;
  r.Delta = -7;
  r.Values.AppendNew().Set("s", 1);
  r.Pick.SetChoice(2);
  *r.Pick.GetNumber() = 9;
  r.Version = vqn::VersionInfoWithBuild(1, 2, 3, 4);
  r.Port = 25;
  EXPECT_EQ(Xml(r),
            "<ReadableRecord>\n"
            "    <Name>a&amp;b</Name>\n"
            "    <Id>7</Id>\n"
            "    <Delta>-7</Delta>\n"
            "    <Values>\n"
            "        <String>s</String>\n"
            "    </Values>\n"
            "    <Pick>\n"
            "        <number>9</number>\n"
            "    </Pick>\n"
            "    <Version>\n"
            "        <VersionMajor>1</VersionMajor>\n"
            "        <VersionMinor>2</VersionMinor>\n"
            "        <VersionCrFix>3</VersionCrFix>\n"
            "        <VersionBuild>4</VersionBuild>\n"
            "    </Version>\n"
            "    <Port>25</Port>\n"
            "</ReadableRecord>");

  ReadableRecord back;
  std::string text = Xml(r);
  vqn::CodecResult res = back.ReadXml(text.data(), text.size(), 0, nullptr);
  ASSERT_EQ(res.status, 0);
  EXPECT_EQ(res.count, text.size());
  // Entities stay as they were written; everything else reads back.
  EXPECT_EQ(back.Name.view(), "a&amp;b");
  // Puts the raw name back, as it is the one field that differs, so that the encodings can compare
  // all the others at once.
  back.Name.Set("a&b", 3);
  EXPECT_EQ(Hex(Encoded(back)), Hex(Encoded(r)));
}

// The reader is positional: it reads what the writer wrote and refuses a wrong name.
TEST(Record, ReadXmlStatuses) {
  vqn::VersionInfoWithBuild v(1, 2, 3, 4);
  std::string text = Xml(v);
  vqn::VersionInfoWithBuild back;
  std::string renamed = text;
  // The name has 12 letters, so offset 11 is its last one. The first match is the opening tag,
  // which becomes VersionMinoX.
  renamed[renamed.find("VersionMinor") + 11] = 'X';
  EXPECT_EQ(back.ReadXml(renamed.data(), renamed.size(), 0, nullptr).status, -1);
  std::string not_number = text;
  not_number[not_number.find(">2<") + 1] = 'x';
  EXPECT_EQ(back.ReadXml(not_number.data(), not_number.size(), 0, nullptr).status, -1);
  // Every shorter piece of valid text must ask for more, wherever it ends. The same atom serves
  // all rounds, after two refusals, so a read must not depend on what an earlier one left behind.
  for (size_t n = 1; n < text.size(); ++n) {
    std::vector<char> exact(text.begin(), text.begin() + n);
    EXPECT_EQ(back.ReadXml(exact.data(), exact.size(), 0, nullptr).status, 1) << n;
  }
}

TEST(Record, LeafValueLimitIs255Characters) {
  // Both texts mean 7 behind leading zeros, and only their length differs. The limit therefore
  // counts characters, whatever the size of the number.
  for (size_t width : {255u, 256u}) {
    std::string digits(width - 1, '0');
    digits += '7';
    std::string text = "<uint64-t>" + digits + "</uint64-t>";
    uint64_t value = 0;
    vqn::CodecResult r = vqn::ReadXmlUInt64(&value, text.data(), text.size(), 0, nullptr);
    if (width == 255) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(value, 7u);
    } else {
      EXPECT_EQ(r.status, -1);
    }
  }
}

// Leading blanks are skipped and anything after the digits is ignored, so "12abc" reads as 12.
// Text with no digits is refused, and "-1" is refused too, not wrapped to a huge unsigned value.
TEST(Record, LeafConversions) {
  struct Case {
    const char* value;
    int status;
    uint64_t unsigned_value;
  } cases[] = {
      {"18446744073709551615", 0, UINT64_MAX},
      {"18446744073709551616", -1, 0},  // does not fit
      {" 12", 0, 12},
      {"12abc", 0, 12},
      {"", -1, 0},
      {"-1", -1, 0},
      {"abc", -1, 0},
  };
  for (const Case& c : cases) {
    std::string text = std::string("<n>") + c.value + "</n>";
    uint64_t value = 0;
    vqn::CodecResult r = vqn::ReadXmlUInt64(&value, text.data(), text.size(), 0, "n");
    EXPECT_EQ(r.status, c.status) << c.value;
    if (c.status == 0) {
      EXPECT_EQ(value, c.unsigned_value) << c.value;
    }
  }
  // The lowest value has no positive counterpart in 64 bits, so a reader that parsed the digits as
  // signed and negated them afterwards would overflow here.
  std::string text = "<int64-t>-9223372036854775808</int64-t>";
  int64_t value = 0;
  EXPECT_EQ(vqn::ReadXmlInt64(&value, text.data(), text.size(), 0, nullptr).status, 0);
  EXPECT_EQ(value, INT64_MIN);
}

// A decode abandoned inside a string field must not leak its progress into the next decode.
TEST(Record, ResetAfterAnAbandonedDecodeStartsAfresh) {
  ReadableRecord r;
  const uint8_t partial[] = {0x05, 'a', 'b'};  // Name announced with 5 bytes, 2 arrive
  EXPECT_EQ(r.Decode(partial, sizeof(partial)).status, 1);
  // Without this the decoder would still be waiting for three bytes of the name and would take 03
  // and "xy" from the next message, whose fields would then all be out of step.
  r.Reset();

  ReadableRecord source;
  source.Name.Set("xyz", 3);
  source.Port = 1;
  std::string bytes = Encoded(source);
  EXPECT_EQ(DecodeInPieces(r, bytes, {}), 0);
  EXPECT_EQ(r.Name.view(), "xyz");
  EXPECT_EQ(r.Port, 1u);
}

}  // namespace
