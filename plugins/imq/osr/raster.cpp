#include "plugins/imq/osr/raster.h"

#include <cmath>
#include <cstring>

#include "foundation/core/memory.h"

namespace OSR {

ImageFileGray::ImageFileGray(const ZAQAllocator* allocator) : allocator_(ZAQResolveAllocator(allocator)) {}

ImageFileGray::~ImageFileGray() { ZAQFree(allocator_, pixels_); }

int ImageFileGray::GetSize(int16_t* width, int16_t* height) {
  if (pixels_ == nullptr) return 2;
  *width = width_;
  *height = height_;
  return 0;
}

int ImageFileGray::PixelDifference(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t* out) {
  if (pixels_ == nullptr) return 2;
  if (x1 < 0 || x2 < 0 || y1 < 0 || y2 < 0 || x1 >= width_ || x2 >= width_ || y1 >= height_ ||
      y2 >= height_) {
    return 1;
  }
  *out = int32_t{pixels_[y2 * width_ + x2]} - int32_t{pixels_[y1 * width_ + x1]};
  return 0;
}

int ImageFileGray::GetPixel(int32_t x, int32_t y, uint8_t* out) {
  *out = pixels_[y * width_ + x];
  return 0;
}

int ImageFileGray::SetSize(int16_t width, int16_t height) {
  if (width < 1 || height < 1) return 6;
  if (width > kMaxRasterWidth) return 7;
  width_ = width;
  height_ = height;
  ZAQFree(allocator_, pixels_);
  pixels_ = static_cast<uint8_t*>(ZAQMalloc(allocator_, size_t(width) * size_t(height)));
  return pixels_ != nullptr ? 0 : 4;
}

void FilterWeights(uint16_t weights[3]) {
  double k[2];
  for (int j = 0; j < 2; ++j) {
    k[j] = std::exp(-double(j * j) / 0.1804642554769118) / std::sqrt(1.887384862763418);
  }
  const double total = k[1] + k[0] + k[1];
  weights[0] = weights[2] = static_cast<uint16_t>(std::trunc(4096.0 * k[1] / total));
  weights[1] = static_cast<uint16_t>(std::trunc(4096.0 * k[0] / total));
}

namespace {

int ClampToByte(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

}  // namespace

int StretchContrast(int f, int) { return ClampToByte((f - 92) * 255 / 71); }

int SharpenContrast(int f, int c) {
  const int v = c + 10 * (c - f);
  return ClampToByte((v - 92) * 255 / 71);
}

namespace {

// One three-tap pass over source into target; step is the distance of the neighbours
// (1 across a row, the width down a column), count the taps' bound along that line.
inline uint8_t Filtered(const uint8_t* source, int64_t at, int pos, int count, int64_t step, int range,
                        const uint16_t weights[3]) {
  const int c = source[at];
  uint32_t sum = uint32_t{weights[1]} * uint32_t(c);
  uint32_t total = weights[1];
  if (pos > 0) {
    const int g = source[at - step];
    if (g - c >= -range && g - c <= range) {
      sum += uint32_t{weights[0]} * uint32_t(g);
      total += weights[0];
    }
  }
  if (pos + 1 < count) {
    const int g = source[at + step];
    if (g - c >= -range && g - c <= range) {
      sum += uint32_t{weights[2]} * uint32_t(g);
      total += weights[2];
    }
  }
  return static_cast<uint8_t>(sum / total);
}

}  // namespace

int Smooth(ImageFileGray* raster, int range, ContrastMapping mapping) {
  int16_t w16 = 0, h16 = 0;
  if (raster == nullptr || raster->GetSize(&w16, &h16) != 0) return 2;
  const int w = w16, h = h16;
  uint8_t* pixels = raster->GetData();
  uint16_t weights[3];
  FilterWeights(weights);
  const size_t size = size_t(w) * size_t(h);
  uint8_t* work = static_cast<uint8_t*>(ZAQMalloc(raster->allocator(), size));
  if (work == nullptr) return 4;
  // Each pass reads only what the previous one left, so the visiting order is free.
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int64_t at = int64_t(y) * w + x;
      int v = Filtered(pixels, at, y, h, w, range, weights);
      if (mapping != nullptr) v = mapping(v, pixels[at]);
      work[at] = static_cast<uint8_t>(v);
    }
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int64_t at = int64_t(y) * w + x;
      int v = Filtered(work, at, x, w, 1, range, weights);
      if (mapping != nullptr) v = mapping(v, work[at]);
      pixels[at] = static_cast<uint8_t>(v);
    }
  }
  ZAQFree(raster->allocator(), work);
  return 0;
}

void FilterRaster(ImageFileGray* raster) {
  if (Smooth(raster, 50, StretchContrast) == 0) Smooth(raster, 255, SharpenContrast);
}

}  // namespace OSR
