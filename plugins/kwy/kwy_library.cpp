// The deliverable's entry: the loader exports, InitLibrary and KwyLibraryInterface.
#include <cstring>
#include <new>
#include <string>

#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "plugins/kwy/kwy2_client.h"
#include "plugins/kwy/kwy2_configure.h"
#include "plugins/kwy/kwy_client.h"
#include "plugins/kwy/kwy_configure.h"
#include "plugins/kwy/kwy_verdict.h"
#include "zaq/kwy.h"

namespace kwy {
namespace {

class KwyLibrary final : public KwyLibraryInterface {
 public:
  using KwyLibraryInterface::KwyLibraryInterface;

  int32_t IsValidVerdict(uint32_t verdict) override { return kwy::IsValidVerdict(verdict); }
  char* VerdictToText(uint32_t verdict, char* buffer, int32_t size) override {
    return kwy::VerdictToText(verdict, buffer, size);
  }
  int32_t ConfigureKwy1FromText(const ZAQCheckCallbacks* callbacks, const char* text,
                                size_t length, const char16_t* map_path) override {
    std::string error;
    return ConfigureFromText(callbacks, text, length, map_path, &error);
  }
  int32_t ConfigureKwy1FromFile(const ZAQCheckCallbacks* callbacks, const char16_t* file,
                                const char16_t* map_path) override {
    std::string error;
    return ConfigureFromFile(callbacks, file, map_path, &error);
  }
  int32_t ConfigureKwy2FromText(const ZAQAllocator** allocator, const char* text, int32_t length,
                                const char16_t* map_path) override {
    return kwy::ConfigureKwy2FromText(allocator, text, length, map_path);
  }
  int32_t ConfigureKwy2FromFile(const ZAQAllocator** allocator, const char16_t* file,
                                const char16_t* map_path) override {
    return kwy::ConfigureKwy2FromFile(allocator, file, map_path);
  }
  KwyClient* KwyClientCreate(const ZAQCheckCallbacks* callbacks, const ZAQAllocator* allocator,
                             const char16_t* map_path) override {
    ZAQLogFlood(u"In kwy plugin, %hs", "KwyLibraryInterface::KwyClientCreate");
    allocator = ZAQResolveAllocator(allocator);
    void* block = ZAQMalloc(allocator, sizeof(KwyClientImpl));
    if (block == nullptr) {
      ZAQLogError(u"kwy_client_create: not enough memory");
      return nullptr;
    }
    auto* client = new (block) KwyClientImpl(callbacks, allocator, SystemIdentity());
    if (!client->Open(map_path)) {
      ZAQLogError(u"kwy_client_create: failed. ap file %s: %hs", map_path,
                  client->GetLastErrorText());
      client->~KwyClientImpl();
      ZAQFree(allocator, block);
      return nullptr;
    }
    return client;
  }
  int32_t KwyClientDestroy(KwyClient* client) override {
    if (client == nullptr) return 0;
    auto* impl = static_cast<KwyClientImpl*>(client);
    const ZAQAllocator* allocator = impl->allocator();
    impl->~KwyClientImpl();
    ZAQFree(allocator, impl);
    return 0;
  }
  int32_t Kwy2Init(Kwy2Client* state) override {
    const int32_t result = kwy::Kwy2Init(state);
    if (result != 0 && state != nullptr) ZAQLogInfo(u"Kwy2_init returned error: %hs", state->error);
    return result;
  }
  void Kwy2Close(Kwy2Client* state) override { kwy::Kwy2Close(state); }
  int32_t Kwy2SendQuery(Kwy2Client* state, uint8_t flags, const Kwy2QueryEntry* entries,
                        int32_t count, const Kwy2QueryBlock* block) override {
    return kwy::Kwy2SendQuery(state, flags, entries, count, block);
  }
  int32_t Kwy2ReceiveReply(Kwy2Client* state, Kwy2Reply* replies, int32_t count,
                           int32_t timeout_ms) override {
    return kwy::Kwy2ReceiveReply(state, replies, count, timeout_ms);
  }
  uint16_t Kwy2PackQuery(Kwy2Client* state, uint8_t flags, const Kwy2QueryEntry* entries,
                         int32_t count, const Kwy2QueryBlock* block, uint8_t* buffer,
                         int32_t size) override {
    return kwy::Kwy2PackQuery(state, flags, entries, count, block, buffer, size);
  }
  int32_t Kwy2ParseReply(Kwy2Client* state, Kwy2Reply* reply, const uint8_t* packet,
                         int32_t length) override {
    return kwy::Kwy2ParseReply(state, reply, packet, length);
  }
  int32_t Kwy2AddSetToPacketSize(int32_t* size, uint32_t hash_count) override {
    return kwy::Kwy2AddSetToPacketSize(size, hash_count);
  }
  int32_t GetKwy2ProtocolVersion() override { return 2; }
};

}  // namespace
}  // namespace kwy

ZAQ_DEFINE_LOADER_IDENTITY(kLibraryIdKwy)

ZAQ_LOADER_EXPORT bool InitLibrary(LoaderContext* context, const ZAQAllocator* allocator,
                                   const LibraryTableEntry*, uint32_t) {
  if (context == nullptr || context->allocator == nullptr) return false;
  ApplyLoaderContextSettings(context, allocator);
  ZAQLogFlood(u"Internal variables inited");
  if (GetOrAddLibraryRecord(context, kLibraryIdKwy) == nullptr) return false;
  return RegisterInterface<kwy::KwyLibrary>(context, kLibraryIdKwy, kInterfaceIdKwy);
}
