// The image pipeline behind IMQDataCreate.
#pragma once

#include "plugins/imq/osr/osr.h"
#include "plugins/imq/pipeline/imq_internal.h"

namespace imq {

IMQData* IMQDataCreate(const ZAQAllocator* allocator, const void* bytes, uint64_t size, IMQLibrary* library,
                       IMQConfig* config, int* status);
void FreeData(const ZAQAllocator* allocator, IMQData* data);
int ProcessImage(const ZAQAllocator* allocator, IMQDataInternal* in);
// The rank filter of the filtered pass: rows 1 to h-2, two pixels at a time.
void FilterRaster(const uint8_t* raster, uint8_t* out, uint32_t w, uint32_t h);
int DoOsrExpertWork(OsrExpertHandle* expert, const ZAQAllocator* allocator, IMQDataInternal* in,
                    IMQSignatureItem slots[4]);

}  // namespace imq
