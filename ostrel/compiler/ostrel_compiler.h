// The update compiler: one queue of received items per base, each item checked on arrival
// by compiling it alone; the thread rebuilds both bases from their whole queues when new data
// has arrived and hands the two images to the data manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/cloud/sys_api/sys_factory.h"
#include "foundation/core/memory.h"
#include "zaq/autox.h"
#include "zaq/obx/search.h"
#include "ostrel/compiler/ostrel_buffer.h"
#include "ostrel/compiler/parser.h"
#include "ostrel/factory.h"
#include "ostrel/modules.h"
#include "ostrel/runnable.h"

struct fstorage;

namespace ostrel {

using ItemQueue = std::vector<QueuedItem, StdAllocator<QueuedItem>>;

// Kinds of a compile: the white queue 1, the black queue 2.
enum : uint32_t { kWhiteKind = 1, kBlackKind = 2 };

// An empty buffer opened as a new storage (flags 2): 0, or 1 (logged). *out owns the storage.
uint32_t CreateFStorageFromBuf(const ZAQAllocator* allocator, OstrelBuffer* buffer,
                               fstorage** out);

// Finishes a storage and points the record at the buffer's bytes: 0, or 1 (logged).
uint32_t ToCompilerBase(fstorage* storage, const OstrelBuffer& buffer, uint64_t timestamp,
                        BaseDescriptor* record);

// Compiles the items into the storage in the section order: the five image compilers, the
// filtration database, the AutoX output, the engine version record. 0, or 1 (the first
// failing item is erased from `items`), or the version reader's code.
uint32_t CompileZAQEngineUpdate(const ZAQAllocator* allocator, LoaderContext* context,
                                autox::ISearchWriter* writer, uint32_t kind, ItemQueue& items,
                                fstorage* storage);

struct CompilerLimits {
  uint32_t compile_min_interval = 1000;
  uint32_t max_terms = 10000;
  uint32_t max_imq1 = 10000;
  uint32_t max_imq10 = 10000;
  uint32_t max_imq11 = 10000;
  uint32_t max_imq12 = 10000;
  uint32_t max_imq13 = 10000;
  uint32_t max_autox = 10000;
};

// The newest items of each counted kind, up to its limit, in their order.
void TrimQueue(ItemQueue& queue, const CompilerLimits& limits);

// Parses one item and compiles it alone: 0, or 1.
uint32_t CheckItem(const ZAQAllocator* allocator, LoaderContext* context,
                   ServerBasesParser& parser, uint64_t timestamp, uint32_t kind,
                   const vqn::BaseItem& item, QueuedItem* out);

class OstrelCompiler : public IServerBasesHandler, public RunnableThread {
 public:
  explicit OstrelCompiler(const ZAQAllocator* allocator, const char* folder = nullptr);
  ~OstrelCompiler() override;

  uint32_t OnServerBasesOperation(const vqn::ServerBasesOperation& operation) override;
  uint32_t SetConfig(const ConfigBlob& blob) override;
  uint32_t RegisterOfflineDb(uint64_t timestamp) override;
  uint32_t Init(IServiceLocator* locator, const LoaderContext* context, IDbHandler* handler,
                IHeartBeat* heartbeat) override;
  uint32_t GetRunnable(IRunnable** out) override;
  uint32_t Stop() override;
  void Run() override;

  // Both queues into the two storages, under the lock: 0 or the failing compile's code.
  uint32_t PrepareUpdate(fstorage* white, fstorage* black, uint64_t* white_timestamp,
                         uint64_t* black_timestamp);

  // Tests.
  size_t white_size();
  size_t black_size();
  CompilerLimits limits();
  bool new_data();

 private:
  void ApplyKeys(const vqn::SequenceOF<vqn::ClientConfigItem>& list);
  void OnePass();

  const char* m_folder;
  ServerBasesParser m_parser;
  IDbHandler* m_handler = nullptr;
  ItemQueue m_white;
  ItemQueue m_black;
  CompilerLimits m_limits;
  sys_api::SysFactoryImpl* m_factory = nullptr;
  sys_api::ILock* m_lock = nullptr;
  sys_api::ISleep* m_sleep = nullptr;
  bool m_new_data = false;  // under m_lock
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_stop_asked{false};
  LoaderContext* m_context = nullptr;
  IHeartBeat* m_heartbeat = nullptr;
  IServiceLocator* m_locator = nullptr;
  bool m_initialised = false;
};

class MicroUpdateVerificator : public IVerifier {
 public:
  explicit MicroUpdateVerificator(const ZAQAllocator* allocator)
      : m_allocator(ZAQResolveAllocator(allocator)) {}
  uint32_t Verify(LoaderContext* context, const vqn::ServerBasesOperation& operation) override;

 private:
  const ZAQAllocator* m_allocator;
};

}  // namespace ostrel
