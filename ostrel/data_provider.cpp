#include "ostrel/data_provider.h"

#include <string>
#include <vector>

#include "foundation/codec/byte_order.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/platform/timeofday.h"
#include "zaq/named_objects.h"

namespace ostrel {

namespace {

constexpr char kOnCompileComplete[] = "ostrel::OstrelDataProvider::OnCompileComplete";

uint32_t WriteU64(sys_api::IShmemRegion* region, uint64_t offset, uint64_t value) {
  uint8_t bytes[8];
  zaq::WriteLE64(bytes, value);
  return region->Write(offset, {bytes, sizeof(bytes)});
}

}  // namespace

OstrelDataProvider::OstrelDataProvider(const ZAQAllocator* allocator, const char* folder,
                                       TimeOfDay clock)
    : m_allocator(ZAQResolveAllocator(allocator)),
      m_folder(folder),
      m_clock(clock != nullptr ? clock : &zaq::gettimeofday) {}

OstrelDataProvider::~OstrelDataProvider() {
  if (m_index != nullptr) {
    m_index->Close();
    m_factory->DestroyShmemRegion(m_index);
  }
  // The bases go with the service; readers keep their mappings.
  const bool shared = m_white != nullptr && m_black != nullptr && m_white_time == m_black_time;
  Release(m_white, true);
  Release(m_black, !shared);
  for (sys_api::IShmemRegion*& retired : m_retired) Release(retired, false);
  if (m_lock != nullptr) {
    m_lock->Close();
    m_factory->DestroyInterprocessLock(m_lock);
  }
  ZAQDelete(m_allocator, m_factory);
}

bool OstrelDataProvider::IsKept(uint64_t name_time) const {
  return (m_white != nullptr && m_white_time == name_time) ||
         (m_black != nullptr && m_black_time == name_time);
}

void OstrelDataProvider::Release(sys_api::IShmemRegion*& handle, bool remove_name) {
  if (handle == nullptr) return;
  if (remove_name) handle->Remove();
  handle->Close();
  m_factory->DestroyShmemRegion(handle);
}

void OstrelDataProvider::Retire(sys_api::IShmemRegion*& handle, bool remove_name, int slot) {
  if (handle == nullptr) return;
  if (!remove_name) {
    Release(handle, false);
    return;
  }
  handle->Remove();
  m_retired[slot] = handle;
  handle = nullptr;
}

void OstrelDataProvider::RemoveDeadBases() {
  std::vector<std::string> names;
  if (m_factory->ListNamedObjects(&names) != 0) return;
  const std::string prefix = std::string(zaq::named::kBaseRegionPrefix);
  const std::string suffix = zaq::named::kRegionSuffix;
  for (const std::string& file : names) {
    if (file.size() <= prefix.size() + suffix.size() || file.compare(0, prefix.size(), prefix) != 0 ||
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    const std::string digits =
        file.substr(prefix.size(), file.size() - prefix.size() - suffix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    zaq::os::RemoveNamedObject(m_factory->folder(), file);
  }
}

uint32_t OstrelDataProvider::Init() {
  if (m_factory == nullptr) {
    try {
      m_factory = new (m_allocator) sys_api::SysFactoryImpl(m_allocator, m_folder);
    } catch (...) {
      m_factory = nullptr;
    }
  }
  if (m_factory == nullptr) {
    ZAQLogError(u"Error during system factory creation");
    return 1;
  }
  if (m_index == nullptr) m_factory->CreateShmemRegion(&m_index);
  if (m_index == nullptr) {
    ZAQLogError(u"Error during named shared memory creation(shared memory name:%hs)",
                zaq::named::kTimestampsRegionName);
    return 1;
  }
  uint32_t code =
      m_index->Create(zaq::named::kTimestampsRegionName, zaq::named::TimestampsLayout::kSize);
  if (code != 0) return code;
  if (m_lock == nullptr) {
    m_factory->CreateInterprocessLock(zaq::named::kTimestampsLockName, &m_lock);
    if (m_lock == nullptr) {
      ZAQLogError(u"OstrelDataProvider: Error during named lock creation(lock name:%hs)",
                  zaq::named::kTimestampsLockName);
      return 1;
    }
    // Nobody holds the mutex: the bases in the folder belong to a service that is gone.
    if (m_lock->Open() != 0) RemoveDeadBases();
    m_lock->Close();
    if (m_lock->Create() != 0) {
      ZAQLogError(u"OstrelDataProvider: InterprocLock create failed(lock name:%hs)",
                  zaq::named::kTimestampsLockName);
      m_factory->DestroyInterprocessLock(m_lock);
      return 1;
    }
  }
  static const uint8_t kZeros[16] = {};
  m_lock->Lock();
  m_index->Write(0, {const_cast<uint8_t*>(kZeros), sizeof(kZeros)});
  m_index->Write(16, {const_cast<uint8_t*>(kZeros), sizeof(kZeros)});
  m_lock->Unlock();
  return 0;
}

uint32_t OstrelDataProvider::PublishRegion(uint64_t name_time, const BaseDescriptor& white,
                                           const BaseDescriptor& black,
                                           sys_api::IShmemRegion** out) {
  *out = nullptr;
  TEString<char> name(m_allocator);
  sys_api::MakeBaseRegionName(name_time, name);
  sys_api::IShmemRegion* region = nullptr;
  m_factory->CreateShmemRegion(&region);
  if (region == nullptr) {
    ZAQLogError(u"CreateShmemRegion failed");
    return 1;
  }
  uint32_t code = 1;
  if (region->TryOpenForReading(name.c_str()) == 0) {
    ZAQLogError(u"Collision of shared memories' names. Expected that shared memory (%hs) "
                u"doesn't exist",
                name.c_str());
    // Closed without removal: the region of that name is not ours to touch.
    region->Close();
    m_factory->DestroyShmemRegion(region);
    return 1;
  }
  region->Close();
  code = region->Create(name.c_str(), white.length + black.length + 16);
  if (code != 0) {
    ZAQLogError(u"Error during named shared memory creation(shared memory name:%hs)",
                name.c_str());
  }
  if (code == 0) code = WriteU64(region, 0, white.length);
  if (code == 0) code = region->Write(8, {const_cast<uint8_t*>(white.data), white.length});
  if (code == 0) code = WriteU64(region, 8 + white.length, black.length);
  if (code == 0) {
    code = region->Write(16 + white.length, {const_cast<uint8_t*>(black.data), black.length});
  }
  if (code != 0) {
    region->Remove();
    region->Close();
    m_factory->DestroyShmemRegion(region);
    return code;
  }
  *out = region;
  return 0;
}

uint32_t OstrelDataProvider::OnCompileComplete(const BaseDescriptor& white,
                                               const BaseDescriptor& black) {
  if (m_factory == nullptr || m_index == nullptr || m_lock == nullptr) {
    ZAQLogError(u"Ostrel data provider is not inited");
    return 1;
  }
  if (white.length == 0 && black.length == 0) return 0;
  int32_t seconds = 0;
  int32_t microseconds = 0;
  if (m_clock(&seconds, &microseconds) != 0) {
    ZAQLogError(u"osl_data_provider: gettimeofday failed");
    return 1;
  }
  const uint64_t name_time = static_cast<uint64_t>(static_cast<int64_t>(seconds)) * 1000 +
                             static_cast<uint64_t>(microseconds / 1000);
  const BaseDescriptor none{nullptr, 0, 0};
  const BaseDescriptor& w = white.length != 0 ? white : none;
  const BaseDescriptor& b = black.length != 0 ? black : none;
  sys_api::IShmemRegion* first = nullptr;
  uint32_t code;
  try {
    code = PublishRegion(name_time, w, b, &first);
  } catch (const ZAQErrorException&) {
    code = 1;
  }
  if (code != 0) {
    ZAQLogError(u"%hs.Error while publishing data", kOnCompileComplete);
    return 1;
  }
  sys_api::IShmemRegion* new_white = nullptr;
  sys_api::IShmemRegion* new_black = nullptr;
  if (w.length != 0 && b.length != 0) {
    sys_api::IShmemRegion* second = nullptr;
    m_factory->CreateShmemRegion(&second);
    if (second == nullptr) {
      ZAQLogError(u"CreateShmemRegion failed");
      Release(first, true);
      return 1;
    }
    TEString<char> name(m_allocator);
    sys_api::MakeBaseRegionName(name_time, name);
    if (second->OpenForReading(name.c_str()) != 0) {
      ZAQLogError(u"Error during named shared memory creation(shared memory name:%hs)",
                  name.c_str());
      m_factory->DestroyShmemRegion(second);
      Release(first, true);
      return 1;
    }
    new_white = first;
    new_black = second;
  } else if (w.length != 0) {
    new_white = first;
  } else {
    new_black = first;
  }
  m_lock->Lock();
  WriteU64(m_index, zaq::named::TimestampsLayout::kWhiteTimestamp, new_white ? w.timestamp : 0);
  WriteU64(m_index, zaq::named::TimestampsLayout::kWhiteRegionTime, new_white ? name_time : 0);
  WriteU64(m_index, zaq::named::TimestampsLayout::kBlackTimestamp, new_black ? b.timestamp : 0);
  WriteU64(m_index, zaq::named::TimestampsLayout::kBlackRegionTime, new_black ? name_time : 0);
  m_lock->Unlock();
  // The index names the successors now: a replaced region loses its name unless a kept
  // handle is still on it; mapped readers keep their bases.
  sys_api::IShmemRegion* old_white = nullptr;
  sys_api::IShmemRegion* old_black = nullptr;
  uint64_t old_white_time = 0;
  uint64_t old_black_time = 0;
  if (new_white != nullptr) {
    old_white = m_white;
    old_white_time = m_white_time;
    m_white = new_white;
    m_white_time = name_time;
  }
  if (new_black != nullptr) {
    old_black = m_black;
    old_black_time = m_black_time;
    m_black = new_black;
    m_black_time = name_time;
  }
  // Both old handles on one region: its name is removed once.
  const bool shared_region = old_white != nullptr && old_black != nullptr &&
                             old_white_time == old_black_time;
  // Sessions have had a publication's time to leave the regions retired before.
  for (sys_api::IShmemRegion*& retired : m_retired) Release(retired, false);
  Retire(old_white, !IsKept(old_white_time), 0);
  if (shared_region) {
    Release(old_black, false);
  } else {
    Retire(old_black, !IsKept(old_black_time), 1);
  }
  ZAQLogDebug(u"OstrelDataProvider::OnCompileComplete: whitets=%u, blackts=%u\n",
              static_cast<uint32_t>(w.timestamp), static_cast<uint32_t>(b.timestamp));
  return 0;
}

}  // namespace ostrel
