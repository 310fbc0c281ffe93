// Peer bytes the protocol atoms must refuse or survive: forged lengths and counts, varints too
// long for their field, alternatives that overrun their length, values cut short and
// alternatives this side does not know.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/cloud/vqn/tests/protocol_samples.h"
#include "engine/cloud/vqn/tests/test_support.h"
#include "foundation/tests/tracking_allocator.h"

namespace {

using namespace vqn_test;

using Factory = std::function<std::unique_ptr<vqn::Atom>(const ZAQAllocator*)>;

template <typename T>
Factory Make() {
  return [](const ZAQAllocator* allocator) { return std::make_unique<T>(allocator); };
}

struct Row {
  const char* reason;
  Factory make;
  Bytes input;
  int status;
  size_t count;
};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Fill(size_t n, uint8_t byte) { return Bytes(n, byte); }

const Bytes kMinusOne = Cat({Fill(9, 0xFF), B({0x01})});
const Bytes kHugeCount = Cat({Fill(9, 0xFF), B({0x01})});  // 2^64 - 1

std::vector<Row> Rows() {
  using vqn::AutoXSignature;
  using vqn::AutoXSignaturePart;
  using vqn::CC_Packet;
  using vqn::CC_Request;
  using vqn::CC_Request2Item;
  using vqn::ClientConfigItem;
  using vqn::ClientInternalItem;
  using vqn::NetworkAddress;
  return {
      {"a key of six varint bytes", Make<ClientConfigItem>(),
       B({0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x01, 0x00}), -1, 6},
      {"a key of six bytes whose value would fit in 32 bits", Make<ClientConfigItem>(),
       B({0x89, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01, 0x07}), -1, 6},
      {"a port of six varint bytes", Make<NetworkAddress>(),
       B({0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), -1, 7},
      {"a port of six bytes inside a server list inside a command", Make<ClientInternalItem>(),
       B({0x01, 0x0B, 0x01, 0x09, 0x08, 0x01, 0x00, 0xBB, 0x83, 0x80, 0x80, 0x80, 0x00}), -1,
       13},
      {"a numeric key value of six bytes", Make<ClientConfigItem>(),
       B({0x01, 0x06, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), -1, 8},
      {"the empty item's ten-byte index", Make<ClientConfigItem>(), kMinusOne, 0, 10},
      {"a negative key in five bytes is kept as an unknown key", Make<ClientConfigItem>(),
       B({0xFE, 0xFF, 0xFF, 0xFF, 0x0F, 0x01, 0x00}), 0, 7},
      {"a timestamp that overruns its declared length", Make<ClientInternalItem>(),
       B({0x03, 0x01, 0xAC, 0x02}), -1, 4},
      {"a configuration value that overruns its declared length", Make<ClientConfigItem>(),
       B({0x01, 0x01, 0xAC, 0x02}), -1, 4},
      {"an overrun of an inner item inside a well-sized command", Make<ClientInternalItem>(),
       B({0x01, 0x05, 0x01, 0x01, 0x01, 0xAC, 0x02}), -1, 7},
      {"a command whose list overruns its declared length", Make<ClientInternalItem>(),
       B({0x01, 0x02, 0x01, 0x01, 0x01, 0x07}), -1, 6},
      {"a packet alternative may overrun its declared length", Make<CC_Packet>(),
       B({0x04, 0x01, 0x01, 0x0A, 0x01, 0x02}), 0, 6},
      {"an AutoX part may overrun its declared length", Make<AutoXSignaturePart>(),
       B({0x01, 0x00, 0x02, 0x61, 0x62}), 0, 5},
      {"a digest cut short", Make<CC_Request2Item>(), Cat({B({0x03, 0x10}), Fill(15, 0x11)}), 1,
       2},
      {"a digest field cut short", Make<CC_Request>(), Cat({B({0x00, 0x00}), Fill(15, 0x11)}),
       1, 2},
      {"input ending before the digest field", Make<CC_Request>(), B({0x00, 0x00}), 1, 2},
      {"a digest cut short inside a packet", Make<CC_Packet>(),
       Cat({B({0x04, 0x13, 0x01, 0x03, 0x10}), Fill(15, 0x11)}), 1, 5},
      {"index 7 of a packet with its payload", Make<CC_Packet>(), B({0x07, 0x02, 0xAA, 0xBB}),
       0, 4},
      {"index 7 of a packet with its payload cut short", Make<CC_Packet>(),
       B({0x07, 0x05, 0xAA}), 1, 3},
      {"index 2 of a command", Make<ClientInternalItem>(), B({0x02, 0x02, 0xAA, 0xBB}), 0, 4},
      {"an unknown AutoX part among known ones", Make<AutoXSignature>(),
       B({0x07, 0x03, 0x01, 0x02, 0x01, 0x61, 0x04, 0x02, 0xAA, 0xBB, 0x03, 0x02, 0x0D, 0x00}),
       0, 14},
      {"a SignatureId of six bytes", Make<AutoXSignature>(),
       B({0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00}), -1, 6},
      {"an IMQType of six bytes", Make<AutoXSignaturePart>(),
       B({0x03, 0x07, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00}), -1, 8},
      {"a shingle of six bytes", Make<AutoXSignaturePart>(),
       B({0x02, 0x07, 0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), -1, 9},
      {"an index varint of twelve bytes", Make<CC_Packet>(), Cat({Fill(11, 0x80), B({0x01})}),
       -1, 12},
      {"a string declaring 2^63 bytes", Make<vqn::CC_ExecutedRule>(),
       Cat({Fill(8, 0xFF), B({0x7F, 0x61, 0x62})}), 1, 11},
      {"a blob list declaring 2^64-1 blobs", Make<CC_Packet>(),
       Cat({B({0x05, 0x7F, 0x01, 0x02}), kHugeCount, B({0x01, 0x61})}), 1, 16},
      {"an item list declaring 2^64-1 items", Make<CC_Packet>(),
       Cat({B({0x06, 0x7F}), kHugeCount, B({0x03, 0x01, 0x05})}), 1, 15},
      {"a hash set list declaring 2^64-1 sets", Make<vqn::CC_KWY2Response>(),
       Cat({B({0x00}), kHugeCount, B({0x00, 0x00})}), 1, 13},
      {"a server list declaring 2^64-1 servers", Make<ClientConfigItem>(),
       Cat({B({0x09, 0x7F}), kHugeCount, B({0x01, 0x61})}), 1, 14},
      {"an unknown packet index with a 2^64-1 byte payload", Make<CC_Packet>(),
       Cat({B({0x09}), kHugeCount, B({0x01, 0x02})}), 1, 13},
      {"nested items cut inside the innermost hash header", Make<CC_Packet>(),
       B({0x04, 0x7F, 0x01, 0x08, 0x7F, 0x01, 0x01, 0x01, 0x01, 0x05, 0x03}), 1, 11},
  };
}

TEST(ProtocolHostileInput, EachRowGivesItsStatusWithinTheBytesAndLittleMemory) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.reason);
    PeakAllocator tally;
    const ZAQAllocator* allocator = tally.record();
    {
      auto atom = row.make(allocator);
      // An exact-size copy, so that a read past the end is caught.
      std::unique_ptr<uint8_t[]> exact(new uint8_t[row.input.size()]);
      std::memcpy(exact.get(), row.input.data(), row.input.size());
      vqn::CodecResult r = atom->Decode(exact.get(), row.input.size());
      EXPECT_EQ(r.status, row.status);
      EXPECT_EQ(r.count, row.count);
      // Forged lengths and counts cost only what arrived.
      EXPECT_LT(tally.peak(), 16u * 1024);
      atom->Reset();
    }
    EXPECT_EQ(tally.live(), 0u);
  }
}

// Split anywhere, the rows end as they do whole.
TEST(ProtocolHostileInput, SplitDecodesEndAsTheWholeOnes) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.reason);
    std::string input(row.input.begin(), row.input.end());
    for (size_t cut = 0; cut <= input.size(); ++cut) {
      auto atom = row.make(nullptr);
      int status = DecodeInPieces(*atom, input, {cut});
      // A complete value may leave bytes over: those belong to what follows.
      EXPECT_EQ(status == 2 ? 0 : status, row.status) << "cut " << cut;
    }
  }
}

