#include "host/cli/dns_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

namespace cli {

namespace {

constexpr size_t kMaxServers = 3;

std::vector<in_addr> ReadServers(const std::string& path) {
  std::vector<in_addr> servers;
  std::ifstream in(path);
  std::string line;
  while (servers.size() < kMaxServers && std::getline(in, line)) {
    std::istringstream words(line);
    std::string keyword, address;
    if (!(words >> keyword >> address) || keyword != "nameserver") continue;
    in_addr parsed{};
    if (::inet_pton(AF_INET, address.c_str(), &parsed) == 1) servers.push_back(parsed);
  }
  return servers;
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

DnsServers ProbeDnsServers(const std::string& resolver_file, uint16_t port, uint32_t timeout_ms) {
  const std::vector<in_addr> servers = ReadServers(resolver_file);
  if (servers.empty()) return DnsServers::kNone;
  std::random_device random;
  const auto id = static_cast<uint16_t>(random());
  // id, recursion desired, one question: ". IN NS".
  const uint8_t query[] = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0,
                           0, 0, 0, 0, 0, 0, 2, 0, 1};
  std::vector<Socket> sockets;
  for (const in_addr& address : servers) {
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (s.fd() < 0) continue;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr = address;
    // Connected, so that a closed port is told at once (a refusal) and only that server's
    // replies come in.
    if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) continue;
    if (::send(s.fd(), query, sizeof query, 0) != static_cast<ssize_t>(sizeof query)) continue;
    sockets.push_back(std::move(s));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<bool> done(sockets.size(), false);
  size_t open = sockets.size();
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    std::vector<pollfd> polls;
    std::vector<size_t> which;
    for (size_t i = 0; i < sockets.size(); ++i) {
      if (done[i]) continue;
      polls.push_back({sockets[i].fd(), POLLIN, 0});
      which.push_back(i);
    }
    const int ready = ::poll(polls.data(), polls.size(), static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno != EINTR) break;
    for (size_t k = 0; ready > 0 && k < polls.size(); ++k) {
      if (polls[k].revents == 0) continue;
      uint8_t reply[512];
      const ssize_t got = ::recv(polls[k].fd, reply, sizeof reply, 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got < 0) {
        // Refused or unreachable: this server will not answer.
        done[which[k]] = true;
        --open;
        continue;
      }
      // A reply to this question (the QR bit set), whatever its code.
      if (got >= 12 && reply[0] == query[0] && reply[1] == query[1] && (reply[2] & 0x80) != 0) {
        return DnsServers::kAnswer;
      }
    }
  }
  return DnsServers::kSilent;
}

}  // namespace cli
