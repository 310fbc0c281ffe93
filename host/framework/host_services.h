// The stand-in host's further services, each recording what it is asked and each with a
// failure switch (a failure code answered in place of the work, 0 for none): the environment,
// the cloud client facade and statistics sink, both kinds of host resolver, the forward
// resolver, both proxy settings providers and the quarantine encoder; and the loader of
// component modules.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/obx/object.h"
#include "zaq/obx/module.h"
#include "zaq/obx/services.h"

namespace host {

// A code answered instead of the work while set.
class FailureSwitch {
 public:
  void set_failure(obx::result_t code) { failure_ = code; }
  obx::result_t failure() const { return failure_; }

 private:
  obx::result_t failure_ = 0;
};

// Expands "%NAME%" from its variables (UTF-8 values); unknown names stay as they are.
class Environment : public obx::IEnvironment, public FailureSwitch {
 public:
  using Interfaces = obx::InterfaceList<obx::IEnvironment>;
  virtual ~Environment() = default;
  obx::result_t ExpandEnvironmentVars(const char16_t* text, obx::types::wstring_t* out) override;

  void Set(const std::string& name, const std::string& value);
  std::vector<std::u16string> queries() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> variables_;
  std::vector<std::u16string> queries_;
};

struct CloudRequest {
  std::string service;
  std::vector<uint8_t> bytes;
  uint32_t timeout_ms;
};

class CloudClientFacade : public obx::IVqnClientFacade, public FailureSwitch {
 public:
  using Interfaces = obx::InterfaceList<obx::IVqnClientFacade>;
  virtual ~CloudClientFacade() = default;
  obx::result_t MakeSyncRequest(const char* service, const obx::ByteVector& request,
                                obx::ByteVector* answer) override;
  obx::result_t MakeSyncRequestDefaultParamsRemote(const char* service,
                                                   const obx::ByteVector& request,
                                                   uint32_t timeout_ms,
                                                   obx::ByteVector* answer) override;

  void set_answer(std::vector<uint8_t> answer) { answer_ = std::move(answer); }
  std::vector<CloudRequest> requests() const;

 private:
  mutable std::mutex mutex_;
  std::vector<uint8_t> answer_;
  std::vector<CloudRequest> requests_;
};

class CloudStatistics : public obx::ICloudStatistics, public FailureSwitch {
 public:
  using Interfaces = obx::InterfaceList<obx::ICloudStatistics>;
  virtual ~CloudStatistics() = default;
  int32_t IsSendingDisabled() override { return disabled_ ? 1 : 0; }
  obx::result_t Send(const obx::ByteVector& notification) override;

  void set_disabled(bool disabled) { disabled_ = disabled; }
  std::vector<std::vector<uint8_t>> sent() const;

 private:
  mutable std::mutex mutex_;
  bool disabled_ = false;
  std::vector<std::vector<uint8_t>> sent_;
};

// An answer of the host resolvers: the status, the address (IPv4) and the text.
struct HostAnswer {
  int32_t status = 0;
  uint8_t ipv4[4] = {};
  std::string text;
};

// Both resolver kinds answer each record by its name; a name without an answer gets status 1.
class HostResolverTable {
 public:
  void SetAnswer(const std::string& name, const HostAnswer& answer);
  std::vector<std::string> names_asked() const;
  std::vector<uint32_t> timeouts() const;

