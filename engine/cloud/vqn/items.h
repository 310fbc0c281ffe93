// The items of the list alternatives of a cloud packet: each carries one piece of a request, a
// response or a notification, so that only the pieces filled travel.
#pragma once

#include <cstdint>
#include <tuple>

#include "engine/cloud/vqn/choice.h"
#include "engine/cloud/vqn/hash_lookup.h"
#include "engine/cloud/vqn/imq_signature.h"
#include "engine/cloud/vqn/map.h"
#include "engine/cloud/vqn/record.h"
#include "engine/cloud/vqn/sequence.h"
#include "engine/cloud/vqn/string_atom.h"

namespace vqn {

using StringMapOF = MapOF<String, String>;

// One rule that fired, as a notification reports it.
class CC_ExecutedRule : public Record<CC_ExecutedRule> {
 public:
  explicit CC_ExecutedRule(const ZAQAllocator* allocator = nullptr) : rule_id(allocator) {}

  const char* GetTypeName() const override;

  template <typename Self>
  static auto FieldsOf(Self& self) {
    return std::make_tuple(MakeField("rule_id", self.rule_id),
                           MakeField("weight_added", self.weight_added));
  }

  String rule_id;
  int64_t weight_added = 0;
};

extern template class SequenceOF<CC_ExecutedRule>;

class CC_Request2Item
    : public ChoiceOf<CC_Request2Item, PayloadCheck::kNone, SequenceOF<uint64_t>,
                      SequenceOF<uint64_t>, RAW_MD5Signature, SequenceOF<String>,
                      SequenceOF<CC_IMQSignature2>, String, SequenceOF<RAW_MD5Signature>,
                      SequenceOF<CC_KWY2Request>, StringMapOF, uint64_t,
                      SequenceOF<OctetString>> {
 public:
  enum : int32_t {
    kSenderIp = 1,
    kBSenderIp = 2,
    kSenderEmailMd5 = 3,
    kUrls = 4,
    kImqSignatures = 5,
    kCategories = 6,
    kAttachmentsNamesMd5Summs = 7,
    kKwy2Requests = 8,
    kLuaStrings = 9,
    kKwy2ProtocolVersion = 10,
    kKwy2RequestsAsBlobs = 11,
  };
  static constexpr Alternative kAlternatives[] = {
      {kSenderIp, "sender_ip"},
      {kBSenderIp, "b_sender_ip"},
      {kSenderEmailMd5, "sender_email_md5"},
      {kUrls, "urls"},
      {kImqSignatures, "imq_signatures"},
      {kCategories, "categories"},
      {kAttachmentsNamesMd5Summs, "attachments_names_md5_summs"},
      {kKwy2Requests, "kwy2requests"},
      {kLuaStrings, "lua_strings"},
      {kKwy2ProtocolVersion, "kwy2protocol_version"},
      {kKwy2RequestsAsBlobs, "kwy2requests_as_blobs"},
  };

  explicit CC_Request2Item(const ZAQAllocator* allocator = nullptr) : ChoiceOf(allocator) {}

  const char* GetTypeName() const override;
};

class CC_Response2Item : public ChoiceOf<CC_Response2Item, PayloadCheck::kNone, StringMapOF,
                                         SequenceOF<OctetString>> {
 public:
  enum : int32_t {
    kAnswerStrings = 1,
    kKwy2ResponsesAsBlobs = 2,
  };
  static constexpr Alternative kAlternatives[] = {
      {kAnswerStrings, "answer_strings"},
      {kKwy2ResponsesAsBlobs, "kwy2responses_as_blobs"},
  };

  explicit CC_Response2Item(const ZAQAllocator* allocator = nullptr) : ChoiceOf(allocator) {}

  const char* GetTypeName() const override;
};

class CC_Notify2Item
    : public ChoiceOf<CC_Notify2Item, PayloadCheck::kNone, SequenceOF<uint64_t>,
                      SequenceOF<uint64_t>, uint64_t, uint64_t, int64_t, uint64_t, uint64_t,
                      uint64_t, uint64_t, String, SequenceOF<CC_ExecutedRule>, StringMapOF> {
 public:
  enum : int32_t {
    kSenderIp = 1,
    kBSenderIp = 2,
    kStatus = 3,
    kMethod = 4,
    kRate = 5,
    kApplicationId = 6,
    kApplicationVersionMaj = 7,
    kApplicationVersionMin = 8,
    kApplicationVersionBuild = 9,
    kSystemOs = 10,
    kRules = 11,
    kLuaNotifyStrings = 12,
  };
  static constexpr Alternative kAlternatives[] = {
      {kSenderIp, "sender_ip"},
      {kBSenderIp, "b_sender_ip"},
      {kStatus, "status"},
      {kMethod, "method"},
      {kRate, "rate"},
      {kApplicationId, "application_id"},
      {kApplicationVersionMaj, "application_version_maj"},
      {kApplicationVersionMin, "application_version_min"},
      {kApplicationVersionBuild, "application_version_build"},
      {kSystemOs, "system_os"},
      {kRules, "rules"},
      {kLuaNotifyStrings, "lua_notify_strings"},
  };

  explicit CC_Notify2Item(const ZAQAllocator* allocator = nullptr) : ChoiceOf(allocator) {}

  const char* GetTypeName() const override;
};

extern template class SequenceOF<CC_Request2Item>;
extern template class SequenceOF<CC_Response2Item>;
extern template class SequenceOF<CC_Notify2Item>;

}  // namespace vqn
