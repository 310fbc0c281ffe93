// The DNS check of a message: CallDNSChecker over the bundled sample messages with 8 DNSBL
// and 4 SURBL zones and a resolver record that answers at once (every third name listed), and
// the SPF check over an in-process asynchronous resolver. Each DNS iteration is a recheck with
// another time-out, so the runtime information is filled and both checkers resolve again.
// The message contexts have what a session gives them, so a normal run logs no error line
// (the counter "error_lines" says how many there were).
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/sample_messages.h"
#include "engine/auth/spf/spf_checker.h"
#include "engine/auth/spf/tests/zone_resolver.h"
#include "engine/checks/dns/dns_preprocess.h"
#include "engine/core/context/msg_check_context.h"
#include "foundation/core/log.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "host/loader/loader_context.h"
#include "tests/doubles/engine_interface_stub.h"
#include "tests/doubles/filtration_double.h"

namespace {

uint32_t AnswerAtOnce(void*, ZAQDnsRequest* requests, uint32_t count, uint32_t) {
  for (uint32_t i = 0; i < count; ++i) {
    requests[i].status = (i % 3 == 0) ? 0 : 1;
    if (requests[i].status == 0) {
      requests[i].ipv4[0] = 127;
      requests[i].ipv4[3] = 2;
    }
  }
  return 0;
}

std::vector<std::string> Messages() { return bench::SampleMessages(ZAQ_BENCH_MESSAGES); }

// The engine's version record, which a loaded engine puts in the context.
class EngineVersion final : public doubles::EngineInterfaceStub {
 public:
  using EngineInterfaceStub::EngineInterfaceStub;
  uint32_t GetVersion(uint32_t* major, uint32_t* minor, uint32_t* crfix, uint32_t* build, const char**) override {
    *major = 5, *minor = 8, *crfix = 4, *build = 0;
    return 0;
  }
};

// The error lines of a run, which a normal run has none of, still written out.
uint64_t g_error_lines = 0;
void CountErrors(uint32_t level, const char16_t* text, uint32_t length) {
  if (level == ZAQ_LOG_ERROR) ++g_error_lines;
  ZAQLogToConsole(level, text, length);
}

void BM_CallDNSChecker(benchmark::State& state) {
  ZAQLogSetCallback(CountErrors);
  g_error_lines = 0;
  host::LoaderContextSettings settings;
  // What a session's message context has: the code pages (URL hosts and header texts), the
  // image and hash-lookup plug-ins, and the engine's version.
  settings.libraries.push_back({kLibraryIdTxMorph, ZAQToUtf16(TXMORPH_LIBRARY_PATH)});
  settings.libraries.push_back({kLibraryIdImq, ZAQToUtf16(IMQ_LIBRARY_PATH)});
  settings.libraries.push_back({kLibraryIdKwy, ZAQToUtf16(KWY_LIBRARY_PATH)});
  host::LoaderContextOwner loader(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
  if (!loader.Load(kLibraryIdTxMorph) || !loader.Load(kLibraryIdImq) || !loader.Load(kLibraryIdKwy) ||
      !RegisterInterface<EngineVersion>(loader.get(), kLibraryIdEngine, kInterfaceIdEngine)) {
    state.SkipWithError("the plug-ins cannot be loaded");
    return;
  }
  doubles::ScriptUrlMarks(doubles::RegisterFiltrationDouble(loader.get()));
  DNSPreprocessContext preprocess(ZAQDefaultAllocator());
  preprocess.DNSChecker_AddIPFrom();
  preprocess.DNSChecker_AddHELO();
  preprocess.DNSChecker_AddMailFrom();
  for (int i = 0; i < 8; ++i) preprocess.DNSChecker_AddRBL(("bl" + std::to_string(i) + ".example").c_str(), 10);
  preprocess.DNSChecker_EndOfRBLs(1);
  for (int i = 0; i < 4; ++i) preprocess.DNSChecker_AddRBL(("uri" + std::to_string(i) + ".example").c_str(), 5);
  preprocess.DNSChecker_EndOfRBLs(2);
  ZAQHostSeek record{AnswerAtOnce, nullptr};
  ZAQCheckCallbacks callbacks{};
  callbacks.resolver = &record;
  ZAQCheckConfig configs[2] = {};
  for (int i = 0; i < 2; ++i) {
    configs[i].use_DNS = configs[i].use_DNSBL_default_list = configs[i].use_SURBL_default_list = 1;
    configs[i].received_headers_limit = 10;
    configs[i].DNS_timeout_in_ms = 1000 + i;
  }
  ZAQEnvelope envelope{};
  envelope.client_address = ZAQIPAddress{198, 51, 100, 9, 0};
  envelope.helo_name = "mail.example.org";
  envelope.mail_from = "<u@example.org>";
  struct Message {
    std::unique_ptr<ContentInterpreter> interpreter;
    std::unique_ptr<ZAQMsgCheckContext> context;
  };
  std::vector<Message> messages;
  for (const std::string& text : Messages()) {
    Message m;
    m.interpreter = std::make_unique<ContentInterpreter>(nullptr, loader.get(), nullptr);
    m.interpreter->put_data(reinterpret_cast<const unsigned char*>(text.data()), text.size(), true);
    MsgCheckInputs in;
    in.interpreter = m.interpreter.get();
    in.envelope = &envelope;
    in.config = &configs[0];
    in.callbacks = &callbacks;
    in.loader_context = loader.get();
    in.dns_source = preprocess.source_checker();
    m.context = std::make_unique<ZAQMsgCheckContext>(in);
    messages.push_back(std::move(m));
  }
  if (messages.empty()) {
    state.SkipWithError("no sample messages");
    return;
  }
  size_t n = 0;
  uint64_t requests = 0;
  for (auto _ : state) {
    Message& m = messages[n % messages.size()];
    m.context->ResetForRecheck(nullptr, 0, &configs[(n / messages.size()) % 2 == 0 ? 1 : 0], nullptr);
    benchmark::DoNotOptimize(m.context->CallDNSChecker());
    requests += static_cast<uint64_t>(m.context->GetDNSBLResultCount());
    ++n;
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["result_lines_per_msg"] = static_cast<double>(requests) / static_cast<double>(n);
  state.counters["error_lines"] = static_cast<double>(g_error_lines);
  ZAQLogSetCallback(ZAQLogToConsole);
}
BENCHMARK(BM_CallDNSChecker);

spf_test::Answer SpfZone(void*, const std::string& name, const std::string& type) {
  if (type == "TXT" && name == "example.org") return {Hostseek::kDnsOk, {"v=spf1 ip4:192.0.2.0/24 mx -all"}};
  if (type == "MX" && name == "example.org") return {Hostseek::kDnsOk, {"mx.example.org"}};
  if (type == "A" && name == "mx.example.org") return {Hostseek::kDnsOk, {"198.51.100.1"}};
  return {};
}

void BM_ResolveSpf(benchmark::State& state) {
  spf_test::ZoneResolver resolver(SpfZone, nullptr);
  Spf::SpfChecker* checker = nullptr;
  Spf::CreateSpfChecker(&checker, &resolver, ZAQDefaultAllocator());
  size_t n = 0;
  for (auto _ : state) {
    // Alternately a pass on the ip4 term and a fail after the MX lookups.
    benchmark::DoNotOptimize(checker->Check(n % 2 == 0 ? "192.0.2.7" : "203.0.113.5", "u@example.org", "", 5000));
    ++n;
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
  ZAQDelete(ZAQDefaultAllocator(), checker);
}
BENCHMARK(BM_ResolveSpf);

}  // namespace
