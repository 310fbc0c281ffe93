// Outline recognition's first stages on shapes drawn at test time, glyphs rendered with
// FreeType and the real pages of the fixtures.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "../../../foundation/tests/failing_allocator.h"
#include "foundation/core/memory.h"
#include "osr_shapes.h"
#include "rendered_text.h"
#include "plugins/imq/osr/contour_analyzer.h"
#include "plugins/imq/osr/expert.h"
#include "plugins/imq/osr/osr.h"
#include "plugins/imq/osr/raster_analyzer.h"
#include "plugins/imq/osr/segment.h"

namespace imq {
namespace {

using testing::Canvas;
using testing::Rendered;
using testing::Render;
using RasterPtr = std::unique_ptr<OSR::ImageFileGray>;

// ---------------------------------------------------------------------------------------
// Segment forms

// Types and angles of a list, "X" for a foreign type: "S,A90,S".
std::string Spell(const OSR::SegmentList& list) {
  std::string out;
  for (const OSR::segment_info& s : list) {
    if (!out.empty()) out += ",";
    switch (s.type) {
      case OSR::kSegmentStraight: out += "S"; break;
      case OSR::kSegmentCorner: out += "A" + std::to_string(s.angle); break;
      case OSR::kSegmentArcNegative: out += "E"; break;
      case OSR::kSegmentArcPositive: out += "C"; break;
      default: out += "X"; break;
    }
  }
  return out;
}

std::vector<std::string> Spell(const OSR::SegmentListArray& lists) {
  std::vector<std::string> out;
  for (const OSR::SegmentList& list : lists) out.push_back(Spell(list));
  return out;
}

OSR::segment_info Segment(int32_t type, int32_t angle = 0) {
  OSR::segment_info s;
  s.type = type;
  s.angle = angle;
  return s;
}

OSR::SegmentList List(std::initializer_list<OSR::segment_info> segments) {
  OSR::SegmentList list;
  for (const OSR::segment_info& s : segments) EXPECT_EQ(list.push_back(s), 0u);
  return list;
}

TEST(OsrFormsTest, TextsIntoLists) {
  struct Case {
    const char* text;
    std::vector<std::string> lists;
  };
  const Case cases[] = {
      {"SA90S;EC", {"S,A90,S", "E,C"}},
      {"A-45X", {"A-45,X"}},
      {";;S;;;C", {"S", "C"}},
      {"A", {"A0"}},
      {"A-180A180A1725", {"A-180,A180,A1725"}},
      {"A--5S", {"A0,S"}},  // the value of what atoi reads
      {"A9-9", {"A9"}},
      {"s a", {"X,X,X"}},
  };
  for (const Case& c : cases) {
    OSR::SegmentListArray lists;
    EXPECT_EQ(valFromString(nullptr, c.text, &lists), 0) << c.text;
    EXPECT_EQ(Spell(lists), c.lists) << c.text;
  }
}

TEST(OsrFormsTest, TextsAppendAndRefuseWithoutChange) {
  OSR::SegmentListArray lists;
  ASSERT_EQ(valFromString(nullptr, "S", &lists), 0);
  ASSERT_EQ(valFromString(nullptr, "C;E", &lists), 0);
  EXPECT_EQ(Spell(lists), (std::vector<std::string>{"S", "C", "E"}));
  // The corner's angle field holds four characters.
  for (const char* bad : {"", ";A12345", "S;A-1000", "A99999S"}) {
    EXPECT_EQ(valFromString(nullptr, bad, &lists), 4) << bad;
    EXPECT_EQ(Spell(lists), (std::vector<std::string>{"S", "C", "E"})) << bad;
  }
  EXPECT_EQ(valFromString(nullptr, nullptr, &lists), 4);
  EXPECT_EQ(valFromString(nullptr, "A-999;A9999", &lists), 0);
  EXPECT_EQ(Spell(lists).back(), "A9999");
}

TEST(OsrFormsTest, BuffersIntoLists) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::vector<std::string> lists;
  };
  const Case cases[] = {
      {{0x02, 0, 0, 0, 0x86, 0x01}, {"A-90,S"}},
      {{}, {}},
      {{0, 0, 0, 0}, {""}},
      {{1, 0, 0, 0, 0x98, 2, 0, 0, 0, 0x80, 0xFF}, {"A180", "A-180,A1725"}},
      {{3, 0, 0, 0, 0x00, 0x04, 0x7F}, {"X,X,X"}},
  };
  for (const Case& c : cases) {
    OSR::SegmentListArray lists;
    ASSERT_EQ(valFromString(nullptr, "S;S", &lists), 0);
    // Exactly sized, so that a read past the end is caught.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[std::max<size_t>(c.bytes.size(), 1)]);
    std::copy(c.bytes.begin(), c.bytes.end(), bytes.get());
    EXPECT_EQ(valFromBuf(nullptr, bytes.get(), c.bytes.size(), &lists), 0);
    EXPECT_EQ(Spell(lists), c.lists);
  }
  // The angle of the last corner stays in the segments after it.
  OSR::SegmentListArray lists;
  const uint8_t bytes[] = {2, 0, 0, 0, 0x86, 0x01};
  ASSERT_EQ(valFromBuf(nullptr, bytes, sizeof(bytes), &lists), 0);
  EXPECT_EQ(lists[0][1].angle, -90);
}

TEST(OsrFormsTest, MalformedBuffersAreRefused) {
  const std::vector<std::vector<uint8_t>> cases = {
      {0x02, 0, 0},                    // a count cut short
      {0x02, 0, 0, 0, 0x86},           // segments past the end
      {0x01, 0, 0, 0, 0x01, 0x00},     // a second count cut short
      {0xFF, 0xFF, 0xFF, 0xFF},        // a negative count
      {0xFF, 0xFF, 0xFF, 0x7F, 0x01},  // a count far past the end
  };
  for (const std::vector<uint8_t>& c : cases) {
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[c.size()]);
    std::copy(c.begin(), c.end(), bytes.get());
    OSR::SegmentListArray lists;
    EXPECT_EQ(valFromBuf(nullptr, bytes.get(), c.size(), &lists), 4);
    EXPECT_TRUE(lists.empty());
  }
  OSR::SegmentListArray lists;
  EXPECT_EQ(valFromBuf(nullptr, nullptr, 4, &lists), 4);
  EXPECT_EQ(valFromBuf(nullptr, nullptr, 0, &lists), 0);
}

