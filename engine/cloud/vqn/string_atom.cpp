#include "engine/cloud/vqn/string_atom.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "foundation/core/errors.h"

namespace vqn {

namespace {

[[noreturn]] void ThrowNoMemory() { throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY); }

}  // namespace

String::String(const ZAQAllocator* allocator) : TEString<char>(allocator) {}

String::String(const ZAQAllocator* allocator, std::string_view value)
    : TEString<char>(allocator) {
  if (Set(value.data(), static_cast<int64_t>(value.size())) != ZAQ_OK) ThrowNoMemory();
}

String::String(const String& other) : TEString<char>(other), Atom(other) {}

String::String(String&& other) noexcept : TEString<char>(std::move(other)), Atom(other) {}

String& String::operator=(const String& other) {
  if (this == &other) return *this;
  if (Set(other.c_str(), other.size()) != ZAQ_OK) ThrowNoMemory();
  Atom::operator=(other);
  return *this;
}

String& String::operator=(String&& other) noexcept {
  TEString<char>::operator=(std::move(other));
  Atom::operator=(other);
  return *this;
}

String::~String() = default;

CodecResult String::Encode(WriteCallback writer, void* user_data) const {
  CodecResult r = WriteVarint(byte_count(), writer, user_data);
  if (r.status != kCodecDone || empty()) return r;
  if (writer != nullptr && writer(c_str(), byte_count(), user_data) < 0) {
    return {kCodecFailed, r.count};
  }
  return {kCodecDone, r.count + byte_count()};
}

// The declared length only sets m_pending: the bytes are stored as they arrive, so a peer's
// length cannot make us allocate more than it actually sends.
CodecResult String::Decode(const void* data, size_t length) {
  if (data == nullptr && length != 0) return {kCodecFailed, 0};
  DecodeBudget budget(length);
  size_t used = 0;
  if (m_phase == 0) {
    uint64_t declared = 0;
    CodecResult r = ReadVarint(&declared, data, length);
    if (r.status != kCodecDone) return r;
    used = r.count;
    Clear();
    m_pending = declared;
    m_phase = 1;
  }
  size_t available = length - used;
  size_t take = static_cast<size_t>(std::min<uint64_t>(m_pending, available));
  if (take > 0) {
    if (!DecodeBudget::Charge(take, 0)) return {kCodecFailed, used};
    uint32_t code = Append(static_cast<const char*>(data) + used, static_cast<int64_t>(take));
    if (code != ZAQ_OK) throw ZAQErrorException(static_cast<int32_t>(code));
    used += take;
    m_pending -= take;
  }
  if (m_pending > 0) return {kCodecMore, used};
  ClearProgress();
  return {kCodecDone, used};
}

CodecResult String::WriteXml(WriteCallback writer, void* user_data, int level,
                             const char* name) const {
  return WriteXmlRaw(bytes(), byte_count(), writer, user_data, level,
                     name != nullptr ? name : GetTypeName());
}

CodecResult String::WriteJson(WriteCallback writer, void* user_data, int level,
                              const char* name) const {
  detail::TextOut out(writer, user_data);
  out.JsonMemberPrefix(level, name);
  out.Put("\"");
  out.JsonEscaped(bytes(), byte_count());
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
  if (Set(text + tag.end, static_cast<int64_t>(close - tag.end)) != ZAQ_OK) ThrowNoMemory();
  return {kCodecDone, close + name_length + 3};
}

CodecResult OctetString::WriteXml(WriteCallback writer, void* user_data, int level,
                                  const char* name) const {
  return WriteXmlRaw(bytes(), byte_count(), writer, user_data, level,
                     name != nullptr ? name : GetTypeName());
}

CodecResult OctetString::WriteJson(WriteCallback writer, void* user_data, int level,
                                   const char* name) const {
  return WriteJsonNotSupported(writer, user_data, level, name != nullptr ? name : GetTypeName());
}

const char* OctetString::GetTypeName() const { return "String"; }

int64_t AppendToString(const char* data, size_t length, void* user_data) {
  auto* buffer = static_cast<TEString<char>*>(user_data);
  uint32_t code = buffer->Append(data, static_cast<int64_t>(length));
  if (code != ZAQ_OK) throw ZAQErrorException(static_cast<int32_t>(code));
  return static_cast<int64_t>(length);
}

CodecResult WriteJsonNotSupported(WriteCallback writer, void* user_data, int level,
                                  const char* name) {
  static const char kValue[] = "\"notsupported\"";
  return WriteJsonMember(kValue, sizeof(kValue) - 1, writer, user_data, level, name);
}

}  // namespace vqn
