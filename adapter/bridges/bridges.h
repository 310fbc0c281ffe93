// The bridges between the engine's plain records and callbacks and the host's framework
// services: the module tracer behind the adapter's log callback, the resolver run functions
// over both kinds of host resolver, and the cloud transport callbacks over the host's cloud
// client and statistics sink. None of them throws to its caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zaq/allocator.h"
#include "zaq/cloud_transport.h"
#include "zaq/hostseek.h"
#include "zaq/obx/interfaces.h"

namespace zaq_adapter {

// The tracer the log callback writes to: a counted reference, replaced as a whole. `owner`
// is the component that set it; ClearModuleTracer drops it only while that owner's tracer is
// still the one held, so a log line never reaches a released tracer.
void SetModuleTracer(obx::ITracer* tracer, const void* owner);
void ClearModuleTracer(const void* owner);
// The held tracer with a reference for the caller, or null.
obx::ITracer* AcquireModuleTracer();

// The host trace level of an engine log level: 1 -> 200 ... 7 -> 900, any other 0.
uint32_t HostTraceLevel(uint32_t level);

// The adapter's log callback: the whole line to the module tracer at the mapped level.
extern "C" void OBXLogCallback(uint32_t level, const char16_t* text, uint32_t length);
// A narrow line through the log callback.
void LogThroughCallback(uint32_t level, const char* text) noexcept;

// The error-table codes the bridges answer.
constexpr uint32_t kBridgeOk = 0;
constexpr uint32_t kBridgeMissing = 1;
constexpr uint32_t kBridgeNoMemory = 3;
constexpr uint32_t kBridgeHostFailed = 33;

// What a resolver record over the newer host resolver points to.
struct HostResolver2Record {
  obx::IAllocator* allocator;
  obx::IObject* resolver;  // answers IHostResolver2
};

// Run functions of ZAQHostSeek records: user data is the older host resolver object, or a
// HostResolver2Record.
extern "C" uint32_t OBXResolveCallback(void* resolver, ZAQDnsRequest* requests, uint32_t count,
                                       uint32_t timeout_ms);
extern "C" uint32_t OBXResolveCallback2(void* record, ZAQDnsRequest* requests, uint32_t count,
                                        uint32_t timeout_ms);

// What the cloud callbacks' user data points to: its first field is the host's locator.
struct CloudCallbackContext {
  obx::IServiceLocator* locator;
};

extern "C" uint32_t OBXCloudTransportCallback(void* user_data, const ZAQAllocator* allocator,
                                              uint32_t timeout_ms, const ZAQByteRange* request,
                                              ZAQByteRange* response);
extern "C" uint32_t OBXCloudTransportNotifyCallback(void* user_data,
                                                    const ZAQByteRange* notification);

}  // namespace zaq_adapter
