// Both resolvers against an independent server: dnsmasq on 127.0.0.1, started and killed by
// the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/core/memory.h"
#include "plugins/hostseek/tests/hostseek_fixture.h"

namespace {

using namespace hostseek_test;

constexpr char kDnsmasq[] = "/usr/sbin/dnsmasq";

uint16_t FreeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return port;
}

// True when a question for host.test gets any reply within the wait.
bool Answers(uint16_t port, int wait_ms) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const unsigned char query[] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 4, 'h', 'o',
                                 's',  't',  4,    't',  'e', 's', 't', 0, 0, 1, 0, 1};
  bool ok = false;
  if (::sendto(fd, query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) > 0) {
    pollfd p = {fd, POLLIN, 0};
    unsigned char reply[512];
    ok = ::poll(&p, 1, wait_ms) == 1 && ::recv(fd, reply, sizeof(reply), 0) > 0;
  }
  ::close(fd);
  return ok;
}

class Dnsmasq : public LoadedHostSeek {
 protected:
  void SetUp() override {
    LoadedHostSeek::SetUp();
    ASSERT_EQ(0, ::access(kDnsmasq, X_OK)) << kDnsmasq << " is missing: run scripts/setup";
    port_ = FreeUdpPort();
    // Quoted character-strings are read from a file only.
    const std::string records = (dir_ / "records.conf").string();
    std::ofstream(records) << "txt-record=spf.test,\"v=spf1 a\",\" -all\"\n";
    ASSERT_NE(0, port_);
    const std::vector<std::string> args = {
        kDnsmasq, "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--bind-interfaces",
        "--listen-address=127.0.0.1", "--port=" + std::to_string(port_), "--local=/test/",
        "--pid-file=",
        "--host-record=host.test,192.0.2.10", "--mx-host=test,mail.test,10",
        "--conf-file=" + records};
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::execv(kDnsmasq, argv.data());
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool up = false;
    while (!up && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      ASSERT_EQ(0, ::waitpid(pid_, &status, WNOHANG)) << "dnsmasq ended at once";
      up = Answers(port_, 200);
    }
    ASSERT_TRUE(up) << "dnsmasq does not answer on port " << port_;
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    LoadedHostSeek::TearDown();
  }
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(Dnsmasq, TheDefaultRecordResolvesEachKind) {
  Load({"127.0.0.1"}, port_);
  ZAQHostSeek* record = sync_->GetZAQHostSeek(ZAQDefaultAllocator());
  ASSERT_NE(nullptr, record);
  ASSERT_EQ(0u, sync_->ZAQHostSeekCreate(ZAQDefaultAllocator(), &record->user_data));
  std::vector<ZAQDnsRequest> requests(5);
  requests[0].kind = 0;
  std::strcpy(requests[0].name, "host.test");
  requests[1].kind = 1;
  const uint8_t v4[4] = {192, 0, 2, 10};
  std::memcpy(requests[1].ipv4, v4, 4);
  requests[2].kind = 2;
  std::strcpy(requests[2].name, "test");
  requests[3].kind = 3;
  std::strcpy(requests[3].name, "spf.test");
  requests[4].kind = 0;
  std::strcpy(requests[4].name, "none.test");
  ASSERT_EQ(0u, record->run(record->user_data, requests.data(), 5, 3000));
  EXPECT_EQ(0, requests[0].status);
  EXPECT_EQ(10, requests[0].ipv4[3]);
  EXPECT_EQ(0, requests[1].status);
  EXPECT_STREQ("host.test", requests[1].name);
  EXPECT_EQ(0, requests[2].status);
  EXPECT_STREQ("mail.test", requests[2].name);
  EXPECT_EQ(0, requests[3].status);
  EXPECT_STREQ("v=spf1 a -all", requests[3].text);
  EXPECT_EQ(1, requests[4].status);
  EXPECT_EQ(0u, sync_->ZAQHostSeekDestroy(record->user_data));
  ZAQFree(ZAQDefaultAllocator(), record);
}

class Collect final : public Hostseek::IResolverHandler {
 public:
  uint32_t OnResponse(Hostseek::IAnswerExtractor* answer) override {
    std::string line = std::string(answer->GetDomain()) + " " + answer->GetRequestType() + " " +
                       std::to_string(answer->GetStatus());
    for (size_t i = 0; i < answer->GetRecordsCount(); ++i) line += std::string(" ") + answer->GetRecord(i)->GetData();
    lines.push_back(line);
    return Hostseek::kContinue;
  }
  std::vector<std::string> lines;
};

TEST_F(Dnsmasq, TheAsynchronousResolverAnswersAlike) {
  Load({"127.0.0.1"}, port_);
  Hostseek::IResolver* resolver = nullptr;
  ASSERT_EQ(0u, async_->CreateResolver(ZAQDefaultAllocator(), &resolver));
  EXPECT_EQ(0u, resolver->AddRequest("host.test", "A"));
  EXPECT_EQ(0u, resolver->AddRequest("10.2.0.192.in-addr.arpa", "PTR"));
  EXPECT_EQ(0u, resolver->AddRequest("test", "MX"));
  EXPECT_EQ(0u, resolver->AddRequest("spf.test", "TXT"));
  EXPECT_EQ(0u, resolver->AddRequest("none.test", "A"));
  Collect handler;
  EXPECT_EQ(0u, resolver->Resolve(3000, &handler));
  EXPECT_EQ((std::vector<std::string>{"host.test A 0 192.0.2.10", "10.2.0.192.in-addr.arpa PTR 0 host.test",
                                      "test MX 0 mail.test", "spf.test TXT 0 v=spf1 a -all",
                                      "none.test A 1"}),
            handler.lines);
  ZAQDelete(ZAQDefaultAllocator(), resolver);
}

}  // namespace
