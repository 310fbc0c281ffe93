// InterpreterAPI: the per-message check context as the rule program and the checks see it, with
// the records its operations take or return by value. The Lua bindings and the test doubles
// compile against this header; the virtual operations are in their fixed order (slots 0 to 89).
#pragma once

#include <cstddef>
#include <cstdint>

#include "zaq/check_timeout.h"
#include "zaq/envelope.h"
#include "zaq/html_features.h"

// Objects owned by the check context; the rules receive them by pointer.
class ZAQHeaders;
class ContentEntityIterator;
struct MimeReceivedField;
struct KWY2_shingles;
namespace mime {
class Attachment;
}
namespace uspoofing {
class Checker;
}

// Results of an SPF evaluation (the values of libspf2's SPF_result_t).
enum : uint32_t {
  SPF_RESULT_INVALID = 0,
  SPF_RESULT_NEUTRAL = 1,
  SPF_RESULT_PASS = 2,
  SPF_RESULT_FAIL = 3,
  SPF_RESULT_SOFTFAIL = 4,
  SPF_RESULT_NONE = 5,
  SPF_RESULT_TEMPERROR = 6,
  SPF_RESULT_PERMERROR = 7,
};

constexpr int MAX_HASHES = 100;
constexpr int MAX_HASHES_SETS = 10;
constexpr int kReceivedFieldSlots = 256;

extern "C" {

// Header of one cloud hash set.
struct hashes_hdr_t {
  uint8_t nh;
  uint8_t flags;
  uint16_t nh_real;
  uint32_t ncopies;
};

struct hashes_set_t {
  uint32_t hashes[MAX_HASHES];
  hashes_hdr_t hh;
  uint16_t sh_ver;
};

// The service's answer for one hash set.
struct hashes_res_t {
  uint32_t clid;
  uint32_t dist;
  uint32_t flags;  // FL_CLUST_MANUAL 1, FL_CLUST_EXP_HASHES 2
  uint32_t clnum;
  uint16_t nips[3];
  uint8_t status;  // CL_STAT_NOT_DEFINED 0 .. CL_STAT_CLEAN 5
  uint8_t _rsv8;
  uint32_t _rsv32;
};

// One second-protocol cloud hash query with its answers; returned by value.
struct query_res_t {
  hashes_res_t hres[MAX_HASHES_SETS];
  hashes_set_t hset[MAX_HASHES_SETS];
  int32_t status;
  uint16_t sh_ver;
};

// Descriptor of the context's array of built shingle requests; the records stay the context's.
struct ShinglesArr {
  KWY2_shingles* mKwy2Shingles;
  uint64_t mShinglesCount;
};

}  // extern "C"

static_assert(sizeof(hashes_hdr_t) == 8);
static_assert(offsetof(hashes_set_t, hh) == 400);
static_assert(sizeof(hashes_res_t) == 28);
static_assert(offsetof(hashes_res_t, status) == 22);
static_assert(offsetof(ShinglesArr, mShinglesCount) == 8);

// Iterator over one entity's table of Received fields, copied by value to the rules.
struct ReceivedIterator {
  MimeReceivedField* const* fields;  // the entity's 256 slots, or null
  int32_t index;

  // The field at index, then one step on; null (index kept) past the last field.
  MimeReceivedField* next() {
    MimeReceivedField* field = get();
    if (field != nullptr) ++index;
    return field;
  }
  MimeReceivedField* get() const {
    if (fields == nullptr || index < 0 || index >= kReceivedFieldSlots) return nullptr;
    return fields[index];
  }
  void reset() { index = 0; }
};

// Texts are NUL-terminated 8-bit strings; a code is 0 on success or a code of zaq/errors.h.
// The destructor is not virtual so that the operations take slots 0 to 89; owners destroy the
// context through InterpreterAPIEx.
class InterpreterAPI {
 public:
  // Part kinds of MsgPartsIteratorStart.
  static constexpr int32_t MSG_PARTS_ITERATOR_TYPE_RAW = 1;
  static constexpr int32_t MSG_PARTS_ITERATOR_TYPE_TEXT_RAW = 2;
  static constexpr int32_t MSG_PARTS_ITERATOR_TYPE_TEXT_CF_UTF8 = 3;
  static constexpr int32_t MSG_PARTS_ITERATOR_TYPE_CF_RESULT = 4;
  static constexpr int32_t MSG_PARTS_ITERATOR_TYPE_ATTACHMENT = 5;

