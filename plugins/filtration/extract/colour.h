// Colours of HTML attributes and style sheets (0xRRGGBB, kColourNotGiven when absent) and the
// difference of two colours in CIE L*a*b*, by which hidden text in a near-background colour
// is told.
#pragma once

#include <cstddef>
#include <cstdint>

namespace filtration {

constexpr int32_t kColourNotGiven = 0x1000000;

struct LabColour {
  double l;
  double a;
  double b;
};

// "#rgb", "#rrggbb", "rgb(r, g, b)" or a colour name; leading spaces skipped.
int32_t ColourValue(const char* text, size_t length);
int32_t ColourValue(const char* text);

// Through sRGB and D65; kColourNotGiven counts as black.
LabColour ColourToLab(int32_t colour);
double DeltaE76(const LabColour& x, const LabColour& y);
double DeltaE2000(const LabColour& x, const LabColour& y);
// method 0 CIE76, 1 CIEDE2000.
double ColourDifference(int32_t background, int32_t colour, int method);

// Below this difference text is taken as invisible; up to the trust limit CIE76 is replaced by
// CIEDE2000, which judges near colours better.
extern const double visible_color_difference;
extern const double cie76_trust_limit;

}  // namespace filtration
