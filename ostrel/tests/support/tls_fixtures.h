// What the transport's tests run against: certificates made at test time, the scripted HTTPS
// server and tinyproxy as child processes on 127.0.0.1, stopped by their PID.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel_test {

// A CA and one server certificate it signed, as files in a folder.
struct Pki {
  std::string ca_path;
  std::string cert_path;
  std::string key_path;
  std::string ca_key_path;
  std::string ca_pem;       // with its line breaks
  std::string ca_one_line;  // without: the form of the CA certificate setting
};

// names: DNS names and dotted addresses of the server certificate; issuer: the CA that signs
// it (null: a new one).
Pki MakePki(const std::string& folder, const std::string& tag,
            const std::vector<std::string>& names, const Pki* issuer = nullptr);

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Runs argv; with read_line, waits at most 10 s for the first line of its output.
  bool Start(const std::vector<std::string>& argv, bool read_line, std::string* line);
  void Kill();
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
};

class HttpsServer {
 public:
  // plan: one action per request, the last repeated (see https_test_server.cpp).
  bool Start(const std::string& folder, const Pki& pki, const std::vector<std::string>& plan);
  void Stop() { m_process.Kill(); }
  uint16_t port() const { return m_port; }
  std::vector<std::string> Requests() const;
  // Waits at most `ms` for `count` request lines.
  bool WaitForRequests(size_t count, int ms = 10000) const;

 private:
  ChildProcess m_process;
  std::string m_log;
  uint16_t m_port = 0;
};

class TinyProxy {
 public:
  bool Start(const std::string& folder, const std::string& user, const std::string& password);
  uint16_t port() const { return m_port; }
  std::string Log() const;

 private:
  ChildProcess m_process;
  std::string m_log;
  uint16_t m_port = 0;
};

// A loopback port that nothing listens on.
uint16_t ClosedPort();
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace ostrel_test
