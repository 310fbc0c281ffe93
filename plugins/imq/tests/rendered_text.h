// Glyphs of DejaVu Sans rendered with FreeType onto a canvas at chosen places, so that the
// outlines they give are known before a run.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <vector>

#include "osr_shapes.h"

namespace imq::testing {

// The ink box of a glyph, inclusive.
struct GlyphBox {
  int min_x, max_x, min_y, max_y;
  bool operator==(const GlyphBox&) const = default;
};

struct Font {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  Font() {
    EXPECT_EQ(FT_Init_FreeType(&library), 0);
    EXPECT_EQ(FT_New_Face(library, IMQ_TEST_FONT, 0, &face), 0) << IMQ_TEST_FONT << " (fonts-dejavu-core)";
  }
  ~Font() {
    if (face != nullptr) FT_Done_Face(face);
    if (library != nullptr) FT_Done_FreeType(library);
  }
};

struct Rendered {
  Canvas canvas;
  std::vector<GlyphBox> glyphs;  // the ink box of each glyph, left to right
};

inline void PrintTo(const GlyphBox& b, std::ostream* os) {
  *os << "{" << b.min_x << ".." << b.max_x << ", " << b.min_y << ".." << b.max_y << "}";
}

// Draws a word's glyphs black on the canvas from x along a baseline (mono: pure black and
// white, otherwise gray coverage); returns their ink boxes. *x moves past the word.
inline std::vector<GlyphBox> DrawWord(Canvas& canvas, Font& font, const char* word, int pixels, int* x, int baseline,
                                      bool mono = true) {
  std::vector<GlyphBox> boxes;
  if (font.face == nullptr) return boxes;
  EXPECT_EQ(FT_Set_Pixel_Sizes(font.face, 0, pixels), 0);
  for (const char* c = word; *c != '\0'; ++c) {
    EXPECT_EQ(FT_Load_Char(font.face, FT_ULong(*c), FT_LOAD_RENDER | (mono ? FT_LOAD_TARGET_MONO : 0)), 0);
    const FT_GlyphSlot g = font.face->glyph;
    if (mono) {
      EXPECT_EQ(g->bitmap.pixel_mode, FT_PIXEL_MODE_MONO);
    }
    GlyphBox box{canvas.width, -1, canvas.height, -1};
    for (unsigned row = 0; row < g->bitmap.rows; ++row) {
      for (unsigned col = 0; col < g->bitmap.width; ++col) {
        const unsigned char* line = g->bitmap.buffer + int(row) * g->bitmap.pitch;
        const int coverage = mono ? ((line[col / 8] >> (7 - col % 8)) & 1) * 255 : line[col];
        if (coverage == 0) continue;
        const int px = *x + g->bitmap_left + int(col), py = baseline - g->bitmap_top + int(row);
        canvas.at(px, py) = static_cast<uint8_t>(255 - coverage);
        box = GlyphBox{std::min(box.min_x, px), std::max(box.max_x, px), std::min(box.min_y, py),
                       std::max(box.max_y, py)};
      }
    }
    boxes.push_back(box);
    *x += int(g->advance.x >> 6);
  }
  return boxes;
}

// One word on a white canvas of its own.
inline Rendered Render(const char* word, int pixels, int x, int baseline, bool mono, int w = 220, int h = 70) {
  Rendered out{Canvas(w, h, 255), {}};
  Font font;
  out.glyphs = DrawWord(out.canvas, font, word, pixels, &x, baseline, mono);
  return out;
}

}  // namespace imq::testing
