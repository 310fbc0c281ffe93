#include "tests/support/kwy/fake_kwy_server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "foundation/codec/md5.h"
#include "foundation/platform/datagram.h"

namespace kwy_test {
namespace {

constexpr size_t kHeader = 24;
constexpr size_t kSignature = 16;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint32_t Le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void Digest(const std::string& password, const uint8_t* data, size_t size, uint8_t out[16]) {
  uint8_t key[32] = {};
  if (password.empty()) {
    std::memcpy(key, data, 8);
  } else {
    std::memcpy(key, password.data(), std::min<size_t>(password.size(), 31));
  }
  MD5_CTX md5;
  MD5Init(&md5);
  MD5Update(&md5, key, sizeof key);
  MD5Update(&md5, data, static_cast<uint32_t>(size));
  MD5Final(out, &md5);
}

}  // namespace

bool FakeKwyServer::Start() {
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

void FakeKwyServer::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (socket_ >= 0) zaq::os::CloseDatagramSocket(socket_);
  if (other_socket_ >= 0) zaq::os::CloseDatagramSocket(other_socket_);
  socket_ = other_socket_ = -1;
}

void FakeKwyServer::Script(std::vector<Action> actions) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.assign(actions.begin(), actions.end());
}

void FakeKwyServer::SetDefault(Action action) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_ = action;
}

std::vector<Received> FakeKwyServer::received() {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

size_t FakeKwyServer::count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_.size();
}

bool FakeKwyServer::WaitForCount(size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return received_.size() >= n; });
}

void FakeKwyServer::Sign(std::vector<uint8_t>& d) const {
  Digest(password_, d.data(), d.size() - kSignature, d.data() + d.size() - kSignature);
}

bool FakeKwyServer::Verify(const uint8_t* data, size_t size) const {
  if (size < kHeader + kSignature) return false;
  uint8_t digest[16];
  Digest(password_, data, size - kSignature, digest);
  return std::memcmp(digest, data + size - kSignature, kSignature) == 0;
}

void FakeKwyServer::Handle(const uint8_t* data, size_t size, uint32_t address, uint16_t port) {
  Received r;
  r.bytes.assign(data, data + size);
  r.signature_ok = Verify(data, size) && size == ((size_t{data[4]} << 8) | data[5]);
  if (size >= kHeader) {
    r.sequence = Le32(data + 8);
    r.attempt = data[20];
    r.operation = data[21];
  }
  r.from_port = ntohs(port);
  Action action;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(r);
    if (!script_.empty()) {
      action = script_.front();
      script_.pop_front();
    } else {
      action = default_;
    }
  }
  arrived_.notify_all();
  // Only signed requests of a known operation get an answer; notifications never do.
  if (!r.signature_ok || r.operation < 1 || r.operation > 4 || action.reply == Reply::kSilent) {
    return;
  }
  const bool with_word = r.operation != 1;
  std::vector<uint8_t> reply(kHeader + (with_word ? 2 : 0) + kSignature, 0);
  std::memcpy(reply.data(), data, kHeader);
  reply[4] = static_cast<uint8_t>(reply.size() >> 8);
  reply[5] = static_cast<uint8_t>(reply.size());
  reply[21] = static_cast<uint8_t>(r.operation + 127);
  reply[22] = reply[23] = 0;
  if (with_word) {
    const uint16_t v = verdict_;
    reply[kHeader] = static_cast<uint8_t>(v >> 8);
    reply[kHeader + 1] = static_cast<uint8_t>(v);
  }
  switch (action.reply) {
    case Reply::kWrongSequence: reply[8] ^= 0x5A; break;
    case Reply::kWrongProcess: reply[12] ^= 0x5A; break;
    case Reply::kWrongClient: reply[16] ^= 0x5A; break;
    case Reply::kOtherOperation: reply[21] = static_cast<uint8_t>(r.operation + 128); break;
    default: break;
  }
  Sign(reply);
  if (action.reply == Reply::kBadSignature) reply.back() ^= 0x01;
  Pending p{std::move(reply), address, port, NowMs() + (action.reply == Reply::kLate ? action.delay_ms : 0),
            action.reply == Reply::kOtherPort};
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.push_back(std::move(p));
}

void FakeKwyServer::Run() {
  uint8_t buffer[2048];
  while (!stop_) {
    // Replies that are due go out first.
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
