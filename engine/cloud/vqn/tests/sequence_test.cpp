/*
 * Checks the list codec in its binary, XML and JSON forms. The binary form is a varint element
 * count followed by the elements back to back. Decode returns status 0 when the list is complete,
 * 1 when it wants more input and -1 when it refuses, and count tells how many bytes it took. The
 * list keeps its progress between calls, so after a 1 the caller passes on from the first byte not
 * taken. The XML tests write a list, read it back and compare the encodings.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/cloud/vqn/tests/test_support.h"

namespace {

using namespace vqn_test;

// Encodes as a count byte, a one-byte varint and a two-byte varint, so a cut in the input can fall
// inside an element.
vqn::SequenceOF<uint64_t> OneAnd300() {
  vqn::SequenceOF<uint64_t> list;
  list.Append(1);
  list.Append(300);
  return list;
}

TEST(SequenceOF, EmptyListIsOneZeroByte) {
  vqn::SequenceOF<uint64_t> list;
  EXPECT_EQ(Hex(Encoded(list)), "00");
  // The element added here has to disappear: decoding a zero count replaces the old content rather
  // than adding to it.
  list.Append(5);
  const uint8_t zero[] = {0x00};
  vqn::CodecResult r = list.Decode(zero, 1);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(list.size(), 0u);
  EXPECT_STREQ(list.GetTypeName(), "SequenceOF");
}

TEST(SequenceOF, IncompleteElementVarintIsNotConsumed) {
  EXPECT_EQ(Hex(Encoded(OneAnd300())), "02 01 AC 02");
  vqn::SequenceOF<uint64_t> list;
  // The cut falls inside 300. The count and the element 1 are taken, but AC has its continuation
  // bit set, so it is left to the caller and count is 2.
  const uint8_t first[] = {0x02, 0x01, 0xAC};
  vqn::CodecResult r = list.Decode(first, sizeof(first));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.count, 2u);
  // AC is handed over again, now with its second byte: 0x2C + (0x02 << 7) = 44 + 256 = 300.
  const uint8_t rest[] = {0xAC, 0x02};
  r = list.Decode(rest, sizeof(rest));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, 2u);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], 1u);
  EXPECT_EQ(list[1], 300u);
}

TEST(SequenceOF, RawElementWaitsForAllSixteenBytes) {
  vqn::SequenceOF<vqn::RAW_MD5Signature> list;
  std::string bytes("\x01", 1);
  for (int i = 0; i < 16; ++i) bytes += static_cast<char>(0xA0 + i);
  // 16 of the 17 bytes. The count is taken, but 15 bytes do not make an element, so none of them
  // is consumed and the next call starts at offset 1.
  vqn::CodecResult r = list.Decode(bytes.data(), 16);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.count, 1u);
  r = list.Decode(bytes.data() + 1, 16);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, 16u);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].bytes[15], 0xAF);
  EXPECT_EQ(Encoded(list), bytes);
}

TEST(SequenceOF, ThirtyTwoBitElementRefusesSixBytes) {
  vqn::SequenceOF<uint32_t> list;
  // A count of one, then a six-byte varint. A 32-bit element may take five bytes at most, so this
  // is a refusal and not a wait for more.
  const uint8_t bytes[] = {0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  EXPECT_EQ(list.Decode(bytes, sizeof(bytes)).status, -1);
}

// Elements are appended as their bytes arrive, never reserved from the announced count.
TEST(SequenceOF, ForgedCountAllocatesOnlyWhatArrives) {
  vqn::SequenceOF<vqn::String> list;
  // The first ten bytes are the varint of UINT64_MAX as the count, and the last two are the string
  // "a". All twelve are consumed, and the list still waits for more elements.
  const uint8_t bytes[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x01, 'a'};
  vqn::CodecResult r = list.Decode(bytes, sizeof(bytes));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.count, sizeof(bytes));
  EXPECT_EQ(list.size(), 1u);
  EXPECT_LT(list.elements().capacity(), 16u);
}

// Short lists stay in the array's 256-byte inline buffer; one more element grows it by half
// (no minimum jump), and when that cannot be had the decoded elements stay.
TEST(SequenceOF, InlineBufferThenGrowth) {
  // The count 65 fits one byte, as do the elements 0 to 64, which makes 66 bytes in all. At four
  // bytes an element the inline buffer holds 256 / 4 = 64, one fewer than the list needs.
  std::string bytes(1, char{65});
  for (int i = 0; i < 65; ++i) bytes += static_cast<char>(i);
  // With a budget of 0 the first allocation is refused, so reaching 64 elements proves that none
  // was needed.
  Budget none{0};
  ZAQAllocator refusing = none.Record();
  vqn::SequenceOF<uint32_t> small(&refusing);
  vqn::CodecResult r = small.Decode(bytes.data(), bytes.size() - 1);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(small.size(), 64u);
  EXPECT_TRUE(small.elements().is_inline());
  try {
    // The 65th element has to leave the inline buffer. The refused allocation surfaces as an
    // exception and not as a status.
    small.Decode(bytes.data() + r.count, bytes.size() - r.count);
    ADD_FAILURE() << "no exception";
  } catch (const ZAQErrorException& e) {
    EXPECT_EQ(e.code(), 3);
  }
  EXPECT_EQ(small.size(), 64u);
  EXPECT_EQ(small[63], 63u);
  small.Reset();

  vqn::SequenceOF<uint32_t> grown;
  EXPECT_EQ(grown.Decode(bytes.data(), bytes.size()).status, 0);
  EXPECT_FALSE(grown.elements().is_inline());
  // Half as much again as 64 is about 96, which tells this growth from a doubling to 128.
  EXPECT_EQ(grown.elements().capacity(), 97u);
  EXPECT_EQ(grown[64], 64u);
  EXPECT_EQ(Encoded(grown), bytes);
}

TEST(SequenceOF, ResetEmptiesTheList) {
  vqn::SequenceOF<vqn::String> list;
  list.AppendNew().Set("x", 1);
  list.Reset();
  EXPECT_EQ(list.size(), 0u);
}

TEST(SequenceOF, XmlOfEachElementKind) {
  // Without a name the list is tagged with its type name. The elements carry the name of their
  // kind, one level of four spaces deeper.
  EXPECT_EQ(Xml(OneAnd300()),
            "<SequenceOF>\n"
            "    <uint64-t>1</uint64-t>\n"
            "    <uint64-t>300</uint64-t>\n"
            "</SequenceOF>");
  EXPECT_EQ(Xml(vqn::SequenceOF<uint64_t>()), "<SequenceOF></SequenceOF>");

  vqn::SequenceOF<uint32_t> small;
  small.Append(4);
  EXPECT_EQ(Xml(small, 1, "Shingles"),
            "\n    <Shingles>\n        <uint32-t>4</uint32-t>\n    </Shingles>");

  vqn::SequenceOF<vqn::OctetString> blobs;
  // Octet strings and strings share one expected text, because both are tagged String and escaped
  // alike.
  blobs.AppendNew().Set("<", 1);
  vqn::SequenceOF<vqn::String> strings;
  strings.AppendNew().Set("<", 1);
  const char kStrings[] = "<SequenceOF>\n    <String>&lt;</String>\n</SequenceOF>";
  EXPECT_EQ(Xml(blobs), kStrings);
  EXPECT_EQ(Xml(strings), kStrings);

  vqn::SequenceOF<vqn::RAW_MD5Signature> digests;
  // The last of the sixteen bytes is an ampersand, to show that raw bytes are escaped as well.
  digests.Append(vqn::RAW_MD5Signature{{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a',
                                         'b', 'c', 'd', 'e', '&'}});
  EXPECT_EQ(Xml(digests),
            "<SequenceOF>\n    <RAW_MD5Signature>0123456789abcde&amp;</RAW_MD5Signature>\n"
            "</SequenceOF>");
}

TEST(SequenceOF, JsonOfEachElementKind) {
  // The layout is pinned to the character: braces around the elements and a comma after each one,
  // the last included.
  EXPECT_EQ(Json(OneAnd300()), "{\n    1,\n    300,\n}");
  EXPECT_EQ(Json(vqn::SequenceOF<uint64_t>()), "{}");
  EXPECT_EQ(Json(OneAnd300(), 1, "sender_ip"), "\n    \"sender_ip\":{\n        1,\n        300,\n    }");

  vqn::SequenceOF<vqn::String> strings;
  strings.AppendNew().Set("a\"", 2);
  EXPECT_EQ(Json(strings), "{\n    \"a\\x22\",\n}");
  vqn::SequenceOF<vqn::OctetString> blobs;
  // Octet strings and raw digests are replaced by a fixed marker in JSON, so their bytes do not
  // appear there.
  blobs.AppendNew();
  EXPECT_EQ(Json(blobs), "{\n    \"String\":\"notsupported\",\n}");
  vqn::SequenceOF<vqn::RAW_MD5Signature> digests;
  digests.Append({});
  EXPECT_EQ(Json(digests), "{\n    \"RAW_MD5Signature\":\"notsupported\",\n}");

  // An atom element's inner lines are indented from level 0 whatever the list's depth.
  vqn::SequenceOF<vqn::VersionInfoWithBuild> versions;
  versions.Append(vqn::VersionInfoWithBuild(1, 2, 3, 4));
  EXPECT_EQ(Json(versions, 1, "v"),
            "\n    \"v\":{\n        {\n    \"VersionMajor\":1,\n    \"VersionMinor\":2,\n"
            "    \"VersionCrFix\":3,\n    \"VersionBuild\":4,\n},\n    }");
}

template <typename T>
void ExpectXmlRoundTrip(const vqn::SequenceOF<T>& list, int level) {
  // The trailing line is 9 characters long, a newline and an 8-character tag. The reading must
  // stop right after the list's closing tag and leave these 9 unread.
  std::string text = Xml(list, level, "items") + "\n<after/>";
  vqn::SequenceOF<T> back;
  back.AppendNew();  // replaced by the reading
  vqn::CodecResult r = back.ReadXml(text.data(), text.size(), level, "items");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, text.size() - 9);
  // Comparing the encodings works for any element type, with no need for the elements to be
  // comparable themselves.
  EXPECT_EQ(Hex(Encoded(back)), Hex(Encoded(list)));
}

TEST(SequenceOF, ReadXmlReadsEveryElementBack) {
  // At level 0 the text begins with the tag itself, at level 2 with a newline and eight spaces.
  // The reading is given the same level as the writing.
  for (int level : {0, 2}) {
    ExpectXmlRoundTrip(OneAnd300(), level);
    ExpectXmlRoundTrip(vqn::SequenceOF<uint64_t>(), level);
    vqn::SequenceOF<uint32_t> small;
    small.Append(4294967295u);
    ExpectXmlRoundTrip(small, level);
    // The last element is shorter than the opening tag and the closing tag far from the start.
    vqn::SequenceOF<vqn::String> strings;
    for (int i = 0; i < 40; ++i) strings.AppendNew().Set("long element text", 17);
    strings.AppendNew();
    ExpectXmlRoundTrip(strings, level);
    vqn::SequenceOF<vqn::OctetString> blobs;
    blobs.AppendNew().Set("b", 1);
    ExpectXmlRoundTrip(blobs, level);
    vqn::SequenceOF<vqn::VersionInfoWithBuild> versions;
    versions.Append(vqn::VersionInfoWithBuild(1, 2, 3, 4));
    versions.Append(vqn::VersionInfoWithBuild(5, 8, 4, 1234));
    ExpectXmlRoundTrip(versions, level);
    vqn::SequenceOF<LenientChoice> choices;
    // One element with an alternative chosen and one with none, since both have to survive the
    // trip.
    choices.AppendNew().SetChoice(2);
    choices.AppendNew();
    ExpectXmlRoundTrip(choices, level);
  }
}

TEST(SequenceOF, ReadXmlOfRawValuesOnlyWhenEmpty) {
  vqn::SequenceOF<vqn::RAW_MD5Signature> digests;
  std::string empty = Xml(digests);
  EXPECT_EQ(digests.ReadXml(empty.data(), empty.size(), 0, nullptr).status, 0);
  // One digest is enough to turn the reading into a refusal: raw bytes are written to XML but not
  // read back from it.
  digests.Append({});
  std::string full = Xml(digests);
  EXPECT_EQ(digests.ReadXml(full.data(), full.size(), 0, nullptr).status, -1);
}

TEST(SequenceOF, ReadXmlStatuses) {
  std::string text = Xml(OneAnd300());
  // The same list serves all the readings below, so each one has to start afresh after a refusal.
  vqn::SequenceOF<uint64_t> back;
  EXPECT_EQ(back.ReadXml(text.data(), text.size(), 0, "other").status, -1);
  std::string bad = text;
  bad.replace(bad.find("300"), 3, "3x0");
  EXPECT_EQ(back.ReadXml(bad.data(), bad.size(), 0, nullptr).status, 0);  // scanf-like: 3
  // Now the element does not begin with a digit, so there is no number to take and the reading
  // refuses it.
  bad.replace(bad.find("3x0"), 3, "x30");
  EXPECT_EQ(back.ReadXml(bad.data(), bad.size(), 0, nullptr).status, -1);
  // Only the final '>' is missing, which means more input and not an error. The count covers the
  // whole shortened text. The vector holds exactly these characters.
  std::vector<char> cut(text.begin(), text.end() - 1);
  vqn::CodecResult r = back.ReadXml(cut.data(), cut.size(), 0, nullptr);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.count, cut.size());
}

}  // namespace
