// The real text of the filtration benchmarks: fortune corpora of four languages from Debian's
// fortunes packages, with the LCID of each.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

struct FortuneCorpus {
  const char* path;
  uint16_t lcid;
};

inline constexpr FortuneCorpus kFortuneCorpora[] = {
    {"/usr/share/games/fortunes/fortunes", 1033},
    {"/usr/share/games/fortunes/literature", 1033},
    {"/usr/share/games/fortunes/de/witze.u8", 1031},
    {"/usr/share/games/fortunes/es/refranes.fortunes.u8", 1034},
    {"/usr/share/games/fortunes/ru/love.u8", 1049},
};

// The fortunes of a file, one text each.
inline std::vector<std::string> FortuneTexts(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> out;
  std::string line, text;
  while (std::getline(in, line)) {
    if (line == "%") {
      if (!text.empty()) out.push_back(text);
      text.clear();
    } else {
      text += line + "\n";
    }
  }
  return out;
}

}  // namespace bench
