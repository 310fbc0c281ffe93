// Outline recognition's first stages over the fixture images: the two-pass filter, the
// outline tracing and the segment descriptions of the traced shapes, in megapixels per
// second on one core; peak memory of the process.
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <png.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/core/log.h"
#include "plugins/imq/osr/contour_analyzer.h"
#include "plugins/imq/osr/raster.h"
#include "plugins/imq/osr/raster_analyzer.h"

namespace {

struct Gray {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

Gray ReadPng(const std::string& path) {
  Gray g;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return g;
  image.format = PNG_FORMAT_GRAY;
  g.pixels.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, g.pixels.data(), 0, nullptr) == 0) return Gray{};
  g.width = int(image.width);
  g.height = int(image.height);
  return g;
}

Gray ReadJpeg(const std::string& path) {
  Gray g;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return g;
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(&info);
  g.width = int(info.output_width);
  g.height = int(info.output_height);
  g.pixels.resize(size_t(g.width) * size_t(g.height));
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = g.pixels.data() + size_t(info.output_scanline) * size_t(g.width);
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  std::fclose(file);
  return g;
}

Gray Read(const char* name) {
  const std::string path = std::string(IMQ_BENCH_DATA_DIR) + "/" + name;
  return path.size() > 4 && path.substr(path.size() - 4) == ".png" ? ReadPng(path) : ReadJpeg(path);
}

void Fill(const Gray& g, OSR::ImageFileGray& raster) {
  raster.SetSize(static_cast<int16_t>(g.width), static_cast<int16_t>(g.height));
  std::memcpy(raster.GetData(), g.pixels.data(), g.pixels.size());
}

void Report(benchmark::State& state, const Gray& g) {
  const double pixels = double(g.width) * double(g.height) * double(state.iterations());
  state.counters["Mpixel/s"] = benchmark::Counter(pixels / 1e6, benchmark::Counter::kIsRate);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

enum Stage { kFilter, kTrace, kSegments, kAll };

void BM_Osr(benchmark::State& state, const char* file, Stage stage) {
  ZAQLogSetCallback(nullptr);
  const Gray g = Read(file);
  if (g.pixels.empty()) {
    state.SkipWithError("fixture not readable");
    return;
  }
  OSR::ImageFileGray raster(nullptr);
  Fill(g, raster);
  OSR::FilterRaster(&raster);
  OSR::RasterAnalyzer analyzer(nullptr);
  analyzer.AnalyzeRaster(&raster);
  uint64_t segments = 0;
  for (auto _ : state) {
    if (stage == kFilter || stage == kAll) {
      Fill(g, raster);
      OSR::FilterRaster(&raster);
    }
    if (stage == kTrace || stage == kAll) analyzer.AnalyzeRaster(&raster);
    if (stage == kSegments || stage == kAll) {
      for (OSR::OutlineHolder* holder : analyzer.shapes()) {
        OSR::SegmentList list;
        OSR::AnalyzeContour(nullptr, holder->object, &list);
        segments += list.size();
      }
    }
    benchmark::DoNotOptimize(segments);
  }
  Report(state, g);
}

#define OSR_BENCH(name, file)                                   \
  BENCHMARK_CAPTURE(BM_Osr, filter_##name, file, kFilter);     \
  BENCHMARK_CAPTURE(BM_Osr, trace_##name, file, kTrace);       \
  BENCHMARK_CAPTURE(BM_Osr, segments_##name, file, kSegments); \
  BENCHMARK_CAPTURE(BM_Osr, all_##name, file, kAll)

OSR_BENCH(text_png, "text.png");
OSR_BENCH(page_png, "page.png");
OSR_BENCH(rocket_jpg, "rocket.jpg");
OSR_BENCH(hubble_jpg, "hubble_deep_field.jpg");

}  // namespace
