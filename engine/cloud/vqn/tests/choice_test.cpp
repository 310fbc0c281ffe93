#include <gtest/gtest.h>

#include <string>

#include "engine/cloud/vqn/tests/test_support.h"

namespace {

using namespace vqn_test;

const char kNoAlternative[] = "FF FF FF FF FF FF FF FF FF 01";

TEST(Choice, EmptyChoiceIsTheIndexMinusOne) {
  LenientChoice c;
  EXPECT_TRUE(c.IsEmpty());
  EXPECT_EQ(c.GetChoice(), -1);
  EXPECT_EQ(Hex(Encoded(c)), kNoAlternative);

  LenientChoice back;
  back.SetChoice(2);
  std::string bytes = Encoded(c) + "\x05";
  vqn::CodecResult r = back.Decode(bytes.data(), bytes.size());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, 10u);  // no length follows
  EXPECT_TRUE(back.IsEmpty());
  EXPECT_EQ(back.GetNumber(), nullptr);
}

TEST(Choice, KnownAlternativesCarryTheirPayloadLength) {
  LenientChoice c;
  c.SetChoice(2);
  *c.GetNumber() = 300;
  EXPECT_EQ(Hex(Encoded(c)), "02 02 AC 02");
  c.SetChoice(1);
  EXPECT_EQ(c.GetNumber(), nullptr);
  c.GetText()->Set("ab", 2);
  EXPECT_EQ(Hex(Encoded(c)), "01 03 02 61 62");
  c.SetChoice(4);
  *c.GetVersion() = vqn::VersionInfoWithBuild(5, 8, 4, 0);
  EXPECT_EQ(Hex(Encoded(c)), "04 04 05 08 04 00");
  EXPECT_FALSE(c.IsEmpty());
  EXPECT_EQ(c.GetChoice(), 4);
}

TEST(Choice, UnknownAlternativeIsSkippedByItsLength) {
  for (auto* choice : {static_cast<vqn::Choice*>(new LenientChoice),
                       static_cast<vqn::Choice*>(new StrictChoice)}) {
    const uint8_t bytes[] = {0x09, 0x03, 0xAA, 0xBB, 0xCC, 0x42};
    vqn::CodecResult r = choice->Decode(bytes, sizeof(bytes));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.count, 5u);
    EXPECT_EQ(choice->GetChoice(), 9);
    EXPECT_FALSE(choice->IsEmpty());
    // Kept without its payload; an empty payload keeps the re-encoded stream aligned.
    EXPECT_EQ(Hex(Encoded(*choice)), "09 00");
    delete choice;
  }
}

TEST(Choice, UnknownPayloadIsSkippedAsItArrives) {
  LenientChoice c;
  // A forged length far beyond the input costs nothing but the bytes skipped.
  const uint8_t bytes[] = {0x09, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01, 0x02};
  vqn::CodecResult r = c.Decode(bytes, sizeof(bytes));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.count, sizeof(bytes));
  EXPECT_EQ(c.m_pending, 0xFFFFFFFFull - 2);
}

TEST(Choice, OverrunOfTheDeclaredLength) {
  // Alternative 1 holds the 3-byte string "abc" but declares a payload of 2.
  const uint8_t bytes[] = {0x01, 0x02, 0x03, 'a', 'b', 'c'};
  StrictChoice strict;
  EXPECT_EQ(strict.Decode(bytes, sizeof(bytes)).status, -1);
  LenientChoice lenient;
  vqn::CodecResult r = lenient.Decode(bytes, sizeof(bytes));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, sizeof(bytes));
  EXPECT_EQ(lenient.GetText()->view(), "abc");

  // Spread over two calls the strict choice still counts the whole alternative.
  StrictChoice split;
  EXPECT_EQ(split.Decode(bytes, 4).status, 1);
  EXPECT_EQ(split.Decode(bytes + 4, 2).status, -1);
}

