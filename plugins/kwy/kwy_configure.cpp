#include "plugins/kwy/kwy_configure.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/codec/byte_order.h"
#include "foundation/platform/fs.h"
#include "foundation/platform/utf.h"
#include "plugins/kwy/kwy_config.h"
#include "plugins/kwy/kwy_map.h"
#include "plugins/kwy/kwy_resolve.h"
#include "zaq/kwy.h"

namespace kwy {
namespace {

int32_t Merge(FileMapper& mapper, const KwyConfig& config, const std::vector<uint32_t>& addresses) {
  MapLock lock(mapper);
  if (!lock.held()) return KWY_E_CONFIGURATION;
  KwyMap* map = mapper.map();
  // Stored data of other processes: a damaged map is started afresh.
  if (mapper.created() || !MapIsValid(*map)) ResetMap(map, 0);
  zaq::WriteBE32(reinterpret_cast<uint8_t*>(&map->sender_id_be), config.sender_id);
  zaq::WriteBE32(reinterpret_cast<uint8_t*>(&map->refresh_be), config.refresh_seconds);
  map->mode = config.mode;
  map->flags &= ~kFlagNoRefresh;
  std::memset(map->password, 0, sizeof map->password);
  std::memcpy(map->password, config.password.data(), std::min<size_t>(config.password.size(), 31));

  const int old_count = map->server_count;
  const int old_current = map->current;
  const int old_next = map->next_probe;
  KwyServerRecord fresh[kMapServerSlots] = {};
  int new_current = -1, new_next = -1;
  int first_shift = 0;
  bool have_first = false, reordered = false;
  const int count = static_cast<int>(config.servers.size());
  for (int n = 0; n < count; ++n) {
    const KwyServerEntry& entry = config.servers[n];
    KwyServerRecord& to = fresh[n];
    to.weight = entry.weight;
    to.port_be = htons(entry.port);
    std::memcpy(to.name, entry.name.data(), std::min<size_t>(entry.name.size(), 127));
    to.address = addresses[n];
    for (int o = 0; o < old_count; ++o) {
      const KwyServerRecord& from = map->servers[o];
      if (!SameServer(from, to.name, std::strlen(to.name), to.port_be)) continue;
      to.round_trip_us = from.round_trip_us;
      to.requests = from.requests;
      to.measurements = from.measurements;
      to.retransmissions = from.retransmissions;
      to.mismatches = from.mismatches;
      to.timeouts = from.timeouts;
      if (o == old_current) new_current = n;
      if (o == old_next) new_next = n;
      if (!have_first) {
        first_shift = o - n;
        have_first = true;
      } else if (o - n != first_shift) {
        reordered = true;
      }
      break;
    }
  }
  map->resolutions = static_cast<uint8_t>(map->resolutions + count);
  map->current = static_cast<int16_t>(new_current);
  map->next_probe = static_cast<int16_t>(new_next);
  if (reordered || new_next < 0) {
    map->flags &= ~(kFlagProbing | kFlagNoRefresh);
    map->probe_left = 0;
    map->next_probe = -1;
  } else if (count < old_count && count < map->probe_left) {
    map->probe_left = static_cast<int16_t>(count);
  }
  std::memcpy(map->servers, fresh, sizeof fresh);
  map->server_count = static_cast<uint16_t>(count);
  map->magic = kMapMagic;
  return 1;
}

}  // namespace

int32_t ConfigureFromText(const ZAQCheckCallbacks* callbacks, const char* text, size_t length,
                          const char16_t* map_path, std::string* error) {
  error->clear();
  FileMapper mapper;
  if (!mapper.Open(map_path)) {
    *error = mapper.error();
    return KWY_E_MAP_UNUSABLE;
  }
  KwyConfig config;
  std::string reason;
  if (text == nullptr || !ParseKwyConfig(text, length, &config, &reason)) {
    *error = "failed to parse file: " + reason;
    return KWY_E_CONFIGURATION;
  }
  // Names are resolved before the lock is taken: no client waits on DNS behind it.
  KwyClientInfoManager resolver(callbacks);
  std::vector<uint32_t> addresses;
  for (const KwyServerEntry& s : config.servers) addresses.push_back(resolver.resolve(s.name.c_str()));
  const int32_t result = Merge(mapper, config, addresses);
  if (result != 1) *error = mapper.error();
  return result;
}

int32_t ConfigureFromFile(const ZAQCheckCallbacks* callbacks, const char16_t* file,
                          const char16_t* map_path, std::string* error) {
  error->clear();
  FileMapper mapper;
  if (!mapper.Open(map_path)) {
    *error = mapper.error();
    return KWY_E_MAP_UNUSABLE;
  }
  mapper.Close();
  std::string text;
  int err = 0;
  if (!ReadConfigurationFile(file, &text, &err)) {
    *error = "failed to parse file: failed to open file: " +
             (file != nullptr ? zaq::os::NativePath(file) : std::string()) +
             ", err=" + std::to_string(err);
    return KWY_E_CONFIGURATION;
  }
  return ConfigureFromText(callbacks, text.data(), text.size(), map_path, error);
}

}  // namespace kwy
