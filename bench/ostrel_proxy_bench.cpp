// The per-message question to the cloud update service: GetNewOnlineDb on an index that has
// not changed, with the service's mutex and index in place (held by this process, through a
// second descriptor, as the service would). Each call takes the named mutex, reads the index
// and lets go; nothing is opened.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <arpa/inet.h>

#include "engine/cloud/ostrel_proxy/provider_proxy.h"
#include "engine/cloud/sys_api/sys_factory.h"
#include "zaq/named_objects.h"

namespace {

using namespace ostrel::sys_api;

void BM_GetNewOnlineDbUnchanged(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "zaq-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string folder = pattern + "/objects";
  {
    SysFactoryImpl service(nullptr, folder.c_str());
    IInterprocessLock* lock = nullptr;
    IShmemRegion* index = nullptr;
    service.CreateInterprocessLock(zaq::named::kTimestampsLockName, &lock);
    service.CreateShmemRegion(&index);
    if (lock->Create() != 0 || index->Create(zaq::named::kTimestampsRegionName, 32) != 0) {
      state.SkipWithError("no service objects");
    } else {
      ostrel::ProviderProxy proxy(nullptr, folder.c_str());
      proxy.Init();
      ostrel::OnlineDb white{}, black{};
      for (auto _ : state) {
        uint32_t code = proxy.GetNewOnlineDb(&white, &black, 0, 0);
        benchmark::DoNotOptimize(code);
      }
      state.SetItemsProcessed(state.iterations());
      state.counters["calls/s"] =
          benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    }
    service.DestroyShmemRegion(index);
    service.DestroyInterprocessLock(lock);
  }
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
}
BENCHMARK(BM_GetNewOnlineDbUnchanged);

}  // namespace
