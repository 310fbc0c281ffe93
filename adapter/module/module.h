// The component module glue shared by every component of zaq_engine_obx: the module lock,
// component objects made through the host's allocator, their factories, the parent holder and
// the globals initializer bases, and the exception line of component operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <utility>

#include "foundation/obx/exception.h"
#include "foundation/obx/object.h"
#include "zaq/allocator.h"
#include "zaq/obx/interfaces.h"

namespace zaq_adapter {

// Results of component operations.
constexpr obx::result_t kComponentOk = 0x20000000;
constexpr obx::result_t ComponentFailure(uint32_t code) { return 0xA0000000u | code; }
constexpr obx::result_t kUnknownClass = 0x80000043;

// Interface ids of the component parts.
constexpr obx::iid_t kParentHolderIid = 0x3928C726;
constexpr obx::iid_t kGlobalsInitializerIid = 0x69B2E844;

// Live factories and components; the module may be unloaded at 0.
long ModuleLockCount();
void ModuleLockUp();
void ModuleLockDown();

// Holds one counted reference to a parent object set by the host.
class CParentHolder {
 public:
  CParentHolder() = default;
  CParentHolder(const CParentHolder&) = delete;
  CParentHolder& operator=(const CParentHolder&) = delete;
  virtual ~CParentHolder() { ReleaseParent(); }
  virtual void SetParent(obx::IObject* parent);

  obx::IObject* parent() const { return parent_; }

 protected:
  // For components that release the parent after their own clean-up.
  void ReleaseParent();

 private:
  obx::IObject* parent_ = nullptr;
};

namespace zaq_engine554 {
class CGlobalsInitializer : public obx::IObject {
 protected:
  ~CGlobalsInitializer() = default;
};
}  // namespace zaq_engine554

// What every component keeps: the host's allocator, tracer and locator, and the allocator
// record that bridges the engine's allocations to the host allocator.
class ComponentRoot {
 public:
  explicit ComponentRoot(obx::IServiceLocator* locator);
  ComponentRoot(const ComponentRoot&) = delete;
  ComponentRoot& operator=(const ComponentRoot&) = delete;
  virtual ~ComponentRoot();

  obx::IAllocator* host_allocator() const { return allocator_.get(); }
  obx::ITracer* tracer() const { return tracer_.get(); }
  obx::IServiceLocator* locator() const { return locator_.get(); }
  const ZAQAllocator* allocator_record() const { return &record_; }

 private:
  obx::Ptr<obx::IAllocator> allocator_;
  obx::Ptr<obx::ITracer> tracer_;
  obx::Ptr<obx::IServiceLocator> locator_;
  ZAQAllocator record_;
};

// The allocator bridge of the record: the host allocator's allocate, reallocate and free.
void* OBXMalloc(void* allocator, size_t size);
void* OBXRealloc(void* allocator, void* block, size_t size);
void OBXFree(void* allocator, void* block);

// "Exception in (name), content (what)" at log level 2; the component failure 0xA0000003.
obx::result_t LogComponentException(const char* qualified_name, const std::exception& e) noexcept;

// The component class T followed by its reference count. T answers its queries with
// `void* FindPart(obx::iid_t)` (null for ids it does not have) and is built from the locator.
// Memory comes from the locator's IAllocator; the object counts in the module lock from just
// before its construction until just after its destruction.
template <typename T>
class Component final : public T {
 public:
  explicit Component(obx::IServiceLocator* locator) : T(locator) {}

  uint32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release() override {
    uint32_t current = refs_.load(std::memory_order_relaxed);
    do {
      if (current == 0) {
        OBX_INTERNAL_ERROR();
        return 0;
      }
    } while (!refs_.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel));
    if (current == 1) Destroy();
    return current - 1;
  }
  obx::result_t QueryInterface(obx::iid_t iid, void** out) override {
    if (out == nullptr) return obx::errors::kInvalidArgument;
    *out = this->FindPart(iid);
    if (*out == nullptr) return obx::errors::kNoInterface;
    AddRef();
    return obx::errors::kOk;
  }

