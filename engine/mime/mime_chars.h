// The MIME character table: one class word per byte value, shared by the header tokenizer,
// the header syntax checker and the decoders.
#pragma once

#include <cstddef>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

enum MimeCharClass : int {
  MIME_CHAR_RFC822_SPECIAL = 0x01,  // ( ) < > , ; : \ " . [ ] @
  MIME_CHAR_BLANK = 0x02,           // space, tab
  MIME_CHAR_LINE_END = 0x04,        // CR, LF
  MIME_CHAR_CONTROL = 0x08,         // 1 to 31 and 127
  MIME_CHAR_TSPECIAL = 0x10,        // ( ) < > , ; : \ " / [ ] ? = @
  MIME_CHAR_DIGIT = 0x20,
  MIME_CHAR_HEX = 0x40,
  MIME_CHAR_NOT_TOKEN = 0x80,  // controls, space and the RFC 2231 excluded punctuation
};

extern const int mime_char_class[256];

inline int MimeCharClassOf(unsigned char c) { return mime_char_class[c]; }
inline bool MimeIsHexDigit(unsigned char c) { return (mime_char_class[c] & MIME_CHAR_HEX) != 0; }
// Value of a hexadecimal digit; the caller has checked MimeIsHexDigit.
inline int MimeHexValue(unsigned char c) {
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// ASCII case folding only, so the comparison does not depend on the locale.
inline unsigned char MimeAsciiLower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}
inline bool MimeEqualNoCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (MimeAsciiLower(static_cast<unsigned char>(a[i])) !=
        MimeAsciiLower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}
// NUL-terminated texts; null equals nothing.
inline bool MimeStrEqualNoCase(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return false;
  for (;; ++a, ++b) {
    if (MimeAsciiLower(static_cast<unsigned char>(*a)) !=
        MimeAsciiLower(static_cast<unsigned char>(*b)))
      return false;
    if (*a == 0) return true;
  }
}

// Index of the first CR or LF in s[from, n), or n: sixteen bytes a step where SSE2 is there.
inline int MimeFindLineEnd(const char* s, int from, int n) {
  int i = from;
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
    if (hits != 0) return i + __builtin_ctz(static_cast<unsigned>(hits));
  }
#endif
  for (; i < n; ++i) {
    if (s[i] == '\r' || s[i] == '\n') return i;
  }
  return n;
}