TEST(ProtocolHostileInput, UnknownAlternativesKeepTheirIndexWithoutValue) {
  const uint8_t packet_bytes[] = {0x07, 0x02, 0xAA, 0xBB};
  vqn::CC_Packet packet;
  ASSERT_EQ(packet.Decode(packet_bytes, sizeof(packet_bytes)).status, 0);
  EXPECT_EQ(packet.GetChoice(), 7);
  EXPECT_FALSE(packet.IsEmpty());
  EXPECT_EQ(packet.GetAlternative<vqn::CC_Packet::kRequest>(), nullptr);
  EXPECT_EQ(packet.GetAlternative<vqn::CC_Packet::kResponse>(), nullptr);
  EXPECT_EQ(packet.GetAlternative<vqn::CC_Packet::kNotify>(), nullptr);
  EXPECT_EQ(packet.GetAlternative<vqn::CC_Packet::kRequest2>(), nullptr);
  EXPECT_EQ(packet.GetAlternative<vqn::CC_Packet::kResponse2>(), nullptr);
  EXPECT_EQ(packet.GetAlternative<vqn::CC_Packet::kNotify2>(), nullptr);
  // Kept as its index and an empty payload, so a reader stays aligned on what follows.
  EXPECT_EQ(Hex(Encoded(packet)), "07 00");

  const uint8_t command_bytes[] = {0x02, 0x02, 0xAA, 0xBB};
  vqn::ClientInternalItem command;
  ASSERT_EQ(command.Decode(command_bytes, sizeof(command_bytes)).status, 0);
  EXPECT_EQ(command.GetChoice(), 2);
  EXPECT_EQ(command.GetAlternative<vqn::ClientInternalItem::kConfig>(), nullptr);
  EXPECT_EQ(command.GetAlternative<vqn::ClientInternalItem::kOfflineBasesTimestamp>(), nullptr);

  const uint8_t autox_bytes[] = {0x07, 0x03, 0x01, 0x02, 0x01, 0x61, 0x04, 0x02,
                                 0xAA, 0xBB, 0x03, 0x02, 0x0D, 0x00};
  vqn::AutoXSignature signature;
  ASSERT_EQ(signature.Decode(autox_bytes, sizeof(autox_bytes)).status, 0);
  const auto& parts = signature.SignatureElements;
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].GetChoice(), 1);
  EXPECT_EQ(parts[0].GetAlternative<vqn::AutoXSignaturePart::kLuaCode>()->view(), "a");
  EXPECT_EQ(parts[1].GetChoice(), 4);
  EXPECT_EQ(parts[1].GetAlternative<vqn::AutoXSignaturePart::kLuaCode>(), nullptr);
  EXPECT_EQ(parts[1].GetAlternative<vqn::AutoXSignaturePart::kShingles>(), nullptr);
  EXPECT_EQ(parts[1].GetAlternative<vqn::AutoXSignaturePart::kIMQSignature>(), nullptr);
  EXPECT_EQ(parts[2].GetChoice(), 3);
  EXPECT_EQ(parts[2].GetAlternative<vqn::AutoXSignaturePart::kIMQSignature>()->IMQType, 13u);
}

