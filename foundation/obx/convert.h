// Text conversions of the framework and number texts in any radix up to 36. Multibyte text is
// UTF-8 (the platform's locale encoding); wide text is UTF-16.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zaq/obx/interfaces.h"
#include "zaq/obx/types.h"

namespace obx {

// kInvalidArgument for an ill-formed sequence, kOutOfMemory when the result cannot be held.
result_t MultiByteToWide(const char* text, size_t length, types::wstring_t& out) noexcept;
// Surrogate pairs become one character; an unpaired surrogate is kInvalidArgument.
result_t WideToMultiByte(const char16_t* text, size_t length, types::string_t& out) noexcept;
// A validated copy: unpaired surrogates are kInvalidArgument.
result_t Utf16ToWide(const char16_t* text, size_t length, types::wstring_t& out) noexcept;

inline result_t Utf16ToUtf8(const char16_t* text, size_t length, types::string_t& out) noexcept {
  return WideToMultiByte(text, length, out);
}
inline result_t Utf8ToUtf16(const char* text, size_t length, types::wstring_t& out) noexcept {
  return MultiByteToWide(text, length, out);
}

constexpr const char kRadixDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

struct NumberFormat {
  enum class Align { kRight, kLeft, kCenter };
  unsigned radix = 10;
  size_t width = 0;
  char16_t fill = u' ';
  Align align = Align::kRight;
};

// kInvalidArgument for a radix outside 2..36; kOutOfMemory when the text cannot be held.
result_t NumberToText(uint64_t value, const NumberFormat& format, types::wstring_t& out) noexcept;
result_t NumberToText(int64_t value, const NumberFormat& format, types::wstring_t& out) noexcept;

}  // namespace obx
