// Text lines, the expert's statistics and its shape signatures on layouts drawn at test time,
// DejaVu words rendered with FreeType and the real pages of the fixtures.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../../foundation/tests/failing_allocator.h"
#include "foundation/codec/md5.h"
#include "foundation/core/memory.h"
#include "osr_shapes.h"
#include "plugins/imq/osr/contour_analyzer.h"
#include "plugins/imq/osr/expert.h"
#include "plugins/imq/osr/osr.h"
#include "plugins/imq/osr/text_analyzer.h"
#include "rendered_text.h"

namespace imq {
namespace {

using testing::Canvas;
using RasterPtr = std::unique_ptr<OSR::ImageFileGray>;
using Sizes = std::vector<std::vector<int>>;

// A page of dark rectangles laid out like text. A row is a text of words separated by
// spaces (gaps are the difference of the right one's left edge and the left one's right
// edge, so a gap of 2 leaves one white column): "4" is a word of four characters of the default height, "20/31/10" a word of
// characters of those heights (bottom-aligned), "_45" makes the next gap between words 45.
// Below the rows a small square is drawn last: the tracing drops the last character outline,
// and this way it is that square.
struct Layout {
  int char_width = 8, char_height = 20, gap = 2, word_gap = 12, row_pitch = 50, left = 10, top = 10;
};

Canvas DrawRows(const std::vector<std::string>& rows, const Layout& l = {}) {
  struct Rect {
    int x, y, w, h;
  };
  std::vector<Rect> rects;
  int width = 0;
  for (size_t r = 0; r < rows.size(); ++r) {
    const int bottom = l.top + int(r) * l.row_pitch + 40;
    int x = l.left;
    int next_gap = l.word_gap;
    bool first = true;
    std::istringstream words(rows[r]);
    std::string word;
    while (words >> word) {
      if (word[0] == '_') {
        next_gap = std::stoi(word.substr(1));
        continue;
      }
      if (!first) x += next_gap - l.gap;  // gaps as the line building measures them
      first = false;
      next_gap = l.word_gap;
      std::vector<int> heights;
      if (word.find('/') == std::string::npos) {
        heights.assign(size_t(std::stoi(word)), l.char_height);
      } else {
        std::istringstream hs(word);
        std::string h;
        while (std::getline(hs, h, '/')) heights.push_back(std::stoi(h));
      }
      for (int h : heights) {
        rects.push_back({x, bottom - h, l.char_width, h});
        x += l.char_width - 1 + l.gap;
      }
    }
    width = std::max(width, x);
  }
  const int height = l.top + int(rows.size()) * l.row_pitch + 60;
  Canvas canvas(width + 20, height, 255);
  for (const Rect& r : rects) canvas.Rect(r.x, r.y, r.w, r.h, 0);
  canvas.Rect(l.left, height - 12, 6, 6, 0);
  return canvas;
}

Sizes GroupSizes(const OSR::LineList& lines) {
  Sizes sizes;
  for (const OSR::TextLine& line : lines) {
    sizes.emplace_back();
    for (const OSR::Group& group : line.groups) sizes.back().push_back(int(group.size()));
  }
  return sizes;
}

std::vector<int64_t> Thresholds(const OSR::LineList& lines) {
  std::vector<int64_t> out;
  for (const OSR::TextLine& line : lines) out.push_back(line.threshold);
  return out;
}

Sizes Repeat(std::vector<int> row, int n) { return Sizes(size_t(n), row); }

// An expert that has run on a raster it keeps.
struct Analysed {
  RasterPtr raster;
  OSR::Expert expert{nullptr};
  int result = -1;

