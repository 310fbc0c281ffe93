// The context's rule services that need only what it holds; the checks, the user lists and
// the local store answer as when they are absent.
#include <cstring>

#include "engine/core/context/msg_check_context.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "zaq/errors.h"

int32_t ZAQMsgCheckContext::CheckQuarantineCRC(uint32_t) {
  ZAQLogError(u"ZAQMsgCheckContext::CheckQuarantineCRC: no quarantine store");
  return ZAQ_ERROR_INTERNAL;
}

bool ZAQMsgCheckContext::IPInUserBlackIPList() { return false; }
bool ZAQMsgCheckContext::IPInUserWhiteIPList() { return false; }
bool ZAQMsgCheckContext::EmailInUserBlackEmailList(const char* address) {
  if (address == nullptr) ZAQLogError(u"ZAQMsgCheckContext::EmailInUserBlackEmailList: email is NULL");
  return false;
}
bool ZAQMsgCheckContext::EmailInUserWhiteEmailList(const char* address) {
  if (address == nullptr) ZAQLogError(u"ZAQMsgCheckContext::EmailInUserWhiteEmailList: email is NULL");
  return false;
}
int32_t ZAQMsgCheckContext::UserBlackPhrasesFoundInTextRate() { return 0; }
bool ZAQMsgCheckContext::UserBlackPhrasesFoundInText() { return UserBlackPhrasesFoundInTextRate() > 99; }
int32_t ZAQMsgCheckContext::UserWhitePhrasesFoundInTextRate() { return 0; }
bool ZAQMsgCheckContext::UserWhitePhrasesFoundInText() { return UserWhitePhrasesFoundInTextRate() > 99; }

void ZAQMsgCheckContext::Logger(uint32_t level, const char* text) {
  ZAQLog(static_cast<int32_t>(level), u"%hs", text != nullptr ? text : "");
}

int32_t ZAQMsgCheckContext::AddExecutedRule(const char* rule_id, int32_t weight) {
  return static_cast<int32_t>(m_executed.AddExecutedRule(rule_id, weight));
}

double ZAQMsgCheckContext::CheckLocalBase() { return 0; }

int32_t ZAQMsgCheckContext::InitVondrelRules() {
  ZAQLogError(u"ZAQMsgCheckContext::InitVondrelRules: no cloud rule buffers");
  return ZAQ_ERROR_INTERNAL;
}

int32_t ZAQMsgCheckContext::SaveDocumentStatistics(const char* statistics) {
  if (statistics == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  char* copy = ZAQStrdup(m_allocator, statistics);
  if (copy == nullptr) return ZAQ_ERROR_NO_MEMORY;
  ZAQFree(m_allocator, m_statistics);
  m_statistics = copy;
  return 0;
}
