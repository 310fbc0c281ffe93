/*
 * Supplies an allocator over malloc, a tracer that owns its message buffers and a locator that
 * maps interface ids to referenced services; StandardServices builds the three and registers the
 * first two with the third. A trace buffer goes out through GetBuffer and comes back once, through
 * Trace or ReleaseBuffer, which both claim it with Take before freeing it. Block counts and
 * outstanding buffers are spread over slots and shards, so their totals are sums.
 */
#include "host/framework/services.h"

#include <cstdio>
#include <cstdlib>

#include "foundation/platform/utf.h"

namespace host {

// Every engine allocation of a base comes here: the counts are atomics, never a lock.
std::atomic<long>& HeapAllocatorService::Counter() {
  static std::atomic<size_t> next{0};
  // A thread takes its slot number on its first call and keeps it for every instance, while slots_
  // belongs to one instance. The 17th thread gets 16 % 16 = 0 and shares slot 0, so the counters
  // must stay atomic.
  thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return slots_[slot].live;
}

obx::result_t HeapAllocatorService::Allocate(size_t size, void** out) {
  if (out == nullptr) return obx::errors::kInvalidArgument;
  *out = nullptr;
  if (refuse_.load(std::memory_order_relaxed)) return obx::errors::kOutOfMemory;
  *out = std::malloc(size != 0 ? size : 1);
  if (*out == nullptr) return obx::errors::kOutOfMemory;
  Counter().fetch_add(1, std::memory_order_relaxed);
  return obx::errors::kOk;
}

obx::result_t HeapAllocatorService::Reallocate(void* block, size_t size, void** out) {
  if (out == nullptr) return obx::errors::kInvalidArgument;
  *out = nullptr;
  if (refuse_.load(std::memory_order_relaxed)) return obx::errors::kOutOfMemory;
  // When realloc fails the old block stays valid, so the caller still owns it and it stays
  // counted.
  void* moved = std::realloc(block, size != 0 ? size : 1);
  if (moved == nullptr) return obx::errors::kOutOfMemory;
  // Only a null block makes this a new allocation; resizing an existing one leaves the count
  // alone.
  if (block == nullptr) Counter().fetch_add(1, std::memory_order_relaxed);
  *out = moved;
  return obx::errors::kOk;
}

obx::result_t HeapAllocatorService::Free(void* block) {
  if (block == nullptr) return obx::errors::kOk;
  std::free(block);
  Counter().fetch_sub(1, std::memory_order_relaxed);
  return obx::errors::kOk;
}

long HeapAllocatorService::live_blocks() const {
  // A block freed on another thread may lower a different slot than the one it raised, so a single
  // slot can go negative and only the sum has meaning.
  long live = 0;
  for (const Slot& slot : slots_) live += slot.live.load(std::memory_order_relaxed);
  return live;
}

void HeapAllocatorService::set_refuse(bool refuse) {
  refuse_.store(refuse, std::memory_order_relaxed);
}

RecordingTracer::~RecordingTracer() {
  for (Shard& shard : shards_) {
    for (auto& [buffer, size] : shard.outstanding) std::free(buffer);
  }
}

RecordingTracer::Shard& RecordingTracer::ShardOf(const char16_t* buffer) {
  // Drops the low four bits, which are the same for blocks aligned to 16 bytes: 0x1230 gives 0x123
  // % 16 = shard 3.
  return shards_[(reinterpret_cast<uintptr_t>(buffer) >> 4) % kShards];
}

// Lookup and erase share one lock, so of two calls with the same buffer only one gets its size.
// The pointer is just a key here and is not dereferenced.
size_t RecordingTracer::Take(char16_t* buffer) {
  Shard& shard = ShardOf(buffer);
  std::lock_guard<std::mutex> lock(shard.mutex);
  auto it = shard.outstanding.find(buffer);
  if (it == shard.outstanding.end()) return 0;
  const size_t bytes = it->second;
  shard.outstanding.erase(it);
  return bytes;
}

obx::result_t RecordingTracer::GetBuffer(size_t bytes, char16_t** out) {
  // The minimum of one char16_t also keeps a recorded size from being 0, which Take returns for an
  // unknown buffer.
  if (out == nullptr || bytes < sizeof(char16_t)) return obx::errors::kInvalidArgument;
  auto* buffer = static_cast<char16_t*>(std::calloc(1, bytes));
  *out = buffer;
  if (buffer == nullptr) return obx::errors::kOutOfMemory;
  {
    Shard& shard = ShardOf(buffer);
    std::lock_guard<std::mutex> lock(shard.mutex);
    shard.outstanding[buffer] = bytes;
  }
  if (keep_) {
    std::lock_guard<std::mutex> lock(mutex_);
    buffer_sizes_.push_back(bytes);
  }
  return obx::errors::kOk;
}

obx::result_t RecordingTracer::ReleaseBuffer(char16_t* buffer) {
  if (Take(buffer) == 0) return obx::errors::kInvalidArgument;
  std::free(buffer);
  return obx::errors::kOk;
}

obx::result_t RecordingTracer::Trace(uint32_t level, char16_t* buffer) {
  // Once claimed, the buffer belongs to this call alone, so its text is read without the shard
  // lock.
  const size_t bytes = Take(buffer);
  if (bytes == 0) return obx::errors::kInvalidArgument;
  // The text ends at its NUL or at the end of the buffer, whichever comes first.
  size_t units = bytes / sizeof(char16_t);
  size_t length = 0;
  while (length < units && buffer[length] != 0) ++length;
  if (echo_) {
    std::string line = "[trace " + std::to_string(level) + "] " +
                       ZAQToUtf8(std::u16string_view(buffer, length)) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  if (keep_) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({level, std::u16string(buffer, length)});
  }
  std::free(buffer);
  return obx::errors::kOk;
}

std::vector<TraceLine> RecordingTracer::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<size_t> RecordingTracer::buffer_sizes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffer_sizes_;
}

