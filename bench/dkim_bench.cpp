// DKIM: the bundled messages streamed through the parser, each carrying two relaxed/relaxed
// rsa-sha256 signatures (hashed whether or not they would verify); one RSA-2048 verification,
// with the key parsed from its record, with the key from the session's cache, and OpenSSL's
// own verification alone beside them.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/auth/dkim/dkim.h"
#include "foundation/core/memory.h"

namespace {

std::string Read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Crlf(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

void BM_DkimStream(benchmark::State& state) {
  const std::string field =
      "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.com; s=test;\r\n"
      " h=from:to:subject:date; bh=k2/3PsshoZGusydqWwGIQCQr2Ny+TMrxQfflq48Rs0Y=;\r\n"
      " b=M0YNa3Muf2wkXEcF4/iMVAYRCrKlMaU3HhLS035XnqkX6AUT/eyi0sT64GpS12iop3S5nrPK9T49B260qXBdJ\r\n";
  std::vector<std::string> messages;
  size_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(DKIM_BENCH_SAMPLES_DIR)) {
    messages.push_back(field + field + Crlf(Read(entry.path())));
    bytes += messages.back().size();
  }
  const ZAQAllocator* a = ZAQDefaultAllocator();
  for (auto _ : state) {
    for (const std::string& m : messages) {
      Dkim::SignaturesParser parser(a);
      for (size_t at = 0; at < m.size(); at += 65536) parser.Process(m.data() + at, std::min<size_t>(65536, m.size() - at));
      parser.GetResults();
      benchmark::DoNotOptimize(parser.GetSignaturesCount());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_DkimStream);

void BM_DkimVerifyRsa2048(benchmark::State& state) {
  const std::string message = Read(std::string(DKIM_BENCH_MATRIX_DIR) + "/rsa2048.eml");
  std::string key = Read(std::string(DKIM_BENCH_MATRIX_DIR) + "/rsa2048.key.txt");
  while (!key.empty() && key.back() == '\n') key.pop_back();
  const ZAQAllocator* a = ZAQDefaultAllocator();
  int status = -100;
  for (auto _ : state) {
    state.PauseTiming();
    Dkim::SignaturesParser parser(a);
    parser.Process(message.data(), message.size());
    parser.GetResults();
    state.ResumeTiming();
    status = parser.GetSignature(0)->Verify(key.c_str());
  }
  if (status != 0) state.SkipWithError("the signature does not verify");
}
BENCHMARK(BM_DkimVerifyRsa2048);

// The same with the session's parsed keys, as at the second message signed with the key.
void BM_DkimVerifyRsa2048CachedKey(benchmark::State& state) {
  const std::string message = Read(std::string(DKIM_BENCH_MATRIX_DIR) + "/rsa2048.eml");
  std::string key = Read(std::string(DKIM_BENCH_MATRIX_DIR) + "/rsa2048.key.txt");
  while (!key.empty() && key.back() == '\n') key.pop_back();
  const ZAQAllocator* a = ZAQDefaultAllocator();
  Dkim::KeyCache cache(a);
  int status = -100;
  for (auto _ : state) {
    state.PauseTiming();
    Dkim::SignaturesParser parser(a, &cache);
    parser.Process(message.data(), message.size());
    parser.GetResults();
    state.ResumeTiming();
    status = parser.GetSignature(0)->Verify(key.c_str());
  }
  if (status != 0) state.SkipWithError("the signature does not verify");
}
BENCHMARK(BM_DkimVerifyRsa2048CachedKey);

// OpenSSL alone: one RSA-2048 SHA-256 verification of the message's own signature bytes with
// an already parsed key, over a header-sized text (the outcome does not change the work).
void BM_OpenSslVerifyRsa2048(benchmark::State& state) {
  const std::string message = Read(std::string(DKIM_BENCH_MATRIX_DIR) + "/rsa2048.eml");
  std::string key = Read(std::string(DKIM_BENCH_MATRIX_DIR) + "/rsa2048.key.txt");
  while (!key.empty() && key.back() == '\n') key.pop_back();
  const ZAQAllocator* a = ZAQDefaultAllocator();
  Dkim::SelectorInfo selector(a);
  Dkim::SignaturesParser parser(a);
  parser.Process(message.data(), message.size());
  parser.GetResults();
  if (selector.Parse(key.c_str()) != 0 || parser.GetSignaturesCount() != 1) {
    state.SkipWithError("no key or no signature");
    return;
  }
  const char* b = parser.GetSignature(0)->GetSignatureSource();
  const auto signature = Dkim::DecodeBase64(a, b, std::strlen(b));
  const std::string headers = message.substr(0, message.find("\r\n\r\n"));
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_VerifyInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_VerifyUpdate(ctx, headers.data(), headers.size());
    benchmark::DoNotOptimize(EVP_VerifyFinal(ctx, signature.data(), static_cast<unsigned>(signature.size()),
                                             selector.key()));
    EVP_MD_CTX_free(ctx);
  }
}
BENCHMARK(BM_OpenSslVerifyRsa2048);

}  // namespace
