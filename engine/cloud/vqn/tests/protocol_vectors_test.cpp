// The protocol atoms on their byte vectors: each encodes to its bytes, and decodes from them
// whole, split at any offset and byte by byte to the same value.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/cloud/vqn/tests/protocol_samples.h"
#include "foundation/core/errors.h"
#include "engine/cloud/vqn/tests/test_support.h"

namespace {

using namespace vqn_test;

using Factory = std::function<std::unique_ptr<vqn::Atom>()>;

// One test row. It holds factories and not atoms because every decode needs a fresh atom. The hex
// member is a bare pointer, so its text must outlive the table: a literal, a global or a function
// static, never a temporary string.
struct Vector {
  const char* name;
  Factory make_empty;
  Factory make_filled;
  const char* hex;
};

// Makes default-built atoms of T. The unique_ptr<T> turns into a unique_ptr<Atom> on return, which
// lets rows of different types share one table.
template <typename T>
Factory Empty() {
  return [] { return std::make_unique<T>(); };
}

// Captures the fill function by value, so the factory can be called any number of times after the
// row is built, each call giving a new atom with the same contents.
template <typename T, typename Fill>
Factory Filled(Fill fill) {
  return [fill] {
    auto atom = std::make_unique<T>();
    fill(*atom);
    return atom;
  };
}

// Hex texts joined by blanks (appended piecewise: GCC 12 warns falsely on the operator+ form).
std::string Join(std::initializer_list<std::string_view> parts) {
  // The blank goes in only when something is already there, so leading empty parts leave no trace:
  // Join({"", "FF"}) is "FF". An empty part further on would leave a stray blank, which HexBytes
  // does not expect.
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty()) out += ' ';
    out.append(part);
  }
  return out;
}

// Relies on Join skipping the empty start: "" becomes "FF", then "FF FF". Join builds a new string
// before the assignment, so passing a view of out and then overwriting it is fine. Zero times
// gives an empty string.
std::string Repeat(const char* hex, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out = Join({out, hex});
  return out;
}

// The number -1 as a variable-length integer: 64 set bits, sent seven at a time with the top bit
// of a byte meaning that more follow. Nine bytes of FF carry 63 bits, and the last byte, 01,
// carries the remaining one. The same ten bytes stand for a choice with nothing selected.
const std::string kMinusOne = Join({Repeat("FF", 9), "01"});
// The bytes of SenderDigest(). They are written raw, with no length in front.
const std::string kDigestHex = "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF";

