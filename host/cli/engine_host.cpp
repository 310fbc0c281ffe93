#include "host/cli/engine_host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "engine/core/database/rule_database_writer.h"
#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "tests/doubles/plugins/double_paths.h"
#include "zaq_check_paths.h"

namespace cli {

namespace fs = std::filesystem;

const char* VerdictWord(int32_t status) {
  switch (status) {
    case 0: return "not spam";
    case 4: return "probable spam";
    case 5: return "spam";
    case 6: return "mass mail";
    case 1:
    case 2:
    case 3: return "other";
    case -1: return "none";
    default: return "unknown";
  }
}

std::vector<fs::path> CollectMessages(const std::vector<std::string>& names,
                                      std::vector<std::string>* problems) {
  std::vector<fs::path> out;
  for (const std::string& name : names) {
    std::error_code ec;
    const fs::path path(name);
    if (fs::is_directory(path, ec)) {
      std::vector<fs::path> found;
      for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->path().extension() == ".eml" && it->is_regular_file(type_ec)) found.push_back(it->path());
      }
      if (ec) {
        problems->push_back(name + ": cannot list the folder: " + ec.message());
        continue;
      }
      if (found.empty()) problems->push_back(name + ": no .eml files in the folder");
      std::sort(found.begin(), found.end());
      out.insert(out.end(), found.begin(), found.end());
    } else if (fs::exists(path, ec)) {
      out.push_back(path);
    } else {
      problems->push_back(name + ": no such file or folder");
    }
  }
  return out;
}

namespace {

bool ReadText(const fs::path& path, std::string* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    *error = "cannot read " + path.string();
    return false;
  }
  *out = text.str();
  return true;
}

void LogToStderr(uint32_t level, const char16_t* text, uint32_t length) {
  const std::string line = ZAQToUtf8(std::u16string_view(text, length));
  std::fprintf(stderr, "zaq-check: engine %s: %s\n", level <= ZAQ_LOG_ERROR ? "error" : "warning",
               line.c_str());
}

}  // namespace

EngineHost::~EngineHost() {
  if (engine_ != nullptr && database_cell_.object != nullptr) engine_->DataBaseFree(&database_cell_);
  engine_ = nullptr;
  context_.reset();
  if (!temp_dir_.empty()) {
    std::error_code ec;
    fs::remove_all(temp_dir_, ec);
  }
}

bool EngineHost::Load(int32_t log_level, std::string* error,
                      const std::vector<std::pair<std::string, std::string>>& named) {
  host::LoaderContextSettings settings;
  settings.named = named;
  settings.log_level = log_level;
  settings.log_callback = LogToStderr;
  for (const doubles::PluginLibraryPath& row : doubles::kPluginLibraryPaths) {
    settings.libraries.push_back({row.library_id, ZAQToUtf16(row.path)});
  }
  settings.libraries.push_back({kLibraryIdEngine, ZAQToUtf16(ZAQ_CHECK_ENGINE_PATH)});
  context_.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
  if (!context_) {
    *error = "cannot make the loader context";
    return false;
  }
  if (!context_.Load(kLibraryIdEngine)) {
    *error = std::string("cannot load the engine library ") + ZAQ_CHECK_ENGINE_PATH;
    return false;
  }
  engine_ = FindInterfaceAs<EngineInterface>(context_.get(), kInterfaceIdEngine);
  if (engine_ == nullptr) {
    *error = "the engine library registered no engine interface";
    return false;
  }
  return true;
}

bool EngineHost::LoadDatabase(const std::string& path, std::string* error) {
  ZAQDataBaseImpl* handle = &database_cell_;
  const uint32_t code = engine_->DataBaseLoad(nullptr, ZAQToUtf16(path).c_str(), &handle);
  if (code != 0) {
    database_cell_.object = nullptr;
    *error = "cannot load the rule database " + path + " (engine code " + std::to_string(code) + ")";
    return false;
  }
  return true;
}

