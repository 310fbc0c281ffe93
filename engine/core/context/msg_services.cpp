// The context's rule services that need only what it holds: the log, the executed rules and
// the document statistics.
#include <cstring>

#include "engine/core/context/msg_check_context.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "zaq/errors.h"

// The user lists, the quarantine marker, the local store and the bases' rule chunks are in
// msg_user_services.cpp; the cloud operations in msg_cloud.cpp.

void ZAQMsgCheckContext::Logger(uint32_t level, const char* text) {
  ZAQLog(static_cast<int32_t>(level), u"%hs", text != nullptr ? text : "");
}

int32_t ZAQMsgCheckContext::AddExecutedRule(const char* rule_id, int32_t weight) {
  return static_cast<int32_t>(m_executed.AddExecutedRule(rule_id, weight));
}

int32_t ZAQMsgCheckContext::SaveDocumentStatistics(const char* statistics) {
  if (statistics == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  char* copy = ZAQStrdup(m_allocator, statistics);
  if (copy == nullptr) return ZAQ_ERROR_NO_MEMORY;
  ZAQFree(m_allocator, m_statistics);
  m_statistics = copy;
  return 0;
}
