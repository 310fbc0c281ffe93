#include "plugins/kwy/kwy2_configure.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/codec/byte_order.h"
#include "foundation/core/memory.h"
#include "foundation/platform/datagram.h"
#include "foundation/platform/fs.h"
#include "foundation/platform/timeofday.h"
#include "plugins/kwy/kwy2_map.h"
#include "plugins/kwy/kwy_config.h"
#include "plugins/kwy/kwy_map.h"

namespace kwy {
namespace {

constexpr size_t kMaxPart = 1023;
constexpr size_t kMaxHost = 64;
constexpr uint32_t kSequenceFactor = 0x9CCF931Au;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

void Put(char (&to)[1024], const char* from, size_t length) {
  length = std::min(length, kMaxPart);
  std::memcpy(to, from, length);
  to[length] = '\0';
}

// Digits at the start, wrapping like the C library's conversion.
uint32_t Decimal(const char* text) {
  uint32_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + static_cast<uint32_t>(*text - '0');
  return value;
}

struct Settings {
  bool reset = false;
  bool have_sender = false;
  uint32_t sender_id = 1;
  bool have_password = false;
  std::string password;
  bool have_flags = false;
  uint32_t flags_set = 0;    // bits to set; 0 with have_flags clears both
  std::vector<Kwy2ServerRecord> servers;
};

// A server of the configuration, or false when it is dropped.
bool ParseServer(const char* value, Kwy2ServerRecord* server) {
  *server = Kwy2ServerRecord{};
  const char* colon = std::strchr(value, ':');
  const size_t host_length = colon != nullptr ? static_cast<size_t>(colon - value) : std::strlen(value);
  if (host_length == 0 || host_length > kMaxHost) return false;
  uint32_t port = kMap2DefaultPort;
  if (colon != nullptr) {
    const char* digits = colon + 1;
    size_t n = 0;
    while (digits[n] >= '0' && digits[n] <= '9') ++n;
    // Only a whole decimal port of 1 to 65535 is a port; anything else would wrap.
    port = n > 0 && n <= 5 && digits[n] == '\0' ? Decimal(digits) : 0;
    if (port > 0xFFFF) port = 0;
    server->port_named = 2;
  }
  if (port == 0) return false;
  server->port_be = htons(static_cast<uint16_t>(port));
  uint32_t address = 0;
  if (!zaq::os::FirstHostAddress(std::string(value, host_length), &address) || address == 0) {
    return false;
  }
  server->address = address;
  return true;
}

Settings Apply(const Kwy2Pair* pairs, int count) {
  Settings s;
  for (int i = 0; i < count; ++i) {
    const char* key = pairs[i].key;
    const char* value = pairs[i].value;
    if (std::strcmp(key, "Kwy2ConfReset") == 0) {
      if (std::strcmp(value, "1") == 0) s.reset = true;
    } else if (std::strcmp(key, "Kwy2Server") == 0) {
      Kwy2ServerRecord server;
      if (s.servers.size() < static_cast<size_t>(kMap2Servers) && ParseServer(value, &server)) {
        s.servers.push_back(server);
      }
    } else if (std::strcmp(key, "Kwy2SenderID") == 0) {
      if (s.have_sender) continue;
      s.have_sender = true;
      s.sender_id = value[0] != '\0' ? Decimal(value) : 1;
    } else if (std::strcmp(key, "Kwy2SenderPsw") == 0) {
      if (s.have_password) continue;
      s.have_password = true;
      if (std::strlen(value) < 32) s.password = value;
    } else if (std::strcmp(key, "Kwy2Flags") == 0) {
      if (s.have_flags) continue;
      s.have_flags = true;
      if (strcasecmp(value, "SORT_HASHES") == 0) {
        s.flags_set = kMap2SortHashes;
      } else if (strcasecmp(value, "RESHUFFLE_HASHES") == 0) {
        s.flags_set = kMap2ReshuffleHashes;
      }
    }
  }
  return s;
}

uint32_t SequenceStart() {
  int32_t seconds = 0, microseconds = 0;
  zaq::gettimeofday(&seconds, &microseconds);
  return zaq::os::CurrentProcessId() * static_cast<uint32_t>(microseconds) *
         static_cast<uint32_t>(seconds) * kSequenceFactor;
}

void Merge(Kwy2Map* map, size_t size, const Settings& s, bool fresh) {
  if (fresh || s.reset || CheckMap2(*map) != 0) {
    std::memset(map, 0, size);
    map->layout = kMap2Layout;
    map->magic = kMap2Magic;
    map->flags = 0;
    map->current = -1;
    map->sequence = SequenceStart();
  }
  zaq::WriteBE32(reinterpret_cast<uint8_t*>(&map->sender_id_be), s.sender_id);
  std::memset(map->password, 0, sizeof map->password);
  std::memcpy(map->password, s.password.data(), s.password.size());
  if (s.have_flags) {
    map->flags = s.flags_set == 0 ? map->flags & ~(kMap2SortHashes | kMap2ReshuffleHashes)
                                  : map->flags | s.flags_set;
  }

  Kwy2ServerRecord old[kMap2Servers];
  std::memcpy(old, map->servers, sizeof old);
  const int old_count = static_cast<int>(map->server_count);
  const int old_current = map->current;
  int current = -1;
  Kwy2ServerRecord* to = map->servers;
  std::memset(to, 0, sizeof map->servers);
  for (size_t n = 0; n < s.servers.size(); ++n) {
    const Kwy2ServerRecord& given = s.servers[n];
    to[n] = given;
    // The endpoint names a server: one address may serve several ports.
    int match = -1;
    for (int o = 0; o < old_count; ++o) {
      if (old[o].address == given.address && old[o].port_be == given.port_be) match = o;
    }
    if (match < 0) continue;
    to[n] = old[match];
    to[n].port_named = given.port_named;
    if (match == old_current) current = static_cast<int>(n);
  }
  map->current = static_cast<int16_t>(current);
  map->server_count = static_cast<uint32_t>(s.servers.size());
}

int32_t Configure(const Kwy2Pair* pairs, int count, const char16_t* map_path) {
  if (count == 0) return -2;
  const Settings settings = Apply(pairs, count);
  if (map_path == nullptr) return -3;
  bool created = false, create_failed = false;
  const int fd = OpenOrCreateMapFile(map_path, &created, &create_failed);
  if (fd < 0) return -3;
  // The file holds the password: owner-only, whoever made it.
  zaq::os::SetFileMode(fd, 0600);
  DescriptorLock file{fd};
  ScopedFirstByteLock<DescriptorLock> lock(file, true);
  int32_t result = -4;
  if (lock.held()) {
    int64_t size = zaq::os::FileSize(fd);
    bool fresh = created;
    if (!Map2SizeIsValid(size)) {
      size = kMap2PageSize;
      fresh = true;
    }
    if (fresh && zaq::os::TruncateFile(fd, static_cast<uint64_t>(size)) != 0) {
      result = -1;
    } else if (void* view = zaq::os::MapFile(fd, static_cast<size_t>(size), true); view == nullptr) {
      result = -5;
    } else {
      Merge(static_cast<Kwy2Map*>(view), static_cast<size_t>(size), settings, fresh);
      result = static_cast<int32_t>(settings.servers.size());
      zaq::os::Unmap(view, static_cast<size_t>(size));
    }
  }
  lock.Release();
  zaq::os::CloseFile(fd);
  return result;
}

// The pair table through the caller's allocator record.
class PairTable {
 public:
  explicit PairTable(const ZAQAllocator* const* allocator)
      : allocator_(ZAQResolveAllocator(allocator != nullptr ? *allocator : nullptr)),
        pairs_(static_cast<Kwy2Pair*>(ZAQMalloc(allocator_, sizeof(Kwy2Pair) * kMaxKwy2Pairs))) {}
  ~PairTable() {
    if (pairs_ != nullptr) ZAQFree(allocator_, pairs_);
  }
  PairTable(const PairTable&) = delete;
  PairTable& operator=(const PairTable&) = delete;
  Kwy2Pair* get() const { return pairs_; }

