#include "host/cli/engine_host.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "adapter/plugins/dll_info.h"
#include "engine/core/database/rule_database_writer.h"
#include "foundation/core/errors.h"
#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "tests/doubles/plugins/double_paths.h"
#include "tests/doubles/plugins/filtration_context.h"
#include "zaq/engine_api.h"
#include "zaq/obx/engine.h"
#include "zaq/obx/module.h"
#include "zaq/obx/services.h"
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

// The most of a message's start read for its envelope.
constexpr size_t kHeadLimit = size_t{256} << 10;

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

constexpr uint32_t kEngineClassId = 0xFADF7FC2;
constexpr uint32_t kCompilerClassId = 0xDBEF1827;

// The build's libraries, for the plug-in description of a base.
struct BuildLibrary {
  int32_t library_id;
  const char* file_name;
};
constexpr BuildLibrary kBuildLibraries[] = {
    {kLibraryIdFiltration, ZAQ_CHECK_FILTRATION_FILE}, {kLibraryIdImq, ZAQ_CHECK_IMQ_FILE},
    {kLibraryIdKwy, ZAQ_CHECK_KWY_FILE},               {kLibraryIdHostSeek, ZAQ_CHECK_HOSTSEEK_FILE},
    {kLibraryIdTxMorph, ZAQ_CHECK_TXMORPH_FILE},       {kLibraryIdEngine, ZAQ_CHECK_ENGINE_FILE},
};

void LogToStderr(uint32_t level, const char16_t* text, uint32_t length) {
  const std::string line = ZAQToUtf8(std::u16string_view(text, length));
  std::fprintf(stderr, "zaq-check: engine %s: %s\n", level <= ZAQ_LOG_ERROR ? "error" : "warning",
               line.c_str());
}

uint32_t ComponentCode(obx::result_t result) {
  if (obx::Succeeded(result)) return 0;
  if ((result & 0xF0000000u) == 0xA0000000u) return result & 0x0FFFFFFFu;
  return ZAQ_ERROR_INTERNAL;
}

zaq_engine::CheckParams ToCheckParams(const ZAQCheckConfig& c) {
  zaq_engine::CheckParams p;
  p.use_profiles = static_cast<uint8_t>(c.use_profiles);
  p.use_IMQ = static_cast<uint8_t>(c.use_IMQ);
  p.use_content_filtration = static_cast<uint8_t>(c.use_content_filtration);
  p.use_SPF = static_cast<uint8_t>(c.use_SPF);
  p.use_DNS = static_cast<uint8_t>(c.use_DNS);
  p.use_SURBL = static_cast<uint8_t>(c.use_SURBL);
  p.use_SURBL_default_list = static_cast<uint8_t>(c.use_SURBL_default_list);
  p.use_DNSBL = static_cast<uint8_t>(c.use_DNSBL);
  p.use_DNSBL_default_list = static_cast<uint8_t>(c.use_DNSBL_default_list);
  p.use_ostrel = static_cast<uint8_t>(c.use_ostrel);
  p.parse_plain_text = static_cast<uint8_t>(c.parse_plain_text);
  p.parse_html = static_cast<uint8_t>(c.parse_html);
  p.parse_pdf = static_cast<uint8_t>(c.parse_pdf);
  p.parse_msoffice = static_cast<uint8_t>(c.parse_msoffice);
  p.parse_rtf = static_cast<uint8_t>(c.parse_rtf);
  p.DNS_timeout_in_ms = c.DNS_timeout_in_ms;
  p.received_headers_limit = c.received_headers_limit;
  p.ips_offset = c.ips_offset;
  p.application_id = c.application_id;
  p.application_version_maj = c.application_version_maj;
  p.application_version_min = c.application_version_min;
  p.application_version_build = c.application_version_build;
  p.cloud_transport_type = static_cast<int32_t>(c.cloud_transport_type);
  p.use_cloud_verdict = static_cast<uint8_t>(c.use_cloud_verdict);
  p.use_cloud_notification = static_cast<uint8_t>(c.use_cloud_notification);
  p.cloud_verdict_timeout_in_ms = c.cloud_verdict_timeout_in_ms;
  p.check_timeout = c.check_timeout;
  // The other roads never switch the mass-mail verdict on.
  p.mass_mail_disabled = 1;
  return p;
}

