// The cloud hash-lookup plug-in's records and interface, shared by the plug-in, the engine and
// their tests: the version-1 client object and its checksum record, the version-2 client state
// with its query and reply records, and KwyLibraryInterface (interface id 305020000).
// Wide paths are UTF-16.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zaq/allocator.h"
#include "zaq/check_callbacks.h"
#include "zaq/interface.h"

extern "C" {

// One checksum of a message: a type of 1 to 16 and its 16-byte hash.
#pragma pack(push, 1)
struct KwyChecksum {
  uint8_t type;
  uint8_t hash[16];
};
#pragma pack(pop)

// Version 2: one set of 32-bit hashes of a query.
struct Kwy2HashSet {
  uint32_t hashes[100];
  uint8_t count;        // 0 to 100
  uint8_t flags;        // 0: the map's flags
  uint16_t id;          // 0: the count
  uint32_t value;       // 0: 1
  uint16_t request_id;  // read from the first entry's major set only
};

struct Kwy2QueryEntry {
  Kwy2HashSet major;
  Kwy2HashSet expanding;
};

// 20 bytes copied into the packet header, then one byte written as b + 1.
struct Kwy2QueryBlock {
  uint8_t bytes[20];
  uint8_t last;
};

// The service's answer for one set, in host order.
struct Kwy2Result {
  uint32_t w1, w2, w3, w4;
  uint16_t h1, h2, h3;
  uint8_t x1, x2;
  uint32_t w5;
};

struct Kwy2HashBlock {
  uint32_t hashes[100];  // as received, network order
  uint8_t n;
  uint8_t b;
  uint16_t c;  // host order
};

struct Kwy2Reply {
  Kwy2Result results[10];
  Kwy2HashBlock hashes[10];
  int32_t status;  // retransmissions + 1, minus the error code, or 0 without a reply
  uint16_t request_id;
};

// An IPv4 socket address in the form of the system's record.
struct Kwy2SocketAddress {
  uint16_t family;  // 2
  uint16_t port;    // network order
  uint32_t address; // network order
  uint8_t zero[8];
};

struct Kwy2InFlight {
  int32_t server_index;
  Kwy2SocketAddress server;
  int32_t sent_seconds;
  int32_t sent_microseconds;
  uint32_t round_trip_us;  // 16,000,000 until a reply
  uint32_t replies;
  uint32_t retransmissions;
  uint8_t packet[512];
};

// The version-2 client state: zero-filled storage of the caller, who writes map_path first.
struct Kwy2Client {
  void* map_view;
  int32_t map_pages;
  int32_t map_fd;  // -1 none
  void* file_mapping;
  char map_error[128];
  char16_t map_path[1024];
  uint8_t options;
  uint8_t protocol_version;
  uint32_t client_id;
  uint8_t key[32];
  uint32_t random_state;
  int32_t socket;  // -1 none
  int32_t in_flight;
  Kwy2InFlight slots[8];
  char error[256];
};

}  // extern "C"

static_assert(sizeof(KwyChecksum) == 17);
static_assert(offsetof(KwyChecksum, hash) == 1);
static_assert(sizeof(Kwy2HashSet) == 412);
static_assert(offsetof(Kwy2HashSet, count) == 400);
static_assert(offsetof(Kwy2HashSet, flags) == 401);
static_assert(offsetof(Kwy2HashSet, id) == 402);
static_assert(offsetof(Kwy2HashSet, value) == 404);
static_assert(offsetof(Kwy2HashSet, request_id) == 408);
static_assert(sizeof(Kwy2QueryEntry) == 824);
static_assert(offsetof(Kwy2QueryEntry, expanding) == 412);
static_assert(sizeof(Kwy2QueryBlock) == 21);
static_assert(sizeof(Kwy2Result) == 28);
static_assert(offsetof(Kwy2Result, h1) == 16);
static_assert(offsetof(Kwy2Result, x1) == 22);
static_assert(offsetof(Kwy2Result, w5) == 24);
static_assert(sizeof(Kwy2HashBlock) == 404);
static_assert(offsetof(Kwy2HashBlock, n) == 400);
static_assert(offsetof(Kwy2HashBlock, c) == 402);
static_assert(offsetof(Kwy2Reply, hashes) == 280);
static_assert(offsetof(Kwy2Reply, status) == 4320);
static_assert(offsetof(Kwy2Reply, request_id) == 4324);
static_assert(sizeof(Kwy2Reply) == 4328);
static_assert(sizeof(Kwy2SocketAddress) == 16);
static_assert(offsetof(Kwy2InFlight, server) == 4);
static_assert(offsetof(Kwy2InFlight, sent_seconds) == 20);
static_assert(offsetof(Kwy2InFlight, round_trip_us) == 28);
static_assert(offsetof(Kwy2InFlight, packet) == 40);
static_assert(sizeof(Kwy2InFlight) == 552);
static_assert(offsetof(Kwy2Client, map_pages) == 8);
static_assert(offsetof(Kwy2Client, map_fd) == 12);
static_assert(offsetof(Kwy2Client, file_mapping) == 16);
static_assert(offsetof(Kwy2Client, map_error) == 24);
static_assert(offsetof(Kwy2Client, map_path) == 152);
static_assert(offsetof(Kwy2Client, options) == 2200);
static_assert(offsetof(Kwy2Client, protocol_version) == 2201);
static_assert(offsetof(Kwy2Client, client_id) == 2204);
static_assert(offsetof(Kwy2Client, key) == 2208);
static_assert(offsetof(Kwy2Client, random_state) == 2240);
static_assert(offsetof(Kwy2Client, socket) == 2244);
static_assert(offsetof(Kwy2Client, in_flight) == 2248);
static_assert(offsetof(Kwy2Client, slots) == 2252);
static_assert(offsetof(Kwy2Client, error) == 6668);
static_assert(sizeof(Kwy2Client) == 6928);

