// The image signature stand-in as a loadable library (id 2): it knows no image format and
// has no signatures. The objects the engine keeps per session, per message and per database
// (work buffers, configurations, bases) are real small blocks, so the engine's create and
// destroy pairs run as with the real library; everything that would need an image or a
// signature answers "not available".
#include <cstring>
#include <new>

#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "zaq/imq.h"

// The blocks handed out; the layouts are the library's own. A configuration has the size the
// engine copies by value.
struct IMQLibrary {
  const ZAQAllocator* allocator;
};
struct IMQConfig {
  unsigned char bytes[184];
};
static_assert(sizeof(IMQConfig) == 184);

namespace {

// What the engine takes for "no image library": its own check state then says so.
constexpr int kImqUnavailable = -120;
// A base without any section: nothing to load, no configuration to read.
constexpr int kImqNoConfig = -2;

class EmptyImqBase final : public IMQBase {
 public:
  explicit EmptyImqBase(const ZAQAllocator* allocator) : allocator_(allocator) {}
  ~EmptyImqBase() override = default;

  int Load(int, int) override { return 0; }
  // Leaves the configuration as the caller made it.
  int ReadConfig(IMQConfig*) override { return kImqNoConfig; }

  const ZAQAllocator* allocator() const { return allocator_; }

 private:
  const ZAQAllocator* allocator_;
};

class EmptyImqLibrary final : public IMQLibraryInterface {
 public:
  using IMQLibraryInterface::IMQLibraryInterface;

  IMQLibrary* CreateIMQLibrary(const ZAQAllocator* allocator) override {
    allocator = ZAQResolveAllocator(allocator);
    auto* library = static_cast<IMQLibrary*>(ZAQCalloc(allocator, sizeof(IMQLibrary)));
    if (library != nullptr) library->allocator = allocator;
    return library;
  }
  void DestroyIMQLibrary(const ZAQAllocator* allocator, IMQLibrary* library) override {
    if (library == nullptr) return;
    ZAQFree(allocator != nullptr ? allocator : library->allocator, library);
  }
  IMQConfig* CreateIMQConfig(const ZAQAllocator* allocator) override {
    return static_cast<IMQConfig*>(ZAQCalloc(allocator, sizeof(IMQConfig)));
  }
  void DestroyIMQConfig(const ZAQAllocator* allocator, IMQConfig* config) override {
    if (config != nullptr) ZAQFree(allocator, config);
  }
  uint64_t ProcessIMQConfig(IMQConfig*, void*, uint64_t, int) override { return UINT64_MAX; }
  IMQData* IMQDataCreate(const ZAQAllocator*, const void*, uint64_t, IMQLibrary*, IMQConfig*,
                         int* status) override {
    if (status != nullptr) *status = kImqUnavailable;
    return nullptr;
  }
  // Nothing of this library's making reaches here: IMQDataCreate makes no data.
  void IMQDataFree(const ZAQAllocator*, IMQData*) override {}
  IMQBase* CreateIMQBase(fstorage*, const ZAQAllocator* allocator, int) override {
    allocator = ZAQResolveAllocator(allocator);
    try {
      return new (allocator) EmptyImqBase(allocator);
    } catch (...) {
      return nullptr;
    }
  }
  void DestroyIMQBase(IMQBase* base) override {
    if (base == nullptr) return;
    auto* own = static_cast<EmptyImqBase*>(base);
    ZAQDelete(own->allocator(), own);
  }
  IMQCompiler* CreateIMQ13Compiler(const ZAQAllocator*, uint32_t, void*) override {
    return nullptr;
  }
  void DestroyIMQCompiler(IMQCompiler*) override {}
  int IMQSignature2TXT(const ZAQAllocator*, const IMQSignatureItem*, char** text) override {
    if (text != nullptr) *text = nullptr;
    return kImqUnavailable;
  }
  int CompareIMQSignatures(const char*, const char*, int, int*) override {
    return kImqUnavailable;
  }
  uint32_t GetExtendedIMQSignatureFromFile(const ZAQAllocator*, const void*, uint64_t,
                                           void** frames, uint64_t* frame_count) override {
    if (frames != nullptr) *frames = nullptr;
    if (frame_count != nullptr) *frame_count = 0;
    return ZAQ_ERROR_IMQ;
  }
  uint32_t ConvertSearchResult2TXT(const ZAQAllocator*, const IMQSignatureItem*,
                                   char** text) override {
    if (text != nullptr) *text = nullptr;
    return ZAQ_ERROR_IMQ;
  }
  bool IsSupportedImage(const void*, uint64_t) override { return false; }
  uint32_t MakeIMQSignatureFromString(const ZAQAllocator*, const char*, uint32_t,
                                      IMQSignatureItem* out) override {
    if (out != nullptr) std::memset(out, 0, sizeof(*out));
    return ZAQ_ERROR_IMQ;
  }
  IMQCompiler* CreateIMQMD5Compiler(const ZAQAllocator*, uint32_t) override { return nullptr; }
};

}  // namespace

ZAQ_DEFINE_LOADER_IDENTITY(kLibraryIdImq)

ZAQ_LOADER_EXPORT bool InitLibrary(LoaderContext* context, const ZAQAllocator* allocator,
                                   const LibraryTableEntry*, uint32_t) {
  if (context == nullptr || context->allocator == nullptr) return false;
  ApplyLoaderContextSettings(context, allocator);
  ZAQLogFlood(u"Internal variables inited");
  if (GetOrAddLibraryRecord(context, kLibraryIdImq) == nullptr) return false;
  return RegisterInterface<EmptyImqLibrary>(context, kLibraryIdImq, kInterfaceIdImq);
}
