/*
 * Checks the packet atoms by building small packets in code and comparing their encoded form with
 * bytes written out by hand. The same bytes are decoded whole and cut at each offset, then encoded
 * again, so both directions are held to one table of examples. Further tests cover malformed and
 * unknown input, copying, and the XML and JSON forms. The text forms are also compared with stored
 * files, and a stored binary body is decoded packet by packet. The helpers that build packets
 * choose a member first and only then ask for it, since a getter gives null for a member that
 * isn't chosen.
 */
#include "ostrel/atoms/ostrel_packet.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "test_support.h"

namespace {

using vqn_test::B;
using vqn_test::Bytes;
using vqn_test::Encoded;
using vqn_test::Hex;

vqn::OstrelPacket TooOld() {
  vqn::OstrelPacket packet;
  packet.SetChoice(vqn::OstrelPacket::kServerBasesTooOld);
  return packet;
}

// The timestamp of 300 is picked because it needs two bytes on the wire: 300 = 2 * 128 + 44,
// written as 0xac 0x02 with the low seven bits first.
vqn::OstrelPacket EmptyOperation() {
  vqn::OstrelPacket packet;
  packet.SetChoice(vqn::OstrelPacket::kServerBasesOperation);
  vqn::ServerBasesOperation* op = packet.Getp_ServerBasesOperation();
  op->OperationType = 1;
  op->OstrelTimestamp = 300;
  op->WillContinueUpdating = 1;
  return packet;
}

// Nests three levels, an operation with one item with one attribute, so that lengths inside
// lengths are covered.
vqn::OstrelPacket TermOperation() {
  vqn::OstrelPacket packet;
  packet.SetChoice(vqn::OstrelPacket::kServerBasesOperation);
  vqn::ServerBasesOperation* op = packet.Getp_ServerBasesOperation();
  op->OperationType = 2;
  op->OstrelTimestamp = 300;
  vqn::BaseItem& item = op->BaseItems.AppendNew();
  item.SetChoice(vqn::BaseItem::kPlainTerm);
  item.GetPlainTerm()->TermValue.Set("abc");
  vqn::TermAttributeItem& lang = item.GetPlainTerm()->TermAttributes.AppendNew();
  lang.SetChoice(vqn::TermAttributeItem::kLang);
  lang.GetLang()->Set("en");
  return packet;
}

struct WireCase {
  const char* label;
  // A function and not a packet, so each use gets a freshly built one.
  vqn::OstrelPacket (*make)();
  Bytes wire;
};

// A packet is its choice number, the payload length and the payload. For "one term" that is 9,
// then 0x14 = 20 bytes: type 2, flags 0, timestamp ac 02, one item, and two zeros for the empty
// signature and WillContinueUpdating. The item is choice 1 with 0x0b = 11 bytes: length 3 and
// "abc", one attribute (choice 2, length 3, holding length 2 and "en"), and TTL 0.
const WireCase kWireCases[] = {
    {"too old", &TooOld, B({0x07, 0x01, 0x00})},
    {"empty operation", &EmptyOperation,
     B({0x09, 0x07, 0x01, 0x00, 0xac, 0x02, 0x00, 0x00, 0x01})},
    {"one term", &TermOperation,
     B({0x09, 0x14, 0x02, 0x00, 0xac, 0x02, 0x01, 0x01, 0x0b, 0x03, 0x61, 0x62, 0x63, 0x01,
        0x02, 0x03, 0x02, 0x65, 0x6e, 0x00, 0x00, 0x00})},
};

// Feeds the bytes in two calls split at `split`, handing again whatever was not consumed.
vqn::CodecResult DecodeSplit(vqn::Atom& atom, const Bytes& wire, size_t split) {
  vqn::CodecResult first = atom.Decode(wire.data(), split);
  // Passes on a failure, and also a packet already finished in the first call, as when split is
  // the full size.
  if (first.status != vqn::kCodecMore) return first;
  // Continues on the same atom, which remembers how far it got. The start is first.count and not
  // split, because the decoder may leave a tail of the first part unconsumed.
  vqn::CodecResult second = atom.Decode(wire.data() + first.count, wire.size() - first.count);
  return {second.status, first.count + second.count};
}

TEST(OstrelPacketTest, WireExamplesEncodeAndDecodeWholeAndSplitAtEveryOffset) {
  for (const WireCase& c : kWireCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Hex(Encoded(c.make())), Hex(c.wire));
    // Both ends are included: 0 hands over no bytes at first, which must ask for more, and the
    // full size decodes in one call. The 22 bytes of "one term" give 23 splits.
    for (size_t split = 0; split <= c.wire.size(); ++split) {
      SCOPED_TRACE(split);
      vqn::OstrelPacket decoded;
      vqn::CodecResult r = DecodeSplit(decoded, c.wire, split);
      ASSERT_EQ(r.status, vqn::kCodecDone);
      EXPECT_EQ(r.count, c.wire.size());
      // Encoding the result again compares all fields at once, so a field lost at some split shows
      // up as different bytes.
      EXPECT_EQ(Hex(Encoded(decoded)), Hex(c.wire));
    }
  }
}

