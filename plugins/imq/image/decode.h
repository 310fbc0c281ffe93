// Recognition of the supported formats and the decoders into the pipeline's gray raster.
#pragma once

#include <cstdint>

#include "plugins/imq/pipeline/imq_internal.h"

namespace imq {

enum DecodeStatus : uint32_t {
  kStatusBegan = 1,
  kStatusJpeg = 2,
  kStatusPng = 3,
  kStatusGifFrame = 4,
  kStatusGifSkipped = 5,
  kStatusGifFinished = 6,
  kStatusUnsupported = 7,
};

// Decoder results besides 0 (decoded) and -1 (failure).
constexpr int kDecodedReduced = 111;
constexpr int kTooLarge = 112;
constexpr int kTooSmall = 113;

bool IsGif(const uint8_t* bytes, uint64_t size);
bool IsJpeg(const uint8_t* bytes, uint64_t size);
bool IsPng(const uint8_t* bytes, uint64_t size);
bool IsSupportedImage(const void* bytes, uint64_t size);

int DecodeGif(const ZAQAllocator* allocator, IMQDataInternal* in);
int DecodeJpeg(const ZAQAllocator* allocator, IMQDataInternal* in);
int DecodePng(const ZAQAllocator* allocator, IMQDataInternal* in);
void CloseGif(IMQDataInternal* in);

// Decodes the next frame (one per call for a GIF) and reports its status.
int DecodeNextFrame(const ZAQAllocator* allocator, IMQDataInternal* in, uint32_t* status);

}  // namespace imq
