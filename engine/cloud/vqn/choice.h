// Choice atoms: at most one of several numbered alternatives, coded as the index, the payload
// length and the payload. A choice class derives from ChoiceOf<Self, check, T...> and names its
// alternatives in storage order:
//
//   static constexpr Alternative kAlternatives[] = {{1, "Config"}, {3, "OfflineBasesTimestamp"}};
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>

#include "engine/cloud/vqn/atom.h"
#include "engine/cloud/vqn/kinds.h"
#include "foundation/core/memory.h"

namespace vqn {

class Choice : public Atom {
 public:
  explicit Choice(const ZAQAllocator* allocator) : m_allocator(ZAQResolveAllocator(allocator)) {}

  // -1 when none.
  virtual int32_t GetChoice() const { return m_index; }
  // Destroys the current alternative and makes an empty one for an index the class knows; an
  // unknown index is kept with no value.
  virtual void SetChoice(int32_t index) = 0;
  virtual bool IsEmpty() const { return m_index == -1; }

  const ZAQAllocator* allocator() const { return m_allocator; }

 protected:
  Choice(const Choice&) = default;
  Choice& operator=(const Choice&) = delete;

  int32_t m_index = -1;
  const ZAQAllocator* m_allocator;
};

struct Alternative {
  int32_t index;
  const char* name;
};

// The configuration choices refuse an alternative that runs past its declared payload length;
// the packet choices let it run on.
enum class PayloadCheck { kNone, kRejectOverrun };

template <typename Derived, PayloadCheck kCheck, typename... Ts>
class ChoiceOf : public Choice {
 public:
  static constexpr size_t kCount = sizeof...(Ts);

  explicit ChoiceOf(const ZAQAllocator* allocator) : Choice(allocator) {}
  ChoiceOf(const ChoiceOf& other) : Choice(other) {
    other.VisitSet([&](const auto& value, auto slot) {
      std::get<decltype(slot)::value>(m_values) = CopyValue(m_allocator, value);
    });
  }
  ChoiceOf(ChoiceOf&& other) noexcept : Choice(other), m_values(other.m_values) {
    other.m_values = {};
    other.m_index = -1;
  }
  ~ChoiceOf() override { DestroyValue(); }

  void SetChoice(int32_t index) override {
    Reset();
    CreateAt(SlotOf(index));
    m_index = index;
  }

  void Reset() override {
    DestroyValue();
    m_index = -1;
    ClearProgress();
  }

  // Empties this choice, then takes the other's number and a copy of its value made with this
  // choice's own allocator.
  void AssignFrom(const ChoiceOf& other) {
    if (this == &other) return;
    Reset();
    other.VisitSet([&](const auto& value, auto slot) {
      std::get<decltype(slot)::value>(m_values) = CopyValue(m_allocator, value);
    });
    m_index = other.m_index;
  }

  // The stored value of alternative K (storage order), or null when another one is chosen.
  template <size_t K>
  auto* Get() const {
    return std::get<K>(m_values);
  }

  // The same by the alternative's wire index.
  template <int32_t kIndex>
  auto* GetAlternative() const {
    constexpr size_t kSlot = SlotOf(kIndex);
    static_assert(kSlot < kCount, "not an alternative of this choice");
    return std::get<kSlot>(m_values);
  }

  CodecResult Encode(WriteCallback writer, void* user_data) const override {
    CodecResult r = WriteVarint(static_cast<uint64_t>(static_cast<int64_t>(m_index)), writer,
                                user_data);
    if (r.status != kCodecDone) return r;
    size_t count = r.count;
    int status = kCodecDone;
    if (m_index != -1 && SlotOf(m_index) == kCount) {
      // An index kept from a decode without its payload: an empty payload keeps the stream
      // readable (the index alone would make a reader take the next bytes as its length).
      CodecResult empty = WriteVarint(0, writer, user_data);
      return {empty.status, count + empty.count};
    }
    VisitSet([&](const auto& value, auto) {
      using T = std::remove_cvref_t<decltype(value)>;
      size_t payload = Kind<T>::Encode(value, nullptr, nullptr).count;
      CodecResult length = WriteVarint(payload, writer, user_data);
      if (length.status != kCodecDone) {
        status = kCodecFailed;
        return;
      }
      count += length.count;
      CodecResult body = Kind<T>::Encode(value, writer, user_data);
      count += body.count;
      status = body.status;
    });
    return {status, count};
  }

