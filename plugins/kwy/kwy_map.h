// "kwy.map": the server state every process of the version-1 client shares, its file layout
// and the handle that opens, maps, locks and converts it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kwy {

constexpr uint32_t kMapFileSize = 4096;
constexpr uint32_t kMapUsedSize = 2508;
constexpr uint32_t kMapMagic = 0x77777777u;
constexpr uint16_t kMapLayout = 2;
constexpr int kMapServerSlots = 14;
constexpr int kMaxConfiguredServers = 13;
constexpr uint32_t kDeadRoundTripUs = 12000000;
constexpr size_t kMapPathLimit = 256;  // characters, NUL excluded must stay below

enum : uint8_t { kModeLow = 0, kModeMedium = 1, kModeHigh = 2, kModeAuto = 3, kModeOff = 127 };
enum : uint32_t { kFlagProbing = 1u, kFlagNoRefresh = 2u };

// Integers are little-endian (the host's order) unless the name ends in _be.
struct KwyServerRecord {
  uint8_t weight;
  uint8_t reserved0;
  uint16_t port_be;
  char name[128];
  uint32_t address;  // network order, 0 unresolved
  uint32_t round_trip_us;
  uint8_t reserved1[8];
  uint32_t first_exchange;
  uint32_t requests;
  uint32_t measurements;
  uint32_t retransmissions;
  uint32_t mismatches;
  uint32_t timeouts;
};

struct KwyMap {
  uint16_t layout;
  int16_t current;
  int32_t sequence;
  uint32_t sender_id_be;
  char password[32];
  uint32_t auto_exchanges;
  uint32_t auto_period_start;
  uint32_t refresh_be;
  uint8_t reserved0[4];
  uint8_t mode;
  uint8_t resolutions;
  uint8_t reserved1[2];
  uint32_t flags;
  int16_t probe_left;
  int16_t next_probe;
  uint32_t probe_pass_end;
  uint32_t notifications;
  uint8_t reserved2[14];
  uint16_t server_count;
  KwyServerRecord servers[kMapServerSlots];
  uint32_t magic;
};

static_assert(sizeof(KwyServerRecord) == 172);
static_assert(offsetof(KwyServerRecord, port_be) == 2);
static_assert(offsetof(KwyServerRecord, name) == 4);
static_assert(offsetof(KwyServerRecord, address) == 132);
static_assert(offsetof(KwyServerRecord, round_trip_us) == 136);
static_assert(offsetof(KwyServerRecord, first_exchange) == 148);
static_assert(offsetof(KwyServerRecord, requests) == 152);
static_assert(offsetof(KwyServerRecord, measurements) == 156);
static_assert(offsetof(KwyServerRecord, retransmissions) == 160);
static_assert(offsetof(KwyServerRecord, mismatches) == 164);
static_assert(offsetof(KwyServerRecord, timeouts) == 168);
static_assert(offsetof(KwyMap, current) == 2);
static_assert(offsetof(KwyMap, sequence) == 4);
static_assert(offsetof(KwyMap, sender_id_be) == 8);
static_assert(offsetof(KwyMap, password) == 12);
static_assert(offsetof(KwyMap, auto_exchanges) == 44);
static_assert(offsetof(KwyMap, auto_period_start) == 48);
static_assert(offsetof(KwyMap, refresh_be) == 52);
static_assert(offsetof(KwyMap, mode) == 60);
static_assert(offsetof(KwyMap, resolutions) == 61);
static_assert(offsetof(KwyMap, flags) == 64);
static_assert(offsetof(KwyMap, probe_left) == 68);
static_assert(offsetof(KwyMap, next_probe) == 70);
static_assert(offsetof(KwyMap, probe_pass_end) == 72);
static_assert(offsetof(KwyMap, notifications) == 76);
static_assert(offsetof(KwyMap, server_count) == 94);
static_assert(offsetof(KwyMap, servers) == 96);
static_assert(offsetof(KwyMap, magic) == 2504);
static_assert(sizeof(KwyMap) == kMapUsedSize);

// Layout version 1, read only to convert it.
constexpr uint32_t kLayout1MinSize = 2472;
constexpr uint32_t kLayout1SenderId = 8;
constexpr uint32_t kLayout1Password = 12;
constexpr uint32_t kLayout1Refresh = 44;
constexpr uint32_t kLayout1Servers = 56;

// The map's own checks: the magic, the layout and a server count the records can hold.
bool MapIsValid(const KwyMap& map);
// The record's name, read within its 128 bytes.
size_t ServerNameLength(const KwyServerRecord& record);
bool ServerIsSet(const KwyServerRecord& record);
bool SameServer(const KwyServerRecord& record, const char* name, size_t name_length,
                uint16_t port_be);
// A fresh version-2 header: everything cleared, no current server, the sequence seeded.
void ResetMap(KwyMap* map, int16_t next_probe);
uint32_t NowSeconds();
int32_t SequenceSeed();

// The shared view of one map file. Texts of failures go to error(); nothing is logged.
class FileMapper {
 public:
  FileMapper() = default;
  FileMapper(const FileMapper&) = delete;
  FileMapper& operator=(const FileMapper&) = delete;
  ~FileMapper() { Close(); }

  // Opens (creating it owner-only when missing), maps and, when it has layout 1, converts
  // the file. false with the error text set.
  bool Open(const char16_t* path);
  void Close();
  bool Lock(bool exclusive = true);
  void Unlock();

  KwyMap* map() const { return map_; }
  bool created() const { return created_; }
  const char* error() const { return error_; }
  void SetError(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void ClearError() { error_[0] = '\0'; }

 private:
  bool OpenFile(const char16_t* path);
  bool ConvertLayout1();

  int fd_ = -1;
  void* view_ = nullptr;
  KwyMap* map_ = nullptr;
  bool locked_ = false;
  bool created_ = false;
  char error_[128] = {};
};

// Holds a lock of a map file's first byte for a scope: Lockable offers bool Lock(bool exclusive)
// and Unlock().
template <class Lockable>
class ScopedFirstByteLock {
 public:
  explicit ScopedFirstByteLock(Lockable& file, bool exclusive = true)
      : file_(file), exclusive_(exclusive), held_(file.Lock(exclusive)) {}
  ~ScopedFirstByteLock() { Release(); }
  ScopedFirstByteLock(const ScopedFirstByteLock&) = delete;
  ScopedFirstByteLock& operator=(const ScopedFirstByteLock&) = delete;
  bool held() const { return held_; }
  void Release() {
    if (held_) file_.Unlock();
    held_ = false;
  }
  bool Acquire() {
    if (!held_) held_ = file_.Lock(exclusive_);
    return held_;
  }

 private:
  Lockable& file_;
  bool exclusive_;
  bool held_;
};

using MapLock = ScopedFirstByteLock<FileMapper>;

// The first-byte lock of an open descriptor, for ScopedFirstByteLock.
struct DescriptorLock {
  int fd = -1;
  bool Lock(bool exclusive) const;
  void Unlock() const;
};

// Opens a map file read-write; a missing one is created exclusively and owner-only (0600), and
// opened again when another process created it meanwhile. The descriptor, or -1 with errno and
// *create_failed telling whether the creation was the call that failed.
int OpenOrCreateMapFile(const char16_t* path, bool* created, bool* create_failed);

}  // namespace kwy