std::vector<Vector> Vectors() {
  using vqn::CC_Notify2Item;
  using vqn::CC_Packet;
  using vqn::CC_Request2Item;
  using vqn::CC_Response2Item;
  using vqn::ClientConfigItem;
  using vqn::ClientInternalItem;
  // These strings are static because the rows keep their c_str() pointers after this function
  // returns. In this one, 05 is the choice and 0A the length of ten bytes. The low seven bits of
  // -5 are 7B, sent as FB with the continuation bit, then eight FF and 01.
  static const std::string rate_minus_five = Join({"05 0A FB", Repeat("FF", 8), "01"});
  // A record has no choice index and no length, just its fields in order: two empty lists as 00
  // 00, then -2 in ten bytes starting with FE, then sh_ver as 01.
  static const std::string kwy_response = Join({"00 00 FE", Repeat("FF", 8), "01 01"});
  // Choice 3, then length 10 in hex, which is the sixteen bytes of the digest.
  static const std::string digest_item = Join({"03 10", kDigestHex});
  static const std::string rule_minus_one = Join({"02 52 31", kMinusOne});
  // The count of two comes first and the digests follow back to back: their size is fixed, so no
  // element needs a length.
  static const std::string two_digests = Join({"02", Repeat("AA", 16), kDigestHex});
  // The rate is the fifth of twelve fields. The others are at their defaults and still take one
  // zero byte each, so leaving a field out would shift all that follow it.
  static const std::string notify_rate =
      Join({"00 00 00 00", kMinusOne, "00 00 00 00 00 00 00"});
  // A count of one, then -1 for the item. With nothing selected, neither a length nor a value
  // follows the index.
  static const std::string empty_item_list = Join({"01", kMinusOne});
  return {
      {"empty packet", Empty<CC_Packet>(), Empty<CC_Packet>(), kMinusOne.c_str()},
      {"notify2 with status 3", Empty<CC_Packet>(),
       Filled<CC_Packet>([](CC_Packet& p) {
         // Reads as choice 6, length 4, one item, then the item's own choice 3, length 1 and value
         // 3. The outer length covers everything after it, nested headers included.
         p.SetChoice(CC_Packet::kNotify2);
         *AppendItem<CC_Notify2Item, CC_Notify2Item::kStatus>(
             *p.GetAlternative<CC_Packet::kNotify2>()) = 3;
       }),
       "06 04 01 03 01 03"},
      {"empty request2", Empty<CC_Packet>(),
       Filled<CC_Packet>([](CC_Packet& p) { p.SetChoice(CC_Packet::kRequest2); }), "04 01 00"},
      {"notify item rate -5", Empty<CC_Notify2Item>(),
       Filled<CC_Notify2Item>([](CC_Notify2Item& i) {
         i.SetChoice(CC_Notify2Item::kRate);
         *i.GetAlternative<CC_Notify2Item::kRate>() = -5;
       }),
       rate_minus_five.c_str()},
      {"response item of two blobs", Empty<CC_Response2Item>(),
       Filled<CC_Response2Item>([](CC_Response2Item& i) {
         // Choice 2 and length 6, then a count of two. Each blob carries its own length: 02 61 62
         // for "ab" and 01 63 for "c".
         i.SetChoice(CC_Response2Item::kKwy2ResponsesAsBlobs);
         auto* blobs = i.GetAlternative<CC_Response2Item::kKwy2ResponsesAsBlobs>();
         SetBytes(blobs->AppendNew(), "ab");
         SetBytes(blobs->AppendNew(), "c");
       }),
       "02 06 02 02 61 62 01 63"},
      {"hash-lookup response status -2", Empty<vqn::CC_KWY2Response>(),
       Filled<vqn::CC_KWY2Response>([](vqn::CC_KWY2Response& r) {
         r.status = -2;
         r.sh_ver = 1;
       }),
       kwy_response.c_str()},
      {"image signature as bytes", Empty<vqn::CC_IMQSignature2>(),
       Filled<vqn::CC_IMQSignature2>([](vqn::CC_IMQSignature2& s) {
         s.type = 13;
         SetBytes(s.signature, "\x01\x02\x03");
       }),
       "0D 03 01 02 03"},
      {"plain image signature", Empty<vqn::PlainIMQItem>(),
       Filled<vqn::PlainIMQItem>([](vqn::PlainIMQItem& s) {
         s.IMQType = 13;
         SetBytes(s.Value, "\x01\x02\x03");
       }),
       "0D 03 01 02 03"},
      {"config with the engine version", Empty<ClientInternalItem>(),
       Filled<ClientInternalItem>([](ClientInternalItem& c) {
         // Choice 1 with seven bytes: one item, whose choice is 11 in hex, or 17, with the four
         // bytes 05 08 04 00. The zero build number is still sent.
         c.SetChoice(ClientInternalItem::kConfig);
         *AppendItem<ClientConfigItem, ClientConfigItem::kEngineVersionWithBuild>(
             *c.GetAlternative<ClientInternalItem::kConfig>()) =
             vqn::VersionInfoWithBuild(5, 8, 4, 0);
       }),
       "01 07 01 11 04 05 08 04 00"},
      {"offline base timestamp 300", Empty<ClientInternalItem>(),
       Filled<ClientInternalItem>([](ClientInternalItem& c) {
         // 300 is 2 * 128 + 44. The low part 44 is 2C, sent as AC because more follows, and then
         // comes 02. The length before it is therefore 2, not 1.
         c.SetChoice(ClientInternalItem::kOfflineBasesTimestamp);
         *c.GetAlternative<ClientInternalItem::kOfflineBasesTimestamp>() = 300;
       }),
       "03 02 AC 02"},
      {"AutoX signature of one image part", Empty<vqn::AutoXSignature>(),
       Filled<vqn::AutoXSignature>([](vqn::AutoXSignature& s) {
         // The record starts straight with its id, 07. Then come one part, the part's choice 3,
         // its length 5, and the nested record 0D 03 01 02 03, which is encoded just as it is on
         // its own.
         s.SignatureId = 7;
         vqn::PlainIMQItem* imq =
             AppendItem<vqn::AutoXSignaturePart, vqn::AutoXSignaturePart::kIMQSignature>(
                 s.SignatureElements);
         imq->IMQType = 13;
         SetBytes(imq->Value, "\x01\x02\x03");
       }),
       "07 01 03 05 0D 03 01 02 03"},
      {"AutoX signature without parts", Empty<vqn::AutoXSignature>(),
       Filled<vqn::AutoXSignature>([](vqn::AutoXSignature& s) { s.SignatureId = 300; }),
       "AC 02 00"},
      {"request item protocol version 2", Empty<CC_Request2Item>(),
       Filled<CC_Request2Item>([](CC_Request2Item& i) {
         i.SetChoice(CC_Request2Item::kKwy2ProtocolVersion);
         *i.GetAlternative<CC_Request2Item::kKwy2ProtocolVersion>() = 2;
       }),
       "0A 01 02"},
      {"request item digest", Empty<CC_Request2Item>(),
       Filled<CC_Request2Item>([](CC_Request2Item& i) {
         i.SetChoice(CC_Request2Item::kSenderEmailMd5);
         *i.GetAlternative<CC_Request2Item::kSenderEmailMd5>() = SenderDigest();
       }),
       digest_item.c_str()},
      {"executed rule", Empty<vqn::CC_ExecutedRule>(),
       Filled<vqn::CC_ExecutedRule>([](vqn::CC_ExecutedRule& r) {
         SetBytes(r.rule_id, "R1");
         r.weight_added = 7;
       }),
       "02 52 31 07"},
      {"executed rule weight -1", Empty<vqn::CC_ExecutedRule>(),
       Filled<vqn::CC_ExecutedRule>([](vqn::CC_ExecutedRule& r) {
         // Negative weights always take ten bytes, where the 7 in the row above takes one.
         SetBytes(r.rule_id, "R1");
         r.weight_added = -1;
       }),
       rule_minus_one.c_str()},
      {"list of one empty item", Empty<vqn::SequenceOF<CC_Request2Item>>(),
       Filled<vqn::SequenceOF<CC_Request2Item>>(
           [](vqn::SequenceOF<CC_Request2Item>& l) { l.AppendNew(); }),
       empty_item_list.c_str()},
      {"hash-lookup header", Empty<vqn::CC_KWY2HashesHDR>(),
       Filled<vqn::CC_KWY2HashesHDR>([](vqn::CC_KWY2HashesHDR& h) {
         h.nh = 3;
         h.nh_real = 3;
       }),
       "03 00 03"},
      {"hash set", Empty<vqn::CC_KWY2HashesSet>(),
       Filled<vqn::CC_KWY2HashesSet>(
           [](vqn::CC_KWY2HashesSet& s) { FillHashesSet(s, {1, 300}, 2, 1, 2, 5); }),
       "02 01 AC 02 02 01 02 05"},
      {"empty hash-lookup request", Empty<vqn::CC_KWY2Request>(), Empty<vqn::CC_KWY2Request>(),
       "00"},
      {"image signature as integers", Empty<vqn::CC_IMQSignature>(),
       Filled<vqn::CC_IMQSignature>([](vqn::CC_IMQSignature& s) {
         // Here the signature is a list of integers, so 128 takes two bytes, 80 01, and the 02
         // counts elements, not bytes. In the form that holds an octet string the number in front
         // is a byte length and the bytes follow unchanged.
         s.type = 12;
         s.signature.Append(5);
         s.signature.Append(128);
       }),
       "0C 02 05 80 01"},
      {"image signature with no bytes", Empty<vqn::CC_IMQSignature2>(),
       Filled<vqn::CC_IMQSignature2>([](vqn::CC_IMQSignature2& s) { s.type = 13; }), "0D 00"},
      {"two digests", Empty<vqn::SequenceOF<vqn::RAW_MD5Signature>>(),
       Filled<vqn::SequenceOF<vqn::RAW_MD5Signature>>(
           [](vqn::SequenceOF<vqn::RAW_MD5Signature>& l) {
             // The first digest repeats a single byte, so digests that changed places, or a
             // boundary off by one byte, would show in the hex.
             vqn::RAW_MD5Signature d{};
             for (auto& b : d.bytes) b = 0xAA;
             l.Append(d);
             l.Append(SenderDigest());
           }),
       two_digests.c_str()},
      {"no update servers", Empty<ClientConfigItem>(),
       Filled<ClientConfigItem>(
           [](ClientConfigItem& i) { i.SetChoice(ClientConfigItem::kTransport_Servers); }),
       "09 01 00"},
      {"the key apart from the other image limits", Empty<ClientConfigItem>(),
       Filled<ClientConfigItem>([](ClientConfigItem& i) {
         // 10000 is 78 * 128 + 16: the low part 16 is sent as 90, then 78 as 4E.
         i.SetChoice(ClientConfigItem::kCompiler_MaxIMQ11SigsCount);
         *i.GetAlternative<ClientConfigItem::kCompiler_MaxIMQ11SigsCount>() = 10000;
       }),
       "0D 02 90 4E"},
      {"empty configuration command", Empty<ClientInternalItem>(),
       Empty<ClientInternalItem>(), kMinusOne.c_str()},
      {"update server", Empty<vqn::NetworkAddress>(),
       Filled<vqn::NetworkAddress>([](vqn::NetworkAddress& a) {
         // 443 is 3 * 128 + 59: 59 is 3B, sent as BB, then 03.
         SetBytes(a.Address, "a.b");
         a.Port = 443;
       }),
       "03 61 2E 62 BB 03"},
      {"version without build", Empty<vqn::VersionInfo>(),
       Filled<vqn::VersionInfo>([](vqn::VersionInfo& v) { v = vqn::VersionInfo(5, 8, 4); }),
       "05 08 04"},
      {"notify record rate -1", Empty<vqn::CC_Notify>(),
       Filled<vqn::CC_Notify>([](vqn::CC_Notify& n) { n.rate = -1; }), notify_rate.c_str()},
  };
}

