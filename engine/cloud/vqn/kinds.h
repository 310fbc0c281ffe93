// How each kind of value inside an atom is coded: unsigned 32-bit and 64-bit integers, signed
// 64-bit integers, 16-byte digests, strings and nested atoms. Records, choices and lists
// use these so that every field, alternative and element follows the same rules.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/cloud/vqn/atom.h"
#include "engine/cloud/vqn/string_atom.h"

namespace vqn {

template <typename T>
struct Kind;

template <typename T>
concept AtomKind = std::is_base_of_v<Atom, T>;

template <typename T>
concept UInt64Kind = std::is_unsigned_v<T> && sizeof(T) == 8;

template <typename T>
concept UInt32Kind = std::is_unsigned_v<T> && sizeof(T) == 4;

template <typename T>
concept Int64Kind = std::is_signed_v<T> && std::is_integral_v<T> && sizeof(T) == 8;

namespace detail {

template <typename Int>
CodecResult WriteJsonDecimal(Int value, WriteCallback writer, void* user_data, int level,
                             const char* name) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  (void)ec;  // 32 characters hold any 64-bit number
  return WriteJsonMember(buffer, static_cast<size_t>(end - buffer), writer, user_data, level,
                         name);
}

}  // namespace detail

template <UInt64Kind T>
struct Kind<T> {
  static CodecResult Encode(const T& value, WriteCallback writer, void* user_data) {
    return WriteVarint(value, writer, user_data);
  }
  static CodecResult Decode(T& value, const void* data, size_t length) {
    uint64_t wide = 0;
    CodecResult r = ReadVarint(&wide, data, length);
    if (r.status == kCodecDone) value = wide;
    return r;
  }
  static CodecResult WriteXml(const T& value, WriteCallback writer, void* user_data, int level,
                              const char* name) {
    return WriteXmlUInt64(value, writer, user_data, level, name != nullptr ? name : "uint64-t");
  }
  static CodecResult WriteJson(const T& value, WriteCallback writer, void* user_data, int level,
                               const char* name) {
    return detail::WriteJsonDecimal(value, writer, user_data, level, name);
  }
  static CodecResult ReadXml(T& value, const char* text, size_t length, int level,
                             const char* name) {
    uint64_t wide = 0;
    CodecResult r = ReadXmlUInt64(&wide, text, length, level, name != nullptr ? name : "uint64-t");
    if (r.status == kCodecDone) value = wide;
    return r;
  }
};

template <UInt32Kind T>
struct Kind<T> {
  static CodecResult Encode(const T& value, WriteCallback writer, void* user_data) {
    return WriteVarint(value, writer, user_data);
  }
  static CodecResult Decode(T& value, const void* data, size_t length) {
    uint32_t narrow = 0;
    CodecResult r = ReadVarint32(&narrow, data, length);
    if (r.status == kCodecDone) value = narrow;
    return r;
  }
  static CodecResult WriteXml(const T& value, WriteCallback writer, void* user_data, int level,
                              const char* name) {
    return WriteXmlUInt32(value, writer, user_data, level, name != nullptr ? name : "uint32-t");
  }
  static CodecResult WriteJson(const T& value, WriteCallback writer, void* user_data, int level,
                               const char* name) {
    return detail::WriteJsonDecimal(value, writer, user_data, level, name);
  }
  // The text holds a 64-bit number; the low 32 bits are kept, as on the wire.
  static CodecResult ReadXml(T& value, const char* text, size_t length, int level,
                             const char* name) {
    uint64_t wide = 0;
    CodecResult r = ReadXmlUInt64(&wide, text, length, level, name != nullptr ? name : "uint32-t");
    if (r.status == kCodecDone) value = static_cast<T>(wide);
    return r;
  }
};

