// UTF-8 and UTF-16 (char16_t) conversion. Wide text is UTF-16 everywhere; UTF-8 is what the
// OS calls take. Decoding is bounded by the input's length in units and never reads past it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

constexpr char32_t kZAQReplacementChar = 0xFFFD;

// Encodes one code point; returns the number of units written (surrogates and values past
// U+10FFFF are written as U+FFFD).
size_t ZAQEncodeUtf8(char32_t cp, char out[4]);
size_t ZAQEncodeUtf16(char32_t cp, char16_t out[2]);

// Decodes the code point at *index (< length) and advances *index past it. Ill-formed input
// (overlong forms, surrogates, truncated sequences, unpaired surrogates) gives U+FFFD and
// advances by the maximal ill-formed subpart, at least one unit.
char32_t ZAQDecodeNext(const char* text, size_t length, size_t* index, bool* valid = nullptr);
char32_t ZAQDecodeNext(const char16_t* text, size_t length, size_t* index,
                       bool* valid = nullptr);

enum class ZAQUtfMode {
  kReplace,  // ill-formed input becomes U+FFFD
  kRefuse,   // ill-formed input fails the conversion
};

// Return false only in kRefuse mode on ill-formed input (out is then cleared).
bool ZAQUtf8ToUtf16(std::string_view in, std::u16string& out,
                    ZAQUtfMode mode = ZAQUtfMode::kReplace);
bool ZAQUtf16ToUtf8(std::u16string_view in, std::string& out,
                    ZAQUtfMode mode = ZAQUtfMode::kReplace);

// Convenience forms in replace mode.
std::u16string ZAQToUtf16(std::string_view in);
std::string ZAQToUtf8(std::u16string_view in);

// Length of a NUL-terminated wide text.
inline size_t ZAQWideLength(const char16_t* text) {
  return text == nullptr ? 0 : std::char_traits<char16_t>::length(text);
}
