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

// The reduction ladder of large images: 8 when both sides are above 800, else 4 when both are
// above 400, else 2 when both are above 200, else 1.
uint32_t ReductionFactor(uint64_t width, uint64_t height);
// How a decoder rounds a side divided by its factor: libpng rows down, GIF canvases to the
// nearest, libjpeg up.
enum class SideRounding { kDown, kNearest, kUp };
uint64_t ReducedSide(uint64_t side, uint32_t factor, SideRounding rounding);
// The factor a decoder reads an image at: 1 within the raster's limits, else the ladder's. A
// long thin image that the ladder leaves beyond the side limit (its short side too small for
// a step) takes the smallest larger factor up to 8 that brings both sides within it; when
// none does, the ladder's.
uint32_t DecodeReduction(uint64_t width, uint64_t height, SideRounding rounding);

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