std::mutex g_compiler_lines_mutex;
std::vector<std::string> g_compiler_lines;

void KeepCompilerLine(uint32_t, const char16_t* text, uint32_t length) {
  std::lock_guard<std::mutex> lock(g_compiler_lines_mutex);
  g_compiler_lines.push_back(ZAQToUtf8(std::u16string_view(text, length)));
}

}  // namespace

uint32_t WriteBuildPluginDescription(const std::string& base_path, std::string* error) {
  try {
    zaq_adapter::PluginDescription description(ZAQDefaultAllocator());
    for (const BuildLibrary& library : kBuildLibraries) {
      zaq_adapter::AppendLibrary(description, {library.library_id, library.file_name,
                                               kLoaderVersionMajor, kLoaderVersionMinor,
                                               kLoaderVersionCrFix});
    }
    zaq_adapter::AppendWorkingDir(description, ZAQ_CHECK_LIBRARY_DIR);
    zaq_adapter::SavePluginsInformationToFStorage(ZAQDefaultAllocator(),
                                                  ZAQToUtf16(base_path).c_str(), description);
    return 0;
  } catch (const ZAQErrorException& e) {
    *error = "cannot write the plug-in description into " + base_path + " (code " +
             std::to_string(e.code()) + ")";
    return static_cast<uint32_t>(e.code());
  }
}

bool EngineHost::MakeTempDir(std::string* error) {
  if (!temp_dir_.empty()) return true;
  std::string pattern = (fs::temp_directory_path() / "zaq-check-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    *error = "cannot make a temporary folder";
    return false;
  }
  temp_dir_ = pattern;
  return true;
}

EngineHost::~EngineHost() {
  if (database_component_ != nullptr) database_component_->Release();
  database_component_ = nullptr;
  if (engine_component_ != nullptr) engine_component_->Release();
  engine_component_ = nullptr;
  if (adapter_database_ != nullptr) ZAQDataBaseFree(adapter_database_);
  adapter_database_ = nullptr;
  if (adapter_created_) ZAQEngineDestroy();
  if (engine_ != nullptr && database_cell_.object != nullptr) engine_->DataBaseFree(&database_cell_);
  engine_ = nullptr;
  context_.reset();
  if (!temp_dir_.empty()) {
    std::error_code ec;
    fs::remove_all(temp_dir_, ec);
  }
}

// The component module with the stand-in host's services: the named settings come through its
// environment service, the engine's log lines through its tracer to standard error.
bool EngineHost::LoadComponents(const std::vector<std::pair<std::string, std::string>>& named,
                                std::string* error) {
  if (!module_.Load(ZAQ_CHECK_ADAPTER_PATH, error)) return false;
  auto environment = obx::Ptr<obx::Object<host::Environment>>::Adopt(obx::Object<host::Environment>::Create());
  for (const auto& [name, value] : named) environment->Set(name, value);
  services_.locator->Register(obx::IEnvironment::iid, environment.get());
  services_.tracer->set_echo(!drop_trace_lines_);
  services_.tracer->set_keep(!drop_trace_lines_);
  obx::IObjectFactory* factory = nullptr;
  if (obx::Failed(module_.GetFactory(services_.locator.get(), kEngineClassId, &factory)) ||
      factory == nullptr) {
    *error = "the adapter module has no engine component";
    return false;
  }
  void* engine = nullptr;
  const obx::result_t created =
      factory->CreateInstance(services_.locator.get(), zaq_engine::IZAQEngine::iid, &engine);
  factory->Release();
  if (obx::Failed(created) || engine == nullptr) {
    *error = "cannot create the adapter's engine component (" + std::to_string(created) + ")";
    return false;
  }
  engine_component_ = static_cast<zaq_engine::IZAQEngine*>(engine);
  if (const obx::result_t r = engine_component_->Init(ZAQToUtf16(temp_dir_.string()).c_str());
      obx::Failed(r)) {
    *error = "cannot initialise the adapter's engine (" + std::to_string(r) + ")";
    return false;
  }
  return true;
}

