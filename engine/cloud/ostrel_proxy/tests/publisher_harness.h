// Runs the fake publisher as a child process: commands on its input, answers and reported
// datagrams from its output, every wait bounded, stopped by its pid.
#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/cloud/vqn/atom.h"
#include "publisher_paths.h"

// An atom's encoding in the publisher's report form: upper-case hex, no separators.
inline std::string DatagramHex(const vqn::Atom& atom) {
  std::string bytes;
  atom.Encode(
      [](const char* d, size_t n, void* u) -> int64_t {
        static_cast<std::string*>(u)->append(d, n);
        return static_cast<int64_t>(n);
      },
      &bytes);
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

class FakePublisher {
 public:
  FakePublisher() = default;
  FakePublisher(const FakePublisher&) = delete;
  FakePublisher& operator=(const FakePublisher&) = delete;
  ~FakePublisher() { Kill(); }

  // Starts it on the folder; true once it said "ready".
  bool Start(const std::string& folder, const std::string& index_size = "") {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<const char*> args = {ZAQ_FAKE_PUBLISHER_PATH, folder.c_str()};
      if (!index_size.empty()) args.push_back(index_size.c_str());
      args.push_back(nullptr);
      ::execv(ZAQ_FAKE_PUBLISHER_PATH, const_cast<char* const*>(args.data()));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (pid_ < 0) return false;
    std::string line;
    return NextAnswer(&line) && line == "ready";
  }

  // Sends a command; its answer ("ok" or "error ...").
  std::string Command(const std::string& line) {
    std::string text = line + "\n";
    if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
    std::string answer;
    return NextAnswer(&answer) ? answer : "no answer";
  }

  // The next reported datagram's hex bytes, or "" when none came in time.
  std::string NextDatagram(int timeout_ms = 3000, std::string* pid = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (datagrams_.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadLine(static_cast<int>(left.count()))) return "";
    }
    std::string line = datagrams_.front();
    datagrams_.pop_front();
    // "datagram <pid> <uid> <hex>"
    const size_t a = line.find(' ', 9);
    const size_t b = line.find(' ', a + 1);
    if (pid != nullptr) *pid = line.substr(9, a - 9);
    return b == std::string::npos ? "" : line.substr(b + 1);
  }

  pid_t pid() const { return pid_; }

  // SIGKILL and a bounded wait.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    Reap();
  }

  // SIGTERM, then SIGKILL when it does not end within the bound.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
      } else {
        ::usleep(10000);
      }
    }
    Kill();
    ClosePipes();
  }

 private:
  void Reap() {
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
      else ::usleep(10000);
    }
    pid_ = -1;
    ClosePipes();
  }

  void ClosePipes() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    to_ = from_ = -1;
  }

  bool NextAnswer(std::string* answer) {
    for (;;) {
      if (!answers_.empty()) {
        *answer = answers_.front();
        answers_.pop_front();
        return true;
      }
      if (!ReadLine(5000)) return false;
    }
  }

  // Reads one line into the queues; false on time-out or end.
  bool ReadLine(int timeout_ms) {
    size_t end;
    while ((end = buffer_.find('\n')) == std::string::npos) {
      struct pollfd p {from_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return false;
      char chunk[4096];
      ssize_t n = ::read(from_, chunk, sizeof(chunk));
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    if (line.rfind("datagram ", 0) == 0) datagrams_.push_back(line);
    else answers_.push_back(line);
    return true;
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
  std::deque<std::string> answers_;
  std::deque<std::string> datagrams_;
};
