#include "engine/core/context/check_bases.h"

#include <cstring>

#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "zaq/errors.h"

// ---- KWYCheckContext ----

KWYCheckContext::KWYCheckContext(LoaderContext* context, const ZAQCheckCallbacks* callbacks,
                                 ContentInterpreter* interpreter, const char* /*first_map_path*/,
                                 bool transport_type_2, bool use_cloud_verdict,
                                 bool use_cloud_notification, uint32_t cloud_verdict_timeout_ms,
                                 void* kwy2_session, void* shingles_searcher)
    : m_kwy_loader_context(context),
      m_callbacks(callbacks),
      m_kwy_interpreter(interpreter),
      m_kwy2_notify(transport_type_2 && use_cloud_notification),
      m_kwy2_verdict(transport_type_2 && use_cloud_verdict),
      m_cloud_verdict_timeout_ms(cloud_verdict_timeout_ms),
      m_kwy2_session(kwy2_session),
      m_shingles_searcher(shingles_searcher) {
  const char16_t* missing = callbacks == nullptr ? u"%hs: null callbacks"
                            : ZAQResolveAllocator(callbacks->allocator) == nullptr
                                ? u"%hs: null allocator"
                            : interpreter == nullptr ? u"%hs: null context"
                                                     : nullptr;
  if (missing != nullptr) {
    ZAQLogError(missing, "KWYCheckContext::KWYCheckContext");
    throw ZAQErrorException(ZAQ_ERROR_KWY_INIT);
  }
}

// Without a hash-lookup client every query fails.
int32_t KWYCheckContext::CallKWY() { return ZAQ_ERROR_KWY; }
bool KWYCheckContext::KWYSendNotify(uint32_t, int32_t) { return false; }
bool KWYCheckContext::KWYMatch(uint32_t) {
  ZAQLogDebug(u"%hs: KWY query wrong state: %u instead %u.", "KWYCheckContext::KWYMatch",
              m_state, 3u);
  return false;
}
uint32_t KWYCheckContext::KWYSpamWeight() { return 0; }
int32_t KWYCheckContext::SetKwy1Enabled(bool on) {
  if (!on) return 0;
  ZAQLogError(u"%hs: failed to enable KWY1, catched error (%d)", "KWYCheckContext::SetKwy1Enabled",
              ZAQ_ERROR_KWY_INIT);
  return ZAQ_ERROR_KWY_INIT;
}
int32_t KWYCheckContext::SetKwy2Enabled(bool on) {
  if (!on) return 0;
  ZAQLogError(u"%hs: failed to enable KWY2, catched error (%d)", "KWYCheckContext::SetKwy2Enabled",
              ZAQ_ERROR_KWY_INIT);
  return ZAQ_ERROR_KWY_INIT;
}
query_res_t KWYCheckContext::KWY2GetQuery(uint32_t) {
  query_res_t block;
  std::memset(&block, 0, sizeof block);
  return block;
}
int32_t KWYCheckContext::KWYMakeShinglesFromMIME(uint32_t) {
  if (m_kwy_interpreter == nullptr) {
    ZAQLogError(u"%hs: CI wasn't initialized", "KWYCheckContext::KWYMakeShinglesFromMIME");
  }
  return ZAQ_ERROR_KWY;
}
ShinglesArr KWYCheckContext::GetBuiltShingles() { return ShinglesArr{nullptr, 0}; }
size_t KWYCheckContext::KWYShortShinglesDistanceForResponse(size_t, size_t) { return 100000; }
int32_t KWYCheckContext::KWYIndexInDBForResponse(size_t, size_t) { return -1; }
uint32_t KWYCheckContext::KWY2ProtocolVersion() {
  ZAQLogError(u"%hs: no kwy library in this build configuration, cannot determine protocol "
              u"version.",
              "KWYCheckContext::KWY2ProtocolVersion");
  return 0;
}
int32_t KWYCheckContext::MatchAtLeastShingles(int32_t, uint32_t, bool* found) {
  if (found != nullptr) *found = false;
  return ZAQ_ERROR_KWY;
}
int32_t KWYCheckContext::KWYPrepareChecksums2() { return ZAQ_ERROR_KWY; }
int32_t KWYCheckContext::FillKwy2Attr(void*) { return ZAQ_ERROR_KWY; }

