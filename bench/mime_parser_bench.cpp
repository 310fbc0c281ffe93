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

// Hostile shapes of one small multipart message, each parsed in 4 KiB chunks: the cost per
// byte should stay close to that of the plain message (argument 0).
std::string Repeat(const std::string& text, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += text;
  return out;
}

const std::vector<std::pair<std::string, std::string>>& HostileMessages() {
  static const std::vector<std::pair<std::string, std::string>> messages = [] {
    auto message = [](const std::string& boundary, const std::string& head,
                      const std::string& parts) {
      return head + "Subject: invoice\nContent-Type: multipart/mixed; boundary=\"" + boundary +
             "\"\n\n" + parts + "--" + boundary + "\nContent-Type: text/plain\n\n" +
             Repeat("Your invoice is overdue, see http://example.com/pay now.\n", 200) + "--" +
             boundary + "--\n";
    };
    std::string comments = "Received: from a.example (";
    while (comments.size() < (1u << 20)) comments += "(x)";
    comments += ") by b.example; date\n";
    return std::vector<std::pair<std::string, std::string>>{
        {"plain", message("b", "", "")},
        {"duplicate boundary lines", message("b", "", Repeat("--b\n", 2000))},
        {"10,001 empty parts", message("b", "", Repeat("--b\n\n", 10001))},
        {"1 MB of Received comments", message("b", comments, "")},
        {"200-character boundary", message(std::string(200, 'q'), "", "")},
    };
  }();
  return messages;
}

void BM_MimeParseHostile(benchmark::State& state) {
  const auto& [name, message] = HostileMessages()[static_cast<size_t>(state.range(0))];
  state.SetLabel(name);
  constexpr size_t kChunk = 4096;
  for (auto _ : state) {
    MimeParser parser(nullptr);
    const auto* data = reinterpret_cast<const unsigned char*>(message.data());
    size_t at = 0;
    while (message.size() - at > kChunk) {
      parser.put_data(data + at, static_cast<int>(kChunk), 0);
      at += kChunk;
    }
    parser.put_data(data + at, static_cast<int>(message.size() - at), 1);
    benchmark::DoNotOptimize(parser.count_entities(0, 0));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(message.size()));
}
BENCHMARK(BM_MimeParseHostile)->DenseRange(0, 4);

void BM_MimeParseWhole(benchmark::State& state) { ParseCorpus(state, SIZE_MAX / 2); }
void BM_MimeParse4KiBChunks(benchmark::State& state) { ParseCorpus(state, 4096); }
BENCHMARK(BM_MimeParseWhole);
BENCHMARK(BM_MimeParse4KiBChunks);

}  // namespace
