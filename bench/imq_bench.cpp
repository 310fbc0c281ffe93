// The image pipeline over the fixtures and over pages of rendered text: decoding with every
// MD5 signature and every shape signature, in megapixels and images per second on one core;
// peak memory of the process.
#include <benchmark/benchmark.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <sys/resource.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "plugins/imq/config/imq_config.h"
#include "plugins/imq/pipeline/pipeline.h"
#include "plugins/imq/tests/image_makers.h"

namespace {

std::vector<uint8_t> Read(const std::string& name) {
  std::ifstream in(std::string(IMQ_BENCH_DATA_DIR) + "/" + name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A PNG page of `rows` lines of words of DejaVu Sans at 24 pixels, black on white.
std::vector<uint8_t> RenderedPage(int rows) {
  static const char* kWords[] = {"sun", "turn", "mix", "zest", "fun", "cut", "silk", "trust", "wax", "runt"};
  const int width = 1000, height = 40 + rows * 40;
  std::vector<uint8_t> pixels(size_t(width) * size_t(height), 255);
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  if (FT_Init_FreeType(&library) != 0 ||
      FT_New_Face(library, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0, &face) != 0) {
    return {};
  }
  FT_Set_Pixel_Sizes(face, 0, 24);
  for (int r = 0; r < rows; ++r) {
    int x = 10;
    const int baseline = 40 + r * 40;
    for (int w = 0; x < width - 80; ++w) {
      for (const char* c = kWords[(r * 3 + w) % 10]; *c != '\0'; ++c) {
        FT_Load_Char(face, FT_ULong(*c), FT_LOAD_RENDER | FT_LOAD_TARGET_MONO);
        const FT_GlyphSlot g = face->glyph;
        for (unsigned row = 0; row < g->bitmap.rows; ++row) {
          for (unsigned col = 0; col < g->bitmap.width; ++col) {
            const unsigned char* line = g->bitmap.buffer + int(row) * g->bitmap.pitch;
            if (((line[col / 8] >> (7 - col % 8)) & 1) == 0) continue;
            const int px = x + g->bitmap_left + int(col), py = baseline - g->bitmap_top + int(row);
            if (px >= 0 && px < width && py >= 0 && py < height) pixels[size_t(py) * size_t(width) + size_t(px)] = 0;
          }
        }
        x += int(g->advance.x >> 6);
      }
      x += 16;
    }
  }
  FT_Done_Face(face);
  FT_Done_FreeType(library);
  return imq::testing::MakePngGray(uint32_t(width), uint32_t(height),
                                   [&](uint32_t px, uint32_t py) { return pixels[py * uint32_t(width) + px]; });
}

void Run(benchmark::State& state, const std::vector<uint8_t>& bytes) {
  ZAQLogSetCallback(nullptr);
  if (bytes.empty()) {
    state.SkipWithError("image not readable");
    return;
  }
  IMQLibrary* library = imq::CreateLibrary(ZAQDefaultAllocator());
  IMQConfig* config = imq::CreateConfig(ZAQDefaultAllocator());
  for (int field : {kImqMakeSignature10, kImqMakeSignature11, kImqMakeSignature12, kImqMakeSignature13}) {
    config->field(field) = 1;
  }
  uint64_t pixels = 0;
  for (auto _ : state) {
    int status = 0;
    IMQData* data = imq::IMQDataCreate(ZAQDefaultAllocator(), bytes.data(), bytes.size(), library, config, &status);
    pixels += uint64_t{data->width} * data->height * (data->frame_index > 0 ? data->frame_index : 1);
    benchmark::DoNotOptimize(data->count);
    imq::FreeData(ZAQDefaultAllocator(), data);
  }
  imq::DestroyLibrary(ZAQDefaultAllocator(), library);
  imq::DestroyConfig(ZAQDefaultAllocator(), config);
  state.counters["Mpixel/s"] = benchmark::Counter(static_cast<double>(pixels) / 1e6, benchmark::Counter::kIsRate);
  state.counters["images/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_ImageSignatures(benchmark::State& state, const char* file) { Run(state, Read(file)); }

void BM_RenderedPage(benchmark::State& state) { Run(state, RenderedPage(static_cast<int>(state.range(0)))); }

BENCHMARK(BM_RenderedPage)->Arg(6)->Arg(24);
BENCHMARK_CAPTURE(BM_ImageSignatures, rocket_jpg, "rocket.jpg");
BENCHMARK_CAPTURE(BM_ImageSignatures, hubble_jpg, "hubble_deep_field.jpg");
BENCHMARK_CAPTURE(BM_ImageSignatures, text_png, "text.png");
BENCHMARK_CAPTURE(BM_ImageSignatures, page_png, "page.png");
BENCHMARK_CAPTURE(BM_ImageSignatures, bw_text_png, "bw_text.png");
BENCHMARK_CAPTURE(BM_ImageSignatures, earth_gif, "earth.gif");
BENCHMARK_CAPTURE(BM_ImageSignatures, animated_gif, "no_time_for_that_tiny.gif");

}  // namespace
