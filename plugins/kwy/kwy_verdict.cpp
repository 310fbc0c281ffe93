#include "plugins/kwy/kwy_verdict.h"

#include <cstdio>

namespace kwy {

int32_t IsValidVerdict(uint32_t verdict) {
  const uint16_t word = static_cast<uint16_t>(verdict);
  const uint16_t kind = static_cast<uint16_t>(word - 256);
  const uint8_t level = static_cast<uint8_t>(word);
  return kind < 1024 && level >= 1 && level <= 100 ? 1 : 0;
}

char* VerdictToText(uint32_t verdict, char* buffer, int32_t size) {
  static const char* const kTexts[] = {"UNKNOWN, lev=%d", "NOT_SPAM, lev=%d", "SPAM, lev=%d",
                                       "VIRUS, lev=%d"};
  const uint32_t kind = (verdict >> 8) & 0xFF;
  if (buffer == nullptr || size <= 0 || kind < 1 || kind > 4) return buffer;
  std::snprintf(buffer, static_cast<size_t>(size), kTexts[kind - 1], static_cast<int>(verdict & 0xFF));
  return buffer;
}

int32_t Kwy2AddSetToPacketSize(int32_t* size, uint32_t hash_count) {
  if (size == nullptr) return 0;
  if (*size == 0) *size = 64;
  const int64_t grown = int64_t{*size} + 4 * int64_t{hash_count} + 8;
  if (grown <= 512) {
    *size = static_cast<int32_t>(grown);
    return 1;
  }
  *size = 0;
  return 0;
}

}  // namespace kwy
