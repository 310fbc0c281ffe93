// The context's rule services that need only what it holds; the checks and the cloud client
// answer as when they are absent.
#include <cstring>

#include "engine/core/context/msg_check_context.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "zaq/errors.h"

// The user lists, the quarantine marker, the local store and the bases' rule chunks are in
// msg_user_services.cpp.

int32_t ZAQMsgCheckContext::CloudNotInUse(const char* operation) {
  if (m_config != nullptr && m_config->cloud_transport_type == 1) {
    ZAQLogInfo(u"%hs: something wrong with cloud", operation);
  } else {
    ZAQLogInfo(u"%hs: VQN transport protocol is not in use", operation);
  }
  return ZAQ_ERROR_CLOUD;
}

int32_t ZAQMsgCheckContext::CloudSetRequestString(const char* key, const char* value) {
  if (key == nullptr || value == nullptr) {
    ZAQLogError(u"ZAQMsgCheckContext::CloudSetRequestString: invalid parameters %hs, %hs",
                key != nullptr ? key : "(null)", value != nullptr ? value : "(null)");
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  return CloudNotInUse("ZAQMsgCheckContext::CloudSetRequestString");
}
int32_t ZAQMsgCheckContext::SendToCloud(uint32_t) {
  return CloudNotInUse("ZAQMsgCheckContext::SendToCloud");
}
int32_t ZAQMsgCheckContext::CloudGetAnswer1(int32_t*) {
  return CloudNotInUse("ZAQMsgCheckContext::CloudGetAnswer1");
}
const char* ZAQMsgCheckContext::CloudGetAnswerString(const char* key) {
  if (key == nullptr) {
    ZAQLogError(u"ZAQMsgCheckContext::CloudGetAnswerString: key is NULL");
    return nullptr;
  }
  CloudNotInUse("ZAQMsgCheckContext::CloudGetAnswerString");
  return nullptr;
}
int32_t ZAQMsgCheckContext::CloudGetKWY2Result() {
  return CloudNotInUse("ZAQMsgCheckContext::CloudGetKWY2Result");
}
int32_t ZAQMsgCheckContext::CloudSendNotify(uint32_t, uint32_t, int32_t) {
  return CloudNotInUse("ZAQMsgCheckContext::CloudSendNotify");
}
int32_t ZAQMsgCheckContext::CloudSetNotifyString(const char* key, const char* value) {
  if (key == nullptr || value == nullptr) {
    ZAQLogError(u"ZAQMsgCheckContext::CloudSetNotifyString: invalid parameters %hs, %hs",
                key != nullptr ? key : "(null)", value != nullptr ? value : "(null)");
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  if (m_config != nullptr && m_config->cloud_transport_type == 1) {
    ZAQLogInfo(u"%hs: something wrong with cloud", "ZAQMsgCheckContext::CloudSetNotifyString");
    return ZAQ_ERROR_CLOUD;
  }
  return 0;
}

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
