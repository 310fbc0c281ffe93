#include "plugins/imq/osr/text_analyzer.h"

#include <exception>

#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "plugins/imq/osr/merge_sort.h"

namespace OSR {

namespace {

void Throw(uint32_t code) {
  if (code != ZAQ_OK) throw ZAQErrorException(static_cast<int32_t>(code));
}

// Counts value, growing the histogram to value + extra entries when it does not fit.
void Count(Histogram& h, uint64_t value, uint64_t extra) {
  if (value >= h.size()) Throw(h.resize(value + extra, 0));
  int16_t& c = h.data()[value];
  c = static_cast<int16_t>(c + 1);
}

// The first index of the largest count over from ... size - 1; from when there is none.
uint64_t FirstMaximum(const Histogram& h, uint64_t from) {
  uint64_t best = from;
  for (uint64_t i = from; i < h.size(); ++i) {
    if (h.data()[i] > h.data()[best]) best = i;
  }
  return best;
}

int16_t At(const Histogram& h, uint64_t i) { return i < h.size() ? h.data()[i] : int16_t{0}; }

int CompareCentres(OutlineHolder* a, OutlineHolder* b) {
  const Outline& p = *a->object;
  const Outline& q = *b->object;
  if (CentreY(p) != CentreY(q)) return CentreY(p) - CentreY(q);
  const int16_t px = static_cast<int16_t>(CentreX(p)), qx = static_cast<int16_t>(CentreX(q));
  if (px != qx) return px - qx;
  return p.min_x - q.min_x;
}

struct Band {
  int top, bottom;
};

// A third of the extent's height above and below it, not above row 0.
Band BandOf(int top, int bottom) {
  const int h = (bottom - top) / 3;
  return {h < top ? top - h : 0, bottom + h};
}

Group MakeGroup(const ZAQAllocator* allocator, OutlineHolder* first) {
  Group group(allocator);
  Throw(group.push_back(first));
  return group;
}

}  // namespace

TextAnalyzer::TextAnalyzer(const ZAQAllocator* allocator)
    : working_(allocator), lines_(allocator), allocator_(ZAQResolveAllocator(allocator)) {}

TextAnalyzer::~TextAnalyzer() = default;

void TextAnalyzer::Reset() {
  lines_.clear();
  working_.clear();
  source_ = nullptr;
}

int64_t TextAnalyzer::BandIndex(int v, int mode) const {
  const OutlineHolder* const* w = working_.data();
  const int64_t n = static_cast<int64_t>(working_.size());
  if (n == 0) return -1;
  int64_t lo = 0, hi = n - 1;
  while (lo < hi - 1) {
    const int64_t mid = (lo + hi) / 2;
    if (v < CentreY(*w[mid]->object)) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  if (v < CentreY(*w[lo]->object)) return -1;
  if (CentreY(*w[hi]->object) >= v) return mode == 1 ? lo : hi;
  return -1;
}

bool TextAnalyzer::Candidates(int top, int bottom, int64_t* first, int64_t* last) const {
  const OutlineHolder* const* w = working_.data();
  const int64_t n = static_cast<int64_t>(working_.size());
  *first = CentreY(*w[0]->object) < top ? BandIndex(top, 0) : 0;
  *last = bottom < CentreY(*w[n - 1]->object) ? BandIndex(bottom, 1) : n - 1;
  return *first != -1 && *last != -1;
}

// The unplaced candidate nearest to o in the direction, the first one found on ties; null
// when there is none. -1 when a band search fails.
int TextAnalyzer::Nearest(Outline* o, bool rightwards, int top, int bottom, Outline** found,
                          OutlineHolder** holder) const {
  *found = nullptr;
  *holder = nullptr;
  const Band band = BandOf(top, bottom);
  int64_t first = 0, last = 0;
  if (!Candidates(band.top, band.bottom, &first, &last)) return 3;
  const int x = CentreX(*o);
  OutlineHolder* const* w = working_.data();
  for (int64_t i = first; i <= last; ++i) {
    Outline* c = w[i]->object;
    if ((c->flags & kPlaced) != 0) continue;
    const int cx = CentreX(*c);
    if (rightwards ? cx <= x : cx >= x) continue;
    if (*found == nullptr || (rightwards ? cx < CentreX(**found) : cx > CentreX(**found))) {
      *found = c;
      *holder = w[i];
    }
  }
  return 0;
}

int TextAnalyzer::Continue(Outline* o, Group* list, bool rightwards, int previous_top, int previous_bottom) {
  for (;;) {
    o->flags |= kPlaced;
    if (working_.size() < 2) return 0;
    int top = o->min_y, bottom = o->max_y;
    if (previous_top != -1 && previous_top < top) top = previous_top;
    if (previous_bottom > bottom) bottom = previous_bottom;
    Outline* next = nullptr;
    OutlineHolder* holder = nullptr;
    if (const int code = Nearest(o, rightwards, top, bottom, &next, &holder); code != 0) return code;
    if (next == nullptr) return 0;
    Throw(list->push_back(holder));
    previous_top = o->min_y;
    previous_bottom = o->max_y;
    o = next;
  }
}

int TextAnalyzer::BuildLines(const OutlineList* characters) {
  if (characters == nullptr) return 1;
  source_ = characters;
  for (OutlineHolder* holder : *characters) {
    if (working_.push_back(holder) != ZAQ_OK) return 4;
  }
  if (MergeSort(allocator_, working_.data(), working_.size(), CompareCentres) != ZAQ_OK) return 4;
  try {
    return Build(*characters);
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"%hs. ZAQErrorException:%hs(%d)", "OSR::TextAnalyzer::BuildLines", e.name(), e.code());
  } catch (const std::exception& e) {
    ZAQLogError(u"%hs. std exception:%hs", "OSR::TextAnalyzer::BuildLines", e.what());
  }
  return 4;
}

int TextAnalyzer::Build(const OutlineList& characters) {
  // Chains, in the order of the outlines that start them.
  GroupList chains(allocator_);
  for (OutlineHolder* start : characters) {
    Outline* c = start->object;
    if ((c->flags & kPlaced) != 0) continue;
    c->flags |= kPlaced;
    Group left(allocator_), right(allocator_);
    if (working_.size() >= 2) {
      Outline* first = nullptr;
      OutlineHolder* holder = nullptr;
      if (const int code = Nearest(c, false, c->min_y, c->max_y, &first, &holder); code != 0) return code;
      if (first != nullptr) {
        Throw(left.push_back(holder));
        if (const int code = Continue(first, &left, false, c->min_y, c->max_y); code != 0) return code;
      }
      if (const int code = Continue(c, &right, true, -1, -1); code != 0) return code;
    }
    Group chain(allocator_);
    Throw(chain.reserve(left.size() + 1 + right.size()));
    for (uint64_t i = left.size(); i > 0; --i) Throw(chain.push_back(left.data()[i - 1]));
    Throw(chain.push_back(start));
    for (OutlineHolder* h : right) Throw(chain.push_back(h));
    Throw(chains.push_back(std::move(chain)));
  }

  // Fixed pitch: the centres of all chains, counted per column, fall on a regular grid.
  bool fixed_pitch = false;
  int64_t pitch = 0;
  if (chains.size() > 1) {
    Histogram x(allocator_);
    for (const Group& chain : chains) {
      for (OutlineHolder* h : chain) Count(x, static_cast<uint64_t>(CentreX(*h->object)), 100);
    }
    int16_t* xs = x.data();
    for (uint64_t i = 1; i + 2 < x.size(); ++i) {
      if (xs[i - 1] == 0 && xs[i] != 0 && xs[i + 1] != 0 && xs[i + 2] == 0) {
        xs[i] = static_cast<int16_t>(xs[i] + xs[i + 1]);
        xs[i + 1] = 0;
      }
    }
    for (uint64_t k = 0; k < x.size(); ++k) xs[k] = static_cast<int16_t>(xs[k] / 3);
    Histogram d(allocator_);
    int64_t spacings = 0;
    int64_t previous = -1;
    for (uint64_t k = 0; k < x.size(); ++k) {
      if (xs[k] == 0) continue;
      if (previous >= 0) {
        Count(d, static_cast<uint64_t>(((static_cast<int64_t>(k) - previous) / 2) * 2), 10);
        ++spacings;
      }
      previous = static_cast<int64_t>(k);
    }
    if (spacings >= 20 && d.size() > 5) {
      const uint64_t m = FirstMaximum(d, 5);
      const int16_t* ds = d.data();
      if (ds[m] != 0) {
        int64_t s = ds[m];
        if (m > 5) s += ds[m - 1];
        if (m + 1 < d.size()) s += ds[m + 1];
        int64_t c = static_cast<int64_t>(m);
        if (m + 1 < d.size() && 2 * ds[m + 1] >= ds[m]) c += 1;
        if (s * 100 / spacings >= 40) {
          fixed_pitch = true;
          pitch = c + 1;
        }
      }
    }
  }

  // Otherwise the most common gap between neighbours of a chain, over all chains.
  int64_t common = 0;
  if (!fixed_pitch) {
    Histogram g(allocator_);
    for (const Group& chain : chains) {
      for (uint64_t i = 1; i < chain.size(); ++i) {
        Count(g, static_cast<uint64_t>(Gap(*chain.data()[i - 1]->object, *chain.data()[i]->object)), 10);
      }
    }
    const uint64_t m = FirstMaximum(g, 0);
    common = m == 0 ? 2 : 2 * static_cast<int64_t>(m);
  }

  const int64_t line_break = static_cast<int16_t>(params_.LineBreakFactor);
  for (const Group& chain : chains) {
    int64_t e = pitch;
    if (!fixed_pitch) {
      Histogram h(allocator_);
      int64_t heights = 0;
      for (uint64_t i = 0; i < chain.size(); ++i) {
        heights += Height(*chain.data()[i]->object);
        if (i > 0) Count(h, static_cast<uint64_t>(Gap(*chain.data()[i - 1]->object, *chain.data()[i]->object)), 10);
      }
      const uint64_t mode = FirstMaximum(h, 0);
      uint64_t k = mode + 1;
      while (k < h.size() && 2 * h.data()[k] >= At(h, mode)) ++k;
      const int64_t next = static_cast<int64_t>(k) + 1;
      const int64_t mean_height = heights / static_cast<int64_t>(chain.size());
      e = next < 3 * common && next < mean_height ? next : common;
      if (e == 0) e = 2;
    }
    if (e == 0) return 3;
    auto new_line = [&] {
      TextLine line(allocator_);
      line.threshold = e;
      Throw(lines_.push_back(std::move(line)));
    };
    new_line();
    for (uint64_t i = 0; i < chain.size(); ++i) {
      OutlineHolder* holder = chain.data()[i];
      bool joins = false;
      if (i > 0) {
        const Outline& previous = *chain.data()[i - 1]->object;
        const int64_t u = Gap(previous, *holder->object);
        if (u >= line_break * e) {
          new_line();
        } else if (u < e) {
          joins = Height(previous) <= 3 * Height(*holder->object);
        }
      }
      GroupList& groups = lines_.data()[lines_.size() - 1].groups;
      if (joins) {
        Throw(groups.data()[groups.size() - 1].push_back(holder));
      } else {
        Throw(groups.push_back(MakeGroup(allocator_, holder)));
      }
    }
  }

  // Words, lines and pages of plausible size.
  for (uint64_t li = lines_.size(); li > 0; --li) {
    GroupList& groups = lines_.data()[li - 1].groups;
    for (uint64_t gi = groups.size(); gi > 0; --gi) {
      const uint64_t size = groups.data()[gi - 1].size();
      if (size < params_.MinGroupSize || size > params_.MaxGroupSize) groups.erase(gi - 1);
    }
    if (groups.size() < params_.MinGroupsPerLine) lines_.erase(li - 1);
  }
  if (lines_.size() < params_.MinLines) lines_.clear();
  uint64_t good = 0;
  for (const TextLine& line : lines_) {
    uint64_t good_groups = 0;
    for (const Group& group : line.groups) good_groups += group.size() >= params_.MinGoodGroupSize ? 1 : 0;
    good += good_groups >= params_.MinGoodGroupsPerLine ? 1 : 0;
  }
  if (good < params_.MinGoodLines) lines_.clear();
  return 0;
}

}  // namespace OSR
