// The engine library's interface object, registered in the loader context under
// kInterfaceIdEngine, and the records that cross it. Callers index the operations by slot, so
// the order below is fixed: 0 destructor, 1 GetAllocator, 2 SetLogLevel (from the bases), then
// 3 to 69. No operation lets an exception out; each answers a code of the error table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zaq/allocator.h"
#include "zaq/check_callbacks.h"
#include "zaq/check_config.h"
#include "zaq/engine_results.h"
#include "zaq/envelope.h"
#include "zaq/interface.h"
#include "zaq/loader.h"

struct lua_State;
struct KWY2_shingles;
struct shingles;
class ContentEntity;

// The objects behind handles: 0 destructor, 1 GetAllocator, 2 SetLogLevel, 3 Get (the wrapped
// object); the ContextHolder part gives the loader context the object was made in.
template <typename T>
class AbstractEngineType : public AbstractInterfaceImpl {
 public:
  using AbstractInterfaceImpl::AbstractInterfaceImpl;
  ~AbstractEngineType() override = default;
  virtual T* Get() = 0;
};

extern "C" {

// Handles: a cell holding one pointer to an engine object. The cell of a database handle is
// the caller's; the engine fills and clears its object.
struct ZAQSessionImpl {
  AbstractInterfaceImpl* object;
};
struct ZAQDataBaseImpl {
  AbstractInterfaceImpl* object;
};
// List handles: cells made and freed by the engine's list operations.
struct ZAQDNSBLListImpl_ {
  AbstractInterfaceImpl* object;
};
struct ZAQPhraseListImpl_ {
  AbstractInterfaceImpl* object;
};
struct ZAQIPListImpl_ {
  AbstractInterfaceImpl* object;
};
struct ZAQEMailListImpl_ {
  AbstractInterfaceImpl* object;
};

// The user lists of one check; each handle may be null.
struct ZAQBWLists {
  ZAQDNSBLListImpl_* dnsbl;
  ZAQDNSBLListImpl_* surbl;
  ZAQIPListImpl_* black_ip;
  ZAQIPListImpl_* white_ip;
  ZAQEMailListImpl_* black_email;
  ZAQEMailListImpl_* white_email;
  ZAQPhraseListImpl_* black_phrase;
  ZAQPhraseListImpl_* white_phrase;
};

// One filter option of a rule database's catalogue; owned by the database.
struct ZAQFilterOption {
  int32_t id;
  char* key;
  int32_t default_value;
  int32_t min;
  int32_t max;
  char* default_str;
};
struct ZAQFilterOptions {
  ZAQFilterOption* entries;
  uint32_t count;
};

// The option list of one check.
struct ZAQFilterCheckOption {
  int32_t id;
  int32_t value;
};
struct ZAQFilterCheckOptions {
  ZAQFilterCheckOption* pairs;
  uint32_t count;
};

struct ZAQDataBaseInfo {
  uint64_t timestamp;  // seconds since 1970
};

// The verdict of the last check; everything in it is the session's.
struct ZAQCheckResult {
  int32_t status;  // -1 while no verdict is built, -10 for an unknown register value
  int32_t rate;
  char* method;
  char** lines;  // the result header lines
  uint32_t line_count;
  char** white_phrases;
  uint32_t white_phrase_count;
  char** black_phrases;
  uint32_t black_phrase_count;
  char** white_emails;
  uint32_t white_email_count;
  char** black_emails;
  uint32_t black_email_count;
  uint32_t* option_results;
  uint32_t option_result_count;
  int32_t quarantine;
};

// An image signature as text; also the argument of CompareSignatures.
struct ZAQImageSample {
  char* text;
  uint64_t length;
  int32_t type;
};

struct ZAQExecutedRule {
  char* rule_id;  // the message check context's text
  int32_t weight;
};

#pragma pack(push, 1)
struct ZAQKwyChecksum {
  int32_t type;
  uint8_t checksum[16];
};
#pragma pack(pop)

// A copy of the first eight words of a matched-term record; words 1 and 6 are texts copied
// for the session.
struct ZAQTermHit {
  uint64_t words[8];
};

struct ZAQWorkedTerm {
  uint16_t category_id;
  char* category_name;
  uint64_t hit_value;
  uint16_t term_id;
  char* term_text;
};

// The service result of the last check; the session's.
struct ZAQSrvCheckResult {
  int32_t category;
  ZAQImageSample* image_sample;
  int32_t register98;
  ZAQExecutedRule* executed_rules;
  uint32_t executed_rule_count;
  ZAQKwyChecksum* checksums;
  uint32_t checksum_count;
  char* category_text;
  ZAQTermHit* recent_terms;
  uint32_t recent_term_count;
  ZAQTermHit* outside_terms;
  uint32_t outside_term_count;
  ZAQWorkedTerm* worked_terms;
  uint8_t (*worked_term_digests)[16];
  uint32_t worked_term_count;
  lua_State* lua;  // the session's rule state
};

// The description of one part of a message. Image signatures, the two bodies, the matched
// terms and the category hits are the record's, freed by FreeMimePartsInfo through the
// allocator given there; the shingle records and the texts are the session's, valid until
// its next message or description.
struct ZAQSrvMIMEPartInfo {
  ZAQImageSample* image_signatures;
  uint64_t image_signature_count;
  char* saved_cf_body;
  uint64_t saved_cf_body_length;
  char* body;  // decoded; for a data: URL part its payload
  uint64_t body_length;
  ZAQTermHit* matched_terms;
  uint64_t matched_term_count;
  ZAQWorkedTerm* category_hits;  // term_text null when the filtration cannot look it up
  uint64_t category_hit_count;
  KWY2_shingles* kwy2_shingles;  // the built shingle request of this part, or null
  shingles* kwy2_short_shingles;
  int32_t content_type;
  int32_t content_subtype;
  const char* text;  // the part's text in UTF-8
  uint64_t text_length;
  const char* content_type_text;
  const char* content_subtype_text;
  uint64_t kwy2_reply;  // the word after the entity in the shingle request, 0 without one
  int32_t cf_values[2];  // of the part's filtration result, 65535 each without one
};

// The description of a message; the session's, valid until its next description.
struct ZAQSrvMIMEInfo {
  uint64_t body_size;
  uint64_t total_text_size;
  uint32_t jpg_count;
  uint32_t png_count;
  uint32_t gif_count;
  uint32_t most_wide_img_width;
  uint32_t most_wide_img_height;
  uint32_t corrupted_image_count;
  uint32_t frame_count;
  uint32_t text_frame_count;
  uint32_t processed_frames_count;
  uint32_t all_frames_symbols_count;
  uint32_t all_frames_words_count;
  uint32_t all_frames_lines_count;
  uint32_t best_frame_symbols_count;
  uint32_t best_frame_words_count;
  uint32_t best_frame_lines_count;
  uint32_t best_frame_width;
  uint32_t best_frame_text_percentage;
  uint32_t best_frame_height;
  char* subject;  // UTF-8
  uint64_t subject_length;
  char** urls;  // without duplicates, in the order the message gives them
  uint64_t url_count;
  uint64_t part_count;
  ZAQSrvMIMEPartInfo* parts;
  ZAQSrvMIMEPartInfo* main_text_part;  // an element of parts, or null
};

}  // extern "C"

