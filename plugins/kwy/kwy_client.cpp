#include "plugins/kwy/kwy_client.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/codec/byte_order.h"
#include "foundation/platform/datagram.h"

namespace kwy {
namespace {

constexpr int32_t kDefaultTimeoutMs = 3000;
constexpr int32_t kMaxTimeoutMs = 12000000;
constexpr uint32_t kSlowRoundTripUs = 4500000;
constexpr uint32_t kAutoPeriodSeconds = 900;
constexpr uint8_t kVersionRecordType = 15;
constexpr int kMaxVersionRecords = 6;

bool IsDead(const KwyServerRecord& s) { return s.round_trip_us >= kDeadRoundTripUs; }

class SteadyTiming final : public ExchangeTiming {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  int WaitReadable(int socket, int64_t timeout_ms) override {
    return zaq::os::WaitReadable(socket, timeout_ms);
  }
  int WaitWritable(int socket, int64_t timeout_ms) override {
    return zaq::os::WaitWritable(socket, timeout_ms);
  }
};

}  // namespace

ExchangeTiming* SystemTiming() {
  static SteadyTiming timing;
  return &timing;
}

uint32_t MakeClientId(const char* host, bool have_address, uint32_t address) {
  if (host == nullptr || host[0] == '\0') return 0;
  uint32_t product = 1;
  for (const char* c = host; *c != '\0'; ++c) {
    product *= static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*c)));
  }
  if (have_address) product *= address;
  const int32_t h = static_cast<int32_t>(product);
  const uint32_t magnitude = h < 0 ? 0u - product : product;
  return 319u * magnitude;
}

KwyClientIdentity SystemIdentity() {
  const std::string host = zaq::os::HostName();
  uint32_t address = 0;
  const bool have = zaq::os::FirstHostAddress(host, &address);
  return {zaq::os::CurrentProcessId(), MakeClientId(host.c_str(), have, address)};
}

KwyClientImpl::KwyClientImpl(const ZAQCheckCallbacks* callbacks, const ZAQAllocator* allocator,
                             const KwyClientIdentity& identity)
    : info_(callbacks), allocator_(allocator), identity_(identity) {}

KwyClientImpl::~KwyClientImpl() {
  if (socket_ >= 0) zaq::os::CloseDatagramSocket(socket_);
  mapper_.Close();
}

bool KwyClientImpl::Open(const char16_t* map_path) {
  if (!mapper_.Open(map_path)) {
    std::snprintf(error_, sizeof error_, "%s", mapper_.error());
    return false;
  }
  socket_ = zaq::os::OpenDatagramSocket();
  if (socket_ < 0) {
    socket_errno_ = errno;
    Fail(KWY_E_FAILED, "KwyClient: socket return -1, errno=%d", socket_errno_);
  }
  return true;
}

int32_t KwyClientImpl::Fail(int32_t code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(error_, sizeof error_, format, args);
  va_end(args);
  return code;
}

const char* KwyClientImpl::GetLastErrorText() {
  return mapper_.error()[0] != '\0' ? mapper_.error() : error_;
}

int64_t KwyClientImpl::MsUntil(Clock::time_point end) const {
  const int64_t ms = std::chrono::ceil<std::chrono::milliseconds>(end - timing_->Now()).count();
  return ms < 0 ? 0 : ms;
}

int32_t KwyClientImpl::Start(int32_t* timeout_ms) {
  start_ = timing_->Now();
  error_[0] = '\0';
  mapper_.ClearError();
  if (*timeout_ms <= 0) *timeout_ms = kDefaultTimeoutMs;
  if (*timeout_ms > kMaxTimeoutMs) *timeout_ms = kMaxTimeoutMs;
  return 0;
}

void KwyClientImpl::AutoModeStep(KwyMap* map) {
  ++map->auto_exchanges;
  const uint32_t now = NowSeconds();
  if (map->auto_period_start == 0) {
    map->auto_period_start = now;
  } else if (now - map->auto_period_start >= kAutoPeriodSeconds) {
    if (map->mode == kModeAuto) {
      const uint32_t rate = map->auto_exchanges / (now - map->auto_period_start);
      mode_ = rate <= 1 ? kModeHigh : (rate <= 50 ? kModeMedium : kModeLow);
    }
    map->auto_exchanges = 0;
    map->auto_period_start = now;
  }
  if (map->mode != kModeAuto) mode_ = map->mode;
}

