// Throughput of checks whose rules ask the host's user lists and the local store on every
// message: 100 black phrases, 1,000 e-mail patterns and 1,000 IPv4 prefixes made through the
// list operations, a local store holding the bundled messages, and the bundled messages
// checked by the session layer, several threads with a session each. Reports messages per
// second (in all and per thread, each thread keeping one core busy), the mean latency and the
// peak resident set size. The store is filled straight into the database: opening it through
// the engine interface is not part of this measurement.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/database/rule_database_writer.h"
#include "engine/core/session/engine_session.h"
#include "engine/lists/list_interface.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "host/loader/loader_context.h"
#include "tests/doubles/plugins/double_paths.h"

namespace {

namespace fs = std::filesystem;

const char kConfig[] =
    "OptionsDefault = { { id = 1, key = 'a', default = 3, min = 0, max = 9, default_str = '' } }\n"
    "RBLS = {}\n";
// Every list operation and the store search, once per message.
const char kRules[] = R"(
function PreprocessDNS(ctx) end
function Interpret(ctx)
  local from = ctx:GetAttribute("mail_from") or ""
  local score = ctx:UserBlackPhrasesFoundInTextRate() - ctx:UserWhitePhrasesFoundInTextRate()
  if ctx:UserBlackPhrasesFoundInText() then score = score + 10 end
  if ctx:UserWhitePhrasesFoundInText() then score = score - 10 end
  if ctx:IPInUserBlackIPList() then score = score + 50 end
  if ctx:IPInUserWhiteIPList() then score = score - 50 end
  if ctx:EmailInUserBlackEmailList(from) then score = score + 50 end
  if ctx:EmailInUserWhiteEmailList(from) then score = score - 50 end
  local known = ctx:CheckLocalBase() ~= 0
  if known then score = score + 100 end
  ctx:SetRegister(17, known and 1 or 0)
  ctx:SetRate(score)
  ctx:SetRegister(16, score > 50 and 1 or 6)
end
function IsDkimEnabled() return false end
function IsIpAnalyzerEnabled() return false end
)";

struct Settings {
  unsigned repeat = 20;
  unsigned threads = 1;
};

bool Parse(int argc, char** argv, Settings* s) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    char* end = nullptr;
    const unsigned long n = std::strtoul(argv[i + 1], &end, 10);
    if (end == argv[i + 1] || *end != '\0' || n == 0 || n > 100000) return false;
    if (arg == "--repeat") {
      s->repeat = static_cast<unsigned>(n);
    } else if (arg == "--threads") {
      s->threads = static_cast<unsigned>(n);
    } else {
      return false;
    }
  }
  return argc % 2 == 1;
}

double PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The host's lists: phrases of spam offers, addresses and domains with some wildcard
// patterns, and /24 and /32 prefixes; a few entries of each kind the bundled messages hit.
struct HostLists {
  explicit HostLists(LoaderContext* context) {
    lists.black_phrase = PhraseListCreate(nullptr, context);
    lists.white_phrase = PhraseListCreate(nullptr, context);
    lists.black_email = EMailListCreate(nullptr, context);
    lists.white_email = EMailListCreate(nullptr, context);
    lists.black_ip = IPListCreate(nullptr, context);
    lists.white_ip = IPListCreate(nullptr, context);
    const char* hits[] = {"lottery", "claim your prize", "wire transfer", "overdue invoice"};
    for (const char* phrase : hits) PhraseListAdd(lists.black_phrase, phrase, 30);
    for (int i = 0; static_cast<size_t>(i) < 100 - std::size(hits); ++i) {
      const std::string phrase = i % 5 == 0 ? "cheap offer number " + std::to_string(i) + "*"
                                            : "limited deal " + std::to_string(i) + " today";
      PhraseListAdd(lists.black_phrase, phrase.c_str(), 10 + static_cast<uint32_t>(i % 50));
    }
    for (const char* phrase : {"planning meeting", "release checklist", "backup schedule"}) {
      PhraseListAdd(lists.white_phrase, phrase, 40);
    }
    for (int i = 0; i < 900; ++i) {
      const std::string pattern = i % 3 == 0   ? "@spam" + std::to_string(i) + ".example"
                                  : i % 3 == 1 ? "seller" + std::to_string(i) + "@bulk.example"
                                  : i % 9 == 2 ? "*@*.offers" + std::to_string(i) + ".example"
                                               : "promo" + std::to_string(i) + "@mail.example";
      EMailListAdd(lists.black_email, pattern.c_str());
    }
    EMailListAdd(lists.black_email, "@prizes.example.com");
    for (int i = 0; i < 99; ++i) {
      EMailListAdd(lists.white_email, ("partner" + std::to_string(i) + "@example.org").c_str());
    }
    for (int i = 0; i < 900; ++i) {
      const std::string prefix = "198." + std::to_string(18 + i / 256) + "." + std::to_string(i % 256) +
                                 (i % 2 == 0 ? ".0/24" : ".7");
      IPListAdd(lists.black_ip, prefix.c_str());
    }
    IPListAdd(lists.black_ip, "203.0.113.77");
    for (int i = 0; i < 99; ++i) {
      IPListAdd(lists.white_ip, ("10." + std::to_string(i) + ".0.0/16").c_str());
    }
    // Exported once, as a host stores them: a list filled by additions alone still takes its
    // pending e-mail patterns in at the first match, which sessions on several threads must
    // not do at once.
    unsigned char* data = nullptr;
    uint64_t size = 0;
    ok = PhraseGetData(lists.black_phrase, &data, &size) == 0 &&
         PhraseGetData(lists.white_phrase, &data, &size) == 0 &&
         EMailGetData(lists.black_email, &data, &size) == 0 &&
         EMailGetData(lists.white_email, &data, &size) == 0 &&
         IPGetData(lists.black_ip, &data, &size) == 0 && IPGetData(lists.white_ip, &data, &size) == 0;
  }
  ~HostLists() {
    PhraseListDestroy(lists.black_phrase);
    PhraseListDestroy(lists.white_phrase);
    EMailListDestroy(lists.black_email);
    EMailListDestroy(lists.white_email);
    IPListDestroy(lists.black_ip);
    IPListDestroy(lists.white_ip);
  }
  ZAQBWLists lists{};
  bool ok = false;
};

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!Parse(argc, argv, &settings)) {
    std::fprintf(stderr, "usage: user_lists_check_bench [--repeat N] [--threads N]\n");
    return 2;
  }
  std::vector<std::string> messages;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(ZAQ_BENCH_SAMPLES_DIR)) {
    if (entry.path().extension() == ".eml") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) messages.push_back(Slurp(f));
  if (messages.empty()) return 1;

  host::LoaderContextSettings loader;
  loader.log_level = ZAQ_LOG_ERROR;
  for (const auto& row : doubles::kPluginLibraryPaths) {
    loader.libraries.push_back({row.library_id, ZAQToUtf16(row.path)});
  }
  loader.libraries.push_back({kLibraryIdEngine, ZAQToUtf16(ZAQ_BENCH_ENGINE_PATH)});
  for (const auto& setting : doubles::kTestSettings) loader.named.push_back({setting.name, setting.value});
  host::LoaderContextOwner context(host::MakeLoaderContext(ZAQDefaultAllocator(), loader));
  if (!context) return 1;
  for (int32_t id : {8, 1, 2, 4, 3, 16}) {
    if (!context.Load(id)) {
      std::fprintf(stderr, "user_lists_check_bench: library %d does not load\n", id);
      return 1;
    }
  }

  const fs::path base = fs::temp_directory_path() / ("zaq_user_lists_bench_" + std::to_string(::getpid()) + ".fs");
  database::RuleDatabaseSource source;
  source.chunks = {{"config", kConfig}, {"rules", kRules}};
  source.filtration_context = context.get();
  std::string error;
  if (database::WriteRuleDatabase(base.string(), source, &error) != 0) {
    std::fprintf(stderr, "user_lists_check_bench: %s\n", error.c_str());
    return 1;
  }
  auto* db = new (ZAQDefaultAllocator()) database::Database(context.get(), ZAQDefaultAllocator());
  if (db->OpenFile(ZAQToUtf16(base.string()).c_str()) != 0) return 1;
  ZAQDataBaseImpl cell{db};
  size_t stored = 0;
  for (const std::string& m : messages) {
    uint64_t id = 0;
    if (db->GetLocalDb()->AddMime(reinterpret_cast<const unsigned char*>(m.data()), m.size(), &id) == 0 &&
        id != zaq_engine::local_db::kNoMime) {
      ++stored;
    }
  }
  HostLists host_lists(context.get());
  if (!host_lists.ok) {
    std::fprintf(stderr, "user_lists_check_bench: the lists cannot be exported\n");
    return 1;
  }

  ZAQCheckConfig config{};
  config.parse_plain_text = 1;
  config.parse_html = 1;
  config.received_headers_limit = 10;
  const size_t jobs = messages.size() * settings.repeat;
  std::atomic<size_t> next{0};
  std::atomic<size_t> failed{0};
  std::atomic<size_t> known{0};
  std::vector<std::vector<double>> latencies(settings.threads);
  const double rss_before = PeakRssMiB();
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < settings.threads; ++t) {
      workers.emplace_back([&, t] {
        ZAQSessionImpl* session = nullptr;
        if (engine::SessionCreate(context.get(), &cell, nullptr, &session) != 0) {
          failed += 1;
          return;
        }
        for (size_t job = next++; job < jobs; job = next++) {
          const std::string& m = messages[job % messages.size()];
          ZAQEnvelope envelope{};
          envelope.client_address = ZAQIPAddress{203, 0, 113, static_cast<uint8_t>(70 + job % 16), 0};
          const std::string from = "sender" + std::to_string(job % 97) + "@prizes.example.com";
          envelope.mail_from = from.c_str();
          const auto begin = std::chrono::steady_clock::now();
          const uint32_t code = engine::Check(context.get(), &envelope, m.data(), static_cast<uint32_t>(m.size()),
                                              1, session, &config, nullptr, &host_lists.lists);
          const auto end = std::chrono::steady_clock::now();
          ZAQCheckResult* r = nullptr;
          if (code != 0 || engine::GetResult(session, &r) != 0) {
            failed += 1;
            continue;
          }
          if (r->quarantine != 0) known += 1;
          latencies[t].push_back(std::chrono::duration<double, std::milli>(end - begin).count());
        }
        engine::SessionDestroy(context.get(), session);
      });
    }
    for (std::thread& w : workers) w.join();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  size_t checked = 0;
  double total_ms = 0;
  for (const auto& v : latencies) {
    checked += v.size();
    for (double ms : v) total_ms += ms;
  }
  const double rate = seconds > 0 ? static_cast<double>(checked) / seconds : 0;
  std::printf("user_lists_check_bench: %zu messages x %u passes, %u threads (one session each)\n",
              messages.size(), settings.repeat, settings.threads);
  std::printf("lists        100 black phrases, 1000 e-mail patterns, 1000 IPv4 prefixes; local store of %zu messages\n",
              stored);
  std::printf("checked      %zu messages in %.3f s, %zu failed, %zu found in the local store\n", checked,
              seconds, failed.load(), known.load());
  std::printf("throughput   %.0f messages/s, %.0f messages/s per core\n", rate, rate / settings.threads);
  std::printf("latency      mean %.3f ms per message\n", checked != 0 ? total_ms / static_cast<double>(checked) : 0);
  std::printf("peak RSS     %.1f MiB (%.1f MiB before the checks)\n", PeakRssMiB(), rss_before);

  db->Close();
  ZAQDelete(ZAQDefaultAllocator(), db);
  std::error_code ignored;
  fs::remove(base, ignored);
  return failed.load() == 0 ? 0 : 1;
}
