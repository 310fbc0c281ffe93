// The host framework's services beyond the allocator and the tracer, as the adapter reaches
// them: by interface id through the service locator, operations in slot order after
// IObject's three. The framework is the host's; only these calls are relied on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zaq/obx/interfaces.h"
#include "zaq/obx/types.h"

namespace obx {

using ByteVector = types::vector_t<uint8_t>;

// The host's environment: expands "%NAME%" references in a text (names it does not know
// stay as they are).
class IEnvironment : public IObject {
 public:
  static constexpr iid_t iid = 0x6DD4BCBB;
  virtual result_t ExpandEnvironmentVars(const char16_t* text, types::wstring_t* out) = 0;  // 3

 protected:
  ~IEnvironment() = default;
};

// The host's cloud client.
class IVqnClientFacade : public IObject {
 public:
  static constexpr iid_t iid = 0xEAFD34BF;
  // 3: a request with the client's own parameters.
  virtual result_t MakeSyncRequest(const char* service, const ByteVector& request,
                                   ByteVector* answer) = 0;
  // 4: a request to the remote service with the default parameters, waiting at most timeout_ms.
  virtual result_t MakeSyncRequestDefaultParamsRemote(const char* service,
                                                      const ByteVector& request,
                                                      uint32_t timeout_ms, ByteVector* answer) = 0;

 protected:
  ~IVqnClientFacade() = default;
};

// The host's sink of cloud statistics.
class ICloudStatistics : public IObject {
 public:
  static constexpr iid_t iid = 0x850E5478;
  virtual int32_t IsSendingDisabled() = 0;                     // 3: non-zero: send nothing
  virtual result_t Send(const ByteVector& notification) = 0;  // 4

 protected:
  ~ICloudStatistics() = default;
};

#pragma pack(push, 1)
// One question and answer of the older host resolver (788 bytes).
struct HostResolveRecordV1 {
  int32_t kind;
  int32_t status;
  char name[256];
  char text[512];
  uint32_t text_length;
  uint8_t ipv4[4];
  uint8_t ipv4_prefix;
  uint8_t padding[3];
};
// One question and answer of the newer host resolver (800 bytes).
struct HostResolveRecordV2 {
  int32_t kind;
  int32_t status;
  char name[256];
  char text[512];
  uint32_t text_length;
  uint8_t family;  // 4, 16, or 0 for no address
  uint8_t prefix;
  uint8_t address[16];
  uint8_t padding[2];
};
#pragma pack(pop)
static_assert(sizeof(HostResolveRecordV1) == 788);
static_assert(offsetof(HostResolveRecordV1, ipv4) == 780);
static_assert(sizeof(HostResolveRecordV2) == 800);
static_assert(offsetof(HostResolveRecordV2, address) == 782);

// The host resolver object of the older kind, handed over as it is (never queried by id).
class IHostResolver : public IObject {
 public:
  static constexpr iid_t iid = IObject::iid;
  virtual result_t Resolve(HostResolveRecordV1* records, uint32_t count,
                           uint32_t timeout_ms) = 0;  // 3

 protected:
  ~IHostResolver() = default;
};

class IHostResolver2 : public IObject {
 public:
  static constexpr iid_t iid = 0x076C7EEE;
  virtual result_t Resolve(HostResolveRecordV2* records, uint32_t count,
                           uint32_t timeout_ms) = 0;  // 3

 protected:
  ~IHostResolver2() = default;
};

// The quarantine file encoder: works in place, keeps the size; negative on failure.
class IQuarantineEncoder : public IObject {
 public:
  static constexpr iid_t iid = 0x5754B3FB;
  virtual int32_t Encode(char* data, uint32_t size) = 0;  // 3
  virtual int32_t Decode(char* data, uint32_t size) = 0;  // 4

 protected:
  ~IQuarantineEncoder() = default;
};

}  // namespace obx

namespace hostseek {

// The host's resolver of names to address texts.
class IForwardResolver : public obx::IObject {
 public:
  static constexpr obx::iid_t iid = 0xBD2CE545;
  virtual obx::result_t Resolve(const obx::types::wstring_t& name, uint32_t options,
                                obx::types::vector_t<obx::types::wstring_t>* addresses) = 0;  // 3

 protected:
  ~IForwardResolver() = default;
};

// The forward resolver's time-out, a second interface of the same object.
class IForwardResolverTimeout : public obx::IObject {
 public:
  static constexpr obx::iid_t iid = 0x484154FF;
  virtual obx::result_t SetTimeout(const uint32_t* timeout_ms) = 0;  // 3

 protected:
  ~IForwardResolverTimeout() = default;
};

}  // namespace hostseek

namespace ps {

struct ProxyRequest {
  obx::types::wstring_t host;
  uint16_t port;
};

struct ProxyEntry {
  obx::types::wstring_t host;  // 0
  uint16_t port;               // 48
  obx::types::wstring_t user;  // 56
  obx::types::wstring_t password;  // 104
  int32_t authentication;      // 152
};

class IProxySettingsProvider : public obx::IObject {
 public:
  static constexpr obx::iid_t iid = 0xDD4C14C3;
  virtual obx::result_t GetProxies(const ProxyRequest* requests, uint32_t count,
                                   obx::types::vector_t<ProxyEntry>* proxies) = 0;  // 3

 protected:
  ~IProxySettingsProvider() = default;
};

}  // namespace ps

namespace network_services {

struct ProxyEntry {
  obx::types::wstring_t host;  // 0
  uint16_t port;               // 48
  uint8_t padding[6];
  int32_t authentication;      // 56
  obx::types::wstring_t user;  // 64
  obx::types::wstring_t password;  // 112
};

class IProxySettingsProvider : public obx::IObject {
 public:
  static constexpr obx::iid_t iid = 0x7EEC5F72;
  virtual obx::result_t GetProxies(const obx::types::wstring_t& server, uint32_t count,
                                   uint32_t timeout_ms,
                                   obx::types::vector_t<ProxyEntry>* proxies) = 0;  // 3

 protected:
  ~IProxySettingsProvider() = default;
};

}  // namespace network_services

static_assert(sizeof(obx::types::wstring_t) == 48, "the framework's wide string");
static_assert(offsetof(ps::ProxyEntry, port) == 48 && offsetof(ps::ProxyEntry, user) == 56 &&
              offsetof(ps::ProxyEntry, password) == 104 &&
              offsetof(ps::ProxyEntry, authentication) == 152);
static_assert(offsetof(network_services::ProxyEntry, authentication) == 56 &&
              offsetof(network_services::ProxyEntry, user) == 64 &&
              offsetof(network_services::ProxyEntry, password) == 112);
