#include "foundation/platform/utf.h"

size_t ZAQEncodeUtf8(char32_t cp, char out[4]) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kZAQReplacementChar;
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

size_t ZAQEncodeUtf16(char32_t cp, char16_t out[2]) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kZAQReplacementChar;
  if (cp < 0x10000) {
    out[0] = static_cast<char16_t>(cp);
    return 1;
  }
  cp -= 0x10000;
  out[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
  out[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  return 2;
}

char32_t ZAQDecodeNext(const char* text, size_t length, size_t* index, bool* valid) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  size_t i = *index;
  unsigned char b0 = s[i];
  if (valid != nullptr) *valid = true;
  if (b0 < 0x80) {
    *index = i + 1;
    return b0;
  }
  size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte (Unicode table 3-7)
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *index = i + 1;
    if (valid != nullptr) *valid = false;
    return kZAQReplacementChar;
  }
  size_t j = i + 1;
  for (size_t k = 0; k < need; ++k, ++j) {
    unsigned char b = j < length ? s[j] : 0;
    unsigned char min = k == 0 ? lo : 0x80;
    unsigned char max = k == 0 ? hi : 0xBF;
    if (j >= length || b < min || b > max) {
      *index = j;  // the maximal ill-formed subpart
      if (valid != nullptr) *valid = false;
      return kZAQReplacementChar;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  *index = j;
  return cp;
}

char32_t ZAQDecodeNext(const char16_t* text, size_t length, size_t* index, bool* valid) {
  size_t i = *index;
  char16_t u = text[i];
  if (valid != nullptr) *valid = true;
  if (u < 0xD800 || u > 0xDFFF) {
    *index = i + 1;
    return u;
  }
  if (u <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
    *index = i + 2;
    return 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
  }
  *index = i + 1;
  if (valid != nullptr) *valid = false;
  return kZAQReplacementChar;
}

bool ZAQUtf8ToUtf16(std::string_view in, std::u16string& out, ZAQUtfMode mode) {
  out.clear();
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    bool ok = true;
    char32_t cp = ZAQDecodeNext(in.data(), in.size(), &i, &ok);
    if (!ok && mode == ZAQUtfMode::kRefuse) {
      out.clear();
      return false;
    }
    char16_t units[2];
    out.append(units, ZAQEncodeUtf16(cp, units));
  }
  return true;
}

bool ZAQUtf16ToUtf8(std::u16string_view in, std::string& out, ZAQUtfMode mode) {
  out.clear();
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    bool ok = true;
    char32_t cp = ZAQDecodeNext(in.data(), in.size(), &i, &ok);
    if (!ok && mode == ZAQUtfMode::kRefuse) {
      out.clear();
      return false;
    }
    char units[4];
    out.append(units, ZAQEncodeUtf8(cp, units));
  }
  return true;
}

std::u16string ZAQToUtf16(std::string_view in) {
  std::u16string out;
  ZAQUtf8ToUtf16(in, out);
  return out;
}

std::string ZAQToUtf8(std::u16string_view in) {
  std::string out;
  ZAQUtf16ToUtf8(in, out);
  return out;
}
