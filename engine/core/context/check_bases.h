// The four check contexts that a message check context is made of. Each derives virtually
// from InterpreterAPIEx so that the message context holds one InterpreterAPI and one time
// limit. Here they keep their inputs and switches and answer as their check does when it is
// switched off; the checks themselves plug in behind the same operations.
#pragma once

#include <cstdint>

#include "engine/core/context/dns_check_context.h"
#include "zaq/allocator.h"
#include "zaq/check_callbacks.h"
#include "zaq/check_config.h"
#include "zaq/envelope.h"
#include "zaq/interpreter_api.h"
#include "zaq/loader.h"

class ContentInterpreter;
struct content_filter;
struct ZAQHostSeek;
struct ZAQCloudTransportCallbacks;
struct dns_checker;
class OstrelSessionContext;
class IMQBase;
namespace Hostseek {
class IResolver;
}

// Cloud hash lookups.
class KWYCheckContext : public virtual InterpreterAPIEx {
 public:
  static constexpr uint32_t kMaxChecksums = 32;

  // Throws ZAQErrorException 20 without callbacks, allocator or content interpreter.
  KWYCheckContext(LoaderContext* context, const ZAQCheckCallbacks* callbacks,
                  ContentInterpreter* interpreter, const char* first_map_path,
                  bool transport_type_2, bool use_cloud_verdict, bool use_cloud_notification,
                  uint32_t cloud_verdict_timeout_ms, void* kwy2_session, void* shingles_searcher);

  int32_t CallKWY() override;
  bool KWYSendNotify(uint32_t a, int32_t b) override;
  bool KWYMatch(uint32_t kind) override;
  uint32_t KWYSpamWeight() override;
  int32_t SetKwy1Enabled(bool on) override;
  int32_t SetKwy2Enabled(bool on) override;
  query_res_t KWY2GetQuery(uint32_t index) override;
  int32_t KWYMakeShinglesFromMIME(uint32_t limit = 0) override;
  ShinglesArr GetBuiltShingles() override;
  size_t KWYShortShinglesDistanceForResponse(size_t query_number, size_t hash_number) override;
  int32_t KWYIndexInDBForResponse(size_t query_number, size_t hash_number) override;
  uint32_t KWY2ProtocolVersion() override;
  int32_t MatchAtLeastShingles(int32_t count, uint32_t document_id, bool* found) override;

  // Hooks 0 and 1.
  virtual int32_t KWYPrepareChecksums2();
  virtual int32_t FillKwy2Attr(void* attributes);

  // Clears the per-message state and takes the switches of a new configuration.
  void ResetKwyState(const ZAQCheckConfig& config);

  uint64_t min_long_shingles_count() const { return m_min_long_shingles; }
  void set_min_long_shingles_count(uint64_t n) { m_min_long_shingles = n; }
  void set_spam_probability(void* record) { m_spam_probability = record; }
  bool kwy2_notify_over_transport() const { return m_kwy2_notify; }
  bool kwy2_verdict_over_transport() const { return m_kwy2_verdict; }
  uint32_t cloud_verdict_timeout_ms() const { return m_cloud_verdict_timeout_ms; }
  uint32_t state() const { return m_state; }

 protected:
  ~KWYCheckContext() override = default;

  LoaderContext* m_kwy_loader_context;
  const ZAQCheckCallbacks* m_callbacks;
  ContentInterpreter* m_kwy_interpreter;

 private:
  uint32_t m_state = 0;
  uint64_t m_min_long_shingles = 0;
  bool m_kwy2_notify;
  bool m_kwy2_verdict;
  uint32_t m_cloud_verdict_timeout_ms;
  void* m_kwy2_session;
  void* m_shingles_searcher;
  void* m_spam_probability = nullptr;
};

// Image signatures.
class IMQCheckContext : public virtual InterpreterAPIEx {
 public:
  IMQCheckContext(IMQBase* base, ContentInterpreter* interpreter, LoaderContext* context,
                  const ZAQAllocator* allocator, bool use_IMQ, OstrelSessionContext* ostrel,
                  void* image_library);

  bool IMQCheck(int32_t type, bool* found) override;
  bool ImqCheckCustomSignature(const char* signature, int32_t type, bool* found) override;

  // Hook 1.
  virtual int32_t UpdateImqBases();

  void IMQReconfigure(const ZAQCheckConfig& config);
  // 13 when image checking is off.
  int32_t MakeSignatures();
  bool use_IMQ() const { return m_use_IMQ; }

 protected:
  ~IMQCheckContext() override = default;

 private:
  IMQBase* m_image_base;
  ContentInterpreter* m_imq_interpreter;
  LoaderContext* m_imq_loader_context;
  const ZAQAllocator* m_imq_allocator;
  bool m_use_IMQ;
  OstrelSessionContext* m_imq_ostrel;
  void* m_image_library;
};

// Content filtration.
class CFLibCheckContext : public virtual InterpreterAPIEx {
 public:
  CFLibCheckContext(LoaderContext* context, const ZAQAllocator* allocator,
                    ContentInterpreter* interpreter, content_filter* filter,
                    const ZAQCheckConfig* config, OstrelSessionContext* ostrel);

  int32_t GetCategoryID(const char* category_path) override;
  bool CheckRecentTerms(bool* found_flag) override;
  bool CheckTermsByCategory(const char* category, bool* found_flag) override;
  const char* GetMD5OfWorkedTermsByCategory(const char* category) override;
  const char* GetMD5OfRecentSamples() override;
  int32_t CallFilter(bool* has_run) override;

  // Hooks 1 and 2.
  virtual int32_t RunFilterHook();
  virtual int32_t BeforeTermChecks();

  // True when the configuration changed; earlier results are dropped then.
  bool SetFilterOptions(const ZAQCheckConfig& config);
  bool filtration_on() const { return m_filter_options.use_content_filtration != 0 && m_filter != nullptr; }

 protected:
  ~CFLibCheckContext() override = default;

 private:
  LoaderContext* m_cf_loader_context;
  const ZAQAllocator* m_cf_allocator;
  ContentInterpreter* m_cf_interpreter;
  content_filter* m_filter;
  ZAQCheckConfig m_filter_options{};
  OstrelSessionContext* m_cf_ostrel;
  bool m_filtered = false;
};
