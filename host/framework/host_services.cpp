#include "host/framework/host_services.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

#include "foundation/platform/utf.h"

namespace host {
namespace {

std::string Narrow(const obx::types::wstring_t& text) {
  return ZAQToUtf8(std::u16string_view(text.c_str(), text.size()));
}

obx::types::wstring_t Wide(const std::string& text) {
  const std::u16string wide = ZAQToUtf16(text);
  return obx::types::wstring_t(wide.c_str(), wide.size());
}

}  // namespace

obx::result_t Environment::ExpandEnvironmentVars(const char16_t* text, obx::types::wstring_t* out) {
  if (text == nullptr || out == nullptr) return obx::errors::kInvalidArgument;
  std::lock_guard<std::mutex> lock(mutex_);
  queries_.emplace_back(text);
  if (failure() != 0) return failure();
  const std::string in = ZAQToUtf8(text);
  std::string result;
  for (size_t at = 0; at < in.size();) {
    const size_t open = in.find('%', at);
    const size_t close = open == std::string::npos ? std::string::npos : in.find('%', open + 1);
    if (close == std::string::npos) {
      result.append(in, at, std::string::npos);
      break;
    }
    result.append(in, at, open - at);
    const auto found = variables_.find(in.substr(open + 1, close - open - 1));
    result += found != variables_.end() ? found->second : in.substr(open, close - open + 1);
    at = close + 1;
  }
  *out = Wide(result);
  return obx::errors::kOk;
}

void Environment::Set(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  variables_[name] = value;
}

std::vector<std::u16string> Environment::queries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queries_;
}

obx::result_t CloudClientFacade::MakeSyncRequest(const char* service, const obx::ByteVector& request,
                                                 obx::ByteVector* answer) {
  return MakeSyncRequestDefaultParamsRemote(service, request, 0, answer);
}

obx::result_t CloudClientFacade::MakeSyncRequestDefaultParamsRemote(const char* service,
                                                                    const obx::ByteVector& request,
                                                                    uint32_t timeout_ms,
                                                                    obx::ByteVector* answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back({service != nullptr ? service : "",
                       std::vector<uint8_t>(request.begin(), request.end()), timeout_ms});
  if (failure() != 0) return failure();
  if (answer != nullptr) {
    for (uint8_t b : answer_) answer->push_back(b);
  }
  return obx::errors::kOk;
}

std::vector<CloudRequest> CloudClientFacade::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

obx::result_t CloudStatistics::Send(const obx::ByteVector& notification) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failure() != 0) return failure();
  sent_.emplace_back(notification.begin(), notification.end());
  return obx::errors::kOk;
}

std::vector<std::vector<uint8_t>> CloudStatistics::sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

void HostResolverTable::SetAnswer(const std::string& name, const HostAnswer& answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[name] = answer;
}

std::vector<std::string> HostResolverTable::names_asked() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return names_;
}

std::vector<uint32_t> HostResolverTable::timeouts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timeouts_;
}

HostAnswer HostResolverTable::Answer(const char* name, uint32_t timeout_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  names_.emplace_back(name);
  timeouts_.push_back(timeout_ms);
  const auto found = answers_.find(name);
  if (found != answers_.end()) return found->second;
  HostAnswer none;
  none.status = 1;
  return none;
}

namespace {

template <typename Record>
void FillRecord(Record& record, const HostAnswer& answer) {
  record.status = answer.status;
  const size_t n = std::min(answer.text.size(), sizeof(record.text) - 1);
  std::memset(record.text, 0, sizeof(record.text));
  std::memcpy(record.text, answer.text.data(), n);
  record.text_length = static_cast<uint32_t>(n);
}

template <typename Record>
std::string RecordName(const Record& record) {
  return std::string(record.name, strnlen(record.name, sizeof(record.name)));
}

}  // namespace

obx::result_t HostResolver::Resolve(obx::HostResolveRecordV1* records, uint32_t count,
                                    uint32_t timeout_ms) {
  if (records == nullptr && count != 0) return obx::errors::kInvalidArgument;
  for (uint32_t i = 0; i < count; ++i) {
    const HostAnswer answer = Answer(RecordName(records[i]).c_str(), timeout_ms);
    if (failure() != 0) return failure();
    FillRecord(records[i], answer);
    std::memcpy(records[i].ipv4, answer.ipv4, 4);
  }
  return obx::errors::kOk;
}

obx::result_t HostResolver2::Resolve(obx::HostResolveRecordV2* records, uint32_t count,
                                     uint32_t timeout_ms) {
  if (records == nullptr && count != 0) return obx::errors::kInvalidArgument;
  for (uint32_t i = 0; i < count; ++i) {
    const HostAnswer answer = Answer(RecordName(records[i]).c_str(), timeout_ms);
    if (failure() != 0) return failure();
    FillRecord(records[i], answer);
    const bool any = answer.ipv4[0] | answer.ipv4[1] | answer.ipv4[2] | answer.ipv4[3];
    records[i].family = any ? 4 : 0;
    std::memset(records[i].address, 0, sizeof(records[i].address));
    std::memcpy(records[i].address, answer.ipv4, 4);
  }
  return obx::errors::kOk;
}

