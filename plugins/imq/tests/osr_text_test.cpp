// Text lines, the expert's statistics and its shape signatures on layouts drawn at test time,
// DejaVu words rendered with FreeType and the real pages of the fixtures.
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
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
  // Letters that trace as one outline each; the dot of an i is below the character height.
  struct Case {
    std::vector<std::vector<const char*>> rows;
    int pixels, word_gap;
    Sizes groups;
  };
  const Case cases[] = {
      {{{"sun", "turn", "mix", "zest"}, {"fun", "cut", "silk", "trust"}, {"wax", "knot", "cruz", "shuv"}},
       24, 16, {{3, 4, 3, 4}, {3, 3, 4, 5}, {3, 4, 4, 4}}},
      {{{"lint", "mist", "twin", "unit"}, {"kilt", "fist", "inch", "zinc"}, {"lift", "wins", "suit", "trim"}},
       22, 14, Repeat({4, 4, 4, 4}, 3)},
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

}  // namespace
}  // namespace imq
