// The update compiler taking one large operation: n image signatures of type 1 (above the
// default limit of 10,000 from n = 16,000 on) with every tenth one repeated, through the test
// doubles of the image, filtration and AutoX tools, so that what is timed is the compiler's own
// work per item under its lock. Reports the queue left (queued).
#include <benchmark/benchmark.h>

#include <string>

#include "compiler_items.h"
#include "compiler_support.h"
#include "ostrel/compiler/ostrel_compiler.h"
#include "temp_dir.h"

namespace {

class NullProvider : public ostrel::IDbHandler {
 public:
  uint32_t OnCompileComplete(const ostrel::BaseDescriptor&,
                             const ostrel::BaseDescriptor&) override {
    return 0;
  }
  uint32_t SetConfig(const ostrel::ConfigBlob&) override { return 0; }
  uint32_t Init(ostrel::IServiceLocator*, const LoaderContext*, const char16_t*, ostrel::IChannel*,
                ostrel::IServerBasesHandler*, ostrel::IHeartBeat*) override {
    return 0;
  }
  uint32_t GetCommandProcessor(ostrel::IRunnable**) override { return 1; }
  vqn::VersionInfoWithBuild GetEngineVersion() override { return vqn::VersionInfoWithBuild(); }
};

void BM_LargeImageOperation(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  vqn::ServerBasesOperation operation = ostrel_test::Operation(2, 7);
  for (int i = 0; i < n; ++i) {
    ostrel_test::AddImage(operation.BaseItems, 1, "image signature " + std::to_string(i));
    if (i % 10 == 0) {
      ostrel_test::AddImage(operation.BaseItems, 1, "image signature " + std::to_string(i));
    }
  }
  size_t queued = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    ostrel_test::Tools tools;
    host::LoaderContextOwner context(ostrel_test::MakeToolsContext(&tools));
    NullProvider provider;
    ostrel::OstrelCompiler compiler(nullptr, dir.path().c_str());
    if (compiler.Init(nullptr, context.get(), &provider, nullptr) != 0) {
      state.SkipWithError("init failed");
      break;
    }
    state.ResumeTiming();
    compiler.OnServerBasesOperation(operation);
    state.PauseTiming();
    queued = compiler.black_size();
    state.ResumeTiming();
  }
  state.counters["queued"] = static_cast<double>(queued);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(operation.BaseItems.size()));
}
BENCHMARK(BM_LargeImageOperation)->Arg(4000)->Arg(16000)->Arg(41000)
    ->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
