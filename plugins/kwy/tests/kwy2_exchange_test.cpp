// The version-2 client against fake servers on 127.0.0.1: eight queries in flight, replies in
// their records, retransmission passes, replies that must be refused, the statistics in the
// map, and two processes sharing it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/tests/temp_dir.h"
#include "plugins/kwy/kwy2_client.h"
#include "plugins/kwy/kwy2_configure.h"
#include "plugins/kwy/kwy2_map.h"
#include "plugins/kwy/tests/children.h"
#include "plugins/kwy/tests/kwy2_test_support.h"
#include "tests/support/kwy/fake_kwy2_server.h"

namespace {

using kwy::Kwy2Map;
using kwy_test::Action2;
using kwy_test::FakeKwy2Server;
using kwy_test::HashSet;
using kwy_test::Reply2;

constexpr uint8_t kRetransmit = 1;

class Kwy2ExchangeTest : public ::testing::Test {
 protected:
  void Configure(const std::vector<FakeKwy2Server*>& servers) {
    std::string text = "Kwy2SenderID 777\nKwy2SenderPsw secret\n";
    for (FakeKwy2Server* s : servers) text += "Kwy2Server " + s->endpoint() + "\n";
    ASSERT_EQ(static_cast<int32_t>(servers.size()),
              kwy::ConfigureKwy2FromText(nullptr, text.data(), static_cast<int32_t>(text.size()),
                                         path_.c_str()));
  }
  void Open() {
    state_ = kwy_test::NewState(path_);
    ASSERT_EQ(0, kwy::Kwy2Init(state_.get())) << state_->error;
  }
  void TearDown() override {
    if (state_) kwy::Kwy2Close(state_.get());
  }
  // A query of one entry whose major set holds three hashes from `first`; value tags it.
  int32_t Send(uint32_t first, uint8_t flags = 0, uint32_t value = 0) {
    const Kwy2QueryEntry entry{HashSet({first, first + 1, first + 2}, 0, 0, value,
                                       static_cast<uint16_t>(first)),
                               HashSet({})};
    return kwy::Kwy2SendQuery(state_.get(), flags, &entry, 1, nullptr);
  }
  int32_t Receive(int32_t timeout_ms) {
    return kwy::Kwy2ReceiveReply(state_.get(), replies_.data(), static_cast<int32_t>(replies_.size()),
                                 timeout_ms);
  }
  // Sendings look 4 s old: the first window is over at once.
  void Backdate() {
    for (int i = 0; i < state_->in_flight; ++i) state_->slots[i].sent_seconds -= 4;
  }
  Kwy2Map Map() { return kwy_test::ReadMap2(path_); }

  TempDir dir_;
  std::u16string path_ = dir_.Wide("kwy2.map");
  std::unique_ptr<Kwy2Client> state_;
  std::vector<Kwy2Reply> replies_ = std::vector<Kwy2Reply>(8);
};

TEST_F(Kwy2ExchangeTest, EightQueriesInFlightAndTheirReplies) {
  FakeKwy2Server server("secret");
  ASSERT_TRUE(server.Start());
  Configure({&server});
  Open();
  const uint32_t sequence = Map().sequence;
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(i + 1, Send(100 * (i + 1), 0, static_cast<uint32_t>(i + 1))) << state_->error;
  }
  EXPECT_EQ(-1, Send(5));
  EXPECT_STREQ("queries number limit has been reached", state_->error);
  ASSERT_EQ(8, Receive(3000)) << state_->error;
  EXPECT_EQ(0, state_->in_flight);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const Kwy2Reply& r = replies_[i];
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(100 * (i + 1), r.request_id);
    EXPECT_EQ(static_cast<uint32_t>(i + 1), r.results[0].w2);
    EXPECT_EQ(2, r.hashes[0].n);
    EXPECT_EQ(static_cast<uint32_t>(100 * (i + 1)), ntohl(r.hashes[0].hashes[0]));
  }
  const auto got = server.received();
  ASSERT_EQ(8u, got.size());
  std::set<uint32_t> sequences;
  for (const auto& p : got) {
    EXPECT_TRUE(p.trailer_ok);
    EXPECT_EQ(state_->client_id, p.client_id);
    EXPECT_EQ(0, p.retransmission);
    sequences.insert(p.sequence);
  }
  EXPECT_EQ(8u, sequences.size());
  EXPECT_EQ(sequence, *sequences.begin());
  EXPECT_EQ(sequence + 7, *sequences.rbegin());
  const Kwy2Map m = Map();
  EXPECT_EQ(sequence + 8, m.sequence);
  EXPECT_EQ(0, m.current);
  EXPECT_EQ(8u, m.servers[0].sent);
  EXPECT_EQ(8u, m.servers[0].replies);
  EXPECT_EQ(0u, m.servers[0].retransmissions);
  EXPECT_EQ(0u, m.servers[0].no_replies);
  EXPECT_LT(m.servers[0].round_trip_us, kwy::kNoReplyRoundTripUs);

  // An error status comes back negated; nothing in flight receives nothing.
  server.SetStatus(130);
  ASSERT_EQ(1, Send(1));
  ASSERT_EQ(1, Receive(3000));
  EXPECT_EQ(-130, replies_[0].status);
  EXPECT_EQ(0, Receive(10));
}

