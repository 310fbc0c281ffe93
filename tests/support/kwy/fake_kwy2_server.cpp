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

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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

bool FakeKwy2Server::Start() {
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  socket_ = zaq::os::OpenDatagramSocket();
  other_socket_ = zaq::os::OpenDatagramSocket();
  if (socket_ < 0 || other_socket_ < 0 || zaq::os::BindDatagramSocket(socket_, loopback, 0) != 0 ||
      zaq::os::BindDatagramSocket(other_socket_, loopback, 0) != 0) {
    Stop();
    return false;
  }
  port_ = ntohs(zaq::os::DatagramLocalPort(socket_));
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void FakeKwy2Server::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (socket_ >= 0) zaq::os::CloseDatagramSocket(socket_);
  if (other_socket_ >= 0) zaq::os::CloseDatagramSocket(other_socket_);
  socket_ = other_socket_ = -1;
}

void FakeKwy2Server::SetResults(std::vector<ScriptedResult> results) {
  std::lock_guard<std::mutex> lock(mutex_);
  results_ = std::move(results);
}

void FakeKwy2Server::Script(std::vector<Action2> actions) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.assign(actions.begin(), actions.end());
}

void FakeKwy2Server::SetDefault(Action2 action) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_ = action;
}

std::vector<Received2> FakeKwy2Server::received() {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

size_t FakeKwy2Server::count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_.size();
}

bool FakeKwy2Server::WaitForCount(size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return received_.size() >= n; });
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
    received_.push_back(r);
    if (!script_.empty()) {
      action = script_.front();
      script_.pop_front();
    } else {
      action = default_;
    }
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
    pending_.push_back({BuildKwy2Reply(r.bytes, status, bumped, password_), address, port, due + 5, false});
  }
  pending_.push_back({std::move(reply), address, port, due, other});
}

void FakeKwy2Server::Run() {
  uint8_t buffer[2048];
  while (!stop_) {
    std::vector<Pending> due;
    int64_t next = NowMs() + 20;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const int64_t now = NowMs();
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->due_ms <= now) {
          due.push_back(std::move(*it));
          it = pending_.erase(it);
        } else {
          next = std::min(next, it->due_ms);
          ++it;
        }
      }
    }
    // Replies go out in the order they were made.
    std::stable_sort(due.begin(), due.end(),
                     [](const Pending& a, const Pending& b) { return a.due_ms < b.due_ms; });
    for (const Pending& p : due) {
      zaq::os::SendDatagram(p.other_port ? other_socket_ : socket_, p.bytes.data(), p.bytes.size(),
                            p.address, p.port);
    }
    if (!due.empty()) continue;
    const int ready = zaq::os::WaitReadable(socket_, std::max<int64_t>(0, next - NowMs()));
    if (ready <= 0) continue;
    uint32_t address = 0;
    uint16_t port = 0;
    const int64_t n = zaq::os::ReceiveDatagram(socket_, buffer, sizeof buffer, &address, &port);
    if (n > 0) Handle(buffer, static_cast<size_t>(std::min<int64_t>(n, sizeof buffer)), address, port);
  }
}

}  // namespace kwy_test
