// The host's side of a session: the check requests of the three interface generations, the
// result records the session copies the engine's answers into, the parsed entities and the
// session interface itself. Records own their memory (framework strings and vectors).
// Results: 0x20000000 for success, 0xA0000000 | code for an error code of the engine.
#pragma once

#include <cstdint>

#include "zaq/obx/interfaces.h"
#include "zaq/obx/types.h"

// Defines the data and calls by which a host has a mail message checked by a session. A check
// starts with an envelope, a first chunk and parameters; further chunks follow while the session
// asks for them, and the outcome is then fetched by separate getters that fill records passed by
// reference. Envelopes and chunks only point at the host's memory, whereas result records hold
// their texts themselves. The three request generations differ in layout as well as content, so
// each has its own overloads and none may be cast to another.
struct ZaqAuthResults;  // the flat function's record (zaq/engine_api.h)

namespace zaq_engine {

using obx::types::string_t;
using obx::types::vector_t;
using ByteVector = vector_t<uint8_t>;

// One piece of the raw message.
struct DataChunk {
  // Counted by size, so the bytes may include NULs and need no terminator.
  const char* data;
  uint32_t size;
  uint32_t is_last;
};

struct LemmatizeRequestV1 {
  const char* text;
  uint8_t option_a;
  uint8_t option_b;
  uint8_t option_c;
};
// Has the same size as LemmatizeRequestV1, because option_d falls into that struct's tail padding.
// Size therefore cannot tell the two apart, and the older struct passed as this one would give an
// unset byte as option_d.
struct LemmatizeRequest {
  const char* text;
  uint8_t option_a;
  uint8_t option_b;
  uint8_t option_c;
  uint8_t option_d;
};

// What a host gives to session creation; both may be null.
struct SessionParams {
  obx::IAllocator* allocator;
  obx::IObject* resolver;
};

struct CheckOption {
  uint32_t id;
  uint32_t value;
};

// List components (each answering IZaqObxList), each may be null: user DNSBL zones, user
// SURBL zones, black and white IP addresses, black and white e-mail addresses, black and white
// phrases.
struct UserLists {
  // Position alone gives a list its role: 0 and 1 are the zone lists, then black precedes white in
  // each pair, so white IP addresses are at 3 and white phrases at 7. There is no initialiser, so
  // null has to be stored for an absent list.
  obx::IObject* lists[8];
};

struct CheckParams {
  uint8_t use_profiles = 0;
  uint8_t use_IMQ = 0;
  uint8_t use_content_filtration = 0;
  uint8_t use_SPF = 0;
  uint8_t use_DNS = 0;
  uint8_t use_SURBL = 0;
  uint8_t use_SURBL_default_list = 0;
  uint8_t use_DNSBL = 0;
  uint8_t use_DNSBL_default_list = 0;
  uint8_t use_ostrel = 0;
  uint8_t parse_plain_text = 0;
  uint8_t parse_html = 0;
  uint8_t parse_pdf = 0;
  uint8_t parse_msoffice = 0;
  uint8_t parse_rtf = 0;
  // Milliseconds here but seconds in CheckSettingsV1: 5 there corresponds to 5000 here. A
  // conversion in 32 bits wraps above 4294967 seconds.
  uint32_t DNS_timeout_in_ms = 0;
  uint32_t received_headers_limit = 0;
  uint32_t ips_offset = 0;
  uint32_t application_id = 0;
  uint32_t application_version_maj = 0;
  uint32_t application_version_min = 0;
  uint32_t application_version_build = 0;
  int32_t cloud_transport_type = 0;
  uint8_t use_cloud_verdict = 0;
  uint8_t use_cloud_notification = 0;
  uint32_t cloud_verdict_timeout_in_ms = 0;
  uint32_t check_timeout = 0;
  // The sense is inverted against the use_ flags: a default-constructed request has those off but
  // this verdict on.
  uint32_t mass_mail_disabled = 0;  // 0 switches the mass-mail verdict on
  vector_t<CheckOption> options;
  UserLists* user_lists = nullptr;
};

// The settings of the second generation, as CheckParamsV2 and CheckParamsV1 share them.
struct CheckSettingsV1 {
  uint8_t use_profiles = 0;
  uint8_t use_IMQ = 0;
  uint8_t use_content_filtration = 0;
  // From here the flag order departs from CheckParams, whose fourth byte is use_SPF. Convert field
  // by field, since a block copy would turn this flag into the SPF one.
  uint8_t use_cloud2_verdict = 0;
  uint8_t use_cloud2_notification = 0;
  uint8_t use_SPF = 0;
  uint8_t use_DNS = 0;
  uint8_t use_SURBL = 0;
  uint8_t use_SURBL_default_list = 0;
  uint8_t use_DNSBL = 0;
  uint8_t use_DNSBL_default_list = 0;
  uint8_t use_cloud1 = 0;
  uint8_t use_ostrel = 0;
  uint8_t parse_plain_text = 0;
  uint8_t parse_html = 0;
  uint8_t parse_pdf = 0;
  uint8_t parse_msoffice = 0;
  uint8_t parse_rtf = 0;
  uint32_t DNS_timeout_s = 0;
  uint32_t cloud2_timeout_s = 0;
  uint32_t cloud1_timeout_s = 0;
  uint32_t received_headers_limit = 0;
  uint32_t ips_offset = 0;
  uint32_t application_id = 0;
  uint32_t application_version_maj = 0;
  uint32_t application_version_min = 0;
  uint32_t application_version_build = 0;
};

// The shared settings take 56 bytes: 18 flags, 2 bytes of padding and nine 32-bit values. In
// CheckParamsV1 the options come right after them, here only after two more words, so the two
// types share nothing but the base.
struct CheckParamsV2 : CheckSettingsV1 {
  uint32_t check_timeout = 0;
  uint32_t mass_mail_disabled = 0;
  vector_t<CheckOption> options;
  UserLists* user_lists = nullptr;
};

struct CheckParamsV1 : CheckSettingsV1 {
  vector_t<CheckOption> options;
  UserLists* user_lists = nullptr;
};

struct Envelope {
  uint8_t family;  // 0 no address, 4 IPv4, 16 IPv6
  uint8_t mask;
  // Starts at offset 2, so copy the bytes out instead of reading them through a wider integer
  // pointer.
  uint8_t address[16];
  const char* client_name;
  const char* helo_name;
  const char* mail_from;
  const char* const* recipients;
  uint32_t recipients_count;
  const char* smtp_result_buffer;
  uint32_t smtp_result_size;
  const char* smtp_result_serialization_key;
};

// Has no family byte, so a conversion to Envelope must supply 4 itself.
struct EnvelopeV1 {
  uint8_t address[4];  // IPv4
  uint8_t mask;
  const char* client_name;
  const char* helo_name;
  const char* mail_from;
  const char* const* recipients;
  uint32_t recipients_count;
  const char* smtp_result_buffer;
  uint32_t smtp_result_size;
  const char* smtp_result_serialization_key;
};

struct SessionResult {
  int32_t status = 0;
  int32_t rate = 0;
  string_t method;
  vector_t<string_t> header_lines;
  vector_t<string_t> header_lists[4];
  vector_t<uint32_t> option_results;
  bool quarantine = false;
};

struct ExecutedRule {
  string_t rule;
  uint32_t weight = 0;
};

struct TaggedBlock {
  uint32_t tag = 0;
  uint8_t bytes[16] = {};
};

// Both texts are stored inline, so a term takes over 1 KB however short they are, and copying one
// allocates nothing.
struct MatchedTerm {
  uint16_t first_number = 0;
  uint16_t second_number = 0;
  uint8_t first_flag = 0;
  uint8_t second_flag = 0;
  char first_text[512] = {};
  uint32_t first_value = 0;
  uint64_t second_value = 0;
  uint64_t third_value = 0;
  uint64_t fourth_value = 0;
  char second_text[512] = {};
  uint32_t fifth_value = 0;
};

struct CategoryTerm {
  uint32_t category_id = 0;
  string_t category_name;
  // Widen the high half before shifting: the number is (uint64_t(value[1]) << 32) | value[0], so
  // {1, 2} stands for 0x200000001.
  uint32_t value[2] = {};  // low half first
  uint32_t term_number = 0;
  string_t term_text;
};

struct Digest {
  uint8_t bytes[16] = {};
};

struct ServiceResult {
  uint32_t category = 0;
  ByteVector image_sample;
  uint32_t image_sample_type = 0;
  uint32_t register98 = 0;
  vector_t<ExecutedRule> executed_rules;
  vector_t<TaggedBlock> tagged_blocks;
  vector_t<MatchedTerm> first_matched_terms;
  vector_t<MatchedTerm> second_matched_terms;
  vector_t<CategoryTerm> category_terms;
  vector_t<Digest> term_digests;
  string_t category_text;
};

struct PartImageSignature {
  ByteVector text;
  uint32_t type = 0;
};

struct MimePartInfo {
  vector_t<PartImageSignature> image_signatures;
  ByteVector filtration_text;
  ByteVector body;
  vector_t<MatchedTerm> matched_terms;
  vector_t<CategoryTerm> category_terms;
  vector_t<uint32_t> image_words;
  uint32_t content_type = 0;
  uint32_t content_subtype = 0;
  string_t file_name;
  string_t content_type_text;
  string_t content_subtype_text;
  uint32_t first_filtration_value = 0;
  uint32_t second_filtration_value = 0;
};

struct MimeInfo {
  uint32_t body_size = 0;
  uint32_t text_size = 0;
  uint32_t image_statistics[18] = {};
  ByteVector subject;
  vector_t<string_t> urls;
  vector_t<MimePartInfo> parts;
};

struct Kwy2Info {
  vector_t<uint32_t> first_values;
  vector_t<uint32_t> second_values;
  uint32_t summary_words[4] = {};
  uint16_t summary_numbers[3] = {};
  uint8_t summary_flags[2] = {};
  uint32_t summary_value = 0;
};

namespace zaq_engine558 {

// Declares no id of its own, so IParsedEntity::iid is the inherited 0 and a query with it asks for
// the plain IObject part. Entities are reached through the iterator's Next instead.
class IParsedEntity : public obx::IObject {
 public:
  virtual obx::result_t GetParsedDataUrlInfo(vector_t<MimePartInfo>& out) = 0;  // 3
  virtual obx::result_t GetParsedMimeInfo(vector_t<MimePartInfo>& out) = 0;     // 4
  virtual obx::result_t GetKWY2Info(vector_t<Kwy2Info>& out) = 0;               // 5

