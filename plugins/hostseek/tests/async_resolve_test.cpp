// The asynchronous resolver through the loader, against the in-tree server.
#include <string>
#include <vector>

#include "foundation/core/memory.h"
#include "foundation/tests/tracking_allocator.h"
#include "plugins/hostseek/tests/hostseek_fixture.h"

namespace {

using namespace hostseek_test;
using dns_test::Action;
using dns_test::Script;

struct Seen {
  std::string domain;
  std::string type;
  uint32_t status;
  std::vector<std::string> records;
};

class Collector final : public Hostseek::IResolverHandler {
 public:
  explicit Collector(size_t stop_after = 0) : stop_after_(stop_after) {}
  uint32_t OnResponse(Hostseek::IAnswerExtractor* answer) override {
    Seen s{answer->GetDomain(), answer->GetRequestType(), answer->GetStatus(), {}};
    for (size_t i = 0; i < answer->GetRecordsCount(); ++i) {
      const Hostseek::IResourceRecord* r = answer->GetRecord(i);
      EXPECT_STREQ(answer->GetRequestType(), r->GetType());
      s.records.emplace_back(r->GetData());
    }
    seen.push_back(s);
    return stop_after_ != 0 && seen.size() >= stop_after_ ? Hostseek::kBreak : Hostseek::kContinue;
  }
  std::vector<Seen> seen;

