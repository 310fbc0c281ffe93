#include "plugins/hostseek/rsv.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "foundation/codec/byte_order.h"
#include "foundation/codec/md5.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/timeofday.h"

namespace {

constexpr char kDefaultResolverConfig[] = "/etc/resolv.conf";
constexpr uint16_t kDefaultPort = 53;
constexpr size_t kHeaderSize = 12;

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void Write16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

uint32_t SystemProcessId() { return static_cast<uint32_t>(::getpid()); }

int32_t SystemTimeOfDay(int32_t* seconds, int32_t* microseconds) {
  return zaq::gettimeofday(seconds, microseconds);
}

// ---- query ids ----

void Md5Of(const void* data, uint32_t length, uint8_t out[16]) { MD5Digest(data, length, out); }

void NextBlock(prng_state* state) {
  ++state->counter;
  uint8_t input[20];
  std::memcpy(input, state->key, 16);
  zaq::WriteLE32(input + 16, state->counter);
  uint8_t digest[16];
  Md5Of(input, sizeof(input), digest);
  std::memcpy(state->ids, digest, sizeof(state->ids));
  state->index = 0;
}

bool BlockRepeatsAnId(const prng_state* state) {
  for (int i = 0; i < 8; ++i) {
    for (int j = i + 1; j < 8; ++j) {
      if (state->ids[i] == state->ids[j]) return true;
    }
  }
  return false;
}

uint16_t* PoolWords(prng_state* state) { return reinterpret_cast<uint16_t*>(state->pool); }

// ---- sockets ----

void CloseIfOpen(int32_t* socket) {
  if (*socket >= 0) ::close(*socket);
  *socket = -1;
}

int32_t OpenSlot(rsv_state* state, int s) {
  rsv_server_slot& slot = state->slots[s];
  if (slot.socket >= 0) return RSV_ERR_SOCKET_OPEN;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return RSV_ERR_SOCKET;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&state->servers[s]),
                sizeof(state->servers[s])) != 0) {
    ::close(fd);
    return RSV_ERR_CONNECT;
  }
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    ::close(fd);
    return RSV_ERR_SOCKET;
  }
  slot.socket = fd;
  slot.sent = 0;
  slot.index = static_cast<int16_t>(s);
  return 0;
}

void CloseSlot(rsv_state* state, int s) {
  CloseIfOpen(&state->slots[s].socket);
  CloseIfOpen(&state->slots[s].second_socket);
  state->slots[s].sent = 0;
}

// ---- question comparison ----

// Names compared without regard to case and to one trailing dot.
bool SameName(const char* a, const char* b) {
  size_t la = std::strlen(a);
  size_t lb = std::strlen(b);
  if (la > 0 && a[la - 1] == '.') --la;
  if (lb > 0 && b[lb - 1] == '.') --lb;
  if (la != lb) return false;
  for (size_t i = 0; i < la; ++i) {
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[i]);
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
    if (ca != cb) return false;
  }
  return true;
}

// One question at *offset: its name, type and class; false when it does not parse.
bool ReadQuestion(const uint8_t* message, size_t length, size_t* offset, char* name,
                  uint16_t* type, uint16_t* klass) {
  const int32_t used =
      rsv_expand_name(message, message + length, message + *offset, name, 256);
  if (used < 0) return false;
  size_t at = *offset + static_cast<size_t>(used);
  if (at + 4 > length) return false;
  *type = Read16(message + at);
  *klass = Read16(message + at + 2);
  *offset = at + 4;
  return true;
}

bool QuestionsMatch(const uint8_t* answer, size_t answer_length, const uint8_t* query,
                    size_t query_length) {
  const uint16_t count = Read16(answer + 4);
  if (count != Read16(query + 4)) return false;
  size_t a = kHeaderSize;
  size_t q = kHeaderSize;
  for (uint16_t i = 0; i < count; ++i) {
    char an[256];
    char qn[256];
    uint16_t at = 0, ac = 0, qt = 0, qc = 0;
    if (!ReadQuestion(answer, answer_length, &a, an, &at, &ac)) return false;
    if (!ReadQuestion(query, query_length, &q, qn, &qt, &qc)) return false;
    if (at != qt || ac != qc || !SameName(an, qn)) return false;
  }
  return true;
}

