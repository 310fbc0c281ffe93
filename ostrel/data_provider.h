// Publication of the compiled bases in named shared memory: each publication goes into a
// fresh base region named by its millisecond time, and the index region names, under the
// index mutex, the region of each colour's current base.
#pragma once

#include <cstdint>

#include "engine/cloud/sys_api/sys_factory.h"
#include "ostrel/modules.h"

namespace ostrel {

// The clock of publications: 0 and the time, or a system error code.
using TimeOfDay = int32_t (*)(int32_t* seconds, int32_t* microseconds);

class OstrelDataProvider {
 public:
  // folder: the per-user folder of the named objects (null or empty: the default).
  OstrelDataProvider(const ZAQAllocator* allocator, const char* folder = nullptr,
                     TimeOfDay clock = nullptr);
  ~OstrelDataProvider();
  OstrelDataProvider(const OstrelDataProvider&) = delete;
  OstrelDataProvider& operator=(const OstrelDataProvider&) = delete;

  uint32_t Init();
  uint32_t OnCompileComplete(const BaseDescriptor& white, const BaseDescriptor& black);

 private:
  uint32_t PublishRegion(uint64_t name_time, const BaseDescriptor& white,
                         const BaseDescriptor& black, sys_api::IShmemRegion** out);
  // Base regions that a service no longer running left behind.
  void RemoveDeadBases();
  bool IsKept(uint64_t name_time) const;
  // Closes and destroys a handle, removing its region's name first when asked.
  void Release(sys_api::IShmemRegion*& handle, bool remove_name);
  // Removes a replaced handle's name unless another kept handle still needs it; a handle
  // whose name went is retired instead of closed.
  void Retire(sys_api::IShmemRegion*& handle, bool remove_name, int slot);

  const ZAQAllocator* m_allocator;
  const char* m_folder;
  TimeOfDay m_clock;
  sys_api::SysFactoryImpl* m_factory = nullptr;
  sys_api::IShmemRegion* m_index = nullptr;
  sys_api::IShmemRegion* m_white = nullptr;
  sys_api::IShmemRegion* m_black = nullptr;
  uint64_t m_white_time = 0;  // name time of the region m_white holds
  uint64_t m_black_time = 0;
  // The handles of the regions the last publication replaced, their names already removed:
  // kept until the next one so that the engine's sessions, which move off them meanwhile, do
  // not pay for freeing their memory.
  sys_api::IShmemRegion* m_retired[2] = {nullptr, nullptr};
  sys_api::IInterprocessLock* m_lock = nullptr;
};

}  // namespace ostrel