 private:
  const ZAQAllocator* allocator_;
  Kwy2Pair* pairs_;
};

}  // namespace

int ReadKwy2TextPairs(const char* text, size_t length, Kwy2Pair* pairs) {
  int count = 0;
  size_t i = 0;
  while (i < length && count < kMaxKwy2Pairs) {
    while (i < length && (IsBlank(text[i]) || IsLineEnd(text[i]))) ++i;
    if (i >= length) break;
    if (text[i] == '#') {
      while (i < length && !IsLineEnd(text[i])) ++i;
      continue;
    }
    const size_t key = i;
    while (i < length && !IsBlank(text[i]) && !IsLineEnd(text[i])) ++i;
    Kwy2Pair& pair = pairs[count++];
    Put(pair.key, text + key, i - key);
    size_t n = 0;
    for (; i < length && !IsLineEnd(text[i]); ++i) {
      if (!IsBlank(text[i]) && n < kMaxPart) pair.value[n++] = text[i];
    }
    pair.value[n] = '\0';
  }
  return count;
}

int ReadKwy2FilePairs(const char* text, size_t length, Kwy2Pair* pairs) {
  int count = 0;
  ForEachConfigLine(text, length, [&](const std::string& key, const std::string& value) {
    if (count >= kMaxKwy2Pairs) return false;
    Kwy2Pair& pair = pairs[count++];
    Put(pair.key, key.data(), key.size());
    Put(pair.value, value.data(), value.size());
    return true;
  });
  return count;
}

int32_t ConfigureKwy2FromText(const ZAQAllocator* const* allocator, const char* text,
                              int32_t length, const char16_t* map_path) {
  PairTable pairs(allocator);
  if (pairs.get() == nullptr) return -1;
  const int count =
      text != nullptr && length > 0 ? ReadKwy2TextPairs(text, static_cast<size_t>(length), pairs.get()) : 0;
  return Configure(pairs.get(), count, map_path);
}

int32_t ConfigureKwy2FromFile(const ZAQAllocator* const* allocator,
                              const char16_t* configuration_file, const char16_t* map_path) {
  PairTable pairs(allocator);
  if (pairs.get() == nullptr) return -1;
  std::string text;
  int err = 0;
  // An unreadable file holds no pair.
  const int count = ReadConfigurationFile(configuration_file, &text, &err)
                        ? ReadKwy2FilePairs(text.data(), text.size(), pairs.get())
                        : 0;
  return Configure(pairs.get(), count, map_path);
}

}  // namespace kwy
