// The default resolver record through the loader, against the in-tree server.
#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "plugins/hostseek/tests/dns_message.h"
#include "plugins/hostseek/tests/hostseek_fixture.h"
#include "zaq/errors.h"

namespace {

using namespace hostseek_test;
using dns_test::Action;
using dns_test::Script;

Script Answer(std::vector<dns_test::Record> records) {
  Script s;
  s.records = std::move(records);
  return s;
}

Script Doing(Action action) {
  Script s;
  s.action = action;
  s.records = {{dns_test::kA, dns_test::AData("192.0.2.99")}};
  return s;
}

class SyncResolve : public LoadedHostSeek {
 protected:
  void Make(const std::vector<std::string>& servers = {"127.0.0.1"}) {
    Load(servers);
    record_ = sync_->GetZAQHostSeek(ZAQDefaultAllocator());
    ASSERT_NE(nullptr, record_);
    ASSERT_EQ(0u, sync_->ZAQHostSeekCreate(ZAQDefaultAllocator(), &record_->user_data));
  }
  void TearDown() override {
    if (record_ != nullptr) {
      EXPECT_EQ(0u, sync_->ZAQHostSeekDestroy(record_->user_data));
      ZAQFree(ZAQDefaultAllocator(), record_);
    }
    LoadedHostSeek::TearDown();
  }
  uint32_t Run(std::vector<ZAQDnsRequest>& requests, uint32_t timeout_ms = 1500) {
    return record_->run(record_->user_data, requests.data(), static_cast<uint32_t>(requests.size()),
                        timeout_ms);
  }
  ZAQHostSeek* record_ = nullptr;
};

TEST_F(SyncResolve, EachKindThroughTheDefaultRecord) {
  Make();
  using namespace dns_test;
  server_.Add("host.test", kA, Answer({{kA, AData("192.0.2.10")}}));
  server_.Add("1.2.0.192.in-addr.arpa", kPtr, Answer({{kPtr, NameData("host.test")}}));
  server_.Add("1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa", kPtr,
              Answer({{kPtr, NameData("six.test")}}));
  std::vector<Record> mx;
  for (int i = 0; i < 6; ++i) mx.push_back({kMx, MxData(10, "mail" + std::to_string(i) + "." + std::string(40, 'm') + ".test")});
  server_.Add("mx.test", kMx, Answer(mx));
  server_.Add("spf.test", kTxt, Answer({{kTxt, TxtData({"v=spf1 a", " -all"})}}));
  server_.Add("bare.test", kTxt, Answer({{kTxt, TxtData({"v=spf1"})}}));
  std::string long_name;
  while (long_name.size() < 300) long_name += std::string(49, 'l') + ".";
  long_name.resize(300);
  // Cut to the 255 characters the field holds; a name of exactly that length is asked and
  // its answer (whose owner name is as long) is read.
  const std::string asked = long_name.substr(0, 255);
  server_.Add(asked, kA, Answer({{kA, AData("192.0.2.55")}}));

  std::vector<ZAQDnsRequest> requests = {Request(0, "host.test"), Request(1, ""),          Request(1, ""),
                                         Request(2, "mx.test"),   Request(3, "spf.test"),  Request(3, "bare.test"),
                                         Request(0, long_name),   Request(0, asked)};
  const uint8_t v4[4] = {192, 0, 2, 1};
  std::memcpy(requests[1].ipv4, v4, 4);
  std::memcpy(requests[2].ipv4, v4, 4);  // the IPv6 address below wins
  const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  std::memcpy(requests[2].ipv6, v6, 16);
  requests[0].ipv4_prefix = 24;

  ASSERT_EQ(0u, Run(requests));
  for (const ZAQDnsRequest& r : requests) EXPECT_EQ(0, r.status) << r.kind << " " << r.name;
  EXPECT_EQ((std::vector<uint8_t>{192, 0, 2, 10}), std::vector<uint8_t>(requests[0].ipv4, requests[0].ipv4 + 4));
  EXPECT_EQ(24, requests[0].ipv4_prefix) << "not the resolver's";
  EXPECT_EQ(std::vector<std::string>{"host.test"}, Names(requests[1]));
  EXPECT_EQ(std::vector<std::string>{"six.test"}, Names(requests[2]));
  const std::vector<std::string> mx_names = Names(requests[3]);
  EXPECT_EQ(4u, mx_names.size()) << "the names of 51 characters that fit";
  EXPECT_EQ("mail0." + std::string(40, 'm') + ".test", mx_names[0]);
  EXPECT_STREQ("v=spf1 a -all", requests[4].text);
  EXPECT_EQ(13u, requests[4].text_length);
  EXPECT_STREQ("", requests[5].text);
  EXPECT_EQ(0u, requests[5].text_length);
  for (size_t i : {6, 7}) {
    EXPECT_EQ((std::vector<uint8_t>{192, 0, 2, 55}), std::vector<uint8_t>(requests[i].ipv4, requests[i].ipv4 + 4));
  }
  EXPECT_EQ(2u, server_.CountQuestions(asked, kA));
}

TEST_F(SyncResolve, OutcomesOfTheServerBecomeStatusesAndLogLines) {
  Make();
  using namespace dns_test;
  using hostseek_test::Bytes;
  using hostseek_test::kToQuestion;
  using hostseek_test::Message;
  using hostseek_test::U16;
  Script crafted_loop;
  crafted_loop.action = Action::kRaw;
  // The exchange name is a pointer to itself (offset 41).
  crafted_loop.raw = Message("loop.test", kMx, {{kToQuestion, kMx, U16(1) + Bytes({0xC0, 41})}});
  Script crafted_trailing = crafted_loop;
  crafted_trailing.raw = Message("trail.test", kA, {{kToQuestion, kA, Bytes({1, 2, 3, 4})}}) + "junk";
  Script crafted_bits = crafted_loop;
  crafted_bits.raw =
      Message("bits.test", kMx, {{kToQuestion, kMx, U16(1) + Bytes({0x41, 0x10, 0xAB, 0xCD, 0})}});
  Script crafted_short = crafted_loop;
  crafted_short.raw = Message("short.test", kA, {{kToQuestion, kA, Bytes({1, 2, 3})}});
  server_.Add("nx.test", kA, Doing(Action::kNxDomain));
  server_.Add("nodata.test", kA, Answer({}));
  server_.Add("fail.test", kA, Doing(Action::kServFail));
  server_.Add("fail.test", kTxt, Doing(Action::kServFail));
  server_.Add("refused.test", kA, Doing(Action::kRefused));
  server_.Add("tc.test", kA, Doing(Action::kTruncated));
  server_.Add("ok.test", kA, Answer({{kA, AData("192.0.2.1")}}));
  server_.Add("loop.test", kMx, crafted_loop);
  server_.Add("trail.test", kA, crafted_trailing);
  server_.Add("bits.test", kMx, crafted_bits);
  server_.Add("short.test", kA, crafted_short);
  const std::string label64 = std::string(64, 'a') + ".test";
  const struct {
    int32_t kind;
    std::string name;
    int32_t status;
  } kCases[] = {
      {0, "nx.test", 1},      {0, "nodata.test", 1}, {0, "fail.test", 2},  {3, "fail.test", 1},
      {0, "refused.test", 2}, {0, "tc.test", 2},     {0, label64, 2},      {0, "two..dots.test", 2},
      {0, "ok.test", 0},      {2, "bits.test", 0},   {0, "trail.test", 2}, {4, "ok.test", 2},
      {2, "loop.test", 2},    {0, "short.test", 2},
  };
  std::vector<ZAQDnsRequest> requests;
  for (const auto& c : kCases) requests.push_back(Request(c.kind, c.name));
  ASSERT_EQ(0u, Run(requests));
  for (size_t i = 0; i < std::size(kCases); ++i) {
    EXPECT_EQ(kCases[i].status, requests[i].status) << kCases[i].kind << " " << kCases[i].name;
  }
  EXPECT_EQ(0u, server_.CountQuestions(label64, kA)) << "not sent";
  EXPECT_EQ(1u, server_.CountQuestions("tc.test", kA));
  for (const dns_test::Question& q : server_.questions()) EXPECT_FALSE(q.tcp) << q.name;
  EXPECT_EQ(std::vector<std::string>{std::string("\xab\xcd", 2)}, Names(requests[9]))
      << "a bit-string label is copied as it is";
  EXPECT_FALSE(Logged(ZAQ_LOG_INFO, "no DNS answers"));
}

TEST_F(SyncResolve, SilenceEverywhereIsATimeOutOfEveryQuestion) {
  Make();
  server_.Add("quiet1.test", dns_test::kA, Doing(Action::kSilence));
  server_.Add("quiet2.test", dns_test::kTxt, Doing(Action::kSilence));
  std::vector<ZAQDnsRequest> requests = {Request(0, "quiet1.test"), Request(3, "quiet2.test")};
  ASSERT_EQ(0u, Run(requests, 300));
  EXPECT_EQ(2, requests[0].status);
  EXPECT_EQ(2, requests[1].status);
  EXPECT_TRUE(Logged(ZAQ_LOG_WARNING,
                     "ZAQDefaultResolverRun: timeout expired for (query=quiet1.test) (type=1) (timeout=300 ms)"));
  EXPECT_TRUE(Logged(ZAQ_LOG_WARNING,
                     "ZAQDefaultResolverRun: timeout expired for (query=quiet2.test) (type=16) (timeout=300 ms)"));
  EXPECT_TRUE(Logged(ZAQ_LOG_INFO, "ZAQDefaultResolverRun: no DNS answers (timeout=300 ms)"));
}

TEST_F(SyncResolve, AServerFailureGoesToTheNextServerUnderANewId) {
  Make({"127.0.0.1", "127.0.0.2"});
  server_.Add("fo.test", dns_test::kA, Doing(Action::kServFail), 1);
  server_.Add("fo.test", dns_test::kA, Answer({{dns_test::kA, dns_test::AData("192.0.2.2")}}), 2);
  std::vector<ZAQDnsRequest> requests = {Request(0, "fo.test")};
  ASSERT_EQ(0u, Run(requests, 1500));
  EXPECT_EQ(0, requests[0].status);
  EXPECT_EQ(2, requests[0].ipv4[3]);
  const std::vector<dns_test::Question> questions = server_.questions();
  ASSERT_EQ(2u, questions.size());
  EXPECT_EQ(1, questions[0].server);
  EXPECT_EQ(2, questions[1].server);
  EXPECT_NE(questions[0].id, questions[1].id);
}

TEST_F(SyncResolve, AnAnswerLaterThanItsServersShareGoesUnreadAndIsDroppedNextRun) {
  Make({"127.0.0.1", "127.0.0.2"});
  Script late = Answer({{dns_test::kA, dns_test::AData("192.0.2.8")}});
  late.delay_ms = 1000;  // each server's share of 1500 ms is 750 ms
  server_.Add("late.test", dns_test::kA, late, 1);
  server_.Add("late.test", dns_test::kA, Answer({{dns_test::kA, dns_test::AData("192.0.2.9")}}), 2);
  server_.Add("next.test", dns_test::kA, Answer({{dns_test::kA, dns_test::AData("192.0.2.10")}}));
  std::vector<ZAQDnsRequest> requests = {Request(0, "late.test")};
  ASSERT_EQ(0u, Run(requests, 1500));
  EXPECT_EQ(0, requests[0].status);
  EXPECT_EQ(9, requests[0].ipv4[3]) << "from the second server";
  // The first server's late datagram waits on its socket; the next run must not take it.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  requests = {Request(0, "late.test"), Request(0, "next.test")};
  server_.Clear();
  server_.Add("late.test", dns_test::kA, Answer({{dns_test::kA, dns_test::AData("192.0.2.11")}}));
  server_.Add("next.test", dns_test::kA, Answer({{dns_test::kA, dns_test::AData("192.0.2.10")}}));
  ASSERT_EQ(0u, Run(requests, 1500));
  EXPECT_EQ(11, requests[0].ipv4[3]);
  EXPECT_EQ(10, requests[1].ipv4[3]);
}

TEST_F(SyncResolve, AFirstServerWhereNothingListensIsPassedBy) {
  Make({"127.0.0.4", "127.0.0.1"});
  server_.Add("up.test", dns_test::kA, Answer({{dns_test::kA, dns_test::AData("192.0.2.3")}}));
  std::vector<ZAQDnsRequest> requests = {Request(0, "up.test")};
  ASSERT_EQ(0u, Run(requests, 3000));
  EXPECT_EQ(0, requests[0].status);
  EXPECT_EQ(3, requests[0].ipv4[3]);
  // A second run finds the first server's socket gone and tries it again.
  requests = {Request(0, "up.test")};
  ASSERT_EQ(0u, Run(requests, 3000));
  EXPECT_EQ(0, requests[0].status);
}

TEST_F(SyncResolve, ALostDatagramIsAskedAgainInTheSecondTry) {
  Make();
  Script once_lost = Answer({{dns_test::kA, dns_test::AData("192.0.2.4")}});
  once_lost.silent_first = 1;
  server_.Add("lost.test", dns_test::kA, once_lost);
  std::vector<ZAQDnsRequest> requests = {Request(0, "lost.test")};
  ASSERT_EQ(0u, Run(requests, 5000));  // two tries: 2000 ms, then the 3000 left
  EXPECT_EQ(0, requests[0].status);
  EXPECT_EQ(2u, server_.CountQuestions("lost.test", dns_test::kA));
  const std::vector<dns_test::Question> questions = server_.questions();
  EXPECT_EQ(questions[0].id, questions[1].id) << "a later try reuses the server's id";
}

TEST_F(SyncResolve, AWrongIdOrQuestionIsDroppedAndTheRightAnswerTaken) {
  Make();
  Script wrong_id = Answer({{dns_test::kA, dns_test::AData("192.0.2.5")}});
  wrong_id.wrong_id_first = true;
  Script wrong_question = Answer({{dns_test::kA, dns_test::AData("192.0.2.6")}});
  wrong_question.wrong_question_first = true;
  server_.Add("wid.test", dns_test::kA, wrong_id);
  server_.Add("wq.test", dns_test::kA, wrong_question);
  std::vector<ZAQDnsRequest> requests = {Request(0, "wid.test"), Request(0, "WQ.test.")};
  ASSERT_EQ(0u, Run(requests));
  EXPECT_EQ(0, requests[0].status);
  EXPECT_EQ(5, requests[0].ipv4[3]);
  EXPECT_EQ(0, requests[1].status);
  EXPECT_EQ(6, requests[1].ipv4[3]);
}

}  // namespace
