#include "adapter/flat/process_state.h"

#include <cstdlib>
#include <mutex>

#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "zaq/settings.h"

namespace zaq_adapter {
namespace {

void* RuntimeMalloc(void*, size_t size) { return std::malloc(size); }
void* RuntimeRealloc(void*, void* block, size_t size) { return std::realloc(block, size); }
void RuntimeFree(void*, void* block) { std::free(block); }

const ZAQAllocator kDefaultRecord = {RuntimeMalloc, RuntimeRealloc, RuntimeFree, nullptr};

std::mutex g_settings_mutex;
std::vector<std::pair<std::string, std::string>>& Settings() {
  static auto* settings = new std::vector<std::pair<std::string, std::string>>();
  return *settings;
}

}  // namespace

const char* const kHostSettingNames[4] = {ZAQ_SETTING_RESOLVER_CONFIG_FILE, ZAQ_SETTING_DNS_PORT,
                                          ZAQ_SETTING_RUNTIME_FOLDER,
                                          ZAQ_SETTING_STORAGE_LOCK_WAIT};

ProcessState& Process() {
  static ProcessState state;
  return state;
}

const ZAQAllocator* DefaultAllocatorRecord() { return &kDefaultRecord; }

const ZAQAllocator* ProcessAllocator() {
  ProcessState& state = Process();
  if (state.allocator == nullptr) state.allocator = &kDefaultRecord;
  return state.allocator;
}

void SetHostSettings(std::vector<std::pair<std::string, std::string>> settings) {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  Settings() = std::move(settings);
}

std::vector<std::pair<std::string, std::string>> HostSettings() {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  return Settings();
}

LoaderContext* CreateDynamicContext(const ZAQAllocator* allocator) {
  static const char kName[] = "CreateDynamicContext";
  if (allocator == nullptr) {
    ZAQLogError(u"%hs NULL allocator passed to function", kName);
    return nullptr;
  }
  auto* context = static_cast<LoaderContext*>(ZAQCalloc(allocator, sizeof(LoaderContext)));
  if (context == nullptr) {
    ZAQLogError(u"%hs no memory", kName);
    return nullptr;
  }
  context->allocator = allocator;
  const ProcessState& state = Process();
  // A copy that fails leaves its member null.
  if (state.kwy_map_file != nullptr) context->kwy_map_file = ZAQWcsdup(allocator, state.kwy_map_file);
  if (state.kwy2_map_file != nullptr) {
    context->kwy2_map_file = ZAQWcsdup(allocator, state.kwy2_map_file);
  }
  if (state.service_directory != nullptr) {
    context->service_directory = ZAQWcsdup(allocator, state.service_directory);
  }
  context->log_level = ZAQLogGetThreshold();
  context->log_callback = ZAQLogGetCallback();
  for (const auto& [name, value] : HostSettings()) {
    if (!SetLoaderSetting(context, name.c_str(), value.c_str())) {
      ZAQLogError(u"%hs no memory for the setting %hs", kName, name.c_str());
    }
  }
  return context;
}

void DestroyDynamicContext(LoaderContext* context) { DestroyLoaderContext(context); }

}  // namespace zaq_adapter
