// A scripted HTTPS server for the transport's tests, on 127.0.0.1 at a free port, which it
// writes to standard output as one decimal line. It serves one connection at a time; the
// n-th request gets the n-th line of the plan (the last line repeats) and its request line is
// appended to the log file.
//
//   https_test_server <cert.pem> <key.pem> <plan> <log>
//
// Plan lines: "body <file>", "status500", "stall", "stall_body <file>",
// "half_close <file>", "big <bytes>", "big_unsized <bytes>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Blank lines are dropped, so they do not shift which request gets which action. A file that
// cannot be opened gives an empty list.
std::vector<std::string> ReadLines(const char* path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Goes on until all bytes are written and returns false at the first failed write, for example
// after the client has hung up. Empty input succeeds without a write.
bool WriteAll(SSL* ssl, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    int n = SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Without a Content-Length the client can find the end of the body only by the connection closing,
// which the Connection header announces.
std::string Header(const char* status, size_t length, bool sized) {
  std::string h = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: application/octet-stream\r\n";
  if (sized) h += "Content-Length: " + std::to_string(length) + "\r\n";
  h += "Connection: close\r\n\r\n";
  return h;
}

// pause() returns after a handled signal, hence the loop. Connections are served one at a time, so
// no later client gets an answer until the process is killed.
[[noreturn]] void StallForever() {
  for (;;) pause();
}

void Serve(SSL* ssl, const std::string& action, const std::string& argument) {
  if (action == "body") {
    std::string body = ReadFile(argument);
    WriteAll(ssl, Header("200 OK", body.size(), true) + body);
  } else if (action == "status500") {
    WriteAll(ssl, Header("500 Internal Server Error", 0, true));
  } else if (action == "stall") {
    StallForever();
  } else if (action == "stall_body") {
    std::string body = ReadFile(argument);
    // The header promises the full length but half follows: a file of 1000 bytes announces 1000
    // and sends 500, then the connection stays open.
    WriteAll(ssl, Header("200 OK", body.size(), true) + body.substr(0, body.size() / 2));
    StallForever();
  } else if (action == "half_close") {
    std::string body = ReadFile(argument);
    // The same short body, but returning lets main close the connection, so the client meets an
    // early end instead of silence.
    WriteAll(ssl, Header("200 OK", body.size(), true) + body.substr(0, body.size() / 2));
  } else if (action == "big" || action == "big_unsized") {
    size_t size = std::stoul(argument);
    if (!WriteAll(ssl, Header("200 OK", size, action == "big"))) return;
    std::string chunk(1 << 16, '\0');
    // The last piece is cut to what is left: 100000 bytes go out as 65536 and then 34464.
    for (size_t sent = 0; sent < size; sent += chunk.size()) {
      if (!WriteAll(ssl, chunk.substr(0, std::min(chunk.size(), size - sent)))) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s cert key plan log\n", argv[0]);
    return 2;
  }
  // Writing to a connection the client has closed would otherwise end the process by SIGPIPE;
  // ignored, the write just fails and the server goes on.
  signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, argv[1]) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, argv[2], SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen");
    return 1;
  }
  // Printed only once the socket listens, so whoever reads the line can connect at once. The flush
  // is needed because output to a pipe is buffered.
  std::printf("%u\n", ntohs(address.sin_port));
  std::fflush(stdout);

  const std::vector<std::string> plan = ReadLines(argv[3]);
  size_t served = 0;
  for (;;) {
    int connection = accept(listener, nullptr, nullptr);
    if (connection < 0) continue;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, connection);
    // A client that rejects the certificate fails here, and so uses up no plan line and leaves
    // none in the log.
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        int n = SSL_read(ssl, buffer, sizeof(buffer));
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      if (request.find("\r\n\r\n") != std::string::npos) {
        {
          // Logged and closed before serving, so the line can be read even while the action
          // stalls.
          std::ofstream log(argv[4], std::ios::app);
          log << request.substr(0, request.find("\r\n")) << "\n";
        }
        std::string line = plan.empty() ? "status500" : plan[std::min(served, plan.size() - 1)];
        ++served;
        size_t space = line.find(' ');
        Serve(ssl, line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(connection);
  }
}