// The varint of the two's-complement pattern: every negative value takes 10 bytes.
template <Int64Kind T>
struct Kind<T> {
  static CodecResult Encode(const T& value, WriteCallback writer, void* user_data) {
    return WriteVarint(static_cast<uint64_t>(value), writer, user_data);
  }
  static CodecResult Decode(T& value, const void* data, size_t length) {
    uint64_t wide = 0;
    CodecResult r = ReadVarint(&wide, data, length);
    if (r.status == kCodecDone) value = static_cast<T>(wide);
    return r;
  }
  static CodecResult WriteXml(const T& value, WriteCallback writer, void* user_data, int level,
                              const char* name) {
    return WriteXmlInt64(value, writer, user_data, level, name != nullptr ? name : "int64-t");
  }
  static CodecResult WriteJson(const T& value, WriteCallback writer, void* user_data, int level,
                               const char* name) {
    return detail::WriteJsonDecimal(value, writer, user_data, level, name);
  }
  static CodecResult ReadXml(T& value, const char* text, size_t length, int level,
                             const char* name) {
    int64_t wide = 0;
    CodecResult r = ReadXmlInt64(&wide, text, length, level, name != nullptr ? name : "int64-t");
    if (r.status == kCodecDone) value = wide;
    return r;
  }
};

// Sixteen bytes, no length; never consumed in part; not readable from XML.
template <>
struct Kind<RAW_MD5Signature> {
  static constexpr const char* kName = "RAW_MD5Signature";
  static CodecResult Encode(const RAW_MD5Signature& value, WriteCallback writer,
                            void* user_data) {
    if (writer != nullptr &&
        writer(reinterpret_cast<const char*>(value.bytes), sizeof(value.bytes), user_data) < 0) {
      return {kCodecFailed, 0};
    }
    return {kCodecDone, sizeof(value.bytes)};
  }
  static CodecResult Decode(RAW_MD5Signature& value, const void* data, size_t length) {
    if (length < sizeof(value.bytes)) return {kCodecMore, 0};
    if (data == nullptr) return {kCodecFailed, 0};
    std::memcpy(value.bytes, data, sizeof(value.bytes));
    return {kCodecDone, sizeof(value.bytes)};
  }
  static CodecResult WriteXml(const RAW_MD5Signature& value, WriteCallback writer,
                              void* user_data, int level, const char* name) {
    return WriteXmlRaw(value.bytes, sizeof(value.bytes), writer, user_data, level,
                       name != nullptr ? name : kName);
  }
  static CodecResult WriteJson(const RAW_MD5Signature&, WriteCallback writer, void* user_data,
                               int level, const char* name) {
    return WriteJsonNotSupported(writer, user_data, level, name != nullptr ? name : kName);
  }
  static CodecResult ReadXml(RAW_MD5Signature&, const char*, size_t, int, const char*) {
    return {kCodecFailed, 0};
  }
};

// Strings, records, choices, lists and maps code themselves.
template <AtomKind T>
struct Kind<T> {
  static CodecResult Encode(const T& value, WriteCallback writer, void* user_data) {
    return value.Encode(writer, user_data);
  }
  static CodecResult Decode(T& value, const void* data, size_t length) {
    return value.Decode(data, length);
  }
  static CodecResult WriteXml(const T& value, WriteCallback writer, void* user_data, int level,
                              const char* name) {
    return value.WriteXml(writer, user_data, level, name);
  }
  static CodecResult WriteJson(const T& value, WriteCallback writer, void* user_data, int level,
                               const char* name) {
    return value.WriteJson(writer, user_data, level, name);
  }
  static CodecResult ReadXml(T& value, const char* text, size_t length, int level,
                             const char* name) {
    return value.ReadXml(text, length, level, name);
  }
};

// A new value for a list element or a choice alternative.
template <typename T>
T* NewValue(const ZAQAllocator* allocator) {
  if constexpr (AtomKind<T>) {
    return new (allocator) T(allocator);
  } else {
    return new (allocator) T{};
  }
}

template <typename T>
T* CopyValue(const ZAQAllocator* allocator, const T& value) {
  return new (allocator) T(value);
}

}  // namespace vqn
