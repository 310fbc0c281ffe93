// ZAQMsgCheckContext: the per-message object the rule program works on. It joins the four
// check contexts and adds the message reading operations, attributes, registers, headers and
// rule bookkeeping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "engine/core/context/check_bases.h"
#include "engine/core/context/message_attributes.h"
#include "engine/core/context/message_registers.h"
#include "engine/content/result_headers.h"
#include "engine/core/context/service_check_context.h"
#include "engine/content/model/content_interpreter.h"
#include "foundation/containers/unique_strings_buffer.h"
#include "foundation/core/memory.h"

struct lua_State;
struct LuaChunk;
struct ZAQBWLists;
namespace lists {
class ZAQDNSBLListImpl;
class ZAQPhraseListImpl;
class ZAQIPListImpl;
class ZAQEMailListImpl;
}  // namespace lists
namespace autox {
class ISearcher;
}
class ZAQCloudTransportClient;
struct ZAQCloudTransportCallbacks;

// Message attribute set to 1 when the parser's size cap cut the message.
inline constexpr char kMessageCutAttribute[] = "message_cut";
class MimeEntity;
class ParametrizedField;

// What the rules iterate content entities with (slot 25).
class ContentEntityIterator {
 public:
  virtual ~ContentEntityIterator() = default;
  virtual IContentEntity* GetNext() = 0;
  virtual void Reset() = 0;
};

// A content entity as the rules see it: the original header block without conversion.
class ContentEntityEx : public IContentEntity {
 public:
  explicit ContentEntityEx(ContentEntity* entity) : m_entity(entity) {}
  const char* get_original_headers(uint64_t* length) override;
  const unsigned char* get_original_body(uint64_t* length) override {
    return m_entity->get_original_body(length);
  }
  const char* get_cf_body(uint64_t* length) override { return m_entity->get_cf_body(length); }
  const char* get_saved_cf_body(uint64_t* length) override {
    return m_entity->get_saved_cf_body(length);
  }
  ContentEntity* entity() const { return m_entity; }

 private:
  ContentEntity* m_entity;
};

class ContentEntityIteratorImpl : public ContentEntityIterator {
 public:
  ContentEntityIteratorImpl(const ZAQAllocator* allocator, ContentInterpreter* interpreter);
  ~ContentEntityIteratorImpl() override;
  ContentEntityIteratorImpl(const ContentEntityIteratorImpl&) = delete;
  ContentEntityIteratorImpl& operator=(const ContentEntityIteratorImpl&) = delete;
  // Throws ZAQErrorException when the wrapper list cannot grow.
  IContentEntity* GetNext() override;
  // Rewinds; the wrappers handed out stay valid until the iterator is destroyed.
  void Reset() override;
  size_t handed_out() const { return m_wrappers.size(); }

 private:
  const ZAQAllocator* m_allocator;
  ContentInterpreter* m_interpreter;
  ContentEntity* m_current = nullptr;
  size_t m_position = 0;
  std::vector<ContentEntityEx*, StdAllocator<ContentEntityEx*>> m_wrappers;
  // The wrapper of each entity, so that a message of many parts costs no search per part;
  // made once a walk leaves the order of the list.
  std::unordered_map<ContentEntity*, ContentEntityEx*, std::hash<ContentEntity*>,
                     std::equal_to<ContentEntity*>,
                     StdAllocator<std::pair<ContentEntity* const, ContentEntityEx*>>>
      m_by_entity;
  bool m_by_entity_made = false;
};

// The selected client address.
struct ClientAddress {
  uint8_t kind = 0;  // 0 none, 4 IPv4, 16 IPv6
  ZAQIPAddress v4{};
  uint8_t v6[16] = {};
};

// What the user-list operations of a message found: phrases with their weights, e-mail
// matches with 0. A session keeps one set from message to message; each context clears it.
struct UserListFinds {
  // Throws ZAQErrorException when the tables cannot be had.
  explicit UserListFinds(const ZAQAllocator* allocator);
  UniqueStringsBuffer black_phrases;
  UniqueStringsBuffer white_phrases;
  UniqueStringsBuffer black_emails;
  UniqueStringsBuffer white_emails;
};

