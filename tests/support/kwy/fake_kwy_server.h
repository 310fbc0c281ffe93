// A version-1 hash-lookup server for tests, on 127.0.0.1 at a free port, in a thread of the
// test. It checks each datagram's signature with its password (or the datagram's own header
// when it has none), records every datagram, and answers operation + 127 with the echoed
// exchange header and the scripted verdict; per datagram a script can make it misbehave.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kwy_test {

enum class Reply {
  kAnswer,
  kSilent,
  kLate,            // after delay_ms
  kBadSignature,
  kWrongSequence,
  kWrongProcess,
  kWrongClient,
  kOtherOperation,  // operation + 128
  kOtherPort,       // from a second socket
};

struct Action {
  Reply reply = Reply::kAnswer;
  int delay_ms = 0;
};

struct Received {
  std::vector<uint8_t> bytes;
  bool signature_ok = false;
  uint8_t operation = 0;
  uint8_t attempt = 0;
  uint32_t sequence = 0;
  uint16_t from_port = 0;  // host order
};

class FakeKwyServer {
 public:
  explicit FakeKwyServer(std::string password = {}) : password_(std::move(password)) {}
  ~FakeKwyServer() { Stop(); }
  FakeKwyServer(const FakeKwyServer&) = delete;
  FakeKwyServer& operator=(const FakeKwyServer&) = delete;

  bool Start();
  void Stop();
  uint16_t port() const { return port_; }  // host order
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  void SetVerdict(uint16_t verdict) { verdict_ = verdict; }
  // One action per datagram in arrival order; after the script every datagram is answered
  // with the default action.
  void Script(std::vector<Action> actions);
  void SetDefault(Action action);

  std::vector<Received> received();
  size_t count();
  // Waits at most timeout_ms for n datagrams.
  bool WaitForCount(size_t n, int timeout_ms);

 private:
  struct Pending {
    std::vector<uint8_t> bytes;
    uint32_t address;
    uint16_t port;
    int64_t due_ms;
    bool other_port;
  };
  void Run();
  void Handle(const uint8_t* data, size_t size, uint32_t address, uint16_t port);
  void Sign(std::vector<uint8_t>& datagram) const;
  bool Verify(const uint8_t* data, size_t size) const;

  std::string password_;
  int socket_ = -1;
  int other_socket_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint16_t> verdict_{0x0164};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Action> script_;
  Action default_;
  std::vector<Received> received_;
  std::vector<Pending> pending_;
};

}  // namespace kwy_test