// Steps by three characters, two digits and a blank, and the last pair needs no blank after it. It
// depends on the exact spacing that Join makes. Text that does not start with a hex digit makes
// stoi throw.
std::string HexBytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 3) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

TEST(ProtocolVectors, EncodeDecodeWholeSplitAndByteByByte) {
  for (const Vector& v : Vectors()) {
    SCOPED_TRACE(v.name);
    auto filled = v.make_filled();
    // A wrong encoding ends the test here, since the decodes below start from these same bytes and
    // would only repeat the failure.
    ASSERT_EQ(Hex(Encoded(*filled)), v.hex);
    const std::string bytes = HexBytes(v.hex);
    const std::string xml = Xml(*filled);

    auto whole = v.make_empty();
    vqn::CodecResult r = whole->Decode(bytes.data(), bytes.size());
    ASSERT_EQ(r.status, 0);
    // Status 0 alone would not show that the decoder stopped at the right place, so the count must
    // equal the full length.
    EXPECT_EQ(r.count, bytes.size());
    // The decoded atom is checked through its bytes and its XML, as the table knows it only as an
    // Atom and has no typed value to compare.
    EXPECT_EQ(Encoded(*whole), bytes);
    EXPECT_EQ(Xml(*whole), xml);

    // Both ends are included, so the first or the last piece may be empty. Each cut gets a new
    // atom, because a decode keeps its progress in the atom between pieces.
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
      auto split = v.make_empty();
      ASSERT_EQ(DecodeInPieces(*split, bytes, {cut}), 0) << "cut " << cut;
      EXPECT_EQ(Encoded(*split), bytes) << "cut " << cut;
      EXPECT_EQ(Xml(*split), xml) << "cut " << cut;
    }
    // Cuts at 1 up to size - 1 leave pieces of one byte: three bytes are cut at 1 and 2. A vector
    // of one byte gets no cuts and arrives whole.
    std::vector<size_t> every_byte;
    for (size_t i = 1; i < bytes.size(); ++i) every_byte.push_back(i);
    auto trickle = v.make_empty();
    ASSERT_EQ(DecodeInPieces(*trickle, bytes, every_byte), 0);
    EXPECT_EQ(Encoded(*trickle), bytes);
  }
}