bool Resendable(int32_t status) {
  return status == RSV_WAITING || status == RSV_ERR_SERVER_FAILURE ||
         status == RSV_ERR_NOT_IMPLEMENTED || status == RSV_ERR_REFUSED;
}

// Takes one datagram received on server s's socket.
void MatchAnswer(rsv_state* state, rsv_query* queries, int32_t count, int s, int try_index,
                 const uint8_t* datagram, size_t length) {
  uint16_t id;
  std::memcpy(&id, datagram, sizeof(id));
  for (int32_t i = 0; i < count; ++i) {
    rsv_query& q = queries[i];
    if (q.status != RSV_WAITING || q.ids[s] != id) continue;
    if ((state->options & RSV_NO_QUESTION_CHECK) == 0 &&
        !QuestionsMatch(datagram, length, q.query, static_cast<size_t>(q.query_length))) {
      continue;
    }
    const uint16_t flags = Read16(datagram + 2);
    const int rcode = flags & 0xF;
    const uint16_t answers = Read16(datagram + 6);
    if (rcode == 1) {
      q.status = RSV_ERR_FORMAT;
    } else if (rcode == 2) {
      q.status = RSV_ERR_SERVER_FAILURE;
    } else if (rcode == 4) {
      q.status = RSV_ERR_NOT_IMPLEMENTED;
    } else if (rcode == 5) {
      q.status = RSV_ERR_REFUSED;
    } else if (rcode != 0) {
      q.status = RSV_ERR_NAME;
    } else if ((flags & 0x0200) != 0 && (state->options & RSV_ACCEPT_TRUNCATED) == 0) {
      // Before the answer count: a truncated answer often carries no records at all, and
      // that is not "no data".
      q.status = RSV_ERR_TRUNCATED;
    } else if (answers == 0) {
      q.status = RSV_ERR_NAME;
    } else {
      q.status = 0;
      std::memcpy(q.answer, datagram, length);
      q.answer_length = static_cast<int32_t>(length);
      q.server = s;
      q.try_index = try_index;
    }
    return;
  }
}

int32_t CountWaiting(const rsv_query* queries, int32_t count) {
  int32_t n = 0;
  for (int32_t i = 0; i < count; ++i) n += queries[i].status == RSV_WAITING ? 1 : 0;
  return n;
}

int32_t CountResendable(const rsv_query* queries, int32_t count) {
  int32_t n = 0;
  for (int32_t i = 0; i < count; ++i) n += Resendable(queries[i].status) ? 1 : 0;
  return n;
}

bool SourceIsServer(const rsv_state* state, int s, const sockaddr_in& from) {
  const sockaddr_in& server = state->servers[s];
  if (from.sin_family != server.sin_family || from.sin_port != server.sin_port) return false;
  return server.sin_addr.s_addr == 0 || from.sin_addr.s_addr == server.sin_addr.s_addr;
}

enum class WindowEnd { kDone, kServerGone, kFailed };

