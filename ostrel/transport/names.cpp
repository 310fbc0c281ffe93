#include "ostrel/transport/names.h"

#include <cstring>

#include "engine/cloud/sys_api/sys_api.h"

namespace ostrel {

bool IsDottedQuad(const char* text) {
  if (text == nullptr) return false;
  int dots = 0;
  for (const char* p = text; *p != '\0'; ++p) dots += *p == '.';
  return dots == 3 && sys_api::ParseDottedQuad(text, nullptr) && text[std::strlen(text) - 1] != '.';
}

bool IsIPv6Text(const char* text) {
  if (text == nullptr) return false;
  size_t length = std::strlen(text);
  if (length < 2 || length > 45 || std::strchr(text, ':') == nullptr) return false;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
              c == ':' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool IsNumericAddress(const char* text) { return IsDottedQuad(text) || IsIPv6Text(text); }

bool IsServerName(const char* text) {
  if (text == nullptr) return false;
  size_t length = std::strlen(text);
  if (length == 0 || length > 253) return false;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace ostrel