// Verdict words: bits 8 to 15 the kind, bits 0 to 7 the level (1 to 100 when valid).
enum : uint32_t {
  KWY_VERDICT_UNKNOWN = 1,
  KWY_VERDICT_NOT_SPAM = 2,
  KWY_VERDICT_SPAM = 3,
  KWY_VERDICT_VIRUS = 4,
};

// Results of the version-1 client: 1 answered, 0 no answer in time, negative failures.
enum : int32_t {
  KWY_ANSWERED = 1,
  KWY_NO_ANSWER = 0,
  KWY_E_FAILED = -1,
  KWY_E_OPERATION_MISMATCH = -2,
  KWY_E_INVALID_MAP = -3,
  KWY_E_NO_SERVERS = -4,
  KWY_E_INVALID_ADDRESS = -5,
  KWY_E_WAIT_FAILED = -8,
  KWY_E_MAP_UNUSABLE = -10,
  KWY_E_CONFIGURATION = -11,
  KWY_E_HOST_NOT_FOUND = -12,
  KWY_E_BAD_VALUE = -13,
  KWY_E_NO_CHECKSUMS = -14,
  KWY_E_BAD_TYPE = -15,
  KWY_E_TURNED_OFF = -16,
  KWY_E_UNAVAILABLE = -17,
  KWY_E_NOT_AVAILABLE = -18,
  KWY_E_NOT_RESOLVED = -19,
  KWY_E_NO_RESPONSE_FORESEEN = -21,
};

// The version-1 client (slots 0 to 7). Time-outs are in ms; 0 or less means 3000.
class KwyClient {
 public:
  KwyClient() = default;
  KwyClient(const KwyClient&) = delete;
  KwyClient& operator=(const KwyClient&) = delete;
  virtual ~KwyClient() = default;
  virtual int32_t SendQuery(const KwyChecksum* records, int32_t count, uint16_t* verdict,
                            int32_t timeout_ms) = 0;  // 1
  // value: high byte 2 to 4, low byte at most 100; the reply's word is written back.
  virtual int32_t SendReport(const KwyChecksum* records, int32_t count, uint16_t* value,
                             int32_t timeout_ms) = 0;  // 2
  virtual int32_t SendQueryPacked(const KwyChecksum* records, int32_t count, uint16_t* verdict,
                                  int32_t timeout_ms) = 0;  // 3
  // port in network order.
  virtual int32_t PingServer(const char* host, uint16_t port, int32_t timeout_ms) = 0;  // 4
  virtual int32_t SendNotify(const KwyChecksum* records, int32_t count, uint16_t* value,
                             int32_t timeout_ms) = 0;                          // 5
  virtual int32_t SendVersion(uint32_t version_code, int32_t timeout_ms) = 0;  // 6
  virtual const char* GetLastErrorText() = 0;                                  // 7
};

class KwyLibraryInterface : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;
  ~KwyLibraryInterface() override = default;

  virtual int32_t IsValidVerdict(uint32_t verdict) = 0;                            // 3
  virtual char* VerdictToText(uint32_t verdict, char* buffer, int32_t size) = 0;  // 4
  // 1, -10 the map file cannot be used, -11 the configuration failed.
  virtual int32_t ConfigureKwy1FromText(const ZAQCheckCallbacks* callbacks, const char* text,
                                        size_t length, const char16_t* map_path) = 0;  // 5
  virtual int32_t ConfigureKwy1FromFile(const ZAQCheckCallbacks* callbacks,
                                        const char16_t* configuration_file,
                                        const char16_t* map_path) = 0;  // 6
  // The server count or negative.
  virtual int32_t ConfigureKwy2FromText(const ZAQAllocator** allocator, const char* text,
                                        int32_t length, const char16_t* map_path) = 0;  // 7
  virtual int32_t ConfigureKwy2FromFile(const ZAQAllocator** allocator,
                                        const char16_t* configuration_file,
                                        const char16_t* map_path) = 0;  // 8
  virtual KwyClient* KwyClientCreate(const ZAQCheckCallbacks* callbacks,
                                     const ZAQAllocator* allocator,
                                     const char16_t* map_path) = 0;  // 9
  virtual int32_t KwyClientDestroy(KwyClient* client) = 0;          // 10
  virtual int32_t Kwy2Init(Kwy2Client* state) = 0;                  // 11
  virtual void Kwy2Close(Kwy2Client* state) = 0;                    // 12
  virtual int32_t Kwy2SendQuery(Kwy2Client* state, uint8_t flags, const Kwy2QueryEntry* entries,
                                int32_t count, const Kwy2QueryBlock* block) = 0;  // 13
  virtual int32_t Kwy2ReceiveReply(Kwy2Client* state, Kwy2Reply* replies, int32_t count,
                                   int32_t timeout_ms) = 0;  // 14
  virtual uint16_t Kwy2PackQuery(Kwy2Client* state, uint8_t flags, const Kwy2QueryEntry* entries,
                                 int32_t count, const Kwy2QueryBlock* block, uint8_t* buffer,
                                 int32_t size) = 0;  // 15
  virtual int32_t Kwy2ParseReply(Kwy2Client* state, Kwy2Reply* reply, const uint8_t* packet,
                                 int32_t length) = 0;                    // 16
  virtual int32_t Kwy2AddSetToPacketSize(int32_t* size, uint32_t hash_count) = 0;  // 17
  virtual int32_t GetKwy2ProtocolVersion() = 0;                                     // 18
};
