// The service library's interface object: start, stop, the restart rule, whether a service
// runs on the machine, and the check of downloaded data.
#pragma once

#include <cstdint>

#include "zaq/ostrel.h"

namespace ostrel {

// The per-user folder of the named objects that the library's factories use (the loader
// context's "RuntimeFolder" setting; null for the default).
void SetLibraryFolder(const char* folder);
const char* LibraryFolder();

class OstrelInterfaceImpl final : public OstrelInterface {
 public:
  using OstrelInterface::OstrelInterface;

  uint32_t OstrelStart(obx::IServiceLocator* locator, IOstrelFactory* factory,
                       OstrelContext** out, const OstrelHostCallbacks* callbacks,
                       const char16_t* data_directory, const OstrelConfigBlob* configuration,
                       const uint64_t* offline_timestamp) override;
  uint32_t OstrelStop(OstrelContext* context) override;
  uint32_t OstrelNeedRestart(OstrelContext* context, const char16_t* database_path,
                             bool* need) override;
  uint32_t OstrelIsStarted(const void* reserved, bool* started) override;
  uint32_t OstrelVerifyData(const uint8_t* data, uint64_t size, bool* valid) override;

 private:
  uint32_t Start(obx::IServiceLocator* locator, IOstrelFactory* factory, OstrelContext* c,
                 const OstrelHostCallbacks* callbacks, const char16_t* data_directory,
                 const OstrelConfigBlob* configuration, const uint64_t* offline_timestamp);
  // What a failed start made goes; the handle keeps its loader context.
  void Release(OstrelContext* c);
};

// InitLibrary's work past its argument checks: 1 or 0.
bool InitOstrelLibrary(LoaderContext* context, const ZAQAllocator* allocator,
                       const LibraryTableEntry* table, uint32_t rows);

}  // namespace ostrel
