// Text normalisation to words over long texts, through an allocator whose realloc always moves
// the block (a fresh allocation and a copy), as pooled and debugging allocators do. Growth in
// fixed steps makes such a run quadratic in the text's length; the figures show it per size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "plugins/txmorph/normalize_words.h"
#include "zaq/allocator.h"

namespace {

// Keeps each block's size in front of it so that realloc can copy.
void* MovingAlloc(void*, size_t size) {
  auto* block = static_cast<size_t*>(std::malloc(size + sizeof(size_t)));
  if (block == nullptr) return nullptr;
  *block = size;
  return block + 1;
}

void MovingFree(void*, void* p) {
  if (p != nullptr) std::free(static_cast<size_t*>(p) - 1);
}

void* MovingRealloc(void* ctx, void* p, size_t size) {
  void* moved = MovingAlloc(ctx, size);
  if (moved == nullptr || p == nullptr) return moved;
  const size_t old = *(static_cast<size_t*>(p) - 1);
  std::memcpy(moved, p, old < size ? old : size);
  MovingFree(ctx, p);
  return moved;
}

const ZAQAllocator kMoving{&MovingAlloc, &MovingRealloc, &MovingFree, nullptr};

// UTF-8 CJK ideographs (three bytes each) in runs of sentences, until bytes are reached.
std::string Ideographs(size_t bytes) {
  std::string out;
  unsigned cp = 0x4E00;
  while (out.size() < bytes) {
    for (int i = 0; i < 30 && out.size() < bytes; ++i) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
      cp = cp >= 0x9FA0 ? 0x4E00 : cp + 7;
    }
    out += "\xE3\x80\x82";  // ideographic full stop
  }
  return out;
}

// Latin words of five letters, for the word-per-chunk case.
std::string LatinWords(size_t bytes) {
  std::string out;
  unsigned n = 0;
  while (out.size() < bytes) {
    for (int i = 0; i < 5; ++i) out += static_cast<char>('a' + (n * 7 + i * 3) % 26);
    out += ' ';
    ++n;
  }
  return out;
}

void Normalize(benchmark::State& state, const std::string& text) {
  int words = 0;
  for (auto _ : state) {
    normalized_text r;
    std::memset(&r, 0, sizeof r);
    words = txmorph::TextNormalize(&kMoving, text.data(), static_cast<int>(text.size()), nullptr,
                                   &r);
    MovingFree(nullptr, r.ntxt);
    MovingFree(nullptr, r.utxt);
    MovingFree(nullptr, r.chunks_pool);
    benchmark::DoNotOptimize(words);
  }
  state.counters["words"] = words;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

void BM_NormalizeIdeographs(benchmark::State& state) {
  Normalize(state, Ideographs(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_NormalizeIdeographs)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);

void BM_NormalizeLatinWords(benchmark::State& state) {
  Normalize(state, LatinWords(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_NormalizeLatinWords)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
