#include "tests/support/dns/dns_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>

namespace dns_test {

namespace {

constexpr int kTcpReadLimitMs = 2000;

void Put16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v & 0xFF));
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::string EncodeName(const std::string& name) {
  std::string out;
  size_t i = 0;
  std::string n = name;
  if (!n.empty() && n.back() == '.') n.pop_back();
  while (i < n.size()) {
    size_t dot = n.find('.', i);
    if (dot == std::string::npos) dot = n.size();
    out.push_back(static_cast<char>(dot - i));
    out.append(n, i, dot - i);
    i = dot + 1;
  }
  out.push_back('\0');
  return out;
}

// The question of a query: its name, type and where it ends; false when it does not parse.
bool ParseQuestion(const uint8_t* q, size_t length, std::string* name, uint16_t* type,
                   size_t* end) {
  if (length < 12) return false;
  size_t at = 12;
  name->clear();
  while (true) {
    if (at >= length) return false;
    const uint8_t n = q[at];
    if (n == 0) {
      ++at;
      break;
    }
    if (n > 63 || at + 1 + n > length) return false;
    if (!name->empty()) name->push_back('.');
    name->append(reinterpret_cast<const char*>(q + at + 1), n);
    at += 1 + n;
  }
  if (at + 4 > length) return false;
  *type = static_cast<uint16_t>((q[at] << 8) | q[at + 1]);
  *end = at + 4;
  *name = Lower(*name);
  return true;
}

