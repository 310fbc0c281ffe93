// An engine session taking a new publication of the cloud update service: two bases of about
// 2 MiB in 20 sections each published into a fresh region, then the engine's refresh that
// maps and connects both. The folder must then hold only the current bases.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/cloud/ostrel_proxy/provider_proxy.h"
#include "engine/core/database/rule_database_writer.h"
#include "foundation/platform/utf.h"
#include "ostrel/data_manager.h"

namespace {

namespace fs = std::filesystem;

int64_t g_milliseconds = 1700000000000;

int32_t BenchClock(int32_t* seconds, int32_t* microseconds) {
  *seconds = static_cast<int32_t>(g_milliseconds / 1000);
  *microseconds = static_cast<int32_t>(g_milliseconds % 1000) * 1000;
  return 0;
}

int BenchVersion(const LoaderContext*, vqn::VersionInfoWithBuild* version) {
  *version = vqn::VersionInfoWithBuild(5, 8, 4, 0);
  return 0;
}

struct Quiet : ostrel::IChannel, ostrel::IServerBasesHandler {
  uint32_t Init(const LoaderContext*, ostrel::sys_api::ISysFactory*, ostrel::IServerBasesHandler*,
                ostrel::IHeartBeat*) override {
    return 0;
  }
  uint32_t SetConfig(const ostrel::ConfigBlob&) override { return 0; }
  uint32_t SetConfigPath(const char16_t*) override { return 0; }
  uint32_t Stop() override { return 0; }
  uint32_t RegisterOfflineDb(uint64_t) override { return 0; }
  uint32_t GetRunnable(ostrel::IRunnable** out) override {
    *out = nullptr;
    return 1;
  }
  uint32_t Init(ostrel::IServiceLocator*, const LoaderContext*, ostrel::IDbHandler*,
                ostrel::IHeartBeat*) override {
    return 0;
  }
  uint32_t OnServerBasesOperation(const vqn::ServerBasesOperation&) override { return 0; }
};

// A base of 20 sections: the configuration chunk and 19 sections of 110,000 bytes.
std::string MakeBase(const std::string& folder, const std::string& name, char fill) {
  database::RuleDatabaseSource source;
  source.chunks = {{"config", "OptionsDefault = {}\nRBLS = {}\n"}};
  for (uint32_t i = 0; i < 19; ++i) {
    source.sections.push_back({0x7F0000 + i, std::string(110000, static_cast<char>(fill + i))});
  }
  const std::string path = folder + "/" + name;
  std::string error;
  if (database::WriteRuleDatabase(ZAQToUtf16(path).c_str(), source, &error) != 0) return {};
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t BaseFiles(const std::string& folder) {
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    count += entry.path().filename().string().rfind("OstrelBase", 0) == 0;
  }
  return count;
}

void Run(benchmark::State& state, bool time_publication) {
  // The named objects live where the default folder does, in memory: on a disk the page
  // cache's write-back would be measured instead.
  const fs::path shm = "/dev/shm";
  std::error_code no_shm;
  std::string pattern =
      ((fs::is_directory(shm, no_shm) ? shm : fs::temp_directory_path()) / "zaq-bench-XXXXXX")
          .string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string folder = pattern + "/objects";
  const std::string white = MakeBase(pattern, "white.fs", 'a');
  const std::string black = MakeBase(pattern, "black.fs", 'A');
  if (white.empty() || black.empty()) {
    state.SkipWithError("no bases");
    return;
  }
  {
    Quiet modules;
    ostrel::OstrelDataManager manager(nullptr, folder.c_str(), &BenchClock, &BenchVersion);
    ostrel::ProviderProxy proxy(nullptr, folder.c_str());
    if (manager.Init(nullptr, nullptr, nullptr, &modules, &modules, nullptr) != 0 ||
        proxy.Init() != 0) {
      state.SkipWithError("no service");
      return;
    }
    uint64_t stamp = 0;
    ostrel::OnlineDb w{}, b{};
    for (auto _ : state) {
      if (!time_publication) state.PauseTiming();
      ++g_milliseconds;
      ++stamp;
      const ostrel::BaseDescriptor wd{reinterpret_cast<const uint8_t*>(white.data()),
                                      white.size(), stamp};
      const ostrel::BaseDescriptor bd{reinterpret_cast<const uint8_t*>(black.data()),
                                      black.size(), stamp};
      if (manager.OnCompileComplete(wd, bd) != 0) state.SkipWithError("publication failed");
      if (!time_publication) state.ResumeTiming();
      if (proxy.GetNewOnlineDb(&w, &b, stamp - 1, stamp - 1) != 0 || w.timestamp != stamp) {
        state.SkipWithError("refresh failed");
        break;
      }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(white.size() + black.size()));
    state.counters["per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bases_in_folder"] = static_cast<double>(BaseFiles(folder));
  }
  std::error_code ignored;
  fs::remove_all(pattern, ignored);
}

void BM_PublishAndRefresh(benchmark::State& state) { Run(state, true); }
void BM_RefreshOfNewPublication(benchmark::State& state) { Run(state, false); }
BENCHMARK(BM_PublishAndRefresh);
BENCHMARK(BM_RefreshOfNewPublication);

}  // namespace
