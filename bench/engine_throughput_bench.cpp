// Throughput of whole checks: the engine reached through the adapter's components as
// zaq-check reaches it (with --road adapter through its flat functions only, with --road
// direct straight through a loader context), the
// sample rule program written into a base, and a folder of messages checked a number of
// times by several threads, each with its own session. Reports messages per second (in all
// and per thread, each thread keeping one core busy), the CPU time of one message counted by
// the checking threads alone (opening their sessions left out), the mean and 99th-percentile
// latency of one message, and the peak resident set size; then GMime parses and decodes the same messages
// with the same threads, and the engine's rate is given as a share of that floor. Messages are
// read into memory first, so the numbers leave out the disk.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/gmime_floor.h"
#include "host/cli/engine_host.h"
#include "tests/doubles/plugins/double_paths.h"
#include "zaq_check_paths.h"

namespace {

struct Settings {
  std::string messages = ZAQ_CHECK_SAMPLES_DIR;
  std::string rules = ZAQ_CHECK_RULES_DIR;
  unsigned repeat = 20;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  size_t chunk = 65536;
  cli::Road road = cli::Road::kComponents;
  bool floor = true;
  bool engine = true;
};

const char kUsage[] =
    "usage: engine_throughput_bench [--messages DIR] [--rules DIR] [--repeat N] [--threads N]\n"
    "                               [--chunk BYTES] [--road ROAD] [--no-floor | --floor-only]\n"
    "  --messages DIR  folder of .eml files (default: the bundled samples)\n"
    "  --rules DIR     rule program folder (default: the bundled sample rules)\n"
    "  --repeat N      passes over the folder (default 20)\n"
    "  --threads N     threads, one session each (default: the hardware's threads)\n"
    "  --chunk BYTES   chunk size of the streamed check (default 65536)\n"
    "  --road ROAD     components (the adapter's components, default), adapter (its flat\n"
    "                  functions) or direct (the engine interface)\n"
    "  --no-floor      leave out the GMime floor (counting the engine's instructions alone)\n"
    "  --floor-only    the GMime floor alone, no engine loaded (counting the floor's instructions)\n";

bool Positive(const char* text, unsigned long long limit, unsigned long long* out) {
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || text[0] == '-' || n == 0 || n > limit) return false;
  *out = n;
  return true;
}