// An unknown key the encoder writes sign-extended (ten bytes) decodes again, although keys
// otherwise take at most five.
TEST(ProtocolHostileInput, NegativeKeysRoundTrip) {
  const uint8_t five[] = {0xFE, 0xFF, 0xFF, 0xFF, 0x0F, 0x00};
  vqn::ClientConfigItem item;
  ASSERT_EQ(item.Decode(five, sizeof(five)).status, 0);
  EXPECT_EQ(item.GetChoice(), -2);
  std::string again = Encoded(item);
  EXPECT_EQ(Hex(again), "FE FF FF FF FF FF FF FF FF 01 00");
  vqn::ClientConfigItem back;
  vqn::CodecResult r = back.Decode(again.data(), again.size());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(back.GetChoice(), -2);
}

// The update service reads commands back to back from what arrives, an encoding possibly
// ending in a later datagram: each decode stops where its item ends and leaves no state
// behind for the next one.
TEST(ProtocolHostileInput, CommandsBackToBackInAnyPieces) {
  vqn::ClientInternalItem config;
  FillConfigAll(config);
  vqn::ClientInternalItem stamp;
  stamp.SetChoice(vqn::ClientInternalItem::kOfflineBasesTimestamp);
  *stamp.GetAlternative<vqn::ClientInternalItem::kOfflineBasesTimestamp>() = 300;
  const std::string unknown("\x02\x01\x07", 3);
  const std::string stream = Encoded(config) + unknown + Encoded(stamp);
  for (size_t cut = 0; cut <= stream.size(); cut += 7) {
    std::string pending;
    std::vector<std::string> items;
    vqn::ClientInternalItem item;
    for (const std::string& piece : {stream.substr(0, cut), stream.substr(cut)}) {
      pending += piece;
      for (;;) {
        vqn::CodecResult r = item.Decode(pending.data(), pending.size());
        ASSERT_NE(r.status, -1) << "cut " << cut;
        pending.erase(0, r.count);
        if (r.status == 1) break;
        items.push_back(Encoded(item));
        item.Reset();
        if (pending.empty()) break;
      }
    }
    ASSERT_EQ(items.size(), 3u) << "cut " << cut;
    EXPECT_EQ(items[0], Encoded(config));
    EXPECT_EQ(Hex(items[1]), "02 00");
    EXPECT_EQ(items[2], Encoded(stamp));
  }
}

