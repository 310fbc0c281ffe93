// Recording stand-ins of the transport, the compiler and the heartbeat, a settable clock and
// blob builders shared by the service's tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "engine/cloud/ostrel_proxy/provider_proxy.h"
#include "engine/cloud/vqn/config.h"
#include "ostrel/modules.h"
#include "test_support.h"

namespace ostrel_test {

// Calls as text, in order, from any thread.
struct Journal {
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back(entry);
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mutex);
    return entries;
  }
  // Waits at most five seconds for `count` entries.
  bool WaitFor(size_t count) {
    for (int i = 0; i < 500; ++i) {
      if (Get().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::mutex mutex;
  std::vector<std::string> entries;
};

class FakeTransport : public ostrel::IChannel {
 public:
  explicit FakeTransport(Journal* journal) : journal_(journal) {}
  uint32_t Init(const LoaderContext*, ostrel::sys_api::ISysFactory*,
                ostrel::IServerBasesHandler*, ostrel::IHeartBeat*) override {
    return 0;
  }
  uint32_t SetConfig(const ostrel::ConfigBlob& blob) override {
    journal_->Add("transport config " + std::to_string(blob.size));
    return config_answer;
  }
  uint32_t SetConfigPath(const char16_t*) override { return 0; }
  uint32_t Stop() override { return 0; }
  uint32_t RegisterOfflineDb(uint64_t timestamp) override {
    journal_->Add("transport offline " + std::to_string(timestamp));
    return 0;
  }
  uint32_t GetRunnable(ostrel::IRunnable** out) override {
    *out = nullptr;
    return 1;
  }
  uint32_t config_answer = 0;

 private:
  Journal* journal_;
};

class FakeCompiler : public ostrel::IServerBasesHandler {
 public:
  explicit FakeCompiler(Journal* journal) : journal_(journal) {}
  uint32_t OnServerBasesOperation(const vqn::ServerBasesOperation&) override { return 0; }
  uint32_t SetConfig(const ostrel::ConfigBlob& blob) override {
    journal_->Add("compiler config " + std::to_string(blob.size));
    return 0;
  }
  uint32_t RegisterOfflineDb(uint64_t timestamp) override {
    journal_->Add("compiler offline " + std::to_string(timestamp));
    return 0;
  }
  uint32_t Init(ostrel::IServiceLocator*, const LoaderContext*, ostrel::IDbHandler*,
                ostrel::IHeartBeat*) override {
    return 0;
  }
  uint32_t GetRunnable(ostrel::IRunnable** out) override {
    *out = nullptr;
    return 1;
  }

 private:
  Journal* journal_;
};

// A clock the test sets; fails while `fail` is set.
struct Clock {
  static inline int64_t seconds = 1700000000;
  static inline int32_t microseconds = 0;
  static inline bool fail = false;
  static int32_t Now(int32_t* s, int32_t* us) {
    if (fail) return 22;
    *s = static_cast<int32_t>(seconds);
    *us = microseconds;
    return 0;
  }
};

inline int FixedVersion(const LoaderContext*, vqn::VersionInfoWithBuild* version) {
  *version = vqn::VersionInfoWithBuild(5, 8, 4, 100);
  return 0;
}

inline std::string OfflineDatagram(uint64_t timestamp) {
  vqn::ClientInternalItem item;
  item.SetChoice(vqn::ClientInternalItem::kOfflineBasesTimestamp);
  *item.Get<1>() = timestamp;
  return vqn_test::Encoded(item);
}

// A Config command with the heartbeat time-out, and the engine version when build != 0.
inline std::string ConfigDatagram(uint32_t timeout, uint32_t build = 0,
                                  uint32_t oldest_big_update = 0) {
  vqn::ClientInternalItem item;
  item.SetChoice(vqn::ClientInternalItem::kConfig);
  vqn::SequenceOF<vqn::ClientConfigItem>& list = *item.Get<0>();
  vqn::ClientConfigItem& entry = list.AppendNew();
  entry.SetChoice(vqn::ClientConfigItem::kHeartBeat_Timeout);
  *entry.Get<13>() = timeout;
  if (build != 0) {
    vqn::ClientConfigItem& version = list.AppendNew();
    version.SetChoice(vqn::ClientConfigItem::kEngineVersionWithBuild);
    *version.Get<16>() = vqn::VersionInfoWithBuild(5, 8, 4, build);
  }
  if (oldest_big_update != 0) {
    vqn::ClientConfigItem& limit = list.AppendNew();
    limit.SetChoice(vqn::ClientConfigItem::kProvider_OldestBigUpdate);
    *limit.Get<6>() = oldest_big_update;
  }
  return vqn_test::Encoded(item);
}

// Sends a datagram through an engine proxy on each folder (null: the default) from a child
// running as nobody (needs root); false when the child could not become nobody or failed.
// Either the folder keeps it out or the listener refuses its credentials.
inline bool SendAsNobody(const std::vector<const char*>& folders, std::string datagram) {
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    for (const char* folder : folders) {
      ostrel::ProviderProxy proxy(ZAQDefaultAllocator(), folder);
      if (proxy.Init() == 0) proxy.SendData({datagram.data(), datagram.size()});
    }
    ::_exit(0);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline ostrel::ConfigBlob Blob(const std::string& bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

}  // namespace ostrel_test
