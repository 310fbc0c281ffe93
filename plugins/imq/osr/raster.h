// The 8-bit gray raster that outline recognition reads, and the edge-preserving filter that
// every raster gets before it is analysed.
#pragma once

#include <cstdint>

#include "zaq/allocator.h"

namespace OSR {

class Raster {
 public:
  virtual ~Raster() = default;
  // 0, or 2 when there are no pixels.
  virtual int GetSize(int16_t* width, int16_t* height) = 0;
  // out = value(x2, y2) - value(x1, y1): 0; 1 for a coordinate outside; 2 without pixels.
  virtual int PixelDifference(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t* out) = 0;
  // The caller passes coordinates inside the raster.
  virtual int GetPixel(int32_t x, int32_t y, uint8_t* out) = 0;
  virtual int GetDataSize(uint64_t* out) {
    *out = 0;
    return 0;
  }
  // Row-major pixels, or null.
  virtual uint8_t* GetData() { return nullptr; }
};

class ImageFileGray : public Raster {
 public:
  explicit ImageFileGray(const ZAQAllocator* allocator);
  ~ImageFileGray() override;
  ImageFileGray(const ImageFileGray&) = delete;
  ImageFileGray& operator=(const ImageFileGray&) = delete;

  int GetSize(int16_t* width, int16_t* height) override;
  int PixelDifference(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t* out) override;
  int GetPixel(int32_t x, int32_t y, uint8_t* out) override;
  uint8_t* GetData() override { return pixels_; }
  virtual int32_t GetAttribute() { return attribute_; }

  // 0; 6 for a side below 1; 7 for a width above 1500; 4 no memory. The pixels are not
  // cleared.
  int SetSize(int16_t width, int16_t height);
  int16_t width() const { return width_; }
  int16_t height() const { return height_; }
  const ZAQAllocator* allocator() const { return allocator_; }

 private:
  uint8_t* pixels_ = nullptr;
  int16_t width_ = 0;
  int16_t height_ = 0;
  int32_t attribute_ = -1;
  const ZAQAllocator* allocator_;
};

constexpr int16_t kMaxRasterWidth = 1500;

// The three weights (side, centre, side) of the filter, from their Gaussian: 15, 4064, 15.
void FilterWeights(uint16_t weights[3]);

// A mapping of the filtered value f given the pass's centre value c.
using ContrastMapping = int (*)(int f, int c);
int StretchContrast(int f, int c);
int SharpenContrast(int f, int c);

// A vertical then a horizontal three-tap pass that leaves out neighbours differing from the
// centre by more than range; each pass's result goes through mapping (when given). 0, or 4 on
// no memory (the raster is then untouched).
int Smooth(ImageFileGray* raster, int range, ContrastMapping mapping);
// What every raster gets: range 50 with the stretch, then, when that worked, range 255 with
// the sharpening. The results are not reported.
void FilterRaster(ImageFileGray* raster);

}  // namespace OSR