bool EngineHost::LoadRuleProgram(const std::string& rules_dir, std::string* error) {
  database::RuleDatabaseSource source;
  for (const char* name : {"config", "rules"}) {
    std::string text;
    if (!ReadText(fs::path(rules_dir) / (std::string(name) + ".lua"), &text, error)) return false;
    source.chunks.emplace_back(name, std::move(text));
  }
  // DataBaseLoad refuses a base of another engine version.
  uint32_t major = 0, minor = 0, crfix = 0, build = 0;
  engine_->GetVersion(&major, &minor, &crfix, &build, nullptr);
  source.version = vqn::VersionInfoWithBuild(major, minor, crfix, build);
  // Sessions read the cloud-base stamp of every base; zero: no cloud bases.
  source.cloud_stamp = std::string(8, '\0');

  std::string pattern = (fs::temp_directory_path() / "zaq-check-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    *error = "cannot make a temporary folder for the rule database";
    return false;
  }
  temp_dir_ = pattern;
  const std::string path = (temp_dir_ / "rules.fs").string();
  std::string why;
  if (const uint32_t code = database::WriteRuleDatabase(path, source, &why); code != 0) {
    *error = "cannot write a rule database from " + rules_dir + " (code " + std::to_string(code) +
             (why.empty() ? "" : ": " + why) + ")";
    return false;
  }
  return LoadDatabase(path, error);
}

ZAQCheckConfig DefaultCheckConfig() {
  ZAQCheckConfig config{};
  config.parse_plain_text = 1;
  config.parse_html = 1;
  config.received_headers_limit = 10;
  config.check_timeout = 10000;
  return config;
}

CheckSession::~CheckSession() {
  if (session_ != nullptr) host_.engine()->SessionDestroy(session_);
}

uint32_t CheckSession::Open() {
  if (host_.engine() == nullptr || host_.database() == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  return host_.engine()->SessionCreate(host_.database(), nullptr, &session_);
}

uint32_t CheckSession::CheckBytes(std::string_view message, size_t chunk_size) {
  if (session_ == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  chunk_size = std::clamp<size_t>(chunk_size, 1, UINT32_MAX);
  EngineInterface* engine = host_.engine();
  size_t first = std::min(chunk_size, message.size());
  uint32_t code = engine->Check(nullptr, message.data() != nullptr ? message.data() : "",
                                static_cast<uint32_t>(first), first == message.size() ? 1 : 0,
                                session_, &config_, nullptr, nullptr);
  for (size_t at = first; code == 0 && at < message.size(); at += chunk_size) {
    const size_t n = std::min(chunk_size, message.size() - at);
    code = engine->CheckNext(message.data() + at, static_cast<uint32_t>(n),
                             at + n == message.size() ? 1 : 0, session_);
  }
  return code;
}

uint32_t CheckSession::CheckFile(const fs::path& file, size_t chunk_size, std::string* error) {
  if (session_ == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  chunk_size = std::clamp<size_t>(chunk_size, 1, UINT32_MAX);
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *error = "cannot open the file";
    return kReadFailure;
  }
  EngineInterface* engine = host_.engine();
  std::string chunk(chunk_size, '\0');
  bool first = true;
  for (;;) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk_size));
    const auto got = static_cast<size_t>(in.gcount());
    if (in.bad()) {
      *error = "read error";
      // A check that has begun is left unfinished; the next Check starts over.
      return kReadFailure;
    }
    // The last chunk is the one after which nothing is left; peek tells without reading.
    const bool last = in.eof() || in.peek() == std::ifstream::traits_type::eof();
    if (in.bad()) {
      *error = "read error";
      return kReadFailure;
    }
    const uint32_t code =
        first ? engine->Check(nullptr, chunk.data(), static_cast<uint32_t>(got), last ? 1 : 0,
                              session_, &config_, nullptr, nullptr)
              : engine->CheckNext(chunk.data(), static_cast<uint32_t>(got), last ? 1 : 0, session_);
    first = false;
    if (code != 0 || last) return code;
  }
}

ZAQCheckResult* CheckSession::Result() const {
  ZAQCheckResult* result = nullptr;
  if (session_ == nullptr || host_.engine()->GetResult(session_, &result) != 0) return nullptr;
  return result;
}

ZAQSrvCheckResult* CheckSession::ServiceResult() const {
  ZAQSrvCheckResult* result = nullptr;
  if (session_ == nullptr || host_.engine()->GetSrvResult(session_, &result) != 0) return nullptr;
  return result;
}

}  // namespace cli
