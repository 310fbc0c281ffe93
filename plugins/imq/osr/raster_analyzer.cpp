#include "plugins/imq/osr/raster_analyzer.h"

#include <exception>

#include "foundation/core/errors.h"
#include "foundation/core/log.h"

namespace OSR {

namespace {

struct Offset {
  int dx, dy;
};
// Per direction: the step between corners, and the pixels inside and outside the shape as
// offsets from the corner (corner (x, y) is the top-left corner of pixel (x, y)).
constexpr Offset kStep[4] = {{1, 0}, {0, -1}, {-1, 0}, {0, 1}};
constexpr Offset kInside[4] = {{0, 0}, {0, -1}, {-1, -1}, {-1, 0}};
constexpr Offset kOutside[4] = {{0, -1}, {-1, -1}, {-1, 0}, {0, 0}};
// By (new - previous) mod 4.
constexpr int32_t kTurn[4] = {0, -90, 0, 90};

// Trace result: the outline would exceed the point budget.
constexpr int kOverBudget = -1;

void Throw(uint32_t code) {
  if (code != ZAQ_OK) throw ZAQErrorException(static_cast<int32_t>(code));
}

}  // namespace

RasterAnalyzer::RasterAnalyzer(const ZAQAllocator* allocator)
    : characters_(allocator),
      outer_shapes_(allocator),
      shapes_(allocator),
      all_(allocator),
      visited_(allocator),
      allocator_(ZAQResolveAllocator(allocator)) {}

RasterAnalyzer::~RasterAnalyzer() { ReleaseLists(); }

void RasterAnalyzer::ReleaseLists() {
  for (OutlineList* list : {&characters_, &outer_shapes_, &shapes_, &all_}) {
    for (OutlineHolder*& holder : *list) OutlineHolder::Release(&holder);
    list->clear();
  }
}

void RasterAnalyzer::Append(OutlineList& list, OutlineHolder* holder) {
  holder->AddRef();
  const uint32_t code = list.push_back(holder);
  if (code != ZAQ_OK) {
    --holder->refs;
    Throw(code);
  }
}

int RasterAnalyzer::Value(int x, int y) {
  if (pixels_ != nullptr) return pixels_[y * width_ + x];
  uint8_t v = 0;
  raster_->GetPixel(x, y, &v);
  return v;
}

bool RasterAnalyzer::Visited(int x, int y) const {
  const int64_t bit = int64_t(width_) * y + x;
  return (visited_.data()[bit / 8] & (0x80 >> (bit % 8))) != 0;
}

void RasterAnalyzer::MarkVisited(int x, int y) {
  const int64_t bit = int64_t(width_) * y + x;
  visited_.data()[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
}

SeedType RasterAnalyzer::Classify(int x, int y) {
  const int t = params_.EdgeThreshold;
  const int v = Value(x, y);
  bool dark = true, light = true;
  if (x >= 1) {
    const int d = Value(x - 1, y) - v;
    dark = dark && d > t;
    light = light && d < -t;
  }
  if (y >= 1) {
    const int d = Value(x, y - 1) - v;
    dark = dark && d > t;
    light = light && d < -t;
  }
  return dark ? kDarkShape : (light ? kLightShape : kNoSeed);
}

int RasterAnalyzer::Trace(int x0, int y0, SeedType type, Outline* outline) {
  const int t = params_.EdgeThreshold;
  const int b = Value(x0, y0);
  const int w = width_, h = height_;
  auto add = [&](int x, int y) {
    const OutlinePoint p{static_cast<int16_t>(x), static_cast<int16_t>(y)};
    jusk::array<OutlinePoint>& points = outline->points;
    if (!points.empty() && points.data()[points.size() - 1] == p) return;
    if (points.empty()) {
      outline->min_x = outline->max_x = p.x;
      outline->min_y = outline->max_y = p.y;
    } else {
      if (p.x < outline->min_x) outline->min_x = p.x;
      if (p.x > outline->max_x) outline->max_x = p.x;
      if (p.y < outline->min_y) outline->min_y = p.y;
      if (p.y > outline->max_y) outline->max_y = p.y;
    }
    outline->sum_x += x;
    outline->sum_y += y;
    Throw(points.push_back(p));
  };
  // Whether a pixel belongs to the shape, judged against the seed's value.
  auto inside = [&](int x, int y) {
    const int d = Value(x, y) - b;
    return type == kDarkShape ? d <= t : d >= -t;
  };
  add(x0, y0);
  MarkVisited(x0, y0);
  int cx = x0 + 1, cy = y0;
  int previous = 0;
  const int64_t limit = int64_t(w) * h;
  // What the kept outlines leave of the point budget; a trace beyond it ends the scan.
  const uint64_t room = points_ < kMaxOutlinePoints ? kMaxOutlinePoints - points_ : 0;
  for (int64_t i = 1;; ++i) {
    if (outline->points.size() > room) return kOverBudget;
    bool moved = false;
    for (const int d : {(previous + 1) & 3, (previous + 3) & 3, previous}) {
      const int px = cx + kInside[d].dx, py = cy + kInside[d].dy;
      if (px < 0 || py < 0 || px >= w || py >= h || !inside(px, py)) continue;
      const int qx = cx + kOutside[d].dx, qy = cy + kOutside[d].dy;
      if (qx >= 0 && qy >= 0 && qx < w && qy < h && inside(qx, qy)) continue;
      add(px, py);
      MarkVisited(px, py);
      cx += kStep[d].dx;
      cy += kStep[d].dy;
      outline->turn += kTurn[(d - previous) & 3];
      previous = d;
      moved = true;
      break;
    }
    if (!moved || (cx == x0 && cy == y0)) break;
    if (i + 1 >= limit) return 3;
  }
  if (outline->points.size() > room) return kOverBudget;
  jusk::array<OutlinePoint>& points = outline->points;
  if (points.size() > 1 && points.data()[0] == points.data()[points.size() - 1]) {
    points.erase(points.size() - 1);
  }
  return 0;
}

int RasterAnalyzer::Scan() {
  const int w = width_, h = height_;
  const int64_t area = int64_t(w) * h;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if ((x == 0 && y == 0) || Visited(x, y)) continue;
      const SeedType type = Classify(x, y);
      if (type == kNoSeed) continue;
      Outline* outline = new (allocator_) Outline(allocator_);
      OutlineHolder* holder = OutlineHolder::Create(allocator_, outline);
      int result;
      try {
        result = Trace(x, y, type, outline);
      } catch (...) {
        OutlineHolder::Release(&holder);
        throw;
      }
      if (result != 0) {
        OutlineHolder::Release(&holder);
        if (result != kOverBudget) return result;
        truncated_ = true;
        break;
      }
      const int32_t ow = outline->width(), oh = outline->height();
      const int32_t percent = static_cast<int32_t>(int64_t{ow * oh * 100} / area);
      if (static_cast<uint32_t>(percent) > static_cast<uint32_t>(params_.MaxAreaPercent)) {
        OutlineHolder::Release(&holder);
        continue;
      }
      points_ += outline->points.size();
      try {
        Append(all_, holder);
        const bool character_turn = outline->turn % 180 == 90;
        const AnalyzerParams& p = params_;
        if (character_turn && ow >= p.char_width_min && ow <= p.char_width_max && oh >= p.char_height_min &&
            oh <= p.char_height_max) {
          Append(characters_, holder);
        }
        if (character_turn && ow >= p.outer_width_min && ow <= p.outer_width_max && oh >= p.outer_height_min &&
            oh <= p.outer_height_max) {
          Append(outer_shapes_, holder);
        }
        if (ow >= p.shape_width_min && ow <= p.shape_width_max && oh >= p.shape_height_min &&
            oh <= p.shape_height_max) {
          Append(shapes_, holder);
        }
      } catch (...) {
        OutlineHolder::Release(&holder);
        throw;
      }
      OutlineHolder::Release(&holder);
      if (all_.size() >= kMaxOutlines) {
        truncated_ = true;
        break;
      }
    }
    if (truncated_) break;
  }
  if (truncated_) {
    ZAQLogDebug(u"%hs: outline bound reached at %u outlines, %u points", "OSR::RasterAnalyzer::AnalyzeRaster",
                static_cast<uint32_t>(all_.size()), static_cast<uint32_t>(points_));
  }
  if (!characters_.empty()) {
    OutlineHolder* last = characters_.data()[characters_.size() - 1];
    characters_.erase(characters_.size() - 1);
    OutlineHolder::Release(&last);
  }
  return 0;
}