// Lists copy their items when they grow or take a copy, so a copy owns all it holds.
template <typename T, void (*kFill)(T&)>
void ExpectDeepCopy(const char* name) {
  SCOPED_TRACE(name);
  T original;
  kFill(original);
  // The bytes must be taken before the Reset below, since an emptied original would no longer
  // encode to them.
  const std::string bytes = Encoded(original);
  T copy(original);
  vqn::SequenceOF<T> list;
  list.Append(original);
  original.Reset();
  // Makes sure that the original really was emptied. If Reset had left it alone, the two
  // comparisons after this would pass even with shared storage.
  EXPECT_TRUE(original.IsEmpty());
  EXPECT_EQ(Encoded(copy), bytes);
  EXPECT_EQ(Encoded(list[0]), bytes);
}

TEST(ProtocolAtoms, CopiesAreDeep) {
  ExpectDeepCopy<vqn::CC_Packet, FillRequest2All>("request2");
  ExpectDeepCopy<vqn::CC_Packet, FillResponse2All>("response2");
  ExpectDeepCopy<vqn::CC_Packet, FillNotify2All>("notify2");
  ExpectDeepCopy<vqn::CC_Packet, FillRequestRecord>("request");
  ExpectDeepCopy<vqn::CC_Packet, FillResponseRecord>("response");
  ExpectDeepCopy<vqn::CC_Packet, FillNotifyRecord>("notify");
  ExpectDeepCopy<vqn::ClientInternalItem, FillConfigAll>("configuration");

  // This record is checked by changing elements in place: one part is reset and another gets a new
  // value, either of which would show in a copy that shared its parts. FillAutoXAll must keep an
  // IMQ part at index 2, or GetAlternative would find nothing to change.
  vqn::AutoXSignature signature;
  FillAutoXAll(signature);
  const std::string bytes = Encoded(signature);
  vqn::AutoXSignature copy(signature);
  signature.SignatureElements[0].Reset();
  signature.SignatureElements[2].GetAlternative<vqn::AutoXSignaturePart::kIMQSignature>()
      ->Value.Set("x", 1);
  EXPECT_EQ(Encoded(copy), bytes);
}

