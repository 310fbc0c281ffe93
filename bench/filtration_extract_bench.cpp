// Text extraction throughput per core, the way the engine's first pass runs it: a Cyrillic
// plain text with URLs (converted, detected and marked), an RTF document, a Word document and
// an HTML page (converted, scanned, styled, with its feature records), each about 1 MiB, and a
// real Word manual.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/core/memory.h"
#include "plugins/filtration/tests/writer_only_features.h"
#include "zaq/html_features.h"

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

std::string Html() {
  const std::string fortune = Fortune();
  std::string page =
      "<!DOCTYPE html><html><head><title>Offer</title>"
      "<meta name=description content='Best prices'>"
      "<style><!-- p.small {font-size: 1px} .hide {display: none} td {color: #000} --></style>"
      "</head><body bgcolor=white text=black>\n";
  for (int i = 0; page.size() < 1000000; ++i) {
    page += "<h2>Title " + std::to_string(i) + "</h2><p class=intro>";
    for (unsigned char c : fortune) {
      if (c == '\n') {
        page += "<br>\n";
      } else if (c == '&') {
        page += "&amp;";
      } else if (c == '<') {
        page += "&lt;";
      } else {
        page += static_cast<char>(c);
      }
    }
    page += "</p><table border=0><tr><td><a href=\"http://shop" + std::to_string(i) +
            ".example/offer?id=" + std::to_string(i) + "&amp;x=%41\">buy &nbsp;now</a></td>"
            "<td><font color=#fefefe>hidden words</font></td></tr></table>"
            "<p class=small>tiny</p><!-- comment " + std::to_string(i) + " -->"
            "<input type=hidden value=token" + std::to_string(i) + ">\n";
  }
  return page + "</body></html>";
}

// Feature records as the engine keeps them: every text copied.
class CopyingFeatures final : public extract_test::WriterOnlyFeatures {
 public:
  struct Tag final : Features::ITagInfoWriter {
    explicit Tag(std::string* store) : store(store) {}
    void AddAttribute(const char* name, const char* value) override {
      store->append(name).append(value);
    }
    std::string* store;
  };
  Features::ITagInfoWriter* AddTag(const char* name, bool) override {
    store.append(name);
    ++tags;
    return &tag;
  }
  void AddError(int, const char* context) override { store.append(context); }
  void AddSpecialText(const char* text, int) override { store.append(text); }
  void AddInvisibleText(const char* text, const Features::InvisibleTextAttributes*) override {
    store.append(text);
  }
  std::string store;
  uint64_t tags = 0;
  Tag tag{&store};
};

class CopyingFactory final : public Features::IFormatFeaturesFactory {
 public:
  Features::Held<Features::IHtmlFeatures> CreateHtmlFeatures(const ZAQAllocator*) override {
    return {new (ZAQDefaultAllocator()) CopyingFeatures, ZAQDefaultAllocator()};
  }
  Features::Held<Features::IDataUrlFeatures> CreateDataUrlFeatures(const ZAQAllocator*) override {
    return {};
  }
};

int16_t CountingSink(cf_text_extractor* e, const char*, uint64_t length) {
  e->user_value += length;
  return 0;
}

void Extract(benchmark::State& state, const std::string& data, uint32_t flags, uint32_t kinds,
             bool features = false) {
  LoaderContext* context = Context();
  uint64_t produced = 0;
  CopyingFactory factory;
  cf_html_features_slot slot{&factory, nullptr, nullptr, nullptr};
  for (auto _ : state) {
    cf_text_extractor* e = filtration::CreateTextExtractor(nullptr, context, flags, kinds, 0,
                                                           features ? &slot : nullptr);
    e->sink = CountingSink;
    benchmark::DoNotOptimize(filtration::RunTextExtractor(e, data.data(), data.size()));
    produced = e->user_value;
    filtration::DestroyTextExtractor(e);
  }
  if (slot.features != nullptr) {
    state.counters["feature_bytes"] =
        static_cast<double>(static_cast<CopyingFeatures*>(slot.features)->store.size());
    ZAQDelete(slot.allocator, slot.features);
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

// A part that names no charset and holds GB2312 text: the double-byte statistic, then the
// conversion (Python's test text, libpython3.11-testsuite).
void BM_PlainTextUndeclaredDoubleByte(benchmark::State& state) {
  static const std::string text = [] {
    std::ifstream in("/usr/lib/python3.11/test/cjkencodings/gb2312.txt", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    std::string out;
    while (!s.str().empty() && out.size() < 1000000) out += s.str();
    return out;
  }();
  if (text.empty()) state.SkipWithError("gb2312.txt of libpython3.11-testsuite is missing");
  Extract(state, text, 0x2A0000 | 0x10000, 1);
}
BENCHMARK(BM_PlainTextUndeclaredDoubleByte)->Unit(benchmark::kMillisecond);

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

// A real Word 97 manual of 1.7 MB (geotranz-doc): the compound file's directory, its streams and
// the piece table read before the text.
void BM_WordCompound(benchmark::State& state) {
  static const std::string doc = [] {
    std::string out;
    gzFile in = gzopen("/usr/share/doc/geotranz-doc/CCA_Test_Procedures.doc.gz", "rb");
    if (in == nullptr) return out;
    char buffer[65536];
    int n = 0;
    while ((n = gzread(in, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    gzclose(in);
    return out;
  }();
  if (doc.empty()) {
    state.SkipWithError("geotranz-doc is not installed");
    return;
  }
  Extract(state, doc, kFirstPass, 0x3D);
}
BENCHMARK(BM_WordCompound)->Unit(benchmark::kMillisecond);

// A windows-1251 page: detected among all kinds, converted, scanned, its records written.
void BM_Html(benchmark::State& state) {
  static const std::string page = Html();
  Extract(state, page, kFirstPass, 0x3D, true);
}
BENCHMARK(BM_Html)->Unit(benchmark::kMillisecond);

}  // namespace