int32_t KwyClientImpl::Begin(MapLock& lock) {
  if (!lock.held()) return KWY_E_FAILED;
  KwyMap* map = mapper_.map();
  if (!MapIsValid(*map)) return Fail(KWY_E_INVALID_MAP, "invalid map file");
  if (map->server_count == 0) return Fail(KWY_E_NO_SERVERS, "KWY servers not found");
  AutoModeStep(map);
  if (mode_ == kModeOff) return Fail(KWY_E_TURNED_OFF, "service turned off");
  return 0;
}

KwyClientImpl::Target KwyClientImpl::TargetOf(int index) const {
  Target t;
  const KwyServerRecord& s = mapper_.map()->servers[index];
  t.index = index;
  t.address = s.address;
  t.port_be = s.port_be;
  t.weight = s.weight;
  std::memcpy(t.name, s.name, ServerNameLength(s));
  return t;
}

KwyServerRecord* KwyClientImpl::RecordOf(const Target& target) const {
  KwyMap* map = mapper_.map();
  if (target.index < 0 || target.index >= std::min<int>(map->server_count, kMapServerSlots)) {
    return nullptr;
  }
  KwyServerRecord* s = &map->servers[target.index];
  return SameServer(*s, target.name, std::strlen(target.name), target.port_be) ? s : nullptr;
}

int32_t KwyClientImpl::Exchange(MapLock& lock, const Target& target, uint8_t operation,
                                const uint8_t* payload, size_t size, int32_t timeout_ms,
                                bool store_rtt, bool no_reply) {
  if (socket_ < 0) return Fail(KWY_E_FAILED, "KwyClient: socket return -1, errno=%d", socket_errno_);
  KwyMap* map = mapper_.map();
  DatagramHeader header;
  header.sequence = static_cast<uint32_t>(map->sequence);
  map->sequence = static_cast<int32_t>(header.sequence + 1);
  header.process_id = identity_.process_id;
  header.client_id = identity_.client_id;
  std::memcpy(header.sender_id, &map->sender_id_be, 4);
  header.weight = target.weight;
  header.operation = operation;
  char password[32];
  std::memcpy(password, map->password, sizeof password);
  const uint8_t* key = PasswordKey(password);

  int attempts = mode_ == kModeMedium || mode_ == kModeHigh ? 3 : 1;
  int64_t unit = attempts == 3 ? timeout_ms / 7 : timeout_ms;
  if (unit <= 1) {
    attempts = 1;
    unit = timeout_ms;
  }
  if (KwyServerRecord* s = RecordOf(target); s != nullptr && s->first_exchange == 0) {
    s->first_exchange = NowSeconds();
  }
  Clock::time_point sent_at[3];
  uint8_t datagram[kMaxDatagram];
  for (int k = 1; k <= attempts; ++k) {
    const Clock::time_point end = start_ + std::chrono::milliseconds(unit * ((int64_t{1} << k) - 1));
    sent_at[k - 1] = timing_->Now();
    if (k >= 2) {
      ++counters_.retransmissions;
      if (KwyServerRecord* s = RecordOf(target)) ++s->retransmissions;
    }
    const int writable = timing_->WaitWritable(socket_, MsUntil(end));
    if (writable < 0) {
      ++counters_.errors;
      return Fail(KWY_E_WAIT_FAILED, "select (OUT) error, errno=%d", errno);
    }
    if (writable == 0) continue;
    header.attempt = static_cast<uint8_t>(k);
    const size_t length = BuildDatagram(header, payload, size, key, datagram);
    if (length == 0) continue;
    if (zaq::os::SendDatagram(socket_, datagram, length, target.address, target.port_be) < 0) {
      ++counters_.errors;
      return Fail(KWY_E_FAILED, "sendmsg failed, errno=%d", errno);
    }
    ++counters_.sent;
    if (no_reply) return KWY_E_NO_RESPONSE_FORESEEN;
    if (KwyServerRecord* s = RecordOf(target)) ++s->requests;

    // Other clients may exchange while this one waits.
    lock.Release();
    uint32_t mismatches = 0;
    bool matched = false;
    int32_t failure = 0;
    uint32_t round_trip = 0;
    for (;;) {
      const int readable = timing_->WaitReadable(socket_, MsUntil(end));
      if (readable < 0) {
        failure = Fail(KWY_E_WAIT_FAILED, "select (IN) error, errno=%d", errno);
        break;
      }
      if (readable == 0) break;
      uint32_t from_address = 0;
      uint16_t from_port = 0;
      const int64_t got = zaq::os::ReceiveDatagram(socket_, reply_buffer_, sizeof reply_buffer_,
                                                   &from_address, &from_port);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
        failure = Fail(KWY_E_FAILED, "recvmsg failed, errno=%d", errno);
        break;
      }
      // Without a password the signature proves nothing: only the target's address counts.
      if (from_address != target.address || from_port != target.port_be) {
        ++mismatches;
        continue;
      }
      ParsedDatagram reply;
      if (got > static_cast<int64_t>(kMaxDatagram) ||
          !ParseDatagram(reply_buffer_, static_cast<size_t>(got), key, &reply)) {
        Fail(0, "broken packet, size=%d", static_cast<int>(got));
        ++mismatches;
        continue;
      }
      if (reply.header.sequence != header.sequence ||
          reply.header.process_id != header.process_id ||
          reply.header.client_id != header.client_id || reply.header.attempt < 1 ||
          reply.header.attempt > k) {
        ++mismatches;
        continue;
      }
      const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                             timing_->Now() - sent_at[reply.header.attempt - 1])
                             .count();
      round_trip = static_cast<uint32_t>(std::clamp<int64_t>(us, 0, kDeadRoundTripUs));
      reply_ = reply;
      matched = true;
      break;
    }
    if (!lock.Acquire()) return Fail(KWY_E_FAILED, "%s", mapper_.error());
    KwyServerRecord* s = RecordOf(target);
    counters_.mismatched += mismatches;
    if (s != nullptr) s->mismatches += mismatches;
    if (failure != 0) {
      ++counters_.errors;
      return failure;
    }
    if (matched) {
      ++counters_.answered;
      if (s != nullptr && store_rtt) {
        s->round_trip_us = round_trip;
        ++s->measurements;
      }
      return KWY_ANSWERED;
    }
    ++counters_.timeouts;
    if (s != nullptr) ++s->timeouts;
  }
  return KWY_NO_ANSWER;
}

