// A message of any bytes, streamed through one session with the sample rule program: the
// parser, the content model, the message context and the rules must neither crash nor leak.
// The first byte picks the chunk size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "engine/core/database/rule_database_writer.h"
#include "engine/core/session/engine_session.h"
#include "foundation/platform/utf.h"
#include "host/loader/loader_context.h"
#include "tests/doubles/plugins/double_paths.h"
#include "zaq/engine_interface.h"

namespace {

struct Road {
  host::LoaderContextOwner context;
  database::Database* db = nullptr;
  ZAQDataBaseImpl cell{};
  ZAQSessionImpl* session = nullptr;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Road* MakeRoad() {
  auto* road = new Road;
  host::LoaderContextSettings settings;
  settings.log_level = 0;
  for (const auto& row : doubles::kPluginLibraryPaths) {
    settings.libraries.push_back({row.library_id, ZAQToUtf16(row.path)});
  }
  for (const auto& setting : doubles::kTestSettings) settings.named.push_back({setting.name, setting.value});
  // The engine's own interface in the context, as the host has it: the message context reads
  // the engine version through it, and without it every check stops before the rules.
  settings.libraries.push_back({kLibraryIdEngine, ZAQToUtf16(ZAQ_FUZZ_ENGINE_PATH)});
  road->context.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
  for (int32_t id : {8, 1, 2, 4, 3, static_cast<int32_t>(kLibraryIdEngine)}) {
    if (!road->context || !road->context.Load(id)) std::abort();
  }
  database::RuleDatabaseSource source;
  source.chunks = {{"config", Slurp(ZAQ_SAMPLE_RULES_DIR "/config.lua")},
                   {"rules", Slurp(ZAQ_SAMPLE_RULES_DIR "/rules.lua")}};
  source.cloud_stamp = std::string(8, '\0');
  source.filtration_context = road->context.get();
  source.filtration_sources = {{"filtration.xml", Slurp(ZAQ_SAMPLE_RULES_DIR "/filtration.xml")}};
  std::string path = (std::filesystem::temp_directory_path() /
                      ("zaq_check_fuzzer_" + std::to_string(::getpid()) + ".fs"))
                         .string();
  if (database::WriteRuleDatabase(path, source, nullptr) != 0) std::abort();
  road->db = new (ZAQDefaultAllocator())
      database::Database(road->context.get(), ZAQDefaultAllocator());
  if (road->db->OpenFile(ZAQToUtf16(path).c_str()) != 0) std::abort();
  std::filesystem::remove(path);
  road->cell.object = road->db;
  if (engine::SessionCreate(road->context.get(), &road->cell, nullptr, &road->session) != 0) {
    std::abort();
  }
  return road;
}

Road* g_road = nullptr;

// An envelope as a mail server gives it, so that the checks reach the rules.
const char* const kRecipients[] = {"to@example.test", "other@example.test"};
ZAQEnvelope MakeEnvelope() {
  ZAQEnvelope envelope{};
  envelope.client_address = ZAQIPAddress{192, 0, 2, 25, 0};
  envelope.client_name = "mail.example.test";
  envelope.helo_name = "mail.example.test";
  envelope.mail_from = "from@example.test";
  envelope.recipients = kRecipients;
  envelope.recipients_count = 2;
  return envelope;
}

}  // namespace

// The session is made once, outside the inputs, so that its memory is not taken for a leak.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_road = MakeRoad();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Road* road = g_road;
  if (size == 0) return 0;
  size_t chunk = 1 + data[0] % 64 * 97;
  const char* message = reinterpret_cast<const char*>(data + 1);
  size_t length = size - 1;
  ZAQCheckConfig config{};
  config.parse_plain_text = 1;
  config.parse_html = 1;
  config.check_timeout = 2000;
  size_t first = chunk < length ? chunk : length;
  static const ZAQEnvelope envelope = MakeEnvelope();
  uint32_t code = engine::Check(road->context.get(), &envelope, message ? message : "",
                                static_cast<uint32_t>(first), first == length, road->session,
                                &config, nullptr, nullptr);
  for (size_t at = first; code == 0 && at < length; at += chunk) {
    size_t n = chunk < length - at ? chunk : length - at;
    code = engine::CheckNext(road->context.get(), message + at, static_cast<uint32_t>(n),
                             at + n == length, road->session);
  }
  return 0;
}