  explicit Analysed(const Canvas& canvas, void (*tune)(OSR::ExpertParams&) = nullptr, bool filter = false)
      : raster(canvas.Raster()) {
    if (tune != nullptr) tune(expert.params());
    if (filter) OSR::FilterRaster(raster.get());
    result = expert.Run(raster.get());
  }
};

// ---------------------------------------------------------------------------------------
// Text lines

TEST(OsrTextLinesTest, WorkedLayouts) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    void (*tune)(OSR::ExpertParams&);
    Sizes groups;
    int64_t threshold;
    Layout layout = {};
  };
  auto one_group_lines = [](OSR::ExpertParams& p) {
    p.MaxGroupSize = 30, p.MinGroupsPerLine = 1, p.MinGoodGroupsPerLine = 1;
  };
  auto two_lines = [](OSR::ExpertParams& p) {
    p.MaxGroupSize = 30, p.MinGroupsPerLine = 1, p.MinGoodGroupsPerLine = 1, p.MinLines = 2, p.MinGoodLines = 2;
  };
  auto pairs_of_groups = [](OSR::ExpertParams& p) { p.MinGoodGroupsPerLine = 2; };
  const Case cases[] = {
      // 19 spacings of centres are too few for a fixed pitch; the common gap 2 gives 4.
      {"three rows of five words", std::vector<std::string>(3, "4 4 4 4 4"), nullptr, Repeat({4, 4, 4, 4, 4}, 3), 4},
      {"two rows", std::vector<std::string>(2, "4 4 4 4 4"), nullptr, {}, 0},
      // 31 spacings, 27 of them 8: a fixed pitch of 9.
      {"groups of 18 and 2 removed", std::vector<std::string>(3, "18 2 4 4 4"), nullptr, Repeat({4, 4, 4}, 3), 9},
      // Centres 10 apart: 20 spacings of 10.
      {"fixed pitch", std::vector<std::string>(3, "21"), one_group_lines, Repeat({21}, 3), 11, {.gap = 3}},
      // Counts of two rows divided by three vanish: no spacing, the common gap 3 again.
      {"two rows are no fixed pitch", std::vector<std::string>(2, "21"), two_lines, Repeat({21}, 2), 5, {.gap = 3}},
      {"31 then 10 starts a group", std::vector<std::string>(3, "20/20/31/10/20/20 3 3 3"), nullptr,
       Repeat({3, 3, 3, 3, 3}, 3), 4},
      {"31 then 11 does not", std::vector<std::string>(3, "20/20/31/11/20/20 3 3 3"), nullptr, Repeat({6, 3, 3, 3}, 3),
       4},
      // A gap of ten thresholds breaks the line.
      {"line break at 40", std::vector<std::string>(3, "3 3 _40 3 3"), pairs_of_groups, Repeat({3, 3}, 6), 4},
      {"no line break at 39", std::vector<std::string>(3, "3 3 _39 3 3"), pairs_of_groups, Repeat({3, 3, 3, 3}, 3),
       4},
  };
  for (const Case& c : cases) {
    Analysed a(DrawRows(c.rows, c.layout), c.tune);
    ASSERT_EQ(a.result, 0) << c.name;
    const OSR::LineList& lines = a.expert.text().lines();
    EXPECT_EQ(GroupSizes(lines), c.groups) << c.name;
    if (!c.groups.empty()) {
      EXPECT_EQ(Thresholds(lines), std::vector<int64_t>(c.groups.size(), c.threshold)) << c.name;
    }
  }
}

TEST(OsrTextLinesTest, TheLastCharacterIsDropped) {
  // Without the square below, the last row loses its last character and keeps three.
  Canvas canvas(270, 180, 255);
  for (int r = 0; r < 3; ++r) {
    for (int w = 0; w < 5; ++w) {
      for (int k = 0; k < 4; ++k) canvas.Rect(10 + w * 50 + k * 10, 10 + r * 50, 8, 20, 0);
    }
  }
  Analysed a(canvas);
  ASSERT_EQ(a.result, 0);
  EXPECT_EQ(GroupSizes(a.expert.text().lines()), (Sizes{{4, 4, 4, 4, 4}, {4, 4, 4, 4, 4}, {4, 4, 4, 4, 3}}));
  uint32_t words = 0, characters = 0, coverage = 0;
  EXPECT_EQ(a.expert.CountLines(), 3u);
  EXPECT_EQ(a.expert.CountWords(&words), 0);
  EXPECT_EQ(a.expert.CountCharacters(&characters), 0);
  EXPECT_EQ(a.expert.GetCoveragePercent(&coverage), 0);
  EXPECT_EQ(std::make_tuple(words, characters, coverage), std::make_tuple(15u, 59u, 100u));
}

