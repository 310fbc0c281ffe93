// The deliverable's entry: the loader exports, InitLibrary and the interface object.
#include <cstring>

#include "foundation/core/log.h"
#include "foundation/loader/loader.h"
#include "plugins/imq/base/imq_base.h"
#include "plugins/imq/compilers/md5_compiler.h"
#include "plugins/imq/config/imq_config.h"
#include "plugins/imq/image/decode.h"
#include "plugins/imq/pipeline/extended.h"
#include "plugins/imq/pipeline/pipeline.h"
#include "plugins/imq/search/serializable.h"
#include "plugins/imq/text/signature_text.h"
#include "zaq/imq.h"

namespace imq {
namespace {

class ImqInterface final : public IMQLibraryInterface {
 public:
  using IMQLibraryInterface::IMQLibraryInterface;

  IMQLibrary* CreateIMQLibrary(const ZAQAllocator* allocator) override {
    return CreateLibrary(ZAQResolveAllocator(allocator));
  }
  void DestroyIMQLibrary(const ZAQAllocator* allocator, IMQLibrary* library) override {
    DestroyLibrary(ZAQResolveAllocator(allocator), library);
  }
  IMQConfig* CreateIMQConfig(const ZAQAllocator* allocator) override {
    return CreateConfig(ZAQResolveAllocator(allocator));
  }
  void DestroyIMQConfig(const ZAQAllocator* allocator, IMQConfig* config) override {
    DestroyConfig(ZAQResolveAllocator(allocator), config);
  }
  uint64_t ProcessIMQConfig(IMQConfig* config, void* buffer, uint64_t size, int direction) override {
    return imq::ProcessIMQConfig(config, buffer, size, direction);
  }
  IMQData* IMQDataCreate(const ZAQAllocator* allocator, const void* bytes, uint64_t size,
                         IMQLibrary* library, IMQConfig* config, int* status) override {
    return imq::IMQDataCreate(allocator, bytes, size, library, config, status);
  }
  void IMQDataFree(const ZAQAllocator* allocator, IMQData* data) override { FreeData(allocator, data); }
  IMQBase* CreateIMQBase(fstorage* storage, const ZAQAllocator* allocator, int access) override {
    return CreateBase(storage, allocator, access);
  }
  void DestroyIMQBase(IMQBase* base) override { DestroyBase(base); }
  IMQCompiler* CreateIMQ13Compiler(const ZAQAllocator* allocator, uint32_t type, void* classifier) override {
    return CreateCompilerForType(allocator, type, classifier);
  }
  void DestroyIMQCompiler(IMQCompiler* compiler) override { DestroyCompiler(compiler); }
  int IMQSignature2TXT(const ZAQAllocator* allocator, const IMQSignatureItem* item, char** text) override {
    return SignatureToText(allocator, item, text);
  }
  int CompareIMQSignatures(const char* a, const char* b, int type, int* out) override {
    return CompareSignatureTexts(GetAllocator(), a, b, type, out);
  }
  uint32_t GetExtendedIMQSignatureFromFile(const ZAQAllocator* allocator, const void* data, uint64_t size,
                                           void** frames, uint64_t* frame_count) override {
    return GetExtendedSignature(ZAQResolveAllocator(allocator), data, size, frames, frame_count);
  }
  uint32_t ConvertSearchResult2TXT(const ZAQAllocator* allocator, const IMQSignatureItem* item,
                                   char** text) override {
    if (text != nullptr) *text = nullptr;
    if (item == nullptr || text == nullptr || (item->data == nullptr && item->size != 0)) {
      return ZAQ_ERROR_INVALID_ARGUMENT;
    }
    return imq::SearchResultText(ZAQResolveAllocator(allocator), *item, text);
  }
  bool IsSupportedImage(const void* bytes, uint64_t size) override { return imq::IsSupportedImage(bytes, size); }
  uint32_t MakeIMQSignatureFromString(const ZAQAllocator* allocator, const char* text, uint32_t type,
                                      IMQSignatureItem* out) override {
    return SignatureFromString(allocator, text, type, out);
  }
  IMQCompiler* CreateIMQMD5Compiler(const ZAQAllocator* allocator, uint32_t section_id) override {
    return CreateMd5Compiler(allocator, section_id);
  }
};

}  // namespace
}  // namespace imq

ZAQ_DEFINE_LOADER_IDENTITY(kLibraryIdImq)

ZAQ_LOADER_EXPORT bool InitLibrary(LoaderContext* context, const ZAQAllocator* allocator,
                                   const LibraryTableEntry*, uint32_t) {
  if (context == nullptr || context->allocator == nullptr) return false;
  ApplyLoaderContextSettings(context, allocator);
  ZAQLogFlood(u"Internal variables inited");
  if (GetOrAddLibraryRecord(context, kLibraryIdImq) == nullptr) return false;
  return RegisterInterface<imq::ImqInterface>(context, kLibraryIdImq, kInterfaceIdImq);
}
