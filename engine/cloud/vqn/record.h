// Record atoms: a fixed series of fields coded one after another in declaration order, with no
// tags and no lengths. A record class derives from Record<Self> and lists its fields:
//
//   template <typename Self> static auto FieldsOf(Self& self) {
//     return std::make_tuple(MakeField("Port", self.Port), ...);
//   }
#pragma once

#include <cstddef>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "engine/cloud/vqn/atom.h"
#include "engine/cloud/vqn/kinds.h"

namespace vqn {

template <typename Derived>
class Record;

template <typename T>
struct Field {
  const char* name;
  T* value;
};

template <typename T>
Field<T> MakeField(const char* name, T& value) {
  return {name, &value};
}

namespace detail {

template <typename Tuple, typename Fn, size_t... I>
bool ForEachFieldImpl(Tuple& fields, Fn& fn, std::index_sequence<I...>) {
  return (fn(std::get<I>(fields), I) && ...);
}

// Calls fn(field, index) in order until it returns false; true when every call did.
template <typename Tuple, typename Fn>
bool ForEachField(Tuple& fields, Fn fn) {
  return ForEachFieldImpl(fields, fn, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <typename T>
struct IsRecord {
  template <typename D>
  static std::true_type Test(const Record<D>*);
  static std::false_type Test(...);
  static constexpr bool value = decltype(Test(static_cast<const T*>(nullptr)))::value;
};

template <typename F>
using FieldValue = std::remove_cvref_t<decltype(*std::declval<F>().value)>;

}  // namespace detail

template <typename Derived>
class Record : public Atom {
 public:
  CodecResult Encode(WriteCallback writer, void* user_data) const override {
    auto fields = Derived::FieldsOf(self());
    size_t count = 0;
    bool ok = detail::ForEachField(fields, [&](auto& field, size_t) {
      using T = detail::FieldValue<decltype(field)>;
      CodecResult r = Kind<T>::Encode(*field.value, writer, user_data);
      count += r.count;
      return r.status == kCodecDone;
    });
    return {ok ? kCodecDone : kCodecFailed, count};
  }

  // m_phase is the index of the field being decoded; a field that needs more input keeps it.
  CodecResult Decode(const void* data, size_t length) override {
    DecodeBudget budget(length);
    auto fields = Derived::FieldsOf(self());
    size_t used = 0;
    int status = kCodecDone;
    detail::ForEachField(fields, [&](auto& field, size_t index) {
      if (index < static_cast<size_t>(m_phase)) return true;
      using T = detail::FieldValue<decltype(field)>;
      CodecResult r = Kind<T>::Decode(*field.value, Advance(data, used), length - used);
      used += r.count;
      if (r.status != kCodecDone) {
        status = r.status;
        return false;
      }
      m_phase = static_cast<int16_t>(index + 1);
      return true;
    });
    if (status != kCodecDone) return {status, used};
    ClearProgress();
    return {kCodecDone, used};
  }

  CodecResult WriteXml(WriteCallback writer, void* user_data, int level,
                       const char* name) const override {
    if (name == nullptr) name = GetTypeName();
    auto fields = Derived::FieldsOf(self());
    detail::TextOut out(writer, user_data);
    out.Indent(level);
    out.Put("<");
    out.Put(name);
    out.Put(">");
    detail::ForEachField(fields, [&](auto& field, size_t) {
      using T = detail::FieldValue<decltype(field)>;
      out.Add(Kind<T>::WriteXml(*field.value, writer, user_data, level + 1, field.name));
      return out.ok();
    });
    out.LineBreak(level);
    out.Put("</");
    out.Put(name);
    out.Put(">");
    return out.Result();
  }

  CodecResult WriteJson(WriteCallback writer, void* user_data, int level,
                        const char* name) const override {
    auto fields = Derived::FieldsOf(self());
    detail::TextOut out(writer, user_data);
    out.JsonMemberPrefix(level, name);
    out.Put("{");
    detail::ForEachField(fields, [&](auto& field, size_t) {
      using T = detail::FieldValue<decltype(field)>;
      out.Add(Kind<T>::WriteJson(*field.value, writer, user_data, level + 1, field.name));
      out.Put(",");
      return out.ok();
    });
    out.LineBreak(level);
    out.Put("}");
    return out.Result();
  }

  // Values stay. A field left half-decoded by an unfinished or failed decode is reset too, so
  // the next decode starts that field afresh instead of resuming its stale progress.
  void Reset() override {
    auto fields = Derived::FieldsOf(self());
    detail::ForEachField(fields, [&](auto& field, size_t) {
      using T = detail::FieldValue<decltype(field)>;
      if constexpr (AtomKind<T>) {
        T& value = *field.value;
        bool keeps_values = std::is_base_of_v<String, T> || detail::IsRecord<T>::value;
        if (keeps_values || value.m_phase != 0 || value.m_done != 0 || value.m_pending != 0 ||
            value.m_partial != nullptr) {
          value.Reset();
        }
      }
      return true;
    });
    ClearProgress();
  }

  virtual CodecResult ReadXml(const char* text, size_t length, int level, const char* name) {
    detail::OpenTag tag =
        detail::ReadOpenTag(text, length, level, name != nullptr ? name : GetTypeName());
    if (tag.status != kCodecDone) return {tag.status, 0};
    size_t pos = tag.end;
    int status = kCodecDone;
    auto fields = Derived::FieldsOf(self());
    detail::ForEachField(fields, [&](auto& field, size_t) {
      using T = detail::FieldValue<decltype(field)>;
      CodecResult r = Kind<T>::ReadXml(*field.value, text + pos, length - pos, level + 1,
                                       field.name);
      if (r.status != kCodecDone) {
        status = r.status;
        return false;
      }
      pos += r.count;
      return true;
    });
    if (status != kCodecDone) return {status, 0};
    return detail::SkipClosingTag(text, length, pos, level);
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};

}  // namespace vqn
