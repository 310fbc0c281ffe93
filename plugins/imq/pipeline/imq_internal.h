// The pipeline's records: the per-session work buffers and the per-image working state that
// the decoders and the signature passes share.
#pragma once

#include <cstdint>

#include "zaq/allocator.h"
#include "zaq/imq.h"

struct GifFileType;

// Every per-image buffer is preallocated here, sized for the largest raster.
constexpr uint32_t kImqMaxSide = 1500;
constexpr uint32_t kImqMaxPixels = 2250000;
constexpr uint32_t kImqMaxSourceWidth = 12000;
constexpr size_t kImqBitRasterSize = kImqMaxPixels / 8;
constexpr size_t kImqLineBufferSize = 48000;

// Bounds on hostile images: beyond them the decoder fails (the image counts as broken).
constexpr uint32_t kImqGifMaxImages = 1000;
constexpr uint64_t kImqGifMaxSourcePixels = 250000000;
constexpr int kImqJpegMaxScans = 500;
// A progressive JPEG keeps every coefficient (two bytes a sample, three components at most)
// until its last scan: room for an image within the pixel limit, and a little for the rest.
constexpr size_t kImqJpegMaxMemory = size_t{3} * 2 * kImqMaxPixels + (size_t{1} << 20);
// The same for the four components of a CMYK image.
constexpr size_t kImqJpegMaxMemoryCmyk = size_t{4} * 2 * kImqMaxPixels + (size_t{1} << 20);
constexpr size_t kImqPngMaxChunk = 8u << 20;
// No block libpng asks for is larger: a chunk within kImqPngMaxChunk, or a row of the widest
// image it reads (a million pixels of eight bytes). A declared size beyond it fails the image
// instead of reserving gigabytes for a few bytes of input.
constexpr size_t kImqPngMaxBlock = 2 * kImqPngMaxChunk;
// The outline recognition of one image reads at most this many pixels over all its frames
// (two full rasters); later frames get the digests only.
constexpr uint64_t kImqOsrMaxPixels = uint64_t{2} * kImqMaxPixels;

// The working buffers of a session. Only the colour tables are filled at creation: the
// others are written before they are read, and a page the session's images never reach
// stays unmapped instead of costing every session its 5 MB.
struct IMQLibrary {
  uint32_t* colour_tables;  // 8 tables of 256: R, G, B -> Y first
  uint8_t* raster;
  uint8_t* filtered;
  uint8_t* bits;
  uint8_t* line;
  uint8_t* previous;  // made by the GIF decoder when a frame asks to restore it
};

struct IMQDataInternal {
  IMQLibrary* library;
  bool owns_library;
  IMQConfig* config;
  bool owns_config;
  IMQData* data;
  const uint8_t* bytes;
  uint64_t size;
  int32_t thresholds[5];
  uint32_t histogram[256];
  // GIF decoder state.
  uint8_t gif_flags;
  uint8_t gif_transparent;
  uint32_t gif_delay;
  uint32_t x0, x1, y0, y1;
  uint64_t read_position;
  GifFileType* gif;
  uint32_t last_accepted_time;
  uint32_t running_time;
  int32_t images_decoded;
  uint32_t images_at_last_accepted;
  // Our own bounds and flags.
  bool gif_image_seen;
  bool gif_closed_by_terminator;
  uint32_t gif_images;
  uint64_t gif_source_pixels;
  uint64_t osr_pixels;  // read by the outline recognition so far
};

namespace imq {

IMQLibrary* CreateLibrary(const ZAQAllocator* allocator);
void DestroyLibrary(const ZAQAllocator* allocator, IMQLibrary* library);

// Gray of a colour through the library's tables.
inline uint8_t Gray(const IMQLibrary* library, uint8_t r, uint8_t g, uint8_t b) {
  const uint32_t* t = library->colour_tables;
  return static_cast<uint8_t>((t[r] + t[256 + g] + t[512 + b]) >> 16);
}

}  // namespace imq