// The inputs of a message check context, in the order the session passes them.
struct MsgCheckInputs {
  ContentInterpreter* interpreter = nullptr;
  const void* option_strings = nullptr;   // the database's option-string provider
  void* database_aux = nullptr;           // kept, not read
  const ZAQEnvelope* envelope = nullptr;
  const ZAQCheckConfig* config = nullptr;
  ZAQBWLists* lists = nullptr;
  const MergedOption* options = nullptr;
  size_t option_count = 0;
  const char16_t* first_map_path = nullptr;  // the loader context's first hash-lookup map
  Kwy2Client* kwy2_session = nullptr;         // the session's version-2 client record
  content_filter* filter = nullptr;
  IMQBase* image_base = nullptr;
  const ZAQCheckCallbacks* callbacks = nullptr;
  dns_checker* dns_source = nullptr;  // the Lua session's checker, copied for the queries
  lua_State* lua = nullptr;
  OstrelSessionContext* ostrel = nullptr;
  LoaderContext* loader_context = nullptr;
  void* local_store = nullptr;
  void* image_library = nullptr;
  Hostseek::IResolver* async_resolver = nullptr;  // for the SPF checker
  autox::ISearcher* shingles_searcher = nullptr;
  uspoofing::Checker* spoof_checker = nullptr;
  // Loads and runs one named chunk in the Lua state through the Lua session (its loader and
  // time limit): 0 or a code. Without it the cloud bases' rule chunks cannot be run.
  uint32_t (*add_buffer_to_lua)(void* lua_session, const LuaChunk& buffer, const char* name) = nullptr;
  void* lua_session = nullptr;
  // The attributes of config alone, made once for it (may be null): copied, not set anew.
  const MessageAttributes* config_attributes = nullptr;
  // config_attributes holds the attributes of options as well: they are copied, not set.
  bool options_in_config_attributes = false;
  // config_attributes holds the attributes SetEnvelopeAttributes sets from this envelope and
  // loader context as well (after those of options): they are copied, not set.
  bool envelope_in_config_attributes = false;
  // config_attributes holds the four attributes SetVersionAttributes sets for this loader
  // context as well (after those of options).
  bool versions_in_config_attributes = false;
  // Where the context's own short-lived blocks (headers, attributes, addresses, names) go:
  // an arena dropped after the context. Null: the callbacks' allocator.
  const ZAQAllocator* arena = nullptr;
  // The session's user-list finds (null: the context makes its own).
  UserListFinds* finds = nullptr;
  // The session's attribute store, emptied for this message (null: the context makes its own).
  MessageAttributes* attributes = nullptr;
};

// The image statistics of a message, in the order the service result reports them.
struct ImageStatistics {
  uint32_t jpeg_count;
  uint32_t png_count;
  uint32_t gif_count;
  uint32_t widest_width;
  uint32_t widest_height;
  uint32_t corrupted_count;
  uint32_t frame_count;
  uint32_t text_frame_count;
  uint32_t processed_frame_count;
  uint32_t all_symbols;
  uint32_t all_words;
  uint32_t all_lines;
  uint32_t best_symbols;
  uint32_t best_words;
  uint32_t best_lines;
  uint32_t best_width;
  uint32_t best_text_percentage;
  uint32_t best_height;
};
static_assert(sizeof(ImageStatistics) == 18 * 4);

