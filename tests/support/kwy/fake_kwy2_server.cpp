#include "tests/support/kwy/fake_kwy2_server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "foundation/codec/md5.h"
#include "foundation/platform/datagram.h"

namespace kwy_test {
namespace {

constexpr size_t kHeader = 48;
constexpr size_t kTrailer = 16;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

}  // namespace

void Kwy2TestTrailer(const std::string& password, const uint8_t* packet, size_t length,
                     uint8_t out[16]) {
  MD5_CTX md5;
  MD5Init(&md5);
  if (password.empty()) {
    MD5Update(&md5, packet, 16);
  } else {
    uint8_t key[32] = {};
    std::memcpy(key, password.data(), std::min<size_t>(password.size(), 31));
    MD5Update(&md5, key, sizeof key);
  }
  MD5Update(&md5, packet, static_cast<uint32_t>(length));
  MD5Final(out, &md5);
}

void SealKwy2Packet(std::vector<uint8_t>& packet, const std::string& password) {
  packet[4] = static_cast<uint8_t>(packet.size() >> 8);
  packet[5] = static_cast<uint8_t>(packet.size());
  Kwy2TestTrailer(password, packet.data(), packet.size() - kTrailer,
                  packet.data() + packet.size() - kTrailer);
}

std::vector<QuerySet> Kwy2QuerySets(const std::vector<uint8_t>& query) {
  std::vector<QuerySet> sets;
  if (query.size() < kHeader + kTrailer) return sets;
  const size_t end = query.size() - kTrailer;
  size_t at = kHeader;
  for (int i = 0; i < query[17] && at + 8 <= end; ++i) {
    QuerySet s;
    s.count = query[at];
    s.flags = query[at + 1];
    s.id = Be16(&query[at + 2]);
    s.value = Be32(&query[at + 4]);
    at += 8;
    for (int k = 0; k < s.count && at + 4 <= end; ++k, at += 4) s.hashes.push_back(Be32(&query[at]));
    sets.push_back(std::move(s));
  }
  return sets;
}

ScriptedResult DerivedResult(const QuerySet& set, int i, int echo) {
  ScriptedResult r;
  r.b = set.flags;
  r.c = set.id;
  r.w1 = 0x11110000u + static_cast<uint32_t>(i);
  r.w2 = set.value;
  r.w3 = echo >= 0 ? 2u : 0u;
  r.w4 = set.count;
  r.h1 = set.id;
  r.h2 = static_cast<uint16_t>(i);
  r.h3 = 0x3333;
  r.x1 = set.flags;
  r.x2 = 0x22;
  r.w5 = 0x55550000u;
  if (echo > 0) {
    r.hashes.assign(set.hashes.begin(),
                    set.hashes.begin() + std::min<size_t>(static_cast<size_t>(echo), set.hashes.size()));
  }
  return r;
}

std::vector<uint8_t> BuildKwy2Reply(const std::vector<uint8_t>& query, uint8_t status,
                                    const std::vector<ScriptedResult>& results,
                                    const std::string& password) {
  std::vector<uint8_t> reply(query.begin(), query.begin() + kHeader);
  reply[16] = status;
  reply[17] = static_cast<uint8_t>(results.size());
  for (const ScriptedResult& r : results) {
    reply.push_back(static_cast<uint8_t>(r.hashes.size()));
    reply.push_back(r.b);
    Put16(reply, r.c);
    Put32(reply, 0);
    Put32(reply, r.w1);
    Put32(reply, r.w2);
    Put32(reply, r.w3);
    Put32(reply, r.w4);
    Put16(reply, r.h1);
    Put16(reply, r.h2);
    Put16(reply, r.h3);
    reply.push_back(r.x1);
    reply.push_back(r.x2);
    Put32(reply, r.w5);
    if ((r.w3 & 2u) != 0) {
      for (uint32_t h : r.hashes) Put32(reply, h);
    }
  }
  reply.resize(reply.size() + kTrailer);
  SealKwy2Packet(reply, password);
  return reply;
}

void FakeKwy2Server::SetResults(std::vector<ScriptedResult> results) {
  std::lock_guard<std::mutex> lock(mutex_);
  results_ = std::move(results);
}

void FakeKwy2Server::Handle(const uint8_t* data, size_t size, uint32_t address, uint16_t port) {
  Received2 r;
  r.bytes.assign(data, data + size);
  if (size >= kHeader + kTrailer && Be16(data + 4) == size) {
    uint8_t trailer[16];
    Kwy2TestTrailer(password_, data, size - kTrailer, trailer);
    r.trailer_ok = std::memcmp(trailer, data + size - kTrailer, kTrailer) == 0;
  }
  if (size >= kHeader) {
    r.retransmission = data[7];
    r.sequence = Be32(data + 8);
    std::memcpy(&r.client_id, data + 12, 4);
    r.flags = data[16];
    r.sets = Kwy2QuerySets(r.bytes);
  }
  r.from_port = ntohs(port);
  Action2 action;
  std::vector<ScriptedResult> results;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    action = RecordLocked(r);
    for (size_t i = 0; i < r.sets.size(); ++i) {
      results.push_back(i < results_.size() ? results_[i]
                                            : DerivedResult(r.sets[i], static_cast<int>(i), echo_));
    }
  }
  arrived_.notify_all();
  if (!r.trailer_ok || r.sets.empty() || action.reply == Reply2::kSilent) return;
  const uint8_t status = action.status >= 0 ? static_cast<uint8_t>(action.status) : status_.load();
  if (action.reply == Reply2::kTooManySets) results.push_back(results.back());
  if (action.reply == Reply2::kTooManyHashes) {
    results.resize(1);
    results[0].w3 |= 2u;
    results[0].hashes.assign(101, 0x01010101u);
  }
  std::vector<uint8_t> reply = BuildKwy2Reply(r.bytes, status, results, password_);
  switch (action.reply) {
    case Reply2::kWrongLength:
      reply[5] = static_cast<uint8_t>(reply[5] + 1);
      break;
    case Reply2::kWrongVersion:
      reply[6] = 3;
      SealKwy2Packet(reply, password_);
      break;
    case Reply2::kWrongClient:
      reply[12] ^= 0x5A;
      SealKwy2Packet(reply, password_);
      break;
    case Reply2::kWrongSequence:
      reply[11] ^= 0x5A;
      SealKwy2Packet(reply, password_);
      break;
    case Reply2::kBadTrailer:
      reply.back() ^= 0x01;
      break;
    default:
      break;
  }
  const int64_t due = NowMs() + (action.reply == Reply2::kLate ? action.delay_ms : 0);
  const bool other = action.reply == Reply2::kOtherPort;
  std::lock_guard<std::mutex> lock(mutex_);
  if (action.reply == Reply2::kTwice) {
    std::vector<ScriptedResult> bumped = results;
    for (ScriptedResult& s : bumped) ++s.w5;
    QueueLocked(BuildKwy2Reply(r.bytes, status, bumped, password_), address, port, due + 5, false);
  }
  QueueLocked(std::move(reply), address, port, due, other);
}

}  // namespace kwy_test