TEST(OsrFormsTest, OneByteForm) {
  struct Case {
    OSR::segment_info segment;
    uint8_t byte;
  };
  const Case cases[] = {
      {Segment(OSR::kSegmentStraight), 0x01},      {Segment(OSR::kSegmentArcNegative), 0x02},
      {Segment(OSR::kSegmentArcPositive), 0x03},   {Segment(OSR::kSegmentOther), 0x00},
      {Segment(OSR::kSegmentCorner, 180), 0x98},   {Segment(OSR::kSegmentCorner, -180), 0x80},
      {Segment(OSR::kSegmentCorner, -90), 0x86},   {Segment(OSR::kSegmentCorner, 90), 0x92},
      {Segment(OSR::kSegmentCorner, 0), 0x8C},     {Segment(OSR::kSegmentCorner, -195), 0xFF},
  };
  for (const Case& c : cases) {
    OSR::segment_info segment = c.segment;
    ISerialize& serial = segment;
    uint8_t byte = 0xAA;
    EXPECT_EQ(serial.Serialize(&byte), 1);
    EXPECT_EQ(byte, c.byte) << Spell(List({c.segment}));
    EXPECT_EQ(serial.SerializedSize(), 1);
    EXPECT_TRUE(serial.IsValid());
  }
  struct Read {
    uint8_t byte;
    const char* spelled;
  };
  const Read reads[] = {{0x01, "S"},    {0x02, "E"},    {0x03, "C"},     {0x00, "X"},     {0x04, "X"},
                        {0x7F, "X"},    {0x80, "A-180"}, {0x98, "A180"}, {0xFF, "A1725"}, {0x8C, "A0"}};
  for (const Read& r : reads) {
    OSR::segment_info segment;
    EXPECT_EQ(static_cast<ISerialize&>(segment).Deserialize(&r.byte), 1);
    EXPECT_EQ(Spell(List({segment})), r.spelled) << int(r.byte);
  }
}

TEST(OsrFormsTest, ListsIntoText) {
  struct Case {
    OSR::SegmentList list;
    int result;
    const char* text;
  };
  std::vector<Case> cases;
  cases.push_back({List({Segment(OSR::kSegmentStraight), Segment(OSR::kSegmentCorner, 1000)}), 2, "SERROR"});
  cases.push_back({List({Segment(OSR::kSegmentCorner, -1000), Segment(OSR::kSegmentStraight)}), 2, "ERROR"});
  cases.push_back({List({Segment(OSR::kSegmentStraight), Segment(OSR::kSegmentCorner, -105),
                         Segment(OSR::kSegmentArcPositive), Segment(OSR::kSegmentOther),
                         Segment(OSR::kSegmentArcNegative)}),
                   0, "SA-105CE"});
  cases.push_back({List({Segment(OSR::kSegmentCorner, 999), Segment(OSR::kSegmentCorner, -999),
                         Segment(OSR::kSegmentCorner, 15)}),
                   0, "A999A-999A15"});
  cases.push_back({List({}), 0, ""});
  // Corners of three digits need more than four characters each.
  OSR::SegmentList corners;
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(corners.push_back(Segment(OSR::kSegmentCorner, -105)), 0u);
    expected += "A-105";
  }
  cases.push_back({std::move(corners), 0, expected.c_str()});
  for (const Case& c : cases) {
    TEString<char> text(nullptr, "left over");
    EXPECT_EQ(valToString(c.list, &text), c.result);
    EXPECT_STREQ(text.c_str(), c.text);
  }
}

TEST(OsrFormsTest, TextRoundTrip) {
  OSR::SegmentListArray lists;
  ASSERT_EQ(valFromString(nullptr, "A-90SA90SCA-105E", &lists), 0);
  TEString<char> text;
  ASSERT_EQ(valToString(lists[0], &text), 0);
  EXPECT_STREQ(text.c_str(), "A-90SA90SCA-105E");
}

// ---------------------------------------------------------------------------------------
// Gray raster and filter

RasterPtr Uniform(int w, int h, uint8_t value) { return RasterPtr(Canvas(w, h, value).Raster()); }

std::vector<uint8_t> Pixels(OSR::ImageFileGray& raster) {
  return std::vector<uint8_t>(raster.GetData(), raster.GetData() + raster.width() * raster.height());
}

TEST(OsrRasterTest, Mappings) {
  uint16_t weights[3];
  OSR::FilterWeights(weights);
  EXPECT_EQ(std::vector<uint16_t>(weights, weights + 3), (std::vector<uint16_t>{15, 4064, 15}));
  const std::tuple<int, int> stretch[] = {{92, 0}, {130, 136}, {163, 255}, {255, 255}, {0, 0}, {93, 3}, {162, 251}};
  for (auto [f, out] : stretch) EXPECT_EQ(OSR::StretchContrast(f, 7), out) << f;
  const std::tuple<int, int, int> sharpen[] = {{100, 100, 28}, {110, 100, 0}, {90, 100, 255}, {0, 0, 0}};
  for (auto [f, c, out] : sharpen) EXPECT_EQ(OSR::SharpenContrast(f, c), out) << f << "," << c;
}

TEST(OsrRasterTest, UniformRastersThroughBothPasses) {
  struct Case {
    int w, h;
    uint8_t value, after_first, after_both;
  };
  const Case cases[] = {{7, 5, 100, 0, 0}, {7, 5, 130, 158, 255}, {7, 5, 120, 28, 0}, {1, 1, 130, 158, 255},
                        {1, 6, 100, 0, 0}, {9, 1, 120, 28, 0}};
  for (const Case& c : cases) {
    RasterPtr raster = Uniform(c.w, c.h, c.value);
    ASSERT_EQ(OSR::Smooth(raster.get(), 50, OSR::StretchContrast), 0);
    EXPECT_EQ(Pixels(*raster), std::vector<uint8_t>(size_t(c.w * c.h), c.after_first)) << int(c.value);
    ASSERT_EQ(OSR::Smooth(raster.get(), 255, OSR::SharpenContrast), 0);
    EXPECT_EQ(Pixels(*raster), std::vector<uint8_t>(size_t(c.w * c.h), c.after_both)) << int(c.value);
    raster = Uniform(c.w, c.h, c.value);
    OSR::FilterRaster(raster.get());
    EXPECT_EQ(Pixels(*raster), std::vector<uint8_t>(size_t(c.w * c.h), c.after_both)) << int(c.value);
  }
}