// A failed decode leaves the progress of the failure; Reset makes the atom whole again.
TEST(ProtocolHostileInput, ResetAfterFailureDecodesAfresh) {
  const uint8_t bad[] = {0x01, 0x05, 0x01, 0x01, 0x01, 0xAC, 0x02};
  const uint8_t good[] = {0x03, 0x02, 0xAC, 0x02};
  vqn::ClientInternalItem command;
  ASSERT_EQ(command.Decode(bad, sizeof(bad)).status, -1);
  command.Reset();
  ASSERT_EQ(command.Decode(good, sizeof(good)).status, 0);
  EXPECT_EQ(*command.GetAlternative<vqn::ClientInternalItem::kOfflineBasesTimestamp>(), 300u);
}


// ---- Answers whose few bytes per element stand for much larger objects ----

void PutVarint(Bytes& out, uint64_t value) {
  do {
    uint8_t group = value & 0x7F;
    value >>= 7;
    out.push_back(static_cast<uint8_t>(group | (value != 0 ? 0x80 : 0)));
  } while (value != 0);
}

// A response2 packet of `count` items, each `item`, or of one blob item of `blob` bytes when
// count is 0: the same size of ordinary content to compare with.
Bytes ResponsePacket(size_t count, const Bytes& item, size_t blob = 0) {
  Bytes list;
  if (count == 0) {
    Bytes blobs;
    PutVarint(blobs, 1);
    PutVarint(blobs, blob);
    blobs.insert(blobs.end(), blob, 'x');
    PutVarint(list, 1);
    list.push_back(vqn::CC_Response2Item::kKwy2ResponsesAsBlobs);
    PutVarint(list, blobs.size());
    list.insert(list.end(), blobs.begin(), blobs.end());
  } else {
    PutVarint(list, count);
    for (size_t i = 0; i < count; ++i) list.insert(list.end(), item.begin(), item.end());
  }
  Bytes packet{vqn::CC_Packet::kResponse2};
  PutVarint(packet, list.size());
  packet.insert(packet.end(), list.begin(), list.end());
  return packet;
}

