#include "engine/cloud/vqn/map.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "foundation/core/errors.h"

namespace vqn {

namespace {

[[noreturn]] void ThrowNoMemory() { throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY); }

// A key that borrows the caller's bytes, for lookups without an allocation.
String BorrowedKey(const ZAQAllocator* allocator, std::string_view key) {
  String borrowed(allocator);
  if (!key.empty()) borrowed.Borrow(key.data(), static_cast<int64_t>(key.size()));
  return borrowed;
}

}  // namespace

BaseMapOF::BaseMapOF(const ZAQAllocator* allocator)
    : m_allocator(ZAQResolveAllocator(allocator)), m_entries(m_allocator) {}

// The map's copy throws ZAQErrorException(3) when a node cannot be made.
BaseMapOF::BaseMapOF(const BaseMapOF& other)
    : Atom(other), m_allocator(other.m_allocator), m_entries(other.m_entries) {
  if (other.partial() != nullptr) {
    m_partial = nullptr;
    m_partial = new (m_allocator) MapEntry(*other.partial());
  }
}

BaseMapOF::BaseMapOF(BaseMapOF&& other) noexcept
    : Atom(other), m_allocator(other.m_allocator), m_entries(std::move(other.m_entries)) {
  other.m_partial = nullptr;
}

BaseMapOF::~BaseMapOF() { DestroyPartial(); }

void BaseMapOF::DestroyPartial() {
  ZAQDelete(m_allocator, partial());
  m_partial = nullptr;
}

const String* BaseMapOF::Find(std::string_view key) const {
  return m_entries.find(BorrowedKey(m_allocator, key));
}

void BaseMapOF::Erase(std::string_view key) { m_entries.erase(BorrowedKey(m_allocator, key)); }

void BaseMapOF::Set(std::string_view key, std::string_view value) {
  MapEntry entry(m_allocator);
  if (entry.key.Set(key.data(), static_cast<int64_t>(key.size())) != ZAQ_OK ||
      entry.value.Set(value.data(), static_cast<int64_t>(value.size())) != ZAQ_OK) {
    ThrowNoMemory();
  }
  Store(entry);
}

// The last of several equal keys wins. The new node is made before the old one goes, so a
// failure leaves the map as it was.
void BaseMapOF::Store(MapEntry& entry) {
  if (m_entries.insert_or_replace(std::move(entry.key), std::move(entry.value)) != ZAQ_OK) {
    ThrowNoMemory();
  }
}

CodecResult BaseMapOF::Encode(WriteCallback writer, void* user_data) const {
  CodecResult r = WriteVarint(m_entries.size(), writer, user_data);
  if (r.status != kCodecDone) return r;
  size_t count = r.count;
  for (const auto& entry : m_entries) {
    for (const String* s : {&entry.key, &entry.value}) {
      CodecResult e = s->Encode(writer, user_data);
      count += e.count;
      if (e.status != kCodecDone) return {kCodecFailed, count};
    }
  }
  return {kCodecDone, count};
}

namespace {
constexpr uint64_t kMapNodeOverhead = 4 * sizeof(void*);
}  // namespace

// m_pending counts the strings still expected, two per entry: even a key, odd a value.
CodecResult BaseMapOF::Decode(const void* data, size_t length) {
  DecodeBudget budget(length);
  size_t used = 0;
  if (m_phase == 0) {
    uint64_t count = 0;
    CodecResult r = ReadVarint(&count, data, length);
    if (r.status != kCodecDone) return r;
    used = r.count;
    // Twice the count must not wrap: that would accept a forged count as a short map.
    if (count > UINT64_MAX / 2) return {kCodecFailed, used};
    m_entries.clear();
    DestroyPartial();
    m_pending = 2 * count;
    m_done = 0;
    m_phase = 1;
  }
  while (m_pending > 0 && used < length) {
    if (partial() == nullptr) {
      // The entry under construction and its stored copy in a tree node.
      if (!DecodeBudget::Charge(2 * sizeof(MapEntry) + kMapNodeOverhead)) {
        return {kCodecFailed, used};
      }
      m_partial = new (m_allocator) MapEntry(m_allocator);
    }
    MapEntry& entry = *partial();
    bool is_key = m_pending % 2 == 0;
    String& target = is_key ? entry.key : entry.value;
    CodecResult r = target.Decode(Advance(data, used), length - used);
    used += r.count;
    if (r.status == kCodecFailed) {
      DestroyPartial();
      return {kCodecFailed, used};
    }
    if (r.status != kCodecDone) return {r.status, used};
    if (!is_key) {
      Store(entry);
      DestroyPartial();
    }
    --m_pending;
    ++m_done;
  }
  if (m_pending > 0) return {kCodecMore, used};
  ClearProgress();
  return {kCodecDone, used};
}

CodecResult BaseMapOF::WriteXml(WriteCallback writer, void* user_data, int level,
                                const char* name) const {
  if (name == nullptr) name = GetTypeName();
  detail::TextOut out(writer, user_data);
  out.Indent(level);
  out.Put("<");
  out.Put(name);
  out.Put(">");
  for (const auto& entry : m_entries) {
    if (!out.ok()) break;
    const String& key = entry.key;
    const String& value = entry.value;
    out.LineBreak(level + 1);
    out.Put("<item>");
    out.Add(key.WriteXml(writer, user_data, level + 2, GetKeyName()));
    if (out.ok()) out.Add(value.WriteXml(writer, user_data, level + 2, GetValueName()));
    out.LineBreak(level + 1);
    out.Put("</item>");
  }
  if (!m_entries.empty()) out.LineBreak(level);
  out.Put("</");
  out.Put(name);
  out.Put(">");
  return out.Result();
}

CodecResult BaseMapOF::WriteJson(WriteCallback writer, void* user_data, int level,
                                 const char* name) const {
  detail::TextOut out(writer, user_data);
  out.JsonMemberPrefix(level, name);
  out.Put("{");
  for (const auto& entry : m_entries) {
    if (!out.ok()) break;
    const String& key = entry.key;
    const String& value = entry.value;
    out.LineBreak(level + 1);
    out.Add(key.WriteJson(writer, user_data, 0, nullptr));
    out.Put(":");
    if (out.ok()) out.Add(value.WriteJson(writer, user_data, 0, nullptr));
    out.Put(",");
  }
  if (!m_entries.empty()) out.LineBreak(level);
  out.Put("}");
  return out.Result();
}

void BaseMapOF::Reset() {
  DestroyPartial();
  m_entries.clear();
  ClearProgress();
}

CodecResult BaseMapOF::ReadXml(const char*, size_t, int, const char*) {
  return {kCodecFailed, 0};
}

const char* BaseMapOF::GetKeyName() const { return "key"; }

const char* BaseMapOF::GetValueName() const { return "value"; }

}  // namespace vqn
