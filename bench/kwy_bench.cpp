// The hash-lookup clients. Version 1: datagrams built, signed and checked per second, and
// whole exchanges with the fake server on 127.0.0.1. Version 2: query packets packed per
// second, and batches of eight queries and their replies with the fake version-2 server.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/core/memory.h"
#include "foundation/tests/temp_dir.h"
#include "plugins/kwy/kwy2_client.h"
#include "plugins/kwy/kwy2_configure.h"
#include "plugins/kwy/kwy_client.h"
#include "plugins/kwy/kwy_configure.h"
#include "plugins/kwy/kwy_datagram.h"
#include "plugins/kwy/tests/kwy_test_support.h"
#include "plugins/kwy/tests/kwy2_test_support.h"
#include "tests/support/kwy/fake_kwy2_server.h"
#include "tests/support/kwy/fake_kwy_server.h"

namespace {

// Fills n records with fixed, repeatable values. Types cycle through 1 to 16, and the hash bytes
// count up from i * 31, cut to 8 bits: record 2 has type 3 and bytes 62 to 77, while record 26 has
// type 11 and starts at 806 mod 256 = 38. As 31 is odd, the first 256 records have different first
// bytes, so none of the 27 used here repeats a hash.
std::vector<KwyChecksum> Checksums(int n) {
  std::vector<KwyChecksum> records(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    records[i].type = static_cast<uint8_t>(1 + i % 16);
    for (int j = 0; j < 16; ++j) records[i].hash[j] = static_cast<uint8_t>(i * 31 + j);
  }
  return records;
}

// The benchmark argument is the number of records per datagram. Each pass goes through the whole
// chain in memory: records to payload, payload to signed datagram, and the datagram parsed back
// with the same key.
void BM_KwyDatagramBuildSignCheck(benchmark::State& state) {
  const auto records = Checksums(static_cast<int>(state.range(0)));
  char password[32] = "benchmark";
  // The key is obtained once before the loop, so the timing covers building, signing and checking
  // but not this call.
  const uint8_t* key = kwy::PasswordKey(password);
  kwy::DatagramHeader header;
  header.operation = kwy::kOpQuery;
  header.attempt = 1;
  uint8_t payload[kwy::kMaxPayload];
  uint8_t datagram[kwy::kMaxDatagram];
  kwy::ParsedDatagram parsed;
  for (auto _ : state) {
    // A new sequence number gives each pass a header unlike the previous one, so the same datagram
    // is not signed twice in a row.
    ++header.sequence;
    const size_t size = kwy::BuildChecksumBlock(records.data(), static_cast<int32_t>(records.size()),
                                                false, 0, payload, sizeof payload);
    const size_t length = kwy::BuildDatagram(header, payload, size, key, datagram);
    bool ok = kwy::ParseDatagram(datagram, length, key, &parsed);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
  // The size is computed from the record count, not taken from length: 17 bytes per record are its
  // type byte and 16 hash bytes. Three records give 44 + 51 = 95 bytes, 27 give 44 + 459 = 503.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(24 + 16 + 4 + 17 * records.size()));
}
BENCHMARK(BM_KwyDatagramBuildSignCheck)->Arg(3)->Arg(27);

// Each setup step that fails reports its reason and returns before the timed loop, so a broken
// setup shows as an error and not as a speed.
void BM_KwyExchangeWithFakeServer(benchmark::State& state) {
  TempDir dir;
  kwy_test::FakeKwyServer server("benchmark");
  if (!server.Start()) {
    state.SkipWithError("the fake server did not start");
    return;
  }
  const std::u16string path = dir.Wide("kwy.map");
  // The server has to be running by now, because its endpoint is written into the text. The
  // password is the one the fake server was created with.
  const std::string text = "KwySenderPsw benchmark\nKwyThoroughness MEDIUM\nKwyServers " +
                           server.endpoint() + "\n";
  std::string error;
  kwy_test::TestResolver resolver;  // the numeric address resolves to itself
  const ZAQCheckCallbacks& callbacks = *resolver.callbacks();
  if (kwy::ConfigureFromText(&callbacks, text.data(), text.size(), path.c_str(), &error) != 1) {
    state.SkipWithError(error.c_str());
    return;
  }
  // The client opens the map that the configuration step was given, so this must come after it. It
  // also uses the resolver's callbacks, and since the resolver is declared earlier, it is
  // destroyed later than the client.
  kwy::KwyClientImpl client(&callbacks, ZAQDefaultAllocator(), kwy::SystemIdentity());
  if (!client.Open(path.c_str())) {
    state.SkipWithError(client.GetLastErrorText());
    return;
  }
  const auto records = Checksums(3);
  uint16_t verdict = 0;
  int64_t answered = 0;
  for (auto _ : state) {
    // A return of 1 is the one result that counts as answered; other results add 0 and show up in
    // the check after the loop.
    answered += client.SendQuery(records.data(), 3, &verdict, 2000) == 1;
  }
  state.SetItemsProcessed(answered);
  if (answered != state.iterations()) state.SkipWithError("an exchange was not answered");
}
// An exchange spends part of its time waiting for the reply, which CPU time would leave out, so
// the rate uses wall-clock time.
BENCHMARK(BM_KwyExchangeWithFakeServer)->UseRealTime();

// A version-2 client on a fresh map with the given servers; false with the reason skipped.
bool OpenKwy2(benchmark::State& state, const TempDir& dir, const std::string& servers,
              std::unique_ptr<Kwy2Client>* client) {
  const std::u16string path = dir.Wide("kwy2.map");
  // The servers text goes last and must bring its own line ends. An empty string gives a map
  // without a server line, which is enough for packing.
  const std::string text = "Kwy2SenderID 12345\nKwy2SenderPsw benchmark\nKwy2Flags RESHUFFLE_HASHES\n" +
                           servers;
  if (kwy::ConfigureKwy2FromText(nullptr, text.data(), static_cast<int32_t>(text.size()),
                                 path.c_str()) < 0) {
    state.SkipWithError("the map was not written");
    return false;
  }
  *client = kwy_test::NewState(path);
  // The error text is read from the client state, so the state is created before Init and is
  // already in the caller's hands when Init fails.
  if (kwy::Kwy2Init(client->get()) != 0) {
    state.SkipWithError((*client)->error);
    return false;
  }
  // After a true result the caller uses the client and ends with Kwy2Close.
  return true;
}

// Ten entries of nine shuffled hashes each: a packet of 504 bytes.
std::vector<Kwy2QueryEntry> TenSets() {
  std::vector<Kwy2QueryEntry> entries(10);
  for (int i = 0; i < 10; ++i) {
    // Every entry gets its own second argument, 0, 1000 and so on up to 9000, so the ten sets are
    // not built from the same input.
    entries[i].major = kwy_test::HashSet(kwy_test::Counting(9, 1000u * static_cast<uint32_t>(i)));
  }
  return entries;
}

// Packs the same ten entries on each pass, with no server configured and nothing sent. The block
// and the packet buffer are reused, so the loop holds no allocation of its own.
void BM_Kwy2PackQuery(benchmark::State& state) {
  TempDir dir;
  std::unique_ptr<Kwy2Client> client;
  if (!OpenKwy2(state, dir, "", &client)) return;
  const auto entries = TenSets();
  Kwy2QueryBlock block{};
  uint8_t packet[512];
  int64_t bytes = 0;
  for (auto _ : state) {
    const uint16_t length = kwy::Kwy2PackQuery(client.get(), 1, entries.data(), 10, &block,
                                               packet, sizeof packet);
    benchmark::DoNotOptimize(packet);
    bytes += length;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
  // Comparing the sum after the loop keeps the check out of the timing: 1,000 passes must give
  // 504,000 bytes.
  if (bytes != state.iterations() * 504) state.SkipWithError("a packet was not 504 bytes");
  kwy::Kwy2Close(client.get());
}
BENCHMARK(BM_Kwy2PackQuery);

// One batch: eight queries sent, then their replies received; items are batches.
void BM_Kwy2BatchWithFakeServer(benchmark::State& state) {
  TempDir dir;
  kwy_test::FakeKwy2Server server("benchmark");
  if (!server.Start()) {
    state.SkipWithError("the fake server did not start");
    return;
  }
  std::unique_ptr<Kwy2Client> client;
  if (!OpenKwy2(state, dir, "Kwy2Server " + server.endpoint() + "\n", &client)) return;
  const auto entries = TenSets();
  std::vector<Kwy2Reply> replies(8);
  int64_t answered = 0;
  for (auto _ : state) {
    // Each query carries one entry, so the batch uses entries 0 to 7 of the ten.
    for (int q = 0; q < 8; ++q) kwy::Kwy2SendQuery(client.get(), 1, &entries[q], 2, nullptr);
    answered += kwy::Kwy2ReceiveReply(client.get(), replies.data(), 8, 2000);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["queries/s"] =
      benchmark::Counter(static_cast<double>(answered), benchmark::Counter::kIsRate);
  // One missing reply in the whole run is enough to fail it, so a rate that includes lost queries
  // is reported as an error.
  if (answered != 8 * state.iterations()) state.SkipWithError("a query was not answered");
  kwy::Kwy2Close(client.get());
}
BENCHMARK(BM_Kwy2BatchWithFakeServer)->UseRealTime();

}  // namespace
