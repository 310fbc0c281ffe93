/*
 * Holds a gray raster as one row-major block and smooths it in place with a three-tap filter.
 * Smooth runs SmoothPasses, which filters vertically from the pixels into a work copy, then
 * horizontally back into the pixels; FilterRun does the averaging and MapRun applies the contrast
 * mapping after each pass. FilterRaster chains two such rounds. SetSize must succeed first, since
 * the other calls depend on its storage.
 */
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

// A refused size changes nothing. After a failed allocation the pixels are null, and GetSize and
// PixelDifference then answer 2.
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
  // The side factor is about 1/255 of the centre's, giving 4096 / 257 = 15.9, cut to 15, and 4064
  // for the centre. The three add up to 4094, not 4096, so FilterRun divides by the weights it
  // actually used.
  weights[0] = weights[2] = static_cast<uint16_t>(std::trunc(4096.0 * k[1] / total));
  weights[1] = static_cast<uint16_t>(std::trunc(4096.0 * k[0] / total));
}

namespace {

int ClampToByte(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

}  // namespace

// Maps 92 to 0 and 163 to 255 and clamps beyond: 100 gives 8 * 255 / 71 = 28.
int StretchContrast(int f, int) { return ClampToByte((f - 92) * 255 / 71); }

int SharpenContrast(int f, int c) {
  // Adds ten times the centre's excess over its smoothed value: c 120 and f 118 give 140, which
  // maps to 172.
  const int v = c + 10 * (c - f);
  return ClampToByte((v - 92) * 255 / 71);
}

namespace {

// Filters n values: centre c[i] with the neighbours a[i] (taken when has_a is 1) and b[i]
// (when has_b is 1), each only when it lies within range of the centre. The quotient is
// taken in float: the sum is below 2^20 and the total below 2^13, so the float quotient
// truncates to exactly the integer one, and the loop vectorises.
void FilterRun(const uint8_t* c, const uint8_t* a, int has_a, const uint8_t* b, int has_b, int n, int range,
               const uint16_t weights[3], uint8_t* out) {
  const int side_a = weights[0], centre = weights[1], side_b = weights[2];
  for (int i = 0; i < n; ++i) {
    const int cc = c[i], aa = a[i], bb = b[i];
    const int da = aa - cc, db = bb - cc;
    // A factor of 0 drops a neighbour from both sum and total. With range 50, centre 100, a 200
    // and b 120, only b counts: 408200 / 4079 gives 100.
    const int ma = has_a & int(da >= -range) & int(da <= range);
    const int mb = has_b & int(db >= -range) & int(db <= range);
    const int sum = centre * cc + ma * side_a * aa + mb * side_b * bb;
    const int total = centre + ma * side_a + mb * side_b;
    out[i] = static_cast<uint8_t>(static_cast<int>(static_cast<float>(sum) / static_cast<float>(total)));
  }
}

// One row of filtered values f, then mapped against the centres c into out.
template <typename Map>
void MapRun(const uint8_t* f, const uint8_t* c, int n, uint8_t* out, Map map) {
  for (int i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(map(int(f[i]), int(c[i])));
}

template <typename Map>
void SmoothPasses(uint8_t* pixels, uint8_t* work, uint8_t* line, int w, int h, int range, const uint16_t weights[3],
                  Map map) {
  // Each pass reads only what the previous one left, so the visiting order is free.
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = pixels + int64_t(y) * w;
    const int has_up = y > 0, has_down = y + 1 < h;
    // FilterRun loads both neighbours even when a flag is 0, so the row itself stands in for a
    // missing one and the read stays inside the raster.
    FilterRun(row, has_up ? row - w : row, has_up, has_down ? row + w : row, has_down, w, range, weights, line);
    MapRun(line, row, w, work + int64_t(y) * w, map);
  }
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = work + int64_t(y) * w;
    // A single column has no right neighbour to read; with two columns the middle run below has
    // length 0.
    if (w == 1) {
      FilterRun(row, row, 0, row, 0, 1, range, weights, line);
    } else {
      FilterRun(row, row, 0, row + 1, 1, 1, range, weights, line);
      FilterRun(row + 1, row, 1, row + 2, 1, w - 2, range, weights, line + 1);
      FilterRun(row + w - 1, row + w - 2, 1, row + w - 1, 0, 1, range, weights, line + w - 1);
    }
    MapRun(line, row, w, pixels + int64_t(y) * w, map);
  }
}

}  // namespace

int Smooth(ImageFileGray* raster, int range, ContrastMapping mapping) {
  int16_t w16 = 0, h16 = 0;
  if (raster == nullptr || raster->GetSize(&w16, &h16) != 0) return 2;
  const int w = w16, h = h16;
  uint8_t* pixels = raster->GetData();
  uint16_t weights[3];
  FilterWeights(weights);
  // The work copy and one line of filtered values.
  uint8_t* work = static_cast<uint8_t*>(ZAQMalloc(raster->allocator(), size_t(w) * size_t(h) + size_t(w)));
  if (work == nullptr) return 4;
  uint8_t* line = work + size_t(w) * size_t(h);
  // Each lambda has its own type, so the known mappings can be inlined into MapRun's loop; another
  // function goes through the pointer, and null keeps the filtered value.
  if (mapping == StretchContrast) {
    SmoothPasses(pixels, work, line, w, h, range, weights, [](int f, int c) { return StretchContrast(f, c); });
  } else if (mapping == SharpenContrast) {
    SmoothPasses(pixels, work, line, w, h, range, weights, [](int f, int c) { return SharpenContrast(f, c); });
  } else if (mapping != nullptr) {
    SmoothPasses(pixels, work, line, w, h, range, weights, mapping);
  } else {
    SmoothPasses(pixels, work, line, w, h, range, weights, [](int f, int) { return f; });
  }
  ZAQFree(raster->allocator(), work);
  return 0;
}

void FilterRaster(ImageFileGray* raster) {
  // Range 50 keeps strong edges out of the average; 255 admits every existing neighbour, as bytes
  // differ by no more. Sharpening runs only after a successful stretch.
  if (Smooth(raster, 50, StretchContrast) == 0) Smooth(raster, 255, SharpenContrast);
}

}  // namespace OSR
