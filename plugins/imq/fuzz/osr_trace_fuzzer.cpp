// A small raster of arbitrary pixels (the first two bytes give its width and height), traced
// and every outline described, with and without the filter.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "foundation/core/log.h"
#include "plugins/imq/osr/contour_analyzer.h"
#include "plugins/imq/osr/raster.h"
#include "plugins/imq/osr/raster_analyzer.h"

namespace {

void Analyze(OSR::ImageFileGray& raster) {
  OSR::RasterAnalyzer analyzer(nullptr);
  if (analyzer.AnalyzeRaster(&raster) != 0) return;
  for (OSR::OutlineHolder* holder : analyzer.all_outlines()) {
    OSR::SegmentList segments;
    OSR::AnalyzeContour(nullptr, holder->object, &segments);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  ZAQLogSetCallback(nullptr);
  const int16_t w = static_cast<int16_t>(1 + data[0] % 64), h = static_cast<int16_t>(1 + data[1] % 64);
  OSR::ImageFileGray raster(nullptr);
  if (raster.SetSize(w, h) != 0) return 0;
  const size_t pixels = size_t(w) * size_t(h);
  std::memset(raster.GetData(), 255, pixels);
  std::memcpy(raster.GetData(), data + 2, std::min(pixels, size - 2));
  Analyze(raster);
  OSR::FilterRaster(&raster);
  Analyze(raster);
  return 0;
}
