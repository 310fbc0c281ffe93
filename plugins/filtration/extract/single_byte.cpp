#include "plugins/filtration/extract/single_byte.h"

#include "zaq/txmorph.h"

namespace filtration {
namespace {

#include "plugins/filtration/extract/single_byte_tables.inc"

const uint8_t* const* PagesOf(int32_t charset_id) {
  switch (charset_id) {
    case TXM_CHARSET_WINDOWS_1251: return kReverseCp1251;
    case TXM_CHARSET_WINDOWS_1252: return kReverseCp1252;
    case TXM_CHARSET_X_MAC_CYRILLIC: return kReverseMacCyrillic;
    case TXM_CHARSET_IBM866: return kReverseIbm866;
    case TXM_CHARSET_KOI8_R: return kReverseKoi8r;
    case TXM_CHARSET_ISO_8859_5: return kReverseIso88595;
    default: return nullptr;
  }
}

bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// The code point of the sequence at p and its length; length 0 when the sequence is not one
// of one, two or three bytes.
uint32_t Decode(const uint8_t* p, int* length) {
  const uint8_t lead = p[0];
  if (lead < 0x80) {
    *length = 1;
    return lead;
  }
  if ((lead & 0xE0) == 0xC0 && IsContinuation(p[1])) {
    *length = 2;
    return (uint32_t{lead & 0x1Fu} << 6) | (p[1] & 0x3Fu);
  }
  if ((lead & 0xF0) == 0xE0 && IsContinuation(p[1]) && IsContinuation(p[2])) {
    *length = 3;
    return (uint32_t{lead & 0x0Fu} << 12) | (uint32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
  }
  *length = 0;
  return 0;
}

}  // namespace

uint8_t codepoint_to_byte(uint32_t code_point, int32_t charset_id) {
  const uint8_t* const* pages = PagesOf(charset_id);
  if (pages == nullptr || code_point > 0xFFFF) return '?';
  return pages[code_point >> 8][code_point & 0xFF];
}

uint8_t utf8_char_to_byte(const char* text, int32_t charset_id) {
  if (text == nullptr || text[0] == '\0') return 0;
  int length = 0;
  const uint32_t code_point = Decode(reinterpret_cast<const uint8_t*>(text), &length);
  return length == 0 ? 0 : codepoint_to_byte(code_point, charset_id);
}

int64_t utf8_to_cp1251_in_place(char* buffer, int64_t count) {
  if (buffer == nullptr || buffer[0] == '\0') return 0;
  auto* bytes = reinterpret_cast<uint8_t*>(buffer);
  int64_t in = 0, out = 0, converted = 0;
  while (bytes[in] != 0 && (count < 0 || converted < count)) {
    int length = 0;
    const uint32_t code_point = Decode(bytes + in, &length);
    if (length == 0) break;
    bytes[out++] = codepoint_to_byte(code_point, TXM_CHARSET_WINDOWS_1251);
    in += length;
    ++converted;
  }
  bytes[out] = 0;
  return out;
}

int SingleByteSubstituteCount(int32_t charset_id) {
  switch (charset_id) {
    case TXM_CHARSET_WINDOWS_1251: return kSubstitutesCp1251;
    case TXM_CHARSET_WINDOWS_1252: return kSubstitutesCp1252;
    case TXM_CHARSET_X_MAC_CYRILLIC: return kSubstitutesMacCyrillic;
    case TXM_CHARSET_IBM866: return kSubstitutesIbm866;
    case TXM_CHARSET_KOI8_R: return kSubstitutesKoi8r;
    case TXM_CHARSET_ISO_8859_5: return kSubstitutesIso88595;
    default: return 0;
  }
}

}  // namespace filtration