// One answer item holding `n` copies of `element` in the given alternative.
Bytes ItemOf(int alternative, size_t n, const Bytes& element) {
  Bytes body;
  PutVarint(body, n);
  for (size_t i = 0; i < n; ++i) body.insert(body.end(), element.begin(), element.end());
  Bytes item{static_cast<uint8_t>(alternative)};
  PutVarint(item, body.size());
  item.insert(item.end(), body.begin(), body.end());
  return item;
}

TEST(ProtocolHostileInput, DenseAnswersStopAtTheDecodeLimitsWithinAFewTimesTheirSize) {
  using Item = vqn::CC_Response2Item;
  constexpr size_t kItems = 600000;
  struct Case {
    const char* reason;
    Bytes input;
    int status;
  };
  const Case cases[] = {
      {"items that are each an empty blob list",
       ResponsePacket(kItems, ItemOf(Item::kKwy2ResponsesAsBlobs, 0, {})), -1},
      {"items that are each an empty map",
       ResponsePacket(kItems, ItemOf(Item::kAnswerStrings, 0, {})), -1},
      {"one item of empty blobs",
       ResponsePacket(1, ItemOf(Item::kKwy2ResponsesAsBlobs, 3 * kItems, B({0x00}))), -1},
      {"one map of empty pairs",
       ResponsePacket(1, ItemOf(Item::kAnswerStrings, kItems, B({0x00, 0x00}))), -1},
      {"items of an unknown alternative, kept without value",
       ResponsePacket(kItems, B({0x09, 0x01, 0x00})), -1},
      {"the same size in one blob", ResponsePacket(0, {}, 3 * kItems), 0},
      {"an ordinary answer of a few strings",
       ResponsePacket(1, ItemOf(Item::kAnswerStrings, 3, B({0x01, 0x61, 0x01, 0x31}))), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    PeakAllocator tally;
    const ZAQAllocator* allocator = tally.record();
    {
      vqn::CC_Packet packet(allocator);
      vqn::CodecResult r = packet.Decode(c.input.data(), c.input.size());
      EXPECT_EQ(r.status, c.status);
      if (c.status == 0) {
        EXPECT_EQ(r.count, c.input.size());
      }
      // The budget counts objects as made; the arrays' growth may hold about twice that.
      EXPECT_LT(tally.peak(), 3 * vqn::DecodedBytesLimit(c.input.size()));
      packet.Reset();
      // The limits belong to one decode: the next one starts afresh.
      const Bytes small =
          ResponsePacket(1, ItemOf(Item::kAnswerStrings, 1, B({0x01, 0x61, 0x01, 0x31})));
      EXPECT_EQ(packet.Decode(small.data(), small.size()).status, vqn::kCodecDone);
      packet.Reset();
    }
    EXPECT_EQ(tally.live(), 0u);
  }
}

// The element cap holds even where every element is small enough for the byte budget.
TEST(ProtocolHostileInput, ElementCapHoldsForSmallElements) {
  Bytes list;
  PutVarint(list, vqn::kMaxDecodeElements + 1);
  list.insert(list.end(), vqn::kMaxDecodeElements + 1, 0x01);
  vqn::SequenceOF<uint32_t> values;
  EXPECT_EQ(values.Decode(list.data(), list.size()).status, vqn::kCodecFailed);
  values.Reset();
  list.clear();
  PutVarint(list, vqn::kMaxDecodeElements);
  list.insert(list.end(), vqn::kMaxDecodeElements, 0x01);
  EXPECT_EQ(values.Decode(list.data(), list.size()).status, vqn::kCodecDone);
  EXPECT_EQ(values.size(), vqn::kMaxDecodeElements);
}

}  // namespace
