// An image library that records what the rule database asks of it, for the database tests.
#pragma once

#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "zaq/imq.h"

namespace database_test {

// What the image library was asked to do.
struct ImageCalls {
  // The counters only go up, so a test that uses one record for two libraries sees the sum of
  // both.
  int created = 0;
  int destroyed = 0;
  // Set by the test rather than by the fakes: FakeImageBase::Load returns it, which lets a test
  // choose the outcome of the load.
  int load_result = 0;
  // Starts at -1 so that an argument of 0 can be told from no Load at all; a later Load overwrites
  // the values of an earlier one.
  int load_create_missing = -1;
  int load_keep_loaded = -1;
  int access = -1;
  fstorage* storage = nullptr;
};

// Writes into an ImageCalls it does not own, so the record has to outlive the base. Only Load
// leaves a trace; the other overrides give fixed answers and hand out no section, allocator or
// storage.
class FakeImageBase : public IMQBase {
 public:
  explicit FakeImageBase(ImageCalls* calls) : calls_(calls) {}
  int Load(int create_missing, int keep_loaded) override {
    calls_->load_create_missing = create_missing;
    calls_->load_keep_loaded = keep_loaded;
    return calls_->load_result;
  }
  int GetConfig(IMQConfig*) override { return 0; }
  int SetConfig(const IMQConfig*) override { return 0; }
  bool HasConfig() override { return false; }
  int Refused() override { return -2; }
  int CompileUpdates(IMQBase**, uint32_t, int) override { return 0; }
  int GetSection(uint32_t, IMQAbstractSection**) override { return -12; }
  const ZAQAllocator* GetAllocator() override { return nullptr; }
  fstorage* GetStorage() override { return nullptr; }

 private:
  ImageCalls* calls_;
};

// Passes its own record on to the bases it creates, so one ImageCalls shows both the library's
// calls and the loads. Requests for compilers, configurations and image data get null.
class FakeImageLibrary : public IMQLibraryInterface {
 public:
  FakeImageLibrary(const ZAQAllocator* allocator, LoaderContext* context, ImageCalls* calls)
      : IMQLibraryInterface(allocator, context), calls_(calls) {}

  IMQBase* CreateIMQBase(fstorage* storage, const ZAQAllocator*, int access) override {
    ++calls_->created;
    calls_->access = access;
    // Kept as a bare pointer for comparison and never closed here. After two creations, created is
    // 2 while access and storage describe the second.
    calls_->storage = storage;
    // Uses plain new and ignores the offered allocator because DestroyIMQBase releases the base
    // with delete; the two have to change together.
    return new FakeImageBase(calls_);
  }
  void DestroyIMQBase(IMQBase* base) override {
    ++calls_->destroyed;
    delete base;
  }

  IMQLibrary* CreateIMQLibrary(const ZAQAllocator*) override { return nullptr; }
  void DestroyIMQLibrary(const ZAQAllocator*, IMQLibrary*) override {}
  IMQConfig* CreateIMQConfig(const ZAQAllocator*) override { return nullptr; }
  void DestroyIMQConfig(const ZAQAllocator*, IMQConfig*) override {}
  uint64_t ProcessIMQConfig(IMQConfig*, void*, uint64_t, int) override { return 0; }
  IMQData* IMQDataCreate(const ZAQAllocator*, const void*, uint64_t, IMQLibrary*, IMQConfig*,
                         int*) override {
    return nullptr;
  }
  void IMQDataFree(const ZAQAllocator*, IMQData*) override {}
  IMQCompiler* CreateIMQ13Compiler(const ZAQAllocator*, uint32_t, void*) override { return nullptr; }
  void DestroyIMQCompiler(IMQCompiler*) override {}
  int IMQSignature2TXT(const ZAQAllocator*, const IMQSignatureItem*, char**) override { return 1; }
  int CompareIMQSignatures(const char*, const char*, int, int*) override { return 1; }
  uint32_t GetExtendedIMQSignatureFromFile(const ZAQAllocator*, const void*, uint64_t, void**,
                                           uint64_t*) override {
    return 1;
  }
  uint32_t ConvertSearchResult2TXT(const ZAQAllocator*, const IMQSignatureItem*, char**) override {
    return 1;
  }
  bool IsSupportedImage(const void*, uint64_t) override { return false; }
  uint32_t MakeIMQSignatureFromString(const ZAQAllocator*, const char*, uint32_t,
                                      IMQSignatureItem*) override {
    return 1;
  }
  IMQCompiler* CreateIMQMD5Compiler(const ZAQAllocator*, uint32_t) override { return nullptr; }

 private:
  ImageCalls* calls_;
};

// The record arrives as an untyped pointer and is cast back unchecked, so it must point to an
// ImageCalls. Unlike the bases, the library object is placed in memory from the context's
// allocator.
inline PluginInterface* MakeFakeImageLibrary(LoaderContext* context, void* calls) {
  return new (context->allocator)
      FakeImageLibrary(context->allocator, context, static_cast<ImageCalls*>(calls));
}

}  // namespace database_test
