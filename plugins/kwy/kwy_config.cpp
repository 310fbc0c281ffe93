#include "plugins/kwy/kwy_config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "foundation/platform/fs.h"
#include "foundation/platform/utf.h"
#include "plugins/kwy/kwy_map.h"

namespace kwy {
namespace {

constexpr size_t kMaxLogicalLine = 1022;
constexpr size_t kMaxValue = 1023;
constexpr size_t kMaxConfigurationFile = 1 << 20;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Decimal digits at the start, wrapping like the C library's conversion on overflow.
uint32_t Decimal(const std::string& text) {
  uint32_t value = 0;
  for (char c : text) {
    if (!IsDigit(c)) break;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value;
}

// atoi: blanks, an optional sign, digits.
int32_t AtoI(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (IsBlank(text[i]) || text[i] == '\n' || text[i] == '\r')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint32_t value = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  return static_cast<int32_t>(negative ? 0u - value : value);
}

uint8_t ParseMode(const std::string& value) {
  static const struct {
    const char* word;
    uint8_t mode;
  } kModes[] = {{"LOW", kModeLow}, {"MEDIUM", kModeMedium}, {"HIGH", kModeHigh},
                {"AUTO", kModeAuto}, {"OFF", kModeOff}};
  for (const auto& m : kModes) {
    if (strncasecmp(value.c_str(), m.word, std::strlen(m.word)) == 0) return m.mode;
  }
  return kModeLow;
}

class Parser {
 public:
  Parser(KwyConfig* config, std::string* error) : config_(config), error_(error) {}

  bool Line(const std::string& key, const std::string& value) {
    if (key == "KwySenderID") {
      if (!IsDigit(value[0])) return true;
      if (config_->sender_id != 0) return Duplicate(key);
      config_->sender_id = Decimal(value);
    } else if (key == "KwySenderPsw") {
      if (!config_->password.empty()) return Duplicate(key);
      config_->password = value.substr(0, 31);
    } else if (key == "KwyRttUpdate") {
      if (!IsDigit(value[0])) return true;
      if (config_->refresh_seconds > 0) return Duplicate(key);
      config_->refresh_seconds = Decimal(value);
    } else if (key == "KwyServers") {
      return Servers(value);
    } else if (key == "KwyThoroughness") {
      if (config_->mode != 0) return Duplicate(key);
      config_->mode = ParseMode(value);
    }
    return true;
  }

  bool Finish() {
    if (config_->refresh_seconds == 0) config_->refresh_seconds = 600;
    if (config_->refresh_seconds < 30) config_->refresh_seconds = 30;
    for (const KwyServerEntry& s : config_->servers) {
      if (s.name.empty()) return Fail("server's name not set");
      if (s.port == 0) return Fail("server's port not set, " + s.name);
    }
    return true;
  }

 private:
  bool Fail(std::string text) {
    *error_ = std::move(text);
    return false;
  }
  bool Duplicate(const std::string& key) { return Fail("duplicate " + key + " parameter found"); }

  bool Servers(const std::string& value) {
    if (!IsAlnum(value[0])) return Fail("invalid server string format");
    int entries = 0;
    size_t i = 0;
    while (i < value.size()) {
      while (i < value.size() && std::strchr(", \r\n", value[i]) != nullptr) ++i;
      if (i >= value.size()) break;
      size_t end = i;
      while (end < value.size() && std::strchr(", \r\n", value[end]) == nullptr) ++end;
      const std::string entry = value.substr(i, end - i);
      i = end;
      const int index = server_index_++;
      ++entries;
      if (config_->servers.size() >= static_cast<size_t>(kMaxConfiguredServers)) continue;
      std::vector<std::string> parts;
      size_t from = 0;
      for (;;) {
        const size_t colon = entry.find(':', from);
        parts.push_back(entry.substr(from, colon == std::string::npos ? colon : colon - from));
        if (colon == std::string::npos) break;
        from = colon + 1;
      }
      if (parts.size() < 2 || parts.size() > 3) {
        return Fail("invalid server string format, " + std::to_string(index));
      }
      KwyServerEntry server;
      server.name = parts[0].substr(0, 127);
      server.port = static_cast<uint16_t>(AtoI(parts[1]));
      server.weight = parts.size() == 3 ? static_cast<uint8_t>(AtoI(parts[2])) : 1;
      if (server.weight == 0) server.weight = 1;
      config_->servers.push_back(std::move(server));
    }
    if (entries == 0) return Fail("servers not found");
    return true;
  }

  KwyConfig* config_;
  std::string* error_;
  int server_index_ = 0;
};

}  // namespace

bool ForEachConfigLine(const char* text, size_t length,
                       const std::function<bool(const std::string&, const std::string&)>& pair) {
  size_t i = 0;
  // One physical line: [i, end) without its CR or LF.
  auto next_physical = [&](size_t* start, size_t* end) {
    if (i >= length) return false;
    *start = i;
    while (i < length && text[i] != '\r' && text[i] != '\n') ++i;
    *end = i;
    if (i < length) ++i;
    return true;
  };
  size_t start = 0, end = 0;
  while (next_physical(&start, &end)) {
    while (start < end && IsBlank(text[start])) ++start;
    std::string line(text + start, end - start);
    // A backslash at the end continues the line on the next one when that begins with a
    // blank; the continuation follows without its leading blanks.
    while (!line.empty() && line.back() == '\\' && i < length && IsBlank(text[i])) {
      line.pop_back();
      if (!next_physical(&start, &end)) break;
      while (start < end && IsBlank(text[start])) ++start;
      line.append(text + start, end - start);
      if (line.size() > kMaxLogicalLine) break;
    }
    if (line.size() > kMaxLogicalLine) break;
    if (line.empty() || line[0] == '#') continue;
    size_t k = 0;
    while (k < line.size() && !IsBlank(line[k])) ++k;
    const std::string key = line.substr(0, k);
    while (k < line.size() && IsBlank(line[k])) ++k;
    size_t v_end = line.size();
    while (v_end > k && IsBlank(line[v_end - 1])) --v_end;
    if (v_end == k) continue;
    if (!pair(key, line.substr(k, std::min(v_end - k, kMaxValue)))) return false;
  }
  return true;
}

bool ParseKwyConfig(const char* text, size_t length, KwyConfig* config, std::string* error) {
  *config = KwyConfig{};
  error->clear();
  Parser parser(config, error);
  if (!ForEachConfigLine(text, length, [&](const std::string& key, const std::string& value) {
        return parser.Line(key, value);
      })) {
    return false;
  }
  return parser.Finish();
}

bool ReadConfigurationFile(const char16_t* path, std::string* text, int* error) {
  *error = ENAMETOOLONG;
  if (path == nullptr || ZAQWideLength(path) >= kMapPathLimit) return false;
  const int fd = zaq::os::OpenFile(path, zaq::os::Access::kRead, zaq::os::Creation::kOpenExisting);
  *error = errno;
  if (fd < 0) return false;
  text->clear();
  char buffer[4096];
  for (;;) {
    const int64_t n = zaq::os::ReadSome(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text->append(buffer, static_cast<size_t>(n));
    // The readers stop long before this; a larger file is no configuration.
    if (text->size() > kMaxConfigurationFile) break;
  }
  zaq::os::CloseFile(fd);
  return true;
}

}  // namespace kwy
