// The transport against a scripted HTTPS server on 127.0.0.1 and tinyproxy: the polled paths,
// the packets of an answer, TLS trust, failover over proxies and servers, and a prompt stop.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "foundation/platform/utf.h"
#include "log_capture.h"
#include "ostrel/platform/zaq_sys_factory.h"
#include "ostrel/transport/transport_impl.h"
#include "support/tls_fixtures.h"
#include "temp_dir.h"
#include "transport_support.h"

namespace {

using ostrel_test::ConfigValues;
using ostrel_test::HttpsServer;
using ostrel_test::OperationScript;
using ostrel_test::ServerAddress;

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = ostrel_test::MakePki(dir_.path(), "main", {"updates.test", "127.0.0.1"});
    host_.addresses["updates.test"] = {"127.0.0.1"};
  }
  void TearDown() override {
    if (transport_ != nullptr) {
      EXPECT_TRUE(StopWithin(10000));
    }
    log_.reset();
  }
  // The capture outlives the transport's thread, which logs until it is stopped.
  LogCapture& Capture(int32_t level) {
    log_.reset();
    log_ = std::make_unique<LogCapture>(level);
    return *log_;
  }

  // A file of the server's answer.
  std::string Body(const std::string& bytes) {
    std::string path = dir_.File("body" + std::to_string(++bodies_));
    ostrel_test::WriteFile(path, bytes);
    return path;
  }
  void StartServer(HttpsServer& server, const std::vector<std::string>& plan,
                   const ostrel_test::Pki* pki = nullptr) {
    ASSERT_TRUE(server.Start(dir_.path(), pki != nullptr ? *pki : pki_, plan));
  }

  // servers: the update servers; keep_alive in seconds.
  void StartTransport(const std::vector<ServerAddress>& servers, uint32_t keep_alive,
                      uint64_t offline = 0, bool run = true,
                      const OstrelHostCallbacks* callbacks = nullptr) {
    factory_ = std::make_unique<ostrel::ZaqSysFactoryImpl>(
        nullptr, nullptr, callbacks != nullptr ? callbacks : &host_.record, dir_.path().c_str());
    transport_ = std::make_unique<ostrel::TransportImpl>(nullptr);
    ASSERT_EQ(transport_->Init(nullptr, factory_.get(), &handler_, &heartbeat_), 0u);
    std::string blob = ostrel_test::ConfigCommand({servers, ca_.empty() ? pki_.ca_one_line : ca_,
                                                   timeout_, keep_alive});
    ASSERT_EQ(transport_->SetConfig({reinterpret_cast<const uint8_t*>(blob.data()), blob.size()}),
              0u);
    if (offline != 0) transport_->RegisterOfflineDb(offline);
    if (run) {
      ASSERT_EQ(transport_->Start(), 0u);
    }
  }
  // Stop and Join, bounded.
  bool StopWithin(int ms) {
    auto done = std::async(std::launch::async, [this] {
      transport_->Stop();
      transport_->Join();
    });
    bool ok = done.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
    if (!ok) {
      // Let the servers go so the join ends and the test can report.
      for (HttpsServer* s : servers_) s->Stop();
      done.wait();
    }
    transport_.reset();
    return ok;
  }
  static std::string Dump(LogCapture& log) {
    std::string text;
    for (const auto& line : log.lines()) text += ZAQToUtf8(line.text) + "\n";
    return text;
  }
  static bool Has(LogCapture& log, const std::u16string& part) {
    for (const auto& line : log.lines()) {
      if (line.text.find(part) != std::u16string::npos) return true;
    }
    return false;
  }
  static bool WaitForLine(LogCapture& log, const std::u16string& part, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 10) {
      if (Has(log, part)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::unique_ptr<LogCapture> log_;
  TempDir dir_;
  ostrel_test::Pki pki_;
  ostrel_test::HostCallbacks host_;
  ostrel_test::RecordingHandler handler_;
  ostrel_test::CountingHeartBeat heartbeat_;
  std::unique_ptr<ostrel::ZaqSysFactoryImpl> factory_;
  std::unique_ptr<ostrel::TransportImpl> transport_;
  std::vector<HttpsServer*> servers_;
  std::string ca_;
  std::optional<uint32_t> timeout_ = 5;
  int bodies_ = 0;
};

TEST_F(TransportTest, PolledPathsFollowTheOfflineAndServerTimestamps) {
  HttpsServer server;
  servers_.push_back(&server);
  StartServer(server, {"body " + Body(ostrel_test::OperationPacket({2, 7, 0, {}, "term"})),
                       "status500"});
  StartTransport({{"updates.test", server.port()}}, 0, 5);
  ASSERT_TRUE(server.WaitForRequests(3));
  transport_->RegisterOfflineDb(9);
  ASSERT_TRUE(server.WaitForRequests(20));
  std::vector<std::string> requests = server.Requests();
  EXPECT_EQ(requests[0], "GET /updates?ts=5 HTTP/1.1");
  EXPECT_EQ(requests[1], "GET /updates?ts=7 HTTP/1.1");
  EXPECT_EQ(requests.back(), "GET /updates?ts=9 HTTP/1.1");
  ASSERT_EQ(handler_.Get().size(), 1u);
  EXPECT_EQ(handler_.Get()[0].timestamp, 7u);
  EXPECT_EQ(transport_->last_server_timestamp(), 7u);
  EXPECT_GT(heartbeat_.beats.load(), 0);
}

TEST_F(TransportTest, NothingRegisteredPollsTimestampZero) {
  HttpsServer server;
  servers_.push_back(&server);
  StartServer(server, {"status500"});
  StartTransport({{"updates.test", server.port()}}, 3600);
  ASSERT_TRUE(server.WaitForRequests(1));
  EXPECT_EQ(server.Requests()[0], "GET /updates?ts=0 HTTP/1.1");
  EXPECT_TRUE(handler_.Get().empty());
}

TEST_F(TransportTest, TooOldWaitsForANewOfflineBaseThenApplies) {
  LogCapture& log = Capture(7);
  HttpsServer server;
  servers_.push_back(&server);
  StartServer(server, {"body " + Body(ostrel_test::TooOldPacket() +
                                      ostrel_test::OperationPacket({2, 3, 0, {}, "term"})),
                       "status500"});
  StartTransport({{"updates.test", server.port()}}, 3600);
  ASSERT_TRUE(WaitForLine(log, u"Ostrel: waiting offline timestamp."));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(handler_.Get().empty());
  transport_->RegisterOfflineDb(4);
  ASSERT_TRUE(handler_.WaitFor(1));
  EXPECT_TRUE(Has(log, u"Ostrel: New offline timestamp received: 4"));
  EXPECT_EQ(handler_.Get()[0].timestamp, 3u);
}

TEST_F(TransportTest, TheLastOperationOfABodyDecidesWhetherTheNextCycleWaits) {
  struct Case {
    uint32_t first, second;
    bool polls_again_at_once;
  } cases[] = {{1, 0, false}, {0, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    HttpsServer server;
    servers_ = {&server};
    StartServer(server, {"body " + Body(ostrel_test::OperationPacket({2, 1, c.first, {}, "a"}) +
                                        ostrel_test::OperationPacket({2, 2, c.second, {}, "b"})),
                         "status500"});
    StartTransport({{"updates.test", server.port()}}, 3600);
    ASSERT_TRUE(handler_.WaitFor(2));
    EXPECT_EQ(server.WaitForRequests(2, 1500), c.polls_again_at_once);
    ASSERT_TRUE(StopWithin(10000));
  }
}

TEST_F(TransportTest, OperationsReachTheHandlerInOrderAndTheirConfigurationIsApplied) {
  HttpsServer server;
  servers_.push_back(&server);
  ConfigValues pushed{{{"updates.test", 0}}, "", 5, 3600};
  std::string body;
  for (uint64_t ts : {11, 12, 13}) body += ostrel_test::OperationPacket({2, ts, 0, {}, "t"});
  StartServer(server, {"body " + Body(body), "status500"});
  StartTransport({{"updates.test", server.port()}}, 3600);
  ASSERT_TRUE(handler_.WaitFor(3));
  std::vector<ostrel_test::RecordingHandler::Seen> seen = handler_.Get();
  EXPECT_EQ(seen[0].timestamp, 11u);
  EXPECT_EQ(seen[1].timestamp, 12u);
  EXPECT_EQ(seen[2].timestamp, 13u);
  ASSERT_TRUE(StopWithin(10000));

  // A ClientConfig item changes the transport's own settings and still reaches the handler.
  HttpsServer second;
  servers_ = {&second};
  pushed.servers[0].port = 0;  // set below, once the port is known
  StartServer(second, {"status500"});
  pushed.servers[0].port = second.port();
  pushed.ca = pki_.ca_one_line;
  pushed.keep_alive = 1234;
  HttpsServer first;
  servers_.push_back(&first);
  StartServer(first, {"body " + Body(ostrel_test::OperationPacket({1, 20, 0, pushed, "t"})),
                      "status500"});
  StartTransport({{"updates.test", first.port()}}, 3600);
  ASSERT_TRUE(handler_.WaitFor(4));
  EXPECT_EQ(handler_.Get()[3].items, 2u);
  EXPECT_EQ(handler_.Get()[3].type, 1u);
  EXPECT_EQ(transport_->GetSettings()->Read().keep_alive, 1234u);
  EXPECT_EQ(transport_->GetSettings()->Read().servers[0]->port, second.port());
  EXPECT_TRUE(transport_->settings_changed());
}

TEST_F(TransportTest, OnlyTheConfiguredCaIsTrustedAndTheNextServerIsTried) {
  Capture(7);
  ostrel_test::Pki foreign = ostrel_test::MakePki(dir_.path(), "foreign", {"updates.test"});
  ostrel_test::Pki other_name =
      ostrel_test::MakePki(dir_.path(), "other", {"other.test"}, &pki_);
  HttpsServer bad_ca, bad_name, good;
  servers_ = {&bad_ca, &bad_name, &good};
  StartServer(bad_ca, {"body " + Body(ostrel_test::OperationPacket({2, 1, 0, {}, "x"}))},
              &foreign);
  StartServer(bad_name, {"body " + Body(ostrel_test::OperationPacket({2, 3, 0, {}, "z"}))},
              &other_name);
  StartServer(good, {"body " + Body(ostrel_test::OperationPacket({2, 2, 0, {}, "y"})),
                     "status500"});
  StartTransport({{"updates.test", bad_ca.port()}, {"updates.test", bad_name.port()},
                  {"updates.test", good.port()}},
                 3600);
  ASSERT_TRUE(handler_.WaitFor(1));
  EXPECT_EQ(handler_.Get()[0].timestamp, 2u);
  EXPECT_TRUE(bad_ca.Requests().empty());
  EXPECT_TRUE(bad_name.Requests().empty());
  EXPECT_EQ(good.Requests().size(), 1u);
}

TEST_F(TransportTest, AResolverFailureSkipsTheServerWithoutAskingForItsProxies) {
  HttpsServer good;
  servers_ = {&good};
  StartServer(good, {"body " + Body(ostrel_test::OperationPacket({2, 2, 0, {}, "y"})),
                     "status500"});
  host_.addresses["updates.test"] = {"not an address", "127.0.0.1"};
  StartTransport({{"unknown.test", good.port()}, {"updates.test", good.port()}}, 3600);
  ASSERT_TRUE(handler_.WaitFor(1));
  std::vector<std::string> calls = host_.Calls();
  EXPECT_EQ(calls[0], "name unknown.test");
  EXPECT_EQ(calls[1], "name updates.test");
  EXPECT_EQ(calls[2], "proxy updates.test:" + std::to_string(good.port()));
}

TEST_F(TransportTest, DeadProxiesThenDirect) {
  LogCapture& log = Capture(7);
  HttpsServer good;
  servers_ = {&good};
  StartServer(good, {"body " + Body(ostrel_test::OperationPacket({2, 2, 0, {}, "y"})),
                     "status500"});
  char localhost[] = "127.0.0.1";
  char user[] = "someone";
  char password[] = "hunter2-secret";
  host_.proxies = {{localhost, ostrel_test::ClosedPort(), user, password, 0},
                   {localhost, ostrel_test::ClosedPort(), nullptr, nullptr, 1}};
  StartTransport({{"updates.test", good.port()}}, 3600);
  ASSERT_TRUE(handler_.WaitFor(1));
  EXPECT_EQ(good.Requests().size(), 1u);
  EXPECT_TRUE(Has(log, u"Ostrel: using proxy {host='127.0.0.1', port='" +
                           ZAQToUtf16(std::to_string(host_.proxies[0].port)) +
                           u"', user='***', password='***', authType='4294967279'}"));
  EXPECT_TRUE(Has(log, u"user='', password='', authType='1'}"));
  EXPECT_TRUE(Has(log, u"Couldn't connect to server"));
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.text.find(u"hunter2"), std::u16string::npos) << ZAQToUtf8(line.text);
    EXPECT_EQ(line.text.find(u"someone"), std::u16string::npos) << ZAQToUtf8(line.text);
  }
}

