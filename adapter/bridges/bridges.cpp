#include "adapter/bridges/bridges.h"

#include <cstring>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "foundation/obx/object.h"
#include "foundation/obx/trace.h"
#include "foundation/platform/format.h"
#include "foundation/platform/utf.h"
#include "zaq/obx/services.h"

namespace zaq_adapter {
namespace {

// Every log line of every session reads the tracer: readers share the lock.
std::shared_mutex g_tracer_mutex;
obx::ITracer* g_tracer = nullptr;
const void* g_tracer_owner = nullptr;

void LogException(const char* name, const std::exception& e, bool colon = false) noexcept {
  try {
    const std::string line = ZAQFormat(colon ? "Exception in (%s), content: %s"
                                             : "Exception in (%s), content (%s)",
                                       name, e.what());
    LogThroughCallback(2, line.c_str());
  } catch (...) {
  }
}

bool AnyByte(const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (bytes[i] != 0) return true;
  }
  return false;
}

void CopyCommon(const ZAQDnsRequest& from, int32_t* kind, int32_t* status, char* name, char* text,
                uint32_t* text_length) {
  *kind = from.kind;
  *status = from.status;
  std::memcpy(name, from.name, sizeof(from.name));
  std::memcpy(text, from.text, sizeof(from.text));
  *text_length = static_cast<uint32_t>(from.text_length);
}

template <typename Record>
void BackCommon(const Record& from, ZAQDnsRequest* to) {
  to->kind = from.kind;
  to->status = from.status;
  std::memcpy(to->name, from.name, sizeof(to->name));
  std::memcpy(to->text, from.text, sizeof(to->text));
  to->text_length = from.text_length;
}

void ToRecordV1(const ZAQDnsRequest& request, obx::HostResolveRecordV1* record) {
  std::memset(record, 0, sizeof(*record));
  if (AnyByte(request.ipv4, 4)) {
    std::memcpy(record->ipv4, request.ipv4, 4);
    record->ipv4_prefix = request.ipv4_prefix;
  }
  CopyCommon(request, &record->kind, &record->status, record->name, record->text,
             &record->text_length);
}

void FromRecordV1(const obx::HostResolveRecordV1& record, ZAQDnsRequest* request) {
  BackCommon(record, request);
  if (AnyByte(record.ipv4, 4)) {
    std::memcpy(request->ipv4, record.ipv4, 4);
    request->ipv4_prefix = record.ipv4_prefix;
  }
}

void ToRecordV2(const ZAQDnsRequest& request, obx::HostResolveRecordV2* record) {
  std::memset(record, 0, sizeof(*record));
  if (AnyByte(request.ipv4, 4)) {
    record->family = 4;
    record->prefix = request.ipv4_prefix;
    std::memcpy(record->address, request.ipv4, 4);
  } else if (AnyByte(request.ipv6, 16)) {
    record->family = 16;
    record->prefix = request.ipv6_prefix;
    std::memcpy(record->address, request.ipv6, 16);
  }
  CopyCommon(request, &record->kind, &record->status, record->name, record->text,
             &record->text_length);
}

void FromRecordV2(const obx::HostResolveRecordV2& record, ZAQDnsRequest* request) {
  BackCommon(record, request);
  if (record.family == 16) {
    std::memcpy(request->ipv6, record.address, 16);
    request->ipv6_prefix = record.prefix;
  } else if (record.family == 4) {
    std::memcpy(request->ipv4, record.address, 4);
    request->ipv4_prefix = record.prefix;
  }
}

template <typename I>
obx::Ptr<I> LocatorService(obx::IServiceLocator* locator) {
  obx::Ptr<I> service;
  if (locator == nullptr || obx::Failed(locator->GetService(I::iid, service.put()))) {
    return obx::Ptr<I>();
  }
  return service;
}

obx::ByteVector CopyBytes(const ZAQByteRange* range) {
  obx::ByteVector bytes;
  if (range == nullptr || range->data == nullptr) return bytes;
  const auto* data = static_cast<const uint8_t*>(range->data);
  for (size_t i = 0; i < range->size; ++i) bytes.push_back(data[i]);
  return bytes;
}

}  // namespace

void SetModuleTracer(obx::ITracer* tracer, const void* owner) {
  if (tracer != nullptr) tracer->AddRef();
  obx::ITracer* old = nullptr;
  {
    std::unique_lock<std::shared_mutex> lock(g_tracer_mutex);
    old = std::exchange(g_tracer, tracer);
    g_tracer_owner = tracer != nullptr ? owner : nullptr;
  }
  if (old != nullptr) old->Release();
}

void ClearModuleTracer(const void* owner) {
  obx::ITracer* old = nullptr;
  {
    std::unique_lock<std::shared_mutex> lock(g_tracer_mutex);
    if (g_tracer_owner != owner) return;
    old = std::exchange(g_tracer, nullptr);
    g_tracer_owner = nullptr;
  }
  if (old != nullptr) old->Release();
}

obx::ITracer* AcquireModuleTracer() {
  std::shared_lock<std::shared_mutex> lock(g_tracer_mutex);
  if (g_tracer != nullptr) g_tracer->AddRef();
  return g_tracer;
}

uint32_t HostTraceLevel(uint32_t level) {
  static constexpr uint32_t kLevels[] = {200, 300, 500, 600, 700, 800, 900};
  return level >= 1 && level <= 7 ? kLevels[level - 1] : 0;
}

extern "C" void OBXLogCallback(uint32_t level, const char16_t* text, uint32_t length) {
  try {
    obx::Ptr<obx::ITracer> tracer = obx::Ptr<obx::ITracer>::Adopt(AcquireModuleTracer());
    if (!tracer || text == nullptr) return;
    obx::TraceText(tracer.get(), HostTraceLevel(level), text, length);
  } catch (...) {
  }
}