 protected:
  ~IParsedEntity() = default;
};

class IParsedEntityIterator : public obx::IObject {
 public:
  virtual obx::result_t Next(IParsedEntity** out) = 0;  // 3
  virtual obx::result_t Reset() = 0;                    // 4

 protected:
  ~IParsedEntityIterator() = default;
};

}  // namespace zaq_engine558

// An incomplete type is enough for the reference parameter below, but code that creates or
// destroys such a vector needs the full definition.
struct ParsedDomains;

// The session interface chain: every version extends the one before, so one table serves
// the eight ids of kSessionIids.
class IZAQSession : public obx::IObject {
 public:
  static constexpr obx::iid_t iid = 0xD49AA634;
  // Test results with Succeeded, not against kOk: success is 0x20000000, which is non-zero, while
  // engine code 5 arrives as 0xA0000005 with the top bit set.
  virtual obx::result_t Check(const EnvelopeV1* envelope, const DataChunk* chunk,
                              const CheckParamsV1* params) = 0;                              // 3
  // Takes only a chunk, so the envelope and parameters are those of the Check that began the
  // message.
  virtual obx::result_t CheckNext(const DataChunk* chunk) = 0;                               // 4
  virtual obx::result_t IsCheckNextNeeded(bool* out) = 0;                                    // 5
  // Brings no message or envelope and so depends on an earlier Check. A literal nullptr is
  // ambiguous among the three Recheck overloads.
  virtual obx::result_t Recheck(const CheckParamsV1* params) = 0;                            // 6
  virtual obx::result_t GetResult(SessionResult& out) = 0;                                   // 7
  // Newer parameters but still the old envelope, so IPv6 senders can be passed only through slot
  // 14.
  virtual obx::result_t Check(const EnvelopeV1* envelope, const DataChunk* chunk,
                              const CheckParamsV2* params) = 0;                              // 8
  virtual obx::result_t Recheck(const CheckParamsV2* params) = 0;                            // 9
  virtual obx::result_t SrvGetResult(ServiceResult& out) = 0;                                // 10
  virtual obx::result_t SrvGetMIMEInfoFromLastCheck(MimeInfo& out) = 0;                      // 11
  virtual obx::result_t SrvGetMIMEInfoFromMIME(const char* message, uint32_t size,
                                               MimeInfo& out) = 0;                           // 12
  virtual obx::result_t SrvTermlikeLemmatizeText(const LemmatizeRequestV1* request,
                                                 int language, ByteVector& out) = 0;         // 13
  virtual obx::result_t Check(const Envelope* envelope, const DataChunk* chunk,
                              const CheckParams* params) = 0;                                // 14
  virtual obx::result_t Recheck(const CheckParams* params) = 0;                              // 15
  virtual obx::result_t SrvTermlikeLemmatizeText(const LemmatizeRequest* request, int language,
                                                 ByteVector& out) = 0;                       // 16
  virtual obx::result_t GetParsedEntitiesIterator(
      const char* message, uint32_t size, zaq_engine558::IParsedEntityIterator** out) = 0;  // 17
  virtual obx::result_t GetParsedEntitiesIterator(
      zaq_engine558::IParsedEntityIterator** out) = 0;                                       // 18
  virtual obx::result_t SetSpamProbability(unsigned char probability, const uint32_t* ids,
                                           uint64_t count) = 0;                              // 19
  virtual obx::result_t GetLuaState(void** out) = 0;                                         // 20
  virtual obx::result_t GetParsedDomainsFromLastCheck(vector_t<ParsedDomains>& out) = 0;     // 21
  virtual obx::result_t GetAuthResultsFromLastCheck(ZaqAuthResults& results) = 0;            // 22
  virtual obx::result_t GetLuaStatisticsInfoFromLastCheck(string_t& out) = 0;                // 23

 protected:
  // Protected and non-virtual: deleting through the interface does not compile, which leaves
  // Release to end the lifetime, and no table slot is used. A virtual destructor would change the
  // table layout.
  ~IZAQSession() = default;
};

// The leading 0 is IObject's id, and the second entry repeats IZAQSession::iid, so those two must
// change together. As one table answers all eight ids, new methods may only be appended after slot
// 23; inserting one would shift the calls of hosts built against earlier versions.
inline constexpr obx::iid_t kSessionIids[] = {0,          0xD49AA634, 0xCAE4AC73, 0xEFB03E40,
                                              0x1918ADDA, 0xE41842A0, 0x372E7F4B, 0x66F963A0};

}  // namespace zaq_engine