  static constexpr uint32_t kRegisterCount = 1025;
  static constexpr uint32_t kRateRegister = 1024;
  static constexpr int32_t kRateMin = -1000;
  static constexpr int32_t kRateMax = 1000;

  InterpreterAPI(const InterpreterAPI&) = delete;
  InterpreterAPI& operator=(const InterpreterAPI&) = delete;

  virtual bool SetAttribute(const char* name, const char* value) = 0;                      // 0
  virtual const char* GetAttribute(const char* name) = 0;                                  // 1
  virtual bool DelAttribute(const char* name) = 0;                                         // 2
  virtual void DelAllAttributes() = 0;                                                     // 3
  virtual int32_t GetRegister(uint32_t index) = 0;                                         // 4
  virtual bool SetRegister(uint32_t index, int32_t value) = 0;                             // 5
  virtual bool AddRegister(uint32_t index, int32_t delta) = 0;                             // 6
  virtual int32_t GetRate() = 0;                                                           // 7
  virtual bool SetRate(int32_t rate) = 0;                                                  // 8
  virtual bool AddRate(int32_t delta) = 0;                                                 // 9
  virtual const char* GetPrologRAW(size_t* length) = 0;                                    // 10
  virtual const char* GetEpilogRAW(size_t* length) = 0;                                    // 11
  virtual const char* GetSubjectUTF8(size_t* length) = 0;                                  // 12
  virtual const char* GetHeadersRAW(size_t* length) = 0;                                   // 13
  virtual size_t GetMsgSize() = 0;                                                         // 14
  virtual size_t GetMsgBodySize() = 0;                                                     // 15
  virtual void MsgUrlsIteratorStart(bool distinct = true) = 0;                             // 16
  virtual size_t GetMsgUrlsCount() = 0;                                                    // 17
  virtual size_t GetMsgUrlsCountWithoutDups() = 0;                                         // 18
  virtual const char* GetMsgUrl(size_t* length) = 0;                                       // 19
  virtual void MsgPartsIteratorStart(int32_t type) = 0;                                    // 20
  virtual const char* GetMsgPartData(size_t* length) = 0;                                  // 21
  virtual const void* GetMsgPartCFResult(size_t* length) = 0;                              // 22
  virtual const mime::Attachment* GetMsgPartAttachment() = 0;                              // 23
  virtual Features::IHtmlFeaturesReader* GetHtmlFeatures() = 0;                            // 24
  virtual ContentEntityIterator* GetCEIterator() = 0;                                      // 25
  virtual int32_t GetCategoryID(const char* category_path) = 0;                            // 26
  virtual int32_t GetCategoryIDFromMsgPartData(const void* cf_result, int32_t index) = 0;  // 27
  virtual bool CheckRecentTerms(bool* found_flag) = 0;                                     // 28
  virtual bool CheckTermsByCategory(const char* category, bool* found_flag) = 0;           // 29
  virtual const char* GetMD5OfWorkedTermsByCategory(const char* category) = 0;             // 30
  virtual const char* GetMD5OfRecentSamples() = 0;                                         // 31
  virtual ZAQHeaders* GetHeaders(int32_t entity_index) = 0;                                // 32
  virtual ReceivedIterator GetReceivedIterator() = 0;                                      // 33
  virtual int32_t CallDNSChecker() = 0;                                                    // 34
  virtual int32_t CallFilter(bool* has_run) = 0;                                           // 35
  virtual int32_t CallIMQ() = 0;                                                           // 36
  virtual bool IMQCheck(int32_t type, bool* found) = 0;                                    // 37
  virtual bool ImqCheckCustomSignature(const char* signature, int32_t type,
                                       bool* found) = 0;                                   // 38
  virtual bool IsIPLocalOrZero() = 0;                                                      // 39
  virtual int32_t CallKWY() = 0;                                                           // 40
  virtual bool KWYSendNotify(uint32_t a, int32_t b) = 0;                                   // 41
  virtual bool KWYMatch(uint32_t kind) = 0;                                                // 42
  virtual uint32_t KWYSpamWeight() = 0;                                                    // 43
  virtual int32_t KWYPrepareChecksums() = 0;                                               // 44
  virtual int32_t SetKwy1Enabled(bool on) = 0;                                             // 45
  virtual int32_t SetKwy2Enabled(bool on) = 0;                                             // 46
  virtual const ZAQEnvelope* GetEnvelope() = 0;                                            // 47
  virtual query_res_t KWY2GetQuery(uint32_t index) = 0;                                    // 48
  virtual int32_t KWYMakeShinglesFromMIME(uint32_t limit = 0) = 0;                         // 49
  virtual ShinglesArr GetBuiltShingles() = 0;                                              // 50
  virtual size_t KWYShortShinglesDistanceForResponse(size_t query_number,
                                                     size_t hash_number) = 0;              // 51
  virtual int32_t KWYIndexInDBForResponse(size_t query_number, size_t hash_number) = 0;    // 52
  virtual uint32_t KWY2ProtocolVersion() = 0;                                              // 53
  virtual int32_t CheckQuarantineCRC(uint32_t crc) = 0;                                    // 54
  virtual bool DNSChecker_IsMailFromRoutable() = 0;                                        // 55
  virtual bool DNSChecker_IPFromNotInDNS() = 0;                                            // 56
  virtual int32_t DNSChecker_UserDNSBLResult() = 0;                                        // 57
  virtual int32_t DNSChecker_DNSBLResult(int32_t zone_index) = 0;                          // 58
  virtual int32_t DNSChecker_UserSURBLResult() = 0;                                        // 59
  virtual int32_t DNSChecker_SURBLResult(int32_t zone_index) = 0;                          // 60
  virtual int32_t DNSChecker_ZAQSURBLResult(int32_t zone_index) = 0;                       // 61
  virtual int32_t DNSChecker_SPFResult() = 0;                                              // 62
  virtual uint32_t ResolveSpf(const char* client_address, const char* mail_from,
                              const char* helo_name, uint32_t flags) = 0;                  // 63
  virtual bool IPInUserBlackIPList() = 0;                                                  // 64
  virtual bool IPInUserWhiteIPList() = 0;                                                  // 65
  virtual bool EmailInUserBlackEmailList(const char* address) = 0;                         // 66
  virtual bool EmailInUserWhiteEmailList(const char* address) = 0;                         // 67
  virtual int32_t UserBlackPhrasesFoundInTextRate() = 0;                                   // 68
  virtual bool UserBlackPhrasesFoundInText() = 0;                                          // 69
  virtual int32_t UserWhitePhrasesFoundInTextRate() = 0;                                   // 70
  virtual bool UserWhitePhrasesFoundInText() = 0;                                          // 71
  virtual int32_t CloudSetRequestString(const char* key, const char* value) = 0;           // 72
  virtual int32_t SendToCloud(uint32_t seconds = 0) = 0;                                   // 73
  virtual int32_t CloudGetAnswer1(int32_t* answer) = 0;                                    // 74
  virtual const char* CloudGetAnswerString(const char* key) = 0;                           // 75
  virtual int32_t CloudGetKWY2Result() = 0;                                                // 76
  virtual int32_t CloudSendNotify(uint32_t status, uint32_t method, int32_t rate) = 0;     // 77
  virtual int32_t CloudSetNotifyString(const char* key, const char* value) = 0;            // 78
  virtual void Logger(uint32_t level, const char* text) = 0;                               // 79
  virtual int32_t AddExecutedRule(const char* rule_id, int32_t weight) = 0;                // 80
  virtual int32_t GetDNSBLResultCount() = 0;                                               // 81
  virtual const char* GetDNSBLResult(int32_t index) = 0;                                   // 82
  virtual int32_t GetDNSErrorsCount() = 0;                                                 // 83
  virtual const char* GetDNSError(int32_t index) = 0;                                      // 84
  virtual double CheckLocalBase() = 0;                                                     // 85
  virtual int32_t InitVondrelRules() = 0;                                                  // 86
  virtual int32_t MatchAtLeastShingles(int32_t count, uint32_t document_id,
                                       bool* found) = 0;                                   // 87
  virtual int32_t SaveDocumentStatistics(const char* statistics) = 0;                      // 88
  virtual uspoofing::Checker* GetSpoofChecker() = 0;                                       // 89

 protected:
  InterpreterAPI() = default;
  ~InterpreterAPI() = default;
};

// InterpreterAPI with the check's time limit. The check contexts derive from it virtually, so
// a message check context holds one InterpreterAPI and one limit.
class InterpreterAPIEx : public InterpreterAPI {
 public:
  virtual ~InterpreterAPIEx() = default;

  CheckTimeout& check_timeout() { return m_check_timeout; }
  const CheckTimeout& check_timeout() const { return m_check_timeout; }

 protected:
  InterpreterAPIEx() = default;

 private:
  CheckTimeout m_check_timeout;
};