// Sends the open questions to server s and collects answers until the window is used up or
// nothing waits. A server that refuses (ECONNREFUSED on the connected socket) ends only its
// own window.
WindowEnd RunWindow(rsv_state* state, rsv_query* queries, int32_t count, int s, int try_index,
                    int32_t window_ms, int32_t* error, uint64_t* started) {
  rsv_server_slot& slot = state->slots[s];
  *started = ZAQGetTickCount64();
  for (int32_t i = 0; i < count; ++i) {
    rsv_query& q = queries[i];
    if (!Resendable(q.status) || q.query_length <= 0) continue;
    q.status = RSV_WAITING;
    if (try_index == 0 || (s != 0 && q.ids[s] == 0)) {  // a server skipped before: a fresh id
      if (s == 0) {
        std::memcpy(&q.ids[0], q.query, sizeof(uint16_t));
      } else {
        q.ids[s] = prng_next(&state->prng);
      }
    }
    std::memcpy(q.query, &q.ids[s], sizeof(uint16_t));
    const ssize_t sent = ::send(slot.socket, q.query, static_cast<size_t>(q.query_length),
                                MSG_NOSIGNAL);
    if (sent < 0 && errno == ECONNREFUSED) {
      CloseSlot(state, s);
      return WindowEnd::kServerGone;
    }
    if (sent != q.query_length) {
      *error = RSV_ERR_SEND;
      return WindowEnd::kFailed;
    }
    ++slot.sent;
  }
  while (CountWaiting(queries, count) > 0) {
    const uint64_t elapsed = ZAQGetTickCount64() - *started;
    if (elapsed >= static_cast<uint64_t>(window_ms)) break;
    pollfd fd = {slot.socket, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(window_ms - static_cast<int32_t>(elapsed)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      *error = RSV_ERR_WAIT;
      return WindowEnd::kFailed;
    }
    if (ready == 0) break;
    uint8_t datagram[kRsvPacketSize];
    sockaddr_storage from = {};
    socklen_t from_length = sizeof(from);
    const ssize_t got = ::recvfrom(slot.socket, datagram, sizeof(datagram), 0,
                                   reinterpret_cast<sockaddr*>(&from), &from_length);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      if (errno == ECONNREFUSED) {
        CloseSlot(state, s);
        return WindowEnd::kServerGone;
      }
      *error = RSV_ERR_RECEIVE;
      return WindowEnd::kFailed;
    }
    if (from_length != sizeof(sockaddr_in)) {
      *error = RSV_WAITING;
      return WindowEnd::kFailed;
    }
    if (got < static_cast<ssize_t>(kHeaderSize)) continue;
    sockaddr_in source;
    std::memcpy(&source, &from, sizeof(source));
    if ((state->options & RSV_NO_SOURCE_CHECK) == 0 && !SourceIsServer(state, s, source)) continue;
    MatchAnswer(state, queries, count, s, try_index, datagram, static_cast<size_t>(got));
  }
  return WindowEnd::kDone;
}

}  // namespace

// ---- prng ----

void prng_seed(prng_state* state, uint32_t process_id, int32_t seconds, int32_t microseconds) {
  std::memset(state, 0, sizeof(*state));
  const uint32_t word = process_id ^ static_cast<uint32_t>(microseconds) ^
                        static_cast<uint32_t>(seconds);
  for (uint32_t& w : state->pool) w = word;
  state->pos = 0;
  state->wraps = 1;
  const uint32_t steps = process_id % 3 + 1;
  for (uint32_t i = 0; i <= steps; ++i) {
    PoolWords(state)[0] = static_cast<uint16_t>(PoolWords(state)[0] + process_id * i);
    uint8_t digest[16];
    Md5Of(state->pool, sizeof(state->pool), digest);
    for (int k = 0; k < 16; ++k) {
      state->key[k] = i == 0 ? digest[k] : static_cast<uint8_t>(state->key[k] ^ digest[k]);
    }
  }
  NextBlock(state);
}

uint16_t prng_next(prng_state* state) {
  if (state->index >= 0 && state->index < 8) return state->ids[state->index++];
  for (int attempt = 0; attempt < 4; ++attempt) {
    NextBlock(state);
    if (!BlockRepeatsAnId(state)) break;
  }
  state->index = 1;
  return state->ids[0];
}

void prng_stir(prng_state* state, uint16_t value) {
  PoolWords(state)[state->pos] ^= value;
  if (++state->pos >= 32) {
    state->pos = 0;
    ++state->wraps;
  }
  if (state->wraps % 4 == 0) {
    Md5Of(state->pool, sizeof(state->pool), state->key);
    state->wraps = 0;
  }
}

// ---- configuration ----

int32_t ReadResolverConfig(const char* path, in_addr* servers, int32_t capacity) {
  std::FILE* file = std::fopen(path, "re");
  if (file == nullptr) return -1;
  int32_t found = 0;
  char line[1024];
  while (found < capacity && std::fgets(line, sizeof(line), file) != nullptr) {
    // A line longer than the buffer is dropped whole.
    if (std::strchr(line, '\n') == nullptr && !std::feof(file)) {
      int c;
      while ((c = std::fgetc(file)) != EOF && c != '\n') {
      }
      continue;
    }
    char keyword[16];
    char address[64];
    if (std::sscanf(line, " %15s %63s", keyword, address) != 2) continue;
    if (std::strcmp(keyword, "nameserver") != 0) continue;
    in_addr parsed;
    if (::inet_pton(AF_INET, address, &parsed) == 1) servers[found++] = parsed;
  }
  std::fclose(file);
  return found;
}