TEST(OsrTextLinesTest, ASecondRunReplacesTheFirst) {
  // The lines of the first raster point into outlines that the second analysis frees.
  RasterPtr first(DrawRows(std::vector<std::string>(3, "4 4 4 4 4")).Raster());
  RasterPtr second(DrawRows(std::vector<std::string>(4, "3 3 3")).Raster());
  OSR::Expert expert(nullptr);
  ASSERT_EQ(expert.Run(first.get()), 0);
  ASSERT_EQ(expert.Run(second.get()), 0);
  EXPECT_EQ(GroupSizes(expert.text().lines()), Repeat({3, 3, 3}, 4));
  uint32_t coverage = 0;
  EXPECT_EQ(expert.GetCoveragePercent(&coverage), 0);
  EXPECT_EQ(coverage, 100u);
}

TEST(OsrTextLinesTest, SingleOutlineAndNoList) {
  Analysed a(Canvas(60, 60, 255).Rect(10, 10, 8, 20, 0).Rect(30, 40, 8, 8, 0));
  ASSERT_EQ(a.result, 0);
  const OSR::OutlineList& characters = a.expert.analyzer().characters();
  ASSERT_EQ(characters.size(), 1u);
  EXPECT_TRUE(a.expert.text().lines().empty());
  EXPECT_EQ(characters[0]->object->flags & OSR::kPlaced, OSR::kPlaced);
  OSR::TextAnalyzer text(nullptr);
  EXPECT_EQ(text.BuildLines(nullptr), 1);
  OSR::OutlineList empty;
  EXPECT_EQ(text.BuildLines(&empty), 0);
  EXPECT_TRUE(text.lines().empty());
}

// Character outlines with only the boxes that the line building reads.
struct Boxes {
  std::vector<std::unique_ptr<OSR::Outline>> outlines;
  std::vector<OSR::OutlineHolder> holders;
  OSR::OutlineList list;

  explicit Boxes(const std::vector<std::array<int16_t, 4>>& boxes) {
    holders.reserve(boxes.size());
    for (const auto& b : boxes) {
      outlines.push_back(std::make_unique<OSR::Outline>(nullptr));
      OSR::Outline& o = *outlines.back();
      o.min_x = b[0], o.max_x = b[1], o.min_y = b[2], o.max_y = b[3];
      holders.push_back(OSR::OutlineHolder{nullptr, 1, &o});
      EXPECT_EQ(list.push_back(&holders.back()), 0u);
    }
  }
};

TEST(OsrTextLinesTest, SortAndBandSearch) {
  // Sorted by centre y, then centre x, then left edge; ties of all three put the later run's
  // element first.
  Boxes boxes({{0, 4, 18, 22}, {10, 14, 8, 12}, {0, 6, 18, 22}, {30, 34, 28, 32}, {0, 7, 18, 22}, {50, 54, 38, 42}});
  OSR::TextAnalyzer text(nullptr);
  ASSERT_EQ(text.BuildLines(&boxes.list), 0);
  std::vector<int> order;
  for (OSR::OutlineHolder* h : text.working()) order.push_back(int(h - boxes.holders.data()));
  EXPECT_EQ(order, (std::vector<int>{1, 0, 4, 2, 3, 5}));
  // Centres y 10, 20, 20, 20, 30, 40: a bound equal to a centre can leave it out.
  struct Case {
    int v, mode;
    int64_t index;
  };
  const Case cases[] = {{20, 0, 4}, {20, 1, 3}, {25, 0, 4}, {25, 1, 3}, {5, 0, -1}, {5, 1, -1},
                        {50, 0, -1}, {40, 0, 5}, {40, 1, 4}, {10, 1, 0}, {11, 0, 1}, {39, 1, 4}};
  for (const Case& c : cases) EXPECT_EQ(text.BandIndex(c.v, c.mode), c.index) << c.v << "," << c.mode;
}