  // 0 with a new object (one reference) or a failure code; a throwing constructor is traced
  // and mapped, and leaves the lock and the allocator as they were.
  static obx::result_t Create(obx::IServiceLocator* locator, Component** out) {
    *out = nullptr;
    if (locator == nullptr) return obx::errors::kInvalidArgument;
    obx::IAllocator* memory = nullptr;
    const obx::result_t got = locator->GetService(obx::IAllocator::iid, reinterpret_cast<void**>(&memory));
    if (obx::Failed(got)) return got;
    if (memory == nullptr) return obx::errors::kNoInterface;
    obx::result_t result = obx::errors::kOk;
    void* block = nullptr;
    bool counted = false;
    try {
      if (obx::Failed(memory->Allocate(sizeof(Component), &block)) || block == nullptr) {
        block = nullptr;
        throw obx::types::bad_allocation();
      }
      ModuleLockUp();
      counted = true;
      *out = ::new (block) Component(locator);
    } catch (...) {
      if (counted) ModuleLockDown();
      if (block != nullptr) memory->Free(block);
      result = obx::HandleConstructionFailure(locator);
    }
    memory->Release();
    return result;
  }

 private:
  ~Component() override = default;

  void Destroy() {
    // The object's own allocator reference goes with the destructor; this one frees the memory.
    obx::IAllocator* memory = this->host_allocator();
    memory->AddRef();
    this->~Component();  // destructors do not throw
    ModuleLockDown();
    memory->Free(this);
    memory->Release();
  }

  std::atomic<uint32_t> refs_{1};
};

// A factory of one component class, from the process heap, counted in the module lock.
template <typename T>
class ComponentFactory final : public obx::IObjectFactory {
 public:
  ComponentFactory() { ModuleLockUp(); }

  uint32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release() override {
    uint32_t current = refs_.load(std::memory_order_relaxed);
    do {
      if (current == 0) {
        OBX_INTERNAL_ERROR();
        return 0;
      }
    } while (!refs_.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel));
    if (current == 1) {
      delete this;
      ModuleLockDown();
    }
    return current - 1;
  }
  obx::result_t QueryInterface(obx::iid_t iid, void** out) override {
    if (out == nullptr) return obx::errors::kInvalidArgument;
    if (iid != obx::IObject::iid && iid != obx::IObjectFactory::iid) {
      *out = nullptr;
      return obx::errors::kNoInterface;
    }
    *out = static_cast<obx::IObjectFactory*>(this);
    AddRef();
    return obx::errors::kOk;
  }
  obx::result_t CreateInstance(obx::IServiceLocator* locator, obx::iid_t iid, void** out) override {
    if (out == nullptr) return obx::errors::kInvalidArgument;
    *out = nullptr;
    Component<T>* object = nullptr;
    const obx::result_t created = Component<T>::Create(locator, &object);
    if (obx::Failed(created)) return created;
    const obx::result_t r = object->QueryInterface(iid, out);
    object->Release();
    return r;
  }

 private:
  ~ComponentFactory() = default;
  std::atomic<uint32_t> refs_{1};
};

// The factory lookup of obxGetObjectFactory for one class.
template <typename T>
obx::result_t MakeFactory(obx::IServiceLocator* locator, obx::IObjectFactory** out) {
  ComponentFactory<T>* factory = nullptr;
  try {
    factory = new ComponentFactory<T>();
  } catch (...) {
    return obx::HandleConstructionFailure(locator);
  }
  const obx::result_t r = factory->QueryInterface(obx::IObjectFactory::iid, reinterpret_cast<void**>(out));
  factory->Release();
  return r;
}

using FactoryMaker = obx::result_t (*)(obx::IServiceLocator* locator, obx::IObjectFactory** out);

// The factory maker of a class id, or null (for an id of a component not built yet).
FactoryMaker FindFactoryMaker(uint32_t class_id);

// The module-wide tracer that the file layers write to; null while none is recorded.
void SetModuleTracer(obx::ITracer* tracer);
obx::Ptr<obx::ITracer> ModuleTracer();

// Copies the named settings the host's environment service (asked through the locator) gives.
void TakeHostSettings(obx::IServiceLocator* locator);

}  // namespace zaq_adapter