// ---- the resolver ----

int32_t rsv_init(rsv_state* state, const rsv_config* config) {
  std::memset(state, 0, sizeof(*state));
  state->retrans = 5000;
  state->retry = 2;
  state->options = RSV_DEFAULT_OPTIONS;
  for (int s = 0; s < kRsvMaxServers; ++s) {
    state->slots[s].socket = -1;
    state->slots[s].second_socket = -1;
  }
  const rsv_config none = {};
  if (config == nullptr) config = &none;
  uint32_t (*process_id)() = config->process_id != nullptr ? config->process_id : SystemProcessId;
  int32_t (*time_of_day)(int32_t*, int32_t*) =
      config->time_of_day != nullptr ? config->time_of_day : SystemTimeOfDay;
  int32_t seconds = 0;
  int32_t microseconds = 0;
  time_of_day(&seconds, &microseconds);
  prng_seed(&state->prng, process_id(), seconds, microseconds);

  in_addr servers[kRsvMaxServers];
  const char* path = config->resolver_config_file != nullptr ? config->resolver_config_file
                                                             : kDefaultResolverConfig;
  const int32_t found = ReadResolverConfig(path, servers, kRsvMaxServers);
  if (found <= 0) {
    state->error = -RSV_ERR_NO_SERVER_LIST;
    return RSV_ERR_NO_SERVER_LIST;
  }
  const uint16_t port = config->port != 0 ? config->port : kDefaultPort;
  for (int32_t s = 0; s < found; ++s) {
    state->servers[s].sin_family = AF_INET;
    state->servers[s].sin_port = htons(port);
    state->servers[s].sin_addr = servers[s];
  }
  state->server_count = found;
  state->options |= RSV_INITIALISED;
  return -state->error;
}

void rsv_close(rsv_state* state) {
  for (int s = 0; s < kRsvMaxServers; ++s) CloseSlot(state, s);
  state->options &= ~RSV_INITIALISED;
}

int32_t rsv_mkquery(rsv_state* state, const char* name, int32_t type, uint8_t* buffer,
                    size_t size) {
  if (!((type >= 1 && type <= 16) || (type >= 252 && type <= 255))) return RSV_ERR_TYPE;
  if (size < kHeaderSize) return RSV_ERR_TOO_LONG;
  const size_t name_length = std::strlen(name);
  if (name_length >= 256) return RSV_ERR_NAME_TOO_LONG;
  std::memset(buffer, 0, kHeaderSize);
  const uint16_t id = prng_next(&state->prng);
  std::memcpy(buffer, &id, sizeof(id));
  buffer[2] = (state->options & RSV_RECURSE) != 0 ? 0x01 : 0x00;
  Write16(buffer + 4, 1);
  size_t at = kHeaderSize;
  const size_t limit = size > kRsvPacketSize ? kRsvPacketSize : size;
  // Names end in an empty label; one trailing dot is allowed, the empty name is the root.
  size_t i = 0;
  while (i < name_length) {
    size_t end = i;
    while (end < name_length && name[end] != '.') {
      const unsigned char c = static_cast<unsigned char>(name[end]);
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
      if (!ok) return RSV_ERR_BAD_LABEL;
      ++end;
    }
    const size_t label = end - i;
    if (label == 0) return RSV_ERR_BAD_LABEL;
    if (label >= 64) return RSV_ERR_LABEL_TOO_LONG;
    if (at + 1 + label + 1 > limit) return RSV_ERR_TOO_LONG;
    buffer[at++] = static_cast<uint8_t>(label);
    std::memcpy(buffer + at, name + i, label);
    at += label;
    i = end + 1;  // past the dot (or the end)
  }
  if (at + 1 + 4 > limit) return RSV_ERR_TOO_LONG;
  buffer[at++] = 0;
  Write16(buffer + at, static_cast<uint16_t>(type));
  Write16(buffer + at + 2, 1);
  at += 4;
  return static_cast<int32_t>(at);
}

