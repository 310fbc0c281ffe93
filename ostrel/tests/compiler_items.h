// Builders of received items and operations for the compiler's tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/atoms/ostrel_packet.h"
#include "test_support.h"

namespace ostrel_test {

// Encodes with the standard alphabet and '=' padding; empty input gives an empty string. "Man" is
// 0x4D616E, which splits into 19, 22, 5 and 46, so the result is "TWFu".
inline std::string Base64(const std::string& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() is unsigned: size() - 2 would wrap to a huge number for
  // inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte of 0x80 or more would otherwise extend its
    // sign over the other bits.
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[v >> s & 63];
  }
  // One byte is left over. "M" gives 0x4D0000, whose first two groups are 19 and 16, so the result
  // is "TQ==".
  if (i + 1 == bytes.size()) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    out += std::string{kAlphabet[v >> 18 & 63], kAlphabet[v >> 12 & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    // Two bytes are left over. "Ma" gives the groups 19, 22 and 4, so the result is "TWE=".
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += std::string{kAlphabet[v >> 18 & 63], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63], '='};
  }
  return out;
}

// Attributes as (kind, number) or (kind, text).
struct Attribute {
  // The defaults allow short forms such as {kind, 1}. A text attribute must still give a number
  // first, as in {kind, 0, "en"}.
  Attribute(int32_t k, uint32_t n = 0, std::string t = "") : kind(k), number(n), text(std::move(t)) {}
  int32_t kind;
  uint32_t number;
  std::string text;
};

inline void AddTerm(vqn::SequenceOF<vqn::BaseItem>& items, const std::string& value,
                    const std::vector<Attribute>& attributes = {}) {
  vqn::BaseItem& item = items.AppendNew();
  item.SetChoice(vqn::BaseItem::kPlainTerm);
  vqn::PlainTermItem& term = *item.GetPlainTerm();
  term.TermValue = vqn::OctetString(nullptr, value);
  for (const Attribute& a : attributes) {
    vqn::TermAttributeItem& t = term.TermAttributes.AppendNew();
    t.SetChoice(a.kind);
    // The kind decides whether number or text is read; the other is ignored. A kind without a case
    // leaves an attribute with its choice set and no value assigned.
    switch (a.kind) {
      case vqn::TermAttributeItem::kEncoding: *t.GetEncoding() = vqn::String(nullptr, a.text); break;
      case vqn::TermAttributeItem::kLang: *t.GetLang() = vqn::String(nullptr, a.text); break;
      case vqn::TermAttributeItem::kStrict: *t.GetStrict() = a.number; break;
      case vqn::TermAttributeItem::kSuppl: *t.GetSuppl() = a.number; break;
      case vqn::TermAttributeItem::kMorph: *t.GetMorph() = a.number; break;
      case vqn::TermAttributeItem::kCaps: *t.GetCaps() = a.number; break;
      case vqn::TermAttributeItem::kWeight: *t.GetWeight() = a.number; break;
      case vqn::TermAttributeItem::kWhere: *t.GetWhere() = a.number; break;
      case vqn::TermAttributeItem::kCategoryTextId:
        *t.GetCategoryTextId() = vqn::OctetString(nullptr, a.text);
        break;
      case vqn::TermAttributeItem::kCategoryTitle:
        *t.GetCategoryTitle() = vqn::OctetString(nullptr, a.text);
        break;
    }
  }
}

inline void AddImage(vqn::SequenceOF<vqn::BaseItem>& items, uint32_t type,
                     const std::string& value) {
  // The value goes in as given. The text "bad" is useful for failure tests, because
  // FakeImageCompiler refuses it.
  vqn::BaseItem& item = items.AppendNew();
  item.SetChoice(vqn::BaseItem::kPlainIMQ);
  item.GetPlainIMQ()->IMQType = type;
  item.GetPlainIMQ()->Value = vqn::OctetString(nullptr, value);
}

// An AutoX signature with a Lua piece, shingles and an image signature.
inline std::string AutoXBlob(uint32_t id, const std::string& image_value = "autox-image") {
  // Only the id and the image value vary, so tests can tell signatures apart or plant an image
  // that the fake compiler refuses.
  vqn::AutoXSignature signature;
  signature.SignatureId = id;
  vqn::AutoXSignaturePart& lua = signature.SignatureElements.AppendNew();
  // Get takes a position that must match the choice just set: 0 for Lua code, 1 for shingles, 2
  // for the image.
  lua.SetChoice(vqn::AutoXSignaturePart::kLuaCode);
  *lua.Get<0>() = vqn::OctetString(nullptr, "cloud_rule = function() return true end");
  vqn::AutoXSignaturePart& shingles = signature.SignatureElements.AppendNew();
  shingles.SetChoice(vqn::AutoXSignaturePart::kShingles);
  shingles.Get<1>()->Append(11);
  shingles.Get<1>()->Append(12);
  vqn::AutoXSignaturePart& image = signature.SignatureElements.AppendNew();
  image.SetChoice(vqn::AutoXSignaturePart::kIMQSignature);
  image.Get<2>()->IMQType = 1;
  image.Get<2>()->Value = vqn::OctetString(nullptr, image_value);
  // The result is text, the encoded signature in Base64, ready to hand to AddAutoX.
  return Base64(vqn_test::Encoded(signature));
}

// Stores the blob unchecked, so a test can also pass one that does not decode.
inline void AddAutoX(vqn::SequenceOF<vqn::BaseItem>& items, const std::string& blob) {
  vqn::BaseItem& item = items.AppendNew();
  item.SetChoice(vqn::BaseItem::kAutoX);
  item.GetAutoX()->Blob = vqn::OctetString(nullptr, blob);
}

inline void AddLimit(vqn::SequenceOF<vqn::BaseItem>& items, int32_t key, uint32_t value) {
  // Each call appends a separate client configuration item holding a single entry.
  vqn::BaseItem& item = items.AppendNew();
  item.SetChoice(vqn::BaseItem::kClientConfig);
  vqn::ClientConfigItem& entry = item.GetClientConfig()->AppendNew();
  entry.SetChoice(key);
  // Keys count from 1 and Get from 0, so key 2 fills Get<1>. Another key leaves the entry without
  // an assigned value, which lets a test send an unknown limit.
  switch (key) {
    case 1: *entry.Get<0>() = value; break;
    case 2: *entry.Get<1>() = value; break;
    case 3: *entry.Get<2>() = value; break;
    default: break;
  }
}

inline vqn::ServerBasesOperation Operation(uint32_t type, uint64_t timestamp) {
  // Carries no items yet; the caller adds them to the returned operation.
  vqn::ServerBasesOperation operation;
  operation.OperationType = type;
  operation.OstrelTimestamp = timestamp;
  return operation;
}

}  // namespace ostrel_test
