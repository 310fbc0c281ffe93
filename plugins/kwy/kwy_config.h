// The version-1 configuration text: sender id and password, round-trip refresh period,
// servers and thoroughness mode.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Parses the text; false with the reason in error.
bool ParseKwyConfig(const char* text, size_t length, KwyConfig* config, std::string* error);

}  // namespace kwy
