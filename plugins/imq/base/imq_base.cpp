#include "plugins/imq/base/imq_base.h"

#include <new>
#include <vector>

#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/storage/fstorage.h"
#include "plugins/imq/base/automaton_section.h"
#include "plugins/imq/base/sections.h"
#include "plugins/imq/base/trie_sections.h"
#include "plugins/imq/config/imq_config.h"

namespace imq {
namespace {

// The main sections in slot order.
constexpr uint32_t kMainIds[7] = {kImqSectionMd5, kImqSectionMd5Type8, kImqSectionMd5Type9, kImqSection10,
                                  kImqSectionMd5Type11, kImqSection12, kImqSection13};

// The section of a compiled update section that keeps a copy of it; 0 for none.
constexpr uint32_t SampleId(uint32_t id) {
  switch (id) {
    case kImqSection10: return 0x5B0022;
    case kImqSection12: return 0x5B0023;
    case kImqSection13: return 0x5B0024;
    case kImqSectionClassifier: return 0x5B0025;
    default: return 0;
  }
}

template <typename T, typename... Extra>
T* Make(const ZAQAllocator* allocator, fstorage* storage, uint32_t id, int access, Extra... extra) {
  void* block = ZAQMalloc(allocator, sizeof(T));
  if (block == nullptr) return nullptr;
  try {
    return new (block) T(allocator, storage, id, access, extra...);
  } catch (...) {
    ZAQFree(allocator, block);
    return nullptr;
  }
}

void Destroy(const ZAQAllocator* allocator, IMQAbstractSection* section) {
  if (section == nullptr) return;
  section->~IMQAbstractSection();
  ZAQFree(allocator, section);
}

class SignatureBase final : public IMQBase {
 public:
  SignatureBase(fstorage* storage, const ZAQAllocator* allocator, int access)
      : allocator_(allocator), storage_(storage), access_(access), extras_(StdAllocator<IMQBaseMD5Section*>(allocator)) {}

  ~SignatureBase() override { Clear(); }