int32_t rsv_query_list(rsv_state* state, rsv_query* queries, int32_t count) {
  if ((state->options & RSV_INITIALISED) == 0) return RSV_ERR_NOT_INITIALISED;
  if (state->server_count <= 0) return RSV_ERR_NO_SERVERS;
  const int32_t servers =
      state->server_count > kRsvMaxServers ? kRsvMaxServers : state->server_count;
  for (int32_t i = 0; i < count; ++i) {
    rsv_query& q = queries[i];
    q.status = RSV_WAITING;
    q.answer_length = 0;
    q.query_length = rsv_mkquery(state, q.name, q.type, q.query, sizeof(q.query));
    if (q.query_length < 0) q.status = q.query_length;
  }
  uint64_t last_start = ZAQGetTickCount64();
  int32_t error = 0;
  for (int try_index = 0; try_index < state->retry && try_index < 2 && error == 0; ++try_index) {
    int32_t window = try_index == 0 ? state->retrans : state->total - state->retrans;
    if (window <= 0) window = 1000;
    window /= servers;
    bool finished = false;
    for (int s = 0; s < servers; ++s) {
      if (CountResendable(queries, count) == 0) {
        finished = true;
        break;
      }
      rsv_server_slot& slot = state->slots[s];
      if (slot.socket >= 0 && slot.sent >= kRsvDatagramsPerSocket) CloseSlot(state, s);
      if (slot.socket < 0 && OpenSlot(state, s) != 0) continue;
      if (RunWindow(state, queries, count, s, try_index, window, &error, &last_start) ==
          WindowEnd::kFailed) {
        break;
      }
    }
    if (finished || CountResendable(queries, count) == 0) break;
  }
  int32_t seconds = 0;
  int32_t microseconds = 0;
  zaq::gettimeofday(&seconds, &microseconds);
  const uint64_t elapsed_us = (ZAQGetTickCount64() - last_start) * 1000;
  prng_stir(&state->prng, static_cast<uint16_t>(((microseconds & 0xFF) << 8) | (elapsed_us & 0xFF)));
  return error;
}

// ---- message parser ----

namespace {

// Skips the name at offset; false when it runs past the end or has an unknown label type.
bool SkipName(const uint8_t* message, uint32_t length, uint32_t* offset) {
  uint32_t at = *offset;
  while (true) {
    if (at >= length) return false;
    const uint8_t b = message[at];
    if (b == 0) {
      *offset = at + 1;
      return true;
    }
    if ((b & 0xC0) == 0xC0) {
      if (at + 2 > length) return false;
      *offset = at + 2;
      return true;
    }
    if ((b & 0xC0) == 0) {
      at += 1u + b;
      continue;
    }
    if (b == 0x41) {
      if (at + 1 >= length) return false;
      const uint32_t bits = message[at + 1] == 0 ? 256u : message[at + 1];
      at += 1u + (bits + 7) / 8 + 1;
      continue;
    }
    return false;
  }
}

bool SkipRecord(const uint8_t* message, uint32_t length, int section, uint32_t* offset) {
  uint32_t at = *offset;
  if (!SkipName(message, length, &at)) return false;
  if (at + 4 > length) return false;
  at += 4;
  if (section > 0) {
    if (at + 6 > length) return false;
    const uint16_t rdlength = Read16(message + at + 4);
    at += 6;
    if (at + rdlength > length) return false;
    at += rdlength;
  }
  *offset = at;
  return true;
}

}  // namespace

int32_t rsv_initparse(rsv_parse* handle, const uint8_t* message, size_t length) {
  std::memset(handle, 0, sizeof(*handle));
  if (message == nullptr || length < 4 || length > UINT32_MAX) return RSV_ERR_MALFORMED;
  const uint32_t size = static_cast<uint32_t>(length);
  handle->message = message;
  handle->length = size;
  handle->id = Read16(message);
  handle->flags = Read16(message + 2);
  if (size < kHeaderSize) {
    // A header without counts holds no sections.
    return size == 4 ? 0 : RSV_ERR_MALFORMED;
  }
  for (int s = 0; s < 4; ++s) handle->counts[s] = Read16(message + 4 + 2 * s);
  uint32_t at = kHeaderSize;
  for (int s = 0; s < 4; ++s) {
    handle->starts[s] = at;
    handle->cursors[s] = {0, at};
    for (uint32_t r = 0; r < handle->counts[s]; ++r) {
      if (!SkipRecord(message, size, s, &at)) return RSV_ERR_MALFORMED;
    }
  }
  return at == size ? 0 : RSV_ERR_MALFORMED;
}

