// PNG into the gray raster over libpng, read row by row (interlaced images pass by pass),
// keeping the pixels the reduction samples.
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "plugins/imq/image/decode.h"

namespace imq {
namespace {

struct PngReader {
  IMQDataInternal* in;
  const ZAQAllocator* allocator;
};

void PngError(png_structp png, png_const_charp message) {
  ZAQLogError(u"libpng: %hs", message != nullptr ? message : "");
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp message) {
  ZAQLogWarning(u"libpng: %hs", message != nullptr ? message : "");
}

png_voidp PngMalloc(png_structp png, png_alloc_size_t size) {
  auto* reader = static_cast<PngReader*>(png_get_mem_ptr(png));
  if (size > kImqPngMaxBlock) return nullptr;
  return ZAQMalloc(reader->allocator, size);
}

void PngFree(png_structp png, png_voidp block) {
  auto* reader = static_cast<PngReader*>(png_get_mem_ptr(png));
  if (block != nullptr) ZAQFree(reader->allocator, block);
}

void PngRead(png_structp png, png_bytep out, png_size_t length) {
  auto* reader = static_cast<PngReader*>(png_get_io_ptr(png));
  IMQDataInternal* in = reader->in;
  const uint64_t left = in->read_position < in->size ? in->size - in->read_position : 0;
  const uint64_t n = left < length ? left : length;
  if (n > 0) std::memcpy(out, in->bytes + in->read_position, n);
  in->read_position += n;
  // libpng needs every byte it asks for; at the end of the data too, or it reads its stale
  // buffer again (a last empty chunk with a bad checksum then repeats without end).
  if (n < length) png_error(png, "Read Error");
}

}  // namespace

int DecodePng(const ZAQAllocator* allocator, IMQDataInternal* in) {
  IMQLibrary* library = in->library;
  if (library == nullptr || library->raster == nullptr ||
      in->data == nullptr || in->bytes == nullptr || in->size < 8) {
    return -1;
  }
  in->read_position = 0;
  if (png_sig_cmp(in->bytes, 0, 8) != 0) return -1;

  PngReader reader{in, ZAQResolveAllocator(allocator)};
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &reader, PngError, PngWarning,
                                             &reader, PngMalloc, PngFree);
  if (png == nullptr) return -1;
  png_infop info = png_create_info_struct(png);
  // Volatile: they change after setjmp and are read after a long jump.
  png_bytep volatile image = nullptr;
  if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
    if (image != nullptr) png_free(png, image);
    png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    return -1;
  }
  png_set_chunk_malloc_max(png, kImqPngMaxChunk);
  png_set_read_fn(png, &reader, PngRead);
  png_read_info(png, info);
  png_set_crc_action(png, PNG_CRC_WARN_USE, PNG_CRC_WARN_USE);
  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0, interlace = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);

  png_set_strip_alpha(png);
  if (colour == PNG_COLOR_TYPE_PALETTE) {
    png_set_palette_to_rgb(png);
    png_set_gamma(png, 2.2, 0.45455);
  }
  if ((colour & PNG_COLOR_MASK_COLOR) != 0) png_set_rgb_to_gray(png, PNG_ERROR_ACTION_NONE, -1, -1);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (depth == 16) png_set_strip_16(png);
  png_read_update_info(png, info);
  png_get_IHDR(png, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
  if (colour != PNG_COLOR_TYPE_GRAY || depth != 8 || png_get_rowbytes(png, info) != width) {
    png_destroy_read_struct(&png, &info, nullptr);
    return -1;
  }
  if (width == 0 || height == 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    return kTooSmall;
  }
  const bool reduced = width > kImqMaxSide || height > kImqMaxSide || uint64_t{width} * height > kImqMaxPixels;
  const uint32_t g = DecodeReduction(width, height, SideRounding::kDown);
  const uint32_t nw = width / g > 0 ? width / g : 1;
  const uint32_t nh = height / g > 0 ? height / g : 1;
  if (nw > kImqMaxSide || nh > kImqMaxSide || uint64_t{nw} * nh > kImqMaxPixels) {
    png_destroy_read_struct(&png, &info, nullptr);
    return kTooLarge;
  }
  in->data->width = nw;
  in->data->height = nh;
  // One row at a time, keeping the pixels the reduction samples. An interlaced image comes as
  // the sub-images of its seven passes (interlace handling off), each pixel placed where its
  // pass puts it: no decoder holds the whole image.
  uint8_t* raster = library->raster;
  const bool interlaced = interlace != PNG_INTERLACE_NONE;
  image = static_cast<png_bytep>(png_malloc(png, width));
  for (int pass = 0; pass < (interlaced ? 7 : 1); ++pass) {
    const uint32_t cols = interlaced ? PNG_PASS_COLS(width, pass) : width;
    const uint32_t pass_rows = interlaced ? PNG_PASS_ROWS(height, pass) : height;
    // libpng leaves out the passes that hold no pixel.
    if (cols == 0 || pass_rows == 0) continue;
    for (uint32_t pr = 0; pr < pass_rows; ++pr) {
      png_read_row(png, image, nullptr);
      const uint32_t y = interlaced ? PNG_ROW_FROM_PASS_ROW(pr, pass) : pr;
      if (y % g != 0 || y / g >= nh) continue;
      uint8_t* out = raster + uint64_t{y / g} * nw;
      for (uint32_t pc = 0; pc < cols; ++pc) {
        const uint32_t x = interlaced ? PNG_COL_FROM_PASS_COL(pc, pass) : pc;
        if (x % g == 0 && x / g < nw) out[x / g] = image[pc];
      }
    }
  }
  png_read_end(png, nullptr);
  png_free(png, image);
  png_destroy_read_struct(&png, &info, nullptr);
  return reduced ? kDecodedReduced : 0;
}

}  // namespace imq