TEST(OsrRasterTest, RangeKeepsEdges) {
  // A neighbour further than the range from the centre is left out.
  struct Case {
    int range;
    std::vector<uint8_t> after;
  };
  const Case cases[] = {{50, {0, 100, 0}}, {100, {0, 99, 0}}, {99, {0, 100, 0}}};
  for (const Case& c : cases) {
    Canvas canvas(3, 1, 0);
    canvas.at(1, 0) = 100;
    RasterPtr raster(canvas.Raster());
    ASSERT_EQ(OSR::Smooth(raster.get(), c.range, nullptr), 0);
    EXPECT_EQ(Pixels(*raster), c.after) << c.range;
  }
  // Both passes: a column of two values within range is averaged down the column first.
  Canvas column(1, 2, 0);
  column.at(0, 0) = 200;
  column.at(0, 1) = 180;
  RasterPtr raster(column.Raster());
  ASSERT_EQ(OSR::Smooth(raster.get(), 50, nullptr), 0);
  EXPECT_EQ(Pixels(*raster), (std::vector<uint8_t>{(4064 * 200 + 15 * 180) / 4079, (15 * 200 + 4064 * 180) / 4079}));
}

// The two passes as written: integer division, taps one by one.
std::vector<uint8_t> ReferenceSmooth(std::vector<uint8_t> s, int w, int h, int range, OSR::ContrastMapping m) {
  const int weight[3] = {15, 4064, 15};
  auto pass = [&](const std::vector<uint8_t>& src, bool vertical) {
    std::vector<uint8_t> out(src.size());
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const int c = src[size_t(y * w + x)];
        uint32_t sum = 0, total = 0;
        for (int t = -1; t <= 1; ++t) {
          const int tx = vertical ? x : x + t, ty = vertical ? y + t : y;
          if (tx < 0 || ty < 0 || tx >= w || ty >= h) continue;
          const int g = src[size_t(ty * w + tx)];
          if (g - c < -range || g - c > range) continue;
          sum += uint32_t(weight[t + 1] * g);
          total += uint32_t(weight[t + 1]);
        }
        int v = int(sum / total);
        if (m != nullptr) v = m(v, c);
        out[size_t(y * w + x)] = uint8_t(v);
      }
    }
    return out;
  };
  return pass(pass(s, true), false);
}

TEST(OsrRasterTest, SmoothMatchesTheTapsAsWritten) {
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  const OSR::ContrastMapping mappings[] = {nullptr, OSR::StretchContrast, OSR::SharpenContrast};
  const std::tuple<int, int> sizes[] = {{1, 1}, {2, 1}, {1, 2}, {3, 3}, {17, 5}, {64, 33}};
  for (auto [w, h] : sizes) {
    for (int range : {0, 50, 120, 255}) {
      for (OSR::ContrastMapping m : mappings) {
        Canvas canvas(w, h, 0);
        // Smooth ramps with jumps, so that taps fall on both sides of the range.
        for (uint8_t& p : canvas.pixels) p = uint8_t(next() % 4 == 0 ? next() : 100 + next() % 60);
        RasterPtr raster(canvas.Raster());
        ASSERT_EQ(OSR::Smooth(raster.get(), range, m), 0);
        EXPECT_EQ(Pixels(*raster), ReferenceSmooth(canvas.pixels, w, h, range, m)) << w << "x" << h << " " << range;
      }
    }
  }
}

TEST(OsrRasterTest, SizesAndAccess) {
  const std::tuple<int, int, int> sizes[] = {{1500, 4000, 0}, {1501, 1, 7}, {0, 10, 6}, {10, 0, 6},
                                             {-3, 5, 6},      {1, 1, 0},    {1, 32767, 0}};
  for (auto [w, h, code] : sizes) {
    OSR::ImageFileGray raster(nullptr);
    EXPECT_EQ(raster.SetSize(static_cast<int16_t>(w), static_cast<int16_t>(h)), code) << w << "x" << h;
  }
  OSR::ImageFileGray raster(nullptr);
  int16_t w = 0, h = 0;
  int32_t difference = 0;
  EXPECT_EQ(raster.GetSize(&w, &h), 2);
  EXPECT_EQ(raster.PixelDifference(0, 0, 0, 0, &difference), 2);
  EXPECT_EQ(raster.GetAttribute(), -1);
  uint64_t data_size = 7;
  EXPECT_EQ(raster.GetDataSize(&data_size), 0);
  EXPECT_EQ(data_size, 0u);
  ASSERT_EQ(raster.SetSize(3, 2), 0);
  for (int i = 0; i < 6; ++i) raster.GetData()[i] = static_cast<uint8_t>(10 * i);
  EXPECT_EQ(raster.GetSize(&w, &h), 0);
  EXPECT_EQ(std::make_pair(w, h), std::make_pair(int16_t{3}, int16_t{2}));
  EXPECT_EQ(raster.PixelDifference(0, 0, 2, 1, &difference), 0);
  EXPECT_EQ(difference, 50);
  EXPECT_EQ(raster.PixelDifference(2, 1, 0, 0, &difference), 0);
  EXPECT_EQ(difference, -50);
  for (auto [x1, y1, x2, y2] : {std::make_tuple(-1, 0, 0, 0), std::make_tuple(0, 0, 3, 0),
                                std::make_tuple(0, 2, 0, 0), std::make_tuple(0, 0, 0, -1)}) {
    EXPECT_EQ(raster.PixelDifference(x1, y1, x2, y2, &difference), 1);
  }
  uint8_t value = 0;
  EXPECT_EQ(raster.GetPixel(1, 1, &value), 0);
  EXPECT_EQ(value, 40);
}

TEST(OsrRasterTest, NoMemoryLeavesTheRasterAsItWas) {
  FailingAllocator allocator;
  OSR::ImageFileGray raster(allocator);
  allocator.FailNth(1);
  EXPECT_EQ(raster.SetSize(4, 4), 4);
  ASSERT_EQ(raster.SetSize(4, 4), 0);
  std::fill(raster.GetData(), raster.GetData() + 16, uint8_t{130});
  allocator.FailNth(1);
  EXPECT_EQ(OSR::Smooth(&raster, 50, OSR::StretchContrast), 4);
  EXPECT_EQ(Pixels(raster), std::vector<uint8_t>(16, 130));
}

// ---------------------------------------------------------------------------------------
// Outline tracing

using Box = testing::GlyphBox;

Box BoxOf(const OSR::Outline& o) { return {o.min_x, o.max_x, o.min_y, o.max_y}; }