class ZAQMsgCheckContext final : public KWYCheckContext,
                                 public IMQCheckContext,
                                 public DNSCheckContext,
                                 public CFLibCheckContext,
                                 private MessageSizeSource {
 public:
  explicit ZAQMsgCheckContext(const MsgCheckInputs& in);
  ~ZAQMsgCheckContext() override;

  uint32_t status() const { return m_status; }

  // InterpreterAPI operations of the context itself.
  bool SetAttribute(const char* name, const char* value) override;
  const char* GetAttribute(const char* name) override;
  bool DelAttribute(const char* name) override;
  void DelAllAttributes() override;
  int32_t GetRegister(uint32_t index) override { return m_registers.GetRegister(index); }
  bool SetRegister(uint32_t index, int32_t value) override {
    return m_registers.SetRegister(index, value);
  }
  bool AddRegister(uint32_t index, int32_t delta) override {
    return m_registers.AddRegister(index, delta);
  }
  int32_t GetRate() override { return m_registers.GetRate(); }
  // The parser's size cap cut the message: the rules saw its first part only.
  bool message_cut() const { return m_message_cut; }
  bool SetRate(int32_t rate) override { return m_registers.SetRate(rate); }
  bool AddRate(int32_t delta) override { return m_registers.AddRate(delta); }
  const char* GetPrologRAW(size_t* length) override;
  const char* GetEpilogRAW(size_t* length) override;
  const char* GetSubjectUTF8(size_t* length) override;
  const char* GetHeadersRAW(size_t* length) override;
  size_t GetMsgSize() override;
  size_t GetMsgBodySize() override;
  void MsgUrlsIteratorStart(bool distinct = true) override;
  size_t GetMsgUrlsCount() override;
  size_t GetMsgUrlsCountWithoutDups() override;
  const char* GetMsgUrl(size_t* length) override;
  void MsgPartsIteratorStart(int32_t type) override;
  const char* GetMsgPartData(size_t* length) override;
  const void* GetMsgPartCFResult(size_t* length) override;
  const mime::Attachment* GetMsgPartAttachment() override;
  Features::IHtmlFeaturesReader* GetHtmlFeatures() override;
  ContentEntityIterator* GetCEIterator() override;
  int32_t GetCategoryIDFromMsgPartData(const void* cf_result, int32_t index) override;
  void NoteCFResultGiven(const void* result);
  ZAQHeaders* GetHeaders(int32_t entity_index) override;
  ReceivedIterator GetReceivedIterator() override;
  int32_t CallIMQ() override;
  // Hooks of the filtration and image contexts.
  int32_t RunFilter() override;
  int32_t UpdateOstrelBases() override;
  bool IsIPLocalOrZero() override;
  int32_t KWYPrepareChecksums() override;
  // Hooks of the hash-lookup context.
  int32_t KWYPrepareChecksums2() override;
  int32_t FillKwy2Attr(Kwy2AttrRecord* attributes) override;
  const ZAQEnvelope* GetEnvelope() override { return m_envelope; }
  int32_t CheckQuarantineCRC(uint32_t crc) override;
  int32_t DNSChecker_SPFResult() override { return -1; }
  bool IPInUserBlackIPList() override;
  bool IPInUserWhiteIPList() override;
  bool EmailInUserBlackEmailList(const char* address) override;
  bool EmailInUserWhiteEmailList(const char* address) override;
  int32_t UserBlackPhrasesFoundInTextRate() override;
  bool UserBlackPhrasesFoundInText() override;
  int32_t UserWhitePhrasesFoundInTextRate() override;
  bool UserWhitePhrasesFoundInText() override;
  int32_t CloudSetRequestString(const char* key, const char* value) override;
  int32_t SendToCloud(uint32_t seconds = 0) override;
  int32_t CloudGetAnswer1(int32_t* answer) override;
  const char* CloudGetAnswerString(const char* key) override;
  int32_t CloudGetKWY2Result() override;
  int32_t CloudSendNotify(uint32_t status, uint32_t method, int32_t rate) override;
  int32_t CloudSetNotifyString(const char* key, const char* value) override;
  void Logger(uint32_t level, const char* text) override;
  int32_t AddExecutedRule(const char* rule_id, int32_t weight) override;
  double CheckLocalBase() override;
  int32_t InitVondrelRules() override;
  int32_t SaveDocumentStatistics(const char* statistics) override;
  uspoofing::Checker* GetSpoofChecker() override { return m_spoof_checker; }

  // DNSCheckContext hooks.
  int32_t SetIpFromResolvedName(const char* name) override;
  int32_t FillDNSCheckerRuntimeInfo() override;
  int32_t SetDNSCheckerRuntimeInfo(dns_checker* checker) override;
  bool HasDNSWork() override { return IsParsed(); }

  // Own operations.
  virtual uint32_t Reconfigure(ZAQBWLists* lists);
  // A fresh user DNS checker from the lists' DNSBL and SURBL zones.
  uint32_t CreateDnsCheckerContext(const ZAQBWLists* lists);
  virtual uint32_t ResetForRecheck(const MergedOption* options, size_t option_count,
                                   const ZAQCheckConfig* config, ZAQBWLists* lists);
  virtual uint32_t SetOptionsAttributes(const MergedOption* options, size_t count);
  virtual uint32_t SetEnvelopeAttributes();
  virtual bool SetCheckConfigAttributes();
  virtual uint32_t SetSmtpAnalyzerFlags();
  virtual bool SetAttributeUnsigned(const char* name, uint32_t value);
  virtual bool SetAttributeSigned(const char* name, int32_t value);
  virtual const char* GetAttachmentFileName(int32_t n);
  virtual int32_t GetPartBodyOffset(int32_t n);
  virtual LoaderContext* GetLoaderContext() { return m_loader_context; }

  // Sums the image data items into the image statistics and sets their attributes; 0.
  uint32_t SetIMQAttributes();
  const ImageStatistics& image_statistics() const { return m_image_statistics; }

  // The rule program's "ext_SafeUrl": the part of the URL to send, as start and end offsets;
  // 0, or 29 after a logged failure. The length is not used.
  virtual int32_t LUA_SafeUrl(const char* url, size_t length, int32_t* first, int32_t* second);
  // The rule program's "ext_GetConfigParameter"; 0, or 29 (also for a nil answer).
  virtual int32_t LUA_GetConfigParameter(const char* name, int32_t* out);
  ZAQCloudTransportClient* cloud_client() const { return m_cloud_client; }

  // Up to four addresses from the rules' iterator ("initKwyIpsIterator", "getIpsForKwyCount",
  // "nextReceivedIpForKwy"), zeroed first; their number in count. 0, the code of a
  // ZAQErrorException, or 29.
  virtual int32_t GetKwyIps(ZAQIPAddress* records, uint32_t* count);
  // The first of them, zero when there is none.
  virtual int32_t GetKwyIp(ZAQIPAddress* record);

  // Extracts the Received addresses and selects the client address; 0 or a code.
  uint32_t GetIPS();

  // For the session and tests.
  const ZAQCheckConfig* config() const { return m_config; }
  // The configuration of a description of the message (no rules run under it).
  void SetDescriptionConfig(const ZAQCheckConfig& config);
  const ServiceCheckContext& executed_rules() const { return m_executed; }
  MessageAttributes& attributes() { return m_attributes; }
  ZAQFullHeaders& full_headers() { return m_headers; }
  const ClientAddress& client_address() const { return m_client; }
  // The packed {4 address bytes; shift} records.
  const uint8_t* received_ips() const { return m_ips.data(); }
  uint32_t received_ip_count() const { return m_ip_count; }
  const std::vector<uint8_t, StdAllocator<uint8_t>>& received_ipv6() const { return m_ips6; }
  int32_t attachment_count() const { return m_attachment_count; }
  size_t file_name_count() const { return m_name_offsets.size(); }
  const char* document_statistics() const { return m_statistics; }
  lua_State* lua_state() const { return m_lua; }

  // The check's user lists behind their handles; null without lists or without that kind.
  lists::ZAQPhraseListImpl* GetUserBlackPhraseList() const;
  lists::ZAQPhraseListImpl* GetUserWhitePhraseList() const;
  lists::ZAQEMailListImpl* GetUserBlackEmailList() const;
  lists::ZAQEMailListImpl* GetUserWhiteEmailList() const;
  lists::ZAQIPListImpl* GetUserBlackIPList() const;
  lists::ZAQIPListImpl* GetUserWhiteIPList() const;
  lists::ZAQDNSBLListImpl* GetUserDNSBLList() const;
  lists::ZAQDNSBLListImpl* GetUserSURBLList() const;
  // What the user-list operations found since the last Reconfigure: phrases with their
  // weights, e-mail matches (domain part or lower-cased address) with 0.
  const UniqueStringsBuffer& user_black_phrases() const { return m_black_phrases_found; }
  const UniqueStringsBuffer& user_white_phrases() const { return m_white_phrases_found; }
  const UniqueStringsBuffer& user_black_emails() const { return m_black_emails_found; }
  const UniqueStringsBuffer& user_white_emails() const { return m_white_emails_found; }

 private:
  // MessageSizeSource; its two sizes are the InterpreterAPI operations of the same names.
  bool IsParsed() override;

  uint32_t AddMimeData();
  uint32_t AddFilenameFromParam(ParametrizedField* field, const char* name);
  uint32_t AddFilename(const char* bytes, size_t length_with_nul);
  void ReadMinLongShinglesCount();
  int32_t PhrasesFoundInTextRate(lists::ZAQPhraseListImpl* list, UniqueStringsBuffer* found);
  bool EmailInUserList(lists::ZAQEMailListImpl* list, const char* address,
                       UniqueStringsBuffer* found, const char* operation);
  bool IPInUserList(const lists::ZAQIPListImpl* list);
  // One cloud base's rule chunk run in the Lua state: 0 or a code.
  uint32_t AddOstrelRules(unsigned kind, const char* chunk_name);
  // The cloud operations' preconditions: 0, or 30 after the log line of the first that fails.
  int32_t CloudPreconditions(const char* operation, bool notification);
  // A fresh transport client when the configuration asks for one; 0 or 3.
  uint32_t MakeCloudClient();

  uint32_t m_status = 0;
  // What lives only as long as the context is allocated here.
  const ZAQAllocator* m_arena;
  const void* m_option_strings;
  void* m_database_aux;
  const ZAQEnvelope* m_envelope;
  ZAQBWLists* m_lists = nullptr;
  lua_State* m_lua;
  OstrelSessionContext* m_ostrel;
  void* m_local_store;
  uspoofing::Checker* m_spoof_checker;
  ZAQCheckConfig* m_config = nullptr;  // m_config_copy once the context has a configuration
  ZAQCheckConfig m_config_copy{};
  bool m_cloud_sent = false;
  bool m_message_cut = false;
  // Present only for the transport type 1.
  ZAQCloudTransportClient* m_cloud_client = nullptr;
  const ZAQCloudTransportCallbacks* m_cloud_callbacks;

  std::vector<uint8_t, StdAllocator<uint8_t>> m_ips;
  uint32_t m_ip_count = 0;
  // The IPv6 Received addresses, 16 bytes each, for the DNS block lists.
  std::vector<uint8_t, StdAllocator<uint8_t>> m_ips6;
  ClientAddress m_client;

  int32_t m_attachment_count = 0;
  std::vector<char, StdAllocator<char>> m_name_pool;
  std::vector<uint32_t, StdAllocator<uint32_t>> m_name_offsets;
  std::vector<int32_t, StdAllocator<int32_t>> m_body_offsets;
  // The filtration results handed to the rules in this message: the only pointers that
  // GetCategoryIDFromMsgPartData reads.
  std::vector<const void*, StdAllocator<const void*>> m_cf_results_given;

  ServiceCheckContext m_executed;
  ContentEntity* m_current_part = nullptr;
  ContentEntity* m_next_part = nullptr;
  int32_t m_part_kind = 0;

  MessageRegisters m_registers;
  // The session's attribute store, or the context's own.
  struct AttributesHolder {
    MessageAttributes* attributes;
    const ZAQAllocator* owner;  // null when the store is the session's
    bool copied = false;        // the store took every attribute of copy_from
    // Throws ZAQErrorException 3 when the store cannot be had or emptied. copy_from (may be
    // null) is copied into the emptied store when it can be.
    AttributesHolder(MessageAttributes* given, const ZAQAllocator* allocator,
                     const MessageRegisters* registers, MessageSizeSource* sizes,
                     const MessageAttributes* copy_from);
    ~AttributesHolder();
    AttributesHolder(const AttributesHolder&) = delete;
    AttributesHolder& operator=(const AttributesHolder&) = delete;
  } m_attributes_holder;
  MessageAttributes& m_attributes;
  ZAQFullHeaders m_headers;
  char* m_statistics = nullptr;
  ContentEntityIteratorImpl* m_ce_iterator = nullptr;
  // The URL host names of the DNS runtime information, read only by their lengths: not zeroed.
  char m_dns_names[10240];

  bool m_ostrel_updated = false;
  bool m_category_set = false;
  ImageStatistics m_image_statistics{};

  // The session's finds, or the context's own.
  struct FindsHolder {
    UserListFinds* finds;
    const ZAQAllocator* owner;  // null when the finds are the session's
    FindsHolder(UserListFinds* given, const ZAQAllocator* allocator);
    ~FindsHolder();
    FindsHolder(const FindsHolder&) = delete;
    FindsHolder& operator=(const FindsHolder&) = delete;
  } m_finds;
  UniqueStringsBuffer& m_black_phrases_found;
  UniqueStringsBuffer& m_white_phrases_found;
  UniqueStringsBuffer& m_black_emails_found;
  UniqueStringsBuffer& m_white_emails_found;
  uint32_t (*m_add_buffer_to_lua)(void*, const LuaChunk&, const char*);
  void* m_lua_session;
};
