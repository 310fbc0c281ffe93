// Images made at test time with the libraries themselves.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace imq::testing {

using Bytes = std::vector<uint8_t>;
using PixelFn = std::function<uint8_t(uint32_t x, uint32_t y)>;

struct GifFrame {
  int left = 0, top = 0, width = 0, height = 0;
  int delay = 0;           // hundredths of a second; a graphic control block when >= 0
  int disposal = 0;        // 0..3 (written into bits 2-4)
  int transparent = -1;    // index, or -1
  bool interlace = false;
  bool graphic_control = true;
  PixelFn index;           // colour index of each pixel
};

// A GIF with a gray global palette (index i is gray i).
Bytes MakeGif(int screen_width, int screen_height, const std::vector<GifFrame>& frames, int background = 0);
Bytes MakePngGray(uint32_t width, uint32_t height, const PixelFn& pixel, int bit_depth = 8,
                  bool interlace = false);
// A PNG whose header claims the size; its data is a single small row stream.
Bytes MakePngHeaderOnly(uint32_t width, uint32_t height);
// An 8-bit gray PNG of one value, written straight through zlib so that images far above the
// pixel limit are made quickly; interlaced (Adam7) or not.
Bytes MakePngFlat(uint32_t width, uint32_t height, uint8_t value, bool interlace);
// A PNG with a zTXt chunk that inflates to `inflated` bytes.
Bytes MakePngWithZtxt(uint64_t inflated);
Bytes MakeJpegGray(uint32_t width, uint32_t height, const PixelFn& pixel, bool progressive = false,
                   int quality = 90);
// A four-component JPEG of the stored (Adobe, inverted) CMYK values, written as CMYK or as
// YCCK; libjpeg adds the Adobe marker that tells which.
using InkFn = std::function<std::array<uint8_t, 4>(uint32_t x, uint32_t y)>;
Bytes MakeJpegCmyk(uint32_t width, uint32_t height, const InkFn& ink, bool ycck = false, bool progressive = false);
// A colour JPEG whose progressive scan script has `scans` scans.
Bytes MakeJpegScans(uint32_t width, uint32_t height, int scans);

Bytes ReadFile(const std::string& path);

}  // namespace imq::testing
