/*
 * Reads, classifies, maps and walks UTF-8 characters given as raw byte pointers.
 * Utf8SequenceLength turns a lead byte into a step width, and the walks and the case mapping rely
 * on it. The class tests go through Classify, which decodes with Utf8Decode and hands ICU a 16-bit
 * value; ASCII takes shortcuts where case is concerned. Nothing here keeps state between calls,
 * and null or malformed input gives a plain negative answer instead of an error.
 */
#include "plugins/txmorph/utf8_ops.h"

#include <cstring>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "foundation/core/errors.h"
#include "foundation/core/log.h"

ZAQ_SOURCE_VERSION("txmorpher/zaq_cp_convert", 8);

namespace txmorph {
namespace {

// Continuation bytes have the top bits 10, that is 0x80 to 0xBF.
bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Checks the continuation bytes one by one, so a NUL inside stops the reading.
bool WholeSequence(const char* character, int n) {
  // For n = 1 nothing is checked, so a stray 0x80 or 0xFF passes here and is refused later by
  // ICU's conversion.
  for (int i = 1; i < n; ++i) {
    if (!IsContinuation(static_cast<unsigned char>(character[i]))) return false;
  }
  return true;
}

// Null and malformed characters answer false to every test, so a false result does not prove that
// the character was valid.
template <typename Test>
bool Classify(const char* character, Test test) {
  if (character == nullptr) return false;
  const uint16_t c = Utf8Decode(character);
  if (c == kMalformed) return false;
  return test(static_cast<UChar32>(c));
}

// Rewrites the character in place and returns true only if its bytes changed. The mapped form must
// take as many bytes as the old one, because the text behind it cannot move.
bool MapCase(char* character, bool lower) {
  if (character == nullptr) return false;
  // ASCII maps as ICU maps it, without the round trip through UTF-16: most words are ASCII.
  const auto b = static_cast<unsigned char>(character[0]);
  if (b < 0x80) {
    const unsigned char from = lower ? 'A' : 'a';
    // from + 25 is the last letter of the range. 'G' (0x47) is mapped by adding 32, giving 'g'
    // (0x67).
    if (b < from || b > from + 25) return false;
    character[0] = static_cast<char>(lower ? b + 32 : b - 32);
    return true;
  }
  const int n = Utf8SequenceLength(static_cast<unsigned char>(character[0]));
  if (!WholeSequence(character, n)) return false;
  UChar unit = 0;
  int32_t len = 0;
  UErrorCode status = U_ZERO_ERROR;
  // Room for one unit only: a character above U+FFFF needs two, which ICU reports as an overflow,
  // and it is left unchanged. A full buffer without a terminator is just a warning.
  u_strFromUTF8(&unit, 1, &len, character, n, &status);
  if (U_FAILURE(status)) return false;
  if (len != 1) {
    if (lower) {
      ZAQLogError(u"ZAQ_FALSE_CONDITION_INDICATION at %s:953, condition: len == 1",
                  zaq_source_version_text);
    } else {
      ZAQLogError(u"ZAQ_FALSE_CONDITION_INDICATION at %s:985, condition: len == 1",
                  zaq_source_version_text);
    }
  }
  const UChar mapped = static_cast<UChar>(lower ? u_tolower(unit) : u_toupper(unit));
  if (mapped == unit) return false;
  char encoded[5];
  int32_t encoded_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(encoded, sizeof(encoded), &encoded_len, &mapped, 1, &status);
  if (U_FAILURE(status)) return false;
  // U+0130 takes two bytes and its lower case "i" one; copying that would leave a stale byte
  // behind.
  if (Utf8SequenceLength(static_cast<unsigned char>(encoded[0])) != n) return false;
  std::memcpy(character, encoded, static_cast<size_t>(n));
  return true;
}

}  // namespace

// The result is never 0, which is what lets the loops below end on any input. Lengths 5 and 6
// follow the lead byte's pattern although modern UTF-8 has no such sequences.
int Utf8SequenceLength(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  if (lead < 0xFC) return 5;
  if (lead < 0xFE) return 6;
  return 1;
}

int Utf8Encode(char* buffer, uint16_t unit) {
  if (buffer == nullptr) return 0;
  const UChar u = static_cast<UChar>(unit);
  int32_t len = 0;
  UErrorCode status = U_ZERO_ERROR;
  // The capacity is fixed at 5, so the caller must provide that much. One unit needs at most three
  // bytes and the NUL.
  u_strToUTF8(buffer, 5, &len, &u, 1, &status);
  return U_FAILURE(status) ? 0 : len;
}

uint16_t Utf8Decode(const char* character) {
  if (character == nullptr) return kMalformed;
  const auto* s = reinterpret_cast<const uint8_t*>(character);
  const uint8_t b0 = s[0];
  if (b0 < 0x80) return b0;
  // C0 and C1 are left out because they can only start overlong forms. D0 81 gives (0x10 << 6) |
  // 0x01 = 0x0401.
  if (b0 >= 0xC2 && b0 <= 0xDF && IsContinuation(s[1])) {
    return static_cast<uint16_t>(((b0 & 0x1F) << 6) | (s[1] & 0x3F));
  }
  // For these leads any two continuation bytes are valid. E0 and ED restrict the second byte and
  // go to ICU below. E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC. The third byte is read only if
  // the second is a continuation, so a NUL stops the reading.
  if (b0 >= 0xE1 && b0 <= 0xEC && IsContinuation(s[1]) && IsContinuation(s[2])) {
    return static_cast<uint16_t>(((b0 & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F));
  }
  const int32_t length = Utf8SequenceLength(b0);
  int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(s, i, length, c);
  if (c < 0) return kMalformed;
  // Characters above U+FFFF keep their low 16 bits: U+1F600 becomes 0xF600.
  return static_cast<uint16_t>(c & 0xFFFF);
}

int Utf8CharLength(const char* character) {
  if (character == nullptr) return 0;
  return Utf8SequenceLength(static_cast<unsigned char>(character[0]));
}

// The case of an ASCII letter is asked for every letter of every word looked up.
bool IsUpper(const char* c) {
  // Null fails this condition and gets its false from Classify.
  if (c != nullptr && static_cast<unsigned char>(*c) < 0x80) return *c >= 'A' && *c <= 'Z';
  return Classify(c, [](UChar32 v) { return u_isupper(v) != 0; });
}
bool IsLower(const char* c) {
  if (c != nullptr && static_cast<unsigned char>(*c) < 0x80) return *c >= 'a' && *c <= 'z';
  return Classify(c, [](UChar32 v) { return u_islower(v) != 0; });
}
bool IsDigit(const char* c) { return Classify(c, [](UChar32 v) { return u_isdigit(v) != 0; }); }
bool IsCntrl(const char* c) { return Classify(c, [](UChar32 v) { return u_iscntrl(v) != 0; }); }
bool IsXDigit(const char* c) { return Classify(c, [](UChar32 v) { return u_isxdigit(v) != 0; }); }
bool IsAlpha(const char* c) { return Classify(c, [](UChar32 v) { return u_isalpha(v) != 0; }); }
bool IsAlnum(const char* c) { return Classify(c, [](UChar32 v) { return u_isalnum(v) != 0; }); }
bool IsGraph(const char* c) { return Classify(c, [](UChar32 v) { return u_isgraph(v) != 0; }); }
bool IsPrint(const char* c) { return Classify(c, [](UChar32 v) { return u_isprint(v) != 0; }); }
bool IsSpace(const char* c) { return Classify(c, [](UChar32 v) { return u_isspace(v) != 0; }); }

bool IsPunctOrSymbol(const char* c) {
  return Classify(c, [](UChar32 v) {
    // u_ispunct does not cover the symbol categories, so "+" and the euro sign are accepted
    // through the type.
    const int8_t type = u_charType(v);
    const bool symbol = type == U_MATH_SYMBOL || type == U_CURRENCY_SYMBOL ||
                        type == U_MODIFIER_SYMBOL || type == U_OTHER_SYMBOL;
    return (u_ispunct(v) || symbol) && !u_isalpha(v);
  });
}

bool IsCyrillic(const char* c) {
  return Classify(c, [](UChar32 v) { return v >= 0x0400 && v <= 0x0523; });
}

bool IsNonLatinLetter(const char* c) {
  return Classify(c, [](UChar32 v) {
    // The letter test comes first, because the ranges also hold symbols such as U+0482.
    if (!u_isalpha(v)) return false;
    return (v >= 0x0370 && v <= 0x03FF) || (v >= 0x0400 && v <= 0x0523) || v >= 0x0531;
  });
}

bool ToLower(char* character) { return MapCase(character, true); }
bool ToUpper(char* character) { return MapCase(character, false); }

unsigned Utf8CountChars(const char* data, size_t length) {
  if (data == nullptr) return 0;
  unsigned count = 0;
  size_t pos = 0;
  while (pos < length) {
    // Eight bytes none of which leads a sequence (below 0xC0) are eight characters.
    while (length - pos >= 8) {
      uint64_t word;
      // Copied because data may have any alignment.
      std::memcpy(&word, data + pos, sizeof word);
      // A lead byte has bits 7 and 6 set. The shift moves bit 6 under bit 7 of the same byte, and
      // the mask drops whatever crosses into the next one. D0 leaves 0x80, BF leaves 0. Byte order
      // does not matter.
      if ((word & (word << 1) & 0x8080808080808080ull) != 0) break;
      pos += 8;
      count += 8;
    }
    if (pos >= length) break;
    const size_t n = static_cast<size_t>(Utf8SequenceLength(static_cast<unsigned char>(data[pos])));
    if (n > length - pos) break;  // cut at the end: not counted
    pos += n;
    ++count;
  }
  return count;
}

const char* Utf8SkipChars(const char* data, size_t length, size_t n) {
  if (data == nullptr) return nullptr;
  size_t pos = 0;
  for (size_t i = 0; i < n; ++i) {
    // Checked before each step only, so landing exactly on the end after the last step is a valid
    // result, and n = 0 returns data itself.
    if (pos >= length) return nullptr;
    pos += static_cast<size_t>(Utf8SequenceLength(static_cast<unsigned char>(data[pos])));
  }
  // The position may lie past the end when the last sequence was cut.
  return reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(data) + pos);
}

bool HasNonLatinLetter(const char* data, size_t length) {
  if (data == nullptr || length == 0) return false;
  size_t pos = 0;
  while (pos < length) {
    const size_t n = static_cast<size_t>(Utf8SequenceLength(static_cast<unsigned char>(data[pos])));
    // Also keeps the decoder inside the buffer, since it reads no more bytes than the lead
    // announces.
    if (n > length - pos) return false;
    if (IsNonLatinLetter(data + pos)) return true;
    pos += n;
  }
  return false;
}

}  // namespace txmorph
