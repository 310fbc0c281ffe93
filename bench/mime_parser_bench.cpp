// MIME parsing throughput over real messages: Python's e-mail test messages and SpamAssassin's
// samples (both installed by scripts/setup), parsed whole and in 4 KiB chunks as a mail server
// hands them over. Reports bytes and messages per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/mime/mime_parser.h"

namespace {

const std::vector<std::string>& Corpus() {
  static const std::vector<std::string> messages = [] {
    std::vector<std::string> out;
    const char* folders[] = {"/usr/lib/python3.11/test/test_email/data",
                             "/usr/share/doc/spamassassin/examples"};
    for (const char* folder : folders) {
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("msg_", 0) != 0 && name.find(".txt") == std::string::npos) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        out.push_back(s.str());
      }
    }
    return out;
  }();
  return messages;
}

void ParseCorpus(benchmark::State& state, size_t chunk) {
  const auto& corpus = Corpus();
  if (corpus.empty()) {
    state.SkipWithError("no sample messages (run scripts/setup)");
    return;
  }
  int64_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& message : corpus) {
      MimeParser parser(nullptr);
      const auto* data = reinterpret_cast<const unsigned char*>(message.data());
      size_t at = 0;
      while (message.size() - at > chunk) {
        parser.put_data(data + at, static_cast<int>(chunk), 0);
        at += chunk;
      }
      parser.put_data(data + at, static_cast<int>(message.size() - at), 1);
      benchmark::DoNotOptimize(parser.state());
      bytes += static_cast<int64_t>(message.size());
    }
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(corpus.size()));
}

void BM_MimeParseWhole(benchmark::State& state) { ParseCorpus(state, SIZE_MAX / 2); }
void BM_MimeParse4KiBChunks(benchmark::State& state) { ParseCorpus(state, 4096); }
BENCHMARK(BM_MimeParseWhole);
BENCHMARK(BM_MimeParse4KiBChunks);

}  // namespace