int RasterAnalyzer::AnalyzeRaster(Raster* raster) {
  ReleaseLists();
  raster_ = raster;
  pixels_ = nullptr;
  points_ = 0;
  truncated_ = false;
  if (raster == nullptr) return 2;
  int16_t w = 0, h = 0;
  if (const int code = raster->GetSize(&w, &h); code != 0) return code;
  if (w < params_.image_width_min || h < params_.image_height_min) return 6;
  if (w > params_.image_width_max || h > params_.image_height_max) return 7;
  width_ = w;
  height_ = h;
  pixels_ = raster->GetData();
  try {
    visited_.clear();
    Throw(visited_.resize(uint64_t(w) * uint64_t(h) / 8 + 1, 0));
    std::fill(visited_.begin(), visited_.end(), uint8_t{0});
    return Scan();
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"%hs. Exception caught %hs(%d)", "OSR::RasterAnalyzer::AnalyzeRaster", e.name(), e.code());
    return e.code() == ZAQ_ERROR_NO_MEMORY ? 4 : 255;
  } catch (const std::exception& e) {
    ZAQLogError(u"%hs. Exception caught %hs", "OSR::RasterAnalyzer::AnalyzeRaster", e.what());
    return 4;
  } catch (...) {
    ZAQLogError(u"%hs. Exception caught", "OSR::RasterAnalyzer::AnalyzeRaster");
    return 255;
  }
}

}  // namespace OSR
