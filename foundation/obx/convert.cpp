/*
 * Converts between UTF-8 and UTF-16 and writes integers as padded text, reporting failures as
 * result codes. The public functions are noexcept and run their work inside Guarded, which turns a
 * thrown exception into a code. Results are built in a local string with out's allocator and moved
 * into out at the end, so a failed conversion leaves out unchanged.
 */
#include "foundation/obx/convert.h"

#include <new>
#include <stdexcept>

#include "foundation/platform/utf.h"

namespace obx {

namespace {

template <typename Body>
result_t Guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return errors::kOutOfMemory;
  } catch (const std::length_error&) {
    return errors::kOutOfMemory;
  } catch (...) {
    return errors::kUnexpected;
  }
}

// Digits go into buffer lowest first and are read back from its end; the do-while gives 0 its one
// digit. The 66 units have room for 64 binary digits and a sign. The sign counts toward width: -42
// centred in width 6 has n 3 and pad 3, so 1 fill goes before and 2 after.
result_t Digits(uint64_t magnitude, bool negative, const NumberFormat& format,
                types::wstring_t& out) {
  if (format.radix < 2 || format.radix > 36) return errors::kInvalidArgument;
  char16_t buffer[66];
  size_t n = 0;
  do {
    buffer[n++] = static_cast<char16_t>(kRadixDigits[magnitude % format.radix]);
    magnitude /= format.radix;
  } while (magnitude != 0);
  if (negative) buffer[n++] = u'-';
  size_t pad = format.width > n ? format.width - n : 0;
  size_t before = format.align == NumberFormat::Align::kRight    ? pad
                  : format.align == NumberFormat::Align::kCenter ? pad / 2
                                                                 : 0;
  types::wstring_t text(out.get_allocator());
  text.reserve(n + pad);
  text.append(before, format.fill);
  while (n > 0) text.push_back(buffer[--n]);
  text.append(pad - before, format.fill);
  out = std::move(text);
  return errors::kOk;
}

}  // namespace

result_t MultiByteToWide(const char* text, size_t length, types::wstring_t& out) noexcept {
  if (text == nullptr && length != 0) return errors::kInvalidArgument;
  return Guarded([&]() -> result_t {
    types::wstring_t result(out.get_allocator());
    // UTF-16 takes no more units than UTF-8 takes bytes, so this one reservation is enough.
    result.reserve(length);
    for (size_t i = 0; i < length;) {
      bool valid = true;
      // The decoder moves i past the character, which is why the loop has no step.
      char32_t cp = ZAQDecodeNext(text, length, &i, &valid);
      if (!valid) return errors::kInvalidArgument;
      char16_t units[2];
      result.append(units, ZAQEncodeUtf16(cp, units));
    }
    out = std::move(result);
    return errors::kOk;
  });
}

result_t WideToMultiByte(const char16_t* text, size_t length, types::string_t& out) noexcept {
  if (text == nullptr && length != 0) return errors::kInvalidArgument;
  return Guarded([&]() -> result_t {
    types::string_t result(out.get_allocator());
    // A starting size, not a bound: one unit such as the euro sign takes three bytes, and append
    // grows the string.
    result.reserve(length);
    for (size_t i = 0; i < length;) {
      bool valid = true;
      char32_t cp = ZAQDecodeNext(text, length, &i, &valid);
      if (!valid) return errors::kInvalidArgument;
      char bytes[4];
      result.append(bytes, ZAQEncodeUtf8(cp, bytes));
    }
    out = std::move(result);
    return errors::kOk;
  });
}

result_t Utf16ToWide(const char16_t* text, size_t length, types::wstring_t& out) noexcept {
  if (text == nullptr && length != 0) return errors::kInvalidArgument;
  return Guarded([&]() -> result_t {
    for (size_t i = 0; i < length;) {
      bool valid = true;
      ZAQDecodeNext(text, length, &i, &valid);
      if (!valid) return errors::kInvalidArgument;
    }
    types::wstring_t result(text, length, out.get_allocator());
    out = std::move(result);
    return errors::kOk;
  });
}

result_t NumberToText(uint64_t value, const NumberFormat& format, types::wstring_t& out) noexcept {
  return Guarded([&] { return Digits(value, false, format, out); });
}

result_t NumberToText(int64_t value, const NumberFormat& format, types::wstring_t& out) noexcept {
  // Negated as unsigned, because the lowest int64_t has no positive counterpart: it gives
  // 9223372036854775808.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  return Guarded([&] { return Digits(magnitude, value < 0, format, out); });
}

}  // namespace obx
