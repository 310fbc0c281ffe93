// A version-1 hash-lookup server for tests, on 127.0.0.1 at a free port, in a thread of the
// test. It checks each datagram's signature with its password (or the datagram's own header
// when it has none), records every datagram, and answers operation + 127 with the echoed
// exchange header and the scripted verdict; per datagram a script can make it misbehave.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/kwy/fake_udp_server.h"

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

class FakeKwyServer : public FakeUdpServer<Action, Received> {
 public:
  explicit FakeKwyServer(std::string password = {}) : password_(std::move(password)) {}
  ~FakeKwyServer() override { Stop(); }

  void SetVerdict(uint16_t verdict) { verdict_ = verdict; }

 private:
  void Handle(const uint8_t* data, size_t size, uint32_t address, uint16_t port) override;
  void Sign(std::vector<uint8_t>& datagram) const;
  bool Verify(const uint8_t* data, size_t size) const;

  std::string password_;
  std::atomic<uint16_t> verdict_{0x0164};
};

}  // namespace kwy_test
