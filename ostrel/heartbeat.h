// The heartbeat region: a stop flag and the last beat of each of the three threads, by which
// the host tells whether the service must be restarted.
#pragma once

#include <cstdint>

#include "engine/cloud/sys_api/sys_factory.h"
#include "ostrel/data_provider.h"
#include "ostrel/modules.h"

namespace ostrel {

class HeartBeat : public IHeartBeat {
 public:
  static constexpr uint64_t kDefaultTimeout = 300;

  HeartBeat(const ZAQAllocator* allocator, const char* folder = nullptr,
            TimeOfDay clock = nullptr);
  ~HeartBeat() override;
  HeartBeat(const HeartBeat&) = delete;
  HeartBeat& operator=(const HeartBeat&) = delete;

  uint32_t Init(const char16_t* data_directory) override;
  uint32_t SetConfig(const ConfigBlob& blob) override;
  uint32_t Beat(uint32_t module) override;
  bool IsDead() override;
  bool IsStopFlagSet() override;

  uint64_t timeout() const { return m_timeout; }

 private:
  int64_t Now();
  uint64_t ReadBeat(size_t offset);

  const ZAQAllocator* m_allocator;
  const char* m_folder;
  TimeOfDay m_clock;
  sys_api::SysFactoryImpl* m_factory = nullptr;
  sys_api::IShmemRegion* m_region = nullptr;
  sys_api::IInterprocessLock* m_lock = nullptr;
  uint64_t m_timeout = 0;  // seconds; 0 stands for kDefaultTimeout
};

}  // namespace ostrel
