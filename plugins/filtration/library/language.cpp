#include "plugins/filtration/library/language.h"

#include <cstring>

namespace filtration {

uint32_t LanguageToLcid(const char* code) {
  if (code == nullptr) return 0;
  static const struct {
    const char* code;
    uint32_t lcid;
  } kCodes[] = {{"ru", kLcidRussian},
                {"en", kLcidEnglish},
                {"de", kLcidGerman},
                {"fr", kLcidFrench},
                {"es", kLcidSpanish}};
  for (const auto& entry : kCodes) {
    if (std::strcmp(code, entry.code) == 0) return entry.lcid;
  }
  return 0;
}

}  // namespace filtration