TEST(ProtocolAtoms, ResetEmptiesChoicesAndKeepsRecordValues) {
  vqn::CC_Packet packet;
  FillRequest2All(packet);
  // After Reset no alternative is selected, so asking for the old one gives a null pointer that
  // callers must check for.
  packet.Reset();
  EXPECT_TRUE(packet.IsEmpty());
  EXPECT_EQ(packet.GetAlternative<vqn::CC_Packet::kRequest2>(), nullptr);

  vqn::CC_Notify notify;
  notify.status = 5;
  SetBytes(notify.system_os, "os");
  notify.rules.AppendNew();
  // On a record, Reset leaves field values in place, so it does not give a blank record for reuse.
  // Start from a new object when old values must not carry over.
  notify.Reset();
  EXPECT_EQ(notify.status, 5u);
  EXPECT_EQ(notify.system_os.view(), "os");

  // SetChoice starts the alternative afresh.
  vqn::CC_Notify2Item item;
  item.SetChoice(vqn::CC_Notify2Item::kRate);
  *item.GetAlternative<vqn::CC_Notify2Item::kRate>() = -5;
  // Choosing the index that is already selected is not a no-op: the -5 is dropped and the value is
  // 0 again.
  item.SetChoice(vqn::CC_Notify2Item::kRate);
  EXPECT_EQ(*item.GetAlternative<vqn::CC_Notify2Item::kRate>(), 0);
  // The index is kept as given, and the rate can no longer be reached once the choice differs from
  // kRate.
  item.SetChoice(40);
  EXPECT_EQ(item.GetChoice(), 40);
  EXPECT_EQ(item.GetAlternative<vqn::CC_Notify2Item::kRate>(), nullptr);
}

// The engine's buffer writer: packets encode into a string, and a failed append reaches the
// caller as the exception.
TEST(ProtocolAtoms, EncodeIntoAString) {
  vqn::CC_Packet packet;
  FillNotify2All(packet);
  TEString<char> buffer;
  // AppendToString is the callback that receives the encoded bytes, and the buffer's address is
  // the context passed along with it. The result must match what the test helper collects.
  vqn::CodecResult r = packet.Encode(&vqn::AppendToString, &buffer);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(std::string(buffer.view()), Encoded(packet));

  // With a budget of zero the allocator refuses the string's first growth. The budget, the
  // allocator and the string are declared in this order so that each outlives the one that uses
  // it.
  Budget none{0};
  ZAQAllocator refusing = none.Record();
  TEString<char> starved(&refusing);
  EXPECT_THROW(packet.Encode(&vqn::AppendToString, &starved), ZAQErrorException);
}

}  // namespace
