// The image pipeline over the fixtures and over pages of rendered text: decoding with every
// MD5 signature and every shape signature, in megapixels and images per second on one core;
// peak memory of the process. Type-13 searches per second in a section compiled from such pages.
#include <benchmark/benchmark.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "plugins/imq/config/imq_config.h"
#include "plugins/imq/base/imq_base.h"
#include "plugins/imq/compilers/md5_compiler.h"
#include "plugins/imq/pipeline/pipeline.h"
#include "plugins/imq/text/signature_text.h"
#include "foundation/platform/utf.h"
#include "foundation/storage/fstorage.h"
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


// The signatures of one image by type, their bytes copied.
std::map<uint32_t, std::vector<uint8_t>> Signatures(const std::vector<uint8_t>& png) {
  int status = 0;
  IMQData* data = imq::IMQDataCreate(ZAQDefaultAllocator(), png.data(), png.size(), nullptr, nullptr, &status);
  std::map<uint32_t, std::vector<uint8_t>> out;
  for (uint32_t i = 0; data != nullptr && i < data->count; ++i) {
    out[data->signatures[i].type].assign(data->signatures[i].data, data->signatures[i].data + data->signatures[i].size);
  }
  if (data != nullptr) imq::FreeData(ZAQDefaultAllocator(), data);
  return out;
}

std::string Text(std::vector<uint8_t>& bytes, uint32_t type) {
  const IMQSignatureItem item{bytes.data(), bytes.size(), type, 0};
  char* text = nullptr;
  if (imq::SignatureToText(ZAQDefaultAllocator(), &item, &text) != 0) return {};
  std::string out = text;
  ZAQFree(ZAQDefaultAllocator(), text);
  return out;
}

// Type-13 searches of rendered pages of 2 to 13 lines in a section compiled from all of them
// (through their texts, the automaton compiler and a base), as a loaded rule base serves them.
void BM_Imq13SectionSearch(benchmark::State& state) {
  ZAQLogSetCallback(nullptr);
  const ZAQAllocator* a = ZAQDefaultAllocator();
  std::vector<std::map<uint32_t, std::vector<uint8_t>>> pages;
  for (int rows = 2; rows <= 13; ++rows) pages.push_back(Signatures(RenderedPage(rows)));
  IMQCompiler* c12 = imq::CreateCompilerForType(a, 12, nullptr);
  IMQCompiler* c13 = imq::CreateCompilerForType(a, 13, c12->GetClassifier());
  for (auto& page : pages) {
    c12->InsertInformation(Text(page[12], 12).c_str());
    c13->InsertInformation(Text(page[13], 13).c_str());
  }
  const std::string update_path = "/tmp/imq13_bench_update.fs", target_path = "/tmp/imq13_bench_target.fs";
  std::remove(update_path.c_str());
  std::remove(target_path.c_str());
  fstorage* update = fstorage_create(a);
  fstorage* target = fstorage_create(a);
  fstorage_connect(update, ZAQToUtf16(update_path).c_str(), 770, 0644, nullptr);
  fstorage_connect(target, ZAQToUtf16(target_path).c_str(), 770, 0644, nullptr);
  c13->SaveToStorage(update);
  c12->SaveToStorage(update);
  imq::DestroyCompiler(c13);
  imq::DestroyCompiler(c12);
  IMQBase* base = imq::CreateBase(target, a, 3);
  IMQBase* from = imq::CreateBase(update, a, 3);
  base->Load(1, 1);
  from->Load(0, 1);
  IMQBase* updates[] = {from};
  IMQAbstractSection* section = nullptr;
  if (base->CompileUpdates(updates, 1, 0) != 0 || base->GetSection(kImqSection13, &section) != 0) {
    state.SkipWithError("no IMQ13 section");
  } else {
    size_t i = 0, hits = 0;
    for (auto _ : state) {
      auto& bytes = pages[i++ % pages.size()][13];
      const IMQSignatureItem query{bytes.data(), bytes.size(), 13, 0};
      bool found = false;
      section->Search(&query, &found, nullptr, true);
      hits += found ? 1 : 0;
    }
    state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
    state.counters["searches/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  }
  imq::DestroyBase(from);
  imq::DestroyBase(base);
  fstorage_destroy(update);
  fstorage_destroy(target);
  std::remove(update_path.c_str());
  std::remove(target_path.c_str());
}

BENCHMARK(BM_Imq13SectionSearch);

BENCHMARK(BM_RenderedPage)->Arg(6)->Arg(24);
BENCHMARK_CAPTURE(BM_ImageSignatures, rocket_jpg, "rocket.jpg");
BENCHMARK_CAPTURE(BM_ImageSignatures, hubble_jpg, "hubble_deep_field.jpg");
BENCHMARK_CAPTURE(BM_ImageSignatures, text_png, "text.png");
BENCHMARK_CAPTURE(BM_ImageSignatures, page_png, "page.png");
BENCHMARK_CAPTURE(BM_ImageSignatures, bw_text_png, "bw_text.png");
BENCHMARK_CAPTURE(BM_ImageSignatures, earth_gif, "earth.gif");
BENCHMARK_CAPTURE(BM_ImageSignatures, animated_gif, "no_time_for_that_tiny.gif");

}  // namespace
