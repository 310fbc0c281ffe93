/*
 * Makes certificates with OpenSSL, writes them as PEM files, and runs the servers that the
 * transport's tests talk to. A test calls MakePki first and hands the result to
 * HttpsServer::Start, which writes a plan file, starts the child and learns its port from the
 * first line of output. From then on the log file links the two processes: the child appends to it
 * and Requests reads it again from the start. TinyProxy instead gets a port chosen beforehand and
 * is polled until it accepts. Both children end through ChildProcess::Kill, which the destructor
 * also calls.
 */
#include "tls_fixtures.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef ZAQ_HTTPS_TEST_SERVER
#error "ZAQ_HTTPS_TEST_SERVER names the scripted server program"
#endif

namespace ostrel_test {

namespace {

void Require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// The context gives OpenSSL both certificates, because a value such as "hash" is computed from the
// subject's public key; the key must already be set. X509_add_ext stores a copy, so the extension
// is freed here.
void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Require(extension != nullptr, "extension");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// Returns a certificate without issuer or signature; the caller adds both and frees it.
X509* NewCertificate(EVP_PKEY* key, const std::string& common_name, long serial) {
  X509* certificate = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
  // Valid from an hour ago until a day from now, so a slightly different clock does not make it
  // "not yet valid".
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return certificate;
}

std::string Pem(X509* certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text must be copied before BIO_free.
  long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(length));
  BIO_free(bio);
  return text;
}

std::string Pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // A null cipher writes the key unencrypted, so the server can load it without a pass phrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(length));
  BIO_free(bio);
  return text;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Port 0 lets the kernel choose a free port, which getsockname then reads back. The socket never
// listens and is closed before the return.
uint16_t FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  return ntohs(address.sin_port);
}

bool Accepts(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(s);
  return ok;
}

}  // namespace

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

Pki MakePki(const std::string& folder, const std::string& tag,
            const std::vector<std::string>& names, const Pki* issuer) {
  EVP_PKEY* ca_key = nullptr;
  X509* ca = nullptr;
  // A given issuer is loaded back from its key file and PEM text, so several server certificates
  // can share one CA.
  if (issuer != nullptr) {
    BIO* bio = BIO_new_file(issuer->ca_key_path.c_str(), "r");
    ca_key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    bio = BIO_new_mem_buf(issuer->ca_pem.data(), static_cast<int>(issuer->ca_pem.size()));
    ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  } else {
    ca_key = EVP_EC_gen("P-256");
    Require(ca_key != nullptr, "CA key");
    ca = NewCertificate(ca_key, tag + " test CA", 1);
    // Issuer and subject are the same name, and the CA signs with its own key, which makes it a
    // self-signed root.
    X509_set_issuer_name(ca, X509_get_subject_name(ca));
    AddExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(ca, ca, NID_subject_key_identifier, "hash");
    Require(X509_sign(ca, ca_key, EVP_sha256()) > 0, "sign CA");
  }
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Require(ca_key != nullptr && ca != nullptr && key != nullptr, "keys");

  // Static, so certificates made in one process get different serials (101, 102 and so on) even
  // under the same CA.
  static long serial = 100;
  X509* certificate = NewCertificate(key, names.empty() ? tag : names[0], ++serial);
  X509_set_issuer_name(certificate, X509_get_subject_name(ca));
  std::string alt;
  for (const std::string& name : names) {
    bool numeric = name.find_first_not_of("0123456789.") == std::string::npos;
    alt += (alt.empty() ? "" : ",") + std::string(numeric ? "IP:" : "DNS:") + name;
  }
  AddExtension(certificate, ca, NID_subject_alt_name, alt);
  AddExtension(certificate, ca, NID_basic_constraints, "CA:FALSE");
  AddExtension(certificate, ca, NID_ext_key_usage, "serverAuth");
  // Signing comes last because the signature covers the names and extensions; a later change would
  // make it invalid.
  Require(X509_sign(certificate, ca_key, EVP_sha256()) > 0, "sign server");

  Pki pki;
  pki.ca_path = folder + "/" + tag + "_ca.pem";
  pki.cert_path = folder + "/" + tag + "_cert.pem";
  pki.key_path = folder + "/" + tag + "_key.pem";
  pki.ca_key_path = folder + "/" + tag + "_ca_key.pem";
  pki.ca_pem = Pem(ca);
  WriteFile(pki.ca_path, pki.ca_pem);
  WriteFile(pki.ca_key_path, Pem(ca_key));
  WriteFile(pki.cert_path, Pem(certificate));
  WriteFile(pki.key_path, Pem(key));
  for (char c : pki.ca_pem) {
    if (c != '\n') pki.ca_one_line += c;
  }
  X509_free(certificate);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return pki;
}

