// The cloud update service component. The callbacks records live inside the component and
// stay valid while the service runs: the component stops the service at the latest in its
// destructor.
#include "adapter/components/ostrel_component.h"

#include <exception>
#include <string>

#include "adapter/bridges/bridges.h"
#include "adapter/bridges/ostrel_bridges.h"
#include "foundation/core/memory.h"
#include "foundation/obx/trace.h"
#include "foundation/platform/utf.h"
#include "zaq/engine_api.h"
#include "zaq/errors.h"

namespace zaq_adapter {
namespace {

constexpr uint32_t kTraceError = 300;
constexpr uint32_t kTraceNotice = 500;
constexpr uint32_t kTraceDebug = 700;
constexpr obx::result_t kComponentException = 0xA00000FF;

// A copy through the record; null for null.
char16_t* CopyPath(const ZAQAllocator* memory, const obx::types::wstring_t& text) {
  char16_t* copy = ZAQWcsdup(memory, text.c_str());
  if (copy == nullptr) throw obx::types::bad_allocation();
  return copy;
}

}  // namespace

CZAQOstrel::CZAQOstrel(obx::IServiceLocator* locator) : ComponentRoot(locator) {
  SetModuleTracer(tracer(), this);
}

CZAQOstrel::~CZAQOstrel() {
  FreePaths();
  if (handle_ != nullptr) ZAQOstrelStop(handle_);
  handle_ = nullptr;
  started_ = false;
  network_proxy_.reset();
  proxy_.reset();
  forward_.reset();
  resolver_.reset();
  ReleaseParent();
  ClearModuleTracer(this);
}

void CZAQOstrel::Trace(uint32_t level, const char* text) const {
  if (tracer() == nullptr) return;
  try {
    const std::u16string wide = ZAQToUtf16(text);
    obx::TraceText(tracer(), level, wide.c_str(), wide.size());
  } catch (...) {
  }
}

void CZAQOstrel::FreePaths() {
  const ZAQAllocator* memory = allocator_record();
  for (const char16_t** path : {&paths_.base_path, &paths_.data_directory, &paths_.plugin_directory}) {
    if (*path != nullptr) ZAQFree(memory, const_cast<char16_t*>(*path));
    *path = nullptr;
  }
}

obx::result_t CZAQOstrel::Start(const zaq_engine::OstrelStartParameters* parameters,
                                obx::IObject** resolver) {
  static const char kName[] = "zaq_engine::CZAQOstrel::Start";
  if (parameters == nullptr) return ComponentFailure(ZAQ_ERROR_INVALID_ARGUMENT);
  try {
    // The running service calls through the records and host objects held here: they stay
    // as they are, and so do the paths the restart question reads.
    if (started_ && handle_ != nullptr) {
      Trace(kTraceNotice, "Other instance of ostrel already started");
      return kOstrelOtherInstance;
    }
    // A failed start may have left its handle, which owns a loader context and the libraries
    // loaded into it: stopped before the field takes the next one.
    if (handle_ != nullptr) {
      ZAQOstrelStop(handle_);
      handle_ = nullptr;
    }
    // The globals record is not offered: nothing in the system sets it.
    callbacks_ = {reinterpret_cast<void*>(&OBXLogCallback), nullptr, nullptr, nullptr};
    if (resolver != nullptr && *resolver != nullptr) {
      resolver_ = obx::Ptr<obx::IObject>(*resolver);
      resolver_record_ = {&OBXResolveCallback, resolver_.get()};
      callbacks_.resolver = &resolver_record_;
    }
    forward_.reset();
    if (obx::Succeeded(locator()->GetService(hostseek::IForwardResolver::iid, forward_.put())) &&
        forward_) {
      Trace(kTraceDebug, (std::string(kName) + ": using hostseek::IForwardResolver").c_str());
      host_name_record_ = {&OBXOstrelResolveCallback, forward_.get()};
      callbacks_.host_name = &host_name_record_;
    } else {
      forward_.reset();
    }
    proxy_.reset();
    network_proxy_.reset();
    if (obx::Succeeded(locator()->GetService(ps::IProxySettingsProvider::iid, proxy_.put())) &&
        proxy_) {
      Trace(kTraceDebug, (std::string(kName) + ": using ps::IProxySettingsProvider").c_str());
      proxy_record_ = {&OBXOstrelProxyCallback, proxy_.get()};
      callbacks_.proxy = &proxy_record_;
    } else {
      proxy_.reset();
      if (obx::Succeeded(locator()->GetService(network_services::IProxySettingsProvider::iid,
                                               network_proxy_.put())) &&
          network_proxy_) {
        Trace(kTraceDebug,
              (std::string(kName) + ": using network_services::IProxySettingsProvider").c_str());
        proxy_record_ = {&OBXOstrelProxyCallback2, network_proxy_.get()};
        callbacks_.proxy = &proxy_record_;
      } else {
        network_proxy_.reset();
      }
    }
    FreePaths();
    try {
      const ZAQAllocator* memory = allocator_record();
      paths_.base_path = CopyPath(memory, parameters->base_path);
      paths_.data_directory = CopyPath(memory, parameters->data_directory);
      if (!parameters->plugin_directory.empty()) {
        paths_.plugin_directory = CopyPath(memory, parameters->plugin_directory);
      }
    } catch (const std::bad_alloc&) {
      FreePaths();
      return ComponentFailure(ZAQ_ERROR_NO_MEMORY);
    }
    const uint32_t code = ZAQOstrelStartEx(locator(), &paths_, &callbacks_, &handle_);
    if (code == kZAQOstrelAlreadyStarted) {
      Trace(kTraceNotice, "Other instance of ostrel already started");
      return kOstrelOtherInstance;
    }
    if (code != 0) return ComponentFailure(code);
    started_ = true;
    return kComponentOk;
  } catch (const std::exception& e) {
    Trace(kTraceError, (std::string("Exception (") + e.what() + ")in " + kName).c_str());
    return kComponentException;
  }
}

obx::result_t CZAQOstrel::Stop() {
  if (handle_ == nullptr) return kComponentOk;
  try {
    const uint32_t code = ZAQOstrelStop(handle_);
    handle_ = nullptr;
    started_ = false;
    return code == 0 ? kComponentOk : ComponentFailure(code);
  } catch (const std::exception& e) {
    Trace(kTraceError, (std::string("Exception (") + e.what() + ")in zaq_engine::CZAQOstrel::Stop").c_str());
    return kComponentException;
  }
}

obx::result_t CZAQOstrel::NeedRestart(bool* need) {
  static const char kName[] = "zaq_engine::CZAQOstrel::NeedRestart";
  if (need == nullptr) return ComponentFailure(ZAQ_ERROR_INVALID_ARGUMENT);
  if (handle_ != nullptr && started_ && paths_.base_path != nullptr) {
    const uint32_t code = ZAQOstrelNeedRestart(handle_, paths_.base_path, need);
    if (code != 0) {
      *need = true;
      Trace(kTraceNotice, (std::string(kName) + ": ZAQOstrelNeedRestart returned error " +
                           std::to_string(static_cast<int32_t>(code)))
                              .c_str());
    }
    return kComponentOk;
  }
  *need = true;
  Trace(kTraceDebug, (std::string(kName) + ": ostrel is not started").c_str());
  return kComponentOk;
}

obx::result_t CZAQOstrel::SetLogLevel(int level) {
  ZAQSetLogLevel(level);
  return kComponentOk;
}

void* CZAQOstrel::FindPart(obx::iid_t iid) {
  switch (iid) {
    case obx::IObject::iid:
    case zaq_engine::IZAQOstrel::iid:
    case zaq_engine::zaq_engine554::kIZAQOstrelIid:
      return static_cast<zaq_engine::IZAQOstrel*>(this);
    case kParentHolderIid: return static_cast<CParentHolder*>(this);
    case kGlobalsInitializerIid: return static_cast<zaq_engine554::CGlobalsInitializer*>(this);
    default: return nullptr;
  }
}

}  // namespace zaq_adapter