TEST_F(TransportTest, ThroughTinyproxyWithItsPasswordElseDirect) {
  struct Case {
    const char* password;
    bool through_proxy;
  } cases[] = {{"right-pass", true}, {"wrong-pass", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    LogCapture& log = Capture(7);
    TempDir proxy_dir;
    ostrel_test::TinyProxy proxy;
    ASSERT_TRUE(proxy.Start(proxy_dir.path(), "updater", "right-pass"));
    HttpsServer good;
    servers_ = {&good};
    StartServer(good, {"body " + Body(ostrel_test::OperationPacket({2, 2, 0, {}, "y"})),
                       "status500"});
    char localhost[] = "127.0.0.1";
    char user[] = "updater";
    std::string password = c.password;
    host_.proxies = {{localhost, proxy.port(), user, password.data(), 1}};
    size_t before = handler_.Get().size();
    // Behind a proxy the proxy resolves the name: the server is named by its address, and
    // the host reports none, so libcurl resolves it.
    host_.addresses["127.0.0.1"] = {};
    StartTransport({{"127.0.0.1", good.port()}}, 3600);
    ASSERT_TRUE(handler_.WaitFor(before + 1)) << Dump(log) << proxy.Log();
    EXPECT_EQ(good.Requests().size(), 1u);
    std::string proxy_log = proxy.Log();
    EXPECT_EQ(proxy_log.find("CONNECT") != std::string::npos &&
                  proxy_log.find("Established connection") != std::string::npos,
              c.through_proxy)
        << proxy_log;
    // The refused tunnel is a failed attempt, logged as an error; then the direct way.
    size_t errors = 0;
    for (const auto& line : log.lines()) errors += line.level == ZAQ_LOG_ERROR;
    EXPECT_EQ(errors != 0, !c.through_proxy) << Dump(log);
    for (const auto& line : log.lines()) {
      EXPECT_EQ(line.text.find(u"-pass"), std::u16string::npos) << ZAQToUtf8(line.text);
    }
    ASSERT_TRUE(StopWithin(10000));
  }
}

TEST_F(TransportTest, TheCaTextIsCheckedBeforeAnyConnection) {
  struct Case {
    std::string text;
    const char* place;
  } cases[] = {
      {std::string(52, 'A'), "transport_impl:206"},
      {"-----BEGIN CERTIFICATX-----MIIBxyz-----END CERTIFICATE-----", "transport_impl:210"},
      {"-----BEGIN CERTIFICATE-----MIIBxyz-----END CERTIFICATX-----", "transport_impl:214"},
  };
  for (const Case& c : cases) {
    try {
      ostrel::TransportImpl::RebuildPemCertificate(c.text);
      ADD_FAILURE() << c.text;
    } catch (const ostrel::OstrelException& e) {
      EXPECT_NE(std::string(e.what()).find(c.place), std::string::npos) << e.what();
    }
  }
  std::string body(130, 'B');
  EXPECT_EQ(ostrel::TransportImpl::RebuildPemCertificate("-----BEGIN CERTIFICATE-----" + body +
                                                        "-----END CERTIFICATE-----"),
            "-----BEGIN CERTIFICATE-----\n" + body.substr(0, 64) + "\n" + body.substr(64, 64) +
                "\n" + body.substr(128) + "\n-----END CERTIFICATE-----");

  // Every server fails with the assertion; nothing is sent.
  LogCapture& log = Capture(7);
  HttpsServer good;
  servers_ = {&good};
  StartServer(good, {"status500"});
  ca_ = std::string(52, 'A');
  StartTransport({{"updates.test", good.port()}, {"updates.test", good.port()}}, 3600);
  ASSERT_TRUE(WaitForLine(log, u":206"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(StopWithin(10000));
  size_t failures = 0;
  for (const auto& line : log.lines()) failures += line.text.find(u":206") != std::u16string::npos;
  EXPECT_EQ(failures, 2u);
  EXPECT_TRUE(good.Requests().empty());
}

TEST_F(TransportTest, StopIsPromptInEveryWait) {
  struct Case {
    const char* name;
    std::vector<std::string> plan;
    const char16_t* waiting;  // the line that shows the thread is in the wait
  };
  std::string operation = ostrel_test::OperationPacket({2, 2, 0, {}, "y"});
  Case cases[] = {
      {"stall before the answer", {"stall"}, u"Ostrel: GET "},
      {"stall in the body", {"stall_body " + Body(operation)}, u"Ostrel: GET "},
      {"timestamp wait", {"body " + Body(ostrel_test::TooOldPacket())},
       u"Ostrel: waiting offline timestamp."},
      {"keep-alive sleep", {"status500"}, u"Ostrel: GET "},
  };
  timeout_ = 60;  // the stall alone would hold a transfer for a minute
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture& log = Capture(7);
    HttpsServer server;
    servers_ = {&server};
    StartServer(server, c.plan);
    StartTransport({{"updates.test", server.port()}}, 3600);
    ASSERT_TRUE(WaitForLine(log, c.waiting));
    ASSERT_TRUE(server.WaitForRequests(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(StopWithin(5000));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_TRUE(handler_.Get().empty());
    if (std::u16string(c.waiting) == u"Ostrel: waiting offline timestamp.") {
      EXPECT_TRUE(Has(log, u"Error in WaitForNewOfflineTimestamp"));
    }
    EXPECT_TRUE(Has(log, u"Ostrel: force finishing transport thread."));
  }
}

TEST_F(TransportTest, AStopAskedBeforeTheThreadRunsIsKept) {
  HttpsServer server;
  servers_ = {&server};
  StartServer(server, {"status500"});
  StartTransport({{"updates.test", server.port()}}, 3600, 0, false);
  transport_->Stop();
  ASSERT_EQ(transport_->Start(), 0u);
  transport_->Join();
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(TransportTest, HalfABodyThenAGoodServerDecodesCleanly) {
  LogCapture& log = Capture(7);
  std::string operation = ostrel_test::OperationPacket({2, 2, 0, {}, std::string(5000, 't')});
  HttpsServer half, good;
  servers_ = {&half, &good};
  StartServer(half, {"half_close " + Body(operation)});
  StartServer(good, {"body " + Body(ostrel_test::OperationPacket({2, 3, 0, {}, "y"})),
                     "status500"});
  StartTransport({{"updates.test", half.port()}, {"updates.test", good.port()}}, 3600);
  ASSERT_TRUE(handler_.WaitFor(1));
  EXPECT_EQ(handler_.Get()[0].timestamp, 3u);
  EXPECT_EQ(half.Requests().size(), 1u);
  EXPECT_FALSE(Has(log, u"Ostrel: Failed to decode a packet"));
}

TEST_F(TransportTest, AnAnswerOverTheLimitFailsItsTransfer) {
  for (const char* kind : {"big", "big_unsized"}) {
    SCOPED_TRACE(kind);
    LogCapture& log = Capture(7);
    HttpsServer big, good;
    servers_ = {&big, &good};
    StartServer(big, {std::string(kind) + " 100000"});
    StartServer(good, {"body " + Body(ostrel_test::OperationPacket({2, 3, 0, {}, "y"})),
                       "status500"});
    StartTransport({{"updates.test", big.port()}, {"updates.test", good.port()}}, 3600, 0,
                   false);
    transport_->set_max_body_size(65536);
    size_t before = handler_.Get().size();
    ASSERT_EQ(transport_->Start(), 0u);
    ASSERT_TRUE(handler_.WaitFor(before + 1));
    EXPECT_EQ(handler_.Get().back().timestamp, 3u);
    EXPECT_EQ(big.Requests().size(), 1u);
    EXPECT_FALSE(Has(log, u"Ostrel: Failed to decode a packet"));
    ASSERT_TRUE(StopWithin(10000));
  }
}

TEST_F(TransportTest, A500WithoutBodyEndsTheCycleWithoutAPacket) {
  Capture(7);
  HttpsServer failing, good;
  servers_ = {&failing, &good};
  StartServer(failing, {"status500"});
  StartServer(good, {"body " + Body(ostrel_test::OperationPacket({2, 3, 0, {}, "y"}))});
  StartTransport({{"updates.test", failing.port()}, {"updates.test", good.port()}}, 3600);
  ASSERT_TRUE(failing.WaitForRequests(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(good.Requests().empty());
  EXPECT_TRUE(handler_.Get().empty());
}

TEST_F(TransportTest, AFailedCycleIsRetriedAtOnceASecondOneWaits) {
  LogCapture& log = Capture(7);
  HttpsServer server;
  servers_ = {&server};
  StartServer(server, {"body " + Body(ostrel_test::OperationPacket({2, 2, 0, {}, "y"}))});
  handler_.fail = true;
  StartTransport({{"updates.test", server.port()}}, 3600);
  ASSERT_TRUE(server.WaitForRequests(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(server.Requests().size(), 2u);
  EXPECT_TRUE(Has(log, u"handler failed"));
}

// Exhausted memory fails its cycle only; the thread goes on polling.
TEST_F(TransportTest, AnOutOfMemoryCycleIsLoggedAndTheNextOneRuns) {
  LogCapture& log = Capture(7);
  HttpsServer server;
  servers_ = {&server};
  StartServer(server, {"body " + Body(ostrel_test::OperationPacket({2, 2, 0, {}, "y"})),
                       "body " + Body(ostrel_test::OperationPacket({2, 3, 0, {}, "z"}))});
  handler_.out_of_memory = 1;
  StartTransport({{"updates.test", server.port()}}, 3600);
  ASSERT_TRUE(handler_.WaitFor(1)) << Dump(log);
  EXPECT_EQ(handler_.Get()[0].timestamp, 3u);
  EXPECT_TRUE(Has(log, u"Ostrel: poll cycle failed, error code 3"));
}

// Packets of a few bytes each: the answer is taken up to the packet limit and the rest left
// for the next poll.
TEST_F(TransportTest, AnAnswerOfManyTinyPacketsIsCutAtThePacketLimit) {
  LogCapture& log = Capture(7);
  std::string many;
  for (size_t i = 0; i < 3 * ostrel::TransportImpl::kMaxAnswerPackets; ++i) {
    many += ostrel_test::OperationPacket({2, 1, 0, {}, ""});
  }
  HttpsServer server;
  servers_ = {&server};
  StartServer(server, {"body " + Body(many), "status500"});
  StartTransport({{"updates.test", server.port()}}, 3600);
  ASSERT_TRUE(WaitForLine(log, u"Ostrel: answer cut at 4096 packets")) << Dump(log);
  ASSERT_TRUE(handler_.WaitFor(ostrel::TransportImpl::kMaxAnswerPackets));
  EXPECT_EQ(handler_.Get().size(), ostrel::TransportImpl::kMaxAnswerPackets);
}

}  // namespace