std::vector<Box> Boxes(const OSR::OutlineList& list) {
  std::vector<Box> boxes;
  for (OSR::OutlineHolder* h : list) boxes.push_back(BoxOf(*h->object));
  return boxes;
}

std::vector<int> Turns(const OSR::OutlineList& list) {
  std::vector<int> turns;
  for (OSR::OutlineHolder* h : list) turns.push_back(h->object->turn);
  return turns;
}


TEST(OsrTracingTest, SquareOnWhite) {
  RasterPtr raster(Canvas(40, 40, 255).Rect(15, 15, 10, 10, 0).Raster());
  OSR::RasterAnalyzer analyzer(nullptr);
  ASSERT_EQ(analyzer.AnalyzeRaster(raster.get()), 0);
  const std::vector<Box> square = {{15, 24, 15, 24}};
  EXPECT_EQ(Boxes(analyzer.all_outlines()), square);
  EXPECT_EQ(Boxes(analyzer.outer_shapes()), square);
  EXPECT_EQ(Boxes(analyzer.shapes()), square);
  // The only character outline is the last one, which the analysis drops.
  EXPECT_TRUE(analyzer.characters().empty());
  const OSR::Outline& o = *analyzer.all_outlines()[0]->object;
  EXPECT_EQ(o.turn, 270);
  EXPECT_EQ(o.label, '?');
  EXPECT_EQ(o.flags, 0u);
  // The border pixels once each, clockwise from the seed; the sums also hold the closing
  // return to the seed.
  ASSERT_EQ(o.points.size(), 36u);
  EXPECT_EQ(o.points[0], (OSR::OutlinePoint{15, 15}));
  EXPECT_EQ(o.points[1], (OSR::OutlinePoint{16, 15}));
  EXPECT_EQ(o.points[35], (OSR::OutlinePoint{15, 16}));
  int64_t sum_x = 15, sum_y = 15;
  for (const OSR::OutlinePoint& p : o.points) sum_x += p.x, sum_y += p.y;
  EXPECT_EQ(std::make_pair(o.sum_x, o.sum_y), std::make_pair(sum_x, sum_y));
}

