// The version-1 client against the fake server on 127.0.0.1: datagrams equal to the goldens of
// an independent encoder, retransmissions, replies that must be ignored, server choice and
// probing, bad input, and two processes sharing one map.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/core/memory.h"
#include "foundation/platform/datagram.h"
#include "foundation/tests/log_capture.h"
#include "foundation/tests/temp_dir.h"
#include "plugins/kwy/kwy_client.h"
#include "plugins/kwy/kwy_configure.h"
#include "plugins/kwy/kwy_datagram.h"
#include "plugins/kwy/kwy_map.h"
#include "plugins/kwy/tests/children.h"
#include "plugins/kwy/tests/kwy_test_support.h"
#include "tests/support/kwy/fake_kwy_server.h"

namespace {

using kwy::KwyClientImpl;
using kwy::KwyMap;
using kwy_test::Action;
using kwy_test::FakeKwyServer;
using kwy_test::Reply;

constexpr kwy::KwyClientIdentity kIdentity{0x01020304, 0x0A0B0C0D};

std::vector<KwyChecksum> Records() {
  std::vector<KwyChecksum> records(3);
  for (int t = 1; t <= 3; ++t) {
    records[t - 1].type = static_cast<uint8_t>(t);
    for (int j = 0; j < 16; ++j) records[t - 1].hash[j] = static_cast<uint8_t>(t * 16 + j);
  }
  return records;
}

std::map<std::string, std::vector<uint8_t>> Goldens() {
  return kwy_test::ReadGoldens(KWY_TEST_DATA_DIR "/golden_datagrams.txt");
}

// Waits that end on events: the bound only stops a test whose event never comes.
constexpr int kEventBoundMs = 10000;

// A clock the test moves. The plan says, wait by wait, whether the client's socket gets a
// datagram: such a wait blocks until it is there, with no time passing; any other wait ends at
// once with the clock at its end (a datagram that arrives all the same is handed over). Past
// the plan no datagram is expected.
class PlannedTiming final : public kwy::ExchangeTiming {
 public:
  explicit PlannedTiming(std::vector<bool> plan = {}) : plan_(std::move(plan)) {}
  std::chrono::steady_clock::time_point Now() override {
    return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(now_ms_);
  }
  int WaitReadable(int socket, int64_t timeout_ms) override {
    const bool expected = next_ < plan_.size() && plan_[next_];
    ++next_;
    if (expected) return zaq::os::WaitReadable(socket, kEventBoundMs);
    const int ready = zaq::os::WaitReadable(socket, 0);
    if (ready == 0) now_ms_ += timeout_ms;
    return ready;
  }
  int WaitWritable(int socket, int64_t) override { return zaq::os::WaitWritable(socket, kEventBoundMs); }

 private:
  std::vector<bool> plan_;
  size_t next_ = 0;
  int64_t now_ms_ = 1000000;
};

class KwyClientTest : public ::testing::Test {
 protected:
  void Configure(const std::string& text) {
    std::string error;
    ASSERT_EQ(1, kwy::ConfigureFromText(resolver_.callbacks(), text.data(), text.size(),
                                        path_.c_str(), &error))
        << error;
  }
  // Servers of the fake servers given, all on 127.0.0.1, and the mode.
  void ConfigureServers(const std::vector<FakeKwyServer*>& servers, const char* mode,
                        const std::string& extra = "") {
    std::string text = "KwySenderID 12345\nKwyThoroughness " + std::string(mode) + "\nKwyServers";
    for (FakeKwyServer* s : servers) text += " " + s->endpoint() + ":5";
    Configure(text + "\n" + extra);
  }
  std::unique_ptr<KwyClientImpl> Client(kwy::KwyClientIdentity identity = kIdentity) {
    auto client = std::make_unique<KwyClientImpl>(resolver_.callbacks(), ZAQDefaultAllocator(),
                                                  identity);
    EXPECT_TRUE(client->Open(path_.c_str())) << client->GetLastErrorText();
    return client;
  }
  template <typename F>
  void Edit(F f) {
    kwy::FileMapper mapper;
    ASSERT_TRUE(mapper.Open(path_.c_str())) << mapper.error();
    ASSERT_TRUE(mapper.Lock());
    f(*mapper.map());
    mapper.Unlock();
  }
  KwyMap Snapshot() {
    KwyMap copy{};
    Edit([&](KwyMap& m) { copy = m; });
    return copy;
  }
  // Server 0 current and measured, a probing pass just ended: queries go straight out.
  void Ready(int count = 1) {
    Edit([&](KwyMap& m) {
      m.current = 0;
      for (int i = 0; i < count; ++i) m.servers[i].round_trip_us = 1000;
      m.probe_pass_end = kwy::NowSeconds();
      m.sequence = 1000;
    });
  }

