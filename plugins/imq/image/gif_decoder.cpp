// GIF frames one call at a time over giflib, composed onto the canvas in the raster.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>

#include "foundation/core/memory.h"
#include "plugins/imq/image/decode.h"

namespace imq {
namespace {

int ReadFromMemory(GifFileType* gif, GifByteType* out, int length) {
  auto* in = static_cast<IMQDataInternal*>(gif->UserData);
  if (length < 0 || in->read_position >= in->size) return -1;
  const uint64_t left = in->size - in->read_position;
  const uint64_t n = std::min<uint64_t>(left, static_cast<uint64_t>(length));
  std::memcpy(out, in->bytes + in->read_position, n);
  in->read_position += n;
  return static_cast<int>(n);
}

uint8_t IndexGray(const IMQLibrary* library, const GifFileType* gif, int index) {
  const ColorMapObject* map = gif->Image.ColorMap != nullptr ? gif->Image.ColorMap : gif->SColorMap;
  if (map == nullptr || map->Colors == nullptr || index < 0 || index >= map->ColorCount) {
    return static_cast<uint8_t>(index);
  }
  const GifColorType& c = map->Colors[index];
  return Gray(library, c.Red, c.Green, c.Blue);
}

// The canvas size and the reduction of one GIF screen.
struct Canvas {
  float scale = 1.0f;
  int step = 1;
  bool reduced = false;
  uint32_t width = 0, height = 0;
};

int ComputeCanvas(int screen_width, int screen_height, Canvas* canvas) {
  const uint64_t w = static_cast<uint64_t>(screen_width), h = static_cast<uint64_t>(screen_height);
  if (w > kImqMaxSide || h > kImqMaxSide || w * h > kImqMaxPixels) {
    canvas->reduced = true;
    canvas->scale = 1.0f / static_cast<float>(DecodeReduction(w, h, SideRounding::kNearest));
  }
  canvas->step = static_cast<int>(1.0f / canvas->scale);
  const int nw = static_cast<int>(static_cast<float>(screen_width) * canvas->scale + 0.5f);
  const int nh = static_cast<int>(static_cast<float>(screen_height) * canvas->scale + 0.5f);
  if (nw < 5 || nh < 5) return kTooSmall;
  if (nw > static_cast<int>(kImqMaxSide) || nh > static_cast<int>(kImqMaxSide)) return kTooLarge;
  if (static_cast<uint64_t>(nw) * static_cast<uint64_t>(nh) > kImqMaxPixels ||
      screen_width > static_cast<int>(kImqMaxSourceWidth)) {
    return kTooLarge;
  }
  canvas->width = static_cast<uint32_t>(nw);
  canvas->height = static_cast<uint32_t>(nh);
  return 0;
}

int ReadExtension(IMQDataInternal* in) {
  GifFileType* gif = in->gif;
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(gif, &code, &block) != GIF_OK) return -1;
  if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
    in->gif_flags = block[1];
    const uint32_t delay = static_cast<uint32_t>(block[2]) | (static_cast<uint32_t>(block[3]) << 8);
    in->running_time += delay;
    in->gif_delay = delay;
    in->gif_transparent = block[4];
  } else {
    in->gif_flags = 0;
    in->gif_transparent = 0;
    in->gif_delay = 0;
  }
  while (block != nullptr) {
    if (DGifGetExtensionNext(gif, &block) != GIF_OK) return -1;
  }
  return 0;
}

}  // namespace

void CloseGif(IMQDataInternal* in) {
  if (in->gif != nullptr) {
    int error = 0;
    DGifCloseFile(in->gif, &error);
    in->gif = nullptr;
  }
}

