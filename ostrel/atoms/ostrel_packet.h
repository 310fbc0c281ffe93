// The update server's answer to a poll: a run of OstrelPacket encodings back to back, each a
// "bases too old" notice or an operation carrying base items for the white or black base.
#pragma once

#include <cstdint>
#include <tuple>

#include "engine/cloud/vqn/autox.h"
#include "engine/cloud/vqn/choice.h"
#include "engine/cloud/vqn/config.h"
#include "engine/cloud/vqn/record.h"
#include "engine/cloud/vqn/sequence.h"
#include "engine/cloud/vqn/string_atom.h"

namespace vqn {

class ServerBasesTooOld : public Record<ServerBasesTooOld> {
 public:
  explicit ServerBasesTooOld(const ZAQAllocator* allocator = nullptr) { (void)allocator; }

  const char* GetTypeName() const override;

  template <typename Self>
  static auto FieldsOf(Self& self) {
    return std::make_tuple(MakeField("AdditionalFlags", self.AdditionalFlags));
  }

  uint32_t AdditionalFlags = 0;
};

// One attribute of a term; the numbers are 32-bit on the wire.
class TermAttributeItem
    : public ChoiceOf<TermAttributeItem, PayloadCheck::kRejectOverrun, String, String, uint32_t,
                      uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, OctetString,
                      OctetString> {
 public:
  enum : int32_t {
    kEncoding = 1,
    kLang = 2,
    kStrict = 3,
    kSuppl = 4,
    kMorph = 5,
    kCaps = 6,
    kWeight = 7,
    kWhere = 8,
    kCategoryTextId = 9,
    kCategoryTitle = 10,
  };
  static constexpr Alternative kAlternatives[] = {
      {kEncoding, "Encoding"}, {kLang, "Lang"},     {kStrict, "Strict"},
      {kSuppl, "Suppl"},       {kMorph, "Morph"},   {kCaps, "Caps"},
      {kWeight, "Weight"},     {kWhere, "Where"},   {kCategoryTextId, "CategoryTextId"},
      {kCategoryTitle, "CategoryTitle"},
  };

  explicit TermAttributeItem(const ZAQAllocator* allocator = nullptr) : ChoiceOf(allocator) {}

  const char* GetTypeName() const override;

  String* GetEncoding() const { return Get<0>(); }
  String* GetLang() const { return Get<1>(); }
  uint32_t* GetStrict() const { return Get<2>(); }
  uint32_t* GetSuppl() const { return Get<3>(); }
  uint32_t* GetMorph() const { return Get<4>(); }
  uint32_t* GetCaps() const { return Get<5>(); }
  uint32_t* GetWeight() const { return Get<6>(); }
  uint32_t* GetWhere() const { return Get<7>(); }
  OctetString* GetCategoryTextId() const { return Get<8>(); }
  OctetString* GetCategoryTitle() const { return Get<9>(); }
};

extern template class SequenceOF<TermAttributeItem>;

class PlainTermItem : public Record<PlainTermItem> {
 public:
  explicit PlainTermItem(const ZAQAllocator* allocator = nullptr)
      : TermValue(allocator), TermAttributes(allocator) {}

  const char* GetTypeName() const override;

  template <typename Self>
  static auto FieldsOf(Self& self) {
    return std::make_tuple(MakeField("TermValue", self.TermValue),
                           MakeField("TermAttributes", self.TermAttributes),
                           MakeField("TTL", self.TTL));
  }

  OctetString TermValue;
  SequenceOF<TermAttributeItem> TermAttributes;
  uint32_t TTL = 0;
};

// Blob: Base64 text of one encoded AutoXSignature.
class AutoXItem : public Record<AutoXItem> {
 public:
  explicit AutoXItem(const ZAQAllocator* allocator = nullptr) : Blob(allocator) {}

  const char* GetTypeName() const override;

  template <typename Self>
  static auto FieldsOf(Self& self) {
    return std::make_tuple(MakeField("Blob", self.Blob));
  }

  OctetString Blob;
};

// Number 4 is not defined; like any unknown number it decodes with its payload skipped.
class BaseItem : public ChoiceOf<BaseItem, PayloadCheck::kRejectOverrun, PlainTermItem,
                                 PlainIMQItem, SequenceOF<ClientConfigItem>, AutoXItem> {
 public:
  enum : int32_t {
    kPlainTerm = 1,
    kPlainIMQ = 2,
    kClientConfig = 3,
    kAutoX = 5,
  };
  static constexpr Alternative kAlternatives[] = {
      {kPlainTerm, "PlainTerm"},
      {kPlainIMQ, "PlainIMQ"},
      {kClientConfig, "ClientConfig"},
      {kAutoX, "AutoX"},
  };

  explicit BaseItem(const ZAQAllocator* allocator = nullptr) : ChoiceOf(allocator) {}
  BaseItem(const BaseItem& other) = default;
  BaseItem(BaseItem&& other) noexcept = default;
  // The value is copied into fresh storage from this item's own allocator.
  BaseItem& operator=(const BaseItem& other) {
    AssignFrom(other);
    return *this;
  }

  const char* GetTypeName() const override;

  PlainTermItem* GetPlainTerm() const { return Get<0>(); }
  PlainIMQItem* GetPlainIMQ() const { return Get<1>(); }
  SequenceOF<ClientConfigItem>* GetClientConfig() const { return Get<2>(); }
  AutoXItem* GetAutoX() const { return Get<3>(); }
};

extern template class SequenceOF<BaseItem>;

class ServerBasesOperation : public Record<ServerBasesOperation> {
 public:
  // OperationType 1 feeds the white base, any other value the black one.
  static constexpr uint32_t kWhiteBase = 1;

  explicit ServerBasesOperation(const ZAQAllocator* allocator = nullptr)
      : BaseItems(allocator), BaseSignature(allocator) {}

  const char* GetTypeName() const override;

  template <typename Self>
  static auto FieldsOf(Self& self) {
    return std::make_tuple(MakeField("OperationType", self.OperationType),
                           MakeField("AdditionalFlags", self.AdditionalFlags),
                           MakeField("OstrelTimestamp", self.OstrelTimestamp),
                           MakeField("BaseItems", self.BaseItems),
                           MakeField("BaseSignature", self.BaseSignature),
                           MakeField("WillContinueUpdating", self.WillContinueUpdating));
  }

  uint32_t OperationType = 0;
  uint32_t AdditionalFlags = 0;
  uint64_t OstrelTimestamp = 0;
  SequenceOF<BaseItem> BaseItems;
  OctetString BaseSignature;
  uint32_t WillContinueUpdating = 0;
};

class OstrelPacket : public ChoiceOf<OstrelPacket, PayloadCheck::kRejectOverrun,
                                     ServerBasesTooOld, ServerBasesOperation> {
 public:
  enum : int32_t {
    kServerBasesTooOld = 7,
    kServerBasesOperation = 9,
  };
  static constexpr Alternative kAlternatives[] = {
      {kServerBasesTooOld, "p_ServerBasesTooOld"},
      {kServerBasesOperation, "p_ServerBasesOperation"},
  };

  explicit OstrelPacket(const ZAQAllocator* allocator = nullptr) : ChoiceOf(allocator) {}

  const char* GetTypeName() const override;

  ServerBasesTooOld* Getp_ServerBasesTooOld() const { return Get<0>(); }
  ServerBasesOperation* Getp_ServerBasesOperation() const { return Get<1>(); }
};

}  // namespace vqn