// False after printing the usage.
bool Parse(int argc, char** argv, Settings* s) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    unsigned long long n = 0;
    bool ok = value != nullptr;
    if (arg == "--no-floor") {
      s->floor = false;
      continue;
    }
    if (arg == "--floor-only") {
      s->engine = false;
      continue;
    }
    if (arg == "--messages" && ok) {
      s->messages = value;
    } else if (arg == "--rules" && ok) {
      s->rules = value;
    } else if (arg == "--repeat" && ok && (ok = Positive(value, 1000000, &n))) {
      s->repeat = static_cast<unsigned>(n);
    } else if (arg == "--threads" && ok && (ok = Positive(value, 1024, &n))) {
      s->threads = static_cast<unsigned>(n);
    } else if (arg == "--chunk" && ok && (ok = Positive(value, 1u << 30, &n))) {
      s->chunk = static_cast<size_t>(n);
    } else if (arg == "--road" && ok &&
               (std::string(value) == "components" || std::string(value) == "adapter" ||
                std::string(value) == "direct")) {
      s->road = std::string(value) == "components" ? cli::Road::kComponents
                : std::string(value) == "adapter"  ? cli::Road::kAdapter
                                                   : cli::Road::kDirect;
    } else {
      std::fprintf(stderr, "engine_throughput_bench: bad argument %s\n%s", arg.c_str(), kUsage);
      return false;
    }
    ++i;
  }
  return true;
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!Parse(argc, argv, &settings)) return 2;

  std::vector<std::string> problems;
  const auto files = cli::CollectMessages({settings.messages}, &problems);
  for (const std::string& p : problems) std::fprintf(stderr, "engine_throughput_bench: %s\n", p.c_str());
  if (files.empty()) return 1;
  std::vector<std::string> messages;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    messages.push_back(text.str());
  }
  if (!settings.engine) {
    size_t refused = 0;
    const double floor = bench::GMimeFloorRate(messages, settings.repeat, settings.threads, &refused);
    std::printf("gmime floor  %zu messages x %u passes, %.0f messages/s per core (%zu refused)\n",
                messages.size(), settings.repeat, floor / settings.threads, refused);
    return 0;
  }

  cli::EngineHost host(settings.road);
  host.DropTraceLines();
  std::string error;
  // The resolver asks 127.0.0.1 only, as in the tests.
  std::vector<std::pair<std::string, std::string>> named;
  for (const auto& setting : doubles::kTestSettings) named.emplace_back(setting.name, setting.value);
  if (!host.Load(ZAQ_LOG_ERROR, &error, named) || !host.LoadRuleProgram(settings.rules, &error)) {
    std::fprintf(stderr, "engine_throughput_bench: %s\n", error.c_str());
    return 1;
  }

  const size_t jobs = messages.size() * settings.repeat;
  std::atomic<size_t> next{0};
  std::atomic<size_t> failed{0};
  std::vector<std::vector<double>> latencies(settings.threads);
  std::vector<double> cpu(settings.threads, 0.0);
  const double rss_before = PeakRssMiB();
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < settings.threads; ++t) {
      workers.emplace_back([&, t] {
        cli::CheckSession session(host);
        if (session.Open() != 0) {
          failed += 1;
          return;
        }
        std::vector<double>& mine = latencies[t];
        const double cpu_start = ThreadCpuSeconds();
        for (size_t job = next++; job < jobs; job = next++) {
          const auto begin = std::chrono::steady_clock::now();
          const uint32_t code = session.CheckBytes(messages[job % messages.size()], settings.chunk);
          const auto end = std::chrono::steady_clock::now();
          if (code != 0) {
            failed += 1;
            continue;
          }
          mine.push_back(std::chrono::duration<double, std::milli>(end - begin).count());
        }
        cpu[t] = ThreadCpuSeconds() - cpu_start;
      });
    }
    for (std::thread& w : workers) w.join();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::vector<double> all;
  for (const auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  double mean = 0;
  for (double ms : all) mean += ms;
  mean = all.empty() ? 0 : mean / static_cast<double>(all.size());
  const double p99 =
      all.empty() ? 0 : all[std::min(all.size() - 1, static_cast<size_t>(0.99 * static_cast<double>(all.size())))];
  const double rate = seconds > 0 ? static_cast<double>(all.size()) / seconds : 0;

  std::printf("engine_throughput_bench: %zu messages x %u passes, %u threads (one session each), chunk %zu, %s road\n",
              messages.size(), settings.repeat, settings.threads, settings.chunk,
              settings.road == cli::Road::kComponents ? "components"
              : settings.road == cli::Road::kAdapter  ? "adapter"
                                                      : "direct");
  std::printf("checked      %zu messages in %.3f s, %zu failed\n", all.size(), seconds, failed.load());
  std::printf("throughput   %.0f messages/s, %.0f messages/s per core\n", rate,
              rate / settings.threads);
  double cpu_seconds = 0;
  for (double c : cpu) cpu_seconds += c;
  std::printf("cpu time     %.2f us per message (%.3f s over the checking threads)\n",
              all.empty() ? 0.0 : cpu_seconds * 1e6 / static_cast<double>(all.size()), cpu_seconds);
  std::printf("latency      mean %.3f ms, p99 %.3f ms per message\n", mean, p99);
  std::printf("peak RSS     %.1f MiB (%.1f MiB before the checks)\n", PeakRssMiB(), rss_before);
  size_t refused = 0;
  const double floor =
      settings.floor ? bench::GMimeFloorRate(messages, settings.repeat, settings.threads, &refused) : 0;
  if (floor > 0) {
    std::printf("gmime floor  %.0f messages/s per core (parse and leaf decode, %zu refused); "
                "engine / gmime %.2f\n",
                floor / settings.threads, refused, rate / floor);
  }
  return failed.load() == 0 ? 0 : 1;
}
