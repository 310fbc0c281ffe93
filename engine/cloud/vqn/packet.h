// The cloud packet: a request, a response or a notification, either as a fixed record
// (alternatives 1 to 3) or as a list of items holding only the pieces present (4 to 6).
#pragma once

#include <cstdint>
#include <tuple>

#include "engine/cloud/vqn/choice.h"
#include "engine/cloud/vqn/hash_lookup.h"
#include "engine/cloud/vqn/imq_signature.h"
#include "engine/cloud/vqn/items.h"
#include "engine/cloud/vqn/map.h"
#include "engine/cloud/vqn/record.h"
#include "engine/cloud/vqn/sequence.h"
#include "engine/cloud/vqn/string_atom.h"

namespace vqn {

class CC_Request : public Record<CC_Request> {
 public:
  explicit CC_Request(const ZAQAllocator* allocator = nullptr)
      : sender_ip(allocator), b_sender_ip(allocator), urls(allocator),
        imq_signatures(allocator), categories(allocator),
        attachments_names_md5_summs(allocator), kwy2requests(allocator),
        lua_strings(allocator) {}

  const char* GetTypeName() const override;

  template <typename Self>
  static auto FieldsOf(Self& self) {
    return std::make_tuple(
        MakeField("sender_ip", self.sender_ip), MakeField("b_sender_ip", self.b_sender_ip),
        MakeField("sender_email_md5", self.sender_email_md5), MakeField("urls", self.urls),
        MakeField("imq_signatures", self.imq_signatures),
        MakeField("categories", self.categories),
        MakeField("attachments_names_md5_summs", self.attachments_names_md5_summs),
        MakeField("kwy2requests", self.kwy2requests),
        MakeField("lua_strings", self.lua_strings));
  }

  SequenceOF<uint64_t> sender_ip;
  SequenceOF<uint64_t> b_sender_ip;
  RAW_MD5Signature sender_email_md5{};
  SequenceOF<String> urls;
  SequenceOF<CC_IMQSignature> imq_signatures;
  String categories;
  SequenceOF<RAW_MD5Signature> attachments_names_md5_summs;
  SequenceOF<CC_KWY2Request> kwy2requests;
  StringMapOF lua_strings;
};

class CC_Response : public Record<CC_Response> {
 public:
  explicit CC_Response(const ZAQAllocator* allocator = nullptr)
      : answer_strings(allocator), kwy2responses(allocator) {}

  const char* GetTypeName() const override;

  template <typename Self>
  static auto FieldsOf(Self& self) {
    return std::make_tuple(MakeField("answer_strings", self.answer_strings),
                           MakeField("kwy2responses", self.kwy2responses));
  }

  StringMapOF answer_strings;
  SequenceOF<CC_KWY2Response> kwy2responses;
};

class CC_Notify : public Record<CC_Notify> {
 public:
  explicit CC_Notify(const ZAQAllocator* allocator = nullptr)
      : sender_ip(allocator), b_sender_ip(allocator), system_os(allocator), rules(allocator),
        lua_notify_strings(allocator) {}

  const char* GetTypeName() const override;

  template <typename Self>
  static auto FieldsOf(Self& self) {
    return std::make_tuple(
        MakeField("sender_ip", self.sender_ip), MakeField("b_sender_ip", self.b_sender_ip),
        MakeField("status", self.status), MakeField("method", self.method),
        MakeField("rate", self.rate), MakeField("application_id", self.application_id),
        MakeField("application_version_maj", self.application_version_maj),
        MakeField("application_version_min", self.application_version_min),
        MakeField("application_version_build", self.application_version_build),
        MakeField("system_os", self.system_os), MakeField("rules", self.rules),
        MakeField("lua_notify_strings", self.lua_notify_strings));
  }

  SequenceOF<uint64_t> sender_ip;
  SequenceOF<uint64_t> b_sender_ip;
  uint64_t status = 0;
  uint64_t method = 0;
  int64_t rate = 0;
  uint64_t application_id = 0;
  uint64_t application_version_maj = 0;
  uint64_t application_version_min = 0;
  uint64_t application_version_build = 0;
  String system_os;
  SequenceOF<CC_ExecutedRule> rules;
  StringMapOF lua_notify_strings;
};

class CC_Packet
    : public ChoiceOf<CC_Packet, PayloadCheck::kNone, CC_Request, CC_Response, CC_Notify,
                      SequenceOF<CC_Request2Item>, SequenceOF<CC_Response2Item>,
                      SequenceOF<CC_Notify2Item>> {
 public:
  enum : int32_t {
    kRequest = 1,
    kResponse = 2,
    kNotify = 3,
    kRequest2 = 4,
    kResponse2 = 5,
    kNotify2 = 6,
  };
  static constexpr Alternative kAlternatives[] = {
      {kRequest, "request"},     {kResponse, "response"},   {kNotify, "notify"},
      {kRequest2, "request2"},   {kResponse2, "response2"}, {kNotify2, "notify2"},
  };

  explicit CC_Packet(const ZAQAllocator* allocator = nullptr) : ChoiceOf(allocator) {}

  const char* GetTypeName() const override;
};

}  // namespace vqn
