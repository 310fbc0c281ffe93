#include "tests/support/kwy/fake_udp_server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>

#include "foundation/platform/datagram.h"

namespace kwy_test {

int64_t FakeUdpServerBase::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool FakeUdpServerBase::Start() {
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

void FakeUdpServerBase::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (socket_ >= 0) zaq::os::CloseDatagramSocket(socket_);
  if (other_socket_ >= 0) zaq::os::CloseDatagramSocket(other_socket_);
  socket_ = other_socket_ = -1;
}

void FakeUdpServerBase::QueueLocked(std::vector<uint8_t> bytes, uint32_t address, uint16_t port,
                                    int64_t due_ms, bool other_port) {
  pending_.push_back({std::move(bytes), address, port, due_ms, other_port});
}

void FakeUdpServerBase::Run() {
  uint8_t buffer[2048];
  while (!stop_) {
    // Replies that are due go out first, in the order of their times.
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
