// JPEG into the gray raster over libjpeg, straight from the image bytes.
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include "plugins/imq/image/decode.h"

namespace imq {
namespace {

struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

struct ProgressMonitor {
  jpeg_progress_mgr base;
};

// Offers one byte per fill, then an end-of-image marker once the data runs out.
struct MemorySource {
  jpeg_source_mgr base;
  IMQDataInternal* in;
  JOCTET extra[2];
};

void ErrorExit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}
void OutputMessage(j_common_ptr) {}
void EmitMessage(j_common_ptr, int) {}

void CheckScans(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kImqJpegMaxScans) ErrorExit(cinfo);
}

void InitSource(j_decompress_ptr cinfo) {
  reinterpret_cast<MemorySource*>(cinfo->src)->in->read_position = 0;
}

boolean FillInput(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<MemorySource*>(cinfo->src);
  IMQDataInternal* in = src->in;
  if (in->read_position < in->size) {
    src->extra[0] = in->bytes[in->read_position++];
    src->base.next_input_byte = src->extra;
    src->base.bytes_in_buffer = 1;
  } else {
    src->extra[0] = 0xFF;
    src->extra[1] = JPEG_EOI;
    src->base.next_input_byte = src->extra;
    src->base.bytes_in_buffer = 2;
  }
  return TRUE;
}

void SkipInput(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  auto* src = reinterpret_cast<MemorySource*>(cinfo->src);
  IMQDataInternal* in = src->in;
  const auto offered = static_cast<long>(src->base.bytes_in_buffer);
  if (count <= offered) {
    src->base.next_input_byte += count;
    src->base.bytes_in_buffer -= static_cast<size_t>(count);
    return;
  }
  const uint64_t advance = static_cast<uint64_t>(count - offered);
  in->read_position = advance > in->size - in->read_position ? in->size : in->read_position + advance;
  src->base.bytes_in_buffer = 0;
  FillInput(cinfo);
}

void TermSource(j_decompress_ptr) {}

// x * y / 255 rounded, in integers.
inline uint32_t Scale255(uint32_t x, uint32_t y) {
  const uint32_t t = x * y + 128;
  return (t + (t >> 8)) >> 8;
}

// CMYK as the files store it, inverted (0 is full ink), as Adobe's encoders write it and as
// viewers show it: each colour is (1 - C)(1 - K) of the paper's white, then the gray of RGB.
void InkRowToGray(const IMQLibrary* library, const uint8_t* cmyk, uint32_t width, uint8_t* out) {
  for (uint32_t x = 0; x < width; ++x, cmyk += 4) {
    const uint32_t white = cmyk[3];
    const auto colour = [&](uint8_t stored) { return static_cast<uint8_t>(white - Scale255(255u - stored, white)); };
    out[x] = Gray(library, colour(cmyk[0]), colour(cmyk[1]), colour(cmyk[2]));
  }
}

}  // namespace

int DecodeJpeg(const ZAQAllocator*, IMQDataInternal* in) {
  IMQLibrary* library = in->library;
  if (library == nullptr || library->raster == nullptr || library->line == nullptr || in->data == nullptr) {
    return -1;
  }
  jpeg_decompress_struct cinfo;
  ErrorManager error;
  ProgressMonitor progress;
  std::memset(&cinfo, 0, sizeof(cinfo));
  cinfo.err = jpeg_std_error(&error.base);
  error.base.error_exit = ErrorExit;
  error.base.output_message = OutputMessage;
  error.base.emit_message = EmitMessage;
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return -1;
  }
  jpeg_CreateDecompress(&cinfo, JPEG_LIB_VERSION, sizeof(jpeg_decompress_struct));
  in->read_position = 0;
  cinfo.mem->max_memory_to_use = kImqJpegMaxMemory;
  progress.base.progress_monitor = CheckScans;
  cinfo.progress = &progress.base;

  auto* src = static_cast<MemorySource*>(
      (*cinfo.mem->alloc_small)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_PERMANENT, sizeof(MemorySource)));
  src->in = in;
  src->base.init_source = InitSource;
  src->base.fill_input_buffer = FillInput;
  src->base.skip_input_data = SkipInput;
  src->base.resync_to_restart = jpeg_resync_to_restart;
  src->base.term_source = TermSource;
  src->base.bytes_in_buffer = 0;
  src->base.next_input_byte = nullptr;
  cinfo.src = &src->base;

  jpeg_read_header(&cinfo, TRUE);
  const uint64_t w = cinfo.image_width, h = cinfo.image_height;
  bool reduced = false;
  if (w > kImqMaxSide || h > kImqMaxSide || w * h > kImqMaxPixels) {
    reduced = true;
    cinfo.scale_num = 1;
    cinfo.scale_denom = DecodeReduction(w, h, SideRounding::kUp);
  }
  // libjpeg makes no gray of ink: CMYK (and YCCK) comes out as CMYK and is grayed row by row.
  const bool ink = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  // Room for the coefficients of a progressive image's fourth component.
  cinfo.mem->max_memory_to_use = ink ? kImqJpegMaxMemoryCmyk : kImqJpegMaxMemory;
  cinfo.quantize_colors = FALSE;
  cinfo.out_color_space = ink ? JCS_CMYK : JCS_GRAYSCALE;
  jpeg_calc_output_dimensions(&cinfo);
  // Sizes are tested before the decompressor allocates its buffers.
  int result = 0;
  if (cinfo.output_width < 2 || cinfo.output_height < 2) result = kTooSmall;
  else if (cinfo.output_width > kImqMaxSide || cinfo.output_height > kImqMaxSide) result = kTooLarge;
  if (result != 0) {
    jpeg_destroy_decompress(&cinfo);
    return result;
  }
  jpeg_start_decompress(&cinfo);
  const uint32_t width = cinfo.output_width, height = cinfo.output_height;
  in->data->width = width;
  in->data->height = height;
  const uint64_t capacity = uint64_t{width} * height;
  while (cinfo.output_scanline < cinfo.output_height) {
    const uint64_t offset = uint64_t{cinfo.output_scanline} * width;
    if (offset + width > capacity || offset + width > kImqMaxPixels ||
        (ink && (cinfo.output_components != 4 || size_t{width} * 4 > kImqLineBufferSize))) {
      jpeg_destroy_decompress(&cinfo);
      return -1;
    }
    if (!ink) {
      JSAMPROW row = library->raster + offset;
      jpeg_read_scanlines(&cinfo, &row, 1);
      continue;
    }
    JSAMPROW row = library->line;
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) {
      jpeg_destroy_decompress(&cinfo);
      return -1;
    }
    InkRowToGray(library, library->line, width, library->raster + offset);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return reduced ? kDecodedReduced : 0;
}

}  // namespace imq
