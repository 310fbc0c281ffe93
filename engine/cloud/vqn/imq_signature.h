// The image signatures of a cloud request: a type number with the signature as a list of
// integers (the request record) or as bytes (the request items).
#pragma once

#include <cstdint>
#include <tuple>

#include "engine/cloud/vqn/record.h"
#include "engine/cloud/vqn/sequence.h"
#include "engine/cloud/vqn/string_atom.h"

namespace vqn {

class CC_IMQSignature : public Record<CC_IMQSignature> {
 public:
  explicit CC_IMQSignature(const ZAQAllocator* allocator = nullptr) : signature(allocator) {}

  const char* GetTypeName() const override;

  template <typename Self>
  static auto FieldsOf(Self& self) {
    return std::make_tuple(MakeField("type", self.type), MakeField("signature", self.signature));
  }

  uint64_t type = 0;
  SequenceOF<uint64_t> signature;
};

class CC_IMQSignature2 : public Record<CC_IMQSignature2> {
 public:
  explicit CC_IMQSignature2(const ZAQAllocator* allocator = nullptr) : signature(allocator) {}

  const char* GetTypeName() const override;

  template <typename Self>
  static auto FieldsOf(Self& self) {
    return std::make_tuple(MakeField("type", self.type), MakeField("signature", self.signature));
  }

  uint64_t type = 0;
  OctetString signature;
};

extern template class SequenceOF<CC_IMQSignature>;
extern template class SequenceOF<CC_IMQSignature2>;

}  // namespace vqn
