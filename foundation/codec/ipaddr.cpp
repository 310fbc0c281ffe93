#include "foundation/codec/ipaddr.h"

#include <boost/format.hpp>
#include <cstdio>
#include <cstring>

bool IsDottedQuadIPv4(const char* text) {
  if (text == nullptr || std::strlen(text) > 15) return false;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return false;
  return a <= 255 && b <= 255 && c <= 255 && d <= 255;
}

bool IsValidHostName(const char* text, size_t length) {
  if (text == nullptr) return false;
  if (length == 0) length = std::strlen(text);
  if (length < 5 || length > 255) return false;
  char previous = '.';  // as if a dot came before: a leading "." or "-" is refused
  for (size_t i = 0; i < length; ++i) {
    char ch = text[i];
    bool letter = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
    bool digit = ch >= '0' && ch <= '9';
    if (ch == '-') {
      if (previous == '.') return false;
    } else if (ch == '.') {
      if (i == 0 || previous == '.' || previous == '-') return false;
    } else if (!letter && !digit) {
      return false;
    }
    previous = ch;
  }
  return previous != '.';
}

namespace {

EngineString ToEngineString(const std::string& text, const ZAQAllocator* allocator) {
  return EngineString(text.data(), text.size(), StdAllocator<char>(allocator));
}

}  // namespace

EngineString FormatIPv4Address(const unsigned char address[4], const ZAQAllocator* allocator) {
  boost::format f("IPv4 %1%.%2%.%3%.%4%");
  for (int i = 0; i < 4; ++i) f % static_cast<unsigned>(address[i]);
  return ToEngineString(f.str(), allocator);
}

EngineString FormatIPv6Address(const unsigned char address[16], const ZAQAllocator* allocator) {
  boost::format f(
      "IPv6 %1%.%2%.%3%.%4%.%5%.%6%.%7%.%8%.%9%.%10%.%11%.%12%.%13%.%14%.%15%.%16%");
  for (int i = 0; i < 16; ++i) f % static_cast<unsigned>(address[i]);
  return ToEngineString(f.str(), allocator);
}

int inet_pton4(const char* text, unsigned char output[4]) {
  if (text == nullptr) return 0;
  unsigned char bytes[4];
  int parts = 0;
  bool in_part = false;
  unsigned value = 0;
  for (const char* p = text;; ++p) {
    char ch = *p;
    if (ch >= '0' && ch <= '9') {
      if (in_part && value == 0) return 0;  // leading zero
      value = value * 10 + static_cast<unsigned>(ch - '0');
      if (value > 255) return 0;
      if (!in_part) {
        if (parts == 4) return 0;
        in_part = true;
      }
    } else if (ch == '.' || ch == 0) {
      if (!in_part) return 0;
      bytes[parts++] = static_cast<unsigned char>(value);
      in_part = false;
      value = 0;
      if (ch == 0) break;
      if (parts == 4) return 0;  // a dot after the fourth part
    } else {
      return 0;
    }
  }
  if (parts != 4) return 0;
  std::memcpy(output, bytes, 4);
  return 1;
}

int inet_pton6(const char* text, unsigned char output[16]) {
  if (text == nullptr) return 0;
  unsigned char bytes[16] = {};
  size_t at = 0;
  long gap = -1;  // where "::" stands
  const char* p = text;
  if (*p == ':') {
    if (p[1] != ':') return 0;
    ++p;
  }
  const char* group_start = p;
  bool seen_digits = false;
  unsigned value = 0;
  int digits = 0;
  for (;; ++p) {
    char ch = *p;
    int hex = (ch >= '0' && ch <= '9')   ? ch - '0'
              : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10
              : (ch >= 'A' && ch <= 'F') ? ch - 'A' + 10
                                         : -1;
    if (hex >= 0) {
      if (++digits > 4) return 0;
      value = (value << 4) | static_cast<unsigned>(hex);
      seen_digits = true;
      continue;
    }
    if (ch == ':') {
      group_start = p + 1;
      if (!seen_digits) {
        if (gap >= 0) return 0;  // a second "::"
        gap = static_cast<long>(at);
        continue;
      }
      if (p[1] == 0) return 0;  // a trailing single ":"
      if (at + 2 > 16) return 0;
      bytes[at++] = static_cast<unsigned char>(value >> 8);
      bytes[at++] = static_cast<unsigned char>(value);
      seen_digits = false;
      value = 0;
      digits = 0;
      continue;
    }
    if (ch == '.' && at + 4 <= 16) {
      if (inet_pton4(group_start, bytes + at) == 0) return 0;
      at += 4;
      seen_digits = false;
      break;
    }
    if (ch != 0) return 0;
    break;
  }
  if (seen_digits) {
    if (at + 2 > 16) return 0;
    bytes[at++] = static_cast<unsigned char>(value >> 8);
    bytes[at++] = static_cast<unsigned char>(value);
  }
  if (gap >= 0) {
    if (at == 16) return 0;  // "::" must stand for at least one group
    size_t tail = at - static_cast<size_t>(gap);
    std::memmove(bytes + 16 - tail, bytes + gap, tail);
    std::memset(bytes + gap, 0, 16 - static_cast<size_t>(gap) - tail);
    at = 16;
  }
  if (at != 16) return 0;
  std::memcpy(output, bytes, 16);
  return 1;
}

char* inet_ntop6(const unsigned char address[16], char* output, size_t size) {
  unsigned words[8];
  for (int i = 0; i < 8; ++i) words[i] = (static_cast<unsigned>(address[i * 2]) << 8) | address[i * 2 + 1];
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  char text[48];
  size_t n = 0;
  bool after_gap = false;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      text[n++] = ':';
      text[n++] = ':';
      i += best_len - 1;
      after_gap = true;
      continue;
    }
    if (i != 0 && !after_gap) text[n++] = ':';
    after_gap = false;
    n += static_cast<size_t>(std::snprintf(text + n, sizeof text - n, "%x", words[i]));
  }
  text[n] = 0;
  if (n + 1 > size || output == nullptr) return nullptr;
  std::memcpy(output, text, n + 1);
  return output;
}