TEST(OstrelPacketTest, TermFieldsSurviveTheDecode) {
  Bytes wire = kWireCases[2].wire;
  vqn::OstrelPacket packet;
  ASSERT_EQ(packet.Decode(wire.data(), wire.size()).status, vqn::kCodecDone);
  vqn::ServerBasesOperation* op = packet.Getp_ServerBasesOperation();
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->OperationType, 2u);
  EXPECT_EQ(op->OstrelTimestamp, 300u);
  ASSERT_EQ(op->BaseItems.size(), 1u);
  vqn::PlainTermItem* term = op->BaseItems[0].GetPlainTerm();
  ASSERT_NE(term, nullptr);
  EXPECT_EQ(term->TermValue.view(), "abc");
  ASSERT_EQ(term->TermAttributes.size(), 1u);
  ASSERT_NE(term->TermAttributes[0].GetLang(), nullptr);
  EXPECT_EQ(term->TermAttributes[0].GetLang()->view(), "en");
}

struct DecodeCase {
  const char* label;
  Bytes wire;
  int status;
  size_t count;     // checked when done
  int32_t choice;   // checked when done
};

TEST(OstrelPacketTest, EdgeCasesOfThePacketDecoder) {
  Bytes body_cut = kWireCases[2].wire;
  // Twelve bytes end after "ab", with the "c" of the term still to come. The decoder must ask for
  // more and not fail.
  body_cut.resize(12);  // inside the term of BaseItems
  // The ten bytes of the empty packet are a varint with all 64 bits set, which is choice -1. Five
  // groups of seven bits are enough for a 32-bit OperationType, so a sixth byte fails even though
  // its bits are zero. In the short payload the length says 2 while the operation needs 7, so it
  // fails although the bytes are there.
  const DecodeCase cases[] = {
      {"empty packet", B({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
       vqn::kCodecDone, 10, -1},
      {"unknown number skipped", B({0x08, 0x02, 0xaa, 0xbb}), vqn::kCodecDone, 4, 8},
      {"six-byte OperationType",
       B({0x09, 0x0b, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
       vqn::kCodecFailed, 0, 0},
      {"cut inside the items", body_cut, vqn::kCodecMore, 0, 0},
      {"payload shorter than its operation",
       B({0x09, 0x02, 0x01, 0x00, 0xac, 0x02, 0x00, 0x00, 0x01}), vqn::kCodecFailed, 0, 0},
      {"null data", {}, vqn::kCodecFailed, 0, 0},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.label);
    vqn::OstrelPacket packet;
    // An empty vector may or may not have a null data(), so null is passed outright. Null data
    // fails, whereas a valid pointer with no bytes, as in the split at 0, asks for more.
    vqn::CodecResult r = packet.Decode(c.wire.empty() ? nullptr : c.wire.data(), c.wire.size());
    EXPECT_EQ(r.status, c.status);
    if (c.status == vqn::kCodecDone) {
      EXPECT_EQ(r.count, c.count);
      EXPECT_EQ(packet.GetChoice(), c.choice);
      // Both cases that finish hold no known member: a skipped number is kept as the choice, but
      // neither getter gives an object.
      EXPECT_EQ(packet.Getp_ServerBasesOperation(), nullptr);
      EXPECT_EQ(packet.Getp_ServerBasesTooOld(), nullptr);
    }
  }
  EXPECT_EQ(Hex(Encoded(vqn::OstrelPacket())), "FF FF FF FF FF FF FF FF FF 01");
}

TEST(OstrelPacketTest, UndefinedBaseItemNumberIsSkippedAndLargestTimestampRoundTrips) {
  // Number 4, length 3 and three bytes to skip, so 5 are consumed. The length is what lets a
  // decoder pass over an item it doesn't know.
  Bytes wire = B({0x04, 0x03, 0x01, 0x02, 0x03});
  vqn::BaseItem item;
  vqn::CodecResult r = item.Decode(wire.data(), wire.size());
  EXPECT_EQ(r.status, vqn::kCodecDone);
  EXPECT_EQ(r.count, 5u);
  EXPECT_EQ(item.GetChoice(), 4);
  EXPECT_EQ(item.GetPlainTerm(), nullptr);
  EXPECT_EQ(item.GetAutoX(), nullptr);

  vqn::ServerBasesOperation op;
  // The longest varint, ten bytes, since 64 bits don't fit in nine groups of seven.
  op.OstrelTimestamp = UINT64_MAX;
  std::string bytes = Encoded(op);
  vqn::ServerBasesOperation back;
  ASSERT_EQ(back.Decode(bytes.data(), bytes.size()).status, vqn::kCodecDone);
  EXPECT_EQ(back.OstrelTimestamp, UINT64_MAX);

  vqn::PlainTermItem term;
  EXPECT_EQ(Hex(Encoded(term)), "00 00 00");  // empty value, no attributes, TTL 0
}

vqn::BaseItem ConfigItem(const ZAQAllocator* allocator, uint32_t timeout) {
  vqn::BaseItem item(allocator);
  item.SetChoice(vqn::BaseItem::kClientConfig);
  vqn::ClientConfigItem& entry = item.GetClientConfig()->AppendNew();
  entry.SetChoice(vqn::ClientConfigItem::kHeartBeat_Timeout);
  *entry.Get<13>() = timeout;
  return item;
}

TEST(OstrelPacketTest, CopiesAreDeepAndAssignmentTakesTheTargetsStorage) {
  auto* source = new vqn::BaseItem(ConfigItem(nullptr, 60));
  vqn::BaseItem copy(*source);
  vqn::BaseItem assigned;
  // The target already holds another member, so the assignment has to replace it and not just fill
  // an empty item.
  assigned.SetChoice(vqn::BaseItem::kAutoX);
  assigned = *source;
  // Deleted before the copies are read, so a copy that shared storage with the source would now be
  // reading freed memory.
  delete source;
  for (const vqn::BaseItem* item : {&copy, &assigned}) {
    ASSERT_EQ(item->GetChoice(), vqn::BaseItem::kClientConfig);
    ASSERT_EQ(item->GetClientConfig()->size(), 1u);
    EXPECT_EQ(*(*item->GetClientConfig())[0].Get<13>(), 60u);
  }
  assigned = assigned;  // self-assignment keeps the value
  EXPECT_EQ(assigned.GetChoice(), vqn::BaseItem::kClientConfig);

  vqn::ServerBasesOperation op;
  op.OperationType = 7;
  // Reset differs by type: an operation keeps its plain number, while an item with a choice
  // becomes empty. Code that reuses an operation has to set such fields again.
  op.Reset();
  EXPECT_EQ(op.OperationType, 7u);
  copy.Reset();
  EXPECT_TRUE(copy.IsEmpty());
}

TEST(OstrelPacketTest, XmlReadsBackWhatItWrites) {
  vqn::OstrelPacket packet = TermOperation();
  std::string xml = vqn_test::Xml(packet);
  EXPECT_NE(xml.find("<p_ServerBasesOperation>"), std::string::npos);
  EXPECT_NE(xml.find("<BaseItem>"), std::string::npos);
  EXPECT_NE(xml.find("<Lang>en</Lang>"), std::string::npos);
  vqn::OstrelPacket back;
  vqn::CodecResult r = back.ReadXml(xml.data(), xml.size(), 0, nullptr);
  ASSERT_EQ(r.status, vqn::kCodecDone);
  // The packet read from XML is compared in its binary form, which covers the fields the text
  // searches above leave out.
  EXPECT_EQ(Hex(Encoded(back)), Hex(kWireCases[2].wire));
  std::string json = vqn_test::Json(packet);
  EXPECT_NE(json.find("\"OstrelTimestamp\""), std::string::npos);
  EXPECT_NE(json.find("\"notsupported\""), std::string::npos);
}

}  // namespace

namespace {

// Opened as binary so the bytes arrive unchanged. A file that can't be opened gives an empty
// string and no error, which the callers notice by comparing or testing for empty.
std::string ReadData(const std::string& name) {
  std::ifstream in(std::string(ZAQ_OSTREL_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OstrelPacketTest, TextFormsMatchTheGoldens) {
  vqn::OstrelPacket term = TermOperation();
  vqn::OstrelPacket too_old = TooOld();
  // With this variable set, the files are rewritten first and then compared with what was just
  // written, so such a run doesn't test the text forms. Each stream is a temporary, closed at the
  // end of its statement, before the reads below.
  if (std::getenv("ZAQ_OSTREL_WRITE_GOLDEN") != nullptr) {
    std::ofstream(std::string(ZAQ_OSTREL_TEST_DATA_DIR) + "/term_operation.xml") << vqn_test::Xml(term);
    std::ofstream(std::string(ZAQ_OSTREL_TEST_DATA_DIR) + "/term_operation.json") << vqn_test::Json(term);
    std::ofstream(std::string(ZAQ_OSTREL_TEST_DATA_DIR) + "/too_old.xml") << vqn_test::Xml(too_old);
  }
  EXPECT_EQ(vqn_test::Xml(term), ReadData("term_operation.xml"));
  EXPECT_EQ(vqn_test::Json(term), ReadData("term_operation.json"));
  EXPECT_EQ(vqn_test::Xml(too_old), ReadData("too_old.xml"));
}

}  // namespace

namespace {

TEST(OstrelPacketTest, IndependentlyEncodedBodyDecodesPacketByPacket) {
  const std::string body = ReadData("update_body.bin");
  ASSERT_FALSE(body.empty());
  std::vector<vqn::OstrelPacket> packets;
  size_t position = 0;
  // The body is packets laid end to end with no count in front, so r.count is the only guide to
  // where the next one starts.
  while (position < body.size()) {
    vqn::OstrelPacket packet;
    vqn::CodecResult r = packet.Decode(body.data() + position, body.size() - position);
    // Must stop the test here: without a finished packet the count can't be trusted to move the
    // position on.
    ASSERT_EQ(r.status, vqn::kCodecDone) << position;
    position += r.count;
    packets.push_back(packet);
  }
  ASSERT_EQ(packets.size(), 3u);
  ASSERT_NE(packets[0].Getp_ServerBasesTooOld(), nullptr);
  EXPECT_EQ(packets[0].Getp_ServerBasesTooOld()->AdditionalFlags, 5u);
  const vqn::ServerBasesOperation* op = packets[1].Getp_ServerBasesOperation();
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->OperationType, 1u);
  EXPECT_EQ(op->AdditionalFlags, 0x80000000u);
  EXPECT_EQ(op->OstrelTimestamp, UINT64_MAX);
  // The length is given because the value holds a zero byte, at which a plain C string would end.
  // The same goes for the ten bytes of "spam\0words" below.
  EXPECT_EQ(op->BaseSignature.view(), std::string_view("\xff\x00", 2));
  EXPECT_EQ(op->WillContinueUpdating, 1u);
  ASSERT_EQ(op->BaseItems.size(), 5u);
  const vqn::PlainTermItem* term = op->BaseItems[0].GetPlainTerm();
  ASSERT_NE(term, nullptr);
  EXPECT_EQ(term->TermValue.view(), std::string_view("spam\0words", 10));
  EXPECT_EQ(term->TTL, 7u);
  ASSERT_EQ(term->TermAttributes.size(), 10u);
  // The attributes come in the order of their choice numbers, 1 to 10, so index 6 below is choice
  // 7, the weight.
  for (int32_t i = 0; i < 10; ++i) EXPECT_EQ(term->TermAttributes[i].GetChoice(), i + 1);
  EXPECT_EQ(term->TermAttributes[0].GetEncoding()->view(), "utf-8");
  EXPECT_EQ(*term->TermAttributes[6].GetWeight(), 100u);
  EXPECT_EQ(*term->TermAttributes[7].GetWhere(), 0xFFFFFFFFu);
  EXPECT_EQ(term->TermAttributes[8].GetCategoryTextId()->view(), std::string_view("\0id", 3));
  EXPECT_EQ(term->TermAttributes[9].GetCategoryTitle()->view(), "Title");
  ASSERT_NE(op->BaseItems[1].GetPlainIMQ(), nullptr);
  EXPECT_EQ(op->BaseItems[1].GetPlainIMQ()->IMQType, 10u);
  ASSERT_NE(op->BaseItems[2].GetClientConfig(), nullptr);
  EXPECT_EQ(op->BaseItems[2].GetClientConfig()->size(), 2u);
  // An item with an undefined number keeps its place in the list, so the one after it is still
  // found at index 4.
  EXPECT_EQ(op->BaseItems[3].GetChoice(), 4);
  ASSERT_NE(op->BaseItems[4].GetAutoX(), nullptr);
  EXPECT_EQ(op->BaseItems[4].GetAutoX()->Blob.view(), "QUJD");
  ASSERT_NE(packets[2].Getp_ServerBasesOperation(), nullptr);
  EXPECT_EQ(packets[2].Getp_ServerBasesOperation()->OstrelTimestamp, 300u);
}

}  // namespace