bool ChildProcess::Start(const std::vector<std::string>& argv, bool read_line,
                         std::string* line) {
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the new program. The copy that dup2 makes on
  // standard output does not inherit the flag and stays open.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only if execv fails. _exit skips the exit handlers and stream buffers copied from
    // the parent.
    _exit(127);
  }
  // With the parent's write end still open, a child that died early would never show as end of
  // file, and the read below would wait out the deadline.
  close(pipe_fds[1]);
  m_pid = pid;
  bool ok = true;
  if (read_line) {
    std::string text;
    // One deadline for the whole line, so output that arrives in small pieces cannot stretch the
    // wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (text.find('\n') == std::string::npos) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      pollfd p{pipe_fds[0], POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) break;
      char c[64];
      ssize_t n = read(pipe_fds[0], c, sizeof(c));
      if (n <= 0) break;
      text.append(c, static_cast<size_t>(n));
    }
    ok = text.find('\n') != std::string::npos;
    if (line != nullptr) *line = text.substr(0, text.find('\n'));
  }
  close(pipe_fds[0]);
  return ok;
}

void ChildProcess::Kill() {
  // Resetting the PID makes a second call do nothing. The guard matters because kill() with -1
  // would signal every process it may reach.
  if (m_pid <= 0) return;
  kill(m_pid, SIGKILL);
  waitpid(m_pid, nullptr, 0);
  m_pid = -1;
}

bool HttpsServer::Start(const std::string& folder, const Pki& pki,
                        const std::vector<std::string>& plan) {
  // Numbers the files, so that servers started in the same folder do not share a plan or a log.
  static int count = 0;
  std::string name = folder + "/server" + std::to_string(++count);
  std::string plan_text;
  for (const std::string& line : plan) plan_text += line + "\n";
  WriteFile(name + ".plan", plan_text);
  m_log = name + ".log";
  WriteFile(m_log, "");
  std::string port;
  if (!m_process.Start({ZAQ_HTTPS_TEST_SERVER, pki.cert_path, pki.key_path, name + ".plan", m_log},
                       true, &port)) {
    return false;
  }
  m_port = static_cast<uint16_t>(std::stoul(port));
  return true;
}

std::vector<std::string> HttpsServer::Requests() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadAll(m_log));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool HttpsServer::WaitForRequests(size_t count, int ms) const {
  // The time is counted in sleeps of 10 ms. The check after the loop catches a request that came
  // during the last one, and still looks once when ms is 0.
  for (int waited = 0; waited < ms; waited += 10) {
    if (Requests().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Requests().size() >= count;
}

bool TinyProxy::Start(const std::string& folder, const std::string& user,
                      const std::string& password) {
  // The port goes into the configuration file, so it must be known before the proxy starts.
  m_port = FreePort();
  m_log = folder + "/tinyproxy.log";
  std::string config = folder + "/tinyproxy.conf";
  WriteFile(config, "Port " + std::to_string(m_port) +
                        "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\nAllow 127.0.0.1\n"
                        "BasicAuth " + user + " " + password + "\nLogFile \"" + m_log +
                        "\"\nLogLevel Info\n");
  // With -d tinyproxy stays in the foreground, so the PID kept is that of the proxy itself.
  if (!m_process.Start({"/usr/bin/tinyproxy", "-d", "-c", config}, false, nullptr)) return false;
  for (int waited = 0; waited < 10000; waited += 20) {
    if (Accepts(m_port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string TinyProxy::Log() const { return ReadAll(m_log); }

uint16_t ClosedPort() { return FreePort(); }

}  // namespace ostrel_test