TEST(OsrTextLinesTest, NoMemory) {
  const Canvas page = DrawRows(std::vector<std::string>(3, "4 4 4 4 4"));
  RasterPtr raster(page.Raster());
  bool failed = false;
  for (uint64_t n = 1; n < 80; ++n) {
    FailingAllocator allocator;
    {
      OSR::RasterAnalyzer analyzer(nullptr);
      ASSERT_EQ(analyzer.AnalyzeRaster(raster.get()), 0);
      OSR::TextAnalyzer text(allocator);
      allocator.FailNth(n);
      const int code = text.BuildLines(&analyzer.characters());
      EXPECT_TRUE(code == 0 || code == 4) << n << ": " << code;
      failed = failed || code == 4;
      if (code == 0) {
        EXPECT_EQ(GroupSizes(text.lines()), Repeat({4, 4, 4, 4, 4}, 3)) << n;
      }
    }
    EXPECT_EQ(allocator.live_blocks(), 0u) << n;
  }
  EXPECT_TRUE(failed);
}

// ---------------------------------------------------------------------------------------
// Rendered words

TEST(OsrTextLinesTest, RenderedWords) {
  // Letters that trace as one outline each; the dot of an i is below the character height,
  // and so are the holes of small letters.
  struct Case {
    std::vector<std::vector<const char*>> rows;
    int pixels, word_gap;
    Sizes groups;
  };
  const Case cases[] = {
      {{{"sun", "turn", "mix", "zest"}, {"fun", "cut", "silk", "trust"}, {"wax", "runt", "cruz", "shuv"}},
       24, 16, {{3, 4, 3, 4}, {3, 3, 4, 5}, {3, 4, 4, 4}}},
      {{{"lint", "mist", "twin", "unit"}, {"kilt", "fist", "inch", "zinc"}, {"lift", "wins", "suit", "trim"}},
       22, 14, Repeat({4, 4, 4, 4}, 3)},
      // At 16 pixels the holes of b, e, p, o, d, q, a and g are below the character height.
      {std::vector<std::vector<const char*>>(3, {"bed", "pod", "quad", "dog"}), 16, 16, Repeat({3, 3, 4, 3}, 3)},
  };
  for (const Case& c : cases) {
    Canvas canvas(520, 60 + int(c.rows.size()) * 50, 255);
    testing::Font font;
    for (size_t r = 0; r < c.rows.size(); ++r) {
      int x = 12;
      for (const char* word : c.rows[r]) {
        testing::DrawWord(canvas, font, word, c.pixels, &x, 40 + int(r) * 50);
        x += c.word_gap;
      }
    }
    canvas.Rect(12, canvas.height - 12, 6, 6, 0);
    Analysed a(canvas);
    ASSERT_EQ(a.result, 0);
    EXPECT_EQ(GroupSizes(a.expert.text().lines()), c.groups) << c.rows[0][0];
    // Gray edges through the filter give the same lines.
    Canvas gray(canvas.width, canvas.height, 255);
    for (size_t r = 0; r < c.rows.size(); ++r) {
      int x = 12;
      for (const char* word : c.rows[r]) {
        testing::DrawWord(gray, font, word, c.pixels, &x, 40 + int(r) * 50, false);
        x += c.word_gap;
      }
    }
    gray.Rect(12, gray.height - 12, 6, 6, 0);
    Analysed filtered(gray, nullptr, true);
    ASSERT_EQ(filtered.result, 0);
    EXPECT_EQ(GroupSizes(filtered.expert.text().lines()), c.groups) << c.rows[0][0] << " (gray)";
  }
}

// ---------------------------------------------------------------------------------------
// Statistics and signatures

struct Signature {
  OSR::SignatureBuffer buffer;
  ~Signature() { ZAQFree(ZAQDefaultAllocator(), buffer.data); }
  std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(buffer.data, buffer.data + buffer.size); }
  std::string text() const { return std::string(reinterpret_cast<const char*>(buffer.data), buffer.size); }
};

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) out += std::string{kDigits[b >> 4], kDigits[b & 15]};
  return out;
}

