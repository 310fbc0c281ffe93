#include "plugins/imq/osr/expert.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

#include "foundation/codec/byte_order.h"
#include "foundation/core/errors.h"
#include "foundation/core/memory.h"
#include "foundation/platform/clock.h"
#include "plugins/imq/osr/contour_analyzer.h"
#include "plugins/imq/osr/merge_sort.h"
#include "plugins/imq/osr/segment.h"

namespace OSR {

namespace {

constexpr double kEpsilon = 1e-10;
constexpr uint32_t kMaxSignature10Digits = 396;
constexpr int kNibbleBytes = 12;

int32_t Area(const Outline& o) { return int32_t{o.width()} * int32_t{o.height()}; }

// The area as the coverage counts it: cut to 16 bits, summed in 32.
uint32_t Area16(const Outline& o) { return static_cast<uint32_t>(int32_t{static_cast<int16_t>(Area(o))}); }

uint32_t PointCount(const Outline& o) { return static_cast<uint32_t>(o.points.size()); }

void AppendLittleEndian(jusk::array<uint8_t>& bytes, uint32_t value) {
  uint8_t le[4];
  zaq::WriteLE32(le, value);
  const uint32_t code = bytes.append(le, 4);
  if (code != ZAQ_OK) throw ZAQErrorException(static_cast<int32_t>(code));
}

void AppendSegments(jusk::array<uint8_t>& bytes, const SegmentList& segments) {
  AppendLittleEndian(bytes, static_cast<uint32_t>(segments.size()));
  for (const segment_info& s : segments) {
    const uint8_t byte = s.ToByte();
    const uint32_t code = bytes.append(&byte, 1);
    if (code != ZAQ_OK) throw ZAQErrorException(static_cast<int32_t>(code));
  }
}

struct ShapeEntry {
  OutlineHolder* holder;
  double x, y;
  uint32_t count;
};

// Equal distances (or equal barycentric coordinates) fall back on the point counts.
int ByPointCount(const ShapeEntry& p, const ShapeEntry& q) {
  return p.count == q.count ? 0 : static_cast<int32_t>(p.count - q.count);
}

// Whether some other outer shape strictly encloses shape i's box and i fills more than
// limit percent of it. Only shapes whose left edge lies in the window that such an encloser
// needs are tried (by_left: indices ordered by their left edge).
bool Enclosed(const ShapeEntry* shapes, const jusk::array<uint64_t>& by_left, uint64_t i, uint32_t limit) {
  // The encloser is larger than i, so i fills at most 99 percent of it.
  if (limit >= 99) return false;
  const Outline& o = *shapes[i].holder->object;
  const int64_t area = Area(o);
  // An encloser is at least two pixels higher than i and of an area below
  // 100 * area / (limit + 1): this bounds its width.
  const int64_t widest = 100 * area / ((int64_t{limit} + 1) * (int64_t{o.height()} + 2));
  const int64_t lowest_left = int64_t{o.max_x} + 2 - widest;
  const uint64_t* order = by_left.data();
  uint64_t lo = 0, hi = by_left.size();
  while (lo < hi) {
    const uint64_t mid = (lo + hi) / 2;
    if (shapes[order[mid]].holder->object->min_x < lowest_left) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  for (uint64_t k = lo; k < by_left.size(); ++k) {
    const uint64_t j = order[k];
    const Outline& e = *shapes[j].holder->object;
    if (e.min_x >= o.min_x) break;
    if (j == i || !(o.max_x < e.max_x && e.min_y < o.min_y && o.max_y < e.max_y)) continue;
    const int32_t percent = Area(o) * 100 / Area(e);
    if (static_cast<uint32_t>(percent) > limit) return true;
  }
  return false;
}

}  // namespace

Centroid CentroidOf(const Outline& o) {
  const uint64_t count = o.points.size();
  if (count == 0) return {0, 0};
  return {static_cast<double>(static_cast<uint64_t>(o.sum_x)) / static_cast<double>(count),
          static_cast<double>(static_cast<uint64_t>(o.sum_y)) / static_cast<double>(count)};
}

int32_t IntegerCentroidX(const Outline& o) { return static_cast<int32_t>(CentroidOf(o).x); }
int32_t IntegerCentroidY(const Outline& o) { return static_cast<int32_t>(CentroidOf(o).y); }

uint32_t OrderShapes(const ZAQAllocator* allocator, OutlineList& shapes) {
  const uint64_t m = shapes.size();
  if (m == 0) return ZAQ_OK;
  jusk::array<ShapeEntry> entries(allocator);
  if (const uint32_t code = entries.reserve(m); code != ZAQ_OK) return code;
  double sum = 0;
  for (OutlineHolder* holder : shapes) {
    const Centroid c = CentroidOf(*holder->object);
    entries.push_back(ShapeEntry{holder, c.x, c.y, PointCount(*holder->object)});
    sum += c.x;
  }
  ShapeEntry* e = entries.data();
  auto write_back = [&] {
    for (uint64_t i = 0; i < m; ++i) shapes.data()[i] = e[i].holder;
    return ZAQ_OK;
  };
  // The reference point has the mean centroid x as both coordinates.
  const double rx = sum / static_cast<double>(m), ry = rx;
  auto nearer_first = [&](const ShapeEntry& p, const ShapeEntry& q) {
    const double d = ((p.x - rx) * (p.x - rx) + (p.y - ry) * (p.y - ry)) -
                     ((q.x - rx) * (q.x - rx) + (q.y - ry) * (q.y - ry));
    if (std::fabs(d) >= kEpsilon) return d > 0 ? 1 : 0;
    return ByPointCount(p, q);
  };
  if (const uint32_t code = MergeSort(allocator, e, m, nearer_first); code != ZAQ_OK) return code;
  if (m < 3) return write_back();
  double x0 = e[0].x, y0 = e[0].y, x1 = e[1].x, y1 = e[1].y;
  uint64_t j = 2;
  while (x1 == x0 && y1 == y0 && j < m) {
    x1 = e[j].x, y1 = e[j].y;
    ++j;
  }
  if (j == m) return write_back();
  double x2 = e[j].x, y2 = e[j].y;
  if (std::fabs(x0 - x1) < kEpsilon || std::fabs(x0 - x2) < kEpsilon) return write_back();
  const double s1 = (y0 - y1) / (x0 - x1);
  double s2 = (y0 - y2) / (x0 - x2);
  while (std::fabs(s1 - s2) < kEpsilon && std::fabs(s1 + s2) < kEpsilon) {
    if (++j >= m) break;
    x2 = e[j].x, y2 = e[j].y;
    if (std::fabs(x0 - x2) < kEpsilon) return write_back();
    s2 = (y0 - y2) / (x0 - x2);
  }
  // No case for a zero determinant: its infinities and NaNs decide as they fall.
  const double delta = (y1 - y2) * (x0 - x2) - (y0 - y2) * (x1 - x2);
  auto lambda0 = [&](const ShapeEntry& p) { return ((p.y - y2) * (x2 - x1) + (p.x - x2) * (y1 - y2)) / delta; };
  auto lambda1 = [&](const ShapeEntry& p) { return ((p.y - y2) * (x0 - x2) + (p.x - x2) * (y2 - y0)) / delta; };
  auto barycentric = [&](const ShapeEntry& p, const ShapeEntry& q) {
    double d0 = lambda0(p) - lambda0(q);
    double d1 = lambda1(p) - lambda1(q);
    if (std::fabs(d0) < kEpsilon) d0 = 0;
    if (std::fabs(d1) < kEpsilon) d1 = 0;
    if (d0 > 0) return 1;
    if (d0 < 0) return -1;
    if (d1 > 0) return 1;
    if (d1 < 0) return -1;
    return ByPointCount(p, q);
  };
  if (const uint32_t code = MergeSort(allocator, e, m, barycentric); code != ZAQ_OK) return code;
  return write_back();
}

Expert::Expert(const ZAQAllocator* allocator)
    : analyzer_(allocator), text_(allocator), allocator_(ZAQResolveAllocator(allocator)) {}

Expert::~Expert() = default;

int Expert::Run(Raster* raster) {
  const uint32_t start = ZAQGetTickCount();
  raster_ = raster;
  // The lines point into the outlines that the analysis replaces.
  text_.Reset();
  // A raster that the analyser refuses leaves its lists empty.
  if (raster != nullptr) analyzer_.AnalyzeRaster(raster);
  TextParams& t = text_.params();
  t.MinGroupSize = params_.MinGroupSize;
  t.MaxGroupSize = params_.MaxGroupSize;
  t.MinGroupsPerLine = params_.MinGroupsPerLine;
  t.MinLines = params_.MinLines;
  t.LineBreakFactor = params_.LineBreakFactor;
  t.MinGoodGroupSize = params_.MinGoodGroupSize;
  t.MinGoodGroupsPerLine = params_.MinGoodGroupsPerLine;
  t.MinGoodLines = params_.MinGoodLines;
  if (const int code = text_.BuildLines(&analyzer_.characters()); code != 0) return code;
  elapsed_ = ZAQGetTickCount() - start;
  return 0;
}

int Expert::CountWords(uint32_t* out) const {
  if (raster_ == nullptr) return 2;
  uint64_t words = 0;
  for (const TextLine& line : text_.lines()) words += line.groups.size();
  *out = static_cast<uint32_t>(words);
  return 0;
}

int Expert::CountCharacters(uint32_t* out) const {
  if (raster_ == nullptr) return 2;
  uint64_t outlines = 0;
  for (const TextLine& line : text_.lines()) {
    for (const Group& group : line.groups) outlines += group.size();
  }
  *out = static_cast<uint32_t>(outlines);
  return 0;
}

int Expert::GetSize(int16_t* width, int16_t* height) const {
  if (raster_ == nullptr) return 2;
  return raster_->GetSize(width, height);
}

int Expert::GetCoveragePercent(uint32_t* out) const {
  int16_t w = 0, h = 0;
  if (const int code = GetSize(&w, &h); code != 0) return code;
  if (w <= 0 || h <= 0) return 2;
  uint32_t in_text = 0, all = 0;
  for (const TextLine& line : text_.lines()) {
    for (const Group& group : line.groups) {
      for (OutlineHolder* holder : group) in_text += Area16(*holder->object);
    }
  }
  for (OutlineHolder* holder : analyzer_.characters()) all += Area16(*holder->object);
  // Areas cut to 16 bits can sum to 0 over the characters; no share then.
  *out = in_text == 0 || all == 0 ? 0 : in_text * 100 / all;
  return 0;
}

void Expert::Empty(SignatureBuffer* buffer) {
  if (buffer->data != nullptr) ZAQFree(allocator_, buffer->data);
  buffer->data = nullptr;
  buffer->size = 0;
}

int Expert::Fill(SignatureBuffer* buffer, const jusk::array<uint8_t>& bytes, uint32_t extra) {
  if (bytes.empty()) return 0;
  auto* block = static_cast<uint8_t*>(ZAQCalloc(allocator_, bytes.size() + extra));
  if (block == nullptr) return 4;
  std::memcpy(block, bytes.data(), bytes.size());
  buffer->data = block;
  buffer->size = static_cast<uint32_t>(bytes.size());
  return 0;
}

int Expert::MakeSignature10(SignatureBuffer* buffer) {
  if (buffer == nullptr) return 1;
  Empty(buffer);
  if (raster_ == nullptr) return 2;
  uint32_t coverage = 0;
  if (const int code = GetCoveragePercent(&coverage); code != 0) return code;
  if (text_.lines().empty() || coverage < params_.CoveragePercent) return 0;
  static constexpr char kDigits[] = "0123456789abcdef";
  char text[4 + kMaxSignature10Digits];
  std::memcpy(text, "aa10", 4);
  uint32_t length = 4;
  for (const TextLine& line : text_.lines()) {
    for (const Group& group : line.groups) {
      if (length == sizeof(text)) break;
      text[length++] = kDigits[group.size() % 16];
    }
  }
  jusk::array<uint8_t> bytes(allocator_);
  if (bytes.append(text, length) != ZAQ_OK) return 4;
  return Fill(buffer, bytes, 1);
}

int Expert::MakeSignature11(SignatureBuffer* buffer) {
  if (buffer == nullptr) return 1;
  Empty(buffer);
  if (raster_ == nullptr) return 2;
  uint32_t coverage = 0;
  if (const int code = GetCoveragePercent(&coverage); code != 0) return code;
  if (text_.lines().empty() || coverage < params_.CoveragePercent) return 0;
  if (params_.WordDivisor == 0 || params_.SizeDivisor == 0 || params_.WindowDivisor == 0) return 1;
  uint32_t words = 0;
  CountWords(&words);
  jusk::array<uint64_t> sizes(allocator_);
  if (sizes.reserve(words) != ZAQ_OK) return 4;
  for (const TextLine& line : text_.lines()) {
    for (const Group& group : line.groups) sizes.push_back(group.size());
  }
  jusk::array<uint8_t> bytes(allocator_);
  if (bytes.resize(16, 0) != ZAQ_OK) return 4;
  uint8_t* b = bytes.data();
  b[0] = 0xAA;
  b[1] = 0x11;
  uint64_t data_size = 0;
  raster_->GetDataSize(&data_size);
  b[2] = static_cast<uint8_t>(std::min<uint64_t>(data_size / params_.SizeDivisor, 255));
  b[3] = static_cast<uint8_t>(std::min<uint64_t>(words / params_.WordDivisor, 255));
  // Windows of n words, one starting every half window, in nibbles of their outlines per
  // two windows.
  uint32_t n = static_cast<uint32_t>((words + params_.WindowDivisor - 1) / params_.WindowDivisor);
  uint32_t half = n / 2, twice = 2 * n;
  if (half == 0 || n == 0 || twice == 0) half = 2, twice = 2, n = 4;
  uint64_t nibble_sum = 0, deviation = 0;
  int written = 0;
  int high = -1;
  for (uint64_t g = 0; g < words && written < kNibbleBytes; ++g) {
    if (g % half != 0) continue;
    uint64_t s = 0;
    for (uint64_t k = g; k < words && k < g + n; ++k) s += sizes.data()[k];
    const uint32_t nibble = static_cast<uint32_t>(std::min<uint64_t>(s / twice, 15));
    nibble_sum += nibble;
    deviation += nibble >= 1 ? nibble - 1 : 1;
    if (high < 0) {
      high = static_cast<int>(nibble);
    } else {
      b[4 + written++] = static_cast<uint8_t>((high << 4) | static_cast<int>(nibble));
      high = -1;
    }
  }
  if (nibble_sum < params_.MinNibbleSum || deviation < params_.MinNibbleSum) return 0;
  return Fill(buffer, bytes, 0);
}

int Expert::MakeSignature12(SignatureBuffer* buffer) {
  if (buffer == nullptr) return 1;
  Empty(buffer);
  OutlineList& shapes = analyzer_.outer_shapes();
  if (shapes.empty()) return 0;
  try {
    if (OrderShapes(allocator_, shapes) != ZAQ_OK) return 4;
    jusk::array<ShapeEntry> entries(allocator_);
    jusk::array<uint64_t> by_left(allocator_);
    if (entries.reserve(shapes.size()) != ZAQ_OK || by_left.reserve(shapes.size()) != ZAQ_OK) return 4;
    for (uint64_t i = 0; i < shapes.size(); ++i) {
      entries.push_back(ShapeEntry{shapes.data()[i], 0, 0, 0});
      by_left.push_back(i);
    }
    const ShapeEntry* e = entries.data();
    auto left_first = [&](uint64_t a, uint64_t b) {
      return e[a].holder->object->min_x - e[b].holder->object->min_x;
    };
    if (MergeSort(allocator_, by_left.data(), by_left.size(), left_first) != ZAQ_OK) return 4;
    const uint32_t limit = static_cast<uint32_t>(params_.bounds.MaxAreaPercent);
    jusk::array<uint8_t> bytes(allocator_);
    SegmentList segments(allocator_);
    for (uint64_t i = 0; i < shapes.size(); ++i) {
      if (Enclosed(e, by_left, i, limit)) continue;
      if (const int code = AnalyzeContour(allocator_, shapes.data()[i]->object, &segments); code != 0) return code;
      if (!segments.empty()) AppendSegments(bytes, segments);
    }
    return Fill(buffer, bytes, 0);
  } catch (const ZAQErrorException&) {
    return 4;
  }
}

int Expert::MakeSignature13(SignatureBuffer* buffer) {
  if (buffer == nullptr) return 1;
  Empty(buffer);
  const OutlineList& shapes = analyzer_.shapes();
  if (shapes.empty()) return 0;
  try {
    jusk::array<uint8_t> bytes(allocator_);
    SegmentList segments(allocator_);
    for (OutlineHolder* holder : shapes) {
      if (const int code = AnalyzeContour(allocator_, holder->object, &segments); code != 0) return code;
      if (segments.empty()) continue;
      AppendSegments(bytes, segments);
      AppendLittleEndian(bytes, static_cast<uint32_t>(IntegerCentroidX(*holder->object)));
      AppendLittleEndian(bytes, static_cast<uint32_t>(IntegerCentroidY(*holder->object)));
    }
    return Fill(buffer, bytes, 0);
  } catch (const ZAQErrorException&) {
    return 4;
  }
}

int Expert::MakeTerms(TermList* terms, PointListList* points) {
  if (terms == nullptr || points == nullptr) return 1;
  terms->clear();
  points->clear();
  try {
    SegmentList segments(allocator_);
    for (OutlineHolder* holder : analyzer_.shapes()) {
      const Outline& o = *holder->object;
      const auto x = static_cast<uint32_t>(IntegerCentroidX(o));
      const auto y = static_cast<uint32_t>(IntegerCentroidY(o));
      if (const int code = AnalyzeContour(allocator_, &o, &segments); code != 0) return code;
      if (segments.empty()) continue;
      TEString<char> described(allocator_);
      if (const int code = valToString(segments, &described); code != 0) return code;
      const char* text = described.c_str() != nullptr ? described.c_str() : "";
      const int length = std::snprintf(nullptr, 0, "[%s,%u,%u]", text, x, y);
      Term term{TEString<char>(allocator_), static_cast<uint64_t>(length)};
      if (length < 0 || term.text.Resize(length) != ZAQ_OK) return 4;
      std::snprintf(term.text.data(), static_cast<size_t>(length) + 1, "[%s,%u,%u]", text, x, y);
      if (terms->push_back(std::move(term)) != ZAQ_OK) return 4;
      if (points->push_back(o.points) != ZAQ_OK) return 4;
    }
  } catch (const ZAQErrorException&) {
    return 4;
  }
  return 0;
}

}  // namespace OSR

namespace osr {

bool HasRaster(const OsrExpertHandle* handle) {
  return handle != nullptr && handle->expert != nullptr && handle->expert->raster() != nullptr;
}

int GetCoveragePercent(const OsrExpertHandle* handle, uint32_t* percent) {
  if (!HasRaster(handle)) return 2;
  return handle->expert->GetCoveragePercent(percent);
}

int CountCharacters(const OsrExpertHandle* handle, uint32_t* outlines) {
  if (!HasRaster(handle)) return 2;
  return handle->expert->CountCharacters(outlines);
}

uint32_t CountLines(const OsrExpertHandle* handle) {
  return handle != nullptr && handle->expert != nullptr ? static_cast<uint32_t>(handle->expert->CountLines()) : 0;
}

uint32_t CountWords(const OsrExpertHandle* handle) {
  uint32_t words = 0;
  if (handle != nullptr && handle->expert != nullptr) handle->expert->CountWords(&words);
  return words;
}

int GetSize(const OsrExpertHandle* handle, uint32_t* width, uint32_t* height) {
  if (!HasRaster(handle)) return 2;
  int16_t w = 0, h = 0;
  if (const int code = handle->expert->GetSize(&w, &h); code != 0) return code;
  *width = static_cast<uint32_t>(w);
  *height = static_cast<uint32_t>(h);
  return 0;
}

int MakeSignature(const ZAQAllocator*, OsrExpertHandle* handle, uint32_t type, IMQSignatureItem* slot) {
  if (handle == nullptr || handle->expert == nullptr) return 2;
  OSR::Expert& expert = *handle->expert;
  OSR::SignatureBuffer buffer;
  int code = 1;
  switch (type) {
    case 10: code = expert.MakeSignature10(&buffer); break;
    case 11: code = expert.MakeSignature11(&buffer); break;
    case 12: code = expert.MakeSignature12(&buffer); break;
    case 13: code = expert.MakeSignature13(&buffer); break;
    default: break;
  }
  slot->data = buffer.data;
  slot->size = buffer.size;
  return code;
}

}  // namespace osr
