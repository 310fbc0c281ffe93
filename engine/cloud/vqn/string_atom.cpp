#include "engine/cloud/vqn/string_atom.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/core/errors.h"

namespace vqn {

namespace {

[[noreturn]] void ThrowNoMemory() { throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY); }

}  // namespace

String::String(const ZAQAllocator* allocator) : m_value(StdAllocator<char>(allocator)) {}

String::String(const ZAQAllocator* allocator, std::string_view value)
    : m_value(StdAllocator<char>(allocator)) {
  if (Set(value.data(), value.size()) != 0) ThrowNoMemory();
}

String::String(const String& other) try : Atom(other), m_value(other.m_value) {
} catch (const std::bad_alloc&) {
  ThrowNoMemory();
}

String& String::operator=(const String& other) {
  if (this == &other) return *this;
  if (Set(other.data(), other.length()) != 0) ThrowNoMemory();
  Atom::operator=(other);
  return *this;
}

String::~String() = default;

int String::Set(const void* bytes, size_t length) {
  try {
    m_value.assign(static_cast<const char*>(bytes), length);
  } catch (const std::bad_alloc&) {
    return ZAQ_ERROR_NO_MEMORY;
  } catch (const std::length_error&) {
    return ZAQ_ERROR_NO_MEMORY;
  }
  return 0;
}

int String::Append(const void* bytes, size_t length) {
  try {
    m_value.append(static_cast<const char*>(bytes), length);
  } catch (const std::bad_alloc&) {
    return ZAQ_ERROR_NO_MEMORY;
  } catch (const std::length_error&) {
    return ZAQ_ERROR_NO_MEMORY;
  }
  return 0;
}

CodecResult String::Encode(WriteCallback writer, void* user_data) const {
  CodecResult r = WriteVarint(m_value.size(), writer, user_data);
  if (r.status != kCodecDone || m_value.empty()) return r;
  if (writer != nullptr && writer(m_value.data(), m_value.size(), user_data) < 0) {
    return {kCodecFailed, r.count};
  }
  return {kCodecDone, r.count + m_value.size()};
}

// The declared length only sets m_pending: the bytes are stored as they arrive, so a peer's
// length cannot make us allocate more than it actually sends.
CodecResult String::Decode(const void* data, size_t length) {
  if (data == nullptr && length != 0) return {kCodecFailed, 0};
  size_t used = 0;
  if (m_phase == 0) {
    uint64_t declared = 0;
    CodecResult r = ReadVarint(&declared, data, length);
    if (r.status != kCodecDone) return r;
    used = r.count;
    m_value.clear();
    m_pending = declared;
    m_phase = 1;
  }
  size_t available = length - used;
  size_t take = static_cast<size_t>(std::min<uint64_t>(m_pending, available));
  if (take > 0) {
    if (Append(static_cast<const char*>(data) + used, take) != 0) ThrowNoMemory();
    used += take;
    m_pending -= take;
  }
  if (m_pending > 0) return {kCodecMore, used};
  ClearProgress();
  return {kCodecDone, used};
}

CodecResult String::WriteXml(WriteCallback writer, void* user_data, int level,
                             const char* name) const {
  return WriteXmlRaw(m_value.data(), m_value.size(), writer, user_data, level,
                     name != nullptr ? name : GetTypeName());
}

CodecResult String::WriteJson(WriteCallback writer, void* user_data, int level,
                              const char* name) const {
  detail::TextOut out(writer, user_data);
  out.JsonMemberPrefix(level, name);
  out.Put("\"");
  out.JsonEscaped(reinterpret_cast<const uint8_t*>(m_value.data()), m_value.size());
  out.Put("\"");
  return out.Result();
}

const char* String::GetTypeName() const { return "String"; }

CodecResult String::ReadXml(const char* text, size_t length, int level, const char* name) {
  if (name == nullptr) name = GetTypeName();
  detail::OpenTag tag = detail::ReadOpenTag(text, length, level, name);
  if (tag.status != kCodecDone) return {tag.status, 0};
  size_t name_length = std::strlen(name);
  size_t close = detail::FindClosingTag(text, length, tag.end, name, name_length);
  if (close == detail::kNotFound) return {kCodecMore, length};
  if (Set(text + tag.end, close - tag.end) != 0) ThrowNoMemory();
  return {kCodecDone, close + name_length + 3};
}

CodecResult OctetString::WriteXml(WriteCallback writer, void* user_data, int level,
                                  const char* name) const {
  return WriteXmlRaw(data(), length(), writer, user_data, level,
                     name != nullptr ? name : GetTypeName());
}

CodecResult OctetString::WriteJson(WriteCallback writer, void* user_data, int level,
                                   const char* name) const {
  return WriteJsonNotSupported(writer, user_data, level, name != nullptr ? name : GetTypeName());
}

const char* OctetString::GetTypeName() const { return "String"; }

CodecResult WriteJsonNotSupported(WriteCallback writer, void* user_data, int level,
                                  const char* name) {
  static const char kValue[] = "\"notsupported\"";
  return WriteJsonMember(kValue, sizeof(kValue) - 1, writer, user_data, level, name);
}

}  // namespace vqn