int32_t KwyClientImpl::ChooseAndExchange(uint8_t operation, const uint8_t* payload, size_t size,
                                         int32_t timeout_ms) {
  MapLock lock(mapper_);
  if (const int32_t r = Begin(lock); r != 0) return r;
  KwyMap* m = mapper_.map();
  auto count = [&] { return std::min<int>(m->server_count, kMapServerSlots); };
  auto current_valid = [&] { return m->current >= 0 && m->current < count(); };
  auto rtt = [&](int i) { return m->servers[i].round_trip_us; };

  // The fastest measured server replaces a missing or slow one.
  if ((!current_valid() || rtt(m->current) > kSlowRoundTripUs) && (m->flags & kFlagProbing) == 0) {
    int best = -1;
    for (int i = 0; i < count() && ServerIsSet(m->servers[i]); ++i) {
      if (rtt(i) == 0) continue;
      if (best < 0 || rtt(i) < rtt(best)) best = i;
    }
    if (best >= 0) m->current = static_cast<int16_t>(best);
  }
  // No live server: probe them all from the first.
  if ((!current_valid() || IsDead(m->servers[m->current])) && (m->flags & kFlagProbing) == 0) {
    m->flags = (m->flags & ~kFlagNoRefresh) | kFlagProbing;
    m->next_probe = 0;
    m->probe_left = static_cast<int16_t>(count());
  }
  const uint32_t now = NowSeconds();
  if ((m->flags & (kFlagProbing | kFlagNoRefresh)) == 0 &&
      now - m->probe_pass_end > zaq::ReadBE32(reinterpret_cast<const uint8_t*>(&m->refresh_be))) {
    m->flags |= kFlagProbing;
    m->next_probe = static_cast<int16_t>(current_valid() ? (m->current + 1) % count() : 0);
    m->probe_left = static_cast<int16_t>(count());
  }
  bool probed = false;
  while ((m->flags & kFlagProbing) != 0 && count() > 0) {
    int g = m->next_probe;
    if (g < 0 || g >= count()) g = 0;
    // The count is stored data: one pass never probes more servers than there are.
    if (m->probe_left <= 0 || m->probe_left > count()) m->probe_left = static_cast<int16_t>(count());
    --m->probe_left;
    if (m->probe_left > 0) {
      m->next_probe = static_cast<int16_t>((g + 1) % count());
    } else {
      m->flags &= ~kFlagProbing;
      m->next_probe = -1;
      m->probe_pass_end = now;
    }
    const Target t = TargetOf(g);
    int32_t r;
    if (t.address == 0 || t.port_be == 0) {
      r = Fail(KWY_E_INVALID_ADDRESS, "invalid server address or index");
    } else {
      r = Exchange(lock, t, kOpPing, nullptr, 0, timeout_ms, true, false);
      if (r == KWY_ANSWERED && reply_.header.operation != kOpPing + kReplyOffset) {
        r = Fail(KWY_E_OPERATION_MISMATCH, "response operation mismatch");
      }
    }
    probed = true;
    if (r != KWY_ANSWERED) {
      if (KwyServerRecord* s = RecordOf(t)) {
        s->round_trip_us = kDeadRoundTripUs;
        if (m->current == t.index) m->current = -1;
      }
      return r;
    }
    if (RecordOf(t) != nullptr && (!current_valid() || rtt(t.index) < rtt(m->current))) {
      m->current = static_cast<int16_t>(t.index);
    }
    if (mode_ != kModeHigh) break;
  }
  if (!current_valid() || IsDead(m->servers[m->current])) {
    if ((m->flags & kFlagProbing) != 0) return Fail(KWY_E_UNAVAILABLE, "service temporary unavailable");
    if (count() == 0) return Fail(KWY_E_NO_SERVERS, "KWY servers not found");
    return Fail(KWY_E_NOT_AVAILABLE, "KWY servers not available");
  }
  if (mode_ == kModeLow && probed) return Fail(KWY_E_UNAVAILABLE, "service temporary unavailable");
  const Target t = TargetOf(m->current);
  if (t.address == 0 || t.port_be == 0) {
    return Fail(KWY_E_INVALID_ADDRESS, "invalid server address or index");
  }
  const int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(timing_->Now() - start_).count();
  const int64_t left = std::max<int64_t>(0, timeout_ms - elapsed);
  if (!(5 * left >= timeout_ms || left >= rtt(t.index) / 2000)) {
    return Fail(KWY_E_UNAVAILABLE, "service temporary unavailable");
  }
  const int32_t r = Exchange(lock, t, operation, payload, size, timeout_ms, true, false);
  if (r == KWY_NO_ANSWER) {
    if (KwyServerRecord* s = RecordOf(t)) s->round_trip_us = kDeadRoundTripUs;
  }
  return r;
}

