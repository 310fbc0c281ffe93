// Gray rasters with shapes drawn at test time, so that the outlines they give are known.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "plugins/imq/osr/raster.h"

namespace imq::testing {

struct Canvas {
  int width, height;
  std::vector<uint8_t> pixels;

  Canvas(int w, int h, uint8_t background) : width(w), height(h), pixels(size_t(w) * size_t(h), background) {}

  uint8_t& at(int x, int y) { return pixels[size_t(y) * size_t(width) + size_t(x)]; }

  // Pixels x0 <= x < x0 + w, y0 <= y < y0 + h.
  Canvas& Rect(int x0, int y0, int w, int h, uint8_t value) {
    for (int y = y0; y < y0 + h; ++y) {
      for (int x = x0; x < x0 + w; ++x) at(x, y) = value;
    }
    return *this;
  }
  // Pixels (x, y) with (x - cx)^2 + (y - cy)^2 <= r^2.
  Canvas& Disc(int cx, int cy, int r, uint8_t value) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const int dx = x - cx, dy = y - cy;
        if (dx * dx + dy * dy <= r * r) at(x, y) = value;
      }
    }
    return *this;
  }
  // A square of side s centred at (cx, cy), turned by degrees: the pixels whose centre it holds.
  Canvas& TurnedSquare(double cx, double cy, double s, double degrees, uint8_t value) {
    const double a = degrees * 3.141592653589793 / 180, c = std::cos(a), sn = std::sin(a);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
        const double u = dx * c + dy * sn, v = -dx * sn + dy * c;
        if (std::fabs(u) <= s / 2 && std::fabs(v) <= s / 2) at(x, y) = value;
      }
    }
    return *this;
  }

  // A gray raster holding the pixels (the caller owns it).
  OSR::ImageFileGray* Raster() const {
    auto* raster = new OSR::ImageFileGray(nullptr);
    if (raster->SetSize(static_cast<int16_t>(width), static_cast<int16_t>(height)) == 0) {
      std::copy(pixels.begin(), pixels.end(), raster->GetData());
    }
    return raster;
  }
};

}  // namespace imq::testing
