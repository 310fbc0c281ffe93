// List atoms: vqn::SequenceOF<T>, the element count, then the elements. T is an unsigned
// 64-bit or 32-bit integer, vqn::String, vqn::OctetString, vqn::RAW_MD5Signature or an atom.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "engine/cloud/vqn/atom.h"
#include "engine/cloud/vqn/kinds.h"
#include "foundation/containers/array.h"
#include "foundation/core/errors.h"
#include "foundation/core/memory.h"

namespace vqn {

template <typename T>
class SequenceOF : public Atom {
 public:
  // Protocol lists grow from their inline buffer by half again, with no minimum jump.
  using Elements = jusk::array<T, T&, jusk::ResizeTraits<1>>;

  explicit SequenceOF(const ZAQAllocator* allocator = nullptr)
      : m_allocator(ZAQResolveAllocator(allocator)), m_elements(m_allocator) {}

  // Throws ZAQErrorException with the code the array recorded.
  SequenceOF(const SequenceOF& other)
      : Atom(other), m_allocator(other.m_allocator), m_elements(other.m_elements) {}
  SequenceOF(SequenceOF&& other) noexcept = default;
  SequenceOF& operator=(const SequenceOF&) = delete;
  ~SequenceOF() override = default;

  const Elements& elements() const { return m_elements; }
  Elements& elements() { return m_elements; }
  size_t size() const { return m_elements.size(); }
  const T& operator[](size_t i) const { return m_elements[i]; }
  T& operator[](size_t i) { return m_elements[i]; }

  // Appends a new element made with the list's allocator; throws ZAQErrorException with the
  // array's code.
  T& AppendNew() {
    uint32_t code;
    if constexpr (AtomKind<T>) {
      code = m_elements.push_back(T(m_allocator));
    } else {
      code = m_elements.push_back(T{});
    }
    if (code != ZAQ_OK) throw ZAQErrorException(static_cast<int32_t>(code));
    return m_elements[m_elements.size() - 1];
  }
  void Append(const T& value) {
    uint32_t code = m_elements.push_back(value);
    if (code != ZAQ_OK) throw ZAQErrorException(static_cast<int32_t>(code));
  }

  CodecResult Encode(WriteCallback writer, void* user_data) const override {
    CodecResult r = WriteVarint(m_elements.size(), writer, user_data);
    if (r.status != kCodecDone) return r;
    size_t count = r.count;
    for (const T& element : m_elements) {
      CodecResult e = Kind<T>::Encode(element, writer, user_data);
      count += e.count;
      if (e.status != kCodecDone) return {kCodecFailed, count};
    }
    return {kCodecDone, count};
  }

  // Phase 0 the count, phase 1 the elements: m_done finished, m_pending still expected. Each
  // element is appended when its first byte arrives, so a huge count allocates nothing.
  CodecResult Decode(const void* data, size_t length) override {
    DecodeBudget budget(length);
    size_t used = 0;
    if (m_phase == 0) {
      uint64_t count = 0;
      CodecResult r = ReadVarint(&count, data, length);
      if (r.status != kCodecDone) return r;
      used = r.count;
      Clear();
      m_pending = count;
      m_done = 0;
      m_phase = 1;
    }
    while (m_pending > 0) {
      if (used == length) return {kCodecMore, used};
      if (m_elements.size() == m_done) {
        if (!DecodeBudget::Charge(sizeof(T))) return {kCodecFailed, used};
        AppendNew();
      }
      CodecResult r = Kind<T>::Decode(m_elements[m_elements.size() - 1], Advance(data, used),
                                      length - used);
      used += r.count;
      if (r.status != kCodecDone) return {r.status, used};
      // Every element kind takes at least one byte; one that takes none could spin through a
      // forged count.
      if (r.count == 0) return {kCodecFailed, used};
      --m_pending;
      ++m_done;
    }
    ClearProgress();
    return {kCodecDone, used};
  }

  CodecResult WriteXml(WriteCallback writer, void* user_data, int level,
                       const char* name) const override {
    if (name == nullptr) name = GetTypeName();
    detail::TextOut out(writer, user_data);
    out.Indent(level);
    out.Put("<");
    out.Put(name);
    out.Put(">");
    for (const T& element : m_elements) {
      if (!out.ok()) break;
      out.Add(Kind<T>::WriteXml(element, writer, user_data, level + 1, nullptr));
    }
    if (!m_elements.empty()) out.LineBreak(level);
    out.Put("</");
    out.Put(name);
    out.Put(">");
    return out.Result();
  }

  CodecResult WriteJson(WriteCallback writer, void* user_data, int level,
                        const char* name) const override {
    detail::TextOut out(writer, user_data);
    out.JsonMemberPrefix(level, name);
    out.Put("{");
    for (const T& element : m_elements) {
      if (!out.ok()) break;
      out.LineBreak(level + 1);
      out.Add(Kind<T>::WriteJson(element, writer, user_data, 0, nullptr));
      out.Put(",");
    }
    if (!m_elements.empty()) out.LineBreak(level);
    out.Put("}");
    return out.Result();
  }

  void Reset() override {
    Clear();
    ClearProgress();
  }

  const char* GetTypeName() const override { return "SequenceOF"; }

  virtual CodecResult ReadXml(const char* text, size_t length, int level, const char* name) {
    detail::OpenTag tag =
        detail::ReadOpenTag(text, length, level, name != nullptr ? name : GetTypeName());
    if (tag.status != kCodecDone) return {tag.status, 0};
    const char* tag_text = text + tag.tag_begin;
    size_t close = detail::FindClosingTag(text, length, tag.end, tag_text, tag.tag_length);
    if (close == detail::kNotFound) return {kCodecMore, length};
    Clear();
    // Elements until only the line feed and indentation before the closing tag remain.
    size_t trailing = 4 * static_cast<size_t>(level > 0 ? level : 0) + 1;
    size_t pos = tag.end;
    while (pos < close && close - pos > trailing) {
      if constexpr (std::is_same_v<T, RAW_MD5Signature>) return {kCodecFailed, 0};
      T& element = AppendNew();
      CodecResult r = Kind<T>::ReadXml(element, text + pos, length - pos, level + 1, nullptr);
      if (r.status != kCodecDone) return {r.status, 0};
      if (r.count == 0) return {kCodecFailed, 0};
      pos += r.count;
    }
    if (pos > close) return {kCodecFailed, 0};
    return {kCodecDone, close + tag.tag_length + 3};
  }

 private:
  // Back to the inline buffer.
  void Clear() { m_elements.clear(); }

  const ZAQAllocator* m_allocator;
  Elements m_elements;
};

}  // namespace vqn
