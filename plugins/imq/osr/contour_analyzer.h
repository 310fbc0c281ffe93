// The description of one traced outline as a cyclic list of straight pieces, corners rounded
// to 15 degrees and arcs, rotated to a canonical start so that the same shape gives the same
// list wherever its trace began.
#pragma once

#include <cstdint>

#include "plugins/imq/osr/raster_analyzer.h"
#include "plugins/imq/osr/segment.h"
#include "zaq/allocator.h"

namespace OSR {

struct SmoothPoint {
  double x;
  double y;
};
static_assert(jusk::array<SmoothPoint>::kInlineCapacity == 16);

// The point list after the seven-point smoothing over the closed outline.
class SmoothedOutline {
 public:
  // Throws ZAQErrorException when memory is short.
  SmoothedOutline(const ZAQAllocator* allocator, const Outline& outline);

  uint64_t size() const { return n_; }
  // Cyclic index: any integer maps onto 0 ... n - 1.
  uint64_t Index(int64_t i) const;
  uint64_t Span(uint64_t start, uint64_t end) const;
  const SmoothPoint& Point(int64_t i) const { return points_.data()[Index(i)]; }
  // Whether the points from a up to b - 1 lie close to one line.
  bool Straight(int64_t a, int64_t b) const;

 private:
  jusk::array<SmoothPoint> points_;
  uint64_t n_;
};

// Squared distance of t from the line through a and b; not a number when a and b coincide.
double LineDistance2(const SmoothPoint& t, const SmoothPoint& a, const SmoothPoint& b);
// 15 x the nearest integer of angle / 15, halves away from zero.
int32_t RoundCornerAngle(double angle);

// 0; 4 when a ZAQErrorException or a standard exception ended the analysis, 255 for any other
// failure (the list's contents are then undefined). The list is cleared first; an empty list
// is a valid result.
int AnalyzeContour(const ZAQAllocator* allocator, const Outline* outline, SegmentList* segments);

// Rotates a list of at least two segments so that it starts at its smallest rotation.
void RotateCanonically(SegmentList& segments);

}  // namespace OSR
