#include "plugins/imq/osr/contour_analyzer.h"

#include <cmath>
#include <exception>
#include <utility>

#include "foundation/core/errors.h"
#include "foundation/core/log.h"

namespace OSR {

namespace {

constexpr double kPi = 3.141592653589793;
// Differences of angles wrap a little short of pi.
constexpr double kWrapBound = 3.141592653489793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kTiny = 1e-10;
constexpr double kRunLimit = 0.17453292519943295;  // 10 degrees

void Throw(uint32_t code) {
  if (code != ZAQ_OK) throw ZAQErrorException(static_cast<int32_t>(code));
}

double Wrap(double v) {
  if (v > kWrapBound) return v - kTwoPi;
  if (v <= -kWrapBound) return v + kTwoPi;
  return v;
}

double ZeroIfTiny(double v) { return std::fabs(v) < kTiny ? 0.0 : v; }

struct Run {
  uint64_t start;
  uint64_t end;
  uint64_t step;
};

segment_info MakeSegment(int32_t type, uint64_t start, uint64_t end, int64_t length) {
  segment_info s;
  s.type = type;
  s.start = start;
  s.end = end;
  s.length = static_cast<int32_t>(length);
  return s;
}

class ContourAnalysis {
 public:
  ContourAnalysis(const ZAQAllocator* allocator, const Outline& outline, SegmentList& segments)
      : allocator_(allocator), outline_(allocator, outline), angles_(allocator), segments_(segments) {}

  void Describe() {
    n_ = outline_.size();
    if (n_ == 0) return;
    ComputeAngles();
    FindStraightPieces();
    FillGaps();
    if (segments_.size() >= 2) Bends();
    if (segments_.size() > 1) Corners();
    if (segments_.size() > 1) MergeStraight();
    if (segments_.size() >= 2) RotateCanonically(segments_);
  }

 private:
  uint64_t Index(int64_t i) const { return outline_.Index(i); }
  uint64_t Span(uint64_t a, uint64_t b) const { return outline_.Span(a, b); }
  double Angle(int64_t i) const { return angles_.data()[Index(i)]; }
  segment_info& At(uint64_t i) { return segments_.data()[i]; }

  // With y growing downwards, angles grow along a clockwise outline.
  void ComputeAngles() {
    Throw(angles_.resize(n_, 0.0));
    double* angle = angles_.data();
    angle[0] = 0;
    for (uint64_t i = 1; i < n_; ++i) {
      const SmoothPoint& next = outline_.Point(int64_t(i) + 1);
      const SmoothPoint& prev = outline_.Point(int64_t(i) - 1);
      const double dx = ZeroIfTiny(Wrap(next.x - prev.x) / 2);
      const double dy = ZeroIfTiny(Wrap(next.y - prev.y) / 2);
      double a;
      if (dx != 0) {
        a = std::atan(dy / dx);
      } else {
        a = dy > 0 ? kPi / 2 : -kPi / 2;
      }
      if (dx < 0) a += kPi;
      if (a > kWrapBound) a -= 2 * kPi;
      angle[i] = a;
    }
  }

  // Stretches of samples k apart whose turning stays within the limit, appended to out at
  // position at (in their order).
  uint64_t FindRuns(uint64_t s, uint64_t m, uint64_t k, jusk::array<Run>& out, uint64_t at) {
    const uint64_t count = (m + k - 1) / k;
    uint64_t f = 0, added = 0;
    for (uint64_t j = 0; j <= count; ++j) {
      if (j < count) {
        const int64_t base = int64_t(s);
        const double c = Wrap(Angle(base + int64_t((j + 1) * k)) - Angle(base + int64_t(j * k) - int64_t(k))) / 2;
        if (std::fabs(c) <= kRunLimit) continue;
      }
      if (j > f && j - f > 1) {
        Throw(out.insert(at + added, Run{Index(int64_t(s + f * k)), Index(int64_t(s + j * k)), k}));
        ++added;
      }
      f = j + 1;
    }
    return added;
  }

