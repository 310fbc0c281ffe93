// The cloud update service's flat functions: the running check over a throwaway context, the
// start that reads the service's configuration and offline timestamp from the rule database,
// the stop that unloads the service with the context its handle keeps, and the restart
// question.
#include "adapter/flat/ostrel_functions.h"

#include <exception>

#include "adapter/flat/process_state.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/files/ifile.h"
#include "foundation/loader/loader.h"
#include "foundation/storage/fstorage.h"
#include "ostrel/transport/exceptions.h"

namespace zaq_adapter {
namespace {

constexpr uint32_t kSectionOstrelStamp = 0x5F0000;
constexpr uint32_t kSectionOstrelConfig = 0x5F0001;
constexpr uint32_t kStorageModeRead = 1;
constexpr uint32_t kServiceFailed = 31;
constexpr uint32_t kModuleRefused = 32;

// The three handlers every function ends in, at error level, under the function's name.
template <typename Body>
uint32_t OstrelGuarded(const char* name, Body&& body) noexcept {
  try {
    return body();
  } catch (const ostrel::OstrelException& e) {
    ZAQLogError(u"%hs: OstrelException: %hs", name, e.what());
    return kServiceFailed;
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"%hs: ZAQErrorException: %hs", name, e.name());
    return static_cast<uint32_t>(e.code());
  } catch (const std::exception& e) {
    ZAQLogError(u"%hs: std::exception: %hs", name, e.what());
    return ZAQ_ERROR_INTERNAL;
  } catch (...) {
    ZAQLogError(u"%hs: unknown exception caught", name);
    return ZAQ_ERROR_INTERNAL;
  }
}

void ReplaceServiceDirectory(LoaderContext* context, const char16_t* directory) {
  char16_t* copy = ZAQWcsdup(context->allocator, directory);
  if (copy == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  if (context->service_directory != nullptr) ZAQFree(context->allocator, context->service_directory);
  context->service_directory = copy;
}

void ChooseLogCallback(LoaderContext* context, const OstrelHostCallbacks* callbacks) {
  ZAQLogCallback given = callbacks != nullptr
                             ? reinterpret_cast<ZAQLogCallback>(callbacks->log_callback)
                             : nullptr;
  context->log_callback = given != nullptr ? given : ZAQLogGetCallback();
}

OstrelInterface* FindOstrel(const LoaderContext* context) {
  return FindInterfaceAs<OstrelInterface>(context, kInterfaceIdOstrel);
}

// The first item of the service's interface id decides: null when it holds none.
OstrelInterface* FirstOstrelItem(const LoaderContext* context) {
  if (context == nullptr || context->items == nullptr) return nullptr;
  for (uint32_t i = 0; i < context->item_count; ++i) {
    const InterfaceItem* item = context->items[i];
    if (item != nullptr && item->interface_id == kInterfaceIdOstrel) {
      return static_cast<OstrelInterface*>(item->object);
    }
  }
  return nullptr;
}

struct StorageCloser {
  fstorage* storage;
  ~StorageCloser() {
    if (storage != nullptr) fstorage_destroy(storage);
  }
};

}  // namespace

void LoadOstrelLibrary(const ZAQAllocator* allocator, LoaderContext* context,
                       const char16_t* base_path, const char16_t* plugin_directory) {
  if (context == nullptr || context->allocator == nullptr) {
    throw ZAQErrorException(ZAQ_ERROR_ENGINE_INIT);
  }
  char16_t* path = ZAQWcsdup(context->allocator, base_path);
  if (path == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  if (context->database_path != nullptr) ZAQFree(context->allocator, context->database_path);
  context->database_path = path;
  uint32_t rows = 0;
  PreparePluginsInformationForContext(allocator, base_path, plugin_directory, &context->table,
                                      &rows);
  context->table_rows = static_cast<int32_t>(rows);
  if (!LoadDependency(context, allocator, kLibraryIdOstrel, context->table, rows)) {
    throw ZAQErrorException(kModuleRefused);
  }
}

uint32_t ZAQOstrelIsStarted(const OstrelStartParams* params, const OstrelHostCallbacks* callbacks,
                            bool* started) noexcept {
  static const char kName[] = "ZAQOstrelIsStarted";
  const ZAQAllocator* allocator = ProcessAllocator();
  if (params == nullptr || params->base_path == nullptr || started == nullptr) {
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  LoaderContext* context = CreateDynamicContext(allocator);
  if (context == nullptr) return ZAQ_ERROR_NO_MEMORY;
  const uint32_t code = OstrelGuarded(kName, [&]() -> uint32_t {
    if (params->data_directory != nullptr) ReplaceServiceDirectory(context, params->data_directory);
    ChooseLogCallback(context, callbacks);
    LoadOstrelLibrary(allocator, context, params->base_path, params->plugin_directory);
    OstrelInterface* service = FindOstrel(context);
    if (service == nullptr) {
      ZAQLogError(u"%hs: Can't query Ostrel interface", kName);
      return kModuleRefused;
    }
    return service->OstrelIsStarted(params->data_directory, started);
  });
  DestroyDynamicContext(context);
  return code;
}

}  // namespace zaq_adapter

using namespace zaq_adapter;

ZAQ_FLAT_API uint32_t ZAQOstrelStartEx(obx::IServiceLocator* locator,
                                       const OstrelStartParams* params,
                                       const OstrelHostCallbacks* callbacks, OstrelContext** out) {
  static const char kName[] = "ZAQOstrelStartEx";
  if (out == nullptr || params == nullptr || params->base_path == nullptr ||
      params->data_directory == nullptr) {
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  bool started = false;
  if (const uint32_t checked = ZAQOstrelIsStarted(params, callbacks, &started); checked != 0) {
    ZAQLogError(u"%hs. ZAQOstrelIsStarted failed. Error code:%d", kName, static_cast<int>(checked));
    return checked;
  }
  if (started) {
    ZAQLogInfo(u"%hs. Ostrel already started. Only one instance of ostrel should be started", kName);
    return kZAQOstrelAlreadyStarted;
  }
  // The context is the handle's once OstrelStart has stored one; until then it is ours, and
  // a start that ends before that releases it with what it loaded.
  LoaderContext* context = nullptr;
  bool handed_over = false;
  const uint32_t code = OstrelGuarded(kName, [&]() -> uint32_t {
    const ZAQAllocator* allocator = ProcessAllocator();
    context = CreateDynamicContext(allocator);
    if (context == nullptr) return ZAQ_ERROR_NO_MEMORY;
    ReplaceServiceDirectory(context, params->data_directory);
    ChooseLogCallback(context, callbacks);
    StorageCloser base{fstorage_create(allocator)};
    if (base.storage == nullptr) {
      ZAQLogError(u"%hs: fstorage_create failed", kName);
      return ZAQ_ERROR_NO_MEMORY;
    }
    OstrelConfigBlob configuration{};
    const OstrelConfigBlob* configuration_given = nullptr;
    const uint64_t* timestamp = nullptr;
    if (fstorage_connect_with_mode(base.storage, params->base_path, kZAQFileReadWrite,
                                   kStorageModeRead, nullptr) != FSTORAGE_OK) {
      ZAQLogWarning(u"%hs: can't open db with config. Error: %hs", kName,
                    fstorage_error_text(base.storage));
    } else {
      fstorage_section* config = fstorage_get_section(base.storage, kSectionOstrelConfig);
      const uint8_t* config_data = config != nullptr ? fstorage_section_data(config) : nullptr;
      if (config_data == nullptr || fstorage_section_size(config) == 0) {
        ZAQLogError(u"%hs: no section with ostrel config in db. Error:%hs", kName,
                    fstorage_error_text(base.storage));
        return kModuleRefused;
      }
      configuration = {config_data, fstorage_section_size(config)};
      configuration_given = &configuration;
      fstorage_section* stamp = fstorage_get_section(base.storage, kSectionOstrelStamp);
      const uint8_t* stamp_data = stamp != nullptr ? fstorage_section_data(stamp) : nullptr;
      if (stamp_data == nullptr || fstorage_section_size(stamp) == 0) {
        ZAQLogError(u"%hs: no section with ostrel stamp in db. Error:%hs", kName,
                    fstorage_error_text(base.storage));
        return kModuleRefused;
      }
      // The service reads 8 bytes: a shorter section is no timestamp.
      if (fstorage_section_size(stamp) < sizeof(uint64_t)) {
        ZAQLogError(u"%hs: no section with ostrel stamp in db. Error:%hs", kName, "too short");
        return kModuleRefused;
      }
      timestamp = reinterpret_cast<const uint64_t*>(stamp_data);
    }
    LoadOstrelLibrary(allocator, context, params->base_path, params->plugin_directory);
    OstrelInterface* service = FindOstrel(context);
    if (service == nullptr) {
      ZAQLogError(u"%hs: Can't query Ostrel interface", kName);
      return kModuleRefused;
    }
    *out = nullptr;
    const uint32_t result = service->OstrelStart(locator, nullptr, out, callbacks,
                                                 params->data_directory, configuration_given,
                                                 timestamp);
    handed_over = *out != nullptr;
    ZAQLogInfo(u"%hs (%d)", kName, static_cast<int>(result));
    return result;
  });
  // After the hand-over a failed start leaves the handle to the caller's ZAQOstrelStop.
  if (!handed_over) DestroyDynamicContext(context);
  return code;
}

ZAQ_FLAT_API uint32_t ZAQOstrelStop(OstrelContext* context) {
  static const char kName[] = "ZAQOstrelStop";
  if (context == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  return OstrelGuarded(kName, [&]() -> uint32_t {
    LoaderContext* loader = context->context;
    if (loader == nullptr) {
      ZAQLogError(u"ZAQOstrelStop: Invalid ostrel context. Multiple stop calling is possible");
      return kModuleRefused;
    }
    OstrelInterface* service = FirstOstrelItem(loader);
    if (service == nullptr) {
      ZAQLogError(u"ZAQOstrelStop: Can't query Ostrel interface");
      return kModuleRefused;
    }
    // The service frees the handle; the loader context is read before.
    const uint32_t code = service->OstrelStop(context);
    if (loader->allocator != nullptr) DestroyDynamicContext(loader);
    ZAQLogInfo(u"ZAQOstrelStop (%d)", static_cast<int>(code));
    return code;
  });
}

ZAQ_FLAT_API uint32_t ZAQOstrelNeedRestart(OstrelContext* context, const char16_t* base_path,
                                           bool* need) {
  static const char kName[] = "ZAQOstrelNeedRestart";
  if (context == nullptr || need == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  return OstrelGuarded(kName, [&]() -> uint32_t {
    OstrelInterface* service = FirstOstrelItem(context->context);
    if (service == nullptr) {
      ZAQLogError(u"Can't query Ostrel interface");
      return kModuleRefused;
    }
    const uint32_t code = service->OstrelNeedRestart(context, base_path, need);
    ZAQLogInfo(u"ZAQOstrelNeedRestart (%d) %hs", static_cast<int>(code), *need ? "yes" : "no");
    return code;
  });
}
