// The plumbing of the fake hash-lookup servers: two sockets on 127.0.0.1 at free ports (the
// second answers "from another port"), a thread that hands each datagram to the server and
// sends its replies when they are due, the record of what arrived and the per-datagram script.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kwy_test {

class FakeUdpServerBase {
 public:
  FakeUdpServerBase() = default;
  virtual ~FakeUdpServerBase() { Stop(); }
  FakeUdpServerBase(const FakeUdpServerBase&) = delete;
  FakeUdpServerBase& operator=(const FakeUdpServerBase&) = delete;

  bool Start();
  // Joins the thread; a derived server calls it first in its destructor.
  void Stop();
  uint16_t port() const { return port_; }  // host order
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 protected:
  static int64_t NowMs();
  // Called on the server's thread for each datagram.
  virtual void Handle(const uint8_t* data, size_t size, uint32_t address, uint16_t port) = 0;
  // Sends bytes back at due_ms; the caller holds mutex_.
  void QueueLocked(std::vector<uint8_t> bytes, uint32_t address, uint16_t port, int64_t due_ms,
                   bool other_port);

  std::mutex mutex_;
  std::condition_variable arrived_;

 private:
  struct Pending {
    std::vector<uint8_t> bytes;
    uint32_t address;
    uint16_t port;
    int64_t due_ms;
    bool other_port;
  };
  void Run();

  int socket_ = -1;
  int other_socket_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<Pending> pending_;
};

// A server whose datagrams are recorded as Received and answered by Action scripts.
template <class Action, class Received>
class FakeUdpServer : public FakeUdpServerBase {
 public:
  // One action per datagram in arrival order; after the script every datagram gets the default.
  void Script(std::vector<Action> actions) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.assign(actions.begin(), actions.end());
  }
  void SetDefault(Action action) {
    std::lock_guard<std::mutex> lock(mutex_);
    default_ = action;
  }
  std::vector<Received> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
  }
  // Waits at most timeout_ms for n datagrams.
  bool WaitForCount(size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return received_.size() >= n; });
  }

 protected:
  // Records a datagram and takes its action; the caller holds mutex_.
  Action RecordLocked(Received r) {
    received_.push_back(std::move(r));
    if (script_.empty()) return default_;
    Action action = script_.front();
    script_.pop_front();
    return action;
  }

 private:
  std::deque<Action> script_;
  Action default_{};
  std::vector<Received> received_;
};

}  // namespace kwy_test
