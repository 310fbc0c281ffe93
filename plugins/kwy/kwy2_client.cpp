#include "plugins/kwy/kwy2_client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/codec/byte_order.h"
#include "foundation/codec/md5.h"
#include "foundation/platform/datagram.h"
#include "foundation/platform/timeofday.h"
#include "plugins/kwy/kwy_client.h"
#include "plugins/kwy/kwy_map.h"

namespace kwy {
namespace {

constexpr int32_t kDefaultTimeoutMs = 7000;
constexpr int64_t kOneWindowLimitMs = 8500;
constexpr int64_t kShortWindowMs = 3500;
constexpr int64_t kLongRemainderMs = 12000;
constexpr int64_t kFirstPassWindowMs = 5000;
constexpr int kRetransmissionPasses = 2;
constexpr int64_t kWritableWaitMs = 500;
constexpr int kFailingMinimum = 5;
constexpr uint32_t kYoungQueries = 100;
constexpr uint8_t kProtocolVersion = 2;
constexpr uint8_t kRetransmitFlags = 1;
constexpr uint8_t kMaxReplyRetransmission = 6;
constexpr uint8_t kSortedSet = 4;
constexpr uint8_t kShuffledSet = 8;

void SetError(Kwy2Client* state, const char* format, ...) __attribute__((format(printf, 2, 3)));
void SetError(Kwy2Client* state, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(state->error, sizeof state->error, format, args);
  va_end(args);
}

// The slots' clock: microseconds of the monotonic clock, kept in the slot's two time fields.
int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
void StoreTime(Kwy2InFlight* slot, int64_t us) {
  slot->sent_seconds = static_cast<int32_t>(us / 1000000);
  slot->sent_microseconds = static_cast<int32_t>(us % 1000000);
}
int64_t SlotTime(const Kwy2InFlight& slot) {
  return int64_t{slot.sent_seconds} * 1000000 + slot.sent_microseconds;
}

bool IsFailing(const Kwy2ServerRecord& s) {
  return s.sent >= static_cast<uint32_t>(kFailingMinimum) && s.sent <= s.no_replies + 1;
}

// The map as another process may have left it: usable, or the state's error text says why.
bool MapUsable(Kwy2Client* state) {
  const int32_t status = CheckMap2(*static_cast<const Kwy2Map*>(state->map_view));
  if (status == 0) return true;
  SetError(state, "cannot map configuration file, status=%d, cause -- %s", status, "");
  return false;
}

bool KeyIsEmpty(const uint8_t key[32]) { return key[0] == 0; }

// Builds a query packet into out; the map is locked by the caller. Its length, or 0.
uint16_t BuildQuery(Kwy2Client* state, const Kwy2Map& map, uint8_t flags,
                    const Kwy2QueryEntry* entries, int32_t count, const Kwy2QueryBlock* block,
                    uint8_t* out, size_t size, uint32_t sequence) {
  std::memcpy(state->key, map.password, sizeof state->key);
  std::memcpy(out, &map.sender_id_be, 4);
  out[6] = kProtocolVersion;
  out[7] = 0;
  zaq::WriteBE32(out + 8, sequence);
  std::memcpy(out + 12, &state->client_id, 4);
  out[16] = flags;
  out[17] = 0;
  zaq::WriteBE16(out + 18, entries[0].major.request_id);
  if (block != nullptr) {
    std::memcpy(out + 20, block->bytes, sizeof block->bytes);
    out[40] = static_cast<uint8_t>(block->last + 1);
  } else {
    std::memset(out + 20, 0, 20);
    out[40] = 1;
  }
  std::memset(out + 41, 0, 7);
  const uint8_t map_flags = static_cast<uint8_t>(((map.flags & kMap2SortHashes) != 0 ? kSortedSet : 0) |
                                                 ((map.flags & kMap2ReshuffleHashes) != 0 ? kShuffledSet : 0));
  size_t length = kKwy2HeaderSize;
  for (int32_t e = 0; e < count; ++e) {
    const Kwy2HashSet* sets[2] = {&entries[e].expanding, &entries[e].major};
    for (int k = 0; k < 2; ++k) {
      const Kwy2HashSet& set = *sets[k];
      const bool major = k == 1;
      if (!major && set.count == 0) continue;
      const size_t at = length;
      length += 4 * size_t{set.count} + 8;
      if (length > size) {
        SetError(state, "buffer is too small");
        return 0;
      }
      if (length > kKwy2MaxSetsBytes || set.count > 100) {
        SetError(state, "too many hashes, set=%d, pkt_len=%d, (%s) nh=%d", e,
                 static_cast<int>(length), major ? "major" : "expanding", set.count);
        return 0;
      }
      if (major && set.count == 0) {
        SetError(state, "no hashes");
        return 0;
      }
      const uint8_t set_flags = set.flags != 0 ? set.flags : map_flags;
      out[at] = set.count;
      out[at + 1] = set_flags;
      zaq::WriteBE16(out + at + 2, set.id != 0 ? set.id : set.count);
      zaq::WriteBE32(out + at + 4, set.value != 0 ? set.value : 1);
      uint32_t hashes[100];
      std::memcpy(hashes, set.hashes, 4 * size_t{set.count});
      if ((set_flags & kSortedSet) != 0) std::sort(hashes, hashes + set.count);
      if ((set_flags & kShuffledSet) != 0) {
        for (int i = set.count - 1; i >= 1; --i) {
          const uint32_t r = NextKwy2Random(&state->random_state);
          std::swap(hashes[i], hashes[(r & 0x7FFF) % static_cast<uint32_t>(i + 1)]);
        }
      }
      for (int i = 0; i < set.count; ++i) zaq::WriteBE32(out + at + 8 + 4 * i, hashes[i]);
      ++out[17];
    }
  }
  length += kKwy2TrailerSize;
  if (length > size) {
    SetError(state, "buffer is too small");
    return 0;
  }
  zaq::WriteBE16(out + 4, static_cast<uint16_t>(length));
  Kwy2Trailer(state->key, out, length - kKwy2TrailerSize, out + length - kKwy2TrailerSize);
  return static_cast<uint16_t>(length);
}

bool PackingArgumentsValid(Kwy2Client* state, const Kwy2QueryEntry* entries, int32_t count,
                           const uint8_t* buffer, int32_t size) {
  if (count <= 0 || count > kKwy2MaxSets) {
    SetError(state, "sets number limit has been reached, %d", count);
    return false;
  }
  if (buffer == nullptr || size < static_cast<int32_t>(kKwy2HeaderSize)) {
    SetError(state, "buffer is too small");
    return false;
  }
  if (state->map_view == nullptr) {
    SetError(state, "kwy2 client not initialized");
    return false;
  }
  if (entries == nullptr) {
    SetError(state, "no hashes");
    return false;
  }
  return true;
}

// The checks every reply passes, when receiving and when parsing.
bool CheckReply(Kwy2Client* state, const uint8_t* p, size_t length) {
  if (length < kKwy2HeaderSize + kKwy2TrailerSize) {
    SetError(state, "reply is too short, len=%d", static_cast<int>(length));
    return false;
  }
  if (zaq::ReadBE16(p + 4) != length) {
    SetError(state, "reply length mismatch, len=%d, pkt_len=%d", static_cast<int>(length), zaq::ReadBE16(p + 4));
    return false;
  }
  if (p[6] != kProtocolVersion) {
    SetError(state, "wrong protocol version, %d", p[6]);
    return false;
  }
  if (p[7] > kMaxReplyRetransmission) {
    SetError(state, "wrong retransmission count, %d", p[7]);
    return false;
  }
  uint32_t client_id;
  std::memcpy(&client_id, p + 12, 4);
  if (client_id != state->client_id) {
    SetError(state, "wrong client id, %u", client_id);
    return false;
  }
  if (p[16] != 0 && (p[16] < 128 || p[16] > 135)) {
    SetError(state, "wrong reply status, %d", p[16]);
    return false;
  }
  if (p[17] < 1 || p[17] > kKwy2MaxSets) {
    SetError(state, "wrong sets number, %d", p[17]);
    return false;
  }
  uint8_t trailer[16];
  Kwy2Trailer(state->key, p, length - kKwy2TrailerSize, trailer);
  if (std::memcmp(trailer, p + length - kKwy2TrailerSize, sizeof trailer) != 0) {
    SetError(state, "wrong reply trailer");
    return false;
  }
  return true;
}

// Fills the record from a checked reply; nothing is written when it fails.
bool FillReply(Kwy2Client* state, Kwy2Reply* record, const uint8_t* p, size_t length) {
  Kwy2Reply r{};
  r.request_id = zaq::ReadBE16(p + 18);
  const uint8_t status = p[16];
  if (status != 0) {
    r.status = -static_cast<int32_t>(status);
    *record = r;
    return true;
  }
  r.status = p[7] + 1;
  const size_t end = length - kKwy2TrailerSize;
  size_t at = kKwy2HeaderSize;
  for (int i = 0; i < p[17]; ++i) {
    if (at + 8 + kKwy2ResultSize > end) {
      SetError(state, "result runs into the trailer, set=%d", i);
      return false;
    }
    const uint8_t n = p[at];
    Kwy2HashBlock& block = r.hashes[i];
    block.n = n;
    block.b = p[at + 1];
    block.c = zaq::ReadBE16(p + at + 2);
    at += 8;
    Kwy2Result& result = r.results[i];
    result.w1 = zaq::ReadBE32(p + at);
    result.w2 = zaq::ReadBE32(p + at + 4);
    result.w3 = zaq::ReadBE32(p + at + 8);
    result.w4 = zaq::ReadBE32(p + at + 12);
    result.h1 = zaq::ReadBE16(p + at + 16);
    result.h2 = zaq::ReadBE16(p + at + 18);
    result.h3 = zaq::ReadBE16(p + at + 20);
    result.x1 = p[at + 22];
    result.x2 = p[at + 23];
    result.w5 = zaq::ReadBE32(p + at + 24);
    at += kKwy2ResultSize;
    // A block holds 100 hashes: a larger count is never handed on.
    if (n > 100) {
      SetError(state, "too many hashes in result, set=%d, nh=%d", i, n);
      return false;
    }
    if ((result.w3 & 2u) != 0) {
      if (at + 4 * size_t{n} > end) {
        SetError(state, "result runs into the trailer, set=%d", i);
        return false;
      }
      std::memcpy(block.hashes, p + at, 4 * size_t{n});
      at += 4 * size_t{n};
    }
  }
  *record = r;
  return true;
}

}  // namespace

uint32_t NextKwy2Random(uint32_t* state) {
  *state = *state * 1103515245u + 12345u;
  return *state;
}

void Kwy2Trailer(const uint8_t key[32], const uint8_t* packet, size_t length, uint8_t out[16]) {
  MD5_CTX md5;
  MD5Init(&md5);
  if (KeyIsEmpty(key)) {
    MD5Update(&md5, packet, 16);
  } else {
    MD5Update(&md5, key, 32);
  }
  MD5Update(&md5, packet, static_cast<uint32_t>(length));
  MD5Final(out, &md5);
}

uint32_t MakeKwy2ClientId(const char* host, bool have_address, uint32_t address,
                          uint32_t process_id) {
  uint32_t id = MakeClientId(host, have_address, address);
  const size_t length = host != nullptr ? std::strlen(host) : 0;
  for (size_t k = 0; k < length; ++k) {
    const int32_t c = static_cast<signed char>(host[length - 1 - k]);
    id += static_cast<uint32_t>(c * (1 - static_cast<int32_t>(k)));
  }
  return id ^ process_id;
}

int ChooseKwy2Server(Kwy2Map* map, uint32_t* random_state) {
  const int count = static_cast<int>(std::min<uint32_t>(map->server_count, kMap2Servers));
  if (count == 0) return -1;
  Kwy2ServerRecord* servers = map->servers;
  const int current = map->current >= 0 && map->current < count ? map->current : -1;
  if (count == 1 && current >= 0) return current;

  const uint32_t a = current >= 0 ? servers[current].round_trip_us : kNoReplyRoundTripUs;
  const bool dead = current < 0 || a >= kNoReplyRoundTripUs;
  const bool young = !dead && servers[current].sent < kYoungQueries;
  int best = -1;
  for (int i = 0; i < count; ++i) {
    if (i == current || servers[i].round_trip_us >= kNoReplyRoundTripUs) continue;
    if (best < 0 || servers[i].round_trip_us < servers[best].round_trip_us) best = i;
  }
  int choice = -1;
  if (dead && best >= 0) {
    choice = best;
  } else if (young) {
    choice = best >= 0 && servers[best].round_trip_us < a ? best : current;
  } else if (!dead && best >= 0 && !IsFailing(servers[best])) {
    choice = best;
  }
  if (choice < 0) {
    if (current >= 0 && dead) {
      Kwy2ServerRecord& c = servers[current];
      if (c.no_replies % 10 != 0 && c.no_replies < c.sent) ClearServerCounters(&c);
    }
    int g = 0;
    bool found = false;
    for (int draw = 0; draw < 3 && !found; ++draw) {
      g = static_cast<int>((NextKwy2Random(random_state) & 0x7FFF) % static_cast<uint32_t>(count));
      found = !IsFailing(servers[g]);
    }
    if (!found && (NextKwy2Random(random_state) & 0x7FFF) % 200 != 0) {
      for (int i = 0; i < count; ++i) {
        if (!IsFailing(servers[i])) {
          g = i;
          break;
        }
      }
    }
    choice = g;
  }
  if (current >= 0 && choice != current && servers[current].sent > servers[current].no_replies) {
    ClearServerCounters(&servers[current]);
  }
  map->current = static_cast<int16_t>(choice);
  return choice;
}

int32_t Kwy2Init(Kwy2Client* state) {
  if (state == nullptr) return -1;
  if (state->map_view != nullptr) Kwy2Close(state);
  state->options = 0;
  state->protocol_version = kProtocolVersion;
  state->socket = -1;
  state->in_flight = 0;
  state->error[0] = '\0';
  Map2View view(state);
  if (!view.Open()) return -1;
  std::memset(state->key, 0, sizeof state->key);
  std::memset(state->slots, 0, sizeof state->slots);
  const int fd = zaq::os::OpenDatagramSocket();
  if (fd < 0) {
    SetError(state, "socket failed: %d", errno);
    view.Close();
    return -1;
  }
  state->socket = fd;
  int32_t seconds = 0, microseconds = 0;
  zaq::gettimeofday(&seconds, &microseconds);
  const uint32_t process_id = zaq::os::CurrentProcessId();
  state->random_state = (process_id ^ static_cast<uint32_t>(microseconds) ^
                         static_cast<uint32_t>(seconds)) + static_cast<uint32_t>(fd);
  const std::string host = zaq::os::HostName();
  uint32_t address = 0;
  const bool have = zaq::os::FirstHostAddress(host, &address);
  state->client_id = MakeKwy2ClientId(host.c_str(), have, address, process_id);
  state->in_flight = 0;
  state->error[0] = '\0';
  return 0;
}

void Kwy2Close(Kwy2Client* state) {
  if (state == nullptr) return;
  // Zero-filled storage that was never opened holds descriptors of 0: nothing of it is closed.
  if (state->map_view != nullptr) {
    if (state->socket >= 0) zaq::os::CloseDatagramSocket(state->socket);
    Map2View(state).Close();
  }
  state->socket = -1;
  state->map_fd = -1;
  state->in_flight = 0;
  state->error[0] = '\0';
}

uint16_t Kwy2PackQuery(Kwy2Client* state, uint8_t flags, const Kwy2QueryEntry* entries,
                       int32_t count, const Kwy2QueryBlock* block, uint8_t* buffer, int32_t size) {
  if (state == nullptr || !PackingArgumentsValid(state, entries, count, buffer, size)) return 0;
  Map2View view(state);
  ScopedFirstByteLock<Map2View> lock(view, false);
  if (!lock.held()) {
    SetError(state, "cannot lock map area");
    return 0;
  }
  if (!MapUsable(state)) return 0;
  return BuildQuery(state, *view.map(), flags, entries, count, block, buffer,
                    static_cast<size_t>(size), 0);
}

int32_t Kwy2SendQuery(Kwy2Client* state, uint8_t flags, const Kwy2QueryEntry* entries,
                      int32_t count, const Kwy2QueryBlock* block) {
  if (state == nullptr) return -1;
  if (state->map_view == nullptr) {
    SetError(state, "kwy2 client not initialized");
    return -1;
  }
  if (state->socket < 0) {
    SetError(state, "error, socket is not initialized");
    return -1;
  }
  if (state->in_flight < 0 || state->in_flight >= kKwy2MaxInFlight) {
    SetError(state, "queries number limit has been reached");
    return -1;
  }
  Kwy2InFlight* slot = &state->slots[state->in_flight];
  if (!PackingArgumentsValid(state, entries, count, slot->packet, sizeof slot->packet)) return -1;
  Map2View view(state);
  uint16_t length = 0;
  {
    ScopedFirstByteLock<Map2View> lock(view, true);
    if (!lock.held()) {
      SetError(state, "cannot lock map area");
      return -1;
    }
    if (!MapUsable(state)) return -1;
    Kwy2Map* map = view.map();
    length = BuildQuery(state, *map, flags, entries, count, block, slot->packet,
                        sizeof slot->packet, map->sequence);
    if (length == 0) return -1;
    ++map->sequence;
    const int index = ChooseKwy2Server(map, &state->random_state);
    if (index < 0) {
      SetError(state, "cannot get working server");
      return -1;
    }
    Kwy2ServerRecord& server = map->servers[index];
    ++server.sent;
    slot->server_index = index;
    slot->server = Kwy2SocketAddress{};
    slot->server.family = 2;
    slot->server.port = server.port_be;
    slot->server.address = server.address;
    slot->round_trip_us = kNoReplyRoundTripUs;
    slot->replies = 0;
    slot->retransmissions = 0;
  }
  // A datagram that cannot go out is as good as lost: it waits for its reply like any other.
  if (zaq::os::WaitWritable(state->socket, kWritableWaitMs) > 0) {
    zaq::os::SendDatagram(state->socket, slot->packet, length, slot->server.address,
                          slot->server.port);
  }
  StoreTime(slot, NowUs());
  return ++state->in_flight;
}

int32_t Kwy2ParseReply(Kwy2Client* state, Kwy2Reply* reply, const uint8_t* packet, int32_t length) {
  if (state == nullptr) return -1;
  if (reply == nullptr || packet == nullptr || length < 0) {
    SetError(state, "reply is too short, len=%d", length);
    return -1;
  }
  const size_t size = static_cast<size_t>(length);
  if (!CheckReply(state, packet, size) || !FillReply(state, reply, packet, size)) return -1;
  return 0;
}

int32_t Kwy2ReceiveReply(Kwy2Client* state, Kwy2Reply* replies, int32_t count, int32_t timeout_ms) {
  if (state == nullptr) return -1;
  if (timeout_ms < 0) timeout_ms = kDefaultTimeoutMs;
  if (replies != nullptr) {
    for (int32_t i = 0; i < count; ++i) replies[i] = Kwy2Reply{};
  }
  const int n = std::clamp(state->in_flight, 0, kKwy2MaxInFlight);
  if (n == 0) {
    state->in_flight = 0;
    return 0;
  }
  if (state->map_view == nullptr || state->socket < 0) {
    SetError(state, "error, socket is not initialized");
    state->in_flight = 0;
    return -1;
  }
  // Send times of each sending: the first, and the retransmissions.
  int64_t sent_at[kKwy2MaxInFlight][kRetransmissionPasses + 1] = {};
  int64_t last_sent = 0;
  int sets[kKwy2MaxInFlight] = {};
  for (int i = 0; i < n; ++i) {
    sent_at[i][0] = SlotTime(state->slots[i]);
    last_sent = std::max(last_sent, sent_at[i][0]);
    sets[i] = state->slots[i].packet[17];
  }
  const int64_t since_ms = std::max<int64_t>(0, (NowUs() - last_sent) / 1000);
  int64_t window = timeout_ms + since_ms < kOneWindowLimitMs
                       ? timeout_ms
                       : std::max<int64_t>(0, kShortWindowMs - since_ms);
  int64_t used = 0;
  int passes = 0;
  bool answered[kKwy2MaxInFlight] = {};
  int answered_count = 0;
  int32_t result = 0;
  uint8_t packet[kKwy2MaxPacket];
  for (;;) {
    const int64_t window_end = NowUs() + window * 1000;
    bool failed = false;
    while (answered_count < n) {
      const int64_t left_ms = std::max<int64_t>(0, (window_end - NowUs() + 999) / 1000);
      const int ready = zaq::os::WaitReadable(state->socket, left_ms);
      if (ready < 0) {
        SetError(state, "select (IN) error [%d], %s", errno, std::strerror(errno));
        state->in_flight = 0;
        return -1;
      }
      if (ready == 0) break;
      uint32_t from_address = 0;
      uint16_t from_port = 0;
      const int64_t got = zaq::os::ReceiveDatagram(state->socket, packet, sizeof packet,
                                                   &from_address, &from_port);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
        SetError(state, "recv (IN) error [%d], %s", errno, std::strerror(errno));
        state->in_flight = 0;
        return -1;
      }
      if (got > static_cast<int64_t>(sizeof packet)) {
        SetError(state, "reply length mismatch, len=%d, pkt_len=%d", static_cast<int>(got),
                 zaq::ReadBE16(packet + 4));
        continue;
      }
      const size_t length = static_cast<size_t>(got);
      if (!CheckReply(state, packet, length)) continue;
      int m = -1;
      for (int i = 0; i < n && m < 0; ++i) {
        const Kwy2InFlight& slot = state->slots[i];
        // Only the server the query went to may answer it.
        if (std::memcmp(packet + 8, slot.packet + 8, 8) == 0 && packet[7] <= slot.packet[7] &&
            packet[17] <= sets[i] && from_address == slot.server.address &&
            from_port == slot.server.port) {
          m = i;
        }
      }
      if (m < 0) {
        SetError(state, "reply matches no query, seq=%u", zaq::ReadBE32(packet + 8));
        continue;
      }
      if (m < count && replies != nullptr && !FillReply(state, &replies[m], packet, length)) {
        failed = true;
        break;
      }
      Kwy2InFlight& slot = state->slots[m];
      const int64_t us = NowUs() - sent_at[m][std::min<int>(packet[7], kRetransmissionPasses)];
      slot.round_trip_us = static_cast<uint32_t>(std::clamp<int64_t>(us, 0, kNoReplyRoundTripUs));
      ++slot.replies;
      if (!answered[m]) {
        answered[m] = true;
        ++answered_count;
      }
    }
    if (failed) {
      result = -1;
      break;
    }
    used += window;
    if (answered_count == n) break;
    const int64_t remaining = timeout_ms - used;
    if (remaining <= 0 || passes == kRetransmissionPasses) break;
    ++passes;
    window = passes == 1 && remaining >= kLongRemainderMs ? kFirstPassWindowMs : remaining;
    for (int i = 0; i < n; ++i) {
      Kwy2InFlight& slot = state->slots[i];
      if (answered[i] || slot.packet[16] != kRetransmitFlags || slot.packet[7] >= kRetransmissionPasses) {
        continue;
      }
      const size_t length = zaq::ReadBE16(slot.packet + 4);
      if (length < kKwy2HeaderSize + kKwy2TrailerSize || length > sizeof slot.packet) continue;
      ++slot.packet[7];
      Kwy2Trailer(state->key, slot.packet, length - kKwy2TrailerSize,
                  slot.packet + length - kKwy2TrailerSize);
      sent_at[i][slot.packet[7]] = NowUs();
      ++slot.retransmissions;
      if (zaq::os::WaitWritable(state->socket, kWritableWaitMs) > 0) {
        zaq::os::SendDatagram(state->socket, slot.packet, length, slot.server.address,
                              slot.server.port);
      }
    }
  }
  if (result == 0) result = answered_count;

  Map2View view(state);
  ScopedFirstByteLock<Map2View> lock(view, true);
  state->in_flight = 0;
  if (!lock.held()) {
    SetError(state, "cannot lock map area");
    return -1;
  }
  if (!MapUsable(state)) return result;
  Kwy2Map* map = view.map();
  const int servers = static_cast<int>(map->server_count);
  for (int i = 0; i < n; ++i) {
    const Kwy2InFlight& slot = state->slots[i];
    auto same = [&](const Kwy2ServerRecord& s) {
      return s.address == slot.server.address && s.port_be == slot.server.port;
    };
    auto count_into = [&](Kwy2ServerRecord& s) {
      s.round_trip_us = slot.round_trip_us;
      s.replies += slot.replies;
      s.retransmissions += slot.retransmissions;
      if (slot.replies == 0) ++s.no_replies;
    };
    if (slot.server_index >= 0 && slot.server_index < servers && same(map->servers[slot.server_index])) {
      count_into(map->servers[slot.server_index]);
      continue;
    }
    for (int k = 0; k < servers; ++k) {
      if (same(map->servers[k])) count_into(map->servers[k]);
    }
  }
  return result;
}

}  // namespace kwy