TEST(OsrTracingTest, ShapesAndLists) {
  struct Case {
    const char* name;
    Canvas canvas;
    std::vector<Box> all, characters, outer, shapes;
    std::vector<int> turns;
  };
  const Case cases[] = {
      {"dropped by the area test", Canvas(11, 11, 255).Rect(1, 1, 10, 10, 0), {}, {}, {}, {}, {}},
      {"white on black", Canvas(40, 40, 0).Rect(15, 15, 10, 10, 255), {{15, 24, 15, 24}}, {}, {{15, 24, 15, 24}},
       {{15, 24, 15, 24}}, {270}},
      {"dark square with a light hole", Canvas(50, 50, 255).Rect(10, 10, 20, 20, 0).Rect(17, 17, 6, 6, 255),
       {{10, 29, 10, 29}, {17, 22, 17, 22}}, {{10, 29, 10, 29}}, {{10, 29, 10, 29}, {17, 22, 17, 22}},
       {{10, 29, 10, 29}, {17, 22, 17, 22}}, {270, 270}},
      {"two on one row, left to right", Canvas(80, 40, 255).Rect(50, 12, 8, 10, 0).Rect(10, 15, 6, 20, 0),
       {{50, 57, 12, 21}, {10, 15, 15, 34}}, {{50, 57, 12, 21}}, {{50, 57, 12, 21}, {10, 15, 15, 34}},
       {{50, 57, 12, 21}, {10, 15, 15, 34}}, {270, 270}},
      {"seeds on one row", Canvas(80, 40, 255).Rect(50, 10, 8, 10, 0).Rect(10, 10, 6, 20, 0),
       {{10, 15, 10, 29}, {50, 57, 10, 19}}, {{10, 15, 10, 29}}, {{10, 15, 10, 29}, {50, 57, 10, 19}},
       {{10, 15, 10, 29}, {50, 57, 10, 19}}, {270, 270}},
      {"a single pixel", Canvas(20, 20, 255).Rect(5, 5, 1, 1, 0), {{5, 5, 5, 5}}, {}, {}, {}, {270}},
      {"too tall for a character", Canvas(60, 60, 255).Rect(10, 10, 10, 41, 0).Rect(40, 10, 10, 10, 0),
       {{10, 19, 10, 50}, {40, 49, 10, 19}}, {}, {{10, 19, 10, 50}, {40, 49, 10, 19}},
       {{10, 19, 10, 50}, {40, 49, 10, 19}}, {270, 270}},
      {"L-shape", Canvas(70, 70, 255).Rect(15, 15, 40, 40, 0).Rect(30, 15, 25, 26, 255), {{15, 54, 15, 54}}, {},
       {{15, 54, 15, 54}}, {{15, 54, 15, 54}}, {270}},
      {"a faint edge is no edge", Canvas(40, 40, 255).Rect(15, 15, 10, 10, 205), {}, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    RasterPtr raster(c.canvas.Raster());
    OSR::RasterAnalyzer analyzer(nullptr);
    ASSERT_EQ(analyzer.AnalyzeRaster(raster.get()), 0) << c.name;
    EXPECT_EQ(Boxes(analyzer.all_outlines()), c.all) << c.name;
    EXPECT_EQ(Boxes(analyzer.characters()), c.characters) << c.name;
    EXPECT_EQ(Boxes(analyzer.outer_shapes()), c.outer) << c.name;
    EXPECT_EQ(Boxes(analyzer.shapes()), c.shapes) << c.name;
    EXPECT_EQ(Turns(analyzer.all_outlines()), c.turns) << c.name;
  }
}

// A board of single-pixel cells makes an outline of every cell: the scan stops at the bound
// and keeps the first outlines in scan order; the next raster is analysed afresh.
TEST(OsrTracingTest, OutlinesPerRasterAreBounded) {
  Canvas board(1500, 1500, 0);
  for (int y = 0; y < board.height; ++y) {
    for (int x = (y + 1) % 2; x < board.width; x += 2) board.at(x, y) = 255;
  }
  RasterPtr raster(board.Raster());
  OSR::RasterAnalyzer analyzer(nullptr);
  ASSERT_EQ(analyzer.AnalyzeRaster(raster.get()), 0);
  EXPECT_TRUE(analyzer.truncated());
  ASSERT_EQ(analyzer.all_outlines().size(), OSR::kMaxOutlines);
  // The last kept outline lies near the top: the scan did not go on below it.
  EXPECT_LT(analyzer.all_outlines()[OSR::kMaxOutlines - 1]->object->min_y, 50);

  RasterPtr square(Canvas(40, 40, 255).Rect(15, 15, 10, 10, 0).Raster());
  ASSERT_EQ(analyzer.AnalyzeRaster(square.get()), 0);
  EXPECT_FALSE(analyzer.truncated());
  EXPECT_EQ(analyzer.all_outlines().size(), 1u);
}

// A raster of any reported size, every pixel white.
class SizedRaster : public OSR::Raster {
 public:
  SizedRaster(int16_t w, int16_t h, int size_error = 0) : w_(w), h_(h), error_(size_error) {}
  int GetSize(int16_t* w, int16_t* h) override {
    *w = w_;
    *h = h_;
    return error_;
  }
  int PixelDifference(int32_t, int32_t, int32_t, int32_t, int32_t* out) override {
    ++reads;
    *out = 0;
    return 0;
  }
  int GetPixel(int32_t, int32_t, uint8_t* out) override {
    ++reads;
    *out = 255;
    return 0;
  }
  int reads = 0;

 private:
  int16_t w_, h_;
  int error_;
};

TEST(OsrTracingTest, SizesRefusedBeforeTracing) {
  const std::tuple<int, int, int, int> cases[] = {{4, 100, 0, 6},   {100, 4, 0, 6},   {1501, 100, 0, 7},
                                                  {100, 1501, 0, 7}, {5, 5, 0, 0},     {1500, 6, 0, 0},
                                                  {100, 100, 2, 2}};
  for (auto [w, h, error, code] : cases) {
    SizedRaster raster(static_cast<int16_t>(w), static_cast<int16_t>(h), error);
    OSR::RasterAnalyzer analyzer(nullptr);
    EXPECT_EQ(analyzer.AnalyzeRaster(&raster), code) << w << "x" << h;
    if (code != 0) {
      EXPECT_EQ(raster.reads, 0) << w << "x" << h;
    }
  }
}

TEST(OsrTracingTest, ReplacesEarlierOutlinesAndSurvivesNoMemory) {
  RasterPtr two(Canvas(80, 40, 255).Rect(10, 10, 8, 10, 0).Rect(40, 10, 8, 10, 0).Raster());
  RasterPtr one(Canvas(40, 40, 255).Rect(15, 15, 10, 10, 0).Raster());
  OSR::RasterAnalyzer analyzer(nullptr);
  ASSERT_EQ(analyzer.AnalyzeRaster(two.get()), 0);
  EXPECT_EQ(Boxes(analyzer.characters()), (std::vector<Box>{{10, 17, 10, 19}}));
  ASSERT_EQ(analyzer.AnalyzeRaster(one.get()), 0);
  EXPECT_EQ(Boxes(analyzer.all_outlines()), (std::vector<Box>{{15, 24, 15, 24}}));
  EXPECT_TRUE(analyzer.characters().empty());
  // Every allocation failing in turn: a clean code, nothing leaked.
  for (uint64_t n = 1; n < 12; ++n) {
    FailingAllocator allocator;
    {
      OSR::RasterAnalyzer failing(allocator);
      allocator.FailNth(n);
      const int code = failing.AnalyzeRaster(two.get());
      EXPECT_TRUE(code == 0 || code == 4) << n << ": " << code;
    }
    EXPECT_EQ(allocator.live_blocks(), 0u) << n;
  }
}

// ---------------------------------------------------------------------------------------
// Outlines into segments

std::string Text(const OSR::SegmentList& list) {
  TEString<char> text;
  EXPECT_EQ(valToString(list, &text), 0);
  return text.c_str();
}

// The text forms of the outlines of a raster, in the order of the all-outlines list.
std::vector<std::string> Describe(const Canvas& canvas) {
  RasterPtr raster(canvas.Raster());
  OSR::RasterAnalyzer analyzer(nullptr);
  EXPECT_EQ(analyzer.AnalyzeRaster(raster.get()), 0);
  std::vector<std::string> texts;
  for (OSR::OutlineHolder* holder : analyzer.all_outlines()) {
    OSR::SegmentList segments;
    EXPECT_EQ(OSR::AnalyzeContour(nullptr, holder->object, &segments), 0);
    texts.push_back(Text(segments));
  }
  return texts;
}

std::string First(const Canvas& canvas) {
  std::vector<std::string> texts = Describe(canvas);
  return texts.empty() ? "(none)" : texts[0];
}

// The L of the worked example, 40 x 40 without its top-right 25 x 26 block, at (x, y) and
// turned by quarter turns clockwise.
Canvas LShape(int w, int h, int x, int y, int quarters) {
  Canvas c(w, h, 255);
  for (int v = 0; v < 40; ++v) {
    for (int u = 0; u < 40; ++u) {
      if (u >= 15 && v < 26) continue;
      int a = u, b = v;
      for (int q = 0; q < quarters; ++q) std::tie(a, b) = std::make_tuple(39 - b, a);
      c.at(x + a, y + b) = 0;
    }
  }
  return c;
}

TEST(OsrSegmentsTest, WorkedShapes) {
  EXPECT_EQ(First(Canvas(60, 60, 255).Rect(15, 15, 30, 30, 0)), "A90SA90SA90SA90S");
  EXPECT_EQ(First(LShape(70, 70, 15, 15, 0)), "A-90SA90SA90SA90SA90SA90S");
  EXPECT_EQ(First(Canvas(60, 60, 255).Disc(30, 30, 20, 0)), "C");
}

TEST(OsrSegmentsTest, OneShapeOneList) {
  // Wherever the trace of a shape begins, its list starts at the same segment.
  const std::string l = First(LShape(70, 70, 15, 15, 0));
  for (auto [x, y, quarters] : {std::make_tuple(3, 20, 0), std::make_tuple(15, 15, 1), std::make_tuple(9, 4, 2),
                                std::make_tuple(20, 11, 3)}) {
    EXPECT_EQ(First(LShape(80, 80, x, y, quarters)), l) << x << "," << y << " " << quarters;
  }
  const std::string square = First(Canvas(60, 60, 255).Rect(15, 15, 30, 30, 0));
  EXPECT_EQ(First(Canvas(90, 70, 255).Rect(41, 27, 30, 30, 0)), square);
  EXPECT_EQ(First(Canvas(90, 70, 255).Disc(50, 33, 20, 0)), "C");
}

TEST(OsrSegmentsTest, CornerAngles) {
  const std::tuple<double, int> cases[] = {{97.5, 105}, {-97.5, -105}, {97.4, 90}, {7.5, 15},  {-7.4, 0},
                                           {180, 180},  {-172.6, -180}, {0, 0},     {22.49, 15}};
  for (auto [theta, angle] : cases) EXPECT_EQ(OSR::RoundCornerAngle(theta), angle) << theta;
  EXPECT_EQ(OSR::RoundCornerAngle(std::numeric_limits<double>::quiet_NaN()), 0);
}

TEST(OsrSegmentsTest, CanonicalRotation) {
  struct Case {
    OSR::SegmentList list;
    const char* rotated;
  };
  std::vector<Case> cases;
  using OSR::kSegmentArcNegative, OSR::kSegmentArcPositive, OSR::kSegmentCorner, OSR::kSegmentStraight;
  cases.push_back({List({Segment(kSegmentArcPositive), Segment(kSegmentCorner, 90), Segment(kSegmentStraight),
                         Segment(kSegmentCorner, -90), Segment(kSegmentStraight)}),
                   "A-90,S,C,A90,S"});
  cases.push_back({List({Segment(kSegmentArcPositive), Segment(kSegmentStraight), Segment(kSegmentArcNegative)}),
                   "S,E,C"});
  cases.push_back({List({Segment(kSegmentStraight), Segment(kSegmentCorner, 90), Segment(kSegmentStraight),
                         Segment(kSegmentCorner, 90)}),
                   "A90,S,A90,S"});
  cases.push_back({List({Segment(kSegmentCorner, 90), Segment(kSegmentCorner, 90), Segment(kSegmentStraight),
                         Segment(kSegmentCorner, 90), Segment(kSegmentCorner, 90), Segment(kSegmentArcPositive)}),
                   "A90,A90,S,A90,A90,C"});
  for (Case& c : cases) {
    OSR::RotateCanonically(c.list);
    EXPECT_EQ(Spell(c.list), c.rotated);
  }
  // Of equal rotations the earlier one is kept.
  OSR::SegmentList twice = List({Segment(kSegmentStraight), Segment(kSegmentCorner, 90), Segment(kSegmentStraight),
                                 Segment(kSegmentCorner, 90)});
  twice[0].start = 10;
  twice[1].start = 11;
  twice[3].start = 13;
  OSR::RotateCanonically(twice);
  EXPECT_EQ(twice[0].start, 11u);
}

OSR::Outline Points(std::initializer_list<OSR::OutlinePoint> points) {
  OSR::Outline outline(nullptr);
  for (const OSR::OutlinePoint& p : points) EXPECT_EQ(outline.points.push_back(p), 0u);
  return outline;
}

TEST(OsrSegmentsTest, StraightTests) {
  // Short spans decide by their length alone.
  const OSR::Outline zigzag = Points({{0, 0}, {5, 9}, {0, 3}, {9, 0}, {2, 7}, {8, 8}, {1, 1}, {6, 2}});
  const OSR::SmoothedOutline z(nullptr, zigzag);
  EXPECT_TRUE(z.Straight(0, 2));
  EXPECT_TRUE(z.Straight(6, 0));
  EXPECT_FALSE(z.Straight(3, 4));
  EXPECT_FALSE(z.Straight(5, 5));
  // A straight run of a 30 x 30 square's side, and a run across its corner.
  OSR::Outline square(nullptr);
  for (int x = 0; x < 30; ++x) ASSERT_EQ(square.points.push_back({int16_t(x), 0}), 0u);
  for (int y = 1; y < 30; ++y) ASSERT_EQ(square.points.push_back({29, int16_t(y)}), 0u);
  for (int x = 28; x >= 0; --x) ASSERT_EQ(square.points.push_back({int16_t(x), 29}), 0u);
  for (int y = 28; y >= 1; --y) ASSERT_EQ(square.points.push_back({0, int16_t(y)}), 0u);
  const OSR::SmoothedOutline s(nullptr, square);
  EXPECT_TRUE(s.Straight(5, 25));
  EXPECT_FALSE(s.Straight(15, 45));
  EXPECT_EQ(s.Index(-1), s.size() - 1);
  EXPECT_EQ(s.Index(int64_t(s.size())), 0u);
  EXPECT_EQ(s.Span(110, 3), 9u);
  // Coinciding chord ends give a distance that is not a number, which rejects nothing.
  EXPECT_TRUE(std::isnan(OSR::LineDistance2({1, 1}, {2, 2}, {2, 2})));
}

TEST(OsrSegmentsTest, SmallAndEmptyOutlines) {
  OSR::SegmentList segments = List({Segment(OSR::kSegmentStraight)});
  const OSR::Outline empty(nullptr);
  EXPECT_EQ(OSR::AnalyzeContour(nullptr, &empty, &segments), 0);
  EXPECT_TRUE(segments.empty());
  // Outlines with no straight piece are one stretch of arcs.
  for (const OSR::Outline& outline :
       {Points({{3, 3}}), Points({{3, 3}, {4, 3}}), Points({{3, 3}, {4, 3}, {4, 4}, {3, 4}})}) {
    EXPECT_EQ(OSR::AnalyzeContour(nullptr, &outline, &segments), 0);
    EXPECT_EQ(segments.size(), 1u);
    EXPECT_TRUE(segments[0].type == OSR::kSegmentArcPositive || segments[0].type == OSR::kSegmentArcNegative);
  }
  EXPECT_EQ(OSR::AnalyzeContour(nullptr, &empty, nullptr), 4);
}

TEST(OsrSegmentsTest, NoMemoryIsReported) {
  RasterPtr raster(Canvas(60, 60, 255).Rect(15, 15, 30, 30, 0).Raster());
  OSR::RasterAnalyzer analyzer(nullptr);
  ASSERT_EQ(analyzer.AnalyzeRaster(raster.get()), 0);
  const OSR::Outline* outline = analyzer.all_outlines()[0]->object;
  bool failed = false;
  for (uint64_t n = 1; n < 40; ++n) {
    FailingAllocator allocator;
    {
      OSR::SegmentList segments(allocator);
      allocator.FailNth(n);
      const int code = OSR::AnalyzeContour(allocator, outline, &segments);
      EXPECT_TRUE(code == 0 || code == 4) << n;
      failed = failed || code == 4;
      if (code == 0) {
        EXPECT_EQ(Text(segments), "A90SA90SA90SA90S") << n;
      }
    }
    EXPECT_EQ(allocator.live_blocks(), 0u) << n;
  }
  EXPECT_TRUE(failed);
}

// ---------------------------------------------------------------------------------------
// Rendered glyphs and real pages

// The white regions that do not reach the border (4-connected), ordered by their first
// pixel in rows top to bottom.
std::vector<Box> Holes(Canvas canvas) {
  std::vector<Box> holes;
  auto fill = [&](int x0, int y0) {
    Box box{x0, x0, y0, y0};
    std::vector<std::pair<int, int>> stack = {{x0, y0}};
    canvas.at(x0, y0) = 1;
    while (!stack.empty()) {
      auto [x, y] = stack.back();
      stack.pop_back();
      box = {std::min(box.min_x, x), std::max(box.max_x, x), std::min(box.min_y, y), std::max(box.max_y, y)};
      for (auto [dx, dy] : {std::make_pair(1, 0), std::make_pair(-1, 0), std::make_pair(0, 1), std::make_pair(0, -1)}) {
        const int nx = x + dx, ny = y + dy;
        if (nx < 0 || ny < 0 || nx >= canvas.width || ny >= canvas.height || canvas.at(nx, ny) != 255) continue;
        canvas.at(nx, ny) = 1;
        stack.push_back({nx, ny});
      }
    }
    return box;
  };
  fill(0, 0);
  for (int y = 0; y < canvas.height; ++y) {
    for (int x = 0; x < canvas.width; ++x) {
      if (canvas.at(x, y) == 255) holes.push_back(fill(x, y));
    }
  }
  return holes;
}

TEST(OsrGlyphsTest, OneOutlinePerGlyphThenTheHoles) {
  struct Case {
    const char* word;
    int pixels, x, baseline;
    size_t holes;
  };
  // Flat-topped capitals share their top row, so their seeds come left to right.
  const Case cases[] = {{"BED", 32, 10, 45, 3}, {"HEBDP", 24, 30, 50, 4}, {"ELBE", 40, 5, 55, 2}};
  for (const Case& c : cases) {
    const Rendered r = Render(c.word, c.pixels, c.x, c.baseline, true);
    ASSERT_EQ(r.glyphs.size(), std::strlen(c.word));
    for (const Box& g : r.glyphs) ASSERT_EQ(g.min_y, r.glyphs[0].min_y) << c.word;
    const std::vector<Box> holes = Holes(r.canvas);
    ASSERT_EQ(holes.size(), c.holes) << c.word;
    std::vector<Box> expected = r.glyphs;
    expected.insert(expected.end(), holes.begin(), holes.end());
    RasterPtr raster(r.canvas.Raster());
    OSR::RasterAnalyzer analyzer(nullptr);
    ASSERT_EQ(analyzer.AnalyzeRaster(raster.get()), 0);
    // The background also seeds light traces in the inner corners of a glyph; they wind the
    // other way round it, so only the clockwise outlines are glyphs and holes.
    auto clockwise = [](const OSR::OutlineList& list) {
      std::vector<Box> boxes;
      for (OSR::OutlineHolder* h : list) {
        if (h->object->turn == 270) {
          boxes.push_back(BoxOf(*h->object));
        } else {
          EXPECT_LT(h->object->turn, 0);
        }
      }
      return boxes;
    };
    EXPECT_EQ(clockwise(analyzer.all_outlines()), expected) << c.word;
    // Gray edges through the filter give the same outlines, give or take a pixel.
    const Rendered gray = Render(c.word, c.pixels, c.x, c.baseline, false);
    RasterPtr filtered(gray.canvas.Raster());
    OSR::FilterRaster(filtered.get());
    ASSERT_EQ(analyzer.AnalyzeRaster(filtered.get()), 0);
    const std::vector<Box> found = clockwise(analyzer.all_outlines());
    ASSERT_EQ(found.size(), expected.size()) << c.word;
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_LE(std::abs(found[i].min_x - expected[i].min_x), 1) << c.word << " " << i;
      EXPECT_LE(std::abs(found[i].max_x - expected[i].max_x), 1) << c.word << " " << i;
      EXPECT_LE(std::abs(found[i].min_y - expected[i].min_y), 1) << c.word << " " << i;
      EXPECT_LE(std::abs(found[i].max_y - expected[i].max_y), 1) << c.word << " " << i;
    }
  }
}

