#include "ostrel/data_manager.h"

#include <arpa/inet.h>
#include <unistd.h>

#include "engine/core/version/version_helper.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/platform/timeofday.h"
#include "ostrel/config_list.h"
#include "zaq/named_objects.h"

namespace ostrel {

namespace {

constexpr char kManagerInit[] = "ostrel::OstrelDataManager::Init";
constexpr char kManagerSetConfig[] = "ostrel::OstrelDataManager::SetConfig";
// A sender refused is warned about at most once a minute.
constexpr int64_t kRefusalWarningSeconds = 60;

int RunningEngineVersion(const LoaderContext* context, vqn::VersionInfoWithBuild* version) {
  return database::VersionHelper::GetZAQEngineVersion(context, version);
}

int64_t NowSeconds() {
  int32_t seconds = 0;
  int32_t microseconds = 0;
  return zaq::gettimeofday(&seconds, &microseconds) == 0 ? seconds : 0;
}

}  // namespace

// ---- Command listener ----

OstrelCommandProcessor::OstrelCommandProcessor(const ZAQAllocator* allocator,
                                               OstrelDataManager* manager, const char* folder)
    : RunnableThread(allocator),
      m_folder(folder),
      m_port(zaq::named::kCommandPort),
      m_pending(m_allocator),
      m_manager(manager) {}

OstrelCommandProcessor::~OstrelCommandProcessor() {
  // The thread's body is this object's: it ends before the members go.
  Stop();
  Join();
  if (m_factory == nullptr) return;
  if (m_socket != nullptr) {
    m_socket->Close();
    m_factory->DestroyUdpSocket(m_socket);
  }
  ZAQDelete(m_allocator, m_factory);
}

uint32_t OstrelCommandProcessor::Init(IChannel* transport, IServerBasesHandler* compiler,
                                      IHeartBeat* heartbeat) {
  m_transport = transport;
  m_compiler = compiler;
  m_heartbeat = heartbeat;
  if (m_factory == nullptr) {
    try {
      m_factory = new (m_allocator) sys_api::SysFactoryImpl(m_allocator, m_folder);
    } catch (const ZAQErrorException&) {
      m_factory = nullptr;
    }
  }
  if (m_factory == nullptr) {
    ZAQLogError(u"Error during sys factory creation");
    return 1;
  }
  if (m_socket == nullptr) m_factory->CreateUdpSocket(&m_socket);
  if (m_socket == nullptr) {
    ZAQLogError(u"Error during udp socket creation");
    return 1;
  }
  const uint32_t code = m_socket->Bind(m_port, htonl(zaq::named::kCommandAddress));
  if (code != 0) {
    ZAQLogError(u"Error during binding udp socket to port %d", static_cast<int32_t>(m_port));
  }
  return code;
}

bool OstrelCommandProcessor::SenderAllowed() {
  auto* socket = dynamic_cast<sys_api::SystemSpecificSocket*>(m_socket);
  if (socket == nullptr) return false;
  const uint32_t uid = socket->LastSender().uid;
  if (uid == static_cast<uint32_t>(::getuid()) || uid == 0) return true;
  const int64_t now = NowSeconds();
  if (m_last_refusal_warning == 0 || now - m_last_refusal_warning >= kRefusalWarningSeconds) {
    m_last_refusal_warning = now;
    ZAQLogWarning(u"Ostrel CommandProcessor: datagram of user %u dropped", uid);
  }
  return false;
}

void OstrelCommandProcessor::Run() {
  uint8_t* buffer = static_cast<uint8_t*>(ZAQMalloc(m_allocator, kBufferSize));
  // A stop asked before this point must hold, or Join would wait for ever.
  if (!m_stop_asked.load()) m_running.store(true);
  SignalStarted();
  if (buffer == nullptr) {
    ZAQLogError(u"Ostrel CommandProcessor: no memory for the receive buffer");
    m_running.store(false);
  }
  while (m_running.load()) {
    sys_api::Buffer received{buffer, kBufferSize};
    uint32_t address = 0;
    uint16_t port = 0;
    const uint32_t code = m_socket != nullptr
                              ? m_socket->Receive(kReceiveWaitMs, received, &address, &port)
                              : sys_api::CodeError;
    if (code == sys_api::CodeOk && m_running.load() && SenderAllowed()) {
      if (ParseInput(buffer, received.length) != 0) ZAQLogError(u"Error during parsing packet");
    }
    if (m_heartbeat != nullptr) m_heartbeat->Beat(kProviderModule);
    if (code != sys_api::CodeOk && code != sys_api::CodeTimeout && m_running.load()) {
      // A failing socket would turn the loop into a spin.
      usleep(10000);
    }
  }
  ZAQFree(m_allocator, buffer);
}

uint32_t OstrelCommandProcessor::Stop() {
  m_stop_asked.store(true);
  m_running.store(false);
  if (m_socket != nullptr) m_socket->Close();
  return 0;
}

uint32_t OstrelCommandProcessor::ValidateConfig(const ConfigBlob& blob) {
  vqn::SequenceOF<vqn::ClientConfigItem> list(m_allocator);
  if (ClientConfigList::FromBlob(m_allocator, blob, list) != 0 || list.size() == 0) {
    ZAQLogWarning(u"Incorrect input data for OstrelCommandProcessor::SetConfig");
    return 1;
  }
  return 0;
}

uint32_t OstrelCommandProcessor::ParseInput(const uint8_t* data, uint64_t length) {
  if (length > kBufferSize || static_cast<uint64_t>(m_pending.size()) > kBufferSize - length) {
    // Bytes that never complete an atom are not kept beyond one buffer's worth.
    ZAQLogError(u"Error during parsing UDP packet");
    m_pending.Clear();
    return 1;
  }
  if (length != 0 && m_pending.Append(reinterpret_cast<const char*>(data),
                                      static_cast<int64_t>(length)) != 0) {
    ZAQLogError(u"Error during parsing UDP packet");
    m_pending.Clear();
    return 1;
  }
  uint64_t position = 0;
  const uint64_t total = static_cast<uint64_t>(m_pending.size());
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(m_pending.c_str());
  uint32_t answer = 0;
  while (position < total) {
    vqn::ClientInternalItem item(m_allocator);
    vqn::CodecResult r{vqn::kCodecFailed, 0};
    try {
      r = item.Decode(bytes + position, static_cast<size_t>(total - position));
    } catch (const ZAQErrorException&) {
      r = {vqn::kCodecFailed, 0};
    }
    if (r.status == vqn::kCodecFailed) {
      ZAQLogError(u"Error during parsing UDP packet");
      answer = 1;
      break;
    }
    if (r.status == vqn::kCodecMore) break;
    if (item.GetChoice() == vqn::ClientInternalItem::kOfflineBasesTimestamp) {
      ZAQLogInfo(u"Ostrel CommandProcessor input item: OfflineBasesTimestamp");
      m_manager->RegisterOfflineDb(*item.Get<1>());
    } else if (item.GetChoice() == vqn::ClientInternalItem::kConfig) {
      ZAQLogInfo(u"Ostrel CommandProcessor input item: Config");
      if (m_manager->SetConfig({bytes + position, r.count}) == 1) {
        answer = 1;
        break;
      }
    }
    position += r.count;
  }
  if (answer != 0) {
    // Kept, the bad bytes would fail every later datagram.
    m_pending.Clear();
    return 1;
  }
  if (position > 0) m_pending.Erase(0, static_cast<int64_t>(position));
  return 0;
}

// ---- Data manager ----

OstrelDataManager::OstrelDataManager(const ZAQAllocator* allocator, const char* folder,
                                     TimeOfDay clock, EngineVersionSource version)
    : m_allocator(ZAQResolveAllocator(allocator)),
      m_folder(folder),
      m_clock(clock),
      m_version_source(version != nullptr ? version : &RunningEngineVersion),
      m_offline(m_allocator) {}

OstrelDataManager::~OstrelDataManager() {
  // The listener's thread calls into this manager: it ends before anything here goes.
  if (m_processor != nullptr) {
    m_processor->Stop();
    m_processor->Join();
  }
  if (m_locator != nullptr) m_locator->Release();
  if (m_factory != nullptr) {
    m_factory->DestroyLock(m_lock);
    m_factory->DestroyLock(m_version_lock);
  }
  ZAQDelete(m_allocator, m_factory);
  ZAQDelete(m_allocator, m_processor);
  ZAQDelete(m_allocator, m_provider);
}

uint32_t OstrelDataManager::Init(IServiceLocator* locator, const LoaderContext* context,
                                 const char16_t* data_directory, IChannel* transport,
                                 IServerBasesHandler* compiler, IHeartBeat* heartbeat) {
  (void)data_directory;
  try {
    if (m_provider == nullptr) {
      m_provider = new (m_allocator) OstrelDataProvider(m_allocator, m_folder, m_clock);
    }
    if (m_processor == nullptr) {
      m_processor = new (m_allocator) OstrelCommandProcessor(m_allocator, this, m_folder);
    }
  } catch (const ZAQErrorException&) {
    return 1;
  }
  if (transport == nullptr || compiler == nullptr) {
    ZAQLogError(u"%hs. Invalid argument", kManagerInit);
    return 1;
  }
  if (m_provider->Init() != 0) {
    ZAQLogError(u"%hs: failed init OstrelDataProvider", kManagerInit);
    return 1;
  }
  m_transport = transport;
  m_compiler = compiler;
  if (locator != nullptr) locator->AddRef();
  if (m_locator != nullptr) m_locator->Release();
  m_locator = locator;
  if (m_processor->Init(transport, compiler, heartbeat) != 0) {
    ZAQLogError(u"%hs: failed init OstrelCommandProcessor", kManagerInit);
    return 1;
  }
  if (m_factory == nullptr) {
    try {
      m_factory = new (m_allocator) sys_api::SysFactoryImpl(m_allocator, m_folder);
    } catch (const ZAQErrorException&) {
      m_factory = nullptr;
    }
  }
  if (m_factory == nullptr) {
    ZAQLogError(u"%hs: failed CreateDefaultSysFactory", kManagerInit);
    return 1;
  }
  if (m_lock == nullptr) m_factory->CreateLock(&m_lock);
  if (m_version_lock == nullptr) m_factory->CreateLock(&m_version_lock);
  if (m_lock == nullptr || m_version_lock == nullptr) {
    ZAQLogError(u"%hs: failed CreateLock(m_lock)", kManagerInit);
    return 1;
  }
  vqn::VersionInfoWithBuild running;
  const int code = m_version_source(context, &running);
  sys_api::ScopedLock hold(m_version_lock);
  m_engine_version = running;
  return static_cast<uint32_t>(code);
}

uint32_t OstrelDataManager::OnCompileComplete(const BaseDescriptor& white,
                                              const BaseDescriptor& black) {
  if (m_provider == nullptr) return 1;
  return m_provider->OnCompileComplete(white, black);
}

uint32_t OstrelDataManager::GetCommandProcessor(IRunnable** out) {
  *out = m_processor;
  return m_processor != nullptr ? 0 : 1;
}

vqn::VersionInfoWithBuild OstrelDataManager::GetEngineVersion() {
  sys_api::ScopedLock hold(m_version_lock);
  return m_engine_version;
}

void OstrelDataManager::ApplyConfigValues(const vqn::SequenceOF<vqn::ClientConfigItem>& list) {
  const vqn::VersionInfoWithBuild* version = nullptr;
  for (size_t i = 0; i < list.size(); ++i) {
    const vqn::ClientConfigItem& entry = list[i];
    if (entry.GetChoice() == vqn::ClientConfigItem::kProvider_OldestBigUpdate) {
      m_oldest_big_update.store(*entry.Get<6>());
    } else if (entry.GetChoice() == vqn::ClientConfigItem::kEngineVersionWithBuild) {
      version = entry.Get<16>();
    }
  }
  sys_api::ScopedLock hold(m_version_lock);
  m_engine_version = version != nullptr ? *version : vqn::VersionInfoWithBuild();
}

uint32_t OstrelDataManager::SetConfig(const ConfigBlob& blob) {
  if (m_transport == nullptr || m_compiler == nullptr) return 1;
  vqn::SequenceOF<vqn::ClientConfigItem> list(m_allocator);
  if (ClientConfigList::FromBlob(m_allocator, blob, list) != 0 || list.size() == 0) {
    ZAQLogWarning(u"%hs. Incorrect input data", kManagerSetConfig);
    return 1;
  }
  ApplyConfigValues(list);
  if (m_processor->ValidateConfig(blob) == 1) return 1;
  if (m_transport->SetConfig(blob) == 1) return 1;
  if (m_compiler->SetConfig(blob) == 1) return 1;
  return 0;
}

uint32_t OstrelDataManager::RegisterOfflineDb(uint64_t timestamp) {
  if (m_lock == nullptr || m_transport == nullptr || m_compiler == nullptr) return 1;
  sys_api::ScopedLock hold(m_lock);
  try {
    if (m_offline.size() == 0) {
      if (m_offline.push_back(timestamp) != 0) throw ZAQErrorException(3);
    } else if (m_offline[m_offline.size() - 1] < timestamp) {
      if (m_offline.push_back(timestamp) != 0) throw ZAQErrorException(3);
      if (m_offline.size() > m_oldest_big_update.load()) {
        m_compiler->RegisterOfflineDb(m_offline[0]);
        m_offline.erase(0);
      }
    }
    m_transport->RegisterOfflineDb(timestamp);
  } catch (...) {
    return 1;
  }
  return 0;
}

std::vector<uint64_t> OstrelDataManager::OfflineTimestamps() {
  sys_api::ScopedLock hold(m_lock);
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < m_offline.size(); ++i) out.push_back(m_offline[i]);
  return out;
}

}  // namespace ostrel
