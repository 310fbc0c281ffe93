// The OSR terms of every frame of an image, for the host to inspect.
#pragma once

#include <cstdint>

#include "zaq/allocator.h"
#include "zaq/imq.h"

namespace imq {

// 0; 1 without somewhere to put the frames; 2 when decoding fails, the format is not
// supported or no frame is left; 13 when an OSR stage fails; 3 no memory; 16 another
// failure. The frame list (IMQExtendedFrame) is the caller's, also on 2 and 13; on 3 and 16
// it is empty.
uint32_t GetExtendedSignature(const ZAQAllocator* allocator, const void* bytes, uint64_t size, void** frames,
                              uint64_t* frame_count);

// Frees what GetExtendedSignature returned, as a caller would.
void FreeExtendedFrames(const ZAQAllocator* allocator, IMQExtendedFrame* frames, uint64_t count);

}  // namespace imq
