// A version-2 hash-lookup server for tests, on 127.0.0.1 at a free port, in a thread of the
// test. It checks each packet's trailer with its password (or the packet's first 16 bytes
// when it has none), records every packet, and answers each set of a query with a result
// (derived from the set, or scripted) and a status; per packet a script can make it misbehave.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/kwy/fake_udp_server.h"

namespace kwy_test {

enum class Reply2 {
  kAnswer,
  kSilent,
  kTwice,          // a second reply follows, its w5 one higher
  kLate,           // after delay_ms
  kWrongLength,    // the length field one more than the packet
  kWrongVersion,   // version 3
  kWrongClient,
  kWrongSequence,
  kTooManySets,    // one result set more than the query's sets
  kBadTrailer,
  kTooManyHashes,  // the first result claims 101 hashes and carries them
  kOtherPort,      // from a second socket
};

struct Action2 {
  Reply2 reply = Reply2::kAnswer;
  int delay_ms = 0;
  int status = -1;  // the reply's status byte; -1 the server's
};

// One result set of a reply, in host order.
struct ScriptedResult {
  uint8_t b = 0;
  uint16_t c = 0;
  uint32_t w1 = 0, w2 = 0, w3 = 0, w4 = 0;
  uint16_t h1 = 0, h2 = 0, h3 = 0;
  uint8_t x1 = 0, x2 = 0;
  uint32_t w5 = 0;
  std::vector<uint32_t> hashes;  // sent when bit 1 of w3 is set; count in the set header
};

struct QuerySet {
  uint8_t count = 0;
  uint8_t flags = 0;
  uint16_t id = 0;
  uint32_t value = 0;
  std::vector<uint32_t> hashes;
};

struct Received2 {
  std::vector<uint8_t> bytes;
  bool trailer_ok = false;
  uint8_t retransmission = 0;
  uint32_t sequence = 0;
  uint32_t client_id = 0;
  uint8_t flags = 0;
  std::vector<QuerySet> sets;
  uint16_t from_port = 0;  // host order
};

// The trailer of the packet's first length bytes.
void Kwy2TestTrailer(const std::string& password, const uint8_t* packet, size_t length,
                     uint8_t out[16]);
// Rewrites the length field and the trailer.
void SealKwy2Packet(std::vector<uint8_t>& packet, const std::string& password);
std::vector<QuerySet> Kwy2QuerySets(const std::vector<uint8_t>& query);
// The result the server gives for set i of a query unless told otherwise: the set's first
// `echo` hashes (w3 = 2) or none (w3 = 0) when echo is negative.
ScriptedResult DerivedResult(const QuerySet& set, int i, int echo);
// A signed reply to the query with one result per given result.
std::vector<uint8_t> BuildKwy2Reply(const std::vector<uint8_t>& query, uint8_t status,
                                    const std::vector<ScriptedResult>& results,
                                    const std::string& password);

class FakeKwy2Server : public FakeUdpServer<Action2, Received2> {
 public:
  explicit FakeKwy2Server(std::string password = {}) : password_(std::move(password)) {}
  ~FakeKwy2Server() override { Stop(); }

  void SetStatus(uint8_t status) { status_ = status; }
  // Hashes echoed per result; negative: results without hashes.
  void SetEcho(int echo) { echo_ = echo; }
  // Results for the sets in order; sets beyond them get the derived result.
  void SetResults(std::vector<ScriptedResult> results);

 private:
  void Handle(const uint8_t* data, size_t size, uint32_t address, uint16_t port) override;

  std::string password_;
  std::atomic<uint8_t> status_{0};
  std::atomic<int> echo_{2};
  std::vector<ScriptedResult> results_;
};

}  // namespace kwy_test