  LogCapture capture_;  // resolution failures are logged
  TempDir dir_;
  std::u16string path_ = dir_.Wide("kwy.map");
  kwy_test::TestResolver resolver_;
  std::vector<KwyChecksum> records_ = Records();
};

TEST(KwyClientIdTest, ProductOfTheNameTimesTheAddress) {
  EXPECT_EQ(0u, kwy::MakeClientId("", true, 5));
  EXPECT_EQ(0u, kwy::MakeClientId(nullptr, false, 0));
  EXPECT_EQ(319u * 97u, kwy::MakeClientId("a", false, 0));
  EXPECT_EQ(319u * 97u * 98u * 2u, kwy::MakeClientId("ab", true, 2));
  EXPECT_EQ(319u, kwy::MakeClientId("\xff", false, 0));  // -1, sign removed
}

TEST(KwyDatagramTest, ChecksumBlockAndSignature) {
  const auto records = Records();
  uint8_t block[512];
  ASSERT_EQ(4u + 48u, kwy::BuildChecksumBlock(records.data(), 3, false, 0, block, sizeof block));
  EXPECT_EQ(0, block[3]);
  EXPECT_EQ(0x10, block[4]);
  ASSERT_EQ(8u + 48u, kwy::BuildChecksumBlock(records.data(), 3, true, 0x0332, block, sizeof block));
  EXPECT_EQ(0x03, block[0]);
  EXPECT_EQ(0x32, block[1]);
  EXPECT_EQ(0x10, block[8]);
  ASSERT_EQ(2u + 2u + 32u, kwy::BuildChecksumBlock(records.data(), 2, true, 1, block, sizeof block));
  EXPECT_EQ(0u, kwy::BuildChecksumBlock(records.data(), 3, false, 0, block, 51));

  // Goldens of the other encoder, attempt 1, sequence 1000.
  const auto goldens = Goldens();
  ASSERT_EQ(12u, goldens.size());
  kwy::DatagramHeader header;
  const uint8_t sender[] = {0, 0, 0x30, 0x39};
  std::memcpy(header.sender_id, sender, 4);
  header.weight = 5;
  header.sequence = 1000;
  header.process_id = kIdentity.process_id;
  header.client_id = kIdentity.client_id;
  header.attempt = 1;
  header.operation = kwy::kOpQuery;
  const size_t size = kwy::BuildChecksumBlock(records.data(), 3, false, 0, block, sizeof block);
  char password[32] = "secret";
  uint8_t out[512];
  const size_t length = kwy::BuildDatagram(header, block, size, kwy::PasswordKey(password), out);
  EXPECT_EQ(goldens.at("query-psw"), std::vector<uint8_t>(out, out + length));
  char empty[32] = "";
  const size_t plain = kwy::BuildDatagram(header, block, size, kwy::PasswordKey(empty), out);
  EXPECT_EQ(goldens.at("query"), std::vector<uint8_t>(out, out + plain));

  kwy::ParsedDatagram parsed;
  EXPECT_TRUE(kwy::ParseDatagram(out, plain, nullptr, &parsed));
  EXPECT_EQ(1000u, parsed.header.sequence);
  EXPECT_EQ(size, parsed.payload_size);
  EXPECT_FALSE(kwy::ParseDatagram(out, plain, kwy::PasswordKey(password), &parsed));
  EXPECT_FALSE(kwy::ParseDatagram(out, plain - 1, nullptr, &parsed));  // length field
  out[30] ^= 1;
  EXPECT_FALSE(kwy::ParseDatagram(out, plain, nullptr, &parsed));
  uint8_t big[600] = {};
  EXPECT_EQ(0u, kwy::BuildDatagram(header, big, kwy::kMaxPayload + 1, nullptr, out));
}

// Each operation once, with and without a password: the server sees the golden bytes.
TEST_F(KwyClientTest, EveryOperationSendsTheGoldenDatagram) {
  const auto goldens = Goldens();
  resolver_.Add("localhost", "127.0.0.1");
  for (const std::string password : {"", "secret"}) {
    SCOPED_TRACE(password);
    const std::string suffix = password.empty() ? "" : "-psw";
    FakeKwyServer server(password);
    ASSERT_TRUE(server.Start());
    server.SetVerdict(0x0332);
    Configure("KwySenderID 12345\nKwySenderPsw " + password + "\nKwyServers " + server.endpoint() +
              ":5 localhost:" + std::to_string(server.port()) + ":5\n");
    auto client = Client();
    auto last = [&] {
      EXPECT_TRUE(server.WaitForCount(1, 2000));
      const auto got = server.received();
      EXPECT_TRUE(got.back().signature_ok);
      return got.back().bytes;
    };
    uint16_t word = 0;
    Ready(2);
    EXPECT_EQ(1, client->SendQuery(records_.data(), 3, &word, 2000)) << client->GetLastErrorText();
    EXPECT_EQ(0x0332, word);
    EXPECT_EQ(goldens.at("query" + suffix), last());

    Ready(2);
    word = 0x0332;
    server.SetVerdict(0x0264);
    EXPECT_EQ(1, client->SendReport(records_.data(), 3, &word, 2000));
    EXPECT_EQ(0x0264, word);  // the reply's word is written back
    EXPECT_EQ(goldens.at("report" + suffix), last());

    Ready(2);
    EXPECT_EQ(1, client->SendQueryPacked(records_.data(), 3, &word, 2000));
    EXPECT_EQ(goldens.at("packed" + suffix), last());

    Ready(2);
    EXPECT_EQ(1, client->PingServer("127.0.0.1", htons(server.port()), 2000));
    EXPECT_EQ(goldens.at("ping" + suffix), last());

    Ready(2);
    const size_t before = server.count();
    const uint32_t notifications = Snapshot().notifications;
    word = 0x0250;
    EXPECT_EQ(-21, client->SendNotify(records_.data(), 3, &word, 2000));
    EXPECT_STREQ("response not foreseen for this operation", client->GetLastErrorText());
    EXPECT_TRUE(server.WaitForCount(before + 1, 2000));
    EXPECT_EQ(goldens.at("notify" + suffix), last());

    Ready(2);
    Edit([](KwyMap& m) {
      m.servers[0].first_exchange = 1700000000;
      m.servers[0].requests = 7;
      m.servers[0].retransmissions = 1;
      m.servers[1].first_exchange = 1700000100;
      m.servers[1].requests = 8;
      m.servers[1].retransmissions = 2;
    });
    EXPECT_EQ(-21, client->SendVersion(21720, 2000));
    EXPECT_TRUE(server.WaitForCount(before + 2, 2000));
    EXPECT_EQ(goldens.at("version" + suffix), last());
    EXPECT_EQ(notifications + 2, Snapshot().notifications);
    // Notifications await nothing and count no request.
    EXPECT_EQ(7u, Snapshot().servers[0].requests);
    server.Stop();
  }
}

TEST_F(KwyClientTest, AttemptsFollowTheMode) {
  FakeKwyServer server;
  ASSERT_TRUE(server.Start());
  server.SetDefault({Reply::kSilent});
  struct Case {
    const char* mode;
    size_t attempts;
  };
  for (const Case& c : {Case{"MEDIUM", 3}, Case{"HIGH", 3}, Case{"LOW", 1}}) {
    SCOPED_TRACE(c.mode);
    ConfigureServers({&server}, c.mode);
    Ready();
    auto client = Client();
    PlannedTiming timing;  // every attempt runs to its end
    client->SetTiming(&timing);
    const size_t before = server.count();
    const KwyMap old = Snapshot();
    uint16_t word = 0;
    EXPECT_EQ(0, client->SendQuery(records_.data(), 3, &word, 350));
    ASSERT_TRUE(server.WaitForCount(before + c.attempts, kEventBoundMs));
    const auto got = server.received();
    ASSERT_EQ(before + c.attempts, got.size());
    for (size_t k = 0; k < c.attempts; ++k) {
      EXPECT_EQ(k + 1, got[before + k].attempt);
      EXPECT_EQ(got[before].sequence, got[before + k].sequence);
    }
    const KwyMap m = Snapshot();
    EXPECT_EQ(kwy::kDeadRoundTripUs, m.servers[0].round_trip_us);  // no answer: dead
    // The counters went on from their values before the reconfiguration.
    EXPECT_EQ(old.servers[0].timeouts + c.attempts, m.servers[0].timeouts);
    EXPECT_EQ(old.servers[0].retransmissions + c.attempts - 1, m.servers[0].retransmissions);
    EXPECT_EQ(old.servers[0].requests + c.attempts, m.servers[0].requests);
    EXPECT_EQ(c.attempts, client->counters().timeouts);
    EXPECT_EQ(1001u, static_cast<uint32_t>(m.sequence));
  }
}

TEST_F(KwyClientTest, LateReplyToTheFirstAttemptCounts) {
  FakeKwyServer server;
  ASSERT_TRUE(server.Start());
  server.Script({{Reply::kLate, 250}, {Reply::kSilent}, {Reply::kSilent}});
  ConfigureServers({&server}, "MEDIUM");
  Ready();
  auto client = Client();
  uint16_t word = 0;
  // g = 200 ms: the reply comes during the second attempt (200 to 600 ms).
  EXPECT_EQ(1, client->SendQuery(records_.data(), 3, &word, 1400));
  EXPECT_EQ(0x0164, word);
  EXPECT_EQ(2u, server.count());
  const KwyMap m = Snapshot();
  EXPECT_GE(m.servers[0].round_trip_us, 250000u);  // from the first attempt's sending
  EXPECT_LT(m.servers[0].round_trip_us, kwy::kDeadRoundTripUs);
  EXPECT_EQ(1u, m.servers[0].measurements);
  EXPECT_EQ(1u, m.servers[0].retransmissions);
}

TEST_F(KwyClientTest, RepliesThatDoNotMatchAreIgnoredAndCounted) {
  struct Case {
    Reply reply;
    int32_t result;
    uint32_t mismatches;
    const char* text;
    std::vector<bool> plan;  // the waits that get a datagram
  };
  // An ignored reply leaves the first attempt to run to its end; the second is answered.
  const std::vector<bool> ignored = {true, false, true};
  const Case cases[] = {
      {Reply::kBadSignature, 1, 1, "broken packet, size=42", ignored},
      {Reply::kWrongSequence, 1, 1, "", ignored},
      {Reply::kWrongProcess, 1, 1, "", ignored},
      {Reply::kWrongClient, 1, 1, "", ignored},
      {Reply::kOtherPort, 1, 1, "", ignored},
      {Reply::kOtherOperation, -2, 0, "response operation mismatch", {true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reply));
    FakeKwyServer server("secret");
    ASSERT_TRUE(server.Start());
    server.Script({{c.reply}});
    ConfigureServers({&server}, "MEDIUM", "KwySenderPsw secret\n");
    Ready();
    auto client = Client();
    PlannedTiming timing(c.plan);
    client->SetTiming(&timing);
    uint16_t word = 0;
    EXPECT_EQ(c.result, client->SendQuery(records_.data(), 3, &word, 1400));
    EXPECT_STREQ(c.text, client->GetLastErrorText());
    const KwyMap m = Snapshot();
    EXPECT_EQ(c.mismatches, m.servers[0].mismatches);
    EXPECT_EQ(c.mismatches, client->counters().mismatched);
    // The ignored reply left the first attempt to its end; the second one was answered.
    EXPECT_EQ(c.result == 1 ? 2u : 1u, server.count());
  }
}

TEST_F(KwyClientTest, SlowCurrentServerYieldsToTheFastest) {
  FakeKwyServer a, b;
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  ConfigureServers({&a, &b}, "MEDIUM");
  for (uint32_t current_rtt : {4600000u, kwy::kDeadRoundTripUs}) {
    SCOPED_TRACE(current_rtt);
    Edit([&](KwyMap& m) {
      m.current = 0;
      m.servers[0].round_trip_us = current_rtt;
      m.servers[1].round_trip_us = 3000;
      m.probe_pass_end = kwy::NowSeconds();
    });
    auto client = Client();
    const size_t before_a = a.count(), before_b = b.count();
    uint16_t word = 0;
    EXPECT_EQ(1, client->SendQuery(records_.data(), 3, &word, 2000));
    EXPECT_EQ(before_a, a.count());
    ASSERT_EQ(before_b + 1, b.count());
    EXPECT_EQ(2, b.received().back().operation);  // no probing first
    EXPECT_EQ(1, Snapshot().current);
  }
}

TEST_F(KwyClientTest, AllDeadStartsProbingAtServerZero) {
  struct Case {
    const char* mode;
    int32_t result;
    std::vector<uint8_t> ops_a, ops_b;
  };
  const Case cases[] = {
      {"MEDIUM", 1, {1, 2}, {}},   // ping, then the query in the same call
      {"LOW", -17, {1}, {}},       // the probe is the call
      {"HIGH", 1, {1, 2}, {1}},    // every server probed, the query to the faster
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    FakeKwyServer a, b;
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(b.Start());
    // b answers late, so a stays the faster one.
    b.SetDefault({Reply::kLate, 150});
    ConfigureServers({&a, &b}, c.mode);
    Edit([](KwyMap& m) {
      m.current = 1;
      m.servers[0].round_trip_us = kwy::kDeadRoundTripUs;
      m.servers[1].round_trip_us = kwy::kDeadRoundTripUs;
      m.probe_pass_end = kwy::NowSeconds();
    });
    auto client = Client();
    uint16_t word = 0;
    EXPECT_EQ(c.result, client->SendQuery(records_.data(), 3, &word, 2000))
        << client->GetLastErrorText();
    std::vector<uint8_t> ops_a, ops_b;
    for (const auto& r : a.received()) ops_a.push_back(r.operation);
    for (const auto& r : b.received()) ops_b.push_back(r.operation);
    EXPECT_EQ(c.ops_a, ops_a);
    EXPECT_EQ(c.ops_b, ops_b);
    const KwyMap m = Snapshot();
    EXPECT_EQ(0, m.current);
    EXPECT_LT(m.servers[0].round_trip_us, kwy::kDeadRoundTripUs);
    const bool pass_done = std::string(c.mode) == "HIGH";
    EXPECT_EQ(pass_done ? 0u : kwy::kFlagProbing, m.flags & kwy::kFlagProbing);
    EXPECT_EQ(pass_done ? -1 : 1, m.next_probe);
  }
}

// After the refresh period the servers are probed again, from the one after the current.
TEST_F(KwyClientTest, RefreshProbesTheNextServer) {
  FakeKwyServer a, b;
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  ConfigureServers({&a, &b}, "MEDIUM", "KwyRttUpdate 600\n");
  Edit([](KwyMap& m) {
    m.current = 0;
    m.servers[0].round_trip_us = 1;  // nothing measured is faster
    m.servers[1].round_trip_us = 2000;
    m.probe_pass_end = kwy::NowSeconds() - 601;
  });
  auto client = Client();
  uint16_t word = 0;
  EXPECT_EQ(1, client->SendQuery(records_.data(), 3, &word, 2000));
  ASSERT_EQ(1u, b.count());
  EXPECT_EQ(1, b.received()[0].operation);
  ASSERT_EQ(1u, a.count());
  EXPECT_EQ(2, a.received()[0].operation);
  const KwyMap m = Snapshot();
  EXPECT_EQ(0, m.current);
  EXPECT_EQ(kwy::kFlagProbing, m.flags);
  EXPECT_EQ(0, m.next_probe);
  EXPECT_EQ(1, m.probe_left);
  EXPECT_EQ(1u, m.servers[1].measurements);
}

TEST_F(KwyClientTest, FailedProbeMarksTheServerDead) {
  FakeKwyServer a;
  ASSERT_TRUE(a.Start());
  a.SetDefault({Reply::kSilent});
  ConfigureServers({&a}, "LOW");
  auto client = Client();
  uint16_t word = 0;
  EXPECT_EQ(0, client->SendQuery(records_.data(), 3, &word, 200));
  KwyMap m = Snapshot();
  EXPECT_EQ(kwy::kDeadRoundTripUs, m.servers[0].round_trip_us);
  EXPECT_EQ(-1, m.current);
  EXPECT_EQ(0u, m.flags & kwy::kFlagProbing);  // a pass over one server ends with it
  // The next call starts a new pass.
  EXPECT_EQ(0, client->SendQuery(records_.data(), 3, &word, 200));
  EXPECT_EQ(2u, a.count());
}

TEST_F(KwyClientTest, RefusedCalls) {
  FakeKwyServer server;
  ASSERT_TRUE(server.Start());
  ConfigureServers({&server}, "LOW");
  Ready();
  auto client = Client();
  uint16_t word = 0;
  std::vector<KwyChecksum> bad = records_;
  bad[1].type = 17;
  std::vector<KwyChecksum> many(28, records_[0]);
  uint16_t wrong_kind = 0x0501, too_high = 0x0265, notify_high = 0x0165;
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    int32_t result;
    const char* text;
  };
  const Case cases[] = {
      {"null records", [&] { return client->SendQuery(nullptr, 1, &word, 500); }, -1, "invalid pointer to checksums"},
      {"count 0", [&] { return client->SendQuery(records_.data(), 0, &word, 500); }, -14, "checksums not found"},
      {"type 17", [&] { return client->SendQuery(bad.data(), 3, &word, 500); }, -15, ""},
      {"28 records", [&] { return client->SendQuery(many.data(), 28, &word, 500); }, -1, "cannot pack checksums into the packet"},
      {"report kind 5", [&] { return client->SendReport(records_.data(), 3, &wrong_kind, 500); }, -13, "bad reported value, 1281"},
      {"report level 101", [&] { return client->SendReport(records_.data(), 3, &too_high, 500); }, -13, "bad reported value, 613"},
      {"notify level 101", [&] { return client->SendNotify(records_.data(), 3, &notify_high, 500); }, -13, "bad reported value, 357"},
      {"ping port 0", [&] { return client->PingServer("127.0.0.1", 0, 500); }, -5, "invalid host address"},
      {"ping unknown", [&] { return client->PingServer("other", htons(server.port()), 500); }, -12, "host not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, c.call());
    EXPECT_STREQ(c.text, client->GetLastErrorText());
  }
  EXPECT_EQ(0u, server.count());
  // 27 records fit 512 bytes.
  EXPECT_EQ(1, client->SendQuery(many.data(), 27, &word, 2000));
  EXPECT_EQ(500u, server.received().back().bytes.size());
}

TEST_F(KwyClientTest, MapStatesThatStopACall) {
  FakeKwyServer server;
  ASSERT_TRUE(server.Start());
  uint16_t word = 0, value = 0x0250;
  {
    auto client = Client();  // a new, empty map
    EXPECT_EQ(-3, client->SendQuery(records_.data(), 3, &word, 500));
    EXPECT_STREQ("invalid map file", client->GetLastErrorText());
    EXPECT_EQ(-3, client->SendVersion(21720, 500));
  }
  Edit([](KwyMap& m) {
    kwy::ResetMap(&m, 0);
    m.server_count = 200;  // written by another process, beyond the records
  });
  {
    auto client = Client();
    EXPECT_EQ(-3, client->SendQuery(records_.data(), 3, &word, 500));
    EXPECT_STREQ("invalid map file", client->GetLastErrorText());
  }
  Edit([](KwyMap& m) { kwy::ResetMap(&m, 0); });
  {
    auto client = Client();
    EXPECT_EQ(-4, client->SendQuery(records_.data(), 3, &word, 500));
    EXPECT_STREQ("KWY servers not found", client->GetLastErrorText());
    EXPECT_EQ(-4, client->SendVersion(21720, 500));
  }
  ConfigureServers({&server}, "OFF");
  {
    auto client = Client();
    EXPECT_EQ(-16, client->SendQuery(records_.data(), 3, &word, 500));
    EXPECT_STREQ("service turned off", client->GetLastErrorText());
  }
  ConfigureServers({&server}, "LOW");
  {
    auto client = Client();
    // No current server: the notification is not sent.
    EXPECT_EQ(-5, client->SendNotify(records_.data(), 3, &value, 500));
    EXPECT_STREQ("invalid server address", client->GetLastErrorText());
  }
  Configure("KwyServers unresolved.test:7000\n");
  {
    auto client = Client();
    EXPECT_EQ(-19, client->PingServer("UNRESOLVED.test", htons(7000), 500));
    EXPECT_STREQ("host not resolved", client->GetLastErrorText());
    Edit([](KwyMap& m) { m.servers[0].round_trip_us = kwy::kDeadRoundTripUs; m.current = 0; m.probe_pass_end = kwy::NowSeconds(); m.flags = 0; });
  }
  EXPECT_EQ(0u, server.count());
  // A name resolved at the ping is kept in the map.
  resolver_.Add("late.test", "127.0.0.1");
  Configure("KwyServers late.test:" + std::to_string(server.port()) + "\n");
  Edit([](KwyMap& m) { m.servers[0].address = 0; });
  auto client = Client();
  EXPECT_EQ(1, client->PingServer("late.test", htons(server.port()), 2000));
  EXPECT_EQ(htonl(0x7F000001), Snapshot().servers[0].address);
  EXPECT_EQ(12000u, resolver_.last_timeout());
}

// In mode AUTO the exchange rate of the last period of 900 s or more sets the client's mode.
TEST_F(KwyClientTest, AutomaticModeFollowsTheExchangeRate) {
  FakeKwyServer server;
  ASSERT_TRUE(server.Start());
  ConfigureServers({&server}, "AUTO");
  struct Case {
    uint32_t period;       // seconds since the period started
    uint32_t exchanges;    // counted before this one
    uint8_t mode;
    uint32_t counter_after;
  };
  const Case cases[] = {
      {1000, 999, kwy::kModeHigh, 0},      // 1 a second
      {1000, 1999, kwy::kModeMedium, 0},   // 2
      {1000, 49999, kwy::kModeMedium, 0},  // 50
      {1000, 50999, kwy::kModeLow, 0},     // 51
      {100, 5000, kwy::kModeLow, 5001},    // the period goes on: the client keeps LOW
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exchanges);
    Ready();
    Edit([&](KwyMap& m) {
      m.auto_period_start = kwy::NowSeconds() - c.period;
      m.auto_exchanges = c.exchanges;
    });
    auto client = Client();
    uint16_t word = 0;
    EXPECT_EQ(1, client->SendQuery(records_.data(), 3, &word, 2000));
    EXPECT_EQ(c.mode, client->mode());
    const KwyMap m = Snapshot();
    EXPECT_EQ(c.counter_after, m.auto_exchanges);
    EXPECT_EQ(kwy::kModeAuto, m.mode);
  }
}

