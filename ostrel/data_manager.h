// The data manager: owns the publication of the bases and the command listener, keeps the
// offline-base timestamps the engines report and the engine version the service was
// configured for.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/cloud/sys_api/sys_factory.h"
#include "engine/cloud/vqn/config.h"
#include "engine/cloud/vqn/version_info.h"
#include "foundation/containers/array.h"
#include "ostrel/data_provider.h"
#include "ostrel/modules.h"
#include "ostrel/runnable.h"

namespace ostrel {

class OstrelDataManager;

// The running engine's version: 0, or non-zero when it cannot be read.
using EngineVersionSource = int (*)(const LoaderContext* context,
                                    vqn::VersionInfoWithBuild* version);

// The third thread: takes the engines' command datagrams from the folder's command socket
// and hands their atoms to the data manager.
class OstrelCommandProcessor : public RunnableThread {
 public:
  static constexpr uint64_t kBufferSize = 1000000;
  static constexpr uint32_t kReceiveWaitMs = 10000;

  OstrelCommandProcessor(const ZAQAllocator* allocator, OstrelDataManager* manager,
                         const char* folder = nullptr);
  ~OstrelCommandProcessor() override;

  uint32_t Init(IChannel* transport, IServerBasesHandler* compiler, IHeartBeat* heartbeat);
  uint32_t Stop() override;
  void Run() override;
  uint32_t ValidateConfig(const ConfigBlob& blob);
  // 0, or 1 after a failed decode or a refused configuration (the pending bytes are dropped).
  uint32_t ParseInput(const uint8_t* data, uint64_t length);

  uint64_t pending_size() const { return static_cast<uint64_t>(m_pending.size()); }

 private:
  bool SenderAllowed();

  IChannel* m_transport = nullptr;
  IServerBasesHandler* m_compiler = nullptr;
  const char* m_folder;
  sys_api::SysFactoryImpl* m_factory = nullptr;
  sys_api::IUdpSocket* m_socket = nullptr;
  uint16_t m_port;
  TEString<char> m_pending;
  OstrelDataManager* m_manager;
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_stop_asked{false};
  IHeartBeat* m_heartbeat = nullptr;
  int64_t m_last_refusal_warning = 0;
};

class OstrelDataManager : public IDbHandler {
 public:
  static constexpr uint64_t kDefaultOldestBigUpdate = 2;

  // folder: the per-user folder of the named objects; clock and version: for tests.
  OstrelDataManager(const ZAQAllocator* allocator, const char* folder = nullptr,
                    TimeOfDay clock = nullptr, EngineVersionSource version = nullptr);
  ~OstrelDataManager() override;
  OstrelDataManager(const OstrelDataManager&) = delete;
  OstrelDataManager& operator=(const OstrelDataManager&) = delete;

  uint32_t OnCompileComplete(const BaseDescriptor& white, const BaseDescriptor& black) override;
  uint32_t SetConfig(const ConfigBlob& blob) override;
  uint32_t Init(IServiceLocator* locator, const LoaderContext* context,
                const char16_t* data_directory, IChannel* transport,
                IServerBasesHandler* compiler, IHeartBeat* heartbeat) override;
  uint32_t GetCommandProcessor(IRunnable** out) override;
  vqn::VersionInfoWithBuild GetEngineVersion() override;
  uint32_t RegisterOfflineDb(uint64_t timestamp);

  // The kept offline timestamps, ascending.
  std::vector<uint64_t> OfflineTimestamps();
  uint64_t oldest_big_update() const { return m_oldest_big_update; }

 private:
  void ApplyConfigValues(const vqn::SequenceOF<vqn::ClientConfigItem>& list);

  const ZAQAllocator* m_allocator;
  const char* m_folder;
  TimeOfDay m_clock;
  EngineVersionSource m_version_source;
  OstrelDataProvider* m_provider = nullptr;
  OstrelCommandProcessor* m_processor = nullptr;
  IChannel* m_transport = nullptr;
  IServerBasesHandler* m_compiler = nullptr;
  jusk::array<uint64_t, uint64_t&> m_offline;
  std::atomic<uint64_t> m_oldest_big_update{kDefaultOldestBigUpdate};
  sys_api::SysFactoryImpl* m_factory = nullptr;
  sys_api::ILock* m_lock = nullptr;
  sys_api::ILock* m_version_lock = nullptr;
  vqn::VersionInfoWithBuild m_engine_version;
  IServiceLocator* m_locator = nullptr;
};

}  // namespace ostrel
