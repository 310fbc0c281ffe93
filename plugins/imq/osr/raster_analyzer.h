// Tracing the outlines of the dark-on-light and light-on-dark shapes of a filtered raster
// along the cracks between pixels, sorted by size into the lists that text lines and shape
// signatures read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/containers/array.h"
#include "foundation/containers/shared_holder.h"
#include "plugins/imq/osr/raster.h"
#include "zaq/allocator.h"

namespace OSR {

struct OutlinePoint {
  int16_t x;
  int16_t y;
  bool operator==(const OutlinePoint&) const = default;
};

struct Outline {
  explicit Outline(const ZAQAllocator* allocator) : points(allocator), allocator(allocator) {}

  int16_t min_x = 0, max_x = 0, min_y = 0, max_y = 0;  // inclusive pixel coordinates
  // Of every point appended, also the closing duplicate that the list drops.
  int64_t sum_x = 0, sum_y = 0;
  jusk::array<OutlinePoint> points;
  const ZAQAllocator* allocator;
  uint32_t flags = 0;  // bit 0: placed in a text line
  char label = '?';
  int32_t turn = 0;  // degrees turned while tracing

  int16_t width() const { return static_cast<int16_t>(max_x - min_x + 1); }
  int16_t height() const { return static_cast<int16_t>(max_y - min_y + 1); }
};

static_assert(jusk::array<OutlinePoint>::kInlineCapacity == 64);

using OutlineHolder = jusk::SharedHolder<Outline>;
using OutlineList = jusk::array<OutlineHolder*>;

// The size bounds of the lists and the tracing's thresholds; the leading fields of the
// expert's parameter block have this layout.
struct AnalyzerParams {
  int16_t char_width_min = 1, char_width_max = 90;
  int16_t char_height_min = 5, char_height_max = 40;
  int16_t image_width_min = 5, image_width_max = 1500;
  int16_t image_height_min = 5, image_height_max = 1500;
  int16_t outer_width_min = 5, outer_width_max = 600;
  int16_t outer_height_min = 5, outer_height_max = 600;
  int16_t shape_width_min = 5, shape_width_max = 600;
  int16_t shape_height_min = 5, shape_height_max = 600;
  int32_t EdgeThreshold = 50;
  int32_t MaxAreaPercent = 80;
};
static_assert(sizeof(AnalyzerParams) == 40 && offsetof(AnalyzerParams, EdgeThreshold) == 32);

// Bounds of one raster's analysis: a textured image (a checkerboard of single pixels) would
// otherwise make an outline of every cell. The scan stops, keeping what it found, when the
// kept outlines reach kMaxOutlines or their points kMaxOutlinePoints.
constexpr uint64_t kMaxOutlines = 8192;
constexpr uint64_t kMaxOutlinePoints = uint64_t{1} << 22;

// Pixel classes of a seed.
enum SeedType { kNoSeed = 0, kDarkShape = 1, kLightShape = 2 };

class RasterAnalyzer {
 public:
  explicit RasterAnalyzer(const ZAQAllocator* allocator);
  virtual ~RasterAnalyzer();
  RasterAnalyzer(const RasterAnalyzer&) = delete;
  RasterAnalyzer& operator=(const RasterAnalyzer&) = delete;

  // 0; the raster's GetSize error; 6 smaller than the image bounds, 7 larger; 4 no memory;
  // 3 a trace that did not close; 255 another failure. The lists then hold this raster's
  // outlines (what was added before a failure or before a bound was reached).
  int AnalyzeRaster(Raster* raster);

  const OutlineList& characters() const { return characters_; }
  OutlineList& outer_shapes() { return outer_shapes_; }
  const OutlineList& shapes() const { return shapes_; }
  const OutlineList& all_outlines() const { return all_; }
  const AnalyzerParams& params() const { return params_; }
  // Whether the last scan stopped at kMaxOutlines or kMaxOutlinePoints.
  bool truncated() const { return truncated_; }

 private:
  void ReleaseLists();
  int Scan();
  int Trace(int x0, int y0, SeedType type, Outline* outline);
  SeedType Classify(int x, int y);
  int Value(int x, int y);
  bool Visited(int x, int y) const;
  void MarkVisited(int x, int y);
  void Append(OutlineList& list, OutlineHolder* holder);

  OutlineList characters_;
  OutlineList outer_shapes_;
  OutlineList shapes_;
  OutlineList all_;
  int16_t width_ = 0;
  int16_t height_ = 0;
  jusk::array<uint8_t> visited_;
  Raster* raster_ = nullptr;
  AnalyzerParams params_;
  const ZAQAllocator* allocator_;
  const uint8_t* pixels_ = nullptr;  // the raster's own buffer when it has one
  uint64_t points_ = 0;              // points of the kept outlines
  bool truncated_ = false;
};

}  // namespace OSR
