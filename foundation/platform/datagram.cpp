/*
 * Wraps IPv4 UDP sockets so that sends and receives return at once and waiting is a separate step
 * with a time limit. The caller owns the descriptor from OpenDatagramSocket and must close it.
 * Addresses and ports pass through unconverted both ways, so the sender of a received datagram can
 * be used directly as the next destination.
 */
#include "foundation/platform/datagram.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

namespace zaq::os {
namespace {

sockaddr_in MakeAddress(uint32_t address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = port;
  a.sin_addr.s_addr = address;
  return a;
}

int WaitFor(int fd, short events, int64_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  // One fixed deadline keeps repeated polls within a single limit, and the steady clock ignores
  // changes of the system time. A negative limit checks once without waiting.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    // Rounded up, so 0.4 ms left polls for 1 ms instead of spinning with a zero time-out.
    const int64_t left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left < 0 ? 0 : (left > INT_MAX ? INT_MAX : left)));
    if (r > 0) {
      // poll counts a descriptor that is not open as a ready one, so it is turned into an error
      // here. POLLERR still counts as ready, and the next socket call reports it.
      if ((p.revents & POLLNVAL) != 0) {
        errno = EBADF;
        return -1;
      }
      return 1;
    }
    if (r == 0) {
      // A limit above INT_MAX milliseconds is waited for in slices, so a poll time-out need not be
      // the deadline.
      if (Clock::now() >= deadline) return 0;
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

}  // namespace

int OpenDatagramSocket() {
  return ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

int CloseDatagramSocket(int fd) { return ::close(fd); }

int BindDatagramSocket(int fd, uint32_t address, uint16_t port) {
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = MakeAddress(address, port);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

uint16_t DatagramLocalPort(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
  return a.sin_port;
}

int64_t SendDatagram(int fd, const void* data, size_t size, uint32_t address, uint16_t port) {
  sockaddr_in a = MakeAddress(address, port);
  ssize_t n;
  do {
    n = ::sendto(fd, data, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } while (n < 0 && errno == EINTR);
  return n;
}

int64_t ReceiveDatagram(int fd, void* buffer, size_t capacity, uint32_t* address,
                        uint16_t* port) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  ssize_t n;
  do {
    // Compare n with capacity before using it as a byte count: a 1500-byte datagram read into 512
    // bytes returns 1500 with only 512 stored.
    n = ::recvfrom(fd, buffer, capacity, MSG_DONTWAIT | MSG_TRUNC,
                   reinterpret_cast<sockaddr*>(&a), &length);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) {
    if (address != nullptr) *address = a.sin_addr.s_addr;
    if (port != nullptr) *port = a.sin_port;
  }
  return n;
}

int WaitReadable(int fd, int64_t timeout_ms) { return WaitFor(fd, POLLIN, timeout_ms); }
int WaitWritable(int fd, int64_t timeout_ms) { return WaitFor(fd, POLLOUT, timeout_ms); }

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

std::string HostName() {
  // Zeroed and one byte longer than the size passed on, so even a cut name is terminated.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

bool FirstHostAddress(const std::string& host, uint32_t* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  bool ok = false;
  for (addrinfo* i = found; i != nullptr; i = i->ai_next) {
    if (i->ai_family == AF_INET) {
      *address = reinterpret_cast<sockaddr_in*>(i->ai_addr)->sin_addr.s_addr;
      ok = true;
      break;
    }
  }
  ::freeaddrinfo(found);
  return ok;
}

}  // namespace zaq::os