int32_t rsv_parserr(rsv_parse* handle, int section, uint32_t index, rsv_record* out) {
  if (section < 0 || section >= 4) return RSV_ERR_MALFORMED;
  if (index >= handle->counts[section]) return RSV_ERR_INDEX;
  rsv_parse_cursor& cursor = handle->cursors[section];
  if (cursor.index > index) cursor = {0, handle->starts[section]};
  const uint8_t* message = handle->message;
  const uint32_t length = handle->length;
  while (cursor.index < index) {
    if (!SkipRecord(message, length, section, &cursor.offset)) return RSV_ERR_MALFORMED;
    ++cursor.index;
  }
  uint32_t at = cursor.offset;
  const int32_t used =
      rsv_expand_name(message, message + length, message + at, out->name, sizeof(out->name));
  if (used < 0) return RSV_ERR_MALFORMED;
  at += static_cast<uint32_t>(used);
  if (at + 4 > length) return RSV_ERR_MALFORMED;
  out->type = Read16(message + at);
  out->klass = Read16(message + at + 2);
  at += 4;
  out->ttl = 0;
  out->rdata_length = 0;
  out->rdata = nullptr;
  if (section > 0) {
    if (at + 6 > length) return RSV_ERR_MALFORMED;
    out->ttl = (static_cast<uint32_t>(Read16(message + at)) << 16) | Read16(message + at + 2);
    out->rdata_length = Read16(message + at + 4);
    at += 6;
    if (at + out->rdata_length > length) return RSV_ERR_MALFORMED;
    out->rdata = message + at;
    at += out->rdata_length;
  }
  cursor.index = index + 1;
  cursor.offset = at;
  return 0;
}

int32_t rsv_expand_name(const uint8_t* start, const uint8_t* end, const uint8_t* position,
                        char* out, size_t out_size) {
  if (start == nullptr || end <= start || position < start || position >= end || out == nullptr ||
      out_size == 0) {
    return RSV_ERR_MALFORMED;
  }
  const size_t length = static_cast<size_t>(end - start);
  size_t walked = 0;
  size_t written = 0;
  int32_t used = -1;  // set at the first pointer or the end
  const uint8_t* p = position;
  while (true) {
    if (p >= end) return RSV_ERR_MALFORMED;
    const uint8_t b = *p;
    if (b == 0) {
      if (used < 0) used = static_cast<int32_t>(p + 1 - position);
      break;
    }
    if ((b & 0xC0) == 0xC0) {
      if (p + 2 > end) return RSV_ERR_MALFORMED;
      const size_t target = (static_cast<size_t>(b & 0x3F) << 8) | p[1];
      if (target >= length) return RSV_ERR_MALFORMED;
      if (used < 0) used = static_cast<int32_t>(p + 2 - position);
      walked += 2;
      if (walked >= length) return RSV_ERR_MALFORMED;
      p = start + target;
      continue;
    }
    size_t bytes;
    const uint8_t* data;
    if ((b & 0xC0) == 0) {
      bytes = b;
      data = p + 1;
      walked += bytes + 1;
    } else if (b == 0x41) {
      if (p + 1 >= end) return RSV_ERR_MALFORMED;
      const size_t bits = p[1] == 0 ? 256 : p[1];
      bytes = (bits + 7) / 8;
      data = p + 2;
      walked += bytes + 2;
    } else {
      return RSV_ERR_MALFORMED;
    }
    if (data + bytes > end) return RSV_ERR_MALFORMED;
    if (walked >= length) return RSV_ERR_MALFORMED;
    const size_t dot = written > 0 ? 1 : 0;
    if (written + dot + bytes + 1 > out_size) return RSV_ERR_TOO_LONG;
    if (dot != 0) out[written++] = '.';
    std::memcpy(out + written, data, bytes);
    written += bytes;
    p = data + bytes;
  }
  out[written] = '\0';
  return used;
}
