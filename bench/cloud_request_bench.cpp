// The cloud request of a message without the network: for every bundled sample message, over
// its check context (shingles and image signatures made beforehand), a transport client
// fills, serialises and frames the request, the host's callback answers at once, and the
// answer is decoded and read.
#include <benchmark/benchmark.h>

#include <lua.hpp>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/sample_messages.h"
#include "engine/cloud/transport/cloud_transport_client.h"
#include "engine/core/context/msg_check_context.h"
#include "foundation/core/log.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "host/loader/loader_context.h"
#include "tests/doubles/filtration_double.h"

namespace {

const char kRules[] = R"(
function initKwyIpsIterator() end
function getIpsForKwyCount() return 0 end
function ext_GetConfigParameter(name) return 10000 end
function ext_SafeUrl(url) return 0, string.len(url) end
)";

struct Answer {
  std::string bytes;
  static uint32_t Request(void* user, const ZAQAllocator* allocator, uint32_t, const ZAQByteRange*,
                          ZAQByteRange* response) {
    const std::string& answer = static_cast<Answer*>(user)->bytes;
    void* block = ZAQRealloc(allocator, response->data, answer.size());
    if (block == nullptr) return 3;
    std::memcpy(block, answer.data(), answer.size());
    response->data = block;
    response->size = answer.size();
    return 0;
  }
};

void BM_CloudRequest(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("zaq_cloud_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  host::LoaderContextSettings settings;
  settings.libraries.push_back({kLibraryIdTxMorph, ZAQToUtf16(TXMORPH_LIBRARY_PATH)});
  settings.libraries.push_back({kLibraryIdImq, ZAQToUtf16(IMQ_LIBRARY_PATH)});
  settings.libraries.push_back({kLibraryIdKwy, ZAQToUtf16(KWY_LIBRARY_PATH)});
  host::LoaderContextOwner loader(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
  if (!loader.Load(kLibraryIdTxMorph) || !loader.Load(kLibraryIdImq) || !loader.Load(kLibraryIdKwy)) {
    state.SkipWithError("the plug-ins cannot be loaded");
    return;
  }
  doubles::ScriptUrlMarks(doubles::RegisterFiltrationDouble(loader.get()));
  // Without the engine's version record the contexts log at each message; a loaded engine has it.
  ZAQLogSetThreshold(ZAQ_LOG_QUIET);
  auto* kwy = FindInterfaceAs<KwyLibraryInterface>(loader.get(), kInterfaceIdKwy);
  auto* imq = FindInterfaceAs<IMQLibraryInterface>(loader.get(), kInterfaceIdImq);
  const std::u16string map = ZAQToUtf16((dir / "kwy2.map").string());
  const std::string text = "Kwy2Server 127.0.0.1:7080\n";
  const ZAQAllocator* allocator = ZAQDefaultAllocator();
  if (kwy == nullptr || imq == nullptr ||
      kwy->ConfigureKwy2FromText(&allocator, text.data(), static_cast<int32_t>(text.size()), map.c_str()) < 1) {
    state.SkipWithError("no version-2 map");
    return;
  }
  IMQLibrary* images = imq->CreateIMQLibrary(allocator);
  Kwy2Client client{};
  std::memcpy(client.map_path, map.c_str(), (map.size() + 1) * sizeof(char16_t));
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  luaL_dostring(L, kRules);

  // The answer: a verdict and an answer string, as a host's cloud client would give them.
  Answer answer;
  {
    vqn::CC_Packet packet(allocator);
    packet.SetChoice(vqn::CC_Packet::kResponse2);
    vqn::CC_Response2Item& item = packet.GetAlternative<vqn::CC_Packet::kResponse2>()->AppendNew();
    item.SetChoice(vqn::CC_Response2Item::kAnswerStrings);
    item.GetAlternative<vqn::CC_Response2Item::kAnswerStrings>()->Set("answer1", "0x1F");
    item.GetAlternative<vqn::CC_Response2Item::kAnswerStrings>()->Set("verdict", "clean");
    TEString<char> bytes(allocator);
    packet.Encode(vqn::AppendToString, &bytes);
    answer.bytes.assign(bytes.c_str(), static_cast<size_t>(bytes.size()));
  }
  ZAQCloudTransportCallbacks cloud{&Answer::Request, nullptr, &answer};
  ZAQCheckCallbacks callbacks{};
  callbacks.cloud = &cloud;
  ZAQCheckConfig config{};
  config.received_headers_limit = 10;
  config.cloud_transport_type = 1;
  config.use_cloud_verdict = 1;
  config.use_IMQ = 1;
  ZAQEnvelope envelope{};
  envelope.client_address = ZAQIPAddress{198, 51, 100, 9, 0};
  envelope.mail_from = "sender@example.org";

  struct Message {
    std::unique_ptr<ContentInterpreter> interpreter;
    std::unique_ptr<ZAQMsgCheckContext> context;
  };
  std::vector<Message> messages;
  for (const std::string& m : bench::SampleMessages(ZAQ_BENCH_MESSAGES)) {
    Message one;
    one.interpreter = std::make_unique<ContentInterpreter>(nullptr, loader.get(), nullptr);
    one.interpreter->put_data(reinterpret_cast<const unsigned char*>(m.data()), m.size(), true);
    MsgCheckInputs in;
    in.interpreter = one.interpreter.get();
    in.envelope = &envelope;
    in.config = &config;
    in.callbacks = &callbacks;
    in.loader_context = loader.get();
    in.lua = L;
    in.kwy2_session = &client;
    in.image_library = images;
    one.context = std::make_unique<ZAQMsgCheckContext>(in);
    InterpreterAPI& api = *one.context;
    api.CallIMQ();
    api.KWYMakeShinglesFromMIME(0);
    messages.push_back(std::move(one));
  }
  if (messages.empty()) {
    state.SkipWithError("no sample messages");
    return;
  }
  size_t n = 0;
  uint64_t bytes = 0, failures = 0;
  for (auto _ : state) {
    ZAQMsgCheckContext& context = *messages[n % messages.size()].context;
    ZAQCloudTransportClient request(allocator);
    int32_t value = 0;
    if (request.SetRequestString("rule", "bench") != 0 || request.RequestFill(&context) != 0 ||
        request.RequestSerialize() != 0 || request.Send(&cloud, 3000) != 0 ||
        request.ResponseDeserialize() != 0 || request.GetAnswer1(&value) != 0 || value != 31) {
      ++failures;
    }
    // Send frames a copy of the serialised packet.
    bytes += static_cast<uint64_t>(request.request_bytes().size()) +
             ZAQCloudTransportClientBase::kFrameHeaderSize;
    ++n;
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["frame_bytes_per_request"] = static_cast<double>(bytes) / static_cast<double>(n);
  state.counters["failures"] = static_cast<double>(failures);
  messages.clear();
  kwy->Kwy2Close(&client);
  imq->DestroyIMQLibrary(allocator, images);
  lua_close(L);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_CloudRequest);

}  // namespace