 private:
  size_t stop_after_;
};

Script Answer(std::vector<dns_test::Record> records) {
  Script s;
  s.records = std::move(records);
  return s;
}

class AsyncResolve : public LoadedHostSeek {
 protected:
  void Make(const std::vector<std::string>& servers = {"127.0.0.1"}, int port = -1) {
    Load(servers, port);
    ASSERT_EQ(0u, async_->CreateResolver(ZAQDefaultAllocator(), &resolver_));
    ASSERT_NE(nullptr, resolver_);
  }
  void TearDown() override {
    ZAQDelete(ZAQDefaultAllocator(), resolver_);
    LoadedHostSeek::TearDown();
  }
  Hostseek::IResolver* resolver_ = nullptr;
};

TEST_F(AsyncResolve, AnswersOfEachTypeInTheOrderAsked) {
  Make();
  using namespace dns_test;
  server_.Add("host.test", kA, Answer({{kA, AData("192.0.2.10")}, {kA, AData("192.0.2.11")}}));
  server_.Add("host.test", kAaaa, Answer({{kAaaa, AaaaData("2001:db8::10")}, {kAaaa, AaaaData("::ffff:192.0.2.1")}}));
  server_.Add("1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa", kPtr,
              Answer({{kPtr, NameData("six.test")}}));
  server_.Add("test", kMx, Answer({{kMx, MxData(10, "mail.test")}, {kMx, MxData(20, "backup.test")}}));
  server_.Add("10.2.0.192.in-addr.arpa", kPtr, Answer({{kPtr, NameData("host.test")}}));
  server_.Add("spf.test", kTxt,
              Answer({{kTxt, TxtData({"v=spf1 a", " -all"})}, {kTxt, TxtData({"other"})}}));
  Script tc = Answer({{kA, AData("192.0.2.12")}});
  tc.action = Action::kTruncated;
  server_.Add("big.test", kA, tc);
  Script nx;
  nx.action = Action::kNxDomain;
  server_.Add("nx.test", kA, nx);

  EXPECT_EQ(0u, resolver_->AddRequest("host.test", "A"));
  EXPECT_EQ(0u, resolver_->AddRequest("test", "mx"));
  EXPECT_EQ(0u, resolver_->AddRequest("10.2.0.192.in-addr.arpa", "Ptr"));
  EXPECT_EQ(0u, resolver_->AddRequest("spf.test", "TXT"));
  EXPECT_EQ(0u, resolver_->AddRequest("big.test", "A"));
  EXPECT_EQ(0u, resolver_->AddRequest("nx.test", "A"));
  EXPECT_EQ(0u, resolver_->AddRequest("host.test", "aaaa"));
  EXPECT_EQ(0u, resolver_->AddRequest("1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa", "PTR"));
  Collector handler;
  ASSERT_EQ(0u, resolver_->Resolve(3000, &handler));
  const std::vector<Seen> expected = {
      {"host.test", "A", 0, {"192.0.2.10", "192.0.2.11"}},
      {"test", "MX", 0, {"mail.test", "backup.test"}},
      {"10.2.0.192.in-addr.arpa", "PTR", 0, {"host.test"}},
      {"spf.test", "TXT", 0, {"v=spf1 a -all", "other"}},
      {"big.test", "A", 0, {"192.0.2.12"}},
      {"nx.test", "A", 1, {}},
      {"host.test", "AAAA", 0, {"2001:db8::10", "::ffff:192.0.2.1"}},
      {"1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa", "PTR", 0, {"six.test"}},
  };
  ASSERT_EQ(expected.size(), handler.seen.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(expected[i].domain, handler.seen[i].domain);
    EXPECT_EQ(expected[i].type, handler.seen[i].type);
    EXPECT_EQ(expected[i].status, handler.seen[i].status) << expected[i].domain;
    EXPECT_EQ(expected[i].records, handler.seen[i].records) << expected[i].domain;
  }
  bool tcp = false;
  for (const Question& q : server_.questions()) tcp = tcp || (q.name == "big.test" && q.tcp);
  EXPECT_TRUE(tcp) << "the truncated answer is asked again over TCP";
  EXPECT_TRUE(Logged(ZAQ_LOG_INFO, "HostSeek::RunResolver host not found for query (nx.test) type (A)"));

  // The queue was emptied: nothing more is reported.
  Collector again;
  EXPECT_EQ(0u, resolver_->Resolve(3000, &again));
  EXPECT_TRUE(again.seen.empty());
}

TEST_F(AsyncResolve, SilenceEndsAsATimeOutWithinTheRun) {
  Make();
  Script quiet;
  quiet.action = Action::kSilence;
  server_.Add("quiet.test", dns_test::kA, quiet);
  EXPECT_EQ(0u, resolver_->AddRequest("quiet.test", "A"));
  Collector handler;
  ASSERT_EQ(0u, resolver_->Resolve(400, &handler));
  ASSERT_EQ(1u, handler.seen.size());
  EXPECT_EQ(uint32_t{Hostseek::kDnsTimeoutExpired}, handler.seen[0].status);
  EXPECT_TRUE(Logged(ZAQ_LOG_ERROR, "dns error for query (quiet.test) type (A) code: (2)"));
}

TEST_F(AsyncResolve, ALostDatagramIsAskedAgainOnlyWhenTheTimeOutAllowsTwoTries) {
  Make();
  const struct {
    uint32_t timeout_ms;
    uint32_t status;
    size_t questions;
  } kCases[] = {{5000, Hostseek::kDnsOk, 2}, {3000, Hostseek::kDnsTimeoutExpired, 1}};
  for (const auto& c : kCases) {
    server_.Clear();
    Script once_lost = Answer({{dns_test::kA, dns_test::AData("192.0.2.4")}});
    once_lost.silent_first = 1;
    server_.Add("lost.test", dns_test::kA, once_lost);
    EXPECT_EQ(0u, resolver_->AddRequest("lost.test", "A"));
    Collector handler;
    ASSERT_EQ(0u, resolver_->Resolve(c.timeout_ms, &handler));
    ASSERT_EQ(1u, handler.seen.size());
    EXPECT_EQ(c.status, handler.seen[0].status) << c.timeout_ms;
    EXPECT_EQ(c.questions, server_.CountQuestions("lost.test", dns_test::kA)) << c.timeout_ms;
  }
}

TEST_F(AsyncResolve, WithoutServersEveryRequestIsAnError) {
  Make({});
  EXPECT_EQ(0u, resolver_->AddRequest("host.test", "A"));
  Collector handler;
  ASSERT_EQ(0u, resolver_->Resolve(400, &handler));
  ASSERT_EQ(1u, handler.seen.size());
  EXPECT_EQ(uint32_t{Hostseek::kDnsError}, handler.seen[0].status);
  EXPECT_TRUE(server_.questions().empty());
}

TEST_F(AsyncResolve, RequestsThatCannotBeQueuedAndRunsThatDoNothing) {
  Make();
  const struct {
    const char* domain;
    const char* type;
    uint32_t result;
  } kCases[] = {
      {"a.test", "txt", 0}, {"a.test", "SRV", 2}, {"a.test", "", 2},
      {nullptr, "A", 2},    {"a.test", nullptr, 2},
      // A name c-ares cannot ask is dropped: queued as far as the caller knows.
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.test", "A", 0},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.result, resolver_->AddRequest(c.domain, c.type))
        << (c.domain ? c.domain : "null") << " " << (c.type ? c.type : "null");
  }
  Collector handler;
  EXPECT_EQ(0u, resolver_->Resolve(0, &handler)) << "a time-out of 0 sends nothing";
  EXPECT_TRUE(handler.seen.empty());
  EXPECT_TRUE(server_.questions().empty());
  EXPECT_EQ(0u, resolver_->Resolve(1000, &handler)) << "the request is still queued";
  ASSERT_EQ(1u, handler.seen.size());
  EXPECT_EQ("TXT", handler.seen[0].type);
  Collector none;
  EXPECT_EQ(0u, resolver_->Resolve(1000, &none)) << "nothing queued";
  EXPECT_TRUE(none.seen.empty());
}

TEST_F(AsyncResolve, BreakDropsTheRest) {
  Make();
  for (const char* name : {"one.test", "two.test", "three.test"}) {
    server_.Add(name, dns_test::kA, Answer({{dns_test::kA, dns_test::AData("192.0.2.1")}}));
    EXPECT_EQ(0u, resolver_->AddRequest(name, "A"));
  }
  Collector handler(1);
  ASSERT_EQ(0u, resolver_->Resolve(2000, &handler));
  ASSERT_EQ(1u, handler.seen.size());
  EXPECT_EQ("one.test", handler.seen[0].domain);
  Collector after;
  EXPECT_EQ(0u, resolver_->Resolve(2000, &after));
  EXPECT_TRUE(after.seen.empty());
}

// Callers sharing the resolver: each Resolve sends and reports only its requester's requests;
// the others wait, unsent, for their own.
TEST_F(AsyncResolve, EachRequesterResolvesItsOwnRequests) {
  Make();
  for (const char* name : {"rules.test", "spf.test", "plain.test"}) {
    server_.Add(name, dns_test::kA, Answer({{dns_test::kA, dns_test::AData("192.0.2.1")}}));
  }
  const int rules = 0;
  const int spf = 0;
  EXPECT_EQ(0u, resolver_->AddRequestFor(&rules, "rules.test", "A"));
  EXPECT_EQ(0u, resolver_->AddRequest("plain.test", "A"));
  EXPECT_EQ(0u, resolver_->AddRequestFor(&spf, "spf.test", "A"));
  const struct {
    const void* requester;
    const char* domain;
  } kOrder[] = {{&spf, "spf.test"}, {nullptr, "plain.test"}, {&rules, "rules.test"}};
  for (const auto& step : kOrder) {
    Collector handler;
    ASSERT_EQ(0u, resolver_->ResolveFor(step.requester, 2000, &handler));
    ASSERT_EQ(1u, handler.seen.size()) << step.domain;
    EXPECT_EQ(step.domain, handler.seen[0].domain);
    for (const auto& other : kOrder) {
      // Sent once in its own batch, and not before.
      const bool done = &other <= &step;
      EXPECT_EQ(done ? 1u : 0u, server_.CountQuestions(other.domain, dns_test::kA)) << other.domain;
    }
  }
  Collector none;
  EXPECT_EQ(0u, resolver_->ResolveFor(&rules, 2000, &none));
  EXPECT_TRUE(none.seen.empty());
}

// A handler that queues and resolves again: the inner batch holds its own request only, and
// the outer batch goes on with its remaining answers afterwards.
class Nesting final : public Hostseek::IResolverHandler {
 public:
  explicit Nesting(Hostseek::IResolver* resolver) : resolver_(resolver) {}
  uint32_t OnResponse(Hostseek::IAnswerExtractor* answer) override {
    order.push_back(std::string("outer:") + answer->GetDomain());
    if (order.size() == 1) {
      EXPECT_EQ(0u, resolver_->AddRequest("inner.test", "A"));
      Collector inner;
      EXPECT_EQ(0u, resolver_->Resolve(2000, &inner));
      for (const Seen& s : inner.seen) order.push_back("inner:" + s.domain + ":" + s.records.at(0));
    }
    return Hostseek::kContinue;
  }
  std::vector<std::string> order;

