// The transport: the thread that polls the update servers over HTTPS for update packets,
// hands each operation to the compiler, applies the configuration items it carries and waits
// for a newer offline base when the server says the engine's bases are too old.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/cloud/sys_api/sys_api.h"
#include "ostrel/atoms/ostrel_packet.h"
#include "ostrel/modules.h"
#include "ostrel/runnable.h"
#include "ostrel/transport/consumers.h"
#include "ostrel/transport/exceptions.h"
#include "ostrel/transport/settings.h"

typedef void CURL;
struct curl_slist;

namespace ostrel {

// One libcurl easy handle, its resolve entries and the PEM text its TLS setup reads.
class CurlHandle {
 public:
  CurlHandle();
  CURL* get() const { return m_handle.get(); }
  void SetResolve(curl_slist* list) { m_resolve.reset(list, &FreeList); }
  std::string& pem() { return m_pem; }

 private:
  static void FreeList(curl_slist* list);
  std::shared_ptr<CURL> m_handle;
  std::shared_ptr<curl_slist> m_resolve;
  std::string m_pem;
};

class TransportImpl : public IChannel, public RunnableThread {
 public:
  // The most an answer may hold; more fails the transfer.
  static constexpr uint64_t kMaxBodySize = 64ull << 20;
  // Packets taken from one answer; the rest waits for the next poll, which asks from the last
  // timestamp handed on.
  static constexpr size_t kMaxAnswerPackets = 4096;
  static constexpr uint32_t kOfflineWaitMs = 5000;

  // clock: of the XML reloads (null: the system's).
  explicit TransportImpl(const ZAQAllocator* allocator, TimeOfDay clock = nullptr);
  ~TransportImpl() override;

  uint32_t Init(const LoaderContext* context, sys_api::ISysFactory* factory,
                IServerBasesHandler* handler, IHeartBeat* heartbeat) override;
  uint32_t SetConfig(const ConfigBlob& blob) override;
  uint32_t SetConfigPath(const char16_t* path) override;
  uint32_t Stop() override;
  uint32_t RegisterOfflineDb(uint64_t timestamp) override;
  uint32_t GetRunnable(IRunnable** out) override;

  virtual uint32_t SetConfigList(const vqn::SequenceOF<vqn::ClientConfigItem>& list);
  virtual uint32_t BeatAndReloadSettings();
  virtual std::shared_ptr<Settings> GetSettings();
  virtual void WaitForNewOfflineTimestamp();
  virtual uint32_t OnPacket(const vqn::ServerBasesOperation& operation);

  void Run() override;

  // The request body is the request packets back to back; the answer's packets are appended.
  void Request(const char* method, const std::string& path,
               const std::vector<const vqn::OstrelPacket*>& request,
               std::vector<std::unique_ptr<vqn::OstrelPacket>>& response);
  void PerformRequest(const char* method, const std::string& path, const std::string& request,
                      std::string& response);

  // A PEM certificate without line breaks, as PEM text; throws OstrelException.
  static std::string RebuildPemCertificate(const std::string& text);
  // libcurl's TLS set-up: adds the PEM text's certificate to the context's store.
  static int SslContextCallback(CURL* curl, void* ssl_ctx, void* pem);

  uint64_t last_server_timestamp() const { return m_last_server_timestamp; }
  bool settings_changed() const { return m_settings_changed; }
  // Tests: a smaller answer limit.
  void set_max_body_size(uint64_t limit) { m_max_body_size = limit; }

 private:
  struct Transfer;
  static size_t ReadCallback(char* buffer, size_t size, size_t count, void* stream);
  static size_t WriteCallback(char* buffer, size_t size, size_t count, void* transfer);
  static int ProgressCallback(void* transport, int64_t, int64_t, int64_t, int64_t);

  bool StopSet() const { return m_state.load() != kRunning; }
  uint64_t OfflineTimestamp();
  void SleepKeepAlive();

  enum : int { kRunning = 0, kNotStarted = 1, kStopAsked = 2 };

  TimeOfDay m_clock;
  sys_api::ISysFactory* m_factory = nullptr;
  IServerBasesHandler* m_handler = nullptr;
  IHeartBeat* m_heartbeat = nullptr;
  std::shared_ptr<sys_api::IHostResolver> m_host_resolver;
  std::shared_ptr<sys_api::IProxyResolver> m_proxy_resolver;
  std::shared_ptr<sys_api::ISleep> m_sleep;
  std::shared_ptr<sys_api::IEvent> m_event;
  std::shared_ptr<sys_api::ILock> m_lock;
  std::shared_ptr<Settings> m_settings;
  // Set from construction until Run begins; a stop asked before Run is kept.
  std::atomic<int> m_state{kNotStarted};
  uint64_t m_offline_timestamp = 0;  // under m_lock
  std::atomic<uint64_t> m_last_server_timestamp{0};
  std::u16string m_config_path;
  std::atomic<bool> m_settings_changed{false};
  uint64_t m_max_body_size = kMaxBodySize;
};

}  // namespace ostrel