TEST(OsrGlyphsTest, GlyphsAtAnyPlaceDescribeAlike) {
  // The same glyph drawn elsewhere on the page gives the same segment list.
  for (const char* letter : {"L", "T", "E", "O"}) {
    std::string first;
    for (auto [x, baseline] : {std::make_pair(10, 40), std::make_pair(57, 45), std::make_pair(131, 61)}) {
      const Rendered r = Render(letter, 30, x, baseline, true);
      const std::string text = First(r.canvas);
      EXPECT_FALSE(text.empty()) << letter;
      if (first.empty()) first = text;
      EXPECT_EQ(text, first) << letter << " at " << x << "," << baseline;
    }
  }
  // A thin stroke's ends are too short for straight pieces: one corner of 180 each.
  EXPECT_EQ(First(Render("L", 30, 10, 40, true).canvas), "A-90SA180SA90SA180S");
}

Canvas ReadGrayPng(const std::string& name) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  const std::string path = std::string(IMQ_TEST_DATA_DIR) + "/" + name;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
    ADD_FAILURE() << path;
    return Canvas(1, 1, 255);
  }
  image.format = PNG_FORMAT_GRAY;
  Canvas canvas(int(image.width), int(image.height), 0);
  EXPECT_NE(png_image_finish_read(&image, nullptr, canvas.pixels.data(), 0, nullptr), 0);
  return canvas;
}