 private:
  Hostseek::IResolver* resolver_;
};

TEST_F(AsyncResolve, ResolveInsideAHandlerKeepsTheOuterBatch) {
  Make();
  for (const char* name : {"one.test", "two.test", "inner.test"}) {
    server_.Add(name, dns_test::kA, Answer({{dns_test::kA, dns_test::AData("192.0.2.3")}}));
  }
  EXPECT_EQ(0u, resolver_->AddRequest("one.test", "A"));
  EXPECT_EQ(0u, resolver_->AddRequest("two.test", "A"));
  Nesting handler(resolver_);
  ASSERT_EQ(0u, resolver_->Resolve(2000, &handler));
  EXPECT_EQ(handler.order,
            (std::vector<std::string>{"outer:one.test", "inner:inner.test:192.0.2.3", "outer:two.test"}));
}

// A batch that fails (here: no memory for it) drops its requester's requests, which nobody
// would ask for again, and leaves the null requester's queued.
TEST_F(AsyncResolve, AFailedBatchDropsItsRequestersRequests) {
  Load({"127.0.0.1"});
  server_.Add("kept.test", dns_test::kA, Answer({{dns_test::kA, dns_test::AData("192.0.2.5")}}));
  TrackingAllocator allocator;
  Hostseek::IResolver* resolver = nullptr;
  ASSERT_EQ(0u, async_->CreateResolver(allocator.record(), &resolver));
  const int requester = 0;
  EXPECT_EQ(0u, resolver->AddRequestFor(&requester, "dropped.test", "A"));
  EXPECT_EQ(0u, resolver->AddRequest("kept.test", "A"));
  Collector handler;
  allocator.FailAfter(0);
  EXPECT_EQ(1u, resolver->ResolveFor(&requester, 1000, &handler));
  allocator.FailAfter(-1);
  EXPECT_EQ(0u, resolver->ResolveFor(&requester, 1000, &handler));
  EXPECT_TRUE(handler.seen.empty());
  EXPECT_EQ(0u, resolver->Resolve(1000, &handler));
  ASSERT_EQ(1u, handler.seen.size());
  EXPECT_EQ("kept.test", handler.seen[0].domain);
  EXPECT_EQ(0u, server_.CountQuestions("dropped.test", dns_test::kA));
  ZAQDelete(allocator.record(), resolver);
  EXPECT_EQ(0u, allocator.live());
}

}  // namespace