  int Load(int create_missing, int open_structures) override {
    if ((access_ & kAccessRead) == 0) return kImqNoReadAccess;
    if (storage_ == nullptr) return kImqMissing;
    Clear();
    IMQConfig config;
    const int read = GetConfig(&config);
    if (read != 0) return read;
    const bool has_classifier = fstorage_get_section(storage_, kImqSectionClassifier) != nullptr;
    if (has_classifier || create_missing != 0) {
      classifier_ = Make<IMQClassifierSection>(allocator_, storage_, kImqSectionClassifier, access_);
      if (classifier_ == nullptr) return kImqNoMemory;
      if (has_classifier) classifier_->Load(open_structures);
      else classifier_->CreateEmpty();
      classifier_->SetConfig(&config);
    }
    for (int slot = 0; slot < 7; ++slot) {
      const uint32_t id = kMainIds[slot];
      const bool present = fstorage_get_section(storage_, id) != nullptr;
      if (!present && create_missing == 0) continue;
      IMQAbstractSection* section = nullptr;
      if (id == kImqSection10) section = Make<IMQ10Section>(allocator_, storage_, id, access_);
      else if (id == kImqSection12) section = Make<IMQ12Section>(allocator_, storage_, id, access_, static_cast<IMQAbstractClassifySection*>(classifier_));
      else if (id == kImqSection13) section = Make<IMQ13Section>(allocator_, storage_, id, access_, static_cast<IMQAbstractClassifySection*>(classifier_));
      else section = Make<IMQBaseMD5Section>(allocator_, storage_, id, access_);
      if (section == nullptr) return kImqNoMemory;
      main_[slot] = section;
      // A damaged section stays unloaded, and no search reaches it.
      if (present) section->Load(open_structures);
      else section->CreateEmpty();
      section->SetConfig(&config);
    }
    for (uint32_t id = kImqSectionExtraFirst; id <= kImqSectionExtraLast; ++id) {
      if (fstorage_get_section(storage_, id) == nullptr) continue;
      auto* section = Make<IMQBaseMD5Section>(allocator_, storage_, id, access_);
      if (section == nullptr) return kImqNoMemory;
      const int loaded = section->Load(open_structures);
      if (loaded != 0) {
        Destroy(allocator_, section);
        return loaded;
      }
      try {
        extras_.push_back(section);
      } catch (...) {
        Destroy(allocator_, section);
        return kImqNoMemory;
      }
    }
    return 0;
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

  int CompileUpdates(IMQBase** updates, uint32_t count, int keep_samples) override {
    if (storage_ == nullptr) return kImqMissing;
    if (count > 0 && updates == nullptr) return kImqInvalidArgument;
    IMQConfig own;
    GetConfig(&own);
    uint32_t carried[7] = {};
    uint32_t classifiers = 0;
    uint32_t configs = 0;
    IMQBase* with_config = nullptr;
    for (uint32_t u = 0; u < count; ++u) {
      if (updates[u] == nullptr) return kImqInvalidArgument;
      for (int slot = 0; slot < 7; ++slot) {
        IMQAbstractSection* section = nullptr;
        if (updates[u]->GetSection(kMainIds[slot], &section) == 0) ++carried[slot];
      }
      IMQAbstractSection* classifier = nullptr;
      if (updates[u]->GetSection(kImqSectionClassifier, &classifier) == 0) ++classifiers;
      if (updates[u]->HasConfig()) {
        ++configs;
        with_config = updates[u];
      }
    }
    bool duplicated = configs > 1 || classifiers > 1;
    for (uint32_t c : carried) duplicated |= c > 1;
    if (duplicated) {
      ZAQLogError(u"Updates have duplicated section. Data is incorect. Compilation cannot be continued");
      return kImqMissing;
    }
    for (uint32_t u = 0; u < count; ++u) {
      for (int slot = -1; slot < 7; ++slot) {
        const uint32_t id = slot < 0 ? kImqSectionClassifier : kMainIds[slot];
        IMQAbstractSection* own = slot < 0 ? classifier_ : main_[slot];
        IMQAbstractSection* update = nullptr;
        if (updates[u]->GetSection(id, &update) != 0) continue;
        const int compiled = own != nullptr ? own->Compile(update) : kImqMissing;
        if (compiled != 0) {
          ZAQLogError(u"Error during compilation section with id=%d", static_cast<int>(id));
          return compiled;
        }
        if (keep_samples != 0) {
          uint32_t update_id = 0;
          const int got = update->GetId(&update_id);
          if (got != 0) return got;
          const int kept = KeepSamples(updates[u]->GetStorage(), update_id);
          if (kept != 0) return kept;
        }
      }
    }
    if (configs == 1) {
      IMQConfig config;
      if (with_config->GetConfig(&config) == 0) SetConfig(&config);
    }
    return 0;
  }

  int GetSection(uint32_t id, IMQAbstractSection** out) override {
    if (storage_ == nullptr) return kImqMissing;
    if (out == nullptr) return kImqInvalidArgument;
    if ((access_ & kAccessRead) == 0) return kImqNoReadAccess;
    *out = nullptr;
    auto matches = [&](IMQAbstractSection* section, int* error) {
      if (section == nullptr || !section->IsLoaded()) return false;
      uint32_t own = 0;
      *error = section->GetId(&own);
      return *error != 0 || own == id;
    };
    int error = 0;
    if (matches(classifier_, &error)) {
      if (error != 0) return error;
      *out = classifier_;
      return 0;
    }
    for (IMQAbstractSection* section : main_) {
      if (matches(section, &error)) {
        if (error != 0) return error;
        *out = section;
        return 0;
      }
    }
    for (IMQBaseMD5Section* section : extras_) {
      if (matches(section, &error)) {
        if (error != 0) return error;
        *out = section;
        return 0;
      }
    }
    return kImqSectionNotFound;
  }

  const ZAQAllocator* GetAllocator() override { return allocator_; }
  fstorage* GetStorage() override { return storage_; }

 private:
  int KeepSamples(fstorage* from, uint32_t id) {
    const uint32_t sample = SampleId(id);
    if (sample == 0 || from == nullptr) return 0;
    fstorage_section* copy = fstorage_section_create(storage_, sample);
    if (copy == nullptr) {
      ZAQLogError(u"Error during fstorage section creation. Section id: %X", sample);
      return kImqStorageSection;
    }
    fstorage_section* source = fstorage_load_section(from, id) == 0 ? fstorage_get_section(from, id) : nullptr;
    const uint8_t* data = source != nullptr ? fstorage_section_data(source) : nullptr;
    const int copied = data != nullptr ? fstorage_section_set_data(copy, data, fstorage_section_size(source)) : -1;
    if (copied != 0) {
      ZAQLogError(u"Error during fstorage section data copying. Error code:%d", copied);
      return kImqStorageSection;
    }
    return 0;
  }

  void Clear() {
    // The sections hold a pointer to the classifier: they go first.
    for (auto*& section : main_) {
      Destroy(allocator_, section);
      section = nullptr;
    }
    for (auto* section : extras_) Destroy(allocator_, section);
    extras_.clear();
    Destroy(allocator_, classifier_);
    classifier_ = nullptr;
  }

  const ZAQAllocator* allocator_;
  fstorage* storage_;
  int access_;
  IMQClassifierSection* classifier_ = nullptr;
  IMQAbstractSection* main_[7] = {};
  std::vector<IMQBaseMD5Section*, StdAllocator<IMQBaseMD5Section*>> extras_;
};

}  // namespace

IMQBase* CreateBase(fstorage* storage, const ZAQAllocator* allocator, int access) {
  allocator = ZAQResolveAllocator(allocator);
  void* block = ZAQMalloc(allocator, sizeof(SignatureBase));
  if (block == nullptr) return nullptr;
  return new (block) SignatureBase(storage, allocator, access);
}

void DestroyBase(IMQBase* base) {
  if (base == nullptr) return;
  const ZAQAllocator* allocator = base->GetAllocator();
  base->~IMQBase();
  ZAQFree(allocator, base);
}

}  // namespace imq