void LogThroughCallback(uint32_t level, const char* text) noexcept {
  try {
    const std::u16string wide = ZAQToUtf16(text != nullptr ? text : "");
    OBXLogCallback(level, wide.c_str(), static_cast<uint32_t>(wide.size()));
  } catch (...) {
  }
}

extern "C" uint32_t OBXResolveCallback(void* resolver, ZAQDnsRequest* requests, uint32_t count,
                                       uint32_t timeout_ms) {
  auto* host = static_cast<obx::IHostResolver*>(resolver);
  if (host == nullptr) return kBridgeMissing;
  if (requests == nullptr || count == 0) return kBridgeOk;
  try {
    obx::HostResolveRecordV1 record;
    for (uint32_t i = 0; i < count; ++i) {
      ToRecordV1(requests[i], &record);
      if (obx::Failed(host->Resolve(&record, 1, timeout_ms))) return kBridgeHostFailed;
      FromRecordV1(record, &requests[i]);
    }
  } catch (const std::exception& e) {
    LogException("zaq_engine::OBXResolveCallback", e);
    return kBridgeNoMemory;
  }
  return kBridgeOk;
}

extern "C" uint32_t OBXResolveCallback2(void* user_data, ZAQDnsRequest* requests, uint32_t count,
                                        uint32_t timeout_ms) {
  auto* record = static_cast<HostResolver2Record*>(user_data);
  if (record == nullptr || record->allocator == nullptr || record->resolver == nullptr) {
    return kBridgeMissing;
  }
  if (requests == nullptr || count == 0) return kBridgeOk;
  try {
    obx::Ptr<obx::IHostResolver2> resolver;
    if (obx::Failed(record->resolver->QueryInterface(obx::IHostResolver2::iid, resolver.put())) ||
        !resolver) {
      return kBridgeMissing;
    }
    const size_t bytes = size_t{count} * sizeof(obx::HostResolveRecordV2);
    void* block = nullptr;
    if (obx::Failed(record->allocator->Allocate(bytes, &block)) || block == nullptr) {
      return kBridgeNoMemory;
    }
    auto* records = static_cast<obx::HostResolveRecordV2*>(block);
    for (uint32_t i = 0; i < count; ++i) ToRecordV2(requests[i], &records[i]);
    uint32_t code = kBridgeOk;
    if (obx::Failed(resolver->Resolve(records, count, timeout_ms))) {
      code = kBridgeHostFailed;
    } else {
      for (uint32_t i = 0; i < count; ++i) FromRecordV2(records[i], &requests[i]);
    }
    record->allocator->Free(block);
    return code;
  } catch (const std::exception& e) {
    LogException("zaq_engine::OBXResolveCallback2", e);
    return kBridgeNoMemory;
  }
}

extern "C" uint32_t OBXCloudTransportCallback(void* user_data, const ZAQAllocator* allocator,
                                              uint32_t timeout_ms, const ZAQByteRange* request,
                                              ZAQByteRange* response) {
  auto* context = static_cast<CloudCallbackContext*>(user_data);
  if (context == nullptr) return kBridgeMissing;
  if (allocator == nullptr || response == nullptr) return kBridgeMissing;
  try {
    obx::Ptr<obx::IVqnClientFacade> facade = LocatorService<obx::IVqnClientFacade>(context->locator);
    if (!facade) return kBridgeMissing;
    const obx::ByteVector bytes = CopyBytes(request);
    obx::ByteVector answer;
    const obx::result_t r =
        facade->MakeSyncRequestDefaultParamsRemote("zaq", bytes, timeout_ms, &answer);
    if (obx::Failed(r)) {
      // A failed request is reported as one, never as an empty answer.
      const std::string line = ZAQFormat(
          "%s: IVqnClientFacade::MakeSyncRequestDefaultParamsRemote returned error. Code: %x, "
          "Timeout: %d",
          "zaq_engine::OBXCloudTransportCallback", r, static_cast<int>(timeout_ms));
      LogThroughCallback(2, line.c_str());
      return kBridgeHostFailed;
    }
    void* block = allocator->realloc(allocator->ctx, response->data, answer.size());
    if (block == nullptr) return kBridgeNoMemory;
    if (answer.size() != 0) std::memcpy(block, answer.data(), answer.size());
    response->data = block;
    response->size = answer.size();
    return kBridgeOk;
  } catch (const std::exception& e) {
    LogException("zaq_engine::OBXCloudTransportCallback", e);
    return kBridgeNoMemory;
  }
}

extern "C" uint32_t OBXCloudTransportNotifyCallback(void* user_data,
                                                    const ZAQByteRange* notification) {
  auto* context = static_cast<CloudCallbackContext*>(user_data);
  if (context == nullptr) return kBridgeMissing;
  try {
    obx::Ptr<obx::ICloudStatistics> statistics =
        LocatorService<obx::ICloudStatistics>(context->locator);
    if (!statistics) return kBridgeMissing;
    if (statistics->IsSendingDisabled() != 0) return kBridgeOk;
    const obx::result_t r = statistics->Send(CopyBytes(notification));
    if (obx::Failed(r)) {
      LogThroughCallback(2, ZAQFormat("Failed vqn statistics send, error code: %x", r).c_str());
      return kBridgeHostFailed;
    }
    return kBridgeOk;
  } catch (const std::exception& e) {
    LogException("zaq_engine::OBXCloudTransportNotifyCallback", e, true);
    return kBridgeNoMemory;
  }
}

}  // namespace zaq_adapter
