// KWYCheckContext: the part of a message check that talks to the cloud hash-lookup service
// through the hash-lookup plug-in. Version 1 sends the message's checksum records and gets one
// verdict; version 2 sends the message's shingle sets and gets an answer per set. The context
// decides what is sent, with which time budget, and keeps the answers for the rules.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/core/context/check_services.h"
#include "engine/checks/shingles/shingles_builder.h"
#include "engine/core/context/spam_probability.h"
#include "foundation/strings/testring.h"
#include "zaq/allocator.h"
#include "zaq/check_callbacks.h"
#include "zaq/check_config.h"
#include "zaq/interpreter_api.h"
#include "zaq/kwy.h"
#include "zaq/loader.h"

class ContentInterpreter;
namespace autox {
class ISearcher;
}

// The 16 bytes that every type-13 (address and size) record is XORed with.
const uint8_t* KwyAddressMask();

// The version-2 attribute record sent with each query: the plug-in's 21-byte query block.
#pragma pack(push, 1)
struct Kwy2AttrRecord {
  uint32_t src_ip;       // always 0
  uint32_t route_ip[4];  // address bytes in stored order, the first byte lowest
  uint8_t prob;          // the first byte of the session's spam probability record
};
#pragma pack(pop)
static_assert(sizeof(Kwy2AttrRecord) == sizeof(Kwy2QueryBlock));
static_assert(offsetof(Kwy2AttrRecord, route_ip) == 4);
static_assert(offsetof(Kwy2AttrRecord, prob) == 20);

class KWYCheckContext : public virtual InterpreterAPIEx, protected virtual CheckServices {
 public:
  static constexpr uint32_t kMaxChecksums = 32;
  static constexpr int kReplyBlocks = 8;
  static constexpr int kRequestItems = 10;
  static constexpr int32_t kDefaultBudgetMs = 3000;  // the version-1 client's own time-out
  static constexpr uint32_t kVersionRecord = 21720;

  // One version-2 request: up to ten items, each a long and a short hash set.
  struct Kwy2Request {
    Kwy2QueryEntry entries[kRequestItems];
    int32_t count;
  };

  // Base of the two lazy client holders.
  class SmartKwyClient {
   public:
    SmartKwyClient() = default;
    SmartKwyClient(const SmartKwyClient&) = delete;
    SmartKwyClient& operator=(const SmartKwyClient&) = delete;
    virtual ~SmartKwyClient() = default;
    virtual void Dispose() = 0;
    bool created() const { return m_created; }

   protected:
    bool m_created = false;
  };

  class SmartKwy1Client final : public SmartKwyClient {
   public:
    SmartKwy1Client(KwyLibraryInterface* kwy, const ZAQCheckCallbacks* callbacks,
                    const char16_t* map_path, const ZAQAllocator* allocator)
        : m_interface(kwy), m_callbacks(callbacks), m_map_path(map_path), m_allocator(allocator) {}
    ~SmartKwy1Client() override { Dispose(); }
    // The client, made on first use; throws ZAQErrorException 20 when it cannot be.
    KwyClient* Get();
    void Dispose() override;
    KwyClient* client() const { return m_client; }

   private:
    KwyLibraryInterface* m_interface;
    KwyClient* m_client = nullptr;
    const ZAQCheckCallbacks* m_callbacks;
    const char16_t* m_map_path;
    const ZAQAllocator* m_allocator;
  };

  class SmartKwy2Client final : public SmartKwyClient {
   public:
    SmartKwy2Client(KwyLibraryInterface* kwy, Kwy2Client* record)
        : m_interface(kwy), m_record(record) {}
    // The record is the session's: it stays open for the session's next message, and the
    // session closes it.
    ~SmartKwy2Client() override = default;
    // The session's record, initialised once (or already open from an earlier message);
    // throws ZAQErrorException 20 when it cannot be.
    Kwy2Client* Get();
    // Closes the record (switched off, or a recheck).
    void Dispose() override;
    Kwy2Client* record() const { return m_record; }