// Two processes exchange through one map while a third reconfigures it.
TEST_F(KwyClientTest, ProcessesShareSequenceAndCounters) {
  FakeKwyServer server;
  ASSERT_TRUE(server.Start());
  const std::string text = "KwyThoroughness LOW\nKwyServers " + server.endpoint() + "\n";
  Configure(text);
  Ready();
  constexpr int kExchanges = 500;
  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      {
        KwyClientImpl client(resolver_.callbacks(), ZAQDefaultAllocator(),
                             {static_cast<uint32_t>(::getpid()), 7});
        if (!client.Open(path_.c_str())) ::_exit(100);
        uint16_t word = 0;
        for (int i = 0; i < kExchanges; ++i) {
          if (client.SendQuery(records_.data(), 3, &word, 3000) != 1) ++failures;
        }
      }
      ::_exit(failures > 99 ? 99 : failures);
    }
    children.push_back(pid);
  }
  for (int i = 0; i < 5; ++i) {
    Configure(text);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kwy_test::ExpectChildrenSucceed(children, std::chrono::seconds(120));
  ASSERT_TRUE(server.WaitForCount(2 * kExchanges, 2000));
  std::set<uint32_t> sequences;
  for (const auto& r : server.received()) sequences.insert(r.sequence);
  EXPECT_EQ(2u * kExchanges, sequences.size());
  const KwyMap m = Snapshot();
  EXPECT_EQ(2u * kExchanges, m.servers[0].requests);
  EXPECT_EQ(2u * kExchanges, m.servers[0].measurements);
  EXPECT_GT(m.servers[0].round_trip_us, 0u);
  EXPECT_EQ(1000u + 2 * kExchanges, static_cast<uint32_t>(m.sequence));
}

}  // namespace
