// Reference-counted framework objects: obx::Object<T> gives a class T the count and the
// interface queries, the factories make them, obx::Ptr holds a reference.
#pragma once

#include <atomic>
#include <new>
#include <type_traits>
#include <utility>

#include "foundation/obx/exception.h"
#include "foundation/obx/internal_error.h"
#include "zaq/obx/interfaces.h"

namespace obx {

// Holds one reference.
template <typename T>
class Ptr {
 public:
  Ptr() = default;
  // Takes over a reference the caller owns.
  static Ptr Adopt(T* object) {
    Ptr p;
    p.object_ = object;
    return p;
  }
  // Adds a reference of its own.
  explicit Ptr(T* object) : object_(object) {
    if (object_ != nullptr) object_->AddRef();
  }
  Ptr(const Ptr& other) : Ptr(other.object_) {}
  Ptr(Ptr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ptr& operator=(Ptr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ptr() { reset(); }

  void reset() {
    if (object_ != nullptr) std::exchange(object_, nullptr)->Release();
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  T* detach() { return std::exchange(object_, nullptr); }
  // For out parameters of queries: drops the current reference.
  void** put() {
    reset();
    return reinterpret_cast<void**>(&object_);
  }

 private:
  T* object_ = nullptr;
};

// The interfaces an object answers to, in order; the first is the object's IObject part.
template <typename... Interfaces>
struct InterfaceList {};

namespace detail {

template <typename Self, typename First, typename... Rest>
void* FindPart(Self* self, iid_t iid, InterfaceList<First, Rest...>) {
  if (iid == IObject::iid) return static_cast<IObject*>(static_cast<First*>(self));
  void* part = nullptr;
  ((iid == First::iid && (part = static_cast<First*>(self)) != nullptr) ||
   ... || (iid == Rest::iid && (part = static_cast<Rest*>(self)) != nullptr));
  return part;
}

}  // namespace detail

// The library's count of live factories; a module may be unloaded when it is 0.
std::atomic<long>& LiveObjectCounter();

// T derives from its interfaces and names them as `using Interfaces = InterfaceList<...>`.
// Heap objects start with one reference (the creator's). Objects made with a locator take
// their memory from the locator's allocator service and hold the locator until destroyed.
template <typename T>
class Object final : public T {
 public:
  template <typename... Args>
  explicit Object(Args&&... args) : T(std::forward<Args>(args)...) {}

  template <typename... Args>
  static Object* Create(Args&&... args) {
    return new Object(std::forward<Args>(args)...);
  }

  // Throws GetInterfaceException without an allocator service, bad allocation on no memory.
  template <typename... Args>
  static Object* CreateWithLocator(IServiceLocator* locator, Args&&... args);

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
  result_t QueryInterface(iid_t iid, void** out) override {
    if (out == nullptr) return errors::kInvalidArgument;
    *out = detail::FindPart(this, iid, typename T::Interfaces{});
    if (*out == nullptr) return errors::kNoInterface;
    AddRef();
    return errors::kOk;
  }

 private:
  void Destroy() {
    IAllocator* memory = memory_;
    IServiceLocator* locator = locator_;
    if (memory == nullptr) {
      delete this;
      return;
    }
    this->~Object();
    memory->Free(this);
    memory->Release();
    if (locator != nullptr) locator->Release();
  }

  std::atomic<uint32_t> refs_{1};
  IAllocator* memory_ = nullptr;
  IServiceLocator* locator_ = nullptr;
};

// The service with the interface id from the locator, with a reference.
template <typename I>
Ptr<I> GetInterface(IServiceLocator* locator) {
  if (locator == nullptr) throw GetInterfaceException(__FILE__, __LINE__, errors::kInvalidArgument, I::iid);
  Ptr<I> service;
  result_t r = locator->GetService(I::iid, service.put());
  if (Failed(r)) throw GetInterfaceException(__FILE__, __LINE__, r, I::iid);
  if (!service) throw GetInterfaceException(__FILE__, __LINE__, errors::kNoInterface, I::iid);
  return service;
}

template <typename T>
template <typename... Args>
Object<T>* Object<T>::CreateWithLocator(IServiceLocator* locator, Args&&... args) {
  Ptr<IAllocator> memory = GetInterface<IAllocator>(locator);
  void* block = nullptr;
  if (Failed(memory->Allocate(sizeof(Object), &block)) || block == nullptr) {
    throw types::bad_allocation();
  }
  Object* object;
  try {
    object = ::new (block) Object(std::forward<Args>(args)...);
  } catch (...) {
    memory->Free(block);
    throw;
  }
  object->memory_ = memory.detach();
  locator->AddRef();
  object->locator_ = locator;
  return object;
}

namespace detail {

template <typename T>
Object<T>* MakeFor(IServiceLocator* locator, bool with_locator_memory) {
  if constexpr (std::is_constructible_v<T, IServiceLocator*>) {
    return with_locator_memory ? Object<T>::CreateWithLocator(locator, locator)
                               : Object<T>::Create(locator);
  } else {
    return with_locator_memory ? Object<T>::CreateWithLocator(locator) : Object<T>::Create();
  }
}

// CreateInstance: make a T, query the iid from it, release the creation reference.
template <typename T>
class FactoryBase : public IObjectFactory {
 public:
  using Interfaces = InterfaceList<IObjectFactory>;
  explicit FactoryBase(bool with_locator_memory) : with_locator_memory_(with_locator_memory) {
    LiveObjectCounter().fetch_add(1);
  }
  virtual ~FactoryBase() { LiveObjectCounter().fetch_sub(1); }

  result_t CreateInstance(IServiceLocator* locator, iid_t iid, void** out) override {
    if (out == nullptr) return errors::kInvalidArgument;
    *out = nullptr;
    try {
      Object<T>* object = MakeFor<T>(locator, with_locator_memory_);
      result_t r = object->QueryInterface(iid, out);
      object->Release();
      return r;
    } catch (...) {
      return HandleConstructionFailure(locator);
    }
  }

 private:
  bool with_locator_memory_;
};

template <typename T>
class GenericFactoryImpl : public FactoryBase<T> {
 public:
  GenericFactoryImpl() : FactoryBase<T>(false) {}
};

template <typename T>
class LocatorFactoryImpl : public FactoryBase<T> {
 public:
  LocatorFactoryImpl() : FactoryBase<T>(true) {}
};

}  // namespace detail

// A new factory has one reference, the caller's.
template <typename T>
struct GenericObjectFactory {
  static IObjectFactory* Create() { return Object<detail::GenericFactoryImpl<T>>::Create(); }
};

template <typename T>
struct LocatorObjectFactory {
  static IObjectFactory* Create() { return Object<detail::LocatorFactoryImpl<T>>::Create(); }
};

}  // namespace obx
