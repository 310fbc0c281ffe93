#include "adapter/module/module.h"

#include <mutex>
#include <string>
#include <vector>

#include "adapter/components/engine_components.h"
#include "adapter/components/ostrel_component.h"
#include "adapter/flat/process_state.h"
#include "adapter/quarantine/quarantine.h"
#include "foundation/core/log.h"
#include "foundation/platform/utf.h"
#include "zaq/errors.h"
#include "zaq/obx/module.h"
#include "zaq/obx/services.h"

namespace zaq_adapter {
namespace {

std::atomic<long> g_module_lock{0};

// The longest text of the exception line, in wide characters with the NUL.
constexpr size_t kExceptionLineBuffer = 1000;

struct ClassEntry {
  uint32_t class_id;
  FactoryMaker maker;
};

// Each component adds its class here; until then its id is refused as unknown.
constexpr ClassEntry kClasses[] = {
    {0xFADF7FC2, MakeFactory<CZAQEngine>},
    {0xDBEF1827, MakeFactory<CZAQEngineCompiler>},
    {kOstrelClassId, MakeFactory<CZAQOstrel>},
    {0xB978BFFD, MakeFactory<zaq_engine::quarantine::CZAQQuarantine>},
};

}  // namespace

long ModuleLockCount() { return g_module_lock.load(); }
void ModuleLockUp() { g_module_lock.fetch_add(1); }
void ModuleLockDown() { g_module_lock.fetch_sub(1); }

void CParentHolder::SetParent(obx::IObject* parent) {
  if (parent != nullptr) parent->AddRef();
  ReleaseParent();
  parent_ = parent;
}

void CParentHolder::ReleaseParent() {
  if (parent_ != nullptr) std::exchange(parent_, nullptr)->Release();
}

ComponentRoot::ComponentRoot(obx::IServiceLocator* locator)
    : allocator_(obx::GetInterface<obx::IAllocator>(locator)), locator_(locator) {
  obx::ITracer* tracer = nullptr;
  if (obx::Succeeded(locator->GetService(obx::ITracer::iid, reinterpret_cast<void**>(&tracer)))) {
    tracer_ = obx::Ptr<obx::ITracer>::Adopt(tracer);
  }
  record_ = {OBXMalloc, OBXRealloc, OBXFree, allocator_.get()};
}

ComponentRoot::~ComponentRoot() = default;

void* OBXMalloc(void* allocator, size_t size) {
  try {
    void* block = nullptr;
    auto* host = static_cast<obx::IAllocator*>(allocator);
    return host != nullptr && obx::Succeeded(host->Allocate(size, &block)) ? block : nullptr;
  } catch (const std::exception& e) {
    LogComponentException("zaq_engine::OBXMalloc", e);
    return nullptr;
  }
}

void* OBXRealloc(void* allocator, void* block, size_t size) {
  try {
    void* grown = nullptr;
    auto* host = static_cast<obx::IAllocator*>(allocator);
    return host != nullptr && obx::Succeeded(host->Reallocate(block, size, &grown)) ? grown : nullptr;
  } catch (const std::exception& e) {
    LogComponentException("zaq_engine::OBXRealloc", e);
    return nullptr;
  }
}

void OBXFree(void* allocator, void* block) {
  if (auto* host = static_cast<obx::IAllocator*>(allocator)) host->Free(block);
}

obx::result_t LogComponentException(const char* qualified_name, const std::exception& e) noexcept {
  try {
    std::u16string line = u"Exception in (" + ZAQToUtf16(qualified_name != nullptr ? qualified_name : "") +
                          u"), content (" + ZAQToUtf16(e.what()) + u")";
    if (line.size() >= kExceptionLineBuffer) {
      size_t cut = kExceptionLineBuffer - 1;
      // No text is cut inside a character.
      if (cut > 0 && line[cut - 1] >= 0xD800 && line[cut - 1] <= 0xDBFF) --cut;
      line.resize(cut);
    }
    ZAQLogError(u"%s", line.c_str());
  } catch (...) {
  }
  return ComponentFailure(ZAQ_ERROR_NO_MEMORY);
}

FactoryMaker FindFactoryMaker(uint32_t class_id) {
  for (const ClassEntry& entry : kClasses) {
    if (entry.class_id == class_id) return entry.maker;
  }
  return nullptr;
}

namespace {
std::mutex g_module_tracer_mutex;
obx::Ptr<obx::ITracer>& ModuleTracerPlace() {
  static obx::Ptr<obx::ITracer>* place = new obx::Ptr<obx::ITracer>();  // outlives every user
  return *place;
}
}  // namespace

void SetModuleTracer(obx::ITracer* tracer) {
  obx::Ptr<obx::ITracer> held(tracer);
  std::lock_guard<std::mutex> hold(g_module_tracer_mutex);
  std::swap(ModuleTracerPlace(), held);
}

obx::Ptr<obx::ITracer> ModuleTracer() {
  std::lock_guard<std::mutex> hold(g_module_tracer_mutex);
  return ModuleTracerPlace();
}

void TakeHostSettings(obx::IServiceLocator* locator) {
  if (locator == nullptr) return;
  try {
    obx::IEnvironment* environment = nullptr;
    if (obx::Failed(locator->GetService(obx::IEnvironment::iid,
                                        reinterpret_cast<void**>(&environment))) ||
        environment == nullptr) {
      return;
    }
    obx::Ptr<obx::IEnvironment> held = obx::Ptr<obx::IEnvironment>::Adopt(environment);
    std::vector<std::pair<std::string, std::string>> settings;
    for (const char* name : kHostSettingNames) {
      // Appended piece by piece: GCC 12 warns -Wrestrict (a false positive) on a literal
      // joined in front of a temporary string.
      std::u16string reference = u"%";
      reference += ZAQToUtf16(name);
      reference += u'%';
      obx::types::wstring_t value;
      if (obx::Failed(held->ExpandEnvironmentVars(reference.c_str(), &value))) continue;
      const std::u16string_view expanded(value.c_str(), value.size());
      // A name the host does not know comes back as it went.
      if (expanded == reference) continue;
      settings.emplace_back(name, ZAQToUtf8(expanded));
    }
    SetHostSettings(std::move(settings));
  } catch (...) {
    // The system's values stay.
  }
}

}  // namespace zaq_adapter

using namespace zaq_adapter;

ZAQ_OBX_MODULE_API obx::result_t obxGetObjectFactory(obx::IServiceLocator* locator, uint32_t class_id, obx::IObjectFactory** out) {
  if (out == nullptr) return obx::errors::kInvalidArgument;
  *out = nullptr;
  TakeHostSettings(locator);
  FactoryMaker maker = FindFactoryMaker(class_id);
  if (maker == nullptr) return kUnknownClass;
  return maker(locator, out);
}

ZAQ_OBX_MODULE_API obx::result_t obxCanUnloadModule() {
  return ModuleLockCount() == 0 ? 0 : 1;
}

ZAQ_OBX_MODULE_API obx::result_t setParentObject(obx::IObject* object, obx::IObject* parent) {
  auto* holder = object != nullptr ? dynamic_cast<CParentHolder*>(object) : nullptr;
  if (holder == nullptr) return 0xA0000000u;
  holder->SetParent(parent);
  return kComponentOk;
}
