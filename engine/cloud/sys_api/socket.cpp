// The UDP socket. Receive polls the socket and the stop eventfd; Close signals the stop and
// closes the descriptors only once no Receive uses them, since a descriptor number closed
// under a waiting poll may already name another file.
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/cloud/sys_api/sys_factory.h"
#include "foundation/core/log.h"
#include "foundation/platform/datagram.h"
#include "zaq/named_objects.h"

namespace ostrel::sys_api {

namespace {

bool IsCommandEndpoint(uint32_t address_host, uint16_t port_host) {
  return address_host == zaq::named::kCommandAddress && port_host == zaq::named::kCommandPort;
}

std::string Dotted(uint32_t address_host) {
  return std::to_string(address_host >> 24) + "." + std::to_string((address_host >> 16) & 0xFF) +
         "." + std::to_string((address_host >> 8) & 0xFF) + "." +
         std::to_string(address_host & 0xFF);
}

}  // namespace

SystemSpecificSocket::SystemSpecificSocket(const ZAQAllocator* allocator,
                                           const std::string& folder)
    : m_allocator(allocator), m_folder(folder) {
  int fd = zaq::os::OpenDatagramSocket();
  if (fd < 0) {
    LogStream(m_allocator, ZAQ_LOG_ERROR) << "Ostrel Socket: socket failed with error = "
                                          << static_cast<int32_t>(errno);
  }
  m_socket = static_cast<uint64_t>(static_cast<int64_t>(fd));
  m_stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

SystemSpecificSocket::~SystemSpecificSocket() {
  Close();
  if (m_stop >= 0 && ::close(m_stop) != 0) {
    LogStream(m_allocator, ZAQ_LOG_ERROR)
        << "Ostrel Socket Destroying: WSACloseEvent1 failed with error = "
        << static_cast<int32_t>(errno);
  }
  m_stop = -1;
}

void SystemSpecificSocket::LogError(const char* text) {
  const int32_t code = errno;
  LogStream(m_allocator, ZAQ_LOG_ERROR) << "Ostrel Socket: " << text << ": with error = " << code;
}

int SystemSpecificSocket::ReceivingDescriptor() const {
  return m_command >= 0 ? m_command : static_cast<int>(static_cast<int64_t>(m_socket));
}

uint32_t SystemSpecificSocket::Bind(uint16_t port, uint32_t address) {
  const int fd = static_cast<int>(static_cast<int64_t>(m_socket));
  LogStream(m_allocator, ZAQ_LOG_FLOOD) << "Ostrel Socket: Binding to port: "
                                        << static_cast<uint32_t>(port);
  if (IsCommandEndpoint(ntohl(address), port)) {
    // The service's listening end is the folder's command socket.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed || m_command >= 0) {
      errno = EINVAL;
      LogError("bind failed");
      return CodeError;
    }
    m_command = zaq::os::BindCommandSocket(m_folder);
    if (m_command < 0) {
      LogError("bind failed");
      return CodeError;
    }
    m_port = port;
    return CodeOk;
  }
  int reuse = 0;
  socklen_t length = sizeof(reuse);
  if (::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &length) != 0) {
    LogError("getsockopt failed");
    return CodeError;
  }
  if (reuse != 1) {
    reuse = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0) {
      LogError("setsockopt failed");
      return CodeError;
    }
  }
  if (zaq::os::BindDatagramSocket(fd, address, htons(port)) != 0) {
    LogError("bind failed");
    return CodeError;
  }
  m_port = port;
  return CodeOk;
}

uint32_t SystemSpecificSocket::SendTo(const Buffer& buffer, uint32_t address, uint16_t port) {
  if (buffer.data == nullptr && buffer.length != 0) {
    errno = EINVAL;
    LogError("sendto failed");
    return CodeError;
  }
  int64_t sent;
  if (IsCommandEndpoint(address, port)) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_command_sender < 0 && !m_closed) m_command_sender = zaq::os::OpenCommandSender();
    }
    if (m_command_sender < 0) {
      LogError("sendto failed");
      return CodeError;
    }
    sent = zaq::os::SendCommandDatagram(m_command_sender, m_folder, buffer.data,
                                        static_cast<size_t>(buffer.length));
    if (sent < 0 && (errno == ENOENT || errno == ECONNREFUSED)) {
      // Nobody listens: the datagram is lost, as one to a UDP port without a receiver.
      LogStream(m_allocator, ZAQ_LOG_FLOOD) << "Ostrel Socket: no receiver on the command channel";
      return CodeOk;
    }
  } else {
    sent = zaq::os::SendDatagram(static_cast<int>(static_cast<int64_t>(m_socket)), buffer.data,
                                 static_cast<size_t>(buffer.length), htonl(address), htons(port));
  }
  if (sent < 0 || static_cast<uint64_t>(sent) != buffer.length) {
    if (sent >= 0) errno = EMSGSIZE;
    LogError("sendto failed");
    return CodeError;
  }
  return CodeOk;
}