// The records of a type-12 signature: each one's segment bytes.
std::vector<std::vector<uint8_t>> Records12(const std::vector<uint8_t>& bytes) {
  std::vector<std::vector<uint8_t>> records;
  size_t i = 0;
  while (i + 4 <= bytes.size()) {
    const uint32_t n = bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | uint32_t(bytes[i + 3]) << 24;
    i += 4;
    EXPECT_LE(i + n, bytes.size());
    records.emplace_back(bytes.begin() + long(i), bytes.begin() + long(std::min(i + n, bytes.size())));
    i += n;
  }
  EXPECT_EQ(i, bytes.size());
  return records;
}

TEST(OsrSignaturesTest, WordLengths) {
  Analysed a(DrawRows({"4 4 17", "3 3 3", "5 6 7"}));
  ASSERT_EQ(a.result, 0);
  Signature s10;
  ASSERT_EQ(a.expert.MakeSignature10(&s10.buffer), 0);
  EXPECT_EQ(s10.text(), "aa10441333567");
  EXPECT_EQ(s10.buffer.data[s10.buffer.size], 0);
  // Past 396 groups the text stops.
  Analysed many(DrawRows(std::vector<std::string>(34, "3 3 3 3 3 3 3 3 3 3 3 3"), Layout{.char_width = 3, .row_pitch = 30}));
  ASSERT_EQ(many.result, 0);
  uint32_t words = 0;
  ASSERT_EQ(many.expert.CountWords(&words), 0);
  ASSERT_EQ(words, 408u);
  Signature cut;
  ASSERT_EQ(many.expert.MakeSignature10(&cut.buffer), 0);
  EXPECT_EQ(cut.text(), "aa10" + std::string(396, '3'));
}

TEST(OsrSignaturesTest, CoverageBelowTheLimit) {
  // 27 characters of 8 x 20 in text and 29 squares of 10 x 10 alone on their rows:
  // 4320 * 100 / 7220 = 59.
  Canvas canvas = DrawRows({"3 3 3", "3 3 3", "3 3 3"});
  Canvas page(canvas.width + 380, canvas.height + 420, 255);
  for (int y = 0; y < canvas.height - 20; ++y) {
    for (int x = 0; x < canvas.width; ++x) page.at(x, y) = canvas.at(x, y);
  }
  for (int k = 0; k < 29; ++k) page.Rect(20 + 12 * k, canvas.height + 14 * k, 10, 10, 0);
  page.Rect(5, page.height - 8, 6, 6, 0);
  Analysed a(page);
  ASSERT_EQ(a.result, 0);
  uint32_t coverage = 0;
  ASSERT_EQ(a.expert.GetCoveragePercent(&coverage), 0);
  EXPECT_EQ(coverage, 59u);
  EXPECT_EQ(a.expert.CountLines(), 3u);
  Signature s10, s11, s12, s13;
  EXPECT_EQ(a.expert.MakeSignature10(&s10.buffer), 0);
  EXPECT_EQ(a.expert.MakeSignature11(&s11.buffer), 0);
  EXPECT_EQ(a.expert.MakeSignature12(&s12.buffer), 0);
  EXPECT_EQ(a.expert.MakeSignature13(&s13.buffer), 0);
  EXPECT_EQ(std::make_pair(s10.buffer.size, s11.buffer.size), std::make_pair(0u, 0u));
  EXPECT_EQ(s10.buffer.data, nullptr);
  // 27 + 29 + the last square: every outer shape is described.
  EXPECT_EQ(Records12(s12.bytes()).size(), 57u);
  EXPECT_EQ(s13.buffer.size, 57u * (12 + 8));
  // At 59 the page is text.
  a.expert.params().CoveragePercent = 59;
  EXPECT_EQ(a.expert.MakeSignature10(&s10.buffer), 0);
  EXPECT_EQ(s10.text(), "aa10333333333");
}