  void FindStraightPieces() {
    jusk::array<Run> runs(allocator_);
    FindRuns(0, n_, 1, runs, 0);
    jusk::array<Run> candidates(allocator_);
    for (uint64_t r = 0; r < runs.size(); ++r) {
      const Run run = runs.data()[r];
      const uint64_t span = Span(run.start, run.end);
      if (outline_.Straight(int64_t(run.start), int64_t(run.end))) {
        Throw(candidates.push_back(run));
      } else if (5 * run.step < span) {
        FindRuns(run.start, span, 2 * run.step, runs, r + 1);
      }
    }
    const uint64_t count = candidates.size();
    for (int pass = 0; pass < 2; ++pass) {
      for (uint64_t i = 0; i < count; ++i) {
        Run q = candidates.data()[i];
        const Run& successor = candidates.data()[(i + 1) % count];
        const Run& predecessor = candidates.data()[(i + count - 1) % count];
        if (!outline_.Straight(int64_t(q.start), int64_t(q.end) - 1)) continue;
        const SmoothPoint a = outline_.Point(int64_t(q.start));
        const SmoothPoint b = outline_.Point(int64_t(q.end) - 1);
        const uint64_t length = Span(q.start, q.end);
        const uint64_t start0 = q.start, end0 = q.end;
        while (LineDistance2(outline_.Point(int64_t(q.end)), a, b) < 0.25 && Span(end0, q.end) < length &&
               q.end != Index(int64_t(successor.start))) {
          q.end = Index(int64_t(q.end) + 1);
        }
        while (LineDistance2(outline_.Point(int64_t(q.start) - 1), a, b) < 0.25 && Span(q.start, start0) < length &&
               q.start != Index(int64_t(predecessor.end))) {
          q.start = Index(int64_t(q.start) - 1);
        }
        candidates.data()[i] = q;
      }
    }
    for (const Run& q : candidates) {
      const uint64_t span = Span(q.start, q.end);
      if (span >= 2) Throw(segments_.push_back(MakeSegment(kSegmentStraight, q.start, q.end, int64_t(span))));
    }
  }

  // The stretch from a to b as arcs split where the turning changes sign, or one straight
  // piece when no arc is long enough; inserted into the list at position at. Returns how many.
  uint64_t Arcs(uint64_t a, uint64_t b, uint64_t at) {
    a = Index(int64_t(a));
    b = Index(int64_t(b));
    if (a >= b) b += n_;
    const uint64_t m = b - a;
    jusk::array<double> q(allocator_);
    Throw(q.resize(m, 0.0));
    for (uint64_t k = 0; k < m; ++k) {
      q.data()[k] = Wrap(Angle(int64_t(a + k + 1)) - Angle(int64_t(a + k) - 1)) / 2;
    }
    const uint64_t end = Index(int64_t(b));
    if (m < 12) {
      double sum = 0;
      for (uint64_t k = 0; k < m; ++k) sum += q.data()[k];
      const double mean = ZeroIfTiny(sum / double(m));
      Throw(segments_.insert(at, MakeSegment(mean < 0 ? kSegmentArcNegative : kSegmentArcPositive, a, end,
                                             int64_t(m))));
      return 1;
    }
    const uint64_t count = m - 10;
    jusk::array<double> w(allocator_);
    Throw(w.resize(count, 0.0));
    for (uint64_t i = 5; i + 6 <= m; ++i) {
      double sum = 0;
      for (uint64_t k = i - 5; k <= i + 5; ++k) sum += q.data()[k];
      w.data()[i - 5] = ZeroIfTiny(sum);
    }
    uint64_t g = 0, emitted = 0;
    double h = w.data()[0];
    for (uint64_t j = 1; j <= count; ++j) {
      if (j < count) {
        const double product = h * w.data()[j];
        if (!(product < 0 && std::fabs(product) >= kTiny)) {
          h = w.data()[j];
          continue;
        }
      }
      if (j - g >= 3) {
        const uint64_t s = Index(int64_t(a + g + 5)), e = Index(int64_t(a + j + 5));
        Throw(segments_.insert(at + emitted, MakeSegment(h < 0 ? kSegmentArcNegative : kSegmentArcPositive, s, e,
                                                         int64_t(Span(s, e)))));
        ++emitted;
      }
      g = j;
      if (j < count) h = w.data()[j];
    }
    if (emitted == 0) {
      Throw(segments_.insert(at, MakeSegment(kSegmentStraight, a, end, int64_t(Span(a, end)))));
      return 1;
    }
    At(at).start = a;
    At(at + emitted - 1).end = end;
    return emitted;
  }

  void FillGaps() {
    if (segments_.empty() || At(0).start != At(segments_.size() - 1).end) {
      const uint64_t c = segments_.empty() ? 0 : At(segments_.size() - 1).end;
      const uint64_t d = segments_.empty() ? 0 : At(0).start;
      if (Span(c, d) > 3 || Index(int64_t(c)) == Index(int64_t(d))) Arcs(c, d, 0);
    }
    for (uint64_t p = 1; p < segments_.size();) {
      const uint64_t end = At(p - 1).end, start = At(p).start;
      if (Span(end, start) > 3) {
        p += Arcs(end, start, p);
      } else {
        ++p;
      }
    }
  }

