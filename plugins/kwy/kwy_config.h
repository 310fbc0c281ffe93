// The version-1 configuration text: sender id and password, round-trip refresh period,
// servers and thoroughness mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kwy {

struct KwyServerEntry {
  std::string name;  // at most 127 characters
  uint16_t port = 0;
  uint8_t weight = 1;
};

struct KwyConfig {
  uint32_t sender_id = 0;
  std::string password;  // at most 31 characters
  uint32_t refresh_seconds = 0;
  uint8_t mode = 0;
  std::vector<KwyServerEntry> servers;  // at most 13
};

// The lines of a configuration file: blank and "#" lines skipped, a line ending with "\" continued
// by the next one when that begins with a blank, at most 1022 characters; the key is the first
// word, the value the rest without its outer blanks (at most 1023 characters). Lines without a
// value are skipped. Stops when pair returns false, and then returns false.
bool ForEachConfigLine(const char* text, size_t length,
                       const std::function<bool(const std::string&, const std::string&)>& pair);

// The whole file (cut after 1 MiB); false with errno's value in *error.
bool ReadConfigurationFile(const char16_t* path, std::string* text, int* error);

// Parses the text; false with the reason in error.
bool ParseKwyConfig(const char* text, size_t length, KwyConfig* config, std::string* error);

}  // namespace kwy
