// Language codes of the databases' sources and callers, as Windows LCIDs.
#pragma once

#include <cstdint>

namespace filtration {

constexpr uint32_t kLcidGerman = 1031;
constexpr uint32_t kLcidEnglish = 1033;
constexpr uint32_t kLcidSpanish = 1034;
constexpr uint32_t kLcidFrench = 1036;
constexpr uint32_t kLcidRussian = 1049;

// The LCID of one of the two-letter codes "ru", "en", "de", "fr", "es" (exactly, lower
// case); 0 for anything else, null included.
uint32_t LanguageToLcid(const char* code);

}  // namespace filtration
