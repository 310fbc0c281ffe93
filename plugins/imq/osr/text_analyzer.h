// Whether the character-sized outlines of a raster are laid out like text: outlines that
// overlap vertically are chained left to right, the spacing between characters is estimated
// (the most common gap, or a fixed pitch), chains are split into lines and words (groups) at
// large gaps, and only words, lines and pages of plausible size are kept.
#pragma once

#include <cstdint>

#include "foundation/containers/array.h"
#include "plugins/imq/osr/raster_analyzer.h"
#include "zaq/allocator.h"

namespace OSR {

// Outlines of one word, left to right. The holders belong to the character list.
using Group = jusk::array<OutlineHolder*>;
static_assert(Group::kInlineCapacity == 32);
using GroupList = jusk::array<Group, Group&, jusk::ResizeTraits<8>>;

struct TextLine {
  explicit TextLine(const ZAQAllocator* allocator) : groups(allocator) {}
  GroupList groups;
  int64_t threshold = 0;  // the gap threshold the line was built with
};
using LineList = jusk::array<TextLine, TextLine&, jusk::ResizeTraits<8>>;

struct TextParams {
  uint64_t MinGroupSize = 3;
  uint64_t MaxGroupSize = 17;
  uint64_t MinGroupsPerLine = 2;
  uint64_t MinLines = 3;
  uint64_t LineBreakFactor = 10;  // only its low 16 bits count, as a signed value
  uint64_t MinGoodGroupSize = 2;
  uint64_t MinGoodGroupsPerLine = 3;
  uint64_t MinGoodLines = 3;
};

// Signed 16-bit counters, zero-filled as they grow.
using Histogram = jusk::array<int16_t>;
static_assert(Histogram::kInlineCapacity == 128);

// Integer measures of an outline's bounding box.
inline int CentreX(const Outline& o) { return (o.min_x + o.max_x) / 2; }
inline int CentreY(const Outline& o) { return (o.min_y + o.max_y) / 2; }
inline int Height(const Outline& o) { return o.max_y - o.min_y + 1; }
// The gap between a left and a right outline, 0 when they overlap.
inline int Gap(const Outline& left, const Outline& right) {
  const int gap = right.min_x - left.max_x;
  return gap < 0 ? 0 : gap;
}

constexpr uint32_t kPlaced = 1;  // outline flag: put into a chain

class TextAnalyzer {
 public:
  explicit TextAnalyzer(const ZAQAllocator* allocator);
  virtual ~TextAnalyzer();
  TextAnalyzer(const TextAnalyzer&) = delete;
  TextAnalyzer& operator=(const TextAnalyzer&) = delete;

  // 0; 1 without a list; 3 when a band search fails or a chain gets a gap threshold of 0;
  // 4 on no memory. The lines then hold what was kept (or built before a failure). A second
  // run adds to the first one's results: call Reset between rasters.
  int BuildLines(const OutlineList* characters);
  // Forgets the lines and the working list (their outlines may be gone).
  void Reset();

  const LineList& lines() const { return lines_; }
  TextParams& params() { return params_; }
  const TextParams& params() const { return params_; }
  // The working list, sorted by centre y.
  const OutlineList& working() const { return working_; }

  // Over the sorted working list: see the band search of the line building.
  int64_t BandIndex(int v, int mode) const;

 private:
  int Build(const OutlineList& characters);
  // The candidates of a band as [*first, *last]; false when a band search fails.
  bool Candidates(int top, int bottom, int64_t* first, int64_t* last) const;
  // Chains from o in one direction into list; 3 when a band search fails.
  int Continue(Outline* o, Group* list, bool rightwards, int previous_top, int previous_bottom);
  int Nearest(Outline* o, bool rightwards, int top, int bottom, Outline** found, OutlineHolder** holder) const;

  const OutlineList* source_ = nullptr;
  OutlineList working_;
  LineList lines_;
  TextParams params_;
  const ZAQAllocator* allocator_;
};

}  // namespace OSR
