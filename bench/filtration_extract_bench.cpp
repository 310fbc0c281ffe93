// Text extraction throughput per core, the way the engine's first pass runs it: a Cyrillic
// plain text with URLs (converted, detected and marked), an RTF document and a Word document,
// each about 1 MiB.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/platform/utf.h"
#include "host/loader/loader_context.h"
#include "plugins/filtration/extract/extractor.h"

namespace {

// Lives as long as the program: the extractors reach the code-page library through it.
LoaderContext* Context() {
  static LoaderContext* context = [] {
    host::LoaderContextSettings settings;
    settings.libraries.push_back({kLibraryIdTxMorph, ZAQToUtf16(TXMORPH_LIBRARY_PATH)});
    auto* owner = new host::LoaderContextOwner(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
    if (*owner) owner->Load(kLibraryIdTxMorph);
    return owner->get();
  }();
  return context;
}

std::string Fortune() {
  std::ifstream in(FILTRATION_BENCH_DATA "/fortune_ru.windows-1251.txt", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string PlainText() {
  const std::string fortune = Fortune();
  std::string text;
  for (int i = 0; text.size() < 1000000; ++i) {
    text += fortune;
    text += " http://shop" + std::to_string(i) + ".example/offer?id=" + std::to_string(i) + " ";
  }
  return text;
}

std::string Rtf() {
  std::string doc =
      "{\\rtf1\\ansi\\ansicpg1251{\\fonttbl{\\f0 Times New Roman;}}"
      "{\\stylesheet{\\s0 Normal;}{\\s1 heading 1;}}\n";
  const std::string fortune = Fortune();
  char hex[8];
  while (doc.size() < 1000000) {
    doc += "{\\s1 \\b Title\\par}\n{\\pard ";
    for (unsigned char c : fortune) {
      if (c == '\n') {
        doc += "\\par\n";
      } else if (c >= 0x80) {
        std::snprintf(hex, sizeof hex, "\\'%02x", c);
        doc += hex;
      } else {
        doc += static_cast<char>(c);
      }
    }
    doc += "\\cell x\\cell\\row}\n";
  }
  return doc + "}";
}

std::string Word() {
  std::string body;
  const std::string fortune = Fortune();
  while (body.size() < 1000000) body += fortune;
  for (char& c : body) {
    if (c == '\n') c = '\r';
  }
  std::string doc(256, '\0');
  doc[0] = static_cast<char>(0xEC);
  doc[1] = static_cast<char>(0xA5);
  const uint32_t fc_min = 256;
  const uint32_t fc_mac = static_cast<uint32_t>(256 + body.size());
  for (int i = 0; i < 4; ++i) {
    doc[24 + i] = static_cast<char>((fc_min >> (8 * i)) & 0xFF);
    doc[28 + i] = static_cast<char>((fc_mac >> (8 * i)) & 0xFF);
  }
  return doc + body;
}

int16_t CountingSink(cf_text_extractor* e, const char*, uint64_t length) {
  e->user_value += length;
  return 0;
}

void Extract(benchmark::State& state, const std::string& data, uint32_t flags, uint32_t kinds) {
  LoaderContext* context = Context();
  uint64_t produced = 0;
  for (auto _ : state) {
    cf_text_extractor* e =
        filtration::CreateTextExtractor(nullptr, context, flags, kinds, 0, nullptr);
    e->sink = CountingSink;
    benchmark::DoNotOptimize(filtration::RunTextExtractor(e, data.data(), data.size()));
    produced = e->user_value;
    filtration::DestroyTextExtractor(e);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["output_bytes"] = static_cast<double>(produced);
}

// The engine's first pass: convert, mark URLs, to UTF-8, detect (windows-1251 is not trusted).
constexpr uint32_t kFirstPass = 4 | 0x2A0000 | 0x10000;

void BM_PlainTextConvertAndMark(benchmark::State& state) {
  static const std::string text = PlainText();
  Extract(state, text, kFirstPass, 1);
}
BENCHMARK(BM_PlainTextConvertAndMark)->Unit(benchmark::kMillisecond);

void BM_Rtf(benchmark::State& state) {
  static const std::string doc = Rtf();
  Extract(state, doc, kFirstPass, 0x3D);
}
BENCHMARK(BM_Rtf)->Unit(benchmark::kMillisecond);

void BM_Word(benchmark::State& state) {
  static const std::string doc = Word();
  Extract(state, doc, kFirstPass, 0x3D);
}
BENCHMARK(BM_Word)->Unit(benchmark::kMillisecond);

}  // namespace