  // Phases: 0 index, 1 payload length (into m_pending), 2 payload.
  CodecResult Decode(const void* data, size_t length) override {
    DecodeBudget budget(length);
    size_t used = 0;
    if (m_phase == 0) {
      uint64_t index = 0;
      CodecResult r = ReadVarint(&index, data, length);
      if (r.status != kCodecDone) return r;
      if constexpr (UInt32Keys()) {
        if (r.count > 5 && index < kLeastSignExtended) return {kCodecFailed, r.count};
      }
      used = r.count;
      SetChoice(static_cast<int32_t>(static_cast<uint32_t>(index)));
      bool charged = true;
      VisitSet([&](auto& value, auto) { charged = DecodeBudget::Charge(sizeof(value)); });
      if (!charged) return {kCodecFailed, used};
      m_phase = m_index == -1 ? 2 : 1;
    }
    if (m_phase == 1) {
      uint64_t payload = 0;
      CodecResult r = ReadVarint(&payload, Advance(data, used), length - used);
      if (r.status != kCodecDone) return {r.status, used + r.count};
      used += r.count;
      m_pending = payload;
      m_phase = 2;
    }
    if (m_index == -1) {
      ClearProgress();
      return {kCodecDone, used};
    }
    if (SlotOf(m_index) == kCount) {
      // Unknown alternative: skip its payload as it arrives.
      uint64_t skip = std::min<uint64_t>(m_pending, length - used);
      used += static_cast<size_t>(skip);
      m_pending -= skip;
      if (m_pending > 0) return {kCodecMore, used};
      ClearProgress();
      return {kCodecDone, used};
    }
    CodecResult r{kCodecDone, 0};
    VisitSet([&](auto& value, auto) {
      using T = std::remove_cvref_t<decltype(value)>;
      r = Kind<T>::Decode(value, Advance(data, used), length - used);
    });
    used += r.count;
    if (kCheck == PayloadCheck::kRejectOverrun && r.count > m_pending) {
      return {kCodecFailed, used};
    }
    m_pending = r.count > m_pending ? 0 : m_pending - r.count;
    if (r.status != kCodecDone) return {r.status, used};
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
    VisitSet([&](const auto& value, auto slot) {
      using T = std::remove_cvref_t<decltype(value)>;
      out.Add(Kind<T>::WriteXml(value, writer, user_data, level + 1,
                                Derived::kAlternatives[slot()].name));
      out.LineBreak(level);
    });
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
    VisitSet([&](const auto& value, auto slot) {
      using T = std::remove_cvref_t<decltype(value)>;
      out.Add(Kind<T>::WriteJson(value, writer, user_data, level + 1,
                                 Derived::kAlternatives[slot()].name));
      out.LineBreak(level);
    });
    out.Put("}");
    return out.Result();
  }

  // The alternative is chosen by the whole name of its element; an element naming none is
  // skipped to its closing tag and leaves the choice empty, as does an empty element.
  virtual CodecResult ReadXml(const char* text, size_t length, int level, const char* name) {
    detail::OpenTag tag =
        detail::ReadOpenTag(text, length, level, name != nullptr ? name : GetTypeName());
    if (tag.status != kCodecDone) return {tag.status, 0};
    Reset();
    size_t pos = tag.end;
    if (length - pos >= 2 && text[pos] == '<' && text[pos + 1] == '/') {
      return detail::SkipClosingTag(text, length, pos, 0);
    }
    detail::OpenTag inner = detail::ReadOpenTag(text + pos, length - pos, level + 1, nullptr);
    if (inner.status != kCodecDone) return {inner.status, 0};
    const char* inner_name = text + pos + inner.tag_begin;
    size_t slot = kCount;
    for (size_t i = 0; i < kCount; ++i) {
      const char* candidate = Derived::kAlternatives[i].name;
      if (std::strlen(candidate) == inner.tag_length &&
          std::memcmp(candidate, inner_name, inner.tag_length) == 0) {
        slot = i;
        break;
      }
    }
    if (slot == kCount) {
      size_t close =
          detail::FindClosingTag(text, length, pos + inner.end, inner_name, inner.tag_length);
      if (close == detail::kNotFound) return {kCodecMore, 0};
      pos = close + inner.tag_length + 3;
    } else {
      SetChoice(Derived::kAlternatives[slot].index);
      CodecResult r{kCodecDone, 0};
      VisitSet([&](auto& value, auto) {
        using T = std::remove_cvref_t<decltype(value)>;
        r = Kind<T>::ReadXml(value, text + pos, length - pos, level + 1,
                             Derived::kAlternatives[slot].name);
      });
      if (r.status != kCodecDone) return {r.status, 0};
      pos += r.count;
    }
    return detail::SkipClosingTag(text, length, pos, level);
  }

 private:
  using Values = std::tuple<Ts*...>;

  // Choices whose index is an unsigned 32-bit key (Derived::kUInt32Keys, the configuration
  // keys) refuse an index of more than 5 bytes, save the sign-extended negative indexes that
  // Encode itself writes (-1, the empty item, among them), so that whatever such a choice
  // encodes decodes again. Asked inside the member functions, where Derived is complete.
  static constexpr bool UInt32Keys() {
    if constexpr (requires { Derived::kUInt32Keys; }) {
      return Derived::kUInt32Keys;
    } else {
      return false;
    }
  }
  static constexpr uint64_t kLeastSignExtended = 0xFFFFFFFF80000000ull;

  static constexpr size_t SlotOf(int32_t index) {
    static_assert(std::size(Derived::kAlternatives) == kCount,
                  "one name per stored alternative");
    for (size_t i = 0; i < kCount; ++i) {
      if (Derived::kAlternatives[i].index == index) return i;
    }
    return kCount;
  }

  // Calls fn(value, slot constant) for the stored alternative, if any.
  template <typename Fn>
  bool VisitSet(Fn&& fn) const {
    return VisitImpl(*this, fn, std::index_sequence_for<Ts...>{});
  }
  template <typename Fn>
  bool VisitSet(Fn&& fn) {
    return VisitImpl(*this, fn, std::index_sequence_for<Ts...>{});
  }
  template <typename Self, typename Fn, size_t... I>
  static bool VisitImpl(Self& self, Fn& fn, std::index_sequence<I...>) {
    return ((std::get<I>(self.m_values) != nullptr
                 ? (fn(*std::get<I>(self.m_values), std::integral_constant<size_t, I>{}), true)
                 : false) ||
            ...);
  }

  void CreateAt(size_t slot) { CreateImpl(slot, std::index_sequence_for<Ts...>{}); }
  template <size_t... I>
  void CreateImpl(size_t slot, std::index_sequence<I...>) {
    ((I == slot ? (void)(std::get<I>(m_values) =
                             NewValue<std::tuple_element_t<I, std::tuple<Ts...>>>(m_allocator))
                : void()),
     ...);
  }

  void DestroyValue() {
    std::apply([&](auto*&... value) { ((ZAQDelete(m_allocator, value), value = nullptr), ...); },
               m_values);
  }

  Values m_values{};
};

}  // namespace vqn