 protected:
  HostAnswer Answer(const char* name, uint32_t timeout_ms);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, HostAnswer> answers_;
  std::vector<std::string> names_;
  std::vector<uint32_t> timeouts_;
};

class HostResolver : public obx::IHostResolver, public HostResolverTable, public FailureSwitch {
 public:
  using Interfaces = obx::InterfaceList<obx::IHostResolver>;
  virtual ~HostResolver() = default;
  obx::result_t Resolve(obx::HostResolveRecordV1* records, uint32_t count,
                        uint32_t timeout_ms) override;
};

class HostResolver2 : public obx::IHostResolver2, public HostResolverTable, public FailureSwitch {
 public:
  using Interfaces = obx::InterfaceList<obx::IHostResolver2>;
  virtual ~HostResolver2() = default;
  obx::result_t Resolve(obx::HostResolveRecordV2* records, uint32_t count,
                        uint32_t timeout_ms) override;
};

// Names to address texts; also takes its time-out through the second interface.
class ForwardResolver : public hostseek::IForwardResolver,
                        public hostseek::IForwardResolverTimeout,
                        public FailureSwitch {
 public:
  using Interfaces = obx::InterfaceList<hostseek::IForwardResolver, hostseek::IForwardResolverTimeout>;
  virtual ~ForwardResolver() = default;
  obx::result_t Resolve(const obx::types::wstring_t& name, uint32_t options,
                        obx::types::vector_t<obx::types::wstring_t>* addresses) override;
  obx::result_t SetTimeout(const uint32_t* timeout_ms) override;

  void SetAddresses(const std::string& name, std::vector<std::string> addresses);
  std::vector<std::string> names_asked() const;
  std::vector<uint32_t> timeouts() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> addresses_;
  std::vector<std::string> names_;
  std::vector<uint32_t> timeouts_;
};

// One proxy as both providers give it (UTF-8 texts).
struct Proxy {
  std::string host;
  uint16_t port = 0;
  std::string user;
  std::string password;
  int32_t authentication = 0;
};

class ProxySettingsProvider : public ps::IProxySettingsProvider, public FailureSwitch {
 public:
  using Interfaces = obx::InterfaceList<ps::IProxySettingsProvider>;
  virtual ~ProxySettingsProvider() = default;
  obx::result_t GetProxies(const ps::ProxyRequest* requests, uint32_t count,
                           obx::types::vector_t<ps::ProxyEntry>* proxies) override;

  void set_proxies(std::vector<Proxy> proxies) { proxies_ = std::move(proxies); }
  // The requests as "host:port".
  std::vector<std::string> requests() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Proxy> proxies_;
  std::vector<std::string> requests_;
};

class NetworkProxySettingsProvider : public network_services::IProxySettingsProvider,
                                     public FailureSwitch {
 public:
  using Interfaces = obx::InterfaceList<network_services::IProxySettingsProvider>;
  virtual ~NetworkProxySettingsProvider() = default;
  obx::result_t GetProxies(const obx::types::wstring_t& server, uint32_t count,
                           uint32_t timeout_ms,
                           obx::types::vector_t<network_services::ProxyEntry>* proxies) override;

  void set_proxies(std::vector<Proxy> proxies) { proxies_ = std::move(proxies); }
  std::vector<std::string> servers() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Proxy> proxies_;
  std::vector<std::string> servers_;
};

// Exclusive or with one key byte, in place.
class QuarantineEncoder : public obx::IQuarantineEncoder, public FailureSwitch {
 public:
  using Interfaces = obx::InterfaceList<obx::IQuarantineEncoder>;
  virtual ~QuarantineEncoder() = default;
  int32_t Encode(char* data, uint32_t size) override;
  int32_t Decode(char* data, uint32_t size) override;

  void set_key(uint8_t key) { key_ = key; }
  uint64_t calls() const { return calls_; }

 private:
  uint8_t key_ = 0x5A;
  std::atomic<uint64_t> calls_{0};  // the store calls from many threads
};

// A component module loaded by path: its factories by class id; unloaded only when the module
// says it may be.
class ComponentModule {
 public:
  ComponentModule() = default;
  ComponentModule(const ComponentModule&) = delete;
  ComponentModule& operator=(const ComponentModule&) = delete;
  // Unloads when the module allows it; otherwise the module stays mapped.
  ~ComponentModule();

  // False with *error set when the library or one of its exports is missing.
  bool Load(const std::string& path, std::string* error);
  obx::result_t GetFactory(obx::IServiceLocator* locator, uint32_t class_id,
                           obx::IObjectFactory** out) const;
  obx::result_t SetParent(obx::IObject* object, obx::IObject* parent) const;
  bool CanUnload() const;
  // Unloads when obxCanUnloadModule gives 0; false (still loaded) otherwise.
  bool Unload();
  bool loaded() const { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
  ObxGetObjectFactoryFn get_factory_ = nullptr;
  ObxCanUnloadModuleFn can_unload_ = nullptr;
  ObxSetParentObjectFn set_parent_ = nullptr;
};

}  // namespace host