TEST(OsrSignaturesTest, WordSizeProfile) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    void (*tune)(OSR::ExpertParams&);
    std::string hex;  // empty: no signature
  };
  auto one_line = [](OSR::ExpertParams& p) { p.MinLines = 1, p.MinGoodLines = 1; };
  const Case cases[] = {
      // W = 30: windows of 3 groups at every group, nibbles of outlines / 6; 24 nibbles fill the
      // 12 bytes.
      {"thirty words",
       {"3 4 5 6 7 8 9 10 11 12", "3 3 3 3 3 3 3 3 3 3", "12 11 10 9 8 7 6 5 4 3"},
       nullptr,
       "aa110002223344554311111111345544"},
      // W = 3: windows of 4 at groups 0 and 2, nibbles of outlines / 2; 21 / 2 = 10, 9 / 2 = 4.
      {"three words", {"5 7 9"}, one_line, "aa110000a4"},
      // Every nibble 1: no deviation, no signature.
      {"all ones", std::vector<std::string>(3, "3 3 3 3 3 3 3 3 3 3"), nullptr, ""},
      // W = 5: windows at groups 0, 2 and 4; the last, unpaired nibble (1) is lost.
      {"five words", {"3 3 3 3 3"}, one_line, "aa11000064"},
  };
  for (const Case& c : cases) {
    Analysed a(DrawRows(c.rows), c.tune);
    ASSERT_EQ(a.result, 0) << c.name;
    Signature s11;
    ASSERT_EQ(a.expert.MakeSignature11(&s11.buffer), 0) << c.name;
    EXPECT_EQ(Hex(s11.bytes()), c.hex.empty() ? "" : c.hex + std::string(32 - c.hex.size(), '0')) << c.name;
  }
}

TEST(OsrSignaturesTest, ProfileErrors) {
  Analysed a(DrawRows(std::vector<std::string>(3, "4 4 4 4 4")));
  ASSERT_EQ(a.result, 0);
  for (uint64_t OSR::ExpertParams::*divisor :
       {&OSR::ExpertParams::WordDivisor, &OSR::ExpertParams::SizeDivisor, &OSR::ExpertParams::WindowDivisor}) {
    Analysed b(DrawRows(std::vector<std::string>(3, "4 4 4 4 4")));
    b.expert.params().*divisor = 0;
    Signature s11;
    EXPECT_EQ(b.expert.MakeSignature11(&s11.buffer), 1);
    EXPECT_EQ(s11.buffer.size, 0u);
  }
  // Nothing analysed yet.
  OSR::Expert fresh(nullptr);
  Signature s;
  uint32_t out = 0;
  EXPECT_EQ(fresh.MakeSignature10(&s.buffer), 2);
  EXPECT_EQ(fresh.MakeSignature11(&s.buffer), 2);
  EXPECT_EQ(fresh.MakeSignature12(&s.buffer), 0);
  EXPECT_EQ(fresh.MakeSignature13(&s.buffer), 0);
  EXPECT_EQ(fresh.CountWords(&out), 2);
  EXPECT_EQ(fresh.CountCharacters(&out), 2);
  EXPECT_EQ(fresh.GetCoveragePercent(&out), 2);
  EXPECT_EQ(s.buffer.size, 0u);
}

TEST(OsrSignaturesTest, OuterShapes) {
  // One 30 x 30 square: its four corners and sides.
  Analysed square(Canvas(60, 60, 255).Rect(15, 15, 30, 30, 0));
  Signature s12;
  ASSERT_EQ(square.expert.MakeSignature12(&s12.buffer), 0);
  EXPECT_EQ(Hex(s12.bytes()), "080000009201920192019201");
  // A bar too thin for straight ends: a corner of 180 at each.
  Analysed bar(Canvas(60, 60, 255).Rect(10, 20, 40, 5, 0));
  ASSERT_EQ(bar.expert.MakeSignature12(&s12.buffer), 0);
  EXPECT_EQ(Hex(s12.bytes()), "0400000098019801");
  // A ring whose hole fills above 80 % of it leaves the hole out; at 72 % both count.
  struct Case {
    int hole;
    size_t records;
  };
  for (const Case& c : {Case{36, 1}, Case{34, 2}}) {
    const int off = (40 - c.hole) / 2;
    Analysed ring(Canvas(80, 80, 255).Rect(20, 20, 40, 40, 0).Rect(20 + off, 20 + off, c.hole, c.hole, 255));
    ASSERT_EQ(ring.expert.analyzer().outer_shapes().size(), 2u) << c.hole;
    Signature s;
    ASSERT_EQ(ring.expert.MakeSignature12(&s.buffer), 0);
    EXPECT_EQ(Records12(s.bytes()).size(), c.records) << c.hole;
  }
}

