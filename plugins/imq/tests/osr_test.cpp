#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "osr_shapes.h"
#include "plugins/imq/osr/contour_analyzer.h"
#include "plugins/imq/osr/raster_analyzer.h"
#include "plugins/imq/osr/segment.h"

namespace imq {
namespace {

using testing::Canvas;

std::string Text(const OSR::SegmentList& list) {
  TEString<char> text;
  EXPECT_EQ(valToString(list, &text), 0);
  return text.c_str();
}

// The text forms of the described outlines of a raster, in the order of the all-outlines list.
std::vector<std::string> Describe(const Canvas& canvas) {
  std::unique_ptr<OSR::ImageFileGray> raster(canvas.Raster());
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

TEST(OsrSegmentsTest, WorkedShapes) {
  EXPECT_EQ(Describe(Canvas(60, 60, 255).Rect(15, 15, 30, 30, 0)), std::vector<std::string>{"A90SA90SA90SA90S"});
  EXPECT_EQ(Describe(Canvas(70, 70, 255).Rect(15, 15, 40, 40, 0).Rect(30, 15, 25, 26, 255)),
            std::vector<std::string>{"A-90SA90SA90SA90SA90SA90S"});
  EXPECT_EQ(Describe(Canvas(60, 60, 255).Disc(30, 30, 20, 0)), std::vector<std::string>{"C"});
}

}  // namespace
}  // namespace imq
