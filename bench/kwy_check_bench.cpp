// The hash-lookup work of a message without the network: for every bundled sample message a
// check context is made over the parsed message, then its checksum records, its shingles, its
// version-2 requests and their packed packets (as the cloud request carries them).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/sample_messages.h"
#include "engine/core/context/msg_check_context.h"
#include "foundation/core/log.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "host/loader/loader_context.h"
#include "tests/doubles/filtration_double.h"

namespace {

std::vector<std::string> Messages() { return bench::SampleMessages(ZAQ_BENCH_MESSAGES); }

// Setup loads the plug-ins, writes a map and parses the messages before the loop. The loop then
// takes one message per pass and times the making and destruction of its context along with the
// hash work.
void BM_KwyChecksumsShinglesAndRequests(benchmark::State& state) {
  namespace fs = std::filesystem;
  // The process id in the name keeps runs going on at the same time from sharing a map file.
  const fs::path dir = fs::temp_directory_path() / ("zaq_kwy_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  host::LoaderContextSettings settings;
  settings.libraries.push_back({kLibraryIdTxMorph, ZAQToUtf16(TXMORPH_LIBRARY_PATH)});
  settings.libraries.push_back({kLibraryIdKwy, ZAQToUtf16(KWY_LIBRARY_PATH)});
  host::LoaderContextOwner loader(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
  // Both plug-ins must be loaded before the interface lookup below, which finds the hash-lookup
  // library through this loader.
  if (!loader.Load(kLibraryIdTxMorph) || !loader.Load(kLibraryIdKwy)) {
    state.SkipWithError("the plug-ins cannot be loaded");
    return;
  }
  doubles::ScriptPassThrough(doubles::RegisterFiltrationDouble(loader.get()));
  // Without the image library and the engine's version record the contexts log at each
  // message; a loaded engine has both.
  ZAQLogSetThreshold(ZAQ_LOG_QUIET);
  auto* kwy = FindInterfaceAs<KwyLibraryInterface>(loader.get(), kInterfaceIdKwy);
  const std::u16string map = ZAQToUtf16((dir / "kwy2.map").string());
  const std::string text = "Kwy2Server 127.0.0.1:7080\n";
  const ZAQAllocator* allocator = ZAQDefaultAllocator();
  // The null test comes first, so the call is not made through a missing interface. A result below
  // 1 counts as failure, which is why the text has a server line although nothing here starts a
  // server.
  if (kwy == nullptr ||
      kwy->ConfigureKwy2FromText(&allocator, text.data(), static_cast<int32_t>(text.size()),
                                 map.c_str()) < 1) {
    state.SkipWithError("no version-2 map");
    return;
  }
  Kwy2Client client{};
  // The + 1 copies the terminating zero too: a path of 20 characters takes 21 * 2 = 42 bytes. The
  // path has to fit into map_path.
  std::memcpy(client.map_path, map.c_str(), (map.size() + 1) * sizeof(char16_t));
  ZAQCheckCallbacks callbacks{};
  ZAQCheckConfig config{};
  config.received_headers_limit = 10;
  config.cloud_transport_type = 2;
  ZAQEnvelope envelope{};
  envelope.client_address = ZAQIPAddress{198, 51, 100, 9, 0};
  std::vector<std::unique_ptr<ContentInterpreter>> parsed;
  for (const std::string& m : Messages()) {
    parsed.push_back(std::make_unique<ContentInterpreter>(nullptr, loader.get(), nullptr));
    parsed.back()->put_data(reinterpret_cast<const unsigned char*>(m.data()), m.size(), true);
  }
  // An empty list has to stop here, because the loop takes n modulo the number of messages.
  if (parsed.empty()) {
    state.SkipWithError("no sample messages");
    return;
  }
  // Allocated once and reused on each pass. The preparing call gets just a pointer and no size, so
  // the vector must have room for as many requests as that call may write.
  std::vector<KWYCheckContext::Kwy2Request> requests(KWYCheckContext::kReplyBlocks);
  size_t n = 0;
  uint64_t records = 0, items = 0, bytes = 0;
  for (auto _ : state) {
    MsgCheckInputs in;
    // Messages are taken in turn: with 40 of them, pass 40 starts again at message 0. The inputs
    // hold plain pointers, so what they point to must outlive the context.
    in.interpreter = parsed[n % parsed.size()].get();
    in.envelope = &envelope;
    in.config = &config;
    in.callbacks = &callbacks;
    in.loader_context = loader.get();
    in.kwy2_session = &client;
    ZAQMsgCheckContext context(in);
    InterpreterAPI& api = context;
    api.KWYPrepareChecksums();
    api.KWYMakeShinglesFromMIME(0);
    const int32_t made = context.KWYSendQuery_PrepareKWY2Requests(requests.data());
    // One blob serves all requests of the message, and its size is read once after the last. With
    // no requests it stays empty and adds 0 bytes.
    TEString<char> blob(ZAQDefaultAllocator());
    for (int32_t i = 0; i < made; ++i) {
      context.KWYSendQuery_PrepareKWY2RequestBlob(requests[i], Kwy2AttrRecord{}, blob);
    }
    records += context.checksum_count();
    items += context.GetBuiltShingles().mShinglesCount;
    bytes += static_cast<uint64_t>(blob.size());
    ++n;
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
  // n counts passes, not different messages, so a message used in more passes weighs more in these
  // averages.
  state.counters["records_per_msg"] = static_cast<double>(records) / static_cast<double>(n);
  state.counters["items_per_msg"] = static_cast<double>(items) / static_cast<double>(n);
  state.counters["packed_bytes_per_msg"] = static_cast<double>(bytes) / static_cast<double>(n);
  // The client is closed through the plug-in's interface while the loader still exists, and before
  // the directory with its map is removed.
  kwy->Kwy2Close(&client);
  parsed.clear();
  std::error_code ec;
  // The error_code form reports a failed removal through ec and does not throw, so leftover files
  // do not end the run.
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_KwyChecksumsShinglesAndRequests);

}  // namespace