TEST(Choice, ShortAlternativeLeavesTheRestToWhatFollows) {
  // Declared 5, the varint takes 1: decoding goes on right after it.
  const uint8_t bytes[] = {0x02, 0x05, 0x07, 0x33};
  StrictChoice c;
  vqn::CodecResult r = c.Decode(bytes, sizeof(bytes));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, 3u);
  EXPECT_EQ(*c.GetNumber(), 7u);
}

TEST(Choice, ThirtyTwoBitAlternativeRefusesSixBytes) {
  const uint8_t bytes[] = {0x07, 0x06, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  LenientChoice c;
  EXPECT_EQ(c.Decode(bytes, sizeof(bytes)).status, -1);
}

TEST(Choice, TextForms) {
  LenientChoice c;
  EXPECT_EQ(Xml(c), "<SampleChoice></SampleChoice>");
  EXPECT_EQ(Json(c), "{}");
  EXPECT_EQ(Xml(c, 1, "pick"), "\n    <pick></pick>");
  c.SetChoice(4);
  *c.GetVersion() = vqn::VersionInfoWithBuild(1, 2, 3, 4);
  EXPECT_EQ(Xml(c, 1),
            "\n    <SampleChoice>\n"
            "        <version>\n"
            "            <VersionMajor>1</VersionMajor>\n"
            "            <VersionMinor>2</VersionMinor>\n"
            "            <VersionCrFix>3</VersionCrFix>\n"
            "            <VersionBuild>4</VersionBuild>\n"
            "        </version>\n"
            "    </SampleChoice>");
  c.SetChoice(2);
  *c.GetNumber() = 12;
  EXPECT_EQ(Json(c), "{\n    \"number\":12\n}");
  c.SetChoice(9);  // unknown: nothing to show
  EXPECT_EQ(Xml(c), "<SampleChoice></SampleChoice>");
}

TEST(Choice, ReadXmlSelectsByTheWholeName) {
  // "number2" begins with "number" yet selects its own alternative, and the reverse.
  LenientChoice c;
  c.SetChoice(1);
  c.GetText()->Set("t", 1);
  LenientChoice back;
  std::string text = Xml(c, 2);
  vqn::CodecResult r = back.ReadXml(text.data(), text.size(), 2, nullptr);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, text.size());
  EXPECT_EQ(back.GetChoice(), 1);
  EXPECT_EQ(back.GetText()->view(), "t");

  c.SetChoice(2);
  *c.GetNumber() = 5;
  text = Xml(c);
  r = back.ReadXml(text.data(), text.size(), 0, nullptr);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(back.GetChoice(), 2);
  EXPECT_EQ(*back.GetNumber(), 5u);
}

TEST(Choice, ReadXmlOfUnknownOrEmptyElementLeavesItEmpty) {
  std::string unknown =
      "<SampleChoice>\n    <numbers>\n        <x>1</x>\n    </numbers>\n</SampleChoice>";
  LenientChoice c;
  c.SetChoice(2);
  vqn::CodecResult r = c.ReadXml(unknown.data(), unknown.size(), 0, nullptr);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, unknown.size());
  EXPECT_TRUE(c.IsEmpty());

  std::string empty = Xml(LenientChoice(), 1, "p");
  c.SetChoice(2);
  r = c.ReadXml(empty.data(), empty.size(), 1, "p");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, empty.size());
  EXPECT_TRUE(c.IsEmpty());

  std::string cut = unknown.substr(0, unknown.find("</numbers>"));
  std::vector<char> exact(cut.begin(), cut.end());
  EXPECT_EQ(c.ReadXml(exact.data(), exact.size(), 0, nullptr).status, 1);
}

TEST(Choice, CopyIsDeep) {
  LenientChoice c;
  c.SetChoice(1);
  c.GetText()->Set("abc", 3);
  LenientChoice copy(c);
  c.GetText()->Set("x", 1);
  ASSERT_NE(copy.GetText(), nullptr);
  EXPECT_EQ(copy.GetText()->view(), "abc");
}

}  // namespace
