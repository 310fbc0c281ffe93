#include "ostrel/heartbeat.h"

#include "foundation/codec/byte_order.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/platform/timeofday.h"
#include "ostrel/config_list.h"
#include "zaq/named_objects.h"

namespace ostrel {

namespace {

constexpr char kInit[] = "ostrel::sys_api::HeartBeat::Init";
constexpr size_t kPayload = 25;

size_t BeatOffset(uint32_t module) {
  switch (module) {
    case kTransportModule:
      return 1;
    case kCompilerModule:
      return 9;
    case kProviderModule:
      return 17;
    default:
      return 0;
  }
}

}  // namespace

HeartBeat::HeartBeat(const ZAQAllocator* allocator, const char* folder, TimeOfDay clock)
    : m_allocator(ZAQResolveAllocator(allocator)),
      m_folder(folder),
      m_clock(clock != nullptr ? clock : &zaq::gettimeofday) {}

HeartBeat::~HeartBeat() {
  if (m_factory == nullptr) return;
  if (m_region != nullptr) {
    m_region->Close();
    m_factory->DestroyShmemRegion(m_region);
  }
  if (m_lock != nullptr) {
    m_lock->Close();
    m_factory->DestroyInterprocessLock(m_lock);
  }
  ZAQDelete(m_allocator, m_factory);
}

uint32_t HeartBeat::Init(const char16_t* data_directory) {
  (void)data_directory;
  if (m_factory == nullptr) {
    try {
      m_factory = new (m_allocator) sys_api::SysFactoryImpl(m_allocator, m_folder);
    } catch (const ZAQErrorException&) {
      m_factory = nullptr;
    }
  }
  if (m_factory == nullptr) {
    ZAQLogError(u"%hs: Error during system factory creation", kInit);
    return 1;
  }
  if (m_lock == nullptr) {
    m_factory->CreateInterprocessLock(zaq::named::kHeartBeatLockName, &m_lock);
    if (m_lock == nullptr) {
      ZAQLogError(u"%hs: Error during factory create lock(lock name:%hs)", kInit,
                  zaq::named::kHeartBeatLockName);
      return 1;
    }
    if (m_lock->Create() != 0) {
      ZAQLogError(u"%hs: InterprocLock create failed(lock name:%hs)", kInit,
                  zaq::named::kHeartBeatLockName);
      m_factory->DestroyInterprocessLock(m_lock);
      return 1;
    }
  }
  if (m_region == nullptr) {
    m_factory->CreateShmemRegion(&m_region);
    if (m_region == nullptr) {
      ZAQLogError(u"%hs: Error during named shared memory creation(shared memory name:%hs)",
                  kInit, zaq::named::kHeartBeatRegionName);
      return 1;
    }
    const uint32_t code = m_region->Create(zaq::named::kHeartBeatRegionName, kPayload);
    if (code != 0) {
      m_factory->DestroyShmemRegion(m_region);
      return code;
    }
  }
  static const uint8_t kZeros[kPayload] = {};
  m_lock->Lock();
  m_region->Write(0, {const_cast<uint8_t*>(kZeros), kPayload});
  m_lock->Unlock();
  if (Beat(kTransportModule) != 0 || Beat(kCompilerModule) != 0 || Beat(kProviderModule) != 0) {
    ZAQLogError(u"%hs: Error during initial beating", kInit);
    return 1;
  }
  return 0;
}

uint32_t HeartBeat::SetConfig(const ConfigBlob& blob) {
  if (blob.data == nullptr || blob.size == 0) return 1;
  vqn::SequenceOF<vqn::ClientConfigItem> list(m_allocator);
  if (ClientConfigList::FromBlob(m_allocator, blob, list) != 0 || list.size() == 0) {
    ZAQLogWarning(u"HeartBeat: incorrect input data for SetConfig");
    return 1;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].GetChoice() == vqn::ClientConfigItem::kHeartBeat_Timeout) {
      m_timeout = *list[i].Get<13>();
    }
  }
  return 0;
}

int64_t HeartBeat::Now() {
  int32_t seconds = 0;
  int32_t microseconds = 0;
  if (m_clock(&seconds, &microseconds) != 0) {
    ZAQLogError(u"HeartBeat: gettimeofday failed");
    return 0;
  }
  return seconds;
}

uint32_t HeartBeat::Beat(uint32_t module) {
  if (m_region == nullptr || m_lock == nullptr) {
    ZAQLogWarning(u"HeartBeat: not inited");
    return 1;
  }
  const size_t offset = BeatOffset(module);
  if (offset == 0) return 1;
  const uint64_t now = static_cast<uint64_t>(Now());
  uint8_t bytes[8];
  zaq::WriteLE64(bytes, now);
  m_lock->Lock();
  const uint32_t code = m_region->Write(offset, {bytes, sizeof(bytes)});
  m_lock->Unlock();
  return code == 0 ? 0 : 1;
}

uint64_t HeartBeat::ReadBeat(size_t offset) {
  sys_api::ConstBuffer view{nullptr, 0};
  if (m_region->Read(offset, &view) != 0 || view.length < 8) return 0;
  return zaq::ReadLE64(view.data);
}

bool HeartBeat::IsDead() {
  if (m_region == nullptr) return true;
  const int64_t limit =
      Now() - static_cast<int64_t>(m_timeout != 0 ? m_timeout : kDefaultTimeout);
  static const char16_t* const kWarnings[] = {
      u"Ostrel HeartBeat: TRANSPORT is probably dead",
      u"Ostrel HeartBeat: COMPILER is probably dead",
      u"Ostrel HeartBeat: PROVIDER is probably dead",
  };
  bool dead = false;
  for (uint32_t module = kTransportModule; module <= kProviderModule; ++module) {
    if (ReadBeat(BeatOffset(module)) < static_cast<uint64_t>(limit)) {
      ZAQLogWarning(kWarnings[module - 1]);
      dead = true;
    }
  }
  return dead;
}

bool HeartBeat::IsStopFlagSet() {
  if (m_region == nullptr) return false;
  sys_api::ConstBuffer view{nullptr, 0};
  return m_region->Read(0, &view) == 0 && view.length >= 1 && view.data[0] != 0;
}

}  // namespace ostrel