TEST_F(Kwy2ExchangeTest, ASilentServerSeesTwoRetransmissionsAtMost) {
  FakeKwy2Server server("secret");
  ASSERT_TRUE(server.Start());
  server.SetDefault({Reply2::kSilent});
  Configure({&server});
  Open();
  ASSERT_EQ(1, Send(10, kRetransmit));
  ASSERT_EQ(2, Send(20, 0));  // not marked for retransmission
  ASSERT_EQ(3, Send(30, kRetransmit));
  Backdate();
  EXPECT_EQ(0, Receive(12000));
  ASSERT_TRUE(server.WaitForCount(7, 1000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto got = server.received();
  ASSERT_EQ(7u, got.size());
  std::map<uint32_t, std::vector<const kwy_test::Received2*>> by_sequence;
  for (const auto& p : got) by_sequence[p.sequence].push_back(&p);
  std::set<std::vector<uint8_t>> trailers;
  for (const auto& [sequence, sendings] : by_sequence) {
    SCOPED_TRACE(sequence);
    const bool marked = sendings[0]->flags == kRetransmit;
    ASSERT_EQ(marked ? 3u : 1u, sendings.size());
    for (size_t k = 0; k < sendings.size(); ++k) {
      EXPECT_EQ(k, sendings[k]->retransmission);
      EXPECT_TRUE(sendings[k]->trailer_ok);
      trailers.insert(std::vector<uint8_t>(sendings[k]->bytes.end() - 16, sendings[k]->bytes.end()));
    }
  }
  EXPECT_EQ(7u, trailers.size());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(0, replies_[i].status);
  const Kwy2Map m = Map();
  EXPECT_EQ(3u, m.servers[0].sent);
  EXPECT_EQ(0u, m.servers[0].replies);
  EXPECT_EQ(4u, m.servers[0].retransmissions);
  EXPECT_EQ(3u, m.servers[0].no_replies);
  EXPECT_EQ(kwy::kNoReplyRoundTripUs, m.servers[0].round_trip_us);
}

TEST_F(Kwy2ExchangeTest, AnAnsweredRetransmissionCountsFromItsOwnSending) {
  FakeKwy2Server server("secret");
  ASSERT_TRUE(server.Start());
  server.Script({{Reply2::kSilent}});
  Configure({&server});
  Open();
  ASSERT_EQ(1, Send(10, kRetransmit));
  Backdate();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(1, Receive(12000)) << state_->error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(2, replies_[0].status);  // the first retransmission's count + 1
  const Kwy2Map m = Map();
  EXPECT_EQ(1u, m.servers[0].replies);
  EXPECT_EQ(1u, m.servers[0].retransmissions);
  EXPECT_EQ(0u, m.servers[0].no_replies);
  EXPECT_LT(m.servers[0].round_trip_us, 2000000u);  // not from the backdated first sending
}

TEST_F(Kwy2ExchangeTest, TheFirstWindowFollowsTheTimeOut) {
  FakeKwy2Server server("secret");
  ASSERT_TRUE(server.Start());
  server.SetDefault({Reply2::kLate, 4000});
  Configure({&server});
  Open();
  // 7000 ms right after sending: one window, no retransmission.
  ASSERT_EQ(1, Send(10, kRetransmit));
  ASSERT_EQ(1, Receive(7000)) << state_->error;
  EXPECT_EQ(1, replies_[0].status);
  EXPECT_EQ(1u, server.count());
  // 9000 ms: the first window is 3500 ms, and the query goes out again before its reply.
  ASSERT_EQ(1, Send(20, kRetransmit));
  ASSERT_EQ(1, Receive(9000)) << state_->error;
  EXPECT_EQ(1, replies_[0].status);
  const auto got = server.received();
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(1, got[2].retransmission);
}

TEST_F(Kwy2ExchangeTest, ASecondReplyOverwritesTheFirst) {
  FakeKwy2Server server("secret");
  ASSERT_TRUE(server.Start());
  server.Script({{Reply2::kTwice}, {Reply2::kLate, 300}});
  Configure({&server});
  Open();
  ASSERT_EQ(1, Send(10));
  ASSERT_EQ(2, Send(20));
  ASSERT_EQ(2, Receive(3000)) << state_->error;
  EXPECT_EQ(0x55550001u, replies_[0].results[0].w5);
  EXPECT_EQ(0x55550000u, replies_[1].results[0].w5);
  EXPECT_EQ(3u, Map().servers[0].replies);
}

TEST_F(Kwy2ExchangeTest, RefusedRepliesLeaveTheQueryUnanswered) {
  FakeKwy2Server server("secret");
  ASSERT_TRUE(server.Start());
  Configure({&server});
  Open();
  struct Case {
    const char* why;
    Reply2 reply;
    int32_t received;
    const char* error;  // its start
  };
  const Case cases[] = {
      {"from another port", Reply2::kOtherPort, 0, "reply matches no query"},
      {"another client id", Reply2::kWrongClient, 0, "wrong client id"},
      {"another sequence number", Reply2::kWrongSequence, 0, "reply matches no query"},
      {"more sets than the query's", Reply2::kTooManySets, 0, "reply matches no query"},
      {"a bad trailer", Reply2::kBadTrailer, 0, "wrong reply trailer"},
      {"a wrong length field", Reply2::kWrongLength, 0, "reply length mismatch"},
      {"version 3", Reply2::kWrongVersion, 0, "wrong protocol version, 3"},
      {"n of 101 ends the call", Reply2::kTooManyHashes, -1, "too many hashes in result, set=0, nh=101"},
  };
  uint32_t no_replies = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    server.Script({{c.reply}});
    ASSERT_EQ(1, Send(10));
    EXPECT_EQ(c.received, Receive(300));
    EXPECT_EQ(0, std::string(state_->error).rfind(c.error, 0)) << state_->error;
    EXPECT_EQ(0, replies_[0].status);
    EXPECT_EQ(0, state_->in_flight);
    EXPECT_EQ(++no_replies, Map().servers[0].no_replies);
  }
}

TEST_F(Kwy2ExchangeTest, ADeadServerIsLeftForAnAnsweringOne) {
  FakeKwy2Server a("secret"), b("secret");
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  a.SetDefault({Reply2::kSilent});
  Configure({&a, &b});
  Open();
  ASSERT_EQ(1, Send(10));
  EXPECT_EQ(0, Receive(200));
  Kwy2Map m = Map();
  EXPECT_EQ(kwy::kNoReplyRoundTripUs, m.servers[0].round_trip_us);
  EXPECT_EQ(1u, m.servers[0].no_replies);
  ASSERT_EQ(1, Send(20));
  EXPECT_EQ(1, Receive(2000));
  m = Map();
  EXPECT_EQ(1, m.current);
  EXPECT_EQ(1u, m.servers[1].replies);
  EXPECT_LT(m.servers[1].round_trip_us, kwy::kNoReplyRoundTripUs);
  EXPECT_EQ(1u, a.count());
  EXPECT_EQ(1u, b.count());
}

TEST_F(Kwy2ExchangeTest, TwoProcessesShareOneMap) {
  FakeKwy2Server server("secret");
  ASSERT_TRUE(server.Start());
  Configure({&server});
  const uint32_t sequence = Map().sequence;
  constexpr int kBatches = 20;
  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      {
        auto state = kwy_test::NewState(path_);
        if (kwy::Kwy2Init(state.get()) != 0) ::_exit(100);
        std::vector<Kwy2Reply> replies(8);
        for (int batch = 0; batch < kBatches; ++batch) {
          for (int q = 0; q < 4; ++q) {
            const Kwy2QueryEntry entry{HashSet({1, 2, 3}), HashSet({})};
            if (kwy::Kwy2SendQuery(state.get(), 0, &entry, 1, nullptr) != q + 1) ++failures;
          }
          if (kwy::Kwy2ReceiveReply(state.get(), replies.data(), 8, 3000) != 4) ++failures;
        }
        kwy::Kwy2Close(state.get());
      }
      ::_exit(failures > 99 ? 99 : failures);
    }
    children.push_back(pid);
  }
  kwy_test::ExpectChildrenSucceed(children, std::chrono::seconds(60));
  constexpr uint32_t kQueries = 2 * kBatches * 4;
  ASSERT_TRUE(server.WaitForCount(kQueries, 2000));
  std::set<uint32_t> sequences;
  for (const auto& p : server.received()) sequences.insert(p.sequence);
  EXPECT_EQ(kQueries, sequences.size());
  const Kwy2Map m = Map();
  EXPECT_EQ(sequence + kQueries, m.sequence);
  EXPECT_EQ(kQueries, m.servers[0].sent);
  EXPECT_EQ(kQueries, m.servers[0].replies);
  EXPECT_EQ(0u, m.servers[0].no_replies);
}

}  // namespace
