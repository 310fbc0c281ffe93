// The image signature library's interface object and the records that cross it. Callers
// index the operations by slot: 0 destructor, 1 GetAllocator, 2 SetLogLevel (from the bases),
// then 3 to 20.
#pragma once

#include <cstdint>

#include "zaq/allocator.h"
#include "zaq/interface.h"
#include "zaq/loader.h"

struct fstorage;
struct IMQLibrary;  // per-session work buffers
struct IMQConfig;   // 184 bytes, passed by value across the library
class IMQCompiler;

// One signature as the operations exchange it.
struct IMQSignatureItem {
  unsigned char* data;
  uint64_t size;
  uint32_t type;
  uint32_t frame;
};

// The signatures of one image.
struct IMQData {
  IMQSignatureItem* items;
  uint64_t count;
};

// The signature base over a storage file. Slot 0 destructor, 1 Load, 2 read the configuration,
// then the operations the image check and the compiler use.
class IMQBase {
 public:
  virtual ~IMQBase() = default;
  // create_missing, keep_loaded: non-zero on failure.
  virtual int Load(int create_missing, int keep_loaded) = 0;
  virtual int ReadConfig(IMQConfig* out) = 0;
};

class IMQLibraryInterface : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;
  ~IMQLibraryInterface() override = default;

  virtual IMQLibrary* CreateIMQLibrary(const ZAQAllocator* allocator) = 0;                  // 3
  virtual void DestroyIMQLibrary(const ZAQAllocator* allocator, IMQLibrary* library) = 0;   // 4
  virtual IMQConfig* CreateIMQConfig(const ZAQAllocator* allocator) = 0;                    // 5
  virtual void DestroyIMQConfig(const ZAQAllocator* allocator, IMQConfig* config) = 0;      // 6
  virtual uint64_t ProcessIMQConfig(IMQConfig* config, void* buffer, uint64_t size,
                                    int direction) = 0;                                     // 7
  virtual IMQData* IMQDataCreate(const ZAQAllocator* allocator, const void* bytes,
                                 uint64_t size, IMQLibrary* library, IMQConfig* config,
                                 int* status) = 0;                                          // 8
  virtual void IMQDataFree(const ZAQAllocator* allocator, IMQData* data) = 0;               // 9
  virtual IMQBase* CreateIMQBase(fstorage* storage, const ZAQAllocator* allocator,
                                 int access) = 0;                                           // 10
  virtual void DestroyIMQBase(IMQBase* base) = 0;                                           // 11
  virtual IMQCompiler* CreateIMQ13Compiler(const ZAQAllocator* allocator, uint32_t type,
                                           void* classifier) = 0;                           // 12
  virtual void DestroyIMQCompiler(IMQCompiler* compiler) = 0;                               // 13
  virtual int IMQSignature2TXT(const ZAQAllocator* allocator, const IMQSignatureItem* item,
                               char** text) = 0;                                            // 14
  virtual int CompareIMQSignatures(const char* a, const char* b, int type, int* out) = 0;  // 15
  virtual uint32_t GetExtendedIMQSignatureFromFile(const ZAQAllocator* allocator,
                                                   const void* data, uint64_t size,
                                                   void** frames,
                                                   uint64_t* frame_count) = 0;              // 16
  virtual uint32_t ConvertSearchResult2TXT(const ZAQAllocator* allocator,
                                           const IMQSignatureItem* item, char** text) = 0;  // 17
  virtual bool IsSupportedImage(const void* bytes, uint64_t size) = 0;                      // 18
  virtual uint32_t MakeIMQSignatureFromString(const ZAQAllocator* allocator, const char* text,
                                              uint32_t type, IMQSignatureItem* out) = 0;    // 19
  virtual IMQCompiler* CreateIMQMD5Compiler(const ZAQAllocator* allocator,
                                            uint32_t section_id) = 0;                       // 20
};