int BindSocket(int kind, const char* address, uint16_t port) {
  const int fd = ::socket(AF_INET, kind | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      (kind == SOCK_STREAM && ::listen(fd, 16) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t BoundPort(int fd) {
  sockaddr_in sa = {};
  socklen_t len = sizeof(sa);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

void CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// Reads exactly n bytes within the limit; false on end, error or time-out.
bool ReadFull(int fd, uint8_t* buffer, size_t n) {
  size_t got = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTcpReadLimitMs);
  while (got < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    const ssize_t r = ::recv(fd, buffer + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

std::string AData(const std::string& dotted) {
  in_addr a;
  ::inet_pton(AF_INET, dotted.c_str(), &a);
  return std::string(reinterpret_cast<const char*>(&a), 4);
}

std::string AaaaData(const std::string& text) {
  in6_addr a;
  ::inet_pton(AF_INET6, text.c_str(), &a);
  return std::string(reinterpret_cast<const char*>(&a), 16);
}

std::string NameData(const std::string& name) { return EncodeName(name); }

std::string MxData(uint16_t preference, const std::string& exchange) {
  std::string out;
  Put16(&out, preference);
  return out + EncodeName(exchange);
}

std::string TxtData(const std::vector<std::string>& strings) {
  std::string out;
  for (const std::string& s : strings) {
    out.push_back(static_cast<char>(s.size()));
    out += s;
  }
  return out;
}

bool Server::Start() {
  if (thread_.joinable()) return true;
  static const char* const kAddresses[3] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  for (int attempt = 0; attempt < 20; ++attempt) {
    udp_[0] = BindSocket(SOCK_DGRAM, kAddresses[0], 0);
    if (udp_[0] < 0) return false;
    const uint16_t port = BoundPort(udp_[0]);
    bool ok = port != 0;
    for (int i = 0; ok && i < 3; ++i) {
      if (i > 0) udp_[i] = BindSocket(SOCK_DGRAM, kAddresses[i], port);
      tcp_[i] = BindSocket(SOCK_STREAM, kAddresses[i], port);
      ok = udp_[i] >= 0 && tcp_[i] >= 0;
    }
    if (ok) {
      port_ = port;
      break;
    }
    for (int i = 0; i < 3; ++i) {
      CloseFd(&udp_[i]);
      CloseFd(&tcp_[i]);
    }
  }
  if (port_ == 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    Stop();
    return false;
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

void Server::Stop() {
  if (thread_.joinable()) {
    const char byte = 1;
    (void)!::write(stop_pipe_[1], &byte, 1);
    thread_.join();
  }
  for (int i = 0; i < 3; ++i) {
    CloseFd(&udp_[i]);
    CloseFd(&tcp_[i]);
  }
  for (Client& c : clients_) CloseFd(&c.fd);
  clients_.clear();
  CloseFd(&stop_pipe_[0]);
  CloseFd(&stop_pipe_[1]);
  port_ = 0;
}

void Server::Add(const std::string& name, uint16_t type, Script script, int server) {
  std::lock_guard<std::mutex> lock(mutex_);
  zone_.push_back({Lower(name), type, server, std::move(script)});
}

void Server::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  zone_.clear();
  questions_.clear();
}

std::vector<Question> Server::questions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return questions_;
}

size_t Server::CountQuestions(const std::string& name, uint16_t type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const Question& q : questions_) n += (q.name == Lower(name) && q.type == type) ? 1 : 0;
  return n;
}

std::vector<std::string> Server::Reply(int server, bool tcp, const uint8_t* query, size_t length,
                                       int* delay_ms) {
  *delay_ms = 0;
  std::string name;
  uint16_t type = 0;
  size_t question_end = 0;
  if (!ParseQuestion(query, length, &name, &type, &question_end)) return {};
  const uint16_t id = static_cast<uint16_t>((query[0] << 8) | query[1]);
  Script script;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    questions_.push_back({server, tcp, id, name, type});
    Entry* chosen = nullptr;
    for (Entry& e : zone_) {
      if (e.name != name || e.type != type) continue;
      if (e.server == server) {
        chosen = &e;
        break;
      }
      if (e.server == 0 && chosen == nullptr) chosen = &e;
    }
    if (chosen != nullptr) {
      found = true;
      script = chosen->script;
      if (chosen->seen++ < script.silent_first) script.action = Action::kSilence;
    }
  }
  if (!found) script.action = Action::kNxDomain;
  *delay_ms = script.delay_ms;
  if (script.action == Action::kSilence) return {};
  if (script.action == Action::kRaw) {
    std::string raw = script.raw;
    if (raw.size() >= 2) {
      raw[0] = static_cast<char>(query[0]);
      raw[1] = static_cast<char>(query[1]);
    }
    return {raw};
  }
  // Header: the query's id and RD, QR and RA set; one question, copied.
  uint16_t flags = static_cast<uint16_t>(0x8080 | (query[2] & 0x01) << 8);
  std::vector<Record> records;
  switch (script.action) {
    case Action::kNxDomain:
      flags |= 3;
      break;
    case Action::kServFail:
      flags |= 2;
      break;
    case Action::kRefused:
      flags |= 5;
      break;
    case Action::kTruncated:
      if (tcp) {
        records = script.records;
      } else {
        flags |= 0x0200;
      }
      break;
    default:
      records = script.records;
      break;
  }
  std::string out;
  Put16(&out, id);
  Put16(&out, flags);
  Put16(&out, 1);
  Put16(&out, static_cast<uint16_t>(records.size()));
  Put16(&out, 0);
  Put16(&out, 0);
  out.append(reinterpret_cast<const char*>(query + 12), question_end - 12);
  for (const Record& r : records) {
    if (r.owner.empty()) {
      Put16(&out, 0xC00C);
    } else {
      out += EncodeName(r.owner);
    }
    Put16(&out, r.type);
    Put16(&out, 1);
    Put16(&out, 0);
    Put16(&out, 300);
    Put16(&out, static_cast<uint16_t>(r.data.size()));
    out += r.data;
  }
  std::vector<std::string> replies;
  if (script.wrong_id_first) {
    std::string wrong = out;
    wrong[1] = static_cast<char>(wrong[1] ^ 0x5A);
    replies.push_back(wrong);
  }
  if (script.wrong_question_first) {
    std::string wrong = out;
    wrong[13] = wrong[13] == 'x' ? 'y' : 'x';  // the first character of the name
    replies.push_back(wrong);
  }
  replies.push_back(out);
  return replies;
}

bool Server::ServeTcp(int server, int fd) {
  uint8_t size_bytes[2];
  if (!ReadFull(fd, size_bytes, 2)) return false;
  const size_t size = static_cast<size_t>((size_bytes[0] << 8) | size_bytes[1]);
  std::vector<uint8_t> query(size);
  int delay = 0;
  if (size == 0 || !ReadFull(fd, query.data(), size)) return false;
  for (const std::string& reply : Reply(server, true, query.data(), size, &delay)) {
    std::string framed;
    Put16(&framed, static_cast<uint16_t>(reply.size()));
    framed += reply;
    if (::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) < 0) return false;
  }
  return true;
}

void Server::Run() {
  struct Pending {
    std::chrono::steady_clock::time_point when;
    int fd;
    sockaddr_in to;
    std::string bytes;
  };
  std::vector<Pending> pending;
  constexpr size_t kMaxClients = 32;
  while (true) {
    std::vector<pollfd> fds(7 + clients_.size());
    for (int i = 0; i < 3; ++i) {
      fds[i] = {udp_[i], POLLIN, 0};
      fds[3 + i] = {tcp_[i], POLLIN, 0};
    }
    fds[6] = {stop_pipe_[0], POLLIN, 0};
    for (size_t c = 0; c < clients_.size(); ++c) fds[7 + c] = {clients_[c].fd, POLLIN, 0};
    int wait_ms = 1000;
    const auto now = std::chrono::steady_clock::now();
    for (const Pending& p : pending) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(p.when - now).count();
      if (left < wait_ms) wait_ms = left < 0 ? 0 : static_cast<int>(left);
    }
    if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) return;
    if (fds[6].revents != 0) return;
    const auto after = std::chrono::steady_clock::now();
    for (size_t i = 0; i < pending.size();) {
      if (pending[i].when <= after) {
        ::sendto(pending[i].fd, pending[i].bytes.data(), pending[i].bytes.size(), 0,
                 reinterpret_cast<const sockaddr*>(&pending[i].to), sizeof(pending[i].to));
        pending.erase(pending.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
    // Clients polled this round, served before new ones join the list.
    std::vector<Client> kept;
    for (size_t c = 0; c < clients_.size(); ++c) {
      Client client = clients_[c];
      if (fds[7 + c].revents != 0 && !ServeTcp(client.server, client.fd)) {
        CloseFd(&client.fd);
        continue;
      }
      kept.push_back(client);
    }
    clients_ = std::move(kept);
    for (int i = 0; i < 3; ++i) {
      if ((fds[3 + i].revents & POLLIN) == 0) continue;
      const int fd = ::accept4(tcp_[i], nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (clients_.size() >= kMaxClients) {
        CloseFd(&clients_.front().fd);
        clients_.erase(clients_.begin());
      }
      clients_.push_back({fd, i + 1});
    }
    for (int i = 0; i < 3; ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      uint8_t buffer[4096];
      sockaddr_in from = {};
      socklen_t from_length = sizeof(from);
      const ssize_t got = ::recvfrom(udp_[i], buffer, sizeof(buffer), 0,
                                     reinterpret_cast<sockaddr*>(&from), &from_length);
      if (got <= 0) continue;
      int delay = 0;
      for (const std::string& reply : Reply(i + 1, false, buffer, static_cast<size_t>(got), &delay)) {
        pending.push_back({after + std::chrono::milliseconds(delay), udp_[i], from, reply});
      }
    }
  }
}

}  // namespace dns_test
