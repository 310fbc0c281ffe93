// The text forms of the protocol atoms: element and member names, signed values, the
// placeholder of octet strings and digests, and the readers' choice by whole names and their
// stops at the fields that have no reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/cloud/vqn/tests/protocol_samples.h"
#include "engine/cloud/vqn/tests/test_support.h"

namespace {

using namespace vqn_test;

// Copies the text into a vector of exactly its length, with no zero after it, so a reader that
// runs past the size it was given leaves the allocation instead of landing on a terminator. The
// null name makes the atom look for its own type name, and level must be the one the text was
// written with.
template <typename T>
vqn::CodecResult ReadBack(T& atom, const std::string& text, int level = 0) {
  std::vector<char> exact(text.begin(), text.end());
  return atom.ReadXml(exact.data(), exact.size(), level, nullptr);
}

TEST(ProtocolText, EmptyPacketClosesOnTheSameLine) {
  // No alternative is chosen, so neither form has a member line, and without one the closing tag
  // or brace needs no line of its own.
  vqn::CC_Packet packet;
  EXPECT_EQ(Xml(packet), "<CC_Packet></CC_Packet>");
  EXPECT_EQ(Json(packet), "{}");
}

TEST(ProtocolText, ExecutedRule) {
  vqn::CC_ExecutedRule rule;
  // The "<" shows that the two writers differ: XML turns it into an entity, while JSON leaves it
  // as it is.
  SetBytes(rule.rule_id, "R<1");
  rule.weight_added = -7;
  EXPECT_EQ(Xml(rule),
            "<CC_ExecutedRule>\n"
            "    <rule_id>R&lt;1</rule_id>\n"
            "    <weight_added>-7</weight_added>\n"
            "</CC_ExecutedRule>");
  EXPECT_EQ(Json(rule),
            "{\n"
            "    \"rule_id\":\"R<1\",\n"
            "    \"weight_added\":-7,\n"
            "}");
  vqn::CC_ExecutedRule back;
  // The id is changed to plain text before reading back, because the reader keeps entities as
  // written: "R<1" would come back as "R&lt;1" and the comparison would fail.
  SetBytes(rule.rule_id, "R1");
  ASSERT_EQ(ReadBack(back, Xml(rule)).status, 0);
  EXPECT_EQ(back.rule_id.view(), "R1");
  EXPECT_EQ(back.weight_added, -7);
}

TEST(ProtocolText, SignedValuesShowTheirSign) {
  vqn::CC_Notify notify;
  notify.rate = -1;
  // The line breaks on both sides of the pattern pin the whole line, indentation included, without
  // spelling out the record's other fields.
  EXPECT_NE(Xml(notify).find("\n    <rate>-1</rate>\n"), std::string::npos);
  EXPECT_NE(Json(notify).find("\n    \"rate\":-1,\n"), std::string::npos);

  vqn::CC_KWY2Response response;
  // The two hash members stay at their defaults and are still written, as empty elements in XML
  // and as {} in JSON. The positional reader needs them in place to get to status.
  response.status = -2;
  response.sh_ver = 1;
  EXPECT_EQ(Xml(response),
            "<CC_KWY2Response>\n"
            "    <hashes_res></hashes_res>\n"
            "    <hashes_set></hashes_set>\n"
            "    <status>-2</status>\n"
            "    <sh_ver>1</sh_ver>\n"
            "</CC_KWY2Response>");
  EXPECT_EQ(Json(response),
            "{\n"
            "    \"hashes_res\":{},\n"
            "    \"hashes_set\":{},\n"
            "    \"status\":-2,\n"
            "    \"sh_ver\":1,\n"
            "}");
  vqn::CC_KWY2Response back;
  ASSERT_EQ(ReadBack(back, Xml(response)).status, 0);
  EXPECT_EQ(back.status, -2);
  EXPECT_EQ(back.sh_ver, 1u);
}

TEST(ProtocolText, HeaderEndsItsLastMemberWithAComma) {
  vqn::CC_KWY2HashesHDR header;
  header.nh_real = 3;
  // A level above zero puts a line break and four blanks per level before the text, and the given
  // name becomes the key. Members sit one level deeper, at eight blanks. The comma follows the
  // last member but not the closing brace.
  EXPECT_EQ(Json(header, 1, "hashes_hdr"),
            "\n    \"hashes_hdr\":{\n"
            "        \"nh\":0,\n"
            "        \"flags\":0,\n"
            "        \"nh_real\":3,\n"
            "    }");
}

TEST(ProtocolText, ItemsHoldOneMemberAndNoComma) {
  // A choice writes just the selected alternative, so its JSON has one member without the trailing
  // comma that records put after each of theirs.
  vqn::CC_Notify2Item item;
  item.SetChoice(vqn::CC_Notify2Item::kStatus);
  *item.GetAlternative<vqn::CC_Notify2Item::kStatus>() = 3;
  EXPECT_EQ(Json(item), "{\n    \"status\":3\n}");
  EXPECT_EQ(Xml(item, 1),
            "\n    <CC_Notify2Item>\n"
            "        <status>3</status>\n"
            "    </CC_Notify2Item>");

  vqn::CC_Request2Item digest;
  digest.SetChoice(vqn::CC_Request2Item::kSenderEmailMd5);
  *digest.GetAlternative<vqn::CC_Request2Item::kSenderEmailMd5>() = SenderDigest();
  EXPECT_EQ(Json(digest), "{\n    \"sender_email_md5\":\"notsupported\"\n}");
}

TEST(ProtocolText, OctetStringsAndDigestsShowThePlaceholder) {
  vqn::CC_IMQSignature2 signature;
  signature.type = 13;
  // The explicit length of 3 keeps the leading zero byte, since a string built from the literal
  // alone would end there and be empty. XML then writes the zero as a numeric entity, leaves the
  // quote alone and escapes "<".
  SetBytes(signature.signature, std::string("\x00\"<", 3));
  EXPECT_EQ(Json(signature),
            "{\n"
            "    \"type\":13,\n"
            "    \"signature\":\"notsupported\",\n"
            "}");
  EXPECT_EQ(Xml(signature),
            "<CC_IMQSignature2>\n"
            "    <type>13</type>\n"
            "    <signature>&#x00;\"&lt;</signature>\n"
            "</CC_IMQSignature2>");

  // List elements have no names of their own, so each one is keyed by its type name. Two digests
  // therefore give the same JSON key twice, and a parser that keeps one value per key would lose
  // an element.
  vqn::SequenceOF<vqn::RAW_MD5Signature> digests;
  digests.Append(SenderDigest());
  digests.Append(SenderDigest());
  EXPECT_EQ(Json(digests),
            "{\n"
            "    \"RAW_MD5Signature\":\"notsupported\",\n"
            "    \"RAW_MD5Signature\":\"notsupported\",\n"
            "}");

  vqn::CC_Request request;
  request.sender_email_md5 = SenderDigest();
  EXPECT_NE(Json(request).find("\n    \"sender_email_md5\":\"notsupported\",\n"),
            std::string::npos);
  // The digest starts 00 11 22 33 44 55 66 77. The first two bytes are control characters and
  // become entities, and the other six are written as the characters "3DUfw with the quote first.
  EXPECT_NE(Xml(request).find("\n    <sender_email_md5>&#x00;&#x11;\"3DUfw"), std::string::npos);
}

// A name that begins with another's selects its own alternative.
TEST(ProtocolText, ReadersChooseByTheWholeName) {
  // These three names differ from the older packet kinds only by a final 2, so matching on a
  // prefix could pick the older kind. Writer and reader both use level 1, because the line break
  // and indentation belong to the text.
  for (int32_t index :
       {vqn::CC_Packet::kRequest2, vqn::CC_Packet::kNotify2, vqn::CC_Packet::kResponse2}) {
    vqn::CC_Packet packet;
    packet.SetChoice(index);
    vqn::CC_Packet back;
    ASSERT_EQ(ReadBack(back, Xml(packet, 1), 1).status, 0) << index;
    EXPECT_EQ(back.GetChoice(), index);
  }
  // CC_Notify's map field has no reader: it reads its first eleven fields, then stops.
  vqn::CC_Packet notify;
  // A packet with nothing filled in is enough here: the reader stops on reaching the map field,
  // whether or not entries were put in it.
  notify.SetChoice(vqn::CC_Packet::kNotify);
  vqn::CC_Packet back;
  EXPECT_EQ(ReadBack(back, Xml(notify)).status, -1);

  vqn::CC_Request2Item blobs;
  blobs.SetChoice(vqn::CC_Request2Item::kKwy2RequestsAsBlobs);
  SetBytes(blobs.GetAlternative<vqn::CC_Request2Item::kKwy2RequestsAsBlobs>()->AppendNew(), "x");
  vqn::CC_Request2Item item;
  ASSERT_EQ(ReadBack(item, Xml(blobs)).status, 0);
  EXPECT_EQ(item.GetChoice(), vqn::CC_Request2Item::kKwy2RequestsAsBlobs);
  EXPECT_EQ((*item.GetAlternative<vqn::CC_Request2Item::kKwy2RequestsAsBlobs>())[0].view(), "x");

  // The build number 9 shows that the longer name won: an alternative without a build would have
  // nowhere to keep it.
  vqn::ClientConfigItem version;
  version.SetChoice(vqn::ClientConfigItem::kEngineVersionWithBuild);
  *version.GetAlternative<vqn::ClientConfigItem::kEngineVersionWithBuild>() =
      vqn::VersionInfoWithBuild(5, 8, 4, 9);
  vqn::ClientConfigItem key;
  ASSERT_EQ(ReadBack(key, Xml(version, 2), 2).status, 0);
  EXPECT_EQ(key.GetChoice(), vqn::ClientConfigItem::kEngineVersionWithBuild);
  EXPECT_EQ(key.GetAlternative<vqn::ClientConfigItem::kEngineVersionWithBuild>()->VersionBuild,
            9u);
}

TEST(ProtocolText, ReadersStopAtDigestsAndMaps) {
  // One text and the status its reader must return. The atom type is not stored, because the loop
  // below works it out from the root tag.
  struct Case {
    const char* what;
    std::string xml;
    int status;
  };
  vqn::CC_Request request;
  request.sender_ip.Append(1);
  vqn::CC_Notify notify;
  notify.status = 4;
  vqn::CC_Request2Item digest;
  digest.SetChoice(vqn::CC_Request2Item::kSenderEmailMd5);
  vqn::CC_Response2Item answers;
  answers.SetChoice(vqn::CC_Response2Item::kAnswerStrings);
  // The two lists differ by one element. An empty list gives the reader no digest to stop at and
  // succeeds with 0, while a single digest is enough for -1.
  vqn::CC_Request2Item names;
  names.SetChoice(vqn::CC_Request2Item::kAttachmentsNamesMd5Summs);
  vqn::CC_Request2Item some_names;
  some_names.SetChoice(vqn::CC_Request2Item::kAttachmentsNamesMd5Summs);
  some_names.GetAlternative<vqn::CC_Request2Item::kAttachmentsNamesMd5Summs>()->Append(
      SenderDigest());
  const Case cases[] = {
      {"request: after b_sender_ip, the digest", Xml(request), -1},
      {"response: its first field is a map", Xml(vqn::CC_Response()), -1},
      {"notify: the map after eleven fields", Xml(notify), -1},
      {"request item digest", Xml(digest), -1},
      {"response item map", Xml(answers), -1},
      {"request item of no digests", Xml(names), 0},
      {"request item of digests", Xml(some_names), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> exact(c.xml.begin(), c.xml.end());
    int status = 0;
    // rfind with position 0 tests whether the text starts with the tag. The closing ">" is part of
    // the pattern, so "<CC_Request2Item>" does not match "<CC_Request>". A new case whose tag is
    // not listed here falls through to the CC_Response2Item reader.
    if (c.xml.rfind("<CC_Request>", 0) == 0) {
      vqn::CC_Request back;
      status = back.ReadXml(exact.data(), exact.size(), 0, nullptr).status;
      // The fields before the digest were read.
      EXPECT_EQ(back.sender_ip.size(), 1u);
    } else if (c.xml.rfind("<CC_Response>", 0) == 0) {
      status = vqn::CC_Response().ReadXml(exact.data(), exact.size(), 0, nullptr).status;
    } else if (c.xml.rfind("<CC_Notify>", 0) == 0) {
      vqn::CC_Notify back;
      status = back.ReadXml(exact.data(), exact.size(), 0, nullptr).status;
      // A refused read is not undone: the fields before the stop keep what was read, so a caller
      // must not take -1 to mean that the atom is unchanged.
      EXPECT_EQ(back.status, 4u);
    } else if (c.xml.rfind("<CC_Request2Item>", 0) == 0) {
      status = vqn::CC_Request2Item().ReadXml(exact.data(), exact.size(), 0, nullptr).status;
    } else {
      status = vqn::CC_Response2Item().ReadXml(exact.data(), exact.size(), 0, nullptr).status;
    }
    EXPECT_EQ(status, c.status);
  }
}

TEST(ProtocolText, TextCutShortAsksForMore) {
  vqn::ClientInternalItem command;
  FillConfigAll(command);
  std::string xml = Xml(command);
  // The cuts fall inside the root tag, in the middle of the text and just before the final ">".
  // Each must give 1, which asks for more input, and not -1, which refuses the text. Every cut
  // starts with a new atom and reads from the beginning.
  for (size_t cut : {size_t{5}, xml.size() / 2, xml.size() - 1}) {
    std::string prefix = xml.substr(0, cut);
    vqn::ClientInternalItem back;
    EXPECT_EQ(ReadBack(back, prefix).status, 1) << cut;
  }
}

}  // namespace