   private:
    KwyLibraryInterface* m_interface;
    Kwy2Client* m_record;
  };

  // Throws ZAQErrorException 20 (logged) without callbacks, allocator, loader context or the
  // plug-in's interface. A time-out of 0 means the client's 3000 ms.
  KWYCheckContext(LoaderContext* context, const ZAQCheckCallbacks* callbacks,
                  ContentInterpreter* interpreter, const char16_t* first_map_path,
                  bool transport_type_2, bool use_cloud_verdict, bool use_cloud_notification,
                  uint32_t cloud_verdict_timeout_ms, Kwy2Client* kwy2_client,
                  autox::ISearcher* shingles_searcher);

  int32_t CallKWY() override;
  bool KWYSendNotify(uint32_t verdict, int32_t level) override;
  bool KWYMatch(uint32_t kind) override;
  uint32_t KWYSpamWeight() override;
  int32_t SetKwy1Enabled(bool on) override;
  int32_t SetKwy2Enabled(bool on) override;
  query_res_t KWY2GetQuery(uint32_t index) override;
  int32_t KWYMakeShinglesFromMIME(uint32_t level = 0) override;
  ShinglesArr GetBuiltShingles() override;
  size_t KWYShortShinglesDistanceForResponse(size_t query_number, size_t hash_number) override;
  int32_t KWYIndexInDBForResponse(size_t query_number, size_t hash_number) override;
  uint32_t KWY2ProtocolVersion() override;
  int32_t MatchAtLeastShingles(int32_t count, uint32_t document_id, bool* found) override;

  // Hooks 0 and 1; the defaults fail with 22.
  virtual int32_t KWYPrepareChecksums2();
  virtual int32_t FillKwy2Attr(Kwy2AttrRecord* attributes);

  // The engine's SendKWYChecksums: kind 2 query, 3 report, 4 packed query; 0 when the client
  // answered, 22 otherwise, 20 (or the client's code) when it cannot be made.
  int32_t KWYSendChecksums(const KwyChecksum* records, uint64_t count, uint16_t* verdict,
                           int32_t kind, uint32_t timeout_ms);

  // Up to 8 requests of up to 10 items from the selected shingle items; the number made.
  int32_t KWYSendQuery_PrepareKWY2Requests(Kwy2Request* requests);
  // Packs one request with its attribute record and appends the bytes to out; throws
  // ZAQErrorException 2 when packing fails, 20 when the version-2 client cannot start, 3 when
  // out cannot grow.
  void KWYSendQuery_PrepareKWY2RequestBlob(const Kwy2Request& request,
                                           const Kwy2AttrRecord& attributes, TEString<char>& out);
  // Parses a version-2 reply packet that came another way (the cloud transport) into reply
  // block n: 0, 2 when the plug-in refuses it or n is out of range, 20 when the version-2
  // client cannot start.
  int32_t ParseKwy2Reply(int n, const uint8_t* packet, size_t length);

  // Clears the per-message state and takes the switches of a new configuration.
  void ResetKwyState(const ZAQCheckConfig& config);

  // Copies an answer that came another way (the cloud transport) into reply block n; false
  // when n is out of range.
  bool StoreKwy2Reply(int n, const Kwy2Reply& reply);

  uint64_t min_long_shingles_count() const { return m_min_long_shingles; }
  void set_min_long_shingles_count(uint64_t n) { m_min_long_shingles = n; }
  void set_spam_probability(engine::SpamProbabilityRecord* record) { m_spam_probability = record; }
  bool kwy2_notify_over_transport() const { return m_notify_flag; }
  bool kwy2_verdict_over_transport() const { return m_verdict_flag; }
  uint32_t cloud_verdict_timeout_ms() const { return m_timeout_ms; }
  uint32_t kwy1_state() const { return m_state1; }
  uint32_t kwy2_state() const { return m_state2; }
  uint32_t sequential_failures() const { return m_failures; }
  uint16_t verdict_word() const { return m_verdict; }
  // The records made for a query and, after them, those added for a notification.
  const KwyChecksum* checksums() const { return m_checksums; }
  uint64_t checksum_count() const { return m_checksum_count; }
  uint64_t added_checksum_count() const { return m_added_count; }
  // The version-1 records kept for the service result once they were prepared.
  const KwyChecksum* result_checksums() const { return m_result_checksums; }
  uint64_t result_checksum_count() const { return m_prepared ? m_result_count : 0; }
  bool checksums_prepared() const { return m_prepared; }
  KwyLibraryInterface* kwy_interface() const { return m_kwy; }
  KWYShinglesBuilder& shingles_builder() { return m_builder; }
  // What the built shingles' storage is allocated and freed with.
  const ZAQAllocator* shingles_allocator() const { return m_allocator; }
  const query_res_t* reply_blocks() const { return Replies(); }

