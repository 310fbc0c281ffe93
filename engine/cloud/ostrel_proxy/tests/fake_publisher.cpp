// A stand-in for the cloud update service, for the tests: it holds the index mutex, keeps the
// index region, publishes base regions holding two storage images when told on its standard
// input, and reports each command datagram on its standard output with its sender. Everything
// goes through the same platform layer the engine uses.
//
//   fake_publisher <folder> [index payload size]
// Input lines:
//   publish <region time> <white timestamp> <white file|-> <black timestamp> <black file|->
//   region <region time> <W field> <B field> <payload size>   (a forged region)
//   index <T0> <T8> <T16> <T24>
//   retire <region time>
//   quit
// Output lines: "ready", "ok" or "error <text>" after each input line, and
//   datagram <pid> <uid> <hex bytes>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "engine/cloud/sys_api/sys_factory.h"
#include "zaq/named_objects.h"

namespace {

using namespace ostrel::sys_api;

// The line goes out through write in one piece, bypassing stdio buffering, so a test waiting on
// the pipe sees it at once.
void Say(const std::string& line) {
  std::string out = line + "\n";
  (void)!::write(1, out.data(), out.size());
}

// Lowest byte first, matching ReadLE64 in the proxy: 0x0102 becomes 02 01 followed by six zero
// bytes.
void PutLe64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool ReadFile(const std::string& path, std::vector<uint8_t>* out) {
  out->clear();
  // A dash stands for "no image" and succeeds with no bytes, unlike a file that cannot be opened.
  if (path == "-") return true;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

// Owns the raw objects its factory makes and gives them back in the destructor. factory_ is
// declared first, so it is destroyed after everything that came from it.
class Publisher {
 public:
  explicit Publisher(const char* folder) : factory_(nullptr, folder) {}
  ~Publisher() {
    for (auto& [time, region] : regions_) factory_.DestroyShmemRegion(region);
    factory_.DestroyUdpSocket(socket_);
    factory_.DestroyShmemRegion(index_);
    factory_.DestroyInterprocessLock(lock_);
  }

  bool Start(uint64_t index_size) {
    factory_.CreateInterprocessLock(zaq::named::kTimestampsLockName, &lock_);
    factory_.CreateShmemRegion(&index_);
    factory_.CreateUdpSocket(&socket_);
    // The pointer tests come first in the chain, so nothing is called on an object the factory
    // failed to make. The first failing step ends the start.
    return lock_ != nullptr && index_ != nullptr && socket_ != nullptr && lock_->Create() == 0 &&
           index_->Create(zaq::named::kTimestampsRegionName, index_size) == 0 &&
           socket_->Bind(zaq::named::kCommandPort, htonl(zaq::named::kCommandAddress)) == 0;
  }

  // Missing numbers stay 0: "index 5 40" writes 5, 40, 0, 0.
  std::string Handle(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "publish") {
      uint64_t time = 0, white_ts = 0, black_ts = 0;
      std::string white_path, black_path;
      in >> time >> white_ts >> white_path >> black_ts >> black_path;
      std::vector<uint8_t> white, black, payload;
      if (!ReadFile(white_path, &white) || !ReadFile(black_path, &black)) return "error file";
      // A 3-byte white and a 2-byte black image give 8 + 3 + 8 + 2 = 21 bytes, with the black
      // length at offset 11. A missing image still has its length field, holding 0.
      PutLe64(payload, white.size());
      payload.insert(payload.end(), white.begin(), white.end());
      PutLe64(payload, black.size());
      payload.insert(payload.end(), black.begin(), black.end());
      // The region is complete before the index names it, so a reader following the index finds it
      // filled.
      if (!MakeRegion(time, payload)) return "error region";
      return WriteIndex(white_ts, white_path == "-" ? 0 : time, black_ts,
                        black_path == "-" ? 0 : time);
    }
    if (verb == "region") {
      uint64_t time = 0, w = 0, b = 0, size = 0;
      in >> time >> w >> b >> size;
      std::vector<uint8_t> payload;
      // The fields are written as given, without matching images. B directly follows W, so the
      // proxy takes it as the black length only when W is 0: W 0, B 50 and size 16 leave no room
      // for 50 bytes and the region is refused. A size below 16 cuts the fields themselves.
      PutLe64(payload, w);
      PutLe64(payload, b);
      payload.resize(size, 0);
      return MakeRegion(time, payload) ? "ok" : "error region";
    }
    if (verb == "index") {
      uint64_t t[4] = {};
      in >> t[0] >> t[1] >> t[2] >> t[3];
      return WriteIndex(t[0], t[1], t[2], t[3]);
    }
    if (verb == "retire") {
      uint64_t time = 0;
      in >> time;
      auto it = regions_.find(time);
      if (it == regions_.end()) return "error unknown";
      // The index is left alone, so it can go on naming a region that no longer exists.
      it->second->Remove();
      factory_.DestroyShmemRegion(it->second);
      regions_.erase(it);
      return "ok";
    }
    return "error verb";
  }

  void PollCommands() {
    uint8_t data[65536];
    Buffer buffer{data, sizeof(data)};
    if (socket_->Receive(20, buffer, nullptr, nullptr) != 0) return;
    // The sender's identity is read through the concrete socket class, so the cast relies on the
    // factory making that type.
    const auto& who = static_cast<SystemSpecificSocket*>(socket_)->LastSender();
    std::string hex;
    char two[3];
    for (uint64_t i = 0; i < buffer.length; ++i) {
      std::snprintf(two, sizeof(two), "%02X", data[i]);
      hex += two;
    }
    Say("datagram " + std::to_string(who.pid) + " " + std::to_string(who.uid) + " " + hex);
  }

 private:
  bool MakeRegion(uint64_t time, const std::vector<uint8_t>& payload) {
    TEString<char> name;
    MakeBaseRegionName(time, name);
    IShmemRegion* region = nullptr;
    factory_.CreateShmemRegion(&region);
    if (region == nullptr) return false;
    Buffer bytes{const_cast<uint8_t*>(payload.data()), payload.size()};
    if (region->Create(name.c_str(), payload.size()) != 0 || region->Write(0, bytes) != 0) {
      factory_.DestroyShmemRegion(region);
      return false;
    }
    // The map takes the region over only once it is created and filled. Before that, a failure
    // destroys it here.
    regions_[time] = region;
    return true;
  }

  std::string WriteIndex(uint64_t t0, uint64_t t8, uint64_t t16, uint64_t t24) {
    std::vector<uint8_t> index;
    for (uint64_t v : {t0, t8, t16, t24}) PutLe64(index, v);
    // Held over the whole update so that a reader taking the same lock cannot see a mix of old and
    // new values.
    ScopedLock hold(lock_);
    ConstBuffer view{nullptr, 0};
    index_->Read(0, &view);
    // The write is cut to the region's real length, which allows an index made too short on
    // purpose: with 16 bytes only t0 and t8 are stored.
    Buffer bytes{index.data(), std::min<uint64_t>(index.size(), view.length)};
    return index_->Write(0, bytes) == 0 ? "ok" : "error index";
  }

  SysFactoryImpl factory_;
  IInterprocessLock* lock_ = nullptr;
  IShmemRegion* index_ = nullptr;
  IUdpSocket* socket_ = nullptr;
  std::map<uint64_t, IShmemRegion*> regions_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  static Publisher publisher(argv[1]);
  const uint64_t index_size = argc > 2 ? std::stoull(argv[2]) : zaq::named::TimestampsLayout::kSize;
  if (!publisher.Start(index_size)) {
    Say("error start");
    return 1;
  }
  Say("ready");
  std::string pending;
  for (;;) {
    // The poll does not wait, so input and datagrams are served in turn, and any waiting is left
    // to the receive in PollCommands.
    struct pollfd input {0, POLLIN, 0};
    if (::poll(&input, 1, 0) > 0) {
      char chunk[4096];
      ssize_t n = ::read(0, chunk, sizeof(chunk));
      if (n <= 0) return 0;  // the test went away
      pending.append(chunk, static_cast<size_t>(n));
      size_t end;
      // One read may bring several lines or part of one. Complete lines are handled in order, and
      // an unfinished tail stays in pending until its newline arrives.
      while ((end = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (line == "quit") return 0;
        Say(publisher.Handle(line));
      }
    }
    publisher.PollCommands();
  }
}