int32_t KwyClientImpl::QueryLike(uint8_t operation, const KwyChecksum* records, int32_t count,
                                 bool with_value, uint16_t value, uint16_t* out,
                                 int32_t timeout_ms) {
  if (records == nullptr) return Fail(KWY_E_FAILED, "invalid pointer to checksums");
  if (count <= 0) return Fail(KWY_E_NO_CHECKSUMS, "checksums not found");
  for (int32_t i = 0; i < count; ++i) {
    if (records[i].type < 1 || records[i].type > 16) return KWY_E_BAD_TYPE;
  }
  uint8_t payload[kMaxPayload];
  const size_t size = BuildChecksumBlock(records, count, with_value, value, payload, sizeof payload);
  if (size == 0) return Fail(KWY_E_FAILED, "cannot pack checksums into the packet");
  if (operation == kOpNotify) return Notify(payload, size, timeout_ms);
  const int32_t r = ChooseAndExchange(operation, payload, size, timeout_ms);
  if (r != KWY_ANSWERED) return r;
  if (reply_.header.operation != operation + kReplyOffset || reply_.payload_size < 2) {
    return Fail(KWY_E_OPERATION_MISMATCH, "response operation mismatch");
  }
  if (out != nullptr) *out = zaq::ReadBE16(reply_.payload);
  return KWY_ANSWERED;
}

int32_t KwyClientImpl::SendQuery(const KwyChecksum* records, int32_t count, uint16_t* verdict,
                                 int32_t timeout_ms) {
  Start(&timeout_ms);
  return QueryLike(kOpQuery, records, count, false, 0, verdict, timeout_ms);
}

int32_t KwyClientImpl::SendQueryPacked(const KwyChecksum* records, int32_t count,
                                       uint16_t* verdict, int32_t timeout_ms) {
  Start(&timeout_ms);
  return QueryLike(kOpQueryPacked, records, count, false, 0, verdict, timeout_ms);
}

int32_t KwyClientImpl::SendReport(const KwyChecksum* records, int32_t count, uint16_t* value,
                                  int32_t timeout_ms) {
  Start(&timeout_ms);
  const int v = value != nullptr ? *value : 0;
  const int kind = v >> 8;
  if (value == nullptr || kind < 2 || kind > 4 || (v & 0xFF) > 100) {
    return Fail(KWY_E_BAD_VALUE, "bad reported value, %d", v);
  }
  return QueryLike(kOpReport, records, count, true, *value, value, timeout_ms);
}

