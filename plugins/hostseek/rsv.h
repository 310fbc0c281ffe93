// rsv: the library's small DNS stub resolver. It knows at most three IPv4 servers, sends a
// whole list of questions over UDP at once, one server after another, and accepts an answer
// only from the server asked, with the id sent to it and with the question repeated.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// Module error codes (negative); the synchronous run maps them to request statuses.
enum : int32_t {
  RSV_WAITING = -1,  // no answer in time; also a source address of unexpected size
  RSV_ERR_TYPE = -2,
  RSV_ERR_NO_SERVER_LIST = -4,
  RSV_ERR_NAME_TOO_LONG = -5,
  RSV_ERR_BAD_LABEL = -6,
  RSV_ERR_LABEL_TOO_LONG = -7,
  RSV_ERR_TOO_LONG = -8,
  RSV_ERR_MALFORMED = -9,
  RSV_ERR_INDEX = -10,
  RSV_ERR_NOT_INITIALISED = -11,
  RSV_ERR_NO_SERVERS = -12,
  RSV_ERR_TRUNCATED = -13,
  RSV_ERR_SLOT = -14,
  RSV_ERR_SOCKET = -15,
  RSV_ERR_CONNECT = -16,
  RSV_ERR_SOCKET_OPEN = -17,
  RSV_ERR_WAIT = -19,
  RSV_ERR_SEND = -20,
  RSV_ERR_RECEIVE = -21,
  RSV_ERR_TIMEOUT = -22,
  RSV_ERR_NAME = -23,
  RSV_ERR_SERVER_FAILURE = -24,
  RSV_ERR_FORMAT = -25,
  RSV_ERR_NOT_IMPLEMENTED = -26,
  RSV_ERR_REFUSED = -27,
};

constexpr uint32_t RSV_INITIALISED = 0x1;
constexpr uint32_t RSV_ACCEPT_TRUNCATED = 0x20;
constexpr uint32_t RSV_RECURSE = 0x40;
constexpr uint32_t RSV_NO_SOURCE_CHECK = 0x400;
constexpr uint32_t RSV_NO_QUESTION_CHECK = 0x800;
constexpr uint32_t RSV_DEFAULT_OPTIONS = 0x800002C0u;

constexpr int kRsvMaxServers = 3;
constexpr size_t kRsvPacketSize = 512;
constexpr int32_t kRsvDatagramsPerSocket = 25;

struct prng_state {
  uint32_t pool[16];  // also 32 16-bit words
  int32_t pos;
  int32_t wraps;
  uint8_t key[16];
  uint32_t counter;
  uint16_t ids[8];
  int32_t index;
};

struct rsv_server_slot {
  int32_t socket;
  int32_t second_socket;
  int32_t sent;
  int16_t index;
  int16_t zero;
};

struct rsv_state {
  int32_t retrans;  // per-try time-out in ms
  int32_t retry;    // tries
  int32_t total;    // the run's whole time-out in ms
  uint32_t options;
  int32_t error;
  rsv_server_slot slots[kRsvMaxServers];
  prng_state prng;
  sockaddr_in servers[kRsvMaxServers];
  int32_t server_count;
};

struct rsv_query {
  char* name;
  int32_t type;
  int32_t status;  // RSV_WAITING, 0 answered, or a negative code
  uint8_t answer[kRsvPacketSize];
  uint8_t query[kRsvPacketSize];
  int32_t answer_length;
  int32_t query_length;  // or the negative build error
  uint16_t ids[kRsvMaxServers];  // as sent, network order
  int32_t server;
  int32_t try_index;
};
static_assert(sizeof(rsv_query) == 1064);

// Where rsv_init takes its servers and its seed from. Null functions are the system's.
struct rsv_config {
  const char* resolver_config_file;  // null: /etc/resolv.conf
  uint16_t port;                     // 0: 53
  uint32_t (*process_id)();
  int32_t (*time_of_day)(int32_t* seconds, int32_t* microseconds);
};

int32_t rsv_init(rsv_state* state, const rsv_config* config);
void rsv_close(rsv_state* state);
int32_t rsv_mkquery(rsv_state* state, const char* name, int32_t type, uint8_t* buffer,
                    size_t size);
// 0 when the list was worked through (queries still RSV_WAITING had no answer in time), or
// a negative code for the whole list.
int32_t rsv_query_list(rsv_state* state, rsv_query* queries, int32_t count);

// Query ids.
void prng_seed(prng_state* state, uint32_t process_id, int32_t seconds, int32_t microseconds);
uint16_t prng_next(prng_state* state);
void prng_stir(prng_state* state, uint16_t value);

// The message parser.
struct rsv_parse_cursor {
  uint32_t index;   // next record of the section
  uint32_t offset;  // where it starts
};

struct rsv_parse {
  const uint8_t* message;
  uint32_t length;
  uint16_t id;
  uint16_t flags;
  uint16_t counts[4];  // question, answer, authority, additional
  uint32_t starts[4];
  rsv_parse_cursor cursors[4];
};

struct rsv_record {
  char name[256];  // up to 255 characters and the NUL
  uint16_t type;
  uint16_t klass;
  uint32_t ttl;
  uint16_t rdata_length;
  const uint8_t* rdata;
};

int32_t rsv_initparse(rsv_parse* handle, const uint8_t* message, size_t length);
int32_t rsv_parserr(rsv_parse* handle, int section, uint32_t index, rsv_record* out);
// The bytes the name occupies at the position (up to and including its first pointer), or
// RSV_ERR_TOO_LONG / RSV_ERR_MALFORMED.
int32_t rsv_expand_name(const uint8_t* start, const uint8_t* end, const uint8_t* position,
                        char* out, size_t out_size);

// The first (up to) three IPv4 name servers of a resolver configuration file, in order;
// the number found, or -1 when the file cannot be read.
int32_t ReadResolverConfig(const char* path, in_addr* servers, int32_t capacity);