static_assert(sizeof(ZAQImageSample) == 24);
static_assert(sizeof(ZAQWorkedTerm) == 40);
static_assert(sizeof(ZAQTermHit) == 64);
static_assert(offsetof(ZAQSrvMIMEPartInfo, kwy2_shingles) == 80);
static_assert(offsetof(ZAQSrvMIMEPartInfo, content_type) == 96);
static_assert(offsetof(ZAQSrvMIMEPartInfo, kwy2_reply) == 136);
static_assert(sizeof(ZAQSrvMIMEPartInfo) == 152);
static_assert(offsetof(ZAQSrvMIMEInfo, subject) == 88);
static_assert(sizeof(ZAQSrvMIMEInfo) == 144);
static_assert(sizeof(ZAQKwyChecksum) == 20);
static_assert(sizeof(ZAQFilterOption) == 40);
static_assert(sizeof(ZAQFilterCheckOption) == 8);
static_assert(sizeof(ZAQBWLists) == 64);
static_assert(offsetof(ZAQCheckResult, method) == 8);
static_assert(offsetof(ZAQCheckResult, quarantine) == 108);

class EngineInterface : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;
  ~EngineInterface() override = default;

  // 3: the running engine's version, the highest of the registered interfaces; build_date may
  // be null. Always 0.
  virtual uint32_t GetVersion(uint32_t* major, uint32_t* minor, uint32_t* crfix, uint32_t* build,
                              const char** build_date) = 0;
  virtual uint32_t GetPluginsVersion(const char** out) = 0;  // 4
  virtual uint32_t SessionCreate(const ZAQDataBaseImpl* database,
                                 const ZAQCheckCallbacks* callbacks,
                                 ZAQSessionImpl** out) = 0;  // 5
  virtual uint32_t SessionDestroy(ZAQSessionImpl* session) = 0;  // 6
  virtual uint32_t Check(const ZAQEnvelope* envelope, const char* data, uint32_t size,
                         uint32_t is_last, ZAQSessionImpl* session, const ZAQCheckConfig* config,
                         const ZAQFilterCheckOptions* options,
                         const ZAQBWLists* lists) = 0;  // 7
  virtual uint32_t CheckNext(const char* data, uint32_t size, uint32_t is_last,
                             ZAQSessionImpl* session) = 0;  // 8
  virtual uint32_t IsCheckNextNeeded(const ZAQSessionImpl* session, uint32_t* out) = 0;  // 9
  virtual uint32_t Recheck(ZAQSessionImpl* session, const ZAQCheckConfig* config,
                           const ZAQFilterCheckOptions* options,
                           const ZAQBWLists* lists) = 0;  // 10
  virtual uint32_t GetResult(const ZAQSessionImpl* session, ZAQCheckResult** out) = 0;  // 11
  virtual uint32_t GetSrvResult(const ZAQSessionImpl* session,
                                ZAQSrvCheckResult** out) = 0;  // 12
  virtual uint32_t DataBaseCompile(const ZAQCheckCallbacks* callbacks,
                                   const char16_t* update_directory,
                                   const char16_t* second_directory,
                                   const char16_t* base_directory,
                                   const char16_t* working_file, const int flags[2],
                                   bool flag) = 0;  // 13
  virtual uint32_t DataBaseLoad(const ZAQAllocator* allocator, const char16_t* path,
                                ZAQDataBaseImpl** out) = 0;  // 14
  virtual void DataBaseFree(ZAQDataBaseImpl* database) = 0;  // 15
  virtual uint32_t GetDBInfo(const ZAQDataBaseImpl* database, ZAQDataBaseInfo* out) = 0;  // 16
  virtual uint32_t GetFilterOptions(const ZAQDataBaseImpl* database,
                                    ZAQFilterOptions* out) = 0;  // 17
  virtual uint32_t GetDNSBLCount(const ZAQDataBaseImpl* database, uint32_t* out) = 0;  // 18
  virtual uint32_t GetDNSBL(const ZAQDataBaseImpl* database, uint32_t index, const char** zone,
                            uint32_t* weight) = 0;  // 19
  virtual uint32_t GetSURBLCount(const ZAQDataBaseImpl* database, uint32_t* out) = 0;  // 20
  virtual uint32_t GetSURBL(const ZAQDataBaseImpl* database, uint32_t index, const char** zone,
                            uint32_t* weight) = 0;  // 21
  virtual uint32_t GetMIMEInfoFromLastCheck(ZAQSessionImpl* session,
                                            ZAQSrvMIMEInfo** out) = 0;  // 22
  virtual uint32_t GetMIMEInfoFromMIME(ZAQSessionImpl* session, const char* mime, uint32_t size,
                                       ZAQSrvMIMEInfo** out) = 0;  // 23
  virtual uint32_t GetKWYChecksumsFromSample(ZAQSessionImpl* session, const char* sample,
                                             uint32_t size, const char* further, int kind,
                                             char** out, uint64_t* count) = 0;  // 24
  virtual uint32_t SendKWYChecksums(ZAQSessionImpl* session, const char* entries,
                                    uint64_t count, uint32_t timeout_s, int kind,
                                    uint16_t* value) = 0;  // 25
  virtual uint32_t GetMimeEntitiesFromLastCheck(ZAQSessionImpl* session, ContentEntity*** out,
                                                uint64_t* count) = 0;  // 26
  virtual uint32_t GetMimeEntitiesFromMIME(ZAQSessionImpl* session, const char* mime,
                                           uint64_t size, ContentEntity*** out,
                                           uint64_t* count) = 0;  // 27
  virtual uint32_t GetMIMEInfoFromMimeEntity(ZAQSessionImpl* session, ContentEntity* entity,
                                             ZAQSrvMIMEPartInfo** out,
                                             uint64_t* count) = 0;  // 28
  virtual uint32_t GetDataUrlInfoFromMimeEntity(ZAQSessionImpl* session, ContentEntity* entity,
                                                ZAQSrvMIMEPartInfo** out,
                                                uint64_t* count) = 0;  // 29
  virtual uint32_t GetKwy2InfoFromMimeEntity(ZAQSessionImpl* session, ContentEntity* entity,
                                             ZAQSrvMIMEPartInfo** out,
                                             uint64_t* count) = 0;  // 30
  virtual uint32_t FreeMimePartsInfo(const ZAQAllocator* allocator, ZAQSrvMIMEPartInfo* info,
                                     uint64_t count) = 0;  // 31
  virtual uint32_t FreeMimeEntities(ZAQSessionImpl* session, ContentEntity** entities,
                                    uint64_t count) = 0;  // 32
  virtual uint32_t GetDmarcAuthResult(ZAQSessionImpl* session,
                                      zaq_engine::DmarcResult& out) = 0;  // 33
  virtual uint32_t GetSpfAuthResult(ZAQSessionImpl* session,
                                    zaq_engine::SpfResult& out) = 0;  // 34
  virtual uint32_t GetDkimAuthResults(ZAQSessionImpl* session,
                                      zaq_engine::DkimResultList& out) = 0;  // 35
  virtual ZAQDNSBLListImpl_* DNSBLListCreate(const ZAQAllocator* allocator) = 0;  // 36
  virtual uint32_t DNSBLListAdd(ZAQDNSBLListImpl_* list, const char* zone,
                                uint32_t weight) = 0;  // 37
  virtual uint32_t DNSBLGetData(ZAQDNSBLListImpl_* list, unsigned char** data,
                                uint64_t* size) = 0;  // 38
  virtual uint32_t DNSBLSetData(ZAQDNSBLListImpl_* list, unsigned char* data,
                                uint64_t size) = 0;  // 39
  virtual uint32_t DNSBLListDestroy(ZAQDNSBLListImpl_* list) = 0;  // 40
  virtual ZAQPhraseListImpl_* PhraseListCreate(const ZAQAllocator* allocator) = 0;  // 41
  virtual uint32_t PhraseListAdd(ZAQPhraseListImpl_* list, const char* phrase,
                                 uint32_t weight) = 0;  // 42
  virtual uint32_t PhraseGetData(ZAQPhraseListImpl_* list, unsigned char** data,
                                 uint64_t* size) = 0;  // 43
  virtual uint32_t PhraseSetData(ZAQPhraseListImpl_* list, unsigned char* data,
                                 uint64_t size) = 0;  // 44
  virtual uint32_t PhraseListDestroy(ZAQPhraseListImpl_* list) = 0;  // 45
  virtual ZAQIPListImpl_* IPListCreate(const ZAQAllocator* allocator) = 0;  // 46
  virtual uint32_t IPListAdd(ZAQIPListImpl_* list, const char* address) = 0;  // 47
  virtual uint32_t IPGetData(ZAQIPListImpl_* list, unsigned char** data,
                             uint64_t* size) = 0;  // 48
  virtual uint32_t IPSetData(ZAQIPListImpl_* list, unsigned char* data,
                             uint64_t size) = 0;  // 49
  virtual uint32_t IPListDestroy(ZAQIPListImpl_* list) = 0;  // 50
  virtual ZAQEMailListImpl_* EMailListCreate(const ZAQAllocator* allocator) = 0;  // 51
  virtual uint32_t EMailListAdd(ZAQEMailListImpl_* list, const char* pattern) = 0;  // 52
  virtual uint32_t EMailGetData(ZAQEMailListImpl_* list, unsigned char** data,
                                uint64_t* size) = 0;  // 53
  virtual uint32_t EMailSetData(ZAQEMailListImpl_* list, unsigned char* data,
                                uint64_t size) = 0;  // 54
  virtual uint32_t EMailListDestroy(ZAQEMailListImpl_* list) = 0;  // 55
  virtual uint32_t GetParsedDomains(ZAQSessionImpl* session,
                                    zaq_engine::ParsedDomainList& out) = 0;  // 56
  virtual uint32_t GetLuaStatisticsInfo(ZAQSessionImpl* session,
                                        obx::types::string_t& out) = 0;  // 57
  virtual uint32_t CompareSignatures(const ZAQImageSample* a, const ZAQImageSample* b,
                                     int* out) = 0;  // 58
  virtual uint32_t GetExtendedImqSignature(const ZAQAllocator* allocator, const void* data,
                                           uint64_t size, void** frames,
                                           uint64_t* frame_count) = 0;  // 59
  virtual uint32_t TermlikeLemmatizeText(const ZAQAllocator* allocator, LoaderContext* context,
                                         const char* text, char** out_text,
                                         uint64_t* out_length, bool alternative_forms,
                                         bool fold_ids, bool utf8_mode, int lcid,
                                         uint8_t option) = 0;  // 60
  virtual uint32_t OpenLocalBase(ZAQDataBaseImpl* database, const char16_t* path) = 0;  // 61
  virtual uint32_t LocalBaseAddMime(ZAQDataBaseImpl* database, const char* data, uint32_t size,
                                    uint64_t id) = 0;  // 62
  virtual uint32_t LocalBaseRemoveMime(ZAQDataBaseImpl* database, uint64_t id) = 0;  // 63
  virtual uint32_t LocalBaseSetLimits(ZAQDataBaseImpl* database, uint32_t messages_limit,
                                      uint32_t lifetime_s, uint32_t match_threshold) = 0;  // 64
  virtual uint32_t UseMassMail(ZAQSessionImpl* session, bool on) = 0;  // 65
  virtual uint32_t SetSpamProbability(ZAQSessionImpl* session, unsigned char probability,
                                      const uint32_t* ids, uint64_t count) = 0;  // 66
  virtual void* CreateAutoXCompiler() = 0;              // 67
  virtual void DestroyAutoXCompiler(void* compiler) = 0;  // 68
  virtual uint32_t CheckReputation(const ZAQDataBaseImpl* database, const char* value, int kind,
                                   int* out) = 0;  // 69
};
