// "kwy2.map": the version-2 client's settings and server statistics, shared by every process,
// and the client's view of it (open, check, lock).
#pragma once

#include <cstddef>
#include <cstdint>

#include "zaq/kwy.h"

namespace kwy {

constexpr uint32_t kMap2PageSize = 4096;
constexpr uint32_t kMap2MinSize = 2616;  // header and 64 records
constexpr uint32_t kMap2Magic = 0x88888888u;
constexpr uint16_t kMap2Layout = 1;
constexpr int kMap2Servers = 64;
constexpr uint16_t kMap2DefaultPort = 7080;
constexpr uint32_t kNoReplyRoundTripUs = 16000000;
constexpr uint32_t kMap2SortHashes = 1u;
constexpr uint32_t kMap2ReshuffleHashes = 2u;

// Integers in the host's order unless the name ends in _be.
struct Kwy2ServerRecord {
  uint8_t port_named;  // 2 when the configuration named a port
  uint8_t reserved0;
  uint16_t port_be;
  uint8_t reserved1[4];
  uint32_t address;  // network order
  uint32_t round_trip_us;
  uint8_t reserved2[4];
  uint32_t sent;
  uint32_t replies;
  uint32_t retransmissions;
  uint32_t reserved3;  // cleared with the counters
  uint32_t no_replies;
};

struct Kwy2Map {
  uint16_t layout;
  int16_t current;
  uint32_t sequence;
  uint32_t sender_id_be;
  uint32_t flags;
  char password[32];
  uint32_t magic;
  uint32_t server_count;
  Kwy2ServerRecord servers[kMap2Servers];
};

static_assert(sizeof(Kwy2ServerRecord) == 40);
static_assert(offsetof(Kwy2ServerRecord, port_be) == 2);
static_assert(offsetof(Kwy2ServerRecord, address) == 8);
static_assert(offsetof(Kwy2ServerRecord, round_trip_us) == 12);
static_assert(offsetof(Kwy2ServerRecord, sent) == 20);
static_assert(offsetof(Kwy2ServerRecord, replies) == 24);
static_assert(offsetof(Kwy2ServerRecord, retransmissions) == 28);
static_assert(offsetof(Kwy2ServerRecord, reserved3) == 32);
static_assert(offsetof(Kwy2ServerRecord, no_replies) == 36);
static_assert(offsetof(Kwy2Map, sequence) == 4);
static_assert(offsetof(Kwy2Map, sender_id_be) == 8);
static_assert(offsetof(Kwy2Map, flags) == 12);
static_assert(offsetof(Kwy2Map, password) == 16);
static_assert(offsetof(Kwy2Map, magic) == 48);
static_assert(offsetof(Kwy2Map, server_count) == 52);
static_assert(offsetof(Kwy2Map, servers) == 56);
static_assert(sizeof(Kwy2Map) == kMap2MinSize);

inline bool Map2SizeIsValid(int64_t size) {
  return size >= kMap2MinSize && size % kMap2PageSize == 0;
}

// The client's checks of a mapped file: 0, or the status of its failure (-4 magic, -5 layout,
// -1 server count or current index out of range).
int32_t CheckMap2(const Kwy2Map& map);

// Clears the server's counters (the choice moved away from it, or it stopped answering).
void ClearServerCounters(Kwy2ServerRecord* record);

// The client's map, in the caller's Kwy2Client storage.
class Map2View {
 public:
  explicit Map2View(Kwy2Client* state) : state_(state) {}

  // Opens the path of the state read-write, checks it under a shared lock and maps it; false
  // with the status and cause in the state's texts.
  bool Open();
  void Close();
  bool Lock(bool exclusive);
  void Unlock();
  Kwy2Map* map() const { return static_cast<Kwy2Map*>(state_->map_view); }

 private:
  bool Fail(int32_t status, const char* cause);
  Kwy2Client* state_;
};

}  // namespace kwy