  // The signed angle in degrees between two straight pieces; not a number for a piece
  // whose ends coincide.
  double Turn(const segment_info& first, const segment_info& second) const {
    const SmoothPoint& a0 = outline_.Point(int64_t(first.start));
    const SmoothPoint& a1 = outline_.Point(int64_t(first.end) - 1);
    const SmoothPoint& b0 = outline_.Point(int64_t(second.start));
    const SmoothPoint& b1 = outline_.Point(int64_t(second.end) - 1);
    const double d1x = a1.x - a0.x, d1y = a1.y - a0.y;
    const double d2x = b1.x - b0.x, d2y = b1.y - b0.y;
    double cosine = (d1x * d2x + d1y * d2y) / std::sqrt((d2x * d2x + d2y * d2y) * (d1x * d1x + d1y * d1y));
    if (cosine > 1) cosine = 1;
    if (cosine < -1) cosine = -1;
    double theta = std::acos(cosine) * 180 / 3.141592653589793;
    const double cross = d2y * d1x - d1y * d2x;
    if (cross < 0 && std::fabs(cross) >= kTiny) theta = -theta;
    return theta;
  }

  void Bends() {
    const uint64_t count = segments_.size();
    const uint64_t fifth = n_ / 5;
    SegmentList copy(segments_);
    // Arcs inserted so far: original segment k sits at k + inserted in the copy.
    uint64_t inserted = 0;
    for (uint64_t p = 1; p <= count; ++p) {
      const segment_info& before = At(p - 1);
      const segment_info& current = At(p % count);
      if (before.type != kSegmentStraight || current.type != kSegmentStraight) continue;
      const double theta = Turn(before, current);
      if (!(std::fabs(theta) < 20)) continue;
      if (!(int64_t{current.length} < int64_t(fifth) || int64_t{before.length} < int64_t(fifth))) continue;
      if (outline_.Straight(int64_t(before.start), int64_t(current.end))) continue;
      const uint64_t u = Index(int64_t(before.start + Span(before.start, before.end) / 2));
      const uint64_t v = Index(int64_t(current.start + Span(current.start, current.end) / 2));
      const uint64_t before_at = p - 1 + inserted;
      const uint64_t current_at = p < count ? p + inserted : 0;
      copy.data()[before_at].end = u;
      copy.data()[current_at].start = v;
      const int32_t type = std::fabs(theta) >= 1e-5 && theta > 0 ? kSegmentArcNegative : kSegmentArcPositive;
      Throw(copy.insert(before_at + 1, MakeSegment(type, u, v, int64_t(Span(u, v)))));
      ++inserted;
    }
    segments_ = std::move(copy);
    for (uint64_t i = 0; i < segments_.size() && segments_.size() >= 2;) {
      const uint64_t next = (i + 1) % segments_.size();
      segment_info& s = At(i);
      const segment_info& t = At(next);
      const bool arcs = (s.type == kSegmentArcNegative || s.type == kSegmentArcPositive) && s.type == t.type;
      if (arcs) {
        s.end = t.end;
        s.length = static_cast<int32_t>(Span(s.start, s.end));
        Throw(segments_.erase(next));
        if (next < i) --i;
      } else if (s.type == kSegmentStraight && Span(s.start, s.end) <= 1) {
        Throw(segments_.erase(i));
      } else {
        ++i;
      }
    }
  }

  void Corners() {
    for (uint64_t i = 0; i < segments_.size();) {
      const uint64_t j = (i + 1) % segments_.size();
      if (At(i).type != kSegmentStraight || At(j).type != kSegmentStraight) {
        ++i;
        continue;
      }
      const double theta = Turn(At(i), At(j));
      segment_info corner = MakeSegment(kSegmentCorner, At(i).end, At(j).start, 0);
      corner.angle = RoundCornerAngle(theta);
      corner.exact_angle = std::isnan(theta) ? 0.0 : theta;
      Throw(segments_.insert(i + 1, corner));
      i += 2;
    }
  }

  void MergeStraight() {
    for (uint64_t j = 0; j < segments_.size() && segments_.size() >= 2;) {
      const uint64_t next = (j + 1) % segments_.size();
      segment_info& s = At(j);
      const segment_info& t = At(next);
      if (s.type == kSegmentStraight && t.type == kSegmentStraight) {
        s.end = t.end;
        s.length = static_cast<int32_t>(Span(s.start, s.end));
        Throw(segments_.erase(next));
        if (next < j) --j;
      } else {
        ++j;
      }
    }
    for (uint64_t j = 0; j < segments_.size();) {
      if (At(j).type == kSegmentStraight && At(j).start == At(j).end) {
        Throw(segments_.erase(j));
      } else {
        ++j;
      }
    }
  }