// Whether a box strictly inside another fills more than the limit of it, over every pair.
size_t NotEnclosed(const OSR::OutlineList& list, uint32_t limit) {
  size_t kept = 0;
  for (OSR::OutlineHolder* hi : list) {
    const OSR::Outline& i = *hi->object;
    bool enclosed = false;
    for (OSR::OutlineHolder* hj : list) {
      const OSR::Outline& j = *hj->object;
      if (hi == hj || !(j.min_x < i.min_x && i.max_x < j.max_x && j.min_y < i.min_y && i.max_y < j.max_y)) continue;
      enclosed = enclosed || uint32_t(i.width() * i.height() * 100 / (j.width() * j.height())) > limit;
    }
    kept += enclosed ? 0 : 1;
  }
  return kept;
}

TEST(OsrSignaturesTest, NestedShapesAgainstEveryPair) {
  // Rings in rings of random sizes: the records are the shapes that no other encloses closely.
  uint32_t seed = 7;
  auto next = [&](int n) { return seed = seed * 1103515245u + 12345u, int((seed >> 16) % uint32_t(n)); };
  for (int round = 0; round < 6; ++round) {
    Canvas canvas(400, 300, 255);
    for (int k = 0; k < 12; ++k) {
      int x = 10 + next(300), y = 10 + next(200), w = 20 + next(60), h = 20 + next(60);
      w = std::min(w, 395 - x), h = std::min(h, 295 - y);
      uint8_t value = 0;
      while (w > 8 && h > 8) {
        canvas.Rect(x, y, w, h, value);
        value = value == 0 ? 255 : 0;
        const int inset = 1 + next(4);
        x += inset, y += inset, w -= 2 * inset, h -= 2 * inset;
      }
    }
    Analysed a(canvas);
    for (int limit : {80, 60, 95}) {
      a.expert.params().bounds.MaxAreaPercent = limit;
      Signature s;
      ASSERT_EQ(a.expert.MakeSignature12(&s.buffer), 0);
      size_t described = 0;
      for (OSR::OutlineHolder* h : a.expert.analyzer().outer_shapes()) {
        OSR::SegmentList segments;
        ASSERT_EQ(OSR::AnalyzeContour(nullptr, h->object, &segments), 0);
        described += segments.empty() ? 0 : 1;
      }
      ASSERT_EQ(described, a.expert.analyzer().outer_shapes().size());
      EXPECT_EQ(Records12(s.bytes()).size(), NotEnclosed(a.expert.analyzer().outer_shapes(), uint32_t(limit)))
          << round << " " << limit;
    }
  }
}

TEST(OsrSignaturesTest, ShapesWithCentres) {
  // A 30 x 30 square from (15, 15): 116 border points, whose x sum with the seed's closing
  // return is 3437: centroid 29.63 in both coordinates.
  Analysed square(Canvas(60, 60, 255).Rect(15, 15, 30, 30, 0));
  Signature s13;
  ASSERT_EQ(square.expert.MakeSignature13(&s13.buffer), 0);
  EXPECT_EQ(Hex(s13.bytes()), "0800000092019201920192011d0000001d000000");
  OSR::TermList terms;
  OSR::PointListList points;
  ASSERT_EQ(square.expert.MakeTerms(&terms, &points), 0);
  ASSERT_EQ(terms.size(), 1u);
  EXPECT_STREQ(terms[0].text.c_str(), "[A90SA90SA90SA90S,29,29]");
  EXPECT_EQ(terms[0].length, 24u);
  ASSERT_EQ(points.size(), 1u);
  ASSERT_EQ(points[0].size(), 116u);
  EXPECT_EQ(points[0][0], (OSR::OutlinePoint{15, 15}));
  const OSR::Outline& o = *square.expert.analyzer().shapes()[0]->object;
  EXPECT_EQ(std::make_pair(o.sum_x, o.sum_y), std::make_pair(int64_t{3437}, int64_t{3437}));
  // A second call starts again.
  ASSERT_EQ(square.expert.MakeTerms(&terms, &points), 0);
  EXPECT_EQ(terms.size(), 1u);
}

