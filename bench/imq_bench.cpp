// The image pipeline over the fixtures: decoding with every MD5 signature, in megapixels and
// images per second on one core; peak memory of the process.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/core/memory.h"
#include "plugins/imq/pipeline/pipeline.h"

namespace {

std::vector<uint8_t> Read(const std::string& name) {
  std::ifstream in(std::string(IMQ_BENCH_DATA_DIR) + "/" + name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void BM_ImageSignatures(benchmark::State& state, const char* file) {
  const std::vector<uint8_t> bytes = Read(file);
  IMQLibrary* library = imq::CreateLibrary(ZAQDefaultAllocator());
  uint64_t pixels = 0;
  for (auto _ : state) {
    int status = 0;
    IMQData* data = imq::IMQDataCreate(ZAQDefaultAllocator(), bytes.data(), bytes.size(), library, nullptr, &status);
    pixels += uint64_t{data->width} * data->height * (data->frame_index > 0 ? data->frame_index : 1);
    benchmark::DoNotOptimize(data->count);
    imq::FreeData(ZAQDefaultAllocator(), data);
  }
  imq::DestroyLibrary(ZAQDefaultAllocator(), library);
  state.counters["Mpixel/s"] = benchmark::Counter(static_cast<double>(pixels) / 1e6, benchmark::Counter::kIsRate);
  state.counters["images/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

BENCHMARK_CAPTURE(BM_ImageSignatures, rocket_jpg, "rocket.jpg");
BENCHMARK_CAPTURE(BM_ImageSignatures, hubble_jpg, "hubble_deep_field.jpg");
BENCHMARK_CAPTURE(BM_ImageSignatures, text_png, "text.png");
BENCHMARK_CAPTURE(BM_ImageSignatures, page_png, "page.png");
BENCHMARK_CAPTURE(BM_ImageSignatures, earth_gif, "earth.gif");
BENCHMARK_CAPTURE(BM_ImageSignatures, animated_gif, "no_time_for_that_tiny.gif");

}  // namespace