  const ZAQAllocator* allocator_;
  SmoothedOutline outline_;
  jusk::array<double> angles_;
  SegmentList& segments_;
  uint64_t n_ = 0;
};

// Corners sort before everything, by angle; the other types by their number.
int CompareSegments(const segment_info& a, const segment_info& b) {
  const bool ca = a.type == kSegmentCorner, cb = b.type == kSegmentCorner;
  if (ca && cb) return a.angle < b.angle ? -1 : (a.angle > b.angle ? 1 : 0);
  if (ca) return -1;
  if (cb) return 1;
  return a.type < b.type ? -1 : (a.type > b.type ? 1 : 0);
}

}  // namespace

SmoothedOutline::SmoothedOutline(const ZAQAllocator* allocator, const Outline& outline)
    : points_(allocator), n_(outline.points.size()) {
  Throw(points_.resize(n_, SmoothPoint{0, 0}));
  const OutlinePoint* p = outline.points.data();
  auto at = [&](int64_t i) -> const OutlinePoint& { return p[Index(i)]; };
  for (uint64_t k = 0; k < n_; ++k) {
    const int64_t i = int64_t(k);
    // Savitzky-Golay over seven points of the closed outline.
    const double x = 7.0 * at(i).x + 6.0 * (double(at(i - 1).x) + at(i + 1).x) +
                     3.0 * (double(at(i - 2).x) + at(i + 2).x) - 2.0 * (double(at(i - 3).x) + at(i + 3).x);
    const double y = 7.0 * at(i).y + 6.0 * (double(at(i - 1).y) + at(i + 1).y) +
                     3.0 * (double(at(i - 2).y) + at(i + 2).y) - 2.0 * (double(at(i - 3).y) + at(i + 3).y);
    points_.data()[k] = SmoothPoint{x / 21, y / 21};
  }
}

uint64_t SmoothedOutline::Index(int64_t i) const {
  if (n_ == 0) return 0;
  const int64_t n = int64_t(n_);
  const int64_t r = i % n;
  return uint64_t(r < 0 ? r + n : r);
}

uint64_t SmoothedOutline::Span(uint64_t start, uint64_t end) const {
  if (n_ == 0) return 0;
  const int64_t d = int64_t(end % n_) - int64_t(start % n_);
  return uint64_t(d < 0 ? d + int64_t(n_) : d);
}

double LineDistance2(const SmoothPoint& t, const SmoothPoint& a, const SmoothPoint& b) {
  const double tx = t.x - a.x, ty = t.y - a.y;
  const double bx = b.x - a.x, by = b.y - a.y;
  const double dot = tx * bx + ty * by;
  return (tx * tx + ty * ty) - (dot * dot) / (bx * bx + by * by);
}

bool SmoothedOutline::Straight(int64_t a, int64_t b) const {
  const uint64_t c = Span(Index(a), Index(b));
  if (c == 2) return true;
  if (c < 2) return false;
  const double tolerance = (0.05 * double(c) + 0.4) * (0.05 * double(c) + 0.4);
  const SmoothPoint& from = Point(a);
  const SmoothPoint& to = Point(b - 1);
  auto near = [&](uint64_t offset) {
    // A not-a-number distance (coinciding ends) never rejects.
    return !(LineDistance2(Point(a + int64_t(offset)), from, to) > tolerance);
  };
  if (!near(c / 2)) return false;
  if (c < 10) return true;
  if (!near(c / 4) || !near(3 * c / 4)) return false;
  if (c < 20) return true;
  return near(c / 8) && near(7 * c / 8) && near(3 * c / 8) && near(5 * c / 8);
}

int32_t RoundCornerAngle(double angle) {
  if (!(std::fabs(angle) <= 1e6)) return 0;
  return 15 * static_cast<int32_t>(std::round(angle / 15));
}

void RotateCanonically(SegmentList& segments) {
  const uint64_t n = segments.size();
  if (n < 2) return;
  const segment_info* s = segments.data();
  uint64_t best = 0;
  for (uint64_t r = 1; r < n; ++r) {
    for (uint64_t k = 0; k < n; ++k) {
      const int c = CompareSegments(s[(r + k) % n], s[(best + k) % n]);
      if (c < 0) {
        best = r;
        break;
      }
      if (c > 0) break;
    }
  }
  if (best == 0) return;
  SegmentList rotated(segments.allocator());
  Throw(rotated.reserve(n));
  for (uint64_t k = 0; k < n; ++k) Throw(rotated.push_back(s[(best + k) % n]));
  segments = std::move(rotated);
}

int AnalyzeContour(const ZAQAllocator* allocator, const Outline* outline, SegmentList* segments) {
  if (segments == nullptr) return 4;
  try {
    segments->clear();
    if (outline == nullptr) return 0;
    ContourAnalysis analysis(ZAQResolveAllocator(allocator), *outline, *segments);
    analysis.Describe();
    return 0;
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"%hs. Exception caught. %hs(%d)", "AnalyzeContour", e.name(), e.code());
    return 4;
  } catch (const std::exception& e) {
    ZAQLogError(u"%hs. Exception caught. %hs", "AnalyzeContour", e.what());
    return 4;
  } catch (...) {
    ZAQLogError(u"Exception caught");
    return 255;
  }
}

}  // namespace OSR