int32_t KwyClientImpl::SendNotify(const KwyChecksum* records, int32_t count, uint16_t* value,
                                  int32_t timeout_ms) {
  Start(&timeout_ms);
  const int v = value != nullptr ? *value : 0;
  if (value == nullptr || (v & 0xFF) > 100) return Fail(KWY_E_BAD_VALUE, "bad reported value, %d", v);
  return QueryLike(kOpNotify, records, count, true, *value, nullptr, timeout_ms);
}

int32_t KwyClientImpl::Notify(const uint8_t* payload, size_t size, int32_t timeout_ms) {
  MapLock lock(mapper_);
  if (const int32_t r = Begin(lock); r != 0) return r;
  KwyMap* m = mapper_.map();
  const int count = std::min<int>(m->server_count, kMapServerSlots);
  if (m->current < 0 || m->current >= count || IsDead(m->servers[m->current])) {
    return Fail(KWY_E_INVALID_ADDRESS, "invalid server address");
  }
  const Target t = TargetOf(m->current);
  if (t.address == 0 || t.port_be == 0) return Fail(KWY_E_INVALID_ADDRESS, "invalid server address");
  const int32_t r = Exchange(lock, t, kOpNotify, payload, size, timeout_ms, false, true);
  if (r == KWY_E_NO_RESPONSE_FORESEEN) {
    ++m->notifications;
    Fail(r, "response not foreseen for this operation");
  }
  return r;
}

int32_t KwyClientImpl::SendVersion(uint32_t version_code, int32_t timeout_ms) {
  Start(&timeout_ms);
  KwyChecksum records[kMaxVersionRecords] = {};
  int n = 0;
  {
    MapLock lock(mapper_);
    if (!lock.held()) return KWY_E_FAILED;
    const KwyMap* m = mapper_.map();
    if (!MapIsValid(*m)) return Fail(KWY_E_INVALID_MAP, "invalid map file");
    if (m->server_count == 0) return Fail(KWY_E_NO_SERVERS, "KWY servers not found");
    n = std::min<int>(m->server_count, kMaxVersionRecords);
    for (int i = 0; i < n; ++i) {
      const KwyServerRecord& s = m->servers[i];
      uint8_t* h = records[i].hash;
      records[i].type = kVersionRecordType;
      zaq::WriteBE16(h, static_cast<uint16_t>(version_code));
      const uint8_t* octets = reinterpret_cast<const uint8_t*>(&s.address);
      h[2] = octets[0];
      h[3] = octets[3];
      zaq::WriteBE32(h + 4, s.first_exchange);
      zaq::WriteBE32(h + 8, s.requests);
      zaq::WriteBE32(h + 12, s.retransmissions);
    }
  }
  uint16_t value = 0;
  return SendNotify(records, n, &value, timeout_ms);
}

int32_t KwyClientImpl::PingServer(const char* host, uint16_t port, int32_t timeout_ms) {
  Start(&timeout_ms);
  if (port == 0) return Fail(KWY_E_INVALID_ADDRESS, "invalid host address");
  if (host == nullptr) return Fail(KWY_E_HOST_NOT_FOUND, "host not found");
  const size_t length = strnlen(host, 128);
  MapLock lock(mapper_);
  if (const int32_t r = Begin(lock); r != 0) return r;
  KwyMap* m = mapper_.map();
  auto find = [&] {
    for (int i = 0; i < std::min<int>(m->server_count, kMapServerSlots); ++i) {
      if (SameServer(m->servers[i], host, length, port)) return i;
    }
    return -1;
  };
  int index = find();
  if (index < 0) return Fail(KWY_E_HOST_NOT_FOUND, "host not found");
  if (m->servers[index].address == 0) {
    const Target unresolved = TargetOf(index);
    lock.Release();
    const uint32_t address = info_.resolve(unresolved.name);
    if (!lock.Acquire()) return Fail(KWY_E_FAILED, "%s", mapper_.error());
    index = find();
    if (index < 0) return Fail(KWY_E_HOST_NOT_FOUND, "host not found");
    ++m->resolutions;
    if (address == 0) return Fail(KWY_E_NOT_RESOLVED, "host not resolved");
    m->servers[index].address = address;
  }
  const int32_t r = Exchange(lock, TargetOf(index), kOpPing, nullptr, 0, timeout_ms, false, false);
  if (r == KWY_ANSWERED && reply_.header.operation != kOpPing + kReplyOffset) {
    return Fail(KWY_E_OPERATION_MISMATCH, "response operation mismatch");
  }
  return r;
}

}  // namespace kwy
