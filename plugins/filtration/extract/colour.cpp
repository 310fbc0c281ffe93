#include "plugins/filtration/extract/colour.h"

#include <cmath>
#include <cstring>

namespace filtration {
namespace {

struct NamedColour {
  const char* name;
  int32_t value;
};

const NamedColour kNamedColours[] = {
#include "plugins/filtration/extract/named_colours.inc"
};
static_assert(sizeof(kNamedColours) / sizeof(kNamedColours[0]) == 143);

int Lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

int CompareIgnoringCase(const char* text, size_t length, const char* name) {
  size_t i = 0;
  for (; i < length && name[i] != '\0'; ++i) {
    const int d = Lower(static_cast<unsigned char>(text[i])) - static_cast<unsigned char>(name[i]);
    if (d != 0) return d;
  }
  if (i < length) return 1;
  return name[i] == '\0' ? 0 : -1;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Up to six bytes as hex digits (others count as 0); three digits are doubled.
int32_t HexColour(const char* text, size_t length) {
  int32_t value = 0;
  int digits = 0;
  int read[6];
  while (digits < 6 && static_cast<size_t>(digits) < length && text[digits] != '\0') {
    read[digits] = HexDigit(text[digits]);
    value = value * 16 + read[digits];
    ++digits;
  }
  if (digits == 3) {
    return (read[0] * 17) << 16 | (read[1] * 17) << 8 | read[2] * 17;
  }
  return value;
}

int32_t RgbColour(const char* text, size_t length) {
  int32_t value = 0;
  int32_t component = 0;
  int components = 0;
  bool digits_done = false;
  bool any_digit = false;
  for (size_t i = 0; i < length && text[i] != '\0'; ++i) {
    const char c = text[i];
    if (c == ',' || c == ')') {
      value = value * 256 + component;
      component = 0;
      digits_done = false;
      any_digit = false;
      if (c == ')' || ++components == 3) break;
      continue;
    }
    if (digits_done) continue;
    if (c >= '0' && c <= '9') {
      any_digit = true;
      component = component * 10 + (c - '0');
      if (component > 255) component = 255;
    } else if (c == ' ' && !any_digit) {
    } else {
      digits_done = true;
    }
  }
  return value;
}

double Compand(double c) { return c > 0.04045 ? std::pow((c + 0.055) / 1.055, 2.4) : c / 12.92; }
double LabF(double t) { return t > 216.0 / 24389.0 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; }
double Degrees(double radians) { return radians * 180.0 / M_PI; }
double Radians(double degrees) { return degrees * M_PI / 180.0; }

}  // namespace

const double visible_color_difference = std::sqrt(500.0);
const double cie76_trust_limit = 1.5 * std::sqrt(500.0);

int32_t ColourValue(const char* text) {
  return text == nullptr ? kColourNotGiven : ColourValue(text, std::strlen(text));
}

int32_t ColourValue(const char* text, size_t length) {
  if (text == nullptr) return kColourNotGiven;
  while (length > 0 && *text == ' ') {
    ++text;
    --length;
  }
  if (length == 0 || *text == '\0') return kColourNotGiven;
  if (*text == '#') return HexColour(text + 1, length - 1);
  if (length >= 5 && CompareIgnoringCase(text, 4, "rgb(") == 0) {
    return RgbColour(text + 4, length - 4);
  }
  size_t low = 0;
  size_t high = sizeof(kNamedColours) / sizeof(kNamedColours[0]);
  const size_t name_length = strnlen(text, length);
  while (low < high) {
    const size_t middle = (low + high) / 2;
    const int c = CompareIgnoringCase(text, name_length, kNamedColours[middle].name);
    if (c == 0) return kNamedColours[middle].value;
    if (c < 0) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return HexColour(text, length);
}

LabColour ColourToLab(int32_t colour) {
  const double r = Compand(((colour >> 16) & 0xFF) / 255.0) * 100.0;
  const double g = Compand(((colour >> 8) & 0xFF) / 255.0) * 100.0;
  const double b = Compand((colour & 0xFF) / 255.0) * 100.0;
  const double x = 0.4124 * r + 0.3576 * g + 0.1805 * b;
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  const double z = 0.0193 * r + 0.1192 * g + 0.9505 * b;
  const double fx = LabF(x / 95.047);
  const double fy = LabF(y / 100.000);
  const double fz = LabF(z / 108.883);
  return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

double DeltaE76(const LabColour& x, const LabColour& y) {
  const double dl = x.l - y.l;
  const double da = x.a - y.a;
  const double db = x.b - y.b;
  return std::sqrt(dl * dl + da * da + db * db);
}

double DeltaE2000(const LabColour& x, const LabColour& y) {
  const double c1 = std::hypot(x.a, x.b);
  const double c2 = std::hypot(y.a, y.b);
  const double c_mean = (c1 + c2) / 2.0;
  const double c7 = std::pow(c_mean, 7.0);
  const double g = 0.5 * (1.0 - std::sqrt(c7 / (c7 + std::pow(25.0, 7.0))));
  const double a1 = (1.0 + g) * x.a;
  const double a2 = (1.0 + g) * y.a;
  const double c1p = std::hypot(a1, x.b);
  const double c2p = std::hypot(a2, y.b);
  auto hue = [](double b, double a) {
    if (a == 0.0 && b == 0.0) return 0.0;
    double h = Degrees(std::atan2(b, a));
    return h < 0.0 ? h + 360.0 : h;
  };
  const double h1 = hue(x.b, a1);
  const double h2 = hue(y.b, a2);
  const double dl = y.l - x.l;
  const double dc = c2p - c1p;
  double dh = 0.0;
  if (c1p * c2p != 0.0) {
    dh = h2 - h1;
    if (dh > 180.0) dh -= 360.0;
    if (dh < -180.0) dh += 360.0;
  }
  const double dhh = 2.0 * std::sqrt(c1p * c2p) * std::sin(Radians(dh / 2.0));
  const double l_mean = (x.l + y.l) / 2.0;
  const double cp_mean = (c1p + c2p) / 2.0;
  double h_mean = h1 + h2;
  if (c1p * c2p != 0.0) {
    if (std::fabs(h1 - h2) <= 180.0) {
      h_mean = (h1 + h2) / 2.0;
    } else if (h1 + h2 < 360.0) {
      h_mean = (h1 + h2 + 360.0) / 2.0;
    } else {
      h_mean = (h1 + h2 - 360.0) / 2.0;
    }
  }
  const double t = 1.0 - 0.17 * std::cos(Radians(h_mean - 30.0)) +
                   0.24 * std::cos(Radians(2.0 * h_mean)) +
                   0.32 * std::cos(Radians(3.0 * h_mean + 6.0)) -
                   0.20 * std::cos(Radians(4.0 * h_mean - 63.0));
  const double d_theta = 30.0 * std::exp(-((h_mean - 275.0) / 25.0) * ((h_mean - 275.0) / 25.0));
  const double cp7 = std::pow(cp_mean, 7.0);
  const double rc = 2.0 * std::sqrt(cp7 / (cp7 + std::pow(25.0, 7.0)));
  const double l50 = (l_mean - 50.0) * (l_mean - 50.0);
  const double sl = 1.0 + 0.015 * l50 / std::sqrt(20.0 + l50);
  const double sc = 1.0 + 0.045 * cp_mean;
  const double sh = 1.0 + 0.015 * cp_mean * t;
  const double rt = -std::sin(Radians(2.0 * d_theta)) * rc;
  const double tl = dl / sl;
  const double tc = dc / sc;
  const double th = dhh / sh;
  return std::sqrt(tl * tl + tc * tc + th * th + rt * tc * th);
}

double ColourDifference(int32_t background, int32_t colour, int method) {
  const LabColour x = ColourToLab(background);
  const LabColour y = ColourToLab(colour);
  return method == 0 ? DeltaE76(x, y) : DeltaE2000(x, y);
}

}  // namespace filtration