 protected:
  ~KWYCheckContext() override = default;

  // For the message context's hooks: the record array with its two counts.
  KwyChecksum* mutable_checksums() { return m_checksums; }
  void set_checksum_count(uint64_t n) { m_checksum_count = n; }
  void set_added_checksum_count(uint64_t n) { m_added_count = n; }
  // Keeps the version-1 records for the service result and marks them prepared.
  void KeepPreparedChecksums();
  void set_image_counts(uint32_t png, uint32_t jpeg, uint32_t gif) {
    m_image_counts[0] = png;
    m_image_counts[1] = jpeg;
    m_image_counts[2] = gif;
  }
  const uint32_t* image_counts() const { return m_image_counts; }
  engine::SpamProbabilityRecord* spam_probability() const { return m_spam_probability; }

  // Must be first: the inputs are checked before any other member is made.
  KwyLibraryInterface* m_kwy;
  const ZAQCheckCallbacks* m_callbacks;

 private:
  static KwyLibraryInterface* CheckInputs(LoaderContext* context,
                                          const ZAQCheckCallbacks* callbacks);
  int32_t KWYSendQuery();
  // The reply blocks, zeroed at the first call after construction or a reset.
  query_res_t* Replies() const;
  void Kwy1SendQuery();
  void AnalyzeKwy1Response();
  void Kwy2SendQuery();
  int32_t Kwy2SendQueryImpl();
  void AnalyzeKwy2Response();
  void KWYSendVersion();
  size_t PackKwy2Request(const Kwy2Request& request, const Kwy2AttrRecord& attributes,
                         uint8_t* packet);
  int32_t budget_ms() const;
  int32_t MatchAtLeastShinglesImpl(int32_t count, uint32_t document_id, bool* found);

  const char16_t* m_map_path;
  KwyChecksum m_checksums[kMaxChecksums];
  uint64_t m_checksum_count = 0;
  uint64_t m_added_count = 0;
  KwyChecksum m_result_checksums[kMaxChecksums];
  uint64_t m_result_count = 0;
  bool m_prepared = false;
  uint16_t m_verdict = 0;
  char m_verdict_text[100] = {};
  bool m_shingles_made = false;
  // 33 KB that most messages never reach: zeroed on first use, not per message.
  mutable query_res_t m_replies[kReplyBlocks];
  mutable bool m_replies_zeroed = false;
  KWYShinglesBuilder m_builder;
  engine::SpamProbabilityRecord* m_spam_probability = nullptr;
  uint64_t m_min_long_shingles = 0;
  uint32_t m_timeout_ms;
  SmartKwy1Client m_kwy1;
  SmartKwy2Client m_kwy2;
  uint32_t m_state1 = 0;
  uint32_t m_state2 = 0;
  uint64_t m_kwy1_time_ms = 0;
  int32_t m_kwy2_sent = 0;
  bool m_notify_flag;
  bool m_verdict_flag;
  bool m_notify_sent = false;
  bool m_version_sent = false;
  bool m_kwy1_enabled = true;
  bool m_kwy2_enabled = true;
  uint32_t m_failures = 0;
  autox::ISearcher* m_searcher;
  uint32_t m_image_counts[3] = {};  // PNG, JPEG, GIF
};
