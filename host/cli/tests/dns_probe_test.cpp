// Whether the DNS servers answer: a server on 127.0.0.1 that replies, one that keeps
// silent, a closed port, and resolver files that name no server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "host/cli/dns_probe.h"

namespace {

namespace fs = std::filesystem;

// A UDP socket on 127.0.0.1 with a port of the system's choice.
class UdpServer {
 public:
  UdpServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address));
    socklen_t size = sizeof address;
    EXPECT_EQ(0, ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size));
    port_ = ntohs(address.sin_port);
  }
  ~UdpServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Answers one question within wait_ms: its id, the reply bit and the given code.
  bool AnswerOne(int wait_ms, uint8_t rcode) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) != 1) return false;
    uint8_t query[512];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const ssize_t got = ::recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (got < 12) return false;
    query[2] |= 0x80;
    query[3] = static_cast<uint8_t>((query[3] & 0xF0) | rcode);
    return ::sendto(fd_, query, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), size) == got;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class DnsProbe : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("dns_probe_test_" + std::to_string(::getpid()) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string ResolverFile(const std::string& text) {
    const fs::path path = dir_ / "resolv.conf";
    std::ofstream(path) << text;
    return path.string();
  }
  fs::path dir_;
};

TEST_F(DnsProbe, AServerThatRepliesAnswersWhateverItsCode) {
  for (const uint8_t rcode : {0, 2, 3}) {
    UdpServer server;
    std::thread answer([&server, rcode] { EXPECT_TRUE(server.AnswerOne(10000, rcode)); });
    EXPECT_EQ(cli::DnsServers::kAnswer,
              cli::ProbeDnsServers(ResolverFile("nameserver 127.0.0.1\n"), server.port(), 10000));
    answer.join();
  }
}

TEST_F(DnsProbe, SilentAndRefusingServersDoNot) {
  // Bound but never read: the probe waits its time-out.
  UdpServer silent;
  EXPECT_EQ(cli::DnsServers::kSilent,
            cli::ProbeDnsServers(ResolverFile("nameserver 127.0.0.1\n"), silent.port(), 100));
  // A closed port refuses at once; a long time-out is not waited for.
  uint16_t closed = 0;
  {
    UdpServer gone;
    closed = gone.port();
  }
  EXPECT_EQ(cli::DnsServers::kSilent,
            cli::ProbeDnsServers(ResolverFile("nameserver 127.0.0.1\n"), closed, 20000));
}

TEST_F(DnsProbe, OneAnsweringServerOfSeveralIsEnough) {
  UdpServer server;
  std::thread answer([&server] { EXPECT_TRUE(server.AnswerOne(10000, 0)); });
  // Both lines name the same server: the first question answered is enough.
  EXPECT_EQ(cli::DnsServers::kAnswer,
            cli::ProbeDnsServers(ResolverFile("# local\nsearch example\nnameserver 127.0.0.1\n"
                                              "nameserver 127.0.0.1\n"),
                                 server.port(), 10000));
  answer.join();
}

TEST_F(DnsProbe, FilesWithoutAnIpv4Server) {
  for (const char* text : {"", "search example\n", "nameserver ::1\n", "nameserver not-an-address\n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(cli::DnsServers::kNone, cli::ProbeDnsServers(ResolverFile(text), 53, 100));
  }
  EXPECT_EQ(cli::DnsServers::kNone, cli::ProbeDnsServers((dir_ / "missing").string(), 53, 100));
}

}  // namespace
