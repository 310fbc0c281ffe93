// UDP over BSD sockets, IPv4 only, for the clients and the test responders: non-blocking
// sockets, bounded waits and the process's own identity. Addresses and ports are in network
// order. Calls that fail return -1 with errno set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zaq::os {

// A non-blocking, close-on-exec UDP socket, or -1.
int OpenDatagramSocket();
int CloseDatagramSocket(int fd);
int BindDatagramSocket(int fd, uint32_t address, uint16_t port);
// The bound port (network order), or 0.
uint16_t DatagramLocalPort(int fd);

int64_t SendDatagram(int fd, const void* data, size_t size, uint32_t address, uint16_t port);
// One datagram of at most capacity bytes; its sender in *address and *port. A longer one is
// cut to capacity and its full length returned. -1 with EAGAIN when none is waiting.
int64_t ReceiveDatagram(int fd, void* buffer, size_t capacity, uint32_t* address, uint16_t* port);

// 1 ready, 0 time-out, -1 error; EINTR is retried within the time.
int WaitReadable(int fd, int64_t timeout_ms);
int WaitWritable(int fd, int64_t timeout_ms);

uint32_t CurrentProcessId();
// The machine's host name; empty when it has none.
std::string HostName();
// The first IPv4 address of a host name for datagrams (memory order), false when there is none.
bool FirstHostAddress(const std::string& host, uint32_t* address);

}  // namespace zaq::os
