// The stand-in for the host framework's service locator and its first services: an
// allocator over the process heap and a tracer that keeps its messages. Later work adds the
// other services the adapter asks for.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/obx/object.h"
#include "zaq/obx/interfaces.h"

namespace host {

// IAllocator over malloc; counts its live blocks, can be told to refuse allocations. Each
// thread counts in a slot of its own line: one shared counter made every allocation of
// concurrent sessions fight over one cache line.
class HeapAllocatorService : public obx::IAllocator {
 public:
  using Interfaces = obx::InterfaceList<obx::IAllocator>;
  virtual ~HeapAllocatorService() = default;

  obx::result_t Allocate(size_t size, void** out) override;
  obx::result_t Reallocate(void* block, size_t size, void** out) override;
  obx::result_t Free(void* block) override;

  long live_blocks() const;
  void set_refuse(bool refuse);

 private:
  static constexpr size_t kSlots = 16;
  struct alignas(64) Slot {
    std::atomic<long> live{0};
  };
  std::atomic<long>& Counter();

  Slot slots_[kSlots];
  alignas(64) std::atomic<bool> refuse_{false};
};

struct TraceLine {
  uint32_t level;
  std::u16string text;
};

// ITracer that keeps each message (and writes it to standard error when asked to).
class RecordingTracer : public obx::ITracer {
 public:
  using Interfaces = obx::InterfaceList<obx::ITracer>;
  virtual ~RecordingTracer();

  obx::result_t GetBuffer(size_t bytes, char16_t** out) override;
  obx::result_t ReleaseBuffer(char16_t* buffer) override;
  obx::result_t Trace(uint32_t level, char16_t* buffer) override;

  std::vector<TraceLine> lines() const;
  // The sizes of the buffers handed out, in order.
  std::vector<size_t> buffer_sizes() const;
  size_t outstanding_buffers() const;
  void set_echo(bool echo) { echo_ = echo; }
  // Whether lines() keeps the messages (on by default).
  void set_keep(bool keep) { keep_ = keep; }

 private:
  // Buffers handed out, by buffer: sessions on many threads trace at once, so the buffers
  // are kept in shards of their own locks.
  struct alignas(64) Shard {
    std::mutex mutex;
    std::map<char16_t*, size_t> outstanding;
  };
  static constexpr size_t kShards = 16;
  Shard& ShardOf(const char16_t* buffer);
  // The size of a buffer handed out and no longer outstanding; 0 when it is not one.
  size_t Take(char16_t* buffer);

  mutable std::mutex mutex_;  // lines_ and buffer_sizes_
  std::vector<TraceLine> lines_;
  std::vector<size_t> buffer_sizes_;
  mutable Shard shards_[kShards];
  bool echo_ = false;
  bool keep_ = true;
};

// The service locator: services by interface id, each held with a reference.
class ServiceLocator : public obx::IServiceLocator {
 public:
  using Interfaces = obx::InterfaceList<obx::IServiceLocator>;
  virtual ~ServiceLocator();

  obx::result_t GetService(obx::iid_t iid, void** out) override;

  // Adds or replaces the service of the id; the locator queries it and holds the reference.
  obx::result_t Register(obx::iid_t iid, obx::IObject* service);
  void Unregister(obx::iid_t iid);

 private:
  std::mutex mutex_;
  std::map<obx::iid_t, obx::IObject*> services_;
};

// The host's usual set: a locator with a heap allocator and a recording tracer.
struct StandardServices {
  StandardServices();
  obx::Ptr<obx::Object<ServiceLocator>> locator;
  obx::Ptr<obx::Object<HeapAllocatorService>> allocator;
  obx::Ptr<obx::Object<RecordingTracer>> tracer;
};

}  // namespace host