int DecodeGif(const ZAQAllocator* allocator, IMQDataInternal* in) {
  IMQLibrary* library = in->library;
  if (in->data == nullptr || in->bytes == nullptr || in->size < 6 || library == nullptr ||
      library->raster == nullptr) {
    return -1;
  }
  in->gif_closed_by_terminator = false;
  if (in->gif == nullptr) {
    in->read_position = 0;
    int error = 0;
    in->gif = DGifOpen(in, ReadFromMemory, &error);
    if (in->gif == nullptr) return -1;
  }
  GifFileType* gif = in->gif;
  if (gif->SWidth < 1 || gif->SHeight < 1) {
    CloseGif(in);
    return kTooSmall;
  }
  Canvas canvas;
  if (const int size_result = ComputeCanvas(gif->SWidth, gif->SHeight, &canvas); size_result != 0) {
    CloseGif(in);
    return size_result;
  }
  const uint32_t nw = canvas.width, nh = canvas.height;
  uint8_t* raster = library->raster;

  // Disposal of the previous frame.
  const uint8_t disposal = in->gif_flags & 0x1C;
  if (disposal == 8 && in->x1 >= in->x0 && in->y1 >= in->y0) {
    const uint8_t background = IndexGray(library, gif, gif->SBackGroundColor);
    for (uint32_t y = in->y0; y <= in->y1 && y < nh; ++y) {
      for (uint32_t x = in->x0; x <= in->x1 && x < nw; ++x) raster[nw * y + x] = background;
    }
  } else if (disposal == 12 && library->previous != nullptr && in->x1 >= in->x0 && in->y1 >= in->y0) {
    for (uint32_t y = in->y0; y <= in->y1 && y < nh; ++y) {
      for (uint32_t x = in->x0; x <= in->x1 && x < nw; ++x) raster[nw * y + x] = library->previous[nw * y + x];
    }
  }

  in->data->width = nw;
  in->data->height = nh;
  if (!in->gif_image_seen) std::memset(raster, static_cast<uint8_t>(gif->SBackGroundColor), size_t{nw} * nh);

  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) != GIF_OK) {
      CloseGif(in);
      return -1;
    }
    if (type == EXTENSION_RECORD_TYPE) {
      if (ReadExtension(in) != 0) {
        CloseGif(in);
        return -1;
      }
      continue;
    }
    if (type == TERMINATE_RECORD_TYPE) {
      CloseGif(in);
      in->gif_closed_by_terminator = true;
      return canvas.reduced ? kDecodedReduced : 0;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;

    // Every image costs giflib a record: bound their number and their pixels.
    if (++in->gif_images > kImqGifMaxImages || DGifGetImageDesc(gif) != GIF_OK) {
      CloseGif(in);
      return -1;
    }
    const GifImageDesc& d = gif->Image;
    in->gif_source_pixels += static_cast<uint64_t>(d.Width) * static_cast<uint64_t>(d.Height);
    if (d.Left < 0 || d.Top < 0 || d.Width < 0 || d.Height < 0 ||
        d.Left + d.Width > gif->SWidth || d.Top + d.Height > gif->SHeight ||
        in->gif_source_pixels > kImqGifMaxSourcePixels ||
        static_cast<size_t>(d.Width) > kImqLineBufferSize) {
      CloseGif(in);
      return -1;
    }
    const float s = canvas.scale;
    const int sl = std::max(0, static_cast<int>(static_cast<float>(d.Left) * s + 0.5f));
    const int st = std::max(0, static_cast<int>(static_cast<float>(d.Top) * s + 0.5f));
    int sw = static_cast<int>(static_cast<float>(d.Width) * s + 0.5f);
    int sh = static_cast<int>(static_cast<float>(d.Height) * s + 0.5f);
    sw = std::min(sw, static_cast<int>(nw) - sl);
    sh = std::min(sh, static_cast<int>(nh) - st);
    if ((in->gif_flags & 0x1C) == 12) {
      if (library->previous == nullptr) {
        library->previous = static_cast<uint8_t*>(ZAQCalloc(allocator, kImqMaxPixels));
        if (library->previous == nullptr) {
          CloseGif(in);
          return -1;
        }
      }
      in->x0 = static_cast<uint32_t>(sl);
      in->x1 = static_cast<uint32_t>(sw <= 0 ? sl : sl + sw - 1);
      in->y0 = static_cast<uint32_t>(st);
      in->y1 = static_cast<uint32_t>(sh <= 0 ? st : st + sh - 1);
      for (uint32_t y = in->y0; y <= in->y1 && y < nh; ++y) {
        for (uint32_t x = in->x0; x <= in->x1 && x < nw; ++x) library->previous[nw * y + x] = raster[nw * y + x];
      }
    }

    static constexpr int kPassStart[4] = {0, 4, 2, 1};
    static constexpr int kPassStep[4] = {8, 8, 4, 2};
    const int passes = d.Interlace ? 4 : 1;
    const bool transparency = (in->gif_flags & 1) != 0;
    const uint64_t limit = uint64_t{nw} * nh;
    const int step = canvas.step;
    for (int pass = 0; pass < passes; ++pass) {
      const int start = d.Interlace ? kPassStart[pass] : 0;
      const int row_step = d.Interlace ? kPassStep[pass] : 1;
      for (int row = start; row < d.Height; row += row_step) {
        if (DGifGetLine(gif, library->line, d.Width) != GIF_OK) {
          CloseGif(in);
          return -1;
        }
        const int y = row + d.Top;
        if (y % step != 0) continue;
        for (int k = 0; k < d.Width; ++k) {
          const int x = k + d.Left;
          if (x % step != 0) continue;
          const uint64_t position = static_cast<uint64_t>(x / step) + uint64_t{nw} * static_cast<uint64_t>(y / step);
          if (position >= limit) continue;
          const uint8_t index = library->line[k];
          // Nothing lies under the first image: its transparent pixels keep the colour stored
          // in them, as the PNG decoder keeps the colour under the alpha it strips. Under a
          // later image lies the canvas.
          if (!transparency || index != in->gif_transparent || !in->gif_image_seen) {
            raster[position] = IndexGray(library, gif, index);
          }
        }
      }
    }
    if (in->gif_image_seen) ++in->images_decoded;
    in->gif_image_seen = true;
    return canvas.reduced ? kDecodedReduced : 0;
  }
}

}  // namespace imq
