#include "engine/core/context/message_attributes.h"

#include <cstdio>
#include <cstring>

#include "engine/core/context/smtp_result.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"

ZAQ_SOURCE_VERSION("engine/core/context/message_attributes.cpp", 1);

struct MessageAttributes::ExpandedText {
  ExpandedText* next;
  char text[1];
};

MessageAttributes::MessageAttributes(const ZAQAllocator* allocator,
                                     const MessageRegisters* registers, MessageSizeSource* sizes)
    : m_allocator(ZAQResolveAllocator(allocator)),
      m_registers(registers),
      m_sizes(sizes),
      m_names(m_allocator, nullptr, kNameHashBits),
      m_values(m_allocator) {}

MessageAttributes::~MessageAttributes() {
  while (m_expanded != nullptr) {
    ExpandedText* next = m_expanded->next;
    ZAQFree(m_allocator, m_expanded);
    m_expanded = next;
  }
}

bool MessageAttributes::SetAttribute(const char* name, const char* value) {
  if (name == nullptr) {
    ZAQLogError(u"ZAQMsgCheckContext::SetAttribute: attribute is NULL");
    return false;
  }
  if (value == nullptr) {
    m_names.Remove(name);
    ZAQLogDebug(u"ZAQMsgCheckContext::SetAttribute: attribute '%hs' removed", name);
    return true;
  }
  const int64_t offset = m_values.Add(value, 0);
  if (offset < 0) {
    ZAQLogError(u"ZAQMsgCheckContext::SetAttribute: can't add value '%hs' for attribute '%hs'",
                value, name);
    ZAQ_ERROR_INDICATION_LINE(950);
    return false;
  }
  if (m_names.Set(name, offset) < 0) {
    ZAQLogError(u"ZAQMsgCheckContext::SetAttribute: can't add attribute '%hs'", name);
    ZAQ_ERROR_INDICATION_LINE(958);
    return false;
  }
  return true;
}

const char* MessageAttributes::FindAttribute(const char* name) const {
  if (name == nullptr) return nullptr;
  int64_t name_offset = 0;
  int64_t value_offset = 0;
  if (!m_names.Find(name, &name_offset, &value_offset)) return nullptr;
  return m_values.Item(value_offset);
}

const char* MessageAttributes::GetAttribute(const char* name) {
  if (name == nullptr) {
    ZAQLogError(u"ZAQMsgCheckContext::GetAttribute: attribute is NULL");
    return nullptr;
  }
  SetMsgAttributes();
  return FindAttribute(name);
}

bool MessageAttributes::DelAttribute(const char* name) {
  if (name == nullptr) {
    ZAQLogError(u"ZAQMsgCheckContext::DelAttribute: attribute is NULL");
    return false;
  }
  if (!m_names.Remove(name)) {
    ZAQ_ERROR_INDICATION_LINE(1002);
    return false;
  }
  return true;
}

void MessageAttributes::DelAllAttributes() {
  if (m_names.Clear() != 0) ZAQ_ERROR_INDICATION();
  if (m_values.Clear() != 0) ZAQ_ERROR_INDICATION();
}

bool MessageAttributes::SetAttributeUnsigned(const char* name, uint32_t value) {
  char text[500];
  std::snprintf(text, sizeof(text), "%u", value);
  return SetAttribute(name, text);
}

bool MessageAttributes::SetAttributeSigned(const char* name, int32_t value) {
  char text[500];
  std::snprintf(text, sizeof(text), "%d", value);
  return SetAttribute(name, text);
}

uint32_t MessageAttributes::SetOptionsAttributes(const MergedOption* options, size_t count) {
  if (options == nullptr) return 1;
  for (size_t i = 0; i < count; ++i) {
    char name[30];
    std::snprintf(name, sizeof(name), "INTERNAL_ATTRIBUTE_%d", static_cast<int>(options[i].id));
    if (!SetAttributeSigned(name, options[i].value)) return 3;
  }
  return 0;
}