bool EngineHost::Load(int32_t log_level, std::string* error,
                      const std::vector<std::pair<std::string, std::string>>& named) {
  if (road_ == Road::kComponents) {
    if (!MakeTempDir(error)) return false;
    ZAQSetLogLevel(log_level);
    return LoadComponents(named, error);
  }
  if (road_ == Road::kAdapter) {
    if (!MakeTempDir(error)) return false;
    ZAQSetLogLevel(log_level);
    if (const uint32_t code = ZAQEngineCreate(nullptr, LogToStderr, ZAQToUtf16(temp_dir_.string()).c_str());
        code != 0) {
      *error = "cannot create the adapter's engine (code " + std::to_string(code) + ")";
      return false;
    }
    adapter_created_ = true;
    // The host introduces itself with its services: the adapter takes the named settings
    // from the environment service.
    host::StandardServices services;
    auto environment = obx::Ptr<obx::Object<host::Environment>>::Adopt(obx::Object<host::Environment>::Create());
    for (const auto& [name, value] : named) environment->Set(name, value);
    services.locator->Register(obx::IEnvironment::iid, environment.get());
    obx::IObjectFactory* factory = nullptr;
    if (obxGetObjectFactory(services.locator.get(), kEngineClassId, &factory) == 0 && factory != nullptr) {
      factory->Release();
    }
    return true;
  }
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
  database_path_ = path;
  if (road_ == Road::kComponents) {
    if (database_component_ != nullptr) database_component_->Release();
    database_component_ = nullptr;
    const std::u16string base = ZAQToUtf16(path);
    const std::u16string libraries = ZAQToUtf16(ZAQ_CHECK_LIBRARY_DIR);
    const zaq_engine::DataBaseLocation location{base.c_str(), libraries.c_str()};
    void* out = nullptr;
    const obx::result_t r = engine_component_->LoadDataBaseEx(nullptr, &location, &out);
    const uint32_t code = ComponentCode(r);
    if (code == ZAQ_ERROR_BASE_READ) {
      *error = "cannot load the rule database " + path +
               ": it holds no readable plug-in description (code 7)";
      return false;
    }
    if (code != 0 || out == nullptr) {
      *error = "cannot load the rule database " + path + " (code " + std::to_string(code) + ")";
      return false;
    }
    auto* base_component = static_cast<zaq_engine::IZAQDataBase*>(out);
    void* newest = nullptr;
    base_component->QueryInterface(zaq_engine::zaq_engine580::IZAQDataBase::iid, &newest);
    base_component->Release();
    database_component_ = static_cast<zaq_engine::zaq_engine580::IZAQDataBase*>(newest);
    return database_component_ != nullptr;
  }
  if (road_ == Road::kAdapter) {
    const uint32_t code = ZAQDataBaseLoad(nullptr, ZAQToUtf16(path).c_str(),
                                          ZAQToUtf16(ZAQ_CHECK_LIBRARY_DIR).c_str(), &adapter_database_);
    if (code == ZAQ_ERROR_BASE_READ) {
      *error = "cannot load the rule database " + path +
               ": it holds no readable plug-in description (code 7)";
      return false;
    }
    if (code != 0) {
      *error = "cannot load the rule database " + path + " (code " + std::to_string(code) + ")";
      return false;
    }
    return true;
  }
  ZAQDataBaseImpl* handle = &database_cell_;
  const uint32_t code = engine_->DataBaseLoad(nullptr, ZAQToUtf16(path).c_str(), &handle);
  if (code != 0) {
    database_cell_.object = nullptr;
    *error = "cannot load the rule database " + path + " (engine code " + std::to_string(code) + ")";
    return false;
  }
  return true;
}