TEST(OsrPagesTest, RealPages) {
  // Reviewed goldens: the outlines found on the fixture pages after the filter.
  struct Case {
    const char* file;
    int width, height;
    size_t all, characters, outer, shapes, described;
  };
  const Case cases[] = {
      {"text.png", 448, 172, 871, 81, 83, 180, 180},
      {"page.png", 384, 191, 672, 193, 157, 357, 357},
  };
  for (const Case& c : cases) {
    const Canvas page = ReadGrayPng(c.file);
    RasterPtr raster(page.Raster());
    OSR::FilterRaster(raster.get());
    OSR::RasterAnalyzer analyzer(nullptr);
    ASSERT_EQ(analyzer.AnalyzeRaster(raster.get()), 0) << c.file;
    size_t described = 0;
    for (OSR::OutlineHolder* holder : analyzer.shapes()) {
      OSR::SegmentList segments;
      ASSERT_EQ(OSR::AnalyzeContour(nullptr, holder->object, &segments), 0);
      described += segments.empty() ? 0 : 1;
      TEString<char> text;
      EXPECT_EQ(valToString(segments, &text), 0);
    }
    EXPECT_EQ(std::make_pair(page.width, page.height), std::make_pair(c.width, c.height)) << c.file;
    EXPECT_EQ(analyzer.all_outlines().size(), c.all) << c.file;
    EXPECT_EQ(analyzer.characters().size(), c.characters) << c.file;
    EXPECT_EQ(analyzer.outer_shapes().size(), c.outer) << c.file;
    EXPECT_EQ(analyzer.shapes().size(), c.shapes) << c.file;
    EXPECT_EQ(described, c.described) << c.file;
  }
}

