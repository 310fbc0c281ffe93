// The version-1 hash-lookup client: datagrams built, signed and checked per second, and whole
// exchanges with the fake server on 127.0.0.1.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/core/memory.h"
#include "foundation/tests/temp_dir.h"
#include "plugins/kwy/kwy_client.h"
#include "plugins/kwy/kwy_configure.h"
#include "plugins/kwy/kwy_datagram.h"
#include "plugins/kwy/tests/kwy_test_support.h"
#include "tests/support/kwy/fake_kwy_server.h"

namespace {

std::vector<KwyChecksum> Checksums(int n) {
  std::vector<KwyChecksum> records(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    records[i].type = static_cast<uint8_t>(1 + i % 16);
    for (int j = 0; j < 16; ++j) records[i].hash[j] = static_cast<uint8_t>(i * 31 + j);
  }
  return records;
}

void BM_KwyDatagramBuildSignCheck(benchmark::State& state) {
  const auto records = Checksums(static_cast<int>(state.range(0)));
  char password[32] = "benchmark";
  const uint8_t* key = kwy::PasswordKey(password);
  kwy::DatagramHeader header;
  header.operation = kwy::kOpQuery;
  header.attempt = 1;
  uint8_t payload[kwy::kMaxPayload];
  uint8_t datagram[kwy::kMaxDatagram];
  kwy::ParsedDatagram parsed;
  for (auto _ : state) {
    ++header.sequence;
    const size_t size = kwy::BuildChecksumBlock(records.data(), static_cast<int32_t>(records.size()),
                                                false, 0, payload, sizeof payload);
    const size_t length = kwy::BuildDatagram(header, payload, size, key, datagram);
    bool ok = kwy::ParseDatagram(datagram, length, key, &parsed);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(24 + 16 + 4 + 17 * records.size()));
}
BENCHMARK(BM_KwyDatagramBuildSignCheck)->Arg(3)->Arg(27);

void BM_KwyExchangeWithFakeServer(benchmark::State& state) {
  TempDir dir;
  kwy_test::FakeKwyServer server("benchmark");
  if (!server.Start()) {
    state.SkipWithError("the fake server did not start");
    return;
  }
  const std::u16string path = dir.Wide("kwy.map");
  const std::string text = "KwySenderPsw benchmark\nKwyThoroughness MEDIUM\nKwyServers " +
                           server.endpoint() + "\n";
  std::string error;
  kwy_test::TestResolver resolver;  // the numeric address resolves to itself
  const ZAQCheckCallbacks& callbacks = *resolver.callbacks();
  if (kwy::ConfigureFromText(&callbacks, text.data(), text.size(), path.c_str(), &error) != 1) {
    state.SkipWithError(error.c_str());
    return;
  }
  kwy::KwyClientImpl client(&callbacks, ZAQDefaultAllocator(), kwy::SystemIdentity());
  if (!client.Open(path.c_str())) {
    state.SkipWithError(client.GetLastErrorText());
    return;
  }
  const auto records = Checksums(3);
  uint16_t verdict = 0;
  int64_t answered = 0;
  for (auto _ : state) {
    answered += client.SendQuery(records.data(), 3, &verdict, 2000) == 1;
  }
  state.SetItemsProcessed(answered);
  if (answered != state.iterations()) state.SkipWithError("an exchange was not answered");
}
BENCHMARK(BM_KwyExchangeWithFakeServer)->UseRealTime();

}  // namespace