void KWYCheckContext::ResetKwyState(const ZAQCheckConfig& config) {
  m_state = 0;
  const bool type2 = config.cloud_transport_type == 2;
  m_kwy2_notify = type2 && config.use_cloud_notification == 1;
  m_kwy2_verdict = type2 && config.use_cloud_verdict == 1;
  m_cloud_verdict_timeout_ms = config.cloud_verdict_timeout_in_ms;
}

// ---- IMQCheckContext ----

IMQCheckContext::IMQCheckContext(IMQBase* base, ContentInterpreter* interpreter,
                                 LoaderContext* context, const ZAQAllocator* allocator,
                                 bool use_IMQ, OstrelSessionContext* ostrel, void* image_library)
    : m_image_base(base),
      m_imq_interpreter(interpreter),
      m_imq_loader_context(context),
      m_imq_allocator(allocator),
      m_use_IMQ(use_IMQ),
      m_imq_ostrel(ostrel),
      m_image_library(image_library) {}

bool IMQCheckContext::IMQCheck(int32_t, bool* found) {
  if (found != nullptr) *found = false;
  return false;
}
bool IMQCheckContext::ImqCheckCustomSignature(const char*, int32_t, bool* found) {
  if (found != nullptr) *found = false;
  return false;
}
int32_t IMQCheckContext::UpdateImqBases() { return ZAQ_ERROR_IMQ; }
void IMQCheckContext::IMQReconfigure(const ZAQCheckConfig& config) {
  m_use_IMQ = config.use_IMQ != 0;
}
// The image library is not part of this build: no signatures can be made.
int32_t IMQCheckContext::MakeSignatures() { return ZAQ_ERROR_IMQ; }

// ---- CFLibCheckContext ----

CFLibCheckContext::CFLibCheckContext(LoaderContext* context, const ZAQAllocator* allocator,
                                     ContentInterpreter* interpreter, content_filter* filter,
                                     const ZAQCheckConfig* config, OstrelSessionContext* ostrel)
    : m_cf_loader_context(context),
      m_cf_allocator(allocator),
      m_cf_interpreter(interpreter),
      m_filter(filter),
      m_cf_ostrel(ostrel) {
  if (config != nullptr) m_filter_options = *config;
}

int32_t CFLibCheckContext::GetCategoryID(const char* category_path) {
  if (category_path == nullptr) {
    ZAQLogError(u"CFLibCheckContext::GetCategoryID: category is NULL");
    return 0;
  }
  ZAQLogDebug(u"GetCategoryID: unknown category \"%hs\"", category_path);
  return 0;
}
bool CFLibCheckContext::CheckRecentTerms(bool* found_flag) {
  return CheckTermsByCategory("Recent Terms", found_flag);
}
bool CFLibCheckContext::CheckTermsByCategory(const char*, bool* found_flag) {
  if (found_flag != nullptr) *found_flag = false;
  return false;
}
const char* CFLibCheckContext::GetMD5OfWorkedTermsByCategory(const char*) { return nullptr; }
// No samples: the empty list of digests.
const char* CFLibCheckContext::GetMD5OfRecentSamples() { return ""; }
int32_t CFLibCheckContext::CallFilter(bool* has_run) {
  if (has_run != nullptr) *has_run = m_filtered;
  check_timeout().RaiseIfExpired();
  return ZAQ_ERROR_CF;
}
int32_t CFLibCheckContext::RunFilterHook() { return ZAQ_ERROR_CF; }
int32_t CFLibCheckContext::BeforeTermChecks() { return ZAQ_ERROR_CF; }

bool CFLibCheckContext::SetFilterOptions(const ZAQCheckConfig& config) {
  if (std::memcmp(&config, &m_filter_options, sizeof config) == 0) return false;
  m_filter_options = config;
  m_filtered = false;
  return true;
}