// ---------------------------------------------------------------------------------------
// Entry points

struct HandleDeleter {
  void operator()(OsrExpertHandle* h) const { osr_expert_destroy(ZAQDefaultAllocator(), h); }
};
using HandlePtr = std::unique_ptr<OsrExpertHandle, HandleDeleter>;

TEST(OsrEntryTest, ParametersFromTheConfiguration) {
  HandlePtr handle(osr_expert_create(ZAQDefaultAllocator()));
  ASSERT_NE(handle, nullptr);
  const OSR::ExpertParams& p = handle->expert->params();
  EXPECT_EQ(p.bounds.char_width_max, 90);
  EXPECT_EQ(p.WindowDivisor, 10u);
  EXPECT_EQ(p.reserved, 3u);
  IMQConfig config{};
  for (int i = 0; i < 38; ++i) config.fields[i] = 100 + i;
  config.fields[0] = 0x10007;  // only the low 16 bits of a bound count
  config.fields[13] = -1;      // widened as an unsigned 32-bit value
  osr_expert_set_params(handle.get(), &config);
  EXPECT_EQ(std::vector<int>({p.bounds.char_width_min, p.bounds.char_width_max, p.bounds.char_height_min,
                              p.bounds.char_height_max}),
            (std::vector<int>{7, 101, 102, 103}));
  const std::vector<uint64_t> counts = {p.MinGroupSize,     p.MaxGroupSize,         p.LineBreakFactor,
                                        p.MinGroupsPerLine, p.MinLines,             p.MinGoodGroupSize,
                                        p.MinGoodGroupsPerLine, p.MinGoodLines,     p.CoveragePercent,
                                        p.SizeDivisor,      p.WordDivisor,          p.MinNibbleSum,
                                        p.WindowDivisor,    p.reserved};
  EXPECT_EQ(counts, (std::vector<uint64_t>{105, 106, 107, 108, 109, 110, 111, 112, 0xFFFFFFFFu, 114, 115, 116,
                                           117, 118}));
  // The bounds without a configuration field keep their constants.
  EXPECT_EQ(p.bounds.image_width_max, 1500);
  EXPECT_EQ(p.bounds.shape_height_min, 5);
  EXPECT_EQ(p.bounds.EdgeThreshold, 50);
  EXPECT_EQ(p.bounds.MaxAreaPercent, 80);
  osr_expert_set_params(nullptr, &config);
  EXPECT_EQ(osr_config_defaults(nullptr), 1);
}

TEST(OsrEntryTest, GrayArrays) {
  const std::vector<uint8_t> gray(2000 * 3, 130);
  struct Case {
    uint32_t width, height;
    int result;
  };
  const Case cases[] = {{1501, 3, 7}, {20, 0, 6}, {0, 20, 6}, {1500, 4, 0}, {20, 3, 0}, {1, 1, 0}};
  for (const Case& c : cases) {
    HandlePtr handle(osr_expert_create(ZAQDefaultAllocator()));
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(osr_process_gray_array(ZAQDefaultAllocator(), handle.get(), gray.data(), c.width, c.height), c.result)
        << c.width << "x" << c.height;
    EXPECT_EQ(osr::HasRaster(handle.get()), c.result == 0);
    if (c.result != 0) continue;
    // The raster was filtered before the expert saw it.
    EXPECT_EQ(Pixels(*handle->raster), std::vector<uint8_t>(c.width * c.height, 255));
    uint32_t w = 0, h = 0;
    EXPECT_EQ(osr::GetSize(handle.get(), &w, &h), 0);
    EXPECT_EQ(std::make_pair(w, h), std::make_pair(c.width, c.height));
  }
  EXPECT_EQ(osr_process_gray_array(ZAQDefaultAllocator(), nullptr, gray.data(), 10, 10), 2);
  HandlePtr handle(osr_expert_create(ZAQDefaultAllocator()));
  EXPECT_EQ(osr_process_gray_array(ZAQDefaultAllocator(), handle.get(), nullptr, 10, 10), 2);
  // A second image on one handle replaces the first raster (the leak check sees the rest).
  EXPECT_EQ(osr_process_gray_array(ZAQDefaultAllocator(), handle.get(), gray.data(), 10, 10), 0);
  EXPECT_EQ(osr_process_gray_array(ZAQDefaultAllocator(), handle.get(), gray.data(), 12, 10), 0);
  EXPECT_EQ(handle->raster->width(), 12);
  osr_expert_destroy(ZAQDefaultAllocator(), nullptr);
}

TEST(OsrEntryTest, NoMemory) {
  const std::vector<uint8_t> gray(40 * 40, 200);
  for (uint64_t n = 1; n < 4; ++n) {
    FailingAllocator allocator;
    allocator.FailNth(n);
    OsrExpertHandle* handle = osr_expert_create(allocator);
    if (handle != nullptr) osr_expert_destroy(allocator, handle);
    EXPECT_EQ(allocator.live_blocks(), 0u) << n;
  }
  for (uint64_t n = 1; n < 4; ++n) {
    FailingAllocator allocator;
    OsrExpertHandle* handle = osr_expert_create(allocator);
    ASSERT_NE(handle, nullptr);
    allocator.FailNth(n);
    const int code = osr_process_gray_array(allocator, handle, gray.data(), 40, 40);
    EXPECT_TRUE(code == 4 || code == 0) << n << ": " << code;
    osr_expert_destroy(allocator, handle);
    EXPECT_EQ(allocator.live_blocks(), 0u) << n;
  }
}

}  // namespace
}  // namespace imq
