// Throughput of the foundation pieces on the check road: MD5 of message parts, log calls
// below the threshold (must cost one comparison) and formatting of delivered lines.
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/codec/md5.h"
#include "foundation/core/log.h"
#include "foundation/platform/format.h"

namespace {

void BM_MD5(benchmark::State& state) {
  std::string data(static_cast<size_t>(state.range(0)), 'x');
  char hex[kMD5HexSize];
  for (auto _ : state) {
    md5_hex_of_buffer(data.data(), static_cast<uint32_t>(data.size()), hex);
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MD5)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_LogFilteredOut(benchmark::State& state) {
  ZAQLogSetThreshold(ZAQ_LOG_WARNING);
  for (auto _ : state) ZAQLogDebug(u"Session::Check: %hs %d", "message", 42);
}
BENCHMARK(BM_LogFilteredOut);

void Discard(uint32_t, const char16_t* text, uint32_t) { benchmark::DoNotOptimize(text); }

void BM_LogDelivered(benchmark::State& state) {
  ZAQLogSetThreshold(ZAQ_LOG_FLOOD);
  ZAQLogSetCallback(&Discard);
  for (auto _ : state) ZAQLogDebug(u"Session::Check: %hs %d %s", "message", 42, u"wide");
  ZAQLogSetCallback(&ZAQLogToConsole);
  ZAQLogSetThreshold(ZAQ_LOG_WARNING);
}
BENCHMARK(BM_LogDelivered);

void BM_Format(benchmark::State& state) {
  char16_t buffer[256];
  for (auto _ : state) {
    int n = ZAQFormatBounded(buffer, 255, u"%hs: %I64u bytes, %5d%% of %s", "Storage::Save",
                             uint64_t{123456789}, 42, u"database");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_Format);

}  // namespace
