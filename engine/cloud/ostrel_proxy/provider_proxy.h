// The engine's client of the cloud update service: commands go out as encoded
// vqn::ClientInternalItem datagrams, and the newest white and black bases are read from the
// service's shared-memory regions, named by an index that the service guards with a named
// mutex. Two storage handles live as long as the proxy; each new base is connected into the
// same handle, over the mapped image, without a copy.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/cloud/sys_api/sys_api.h"
#include "foundation/storage/fstorage.h"
#include "foundation/strings/testring.h"

namespace ostrel {

// One base: its storage handle (null: none of that kind) and its timestamp.
struct OnlineDb {
  fstorage* storage;
  uint64_t timestamp;
};

class IUpdaterProxy {
 public:
  virtual ~IUpdaterProxy() = default;
  // 0 done (also without a service: the answers are then left as they were), 1 failure.
  virtual uint32_t GetNewOnlineDb(OnlineDb* white, OnlineDb* black, uint64_t current_white,
                                  uint64_t current_black) = 0;
  virtual uint32_t RegisterOfflineDb(uint64_t timestamp) = 0;
  virtual uint32_t SendCommand(const sys_api::Buffer& buffer) = 0;
};

using RegionHolder = std::shared_ptr<sys_api::IShmemRegion>;

// Where the white (kind 0) or the black (kind 1) image lies in a base region's payload: W,
// the white image, B, the black image. False when either length does not fit what is left.
bool LocateBaseImage(const uint8_t* payload, uint64_t size, int kind, const uint8_t** image,
                     uint64_t* length);

class UpdaterProxyImpl {
 public:
  enum BaseKind { kWhite = 0, kBlack = 1 };

  // folder: the named objects' folder setting (null: the default). Throws
  // ZAQErrorException 3 when a storage handle cannot be made.
  UpdaterProxyImpl(const ZAQAllocator* allocator, const char* folder);
  // 0, 3, or the string's code.
  virtual uint32_t Init();
  virtual ~UpdaterProxyImpl();
  virtual uint32_t GetNewOnlineDb(OnlineDb* white, OnlineDb* black, uint64_t current_white,
                                  uint64_t current_black);
  UpdaterProxyImpl(const UpdaterProxyImpl&) = delete;
  UpdaterProxyImpl& operator=(const UpdaterProxyImpl&) = delete;

  // True once the service's mutex and timestamps region have opened. Until then a probe
  // is made at most once per kServiceProbeIntervalMs; the calls between answer false.
  bool CanGetDataFromOstrel();
  static constexpr uint64_t kServiceProbeIntervalMs = 10;
  uint32_t OpenBaseRegion(uint64_t region_time, RegionHolder& holder);
  uint32_t InitBaseFromNewRegionAndReloadOldRegionIfNecessary(RegionHolder& holder,
                                                              uint64_t timestamp, BaseKind kind,
                                                              OnlineDb* out);

 private:
  friend class ProviderProxy;

  TEString<char> m_lock_name;
  const ZAQAllocator* m_allocator;
  TEString<char> m_folder;
  std::shared_ptr<sys_api::ISysFactory> m_factory;
  RegionHolder m_black_region;
  RegionHolder m_white_region;
  RegionHolder m_timestamps;
  std::shared_ptr<sys_api::IInterprocessLock> m_lock;
  fstorage* m_white_storage = nullptr;
  fstorage* m_black_storage = nullptr;
  bool m_service_found = false;
  bool m_probed = false;
  uint64_t m_last_probe_ms = 0;
};

class ProviderProxy : public IUpdaterProxy {
 public:
  // Throws ZAQErrorException 3 when its parts cannot be made.
  ProviderProxy(const ZAQAllocator* allocator, const char* folder);
  ~ProviderProxy() override;
  ProviderProxy(const ProviderProxy&) = delete;
  ProviderProxy& operator=(const ProviderProxy&) = delete;

  uint32_t GetNewOnlineDb(OnlineDb* white, OnlineDb* black, uint64_t current_white,
                          uint64_t current_black) override;
  uint32_t RegisterOfflineDb(uint64_t timestamp) override;
  uint32_t SendCommand(const sys_api::Buffer& buffer) override;
  // The service directory is not used.
  virtual uint32_t Init(const char16_t* service_directory = nullptr);
  virtual uint64_t GetOfflineDbTimestamp();
  virtual uint32_t SendData(const sys_api::Buffer& buffer);

  UpdaterProxyImpl* updater() const { return m_updater.get(); }

 private:
  bool m_offline_sent = false;
  const ZAQAllocator* m_allocator;
  TEString<char> m_folder;
  std::shared_ptr<sys_api::ISysFactory> m_factory;
  std::shared_ptr<sys_api::IUdpSocket> m_socket;
  std::shared_ptr<sys_api::IResolver> m_resolver;
  bool m_initialised = false;
  uint64_t m_offline_timestamp = 0;
  std::shared_ptr<UpdaterProxyImpl> m_updater;
};

}  // namespace ostrel