TEST(OsrSignaturesTest, ShapeOrder) {
  // Distances from the reference point are never "nearer" (the comparison is never
  // negative), so the first sort takes the right-hand element of every unequal pair; the
  // second orders by barycentric coordinates over three centroids.
  struct Case {
    const char* name;
    std::vector<std::array<int, 4>> squares;  // x, y, w, h
    std::vector<int> order;                   // indices into the squares by their seed order
  };
  const Case cases[] = {
      {"two shapes keep the first sort", {{10, 10, 10, 10}, {60, 60, 10, 10}}, {1, 0}},
      // Collinear centroids: a determinant of 0, whose infinities and NaNs leave the
      // second sort to the point counts (36, 36, 36: equal, so the right-hand element).
      {"three on a slope", {{10, 10, 10, 10}, {40, 40, 10, 10}, {70, 70, 10, 10}}, {0, 1, 2}},
      // Distances from (60, 60): 4090, 3441, 1468, so the first sort gives 2, 1, 0; over
      // P0 = 2, P1 = 1, P2 = 0 the coordinates (1, 0), (0, 1), (0, 0) sort back to 0, 1, 2.
      {"a triangle", {{10, 10, 10, 10}, {100, 20, 12, 12}, {50, 90, 14, 14}}, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    Canvas canvas(200, 200, 255);
    for (const auto& q : c.squares) canvas.Rect(q[0], q[1], q[2], q[3], 0);
    Analysed a(canvas);
    OSR::OutlineList& shapes = a.expert.analyzer().outer_shapes();
    ASSERT_EQ(shapes.size(), c.squares.size()) << c.name;
    std::vector<OSR::OutlineHolder*> before(shapes.begin(), shapes.end());
    ASSERT_EQ(OSR::OrderShapes(nullptr, shapes), 0u);
    std::vector<int> order;
    for (OSR::OutlineHolder* h : shapes) order.push_back(int(std::find(before.begin(), before.end(), h) - before.begin()));
    EXPECT_EQ(order, c.order) << c.name;
  }
}

TEST(OsrSignaturesTest, NoMemoryLeavesNothing) {
  const Canvas page = DrawRows({"4 4 17", "3 3 3", "5 6 7"});
  RasterPtr raster(page.Raster());
  bool failed = false;
  for (uint64_t n = 1; n < 120; n += 3) {
    FailingAllocator allocator;
    {
      OSR::Expert expert(allocator);
      allocator.FailNth(n);
      const int run = expert.Run(raster.get());
      allocator.Disarm();
      OSR::SignatureBuffer buffers[4];
      int codes[4] = {};
      allocator.FailNth(n);
      codes[0] = expert.MakeSignature10(&buffers[0]);
      codes[1] = expert.MakeSignature11(&buffers[1]);
      codes[2] = expert.MakeSignature12(&buffers[2]);
      codes[3] = expert.MakeSignature13(&buffers[3]);
      OSR::TermList terms(allocator);
      OSR::PointListList points(allocator);
      const int term_code = expert.MakeTerms(&terms, &points);
      for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(codes[i] == 0 || codes[i] == 4) << n << " " << i << ": " << codes[i];
        failed = failed || codes[i] == 4 || run == 4;
        if (codes[i] != 0) {
          EXPECT_EQ(buffers[i].size, 0u);
        }
        ZAQFree(allocator, buffers[i].data);
      }
      EXPECT_TRUE(term_code == 0 || term_code == 4) << n;
    }
    EXPECT_EQ(allocator.live_blocks(), 0u) << n;
  }
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace imq