obx::result_t ForwardResolver::Resolve(const obx::types::wstring_t& name, uint32_t,
                                       obx::types::vector_t<obx::types::wstring_t>* addresses) {
  std::lock_guard<std::mutex> lock(mutex_);
  names_.push_back(Narrow(name));
  if (failure() != 0) return failure();
  const auto found = addresses_.find(names_.back());
  if (found == addresses_.end()) return obx::errors::kNotFound;
  for (const std::string& address : found->second) addresses->push_back(Wide(address));
  return obx::errors::kOk;
}

obx::result_t ForwardResolver::SetTimeout(const uint32_t* timeout_ms) {
  if (timeout_ms == nullptr) return obx::errors::kInvalidArgument;
  std::lock_guard<std::mutex> lock(mutex_);
  timeouts_.push_back(*timeout_ms);
  return obx::errors::kOk;
}

void ForwardResolver::SetAddresses(const std::string& name, std::vector<std::string> addresses) {
  std::lock_guard<std::mutex> lock(mutex_);
  addresses_[name] = std::move(addresses);
}

std::vector<std::string> ForwardResolver::names_asked() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return names_;
}

std::vector<uint32_t> ForwardResolver::timeouts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timeouts_;
}

obx::result_t ProxySettingsProvider::GetProxies(const ps::ProxyRequest* requests, uint32_t count,
                                                obx::types::vector_t<ps::ProxyEntry>* proxies) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (uint32_t i = 0; requests != nullptr && i < count; ++i) {
    requests_.push_back(Narrow(requests[i].host) + ":" + std::to_string(requests[i].port));
  }
  if (failure() != 0) return failure();
  for (const Proxy& p : proxies_) {
    proxies->push_back({Wide(p.host), p.port, Wide(p.user), Wide(p.password), p.authentication});
  }
  return obx::errors::kOk;
}

std::vector<std::string> ProxySettingsProvider::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

obx::result_t NetworkProxySettingsProvider::GetProxies(
    const obx::types::wstring_t& server, uint32_t, uint32_t,
    obx::types::vector_t<network_services::ProxyEntry>* proxies) {
  std::lock_guard<std::mutex> lock(mutex_);
  servers_.push_back(Narrow(server));
  if (failure() != 0) return failure();
  for (const Proxy& p : proxies_) {
    proxies->push_back({Wide(p.host), p.port, {}, p.authentication, Wide(p.user), Wide(p.password)});
  }
  return obx::errors::kOk;
}

std::vector<std::string> NetworkProxySettingsProvider::servers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return servers_;
}

int32_t QuarantineEncoder::Encode(char* data, uint32_t size) {
  ++calls_;
  if (failure() != 0) return -1;
  for (uint32_t i = 0; data != nullptr && i < size; ++i) data[i] = static_cast<char>(data[i] ^ key_);
  return 0;
}

int32_t QuarantineEncoder::Decode(char* data, uint32_t size) { return Encode(data, size); }

ComponentModule::~ComponentModule() { Unload(); }

bool ComponentModule::Load(const std::string& path, std::string* error) {
  if (handle_ != nullptr) {
    *error = "a module is loaded already";
    return false;
  }
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    *error = why != nullptr ? why : "cannot load " + path;
    return false;
  }
  get_factory_ = reinterpret_cast<ObxGetObjectFactoryFn>(::dlsym(handle, "obxGetObjectFactory"));
  can_unload_ = reinterpret_cast<ObxCanUnloadModuleFn>(::dlsym(handle, "obxCanUnloadModule"));
  set_parent_ = reinterpret_cast<ObxSetParentObjectFn>(::dlsym(handle, "setParentObject"));
  if (get_factory_ == nullptr || can_unload_ == nullptr || set_parent_ == nullptr) {
    *error = path + " is no component module";
    ::dlclose(handle);
    get_factory_ = nullptr;
    can_unload_ = nullptr;
    set_parent_ = nullptr;
    return false;
  }
  handle_ = handle;
  return true;
}

obx::result_t ComponentModule::GetFactory(obx::IServiceLocator* locator, uint32_t class_id,
                                          obx::IObjectFactory** out) const {
  if (get_factory_ == nullptr) return obx::errors::kNotInitialized;
  return get_factory_(locator, class_id, out);
}

obx::result_t ComponentModule::SetParent(obx::IObject* object, obx::IObject* parent) const {
  if (set_parent_ == nullptr) return obx::errors::kNotInitialized;
  return set_parent_(object, parent);
}

bool ComponentModule::CanUnload() const { return can_unload_ != nullptr && can_unload_() == 0; }

bool ComponentModule::Unload() {
  if (handle_ == nullptr) return true;
  if (!CanUnload()) return false;
  ::dlclose(handle_);
  handle_ = nullptr;
  get_factory_ = nullptr;
  can_unload_ = nullptr;
  set_parent_ = nullptr;
  return true;
}

}  // namespace host