uint32_t MessageAttributes::SetSmtpAnalyzerFlags(const ZAQEnvelope* envelope) {
  if (envelope == nullptr || envelope->smtp_result_buffer == nullptr ||
      envelope->smtp_result_size == 0) {
    return 2;
  }
  ZAQSMTPResult* result = nullptr;
  if (ZAQSMTPResultDeserialize(m_allocator, envelope->smtp_result_buffer,
                               envelope->smtp_result_size, &result) != 0) {
    return 2;
  }
  uint32_t code = 0;
  for (uint32_t i = 0; i < kSMTPResultFlagCount; ++i) {
    char name[40];
    std::snprintf(name, sizeof(name), "SMTP_ANALIZER_FLAG_%u", i);
    if (!SetAttributeSigned(name, ZAQSMTPResultFlag(result, i) ? 1 : 0)) {
      code = 3;
      break;
    }
  }
  ZAQSMTPResultFree(result);
  return code;
}

uint32_t MessageAttributes::SetMsgAttributes() {
  if (m_msg_attributes_set || m_sizes == nullptr) return 0;
  try {
    if (!m_sizes->IsParsed()) return 0;
    const uint64_t size = m_sizes->GetMsgSize();
    ZAQLogFlood(u"Msg attribute message_size = %u", static_cast<uint32_t>(size));
    if (!SetAttributeSigned("message_size", static_cast<int32_t>(size))) {
      ZAQ_ERROR_INDICATION_LINE(900);
      return 3;
    }
    const uint64_t body = m_sizes->GetMsgBodySize();
    ZAQLogFlood(u"Msg attribute msg_body_size = %u", static_cast<uint32_t>(body));
    if (!SetAttributeSigned("msg_body_size", static_cast<int32_t>(body))) {
      ZAQ_ERROR_INDICATION_LINE(908);
      return 3;
    }
    m_msg_attributes_set = true;
    return 0;
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"%hs: ZAQErrorException: %hs", "ZAQMsgCheckContext::SetMsgAttributes", e.name());
    return static_cast<uint32_t>(e.code());
  }
}

const char* MessageAttributes::ConvertStringForAttributes(const char* text) {
  if (text == nullptr) return nullptr;
  const char* open = std::strstr(text, "${");
  if (open == nullptr) return text;
  const char* close = std::strchr(open + 2, '}');
  if (close == nullptr) return text;

  const size_t name_length = static_cast<size_t>(close - (open + 2));
  char* name = static_cast<char*>(ZAQMalloc(m_allocator, name_length + 1));
  if (name == nullptr) {
    ZAQLogError(u"No memory in ZAQMsgCheckContext::ConvertStringForAttributes");
    ZAQLogWarning(u"Error in converting %hs", text);
    return text;
  }
  std::memcpy(name, open + 2, name_length);
  name[name_length] = '\0';

  char number[16];
  const char* replacement = nullptr;
  bool failed = false;
  if (std::strstr(name, "REG") != nullptr) {
    int index = 0;
    if (std::sscanf(name, "REG%i", &index) == 1) {
      const int32_t value = (index >= 0 && m_registers != nullptr)
                                ? m_registers->GetRegister(static_cast<uint32_t>(index))
                                : 0;
      std::snprintf(number, sizeof(number), "%d", value);
      replacement = number;
    } else {
      failed = true;
    }
  } else if (std::strstr(name, "RATE") != nullptr) {
    std::snprintf(number, sizeof(number), "%d", m_registers != nullptr ? m_registers->GetRate() : 0);
    replacement = number;
  } else {
    replacement = FindAttribute(name);
    if (replacement == nullptr) replacement = "";
  }
  ZAQFree(m_allocator, name);
  if (failed) {
    ZAQLogWarning(u"Error in converting %hs", text);
    return text;
  }

  const size_t head = static_cast<size_t>(open - text);
  const size_t middle = std::strlen(replacement);
  const size_t tail = std::strlen(close + 1);
  auto* block = static_cast<ExpandedText*>(
      ZAQMalloc(m_allocator, offsetof(ExpandedText, text) + head + middle + tail + 1));
  if (block == nullptr) {
    ZAQLogError(u"No memory in ZAQMsgCheckContext::ConvertStringForAttributes");
    ZAQLogWarning(u"Error in converting %hs", text);
    return text;
  }
  std::memcpy(block->text, text, head);
  std::memcpy(block->text + head, replacement, middle);
  std::memcpy(block->text + head + middle, close + 1, tail + 1);
  block->next = m_expanded;
  m_expanded = block;
  return block->text;
}
