// AutoX signatures: a feature identifier and its parts, each a piece of rule code, a set of
// shingles or an image signature.
#pragma once

#include <cstdint>
#include <tuple>

#include "engine/cloud/vqn/choice.h"
#include "engine/cloud/vqn/record.h"
#include "engine/cloud/vqn/sequence.h"
#include "engine/cloud/vqn/string_atom.h"

namespace vqn {

class PlainIMQItem : public Record<PlainIMQItem> {
 public:
  explicit PlainIMQItem(const ZAQAllocator* allocator = nullptr) : Value(allocator) {}

  const char* GetTypeName() const override;

  template <typename Self>
  static auto FieldsOf(Self& self) {
    return std::make_tuple(MakeField("IMQType", self.IMQType), MakeField("Value", self.Value));
  }

  uint32_t IMQType = 0;
  OctetString Value;
};

// A part may run past its declared payload length: decoding goes on after its bytes.
class AutoXSignaturePart
    : public ChoiceOf<AutoXSignaturePart, PayloadCheck::kNone, OctetString,
                      SequenceOF<uint32_t>, PlainIMQItem> {
 public:
  enum : int32_t {
    kLuaCode = 1,
    kShingles = 2,
    kIMQSignature = 3,
  };
  static constexpr Alternative kAlternatives[] = {
      {kLuaCode, "LuaCode"},
      {kShingles, "Shingles"},
      {kIMQSignature, "IMQSignature"},
  };

  explicit AutoXSignaturePart(const ZAQAllocator* allocator = nullptr) : ChoiceOf(allocator) {}

  const char* GetTypeName() const override;
};

extern template class SequenceOF<AutoXSignaturePart>;

class AutoXSignature : public Record<AutoXSignature> {
 public:
  explicit AutoXSignature(const ZAQAllocator* allocator = nullptr)
      : SignatureElements(allocator) {}

  const char* GetTypeName() const override;

  template <typename Self>
  static auto FieldsOf(Self& self) {
    return std::make_tuple(MakeField("SignatureId", self.SignatureId),
                           MakeField("SignatureElements", self.SignatureElements));
  }

  uint32_t SignatureId = 0;
  SequenceOF<AutoXSignaturePart> SignatureElements;
};

}  // namespace vqn