bool EngineHost::CompileUpdate(const std::string& update_dir, std::string* path, std::string* error,
                               const std::vector<std::pair<std::string, std::string>>& named) {
  if (!MakeTempDir(error)) return false;
  const std::string target = (temp_dir_ / "update.fs").string();
  if (road_ != Road::kDirect) {
    if (!CompileThroughCompiler(update_dir, target, named, error)) return false;
    *path = target;
    return true;
  }
  host::LoaderContextSettings settings;
  settings.named = named;
  // The compiler reports what an update leaves out (no hash-lookup configuration, ...) as
  // errors; they are shown only when the compilation fails.
  settings.log_level = ZAQ_LOG_ERROR;
  settings.log_callback = KeepCompilerLine;
  {
    std::lock_guard<std::mutex> lock(g_compiler_lines_mutex);
    g_compiler_lines.clear();
  }
  for (const doubles::PluginLibraryPath& row : doubles::kPluginLibraryPaths) {
    settings.libraries.push_back({row.library_id, ZAQToUtf16(row.path)});
  }
  settings.libraries.push_back({kLibraryIdEngine, ZAQToUtf16(ZAQ_CHECK_ENGINE_PATH)});
  // The compiler's shingles writer keeps its index in the service folder.
  settings.service_directory = ZAQToUtf16(temp_dir_.string());
  {
    host::LoaderContextOwner context(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
    if (!context || !context.Load(kLibraryIdEngine)) {
      *error = std::string("cannot load the engine library ") + ZAQ_CHECK_ENGINE_PATH;
      return false;
    }
    auto* engine = FindInterfaceAs<EngineInterface>(context.get(), kInterfaceIdEngine);
    if (engine == nullptr) {
      *error = "the engine library registered no engine interface";
      return false;
    }
    // UTF-8 texts in the filtration database: the engine hands the filter UTF-8 text.
    const int flags[2] = {1, 0};
    const uint32_t code = engine->DataBaseCompile(nullptr, ZAQToUtf16(update_dir).c_str(), nullptr,
                                                  ZAQToUtf16((temp_dir_ / "bases").string()).c_str(),
                                                  ZAQToUtf16(target).c_str(), flags, false);
    if (code != 0) {
      std::lock_guard<std::mutex> lock(g_compiler_lines_mutex);
      for (const std::string& line : g_compiler_lines) {
        std::fprintf(stderr, "zaq-check: engine error: %s\n", line.c_str());
      }
      *error = "cannot compile the update " + update_dir + " (engine code " + std::to_string(code) + ")";
      return false;
    }
  }
  *path = target;
  return true;
}

bool EngineHost::CompileThroughCompiler(const std::string& update_dir, const std::string& target,
                                        const std::vector<std::pair<std::string, std::string>>& named,
                                        std::string* error) {
  host::StandardServices services;
  auto environment = obx::Ptr<obx::Object<host::Environment>>::Adopt(obx::Object<host::Environment>::Create());
  for (const auto& [name, value] : named) environment->Set(name, value);
  services.locator->Register(obx::IEnvironment::iid, environment.get());
  obx::IObjectFactory* factory = nullptr;
  if (obxGetObjectFactory(services.locator.get(), kCompilerClassId, &factory) != 0 || factory == nullptr) {
    *error = "the adapter has no compiler component";
    return false;
  }
  void* object = nullptr;
  factory->CreateInstance(services.locator.get(), zaq_engine::IZAQEngineCompiler::iid, &object);
  factory->Release();
  if (object == nullptr) {
    *error = "the adapter made no compiler component";
    return false;
  }
  auto compiler = obx::Ptr<zaq_engine::IZAQEngineCompiler>::Adopt(static_cast<zaq_engine::IZAQEngineCompiler*>(object));
  const std::u16string service = ZAQToUtf16(temp_dir_.string()), update = ZAQToUtf16(update_dir),
                       work = ZAQToUtf16((temp_dir_ / "work").string()), base = ZAQToUtf16(target),
                       plugins = ZAQToUtf16(ZAQ_CHECK_LIBRARY_DIR);
  obx::result_t r = compiler->Init(service.c_str());
  if (!obx::Failed(r)) {
    // The libraries of the update are this build's: those in the plug-in folder match them,
    // so nothing is extracted.
    const zaq_engine::CompilationRequest request{update.c_str(), nullptr, work.c_str(), base.c_str(),
                                                 plugins.c_str()};
    // UTF-8 texts in the filtration database: the engine hands the filter UTF-8 text.
    const zaq_engine::CompilationFlags flags{1, 0};
    r = compiler->CompileDataBase(nullptr, &request, &flags);
  }
  // Releasing the compiler ends the adapter's process state; Load makes it again.
  compiler.reset();
  if (obx::Failed(r)) {
    // The compiler reports what an update leaves out as errors: shown only on failure.
    for (const host::TraceLine& line : services.tracer->lines()) {
      if (line.level <= 300) std::fprintf(stderr, "zaq-check: engine error: %s\n", ZAQToUtf8(line.text).c_str());
    }
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", r);
    *error = "cannot compile the update " + update_dir + " (compiler result " + code + ")";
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
  // The folder's filtration source, when it has one, becomes the base's filtration database.
  if (const fs::path xml = fs::path(rules_dir) / "filtration.xml"; fs::exists(xml)) {
    std::string text;
    if (!ReadText(xml, &text, error)) return false;
    source.filtration_sources.emplace_back(xml.filename().string(), std::move(text));
  }
  // DataBaseLoad refuses a base of another engine version; the engine reports the highest
  // version of its interfaces, which every library of the build shares.
  uint32_t major = kLoaderVersionMajor, minor = kLoaderVersionMinor, crfix = kLoaderVersionCrFix,
           build = kLoaderVersionBuild;
  if (engine_ != nullptr) engine_->GetVersion(&major, &minor, &crfix, &build, nullptr);
  source.version = vqn::VersionInfoWithBuild(major, minor, crfix, build);
  // Sessions read the cloud-base stamp of every base; zero: no cloud bases.
  source.cloud_stamp = std::string(8, '\0');

  // The filtration plug-in writes the base's (empty) filtration database: through the
  // engine's context on the direct road, else through a context of its own.
  host::LoaderContextOwner filtration;
  source.filtration_context = context_.get();
  if (source.filtration_context == nullptr) {
    if (!doubles::LoadFiltrationContext(&filtration, LogToStderr)) {
      *error = std::string("cannot load the filtration library ") + ZAQ_CHECK_FILTRATION_FILE;
      return false;
    }
    source.filtration_context = filtration.get();
  }

  if (!MakeTempDir(error)) return false;
  const std::string path = (temp_dir_ / "rules.fs").string();
  std::string why;
  if (const uint32_t code = database::WriteRuleDatabase(path, source, &why); code != 0) {
    *error = "cannot write a rule database from " + rules_dir + " (code " + std::to_string(code) +
             (why.empty() ? "" : ": " + why) + ")";
    return false;
  }
  // The compiler will write the description; until then the host does.
  if (road_ != Road::kDirect && WriteBuildPluginDescription(path, error) != 0) return false;
  return LoadDatabase(path, error);
}

ZAQCheckConfig DefaultCheckConfig() {
  ZAQCheckConfig config{};
  config.use_content_filtration = 1;
  config.parse_plain_text = 1;
  config.parse_html = 1;
  config.parse_msoffice = 1;
  config.parse_rtf = 1;
  config.received_headers_limit = 10;
  config.check_timeout = 10000;
  return config;
}

ZAQCheckConfig MailServerCheckConfig() {
  ZAQCheckConfig config = DefaultCheckConfig();
  config.use_IMQ = 1;
  config.use_SPF = 1;
  config.use_DNS = 1;
  config.use_DNSBL = 1;
  config.use_DNSBL_default_list = 1;
  config.use_SURBL = 1;
  config.use_SURBL_default_list = 1;
  config.DNS_timeout_in_ms = 3000;
  return config;
}

bool UsesDns(const ZAQCheckConfig& c) {
  return c.use_SPF != 0 || c.use_DNS != 0 || c.use_DNSBL != 0 || c.use_DNSBL_default_list != 0 ||
         c.use_SURBL != 0 || c.use_SURBL_default_list != 0;
}

bool SetCheckConfigField(ZAQCheckConfig* config, const std::string& name, const std::string& value,
                         std::string* error) {
  struct Field {
    const char* name;
    uint32_t ZAQCheckConfig::*field;
  };
#define ZAQ_CHECK_FIELD(f) {#f, &ZAQCheckConfig::f}
  static const Field kFields[] = {
      ZAQ_CHECK_FIELD(use_profiles), ZAQ_CHECK_FIELD(use_IMQ), ZAQ_CHECK_FIELD(use_content_filtration),
      ZAQ_CHECK_FIELD(use_SPF), ZAQ_CHECK_FIELD(use_DNS), ZAQ_CHECK_FIELD(use_SURBL),
      ZAQ_CHECK_FIELD(use_SURBL_default_list), ZAQ_CHECK_FIELD(use_DNSBL),
      ZAQ_CHECK_FIELD(use_DNSBL_default_list), ZAQ_CHECK_FIELD(use_ostrel),
      ZAQ_CHECK_FIELD(parse_plain_text), ZAQ_CHECK_FIELD(parse_html), ZAQ_CHECK_FIELD(parse_pdf),
      ZAQ_CHECK_FIELD(parse_msoffice), ZAQ_CHECK_FIELD(parse_rtf), ZAQ_CHECK_FIELD(DNS_timeout_in_ms),
      ZAQ_CHECK_FIELD(received_headers_limit), ZAQ_CHECK_FIELD(ips_offset),
      ZAQ_CHECK_FIELD(application_id), ZAQ_CHECK_FIELD(application_version_maj),
      ZAQ_CHECK_FIELD(application_version_min), ZAQ_CHECK_FIELD(application_version_build),
      ZAQ_CHECK_FIELD(check_timeout), ZAQ_CHECK_FIELD(use_cloud_verdict),
      ZAQ_CHECK_FIELD(use_cloud_notification), ZAQ_CHECK_FIELD(cloud_verdict_timeout_in_ms),
  };
#undef ZAQ_CHECK_FIELD
  const bool is_signed = name == "cloud_transport_type";
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(value.c_str(), &end, 10);
  const bool number = errno == 0 && end != value.c_str() && *end == '\0' &&
                      (is_signed ? n >= INT32_MIN && n <= INT32_MAX : n >= 0 && n <= UINT32_MAX);
  if (is_signed) {
    if (!number) {
      *error = "--check " + name + " takes a number from " + std::to_string(INT32_MIN) + " to " +
               std::to_string(INT32_MAX);
      return false;
    }
    config->cloud_transport_type = static_cast<int32_t>(n);
    return true;
  }
  for (const Field& f : kFields) {
    if (name != f.name) continue;
    if (!number) {
      *error = "--check " + name + " takes a number from 0 to " + std::to_string(UINT32_MAX);
      return false;
    }
    config->*f.field = static_cast<uint32_t>(n);
    return true;
  }
  *error = "--check: the check configuration has no field " + name;
  return false;
}

CheckSession::~CheckSession() {
  if (component_ != nullptr) component_->Release();
  component_ = nullptr;
  if (session_ == nullptr) return;
  if (adapter_) {
    ZAQSessionDestroy(session_);
  } else {
    host_.engine()->SessionDestroy(session_);
  }
}

uint32_t CheckSession::Open() {
  if (components_) {
    zaq_engine::zaq_engine580::IZAQDataBase* database = host_.database_component();
    if (database == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
    params_ = ToCheckParams(config_);
    void* out = nullptr;
    // The newer creation, without an allocator or resolver of the host's.
    const obx::result_t r = database->CreateSessionEx550(nullptr, nullptr, &out);
    if (obx::Failed(r)) return ComponentCode(r);
    component_ = static_cast<zaq_engine::IZAQSession*>(out);
    return 0;
  }
  if (host_.database() == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  if (adapter_) return ZAQSessionCreate(host_.database(), nullptr, &session_);
  if (host_.engine() == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  return host_.engine()->SessionCreate(host_.database(), nullptr, &session_);
}

void CheckSession::PrepareEnvelope(std::string_view head) {
  const MessageEnvelope& given = given_envelope_;
  const bool all_given = given.client_ip && given.helo && given.mail_from;
  envelope_ = MergeEnvelope(given, all_given ? MessageEnvelope{} : EnvelopeFromMessage(head));
  has_envelope_ = !envelope_.empty();
  engine_envelope_ = ZAQEnvelope{};
  component_envelope_ = zaq_engine::Envelope{};
  recipient_views_.clear();
  if (!has_envelope_) return;
  uint8_t family = 0, address[16] = {};
  if (envelope_.client_ip && !ParseClientAddress(*envelope_.client_ip, &family, address)) {
    envelope_.client_ip.reset();
  }
  if (family == 4) {
    engine_envelope_.client_address = {address[0], address[1], address[2], address[3], 0};
  } else if (family == 16) {
    std::copy(address, address + 16, engine_envelope_.client_address_v6.p);
  }
  component_envelope_.family = family;
  std::copy(address, address + 16, component_envelope_.address);
  for (const std::string& r : envelope_.recipients) recipient_views_.push_back(r.c_str());
  const char* helo = envelope_.helo ? envelope_.helo->c_str() : nullptr;
  const char* mail_from = envelope_.mail_from ? envelope_.mail_from->c_str() : nullptr;
  const char* const* recipients = recipient_views_.empty() ? nullptr : recipient_views_.data();
  const auto count = static_cast<uint32_t>(recipient_views_.size());
  engine_envelope_.helo_name = component_envelope_.helo_name = helo;
  engine_envelope_.mail_from = component_envelope_.mail_from = mail_from;
  engine_envelope_.recipients = component_envelope_.recipients = recipients;
  engine_envelope_.recipients_count = component_envelope_.recipients_count = count;
}

uint32_t CheckSession::First(const char* data, uint32_t size, bool last) {
  if (components_) {
    const zaq_engine::DataChunk chunk{data, size, last ? 1u : 0u};
    return ComponentCode(component_->Check(has_envelope_ ? &component_envelope_ : nullptr, &chunk, &params_));
  }
  const ZAQEnvelope* envelope = has_envelope_ ? &engine_envelope_ : nullptr;
  if (adapter_) return ZAQCheck(envelope, data, size, last ? 1 : 0, session_, &config_, nullptr, nullptr);
  return host_.engine()->Check(envelope, data, size, last ? 1 : 0, session_, &config_, nullptr, nullptr);
}

uint32_t CheckSession::Next(const char* data, uint32_t size, bool last) {
  if (components_) {
    const zaq_engine::DataChunk chunk{data, size, last ? 1u : 0u};
    return ComponentCode(component_->CheckNext(&chunk));
  }
  if (adapter_) return ZAQCheckNext(data, size, last ? 1 : 0, session_);
  return host_.engine()->CheckNext(data, size, last ? 1 : 0, session_);
}

uint32_t CheckSession::CheckBytes(std::string_view message, size_t chunk_size) {
  if (session_ == nullptr && component_ == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  chunk_size = std::clamp<size_t>(chunk_size, 1, UINT32_MAX);
  PrepareEnvelope(message.substr(0, std::min(message.size(), kHeadLimit)));
  size_t first = std::min(chunk_size, message.size());
  uint32_t code = First(message.data() != nullptr ? message.data() : "",
                        static_cast<uint32_t>(first), first == message.size());
  for (size_t at = first; code == 0 && at < message.size(); at += chunk_size) {
    const size_t n = std::min(chunk_size, message.size() - at);
    code = Next(message.data() + at, static_cast<uint32_t>(n), at + n == message.size());
  }
  return code;
}

uint32_t CheckSession::CheckFile(const fs::path& file, size_t chunk_size, std::string* error) {
  if (session_ == nullptr && component_ == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  chunk_size = std::clamp<size_t>(chunk_size, 1, UINT32_MAX);
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *error = "cannot open the file";
    return kReadFailure;
  }
  {
    // The start of the message, for the envelope fields not given (only its header is read).
    std::string head(kHeadLimit, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    if (in.bad()) {
      *error = "read error";
      return kReadFailure;
    }
    PrepareEnvelope(head);
    in.clear();
    in.seekg(0);
    if (!in) {
      *error = "cannot read the file from its start";
      return kReadFailure;
    }
  }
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
    const uint32_t code = first ? First(chunk.data(), static_cast<uint32_t>(got), last)
                                : Next(chunk.data(), static_cast<uint32_t>(got), last);
    first = false;
    if (code != 0 || last) return code;
  }
}

ZAQCheckResult* CheckSession::Result() const {
  if (components_) {
    if (component_ == nullptr || obx::Failed(component_->GetResult(host_result_))) return nullptr;
    line_views_.clear();
    for (auto& line : host_result_.header_lines) line_views_.push_back(const_cast<char*>(line.c_str()));
    result_view_ = ZAQCheckResult{};
    result_view_.status = host_result_.status;
    result_view_.rate = host_result_.rate;
    result_view_.method = host_result_.method.empty() ? nullptr : const_cast<char*>(host_result_.method.c_str());
    result_view_.lines = line_views_.data();
    result_view_.line_count = static_cast<uint32_t>(line_views_.size());
    result_view_.quarantine = host_result_.quarantine ? 1 : 0;
    return &result_view_;
  }
  ZAQCheckResult* result = nullptr;
  if (session_ == nullptr) return nullptr;
  const uint32_t code = adapter_ ? ZAQGetResult(session_, &result)
                                 : host_.engine()->GetResult(session_, &result);
  return code == 0 ? result : nullptr;
}

ZAQSrvCheckResult* CheckSession::ServiceResult() const {
  if (components_) {
    // Lists the engine gives empty leave a reused record as it was: a fresh one each time.
    zaq_engine::ServiceResult fresh;
    host_service_ = std::move(fresh);
    if (component_ == nullptr || obx::Failed(component_->SrvGetResult(host_service_))) return nullptr;
    rule_views_.clear();
    for (auto& rule : host_service_.executed_rules) {
      rule_views_.push_back({const_cast<char*>(rule.rule.c_str()), static_cast<int32_t>(rule.weight)});
    }
    service_view_ = ZAQSrvCheckResult{};
    service_view_.category = static_cast<int32_t>(host_service_.category);
    service_view_.register98 = static_cast<int32_t>(host_service_.register98);
    service_view_.category_text = host_service_.category_text.empty()
                                      ? nullptr
                                      : const_cast<char*>(host_service_.category_text.c_str());
    service_view_.executed_rules = rule_views_.data();
    service_view_.executed_rule_count = static_cast<uint32_t>(rule_views_.size());
    return &service_view_;
  }
  ZAQSrvCheckResult* result = nullptr;
  if (session_ == nullptr) return nullptr;
  const uint32_t code = adapter_ ? ZAQSrvGetResult(session_, &result)
                                 : host_.engine()->GetSrvResult(session_, &result);
  return code == 0 ? result : nullptr;
}

}  // namespace cli
