// A scripted DNS server for tests: UDP and TCP on 127.0.0.1, 127.0.0.2 and 127.0.0.3 at one
// free port, served by a thread of the test, stopped and joined by Stop or the destructor.
// Each (name, type) of its zone table has a script; every question it receives is recorded.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dns_test {

enum Type : uint16_t {
  kA = 1,
  kCname = 5,
  kPtr = 12,
  kMx = 15,
  kTxt = 16,
  kAaaa = 28,
};

// One answer record; the data is already in wire form (see the helpers below).
struct Record {
  Record(uint16_t record_type, std::string wire_data, std::string owner_name = "")
      : type(record_type), data(std::move(wire_data)), owner(std::move(owner_name)) {}
  uint16_t type;
  std::string data;
  std::string owner;  // empty: the question's name (by a pointer to it)
};

std::string AData(const std::string& dotted);
std::string AaaaData(const std::string& text);  // an IPv6 address text
std::string NameData(const std::string& name);  // PTR, CNAME
std::string MxData(uint16_t preference, const std::string& exchange);
std::string TxtData(const std::vector<std::string>& strings);

enum class Action {
  kAnswer,     // rcode 0 with the records (none: NODATA)
  kNxDomain,   // rcode 3
  kServFail,   // rcode 2
  kRefused,    // rcode 5
  kTruncated,  // over UDP the TC bit and no records; over TCP the whole answer
  kSilence,    // no reply
  kRaw,        // the raw bytes, with the query's id written over their first two
};

struct Script {
  Action action = Action::kAnswer;
  std::vector<Record> records;
  std::string raw;
  int delay_ms = 0;
  // The first this many questions of the name get no reply (a lost datagram).
  int silent_first = 0;
  // Before the real reply, one with the id changed, or one naming another question.
  bool wrong_id_first = false;
  bool wrong_question_first = false;
};

struct Question {
  int server = 0;  // 1, 2 or 3 for 127.0.0.x
  bool tcp = false;
  uint16_t id = 0;
  std::string name;  // lower case, no trailing dot
  uint16_t type = 0;
};

class Server {
 public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() { Stop(); }

  // Binds all six sockets at one free port and starts the thread; false when it cannot.
  bool Start();
  void Stop();
  uint16_t port() const { return port_; }

  // A script for (name, type); server 0 applies at every address, 1 to 3 at 127.0.0.x only
  // (and wins there). Names are compared without case and a trailing dot. Without a
  // script a question is answered NXDOMAIN.
  void Add(const std::string& name, uint16_t type, Script script, int server = 0);
  void Clear();

  std::vector<Question> questions() const;
  size_t CountQuestions(const std::string& name, uint16_t type) const;

 private:
  struct Entry {
    std::string name;
    uint16_t type;
    int server;
    Script script;
    int seen = 0;
  };

  void Run();
  // The replies to one query (empty: silence); delay in *delay_ms.
  std::vector<std::string> Reply(int server, bool tcp, const uint8_t* query, size_t length,
                                 int* delay_ms);
  // Answers one query of an open connection; false when the client closed it or failed.
  bool ServeTcp(int server, int fd);

  mutable std::mutex mutex_;
  std::vector<Entry> zone_;
  std::vector<Question> questions_;
  int udp_[3] = {-1, -1, -1};
  int tcp_[3] = {-1, -1, -1};
  int stop_pipe_[2] = {-1, -1};
  // Connections stay open until the client closes them, as real servers keep them: a close
  // by the server makes c-ares 1.18 give up the other questions pending on that server.
  struct Client {
    int fd;
    int server;
  };
  std::vector<Client> clients_;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace dns_test