size_t RecordingTracer::outstanding_buffers() const {
  // Shards are locked one at a time, so while other threads trace the sum is not a snapshot of one
  // moment.
  size_t count = 0;
  for (Shard& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    count += shard.outstanding.size();
  }
  return count;
}

ServiceLocator::~ServiceLocator() {
  for (auto& [iid, service] : services_) service->Release();
}

obx::result_t ServiceLocator::GetService(obx::iid_t iid, void** out) {
  if (out == nullptr) return obx::errors::kInvalidArgument;
  *out = nullptr;
  // The lock covers the query too, so Unregister cannot drop the locator's reference between the
  // lookup and the caller getting its own.
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = services_.find(iid);
  if (it == services_.end()) return obx::errors::kNoInterface;
  return it->second->QueryInterface(iid, out);
}

obx::result_t ServiceLocator::Register(obx::iid_t iid, obx::IObject* service) {
  if (service == nullptr) return obx::errors::kInvalidArgument;
  void* part = nullptr;
  // A service that does not answer to the id fails here, before the map is touched, so an earlier
  // registration stays in place.
  obx::result_t r = service->QueryInterface(iid, &part);
  if (obx::Failed(r)) return r;
  auto* held = static_cast<obx::IObject*>(part);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = services_.find(iid);
  if (it != services_.end()) {
    it->second->Release();
    it->second = held;
  } else {
    services_[iid] = held;
  }
  return obx::errors::kOk;
}

void ServiceLocator::Unregister(obx::iid_t iid) {
  obx::IObject* held = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = services_.find(iid);
    if (it == services_.end()) return;
    held = it->second;
    services_.erase(it);
  }
  // Released after the lock is let go, so a destructor set off by the last reference runs without
  // mutex_ held.
  held->Release();
}

StandardServices::StandardServices()
    : locator(obx::Ptr<obx::Object<ServiceLocator>>::Adopt(obx::Object<ServiceLocator>::Create())),
      allocator(obx::Ptr<obx::Object<HeapAllocatorService>>::Adopt(
          obx::Object<HeapAllocatorService>::Create())),
      tracer(obx::Ptr<obx::Object<RecordingTracer>>::Adopt(obx::Object<RecordingTracer>::Create())) {
  locator->Register(obx::IAllocator::iid, allocator.get());
  locator->Register(obx::ITracer::iid, tracer.get());
}

}  // namespace host
