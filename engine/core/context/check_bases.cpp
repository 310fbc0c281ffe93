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

