#include "plugins/imq/base/imq_base.h"

#include <new>

#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/storage/fstorage.h"
#include "plugins/imq/config/imq_config.h"

namespace imq {
namespace {

constexpr int kAccessRead = 1;
constexpr int kAccessWrite = 2;

class ConfigOnlyBase final : public IMQBase {
 public:
  ConfigOnlyBase(fstorage* storage, const ZAQAllocator* allocator, int access)
      : allocator_(allocator), storage_(storage), access_(access) {}

  int Load(int, int) override {
    if ((access_ & kAccessRead) == 0) return kImqNoReadAccess;
    if (storage_ == nullptr) return kImqMissing;
    IMQConfig config;
    return GetConfig(&config);
  }

  int GetConfig(IMQConfig* out) override {
    if (out == nullptr) return kImqInvalidArgument;
    if (storage_ == nullptr) return kImqMissing;
    fstorage_section* section = fstorage_get_section(storage_, kImqSectionConfig);
    if (section == nullptr) {
      SetConfigDefaults(out);
      return 0;
    }
    const uint8_t* data = fstorage_section_data(section);
    const uint64_t size = fstorage_section_size(section);
    if (data == nullptr) return kImqStorageSection;
    const uint64_t read = DeserializeIMQConfig(out, data, size);
    if (read > size) return kImqStorageSection;
    if (size > kImqConfigBlobSize && (access_ & kAccessWrite) != 0) {
      fstorage_section_set_data(section, data, kImqConfigBlobSize);
    }
    return 0;
  }

  int SetConfig(const IMQConfig* config) override {
    if ((access_ & kAccessWrite) == 0) return kImqNoWriteAccess;
    if (storage_ == nullptr) return kImqMissing;
    fstorage_section* section = fstorage_get_section(storage_, kImqSectionConfig);
    if (section == nullptr) section = fstorage_section_create(storage_, kImqSectionConfig);
    if (section == nullptr) return kImqSectionNotFound;
    uint8_t blob[kImqConfigBlobSize];
    if (SerializeIMQConfig(config, blob, sizeof(blob)) > sizeof(blob)) return kImqStorageSection;
    return fstorage_section_set_data(section, blob, sizeof(blob)) == 0 ? 0 : kImqNoMemory;
  }

  bool HasConfig() override {
    return storage_ != nullptr && fstorage_get_section(storage_, kImqSectionConfig) != nullptr;
  }

  int Refused() override { return kImqMissing; }

  int CompileUpdates(IMQBase** updates, uint32_t count, int) override {
    IMQBase* with_config = nullptr;
    uint32_t configs = 0;
    for (uint32_t i = 0; i < count; ++i) {
      if (updates != nullptr && updates[i] != nullptr && updates[i]->HasConfig()) {
        with_config = updates[i];
        ++configs;
      }
    }
    if (configs > 1) {
      ZAQLogError(u"Updates have duplicated section. Data is incorect. Compilation cannot be continued");
      return kImqMissing;
    }
    if (with_config != nullptr) {
      IMQConfig config;
      if (with_config->GetConfig(&config) == 0) SetConfig(&config);
    }
    return 0;
  }

  int GetSection(uint32_t, IMQAbstractSection** out) override {
    if (storage_ == nullptr) return kImqMissing;
    if (out == nullptr) return kImqInvalidArgument;
    if ((access_ & kAccessRead) == 0) return kImqNoReadAccess;
    *out = nullptr;
    return kImqSectionNotFound;
  }

  const ZAQAllocator* GetAllocator() override { return allocator_; }
  fstorage* GetStorage() override { return storage_; }

 private:
  const ZAQAllocator* allocator_;
  fstorage* storage_;
  int access_;
};

}  // namespace

IMQBase* CreateBase(fstorage* storage, const ZAQAllocator* allocator, int access) {
  allocator = ZAQResolveAllocator(allocator);
  void* block = ZAQMalloc(allocator, sizeof(ConfigOnlyBase));
  return block != nullptr ? new (block) ConfigOnlyBase(storage, allocator, access) : nullptr;
}

void DestroyBase(IMQBase* base) {
  if (base == nullptr) return;
  const ZAQAllocator* allocator = base->GetAllocator();
  base->~IMQBase();
  ZAQFree(allocator, base);
}

}  // namespace imq
