// Configuration builders, a recording base handler, a beating heartbeat and host callbacks
// for the transport's tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/cloud/vqn/config.h"
#include "foundation/core/errors.h"
#include "ostrel/atoms/ostrel_packet.h"
#include "ostrel/modules.h"
#include "test_support.h"
#include "zaq/ostrel.h"

namespace ostrel_test {

struct ServerAddress {
  std::string host;
  uint32_t port;
};

struct ConfigValues {
  std::vector<ServerAddress> servers;
  std::string ca;
  std::optional<uint32_t> timeout;
  std::optional<uint32_t> keep_alive;
};

inline void FillConfig(vqn::SequenceOF<vqn::ClientConfigItem>& list, const ConfigValues& values) {
  if (!values.servers.empty()) {
    vqn::ClientConfigItem& entry = list.AppendNew();
    entry.SetChoice(vqn::ClientConfigItem::kTransport_Servers);
    for (const ServerAddress& server : values.servers) {
      vqn::NetworkAddress& address = entry.Get<8>()->AppendNew();
      address.Address = vqn::String(nullptr, server.host);
      address.Port = server.port;
    }
  }
  if (!values.ca.empty()) {
    vqn::ClientConfigItem& entry = list.AppendNew();
    entry.SetChoice(vqn::ClientConfigItem::kTransport_CACert);
    *entry.Get<10>() = vqn::String(nullptr, values.ca);
  }
  if (values.timeout) {
    vqn::ClientConfigItem& entry = list.AppendNew();
    entry.SetChoice(vqn::ClientConfigItem::kTransport_Timeout);
    *entry.Get<14>() = *values.timeout;
  }
  if (values.keep_alive) {
    vqn::ClientConfigItem& entry = list.AppendNew();
    entry.SetChoice(vqn::ClientConfigItem::kCommon_AliveUpdateInterval);
    *entry.Get<11>() = *values.keep_alive;
  }
}

// A Config command, the first form of a configuration blob.
inline std::string ConfigCommand(const ConfigValues& values) {
  vqn::ClientInternalItem item;
  item.SetChoice(vqn::ClientInternalItem::kConfig);
  FillConfig(*item.Get<0>(), values);
  return vqn_test::Encoded(item);
}

// The XML settings file's content.
inline std::string ConfigXml(const ConfigValues& values) {
  vqn::BaseItem item;
  item.SetChoice(vqn::BaseItem::kClientConfig);
  FillConfig(*item.GetClientConfig(), values);
  return vqn_test::Xml(item);
}

struct OperationScript {
  uint32_t type = 2;
  uint64_t timestamp = 0;
  uint32_t will_continue = 0;
  std::optional<ConfigValues> config;
  std::string term;  // a PlainTerm item when not empty
};

inline std::string OperationPacket(const OperationScript& script) {
  vqn::OstrelPacket packet;
  packet.SetChoice(vqn::OstrelPacket::kServerBasesOperation);
  vqn::ServerBasesOperation& operation = *packet.Getp_ServerBasesOperation();
  operation.OperationType = script.type;
  operation.OstrelTimestamp = script.timestamp;
  operation.WillContinueUpdating = script.will_continue;
  if (script.config) {
    vqn::BaseItem& item = operation.BaseItems.AppendNew();
    item.SetChoice(vqn::BaseItem::kClientConfig);
    FillConfig(*item.GetClientConfig(), *script.config);
  }
  if (!script.term.empty()) {
    vqn::BaseItem& item = operation.BaseItems.AppendNew();
    item.SetChoice(vqn::BaseItem::kPlainTerm);
    item.GetPlainTerm()->TermValue = vqn::OctetString(nullptr, script.term);
  }
  return vqn_test::Encoded(packet);
}

inline std::string TooOldPacket() {
  vqn::OstrelPacket packet;
  packet.SetChoice(vqn::OstrelPacket::kServerBasesTooOld);
  return vqn_test::Encoded(packet);
}

// Records each operation's timestamp, type and item count.
class RecordingHandler : public ostrel::IServerBasesHandler {
 public:
  struct Seen {
    uint64_t timestamp;
    uint32_t type;
    size_t items;
  };
  uint32_t OnServerBasesOperation(const vqn::ServerBasesOperation& operation) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fail) throw std::runtime_error("handler failed");
    if (out_of_memory > 0) {
      --out_of_memory;
      throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    }
    seen_.push_back({operation.OstrelTimestamp, operation.OperationType,
                     operation.BaseItems.size()});
    return 0;
  }
  uint32_t SetConfig(const ostrel::ConfigBlob&) override { return 0; }
  uint32_t RegisterOfflineDb(uint64_t) override { return 0; }
  uint32_t Init(ostrel::IServiceLocator*, const LoaderContext*, ostrel::IDbHandler*,
                ostrel::IHeartBeat*) override {
    return 0;
  }
  uint32_t GetRunnable(ostrel::IRunnable** out) override {
    *out = nullptr;
    return 1;
  }
  std::atomic<bool> fail{false};
  // Calls that fail as exhausted memory does.
  std::atomic<int> out_of_memory{0};
  std::vector<Seen> Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  bool WaitFor(size_t count, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 10) {
      if (Get().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Get().size() >= count;
  }

 private:
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

class CountingHeartBeat : public ostrel::IHeartBeat {
 public:
  uint32_t Init(const char16_t*) override { return 0; }
  uint32_t SetConfig(const ostrel::ConfigBlob&) override { return 0; }
  uint32_t Beat(uint32_t module) override {
    if (module == ostrel::kTransportModule) ++beats;
    return 0;
  }
  bool IsDead() override { return false; }
  bool IsStopFlagSet() override { return false; }
  std::atomic<int> beats{0};
};

// The host's side: names resolved from a table (a missing name fails the call), proxies by
// endpoint; every call recorded.
struct HostCallbacks {
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> addresses;
  std::vector<OstrelProxyInfo> proxies;  // for every endpoint
  std::vector<std::string> calls;

  static uint32_t ResolveName(void* user_data, const char* name, uint32_t,
                              const OstrelConsumerRecord* consumer) {
    auto* self = static_cast<HostCallbacks*>(user_data);
    std::vector<std::string> found;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->calls.push_back(std::string("name ") + name);
      auto it = self->addresses.find(name);
      if (it == self->addresses.end()) return 33;
      found = it->second;
    }
    for (const std::string& address : found) {
      uint32_t r = consumer->function(consumer->consumer, address.c_str());
      if (r != 0) return r;
    }
    return 0;
  }
  static uint32_t ResolveProxy(void* user_data, const char* endpoint, uint32_t,
                               const OstrelConsumerRecord* consumer) {
    auto* self = static_cast<HostCallbacks*>(user_data);
    std::vector<OstrelProxyInfo> found;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->calls.push_back(std::string("proxy ") + endpoint);
      found = self->proxies;
    }
    for (const OstrelProxyInfo& proxy : found) {
      uint32_t r = consumer->function(consumer->consumer, &proxy);
      if (r != 0) return r;
    }
    return 0;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }

  OstrelCallback name_callback{&ResolveName, this};
  OstrelCallback proxy_callback{&ResolveProxy, this};
  OstrelHostCallbacks record{nullptr, nullptr, &name_callback, &proxy_callback};
};

}  // namespace ostrel_test