uint32_t SystemSpecificSocket::WaitForData(uint32_t timeout_ms) {
  struct pollfd fds[2] = {{ReceivingDescriptor(), POLLIN, 0}, {m_stop, POLLIN, 0}};
  const int timeout = timeout_ms == kInfinite || timeout_ms > 0x7FFFFFFFu
                          ? -1
                          : static_cast<int>(timeout_ms);
  int rc;
  do {
    rc = ::poll(fds, 2, timeout);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0 || fds[0].fd < 0) {
    LogStream(m_allocator, ZAQ_LOG_WARNING)
        << "Ostrel Socket AsyncRecvPreProcess: WSAWaitForMultipleEvents return unknown status="
        << static_cast<int32_t>(rc < 0 ? errno : -1);
    return CodeError;
  }
  if (fds[1].revents != 0) {
    LogStream(m_allocator, ZAQ_LOG_INFO) << "Ostrel Socket AsyncRecvPreProcess: User stop event";
    return CodeError;
  }
  if (rc == 0) {
    LogStream(m_allocator, ZAQ_LOG_FLOOD)
        << "Ostrel Socket AsyncRecvPreProcess: async read timeout (" << timeout_ms << ")";
    return CodeTimeout;
  }
  LogStream(m_allocator, ZAQ_LOG_FLOOD)
      << "Ostrel Socket AsyncRecvPreProcess: WSAEnumNetworkEvents info: "
      << static_cast<uint32_t>(fds[0].revents);
  if ((fds[0].revents & POLLERR) != 0 && (fds[0].revents & POLLIN) == 0) {
    LogStream(m_allocator, ZAQ_LOG_ERROR) << "Ostrel Socket AsyncRecvPreProcess: read errcode="
                                          << static_cast<uint32_t>(fds[0].revents);
    return CodeError;
  }
  return CodeOk;
}

uint32_t SystemSpecificSocket::Receive(uint32_t timeout_ms, Buffer& buffer, uint32_t* address,
                                       uint16_t* port) {
  const uint64_t capacity = buffer.length;
  buffer.length = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) {
      LogStream(m_allocator, ZAQ_LOG_INFO) << "Ostrel Socket AsyncRecvPreProcess: User stop event";
      return CodeError;
    }
    // Without its stop event a wait could not be ended by Close.
    if (m_stop < 0) {
      errno = EBADF;
      LogError("recv failed");
      return CodeError;
    }
    ++m_receivers;
  }
  struct Leave {
    SystemSpecificSocket* self;
    ~Leave() {
      std::lock_guard<std::mutex> lock(self->m_mutex);
      if (--self->m_receivers == 0) self->m_idle.notify_all();
    }
  } leave{this};

  if (uint32_t code = WaitForData(timeout_ms); code != CodeOk) return code;
  if (buffer.data == nullptr && capacity != 0) {
    errno = EINVAL;
    LogError("recv failed");
    return CodeError;
  }
  int64_t got;
  uint32_t from_address = 0;
  uint16_t from_port = 0;
  if (m_command >= 0) {
    got = zaq::os::ReceiveCommandDatagram(m_command, buffer.data, static_cast<size_t>(capacity),
                                          &m_last_sender);
    from_address = zaq::named::kCommandAddress;
  } else {
    uint32_t net_address = 0;
    uint16_t net_port = 0;
    got = zaq::os::ReceiveDatagram(static_cast<int>(static_cast<int64_t>(m_socket)), buffer.data,
                                   static_cast<size_t>(capacity), &net_address, &net_port);
    from_address = ntohl(net_address);
    from_port = ntohs(net_port);
  }
  if (got < 0) {
    LogError("recv failed");
    return CodeError;
  }
  if (got == 0) {
    LogStream(m_allocator, ZAQ_LOG_ERROR) << "Ostrel Socket: recv failed: peer shutdown";
    return CodeError;
  }
  buffer.length = static_cast<uint64_t>(got) < capacity ? static_cast<uint64_t>(got) : capacity;
  if (address != nullptr) {
    *address = from_address;
    LogStream(m_allocator, ZAQ_LOG_FLOOD) << "Ostrel Socket: dst addr: " << Dotted(from_address).c_str();
  }
  if (port != nullptr) {
    *port = from_port;
    LogStream(m_allocator, ZAQ_LOG_FLOOD) << "Ostrel Socket: dst port: "
                                          << static_cast<uint32_t>(from_port);
  }
  return CodeOk;
}

uint32_t SystemSpecificSocket::Close() {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_closed) return CodeOk;
  LogStream(m_allocator, ZAQ_LOG_DEBUG) << "Ostrel Socket Close: socket close fd='" << m_socket
                                        << "'";
  m_closed = true;
  const uint64_t one = 1;
  if (m_stop < 0 || ::write(m_stop, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one))) {
    LogStream(m_allocator, ZAQ_LOG_ERROR)
        << "Ostrel Socket Close: WSASetEvent failed with error = " << static_cast<int32_t>(errno);
  }
  m_idle.wait(lock, [this] { return m_receivers == 0; });
  const int fd = static_cast<int>(static_cast<int64_t>(m_socket));
  if (fd >= 0) zaq::os::CloseDatagramSocket(fd);
  m_socket = static_cast<uint64_t>(-1);
  if (m_command >= 0) ::close(m_command);
  m_command = -1;
  if (m_command_sender >= 0) ::close(m_command_sender);
  m_command_sender = -1;
  return CodeOk;
}

}  // namespace ostrel::sys_api
