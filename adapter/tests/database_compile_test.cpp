// Database compilation through the adapter over the sample update (its plug-in list and the
// squeezed libraries of this build): libraries extracted or left alone, the base with its
// plug-in description, refused updates leaving libraries and base as they were, and a
// compiling process killed at many points.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adapter/compile/database_compile.h"
#include "adapter/plugins/dll_info.h"
#include "adapter/plugins/plugin_extraction.h"
#include "foundation/platform/utf.h"
#include "foundation/tests/log_capture.h"
#include "foundation/tests/squeezer.h"
#include "foundation/tests/temp_dir.h"
#include "host/framework/services.h"
#include "tests/doubles/engine_double_control.h"
#include "tests/doubles/plugins/double_paths.h"
#include "zaq/engine_api.h"
#include "zaq/obx/engine.h"
#include "zaq/obx/module.h"

namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool SameBytes(const fs::path& a, const fs::path& b) { return Slurp(a) == Slurp(b); }

void Spill(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The build's libraries the sample update carries, by id.
const std::map<int32_t, std::string> kLibraries = {
    {1, fs::path(ZAQ_FILTRATION_LIBRARY_PATH).filename()}, {2, fs::path(ZAQ_IMQ_LIBRARY_PATH).filename()},
    {3, fs::path(ZAQ_KWY_LIBRARY_PATH).filename()},               {4, fs::path(ZAQ_HOSTSEEK_LIBRARY_PATH).filename()},
    {8, fs::path(ZAQ_TXMORPH_LIBRARY_PATH).filename()},           {16, fs::path(ZAQ_ENGINE_PATH).filename()}};

// A plug-in record: id, library file name, squeezed file name and loader versions; a field
// left empty (or -1) is not written.
struct Record {
  int32_t id;
  std::string unsqueeze;
  std::string squeeze;
  int32_t crfix = 4;
  int32_t build = 0;
  std::vector<int32_t> more_ids = {};  // further library-id items after the first
};

std::string PluginList(const std::vector<Record>& records) {
  zaq_adapter::PluginDescription description;
  for (const Record& r : records) {
    vqn::ZaqDllInfoFull& element = description.AppendNew();
    element.SetChoice(vqn::ZaqDllInfoFull::kDllInfo);
    auto& items = *element.GetDllInfo();
    items.AppendNew().SetChoice(vqn::ZaqDllInfoItem::kLibraryId);
    items[items.size() - 1].GetLibraryId()->SetLibraryId(r.id);
    for (int32_t id : r.more_ids) {
      items.AppendNew().SetChoice(vqn::ZaqDllInfoItem::kLibraryId);
      items[items.size() - 1].GetLibraryId()->SetLibraryId(id);
    }
    items.AppendNew().SetChoice(vqn::ZaqDllInfoItem::kUnsqueezeName);
    items[items.size() - 1].GetUnsqueezeName()->Set(r.unsqueeze.c_str(), static_cast<int64_t>(r.unsqueeze.size()));
    items.AppendNew().SetChoice(vqn::ZaqDllInfoItem::kSqueezeName);
    items[items.size() - 1].GetSqueezeName()->Set(r.squeeze.c_str(), static_cast<int64_t>(r.squeeze.size()));
    for (auto [index, value] : {std::pair{vqn::ZaqDllInfoItem::kLoaderMajorVersion, 5},
                                std::pair{vqn::ZaqDllInfoItem::kLoaderMinorVersion, 8},
                                std::pair{vqn::ZaqDllInfoItem::kLoaderCrFixVersion, r.crfix},
                                std::pair{vqn::ZaqDllInfoItem::kLoaderBuildVersion, r.build}}) {
      if (value < 0) continue;
      vqn::ZaqDllInfoItem& item = items.AppendNew();
      item.SetChoice(index);
      if (index == vqn::ZaqDllInfoItem::kLoaderMajorVersion) *item.GetLoaderMajorVersion() = value;
      if (index == vqn::ZaqDllInfoItem::kLoaderMinorVersion) *item.GetLoaderMinorVersion() = value;
      if (index == vqn::ZaqDllInfoItem::kLoaderCrFixVersion) *item.GetLoaderCrFixVersion() = value;
      if (index == vqn::ZaqDllInfoItem::kLoaderBuildVersion) *item.GetLoaderBuildVersion() = value;
    }
  }
  std::string encoded;
  description.Encode(
      [](const char* data, size_t length, void* out) -> int64_t {
        static_cast<std::string*>(out)->append(data, length);
        return static_cast<int64_t>(length);
      },
      &encoded);
  const sqz_test::Bytes squeezed = sqz_test::Squeeze({{"ubllist", encoded}});
  return std::string(squeezed.begin(), squeezed.end());
}

std::vector<Record> SampleRecords() {
  std::vector<Record> records;
  for (const auto& [id, name] : kLibraries) records.push_back({id, name, name + ".sqz"});
  return records;
}

// What a folder holds: name -> "link:<target>" or the file's bytes.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_symlink()) {
      out[name] = "link:" + fs::read_symlink(entry.path()).string();
    } else {
      out[name] = Slurp(entry.path());
    }
  }
  return out;
}

class DatabaseCompile : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    update_ = root_ / "update";
    out_ = root_ / "plugins";
    work_ = root_ / "work";
    base_ = root_ / "base.fs";
    fs::create_directories(update_);
    // The sample update; its large squeezed libraries by link.
    for (const auto& entry : fs::directory_iterator(ZAQ_SAMPLE_UPDATE_DIR)) {
      const fs::path target = update_ / entry.path().filename();
      if (entry.file_size() > (1u << 20)) {
        fs::create_symlink(entry.path(), target);
      } else {
        fs::copy_file(entry.path(), target);
      }
    }
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const CapturedLine& line : log_.lines()) std::fprintf(stderr, "log: %s\n", ZAQToUtf8(line.text).c_str());
    }
  }

  // The installed plug-in folder: the build's libraries by link, the ids in `changed` as a
  // copy of a library without identity exports.
  void Install(const std::vector<int32_t>& changed = {}) {
    fs::create_directories(out_);
    for (const auto& [id, name] : kLibraries) {
      const fs::path target = out_ / name;
      if (std::find(changed.begin(), changed.end(), id) != changed.end()) {
        fs::copy_file(ZAQ_ANONYMOUS_LIBRARY_PATH, target);
      } else {
        fs::create_symlink(fs::path(ZAQ_LIBRARY_DIR) / name, target);
      }
    }
  }

  uint32_t Compile(const fs::path& work = {}, const fs::path& base = {}) {
    const int flags[2] = {0, 0};
    const std::u16string update = ZAQToUtf16(update_.string()), w = ZAQToUtf16((work.empty() ? work_ : work).string()),
                         b = ZAQToUtf16((base.empty() ? base_ : base).string()), o = ZAQToUtf16(out_.string());
    return ZAQDataBaseCompile(nullptr, update.c_str(), nullptr, w.c_str(), b.c_str(), o.c_str(), flags);
  }

  size_t Count(const std::string& part) {
    size_t n = 0;
    for (const CapturedLine& l : log_.lines()) {
      if (ZAQToUtf8(l.text).find(part) != std::string::npos) ++n;
    }
    return n;
  }

  // Loads the base through the flat API and checks one sample message: its status, -200 when
  // the base makes no session, or -100.
  int CheckOneMessage(const fs::path& base) {
    ZAQDataBaseImpl* database = nullptr;
    if (ZAQDataBaseLoad(nullptr, ZAQToUtf16(base.string()).c_str(), nullptr, &database) != 0) return -100;
    ZAQSessionImpl* session = nullptr;
    int status = -100;
    if (ZAQSessionCreate(database, nullptr, &session) != 0) {
      status = -200;
    } else {
      const std::string message = Slurp(fs::path(ZAQ_SAMPLES_DIR) / "own-invoice-exe.eml");
      ZAQCheckConfig config{};
      config.parse_plain_text = 1;
      config.parse_html = 1;
      config.received_headers_limit = 10;
      config.check_timeout = 10000;
      ZAQCheckResult* result = nullptr;
      if (ZAQCheck(nullptr, message.data(), static_cast<uint32_t>(message.size()), 1, session, &config, nullptr,
                   nullptr) == 0 &&
          ZAQGetResult(session, &result) == 0) {
        status = result->status;
      }
      ZAQSessionDestroy(session);
    }
    ZAQDataBaseFree(database);
    return status;
  }

  // The status of the checked sample over a compiled base: spam.
  static constexpr int kCompiledStatus = 5;

  LogCapture log_{ZAQ_LOG_DEBUG};
  TempDir dir_;
  fs::path root_, update_, out_, work_, base_;
};

TEST_F(DatabaseCompile, IntoAnEmptyFolderEveryLibraryIsExtractedThenNothing) {
  ASSERT_EQ(0u, Compile());
  for (const auto& [id, name] : kLibraries) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(fs::is_symlink(out_ / name));
    EXPECT_EQ(fs::file_size(fs::path(ZAQ_LIBRARY_DIR) / name), fs::file_size(out_ / name));
  }
  EXPECT_TRUE(SameBytes(fs::path(ZAQ_LIBRARY_DIR) / kLibraries.at(1), out_ / kLibraries.at(1)));
  EXPECT_EQ(kLibraries.size(), Snapshot(out_).size()) << "no temporary left";
  EXPECT_FALSE(fs::exists(work_)) << "the work folder made for the compilation goes again";
  EXPECT_EQ(1u, Count("ZAQDataBaseCompile (0). Ostrel needs restart: yes"));
  // The description names the output folder, in a working-folder item at its end.
  zaq_adapter::PluginDescription description;
  zaq_adapter::ReadPluginsInformationFromFStorage(nullptr, ZAQToUtf16(base_.string()).c_str(), description);
  ASSERT_EQ(kLibraries.size() + 1, description.size());
  ASSERT_NE(nullptr, description[description.size() - 1].GetWorkingDir());
  EXPECT_EQ(out_.string(), std::string(description[description.size() - 1].GetWorkingDir()->view()));
  EXPECT_EQ(kCompiledStatus, CheckOneMessage(base_));

  const auto installed = Snapshot(out_);
  struct stat before {};
  ::stat((out_ / kLibraries.at(16)).c_str(), &before);
  ASSERT_EQ(0u, Compile());
  struct stat after {};
  ::stat((out_ / kLibraries.at(16)).c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino) << "nothing written";
  EXPECT_TRUE(installed == Snapshot(out_));
  EXPECT_EQ(kLibraries.size(), Count("is identical to update. It won't be copied during database compilation"));
  EXPECT_EQ(1u, Count("ZAQDataBaseCompile (0). Ostrel needs restart: no"));
  EXPECT_EQ(kCompiledStatus, CheckOneMessage(base_));
}

TEST_F(DatabaseCompile, ChangedLibrariesAndTheRestartLine) {
  const struct {
    std::vector<int32_t> changed;
    const char* restart;
  } cases[] = {{{1}, "yes"}, {{3}, "no"}, {{3, 16}, "no"}, {{8}, "yes"}};
  int folder = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.restart);
    // A folder of its own each time: a library stays loaded in this process under its path,
    // and a later load of that path gives the one loaded, not the file there now.
    out_ = root_ / ("plugins" + std::to_string(folder++));
    Install(c.changed);
    const size_t before = Count(std::string("Ostrel needs restart: ") + c.restart);
    ASSERT_EQ(0u, Compile());
    EXPECT_EQ(before + 1, Count(std::string("Ostrel needs restart: ") + c.restart));
    for (const auto& [id, name] : kLibraries) {
      const bool was_changed = std::find(c.changed.begin(), c.changed.end(), id) != c.changed.end();
      EXPECT_EQ(!was_changed, fs::is_symlink(out_ / name)) << name;
    }
    EXPECT_TRUE(SameBytes(fs::path(ZAQ_LIBRARY_DIR) / kLibraries.at(c.changed[0]), out_ / kLibraries.at(c.changed[0])));
  }
  EXPECT_GE(Count("Ubllist description doesn't corresponds to dll"), 1u);
  EXPECT_EQ(kCompiledStatus, CheckOneMessage(base_));
}

TEST_F(DatabaseCompile, ARefusedCompileLeavesLibrariesAndBaseAsTheyWere) {
  Install();
  ASSERT_EQ(0u, Compile());
  const std::string old_base = Slurp(base_);
  // The update brings a library not installed yet, and a Lua file that does not compile.
  std::vector<Record> records = SampleRecords();
  records[0].unsqueeze = "another-filtration.so";
  Spill(update_ / "ubllist_win_mp1.set.wqb", PluginList(records));
  const sqz_test::Bytes broken = sqz_test::Squeeze({{"config.lua", "x = = 1"}});
  Spill(update_ / "rules.sqz", std::string(broken.begin(), broken.end()));
  const auto installed = Snapshot(out_);
  EXPECT_EQ(29u, Compile());
  EXPECT_TRUE(installed == Snapshot(out_));
  EXPECT_TRUE(old_base == Slurp(base_));
  EXPECT_FALSE(fs::exists(work_ / "zaqdb.fs.tmp"));
  EXPECT_FALSE(fs::exists(work_ / "plugins.new"));
  EXPECT_EQ(kCompiledStatus, CheckOneMessage(base_));
}

TEST_F(DatabaseCompile, TheCompilerComponentPassesTheEnginesRefusalOn) {
  // The engine double as library 16, installed: its compiler answers 17.
  void* handle = ::dlopen(ZAQ_ENGINE_DOUBLE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, handle);
  auto set_code = reinterpret_cast<EngineDoubleSetCodeFn>(::dlsym(handle, "EngineDoubleSetCode"));
  auto calls = reinterpret_cast<EngineDoubleCallsFn>(::dlsym(handle, "EngineDoubleCalls"));
  auto reset = reinterpret_cast<EngineDoubleResetFn>(::dlsym(handle, "EngineDoubleReset"));
  reset();
  const std::string name = fs::path(ZAQ_ENGINE_DOUBLE_PATH).filename();
  fs::create_directories(out_);
  fs::create_symlink(ZAQ_ENGINE_DOUBLE_PATH, out_ / name);
  Spill(update_ / "ubllist_win_mp1.set.wqb", PluginList({{16, name, name + ".sqz"}}));
  Spill(base_, "the installed base");

  host::StandardServices services;
  obx::IObjectFactory* factory = nullptr;
  ASSERT_FALSE(obx::Failed(obxGetObjectFactory(services.locator.get(), 0xDBEF1827, &factory)));
  void* object = nullptr;
  factory->CreateInstance(services.locator.get(), zaq_engine::IZAQEngineCompiler::iid, &object);
  factory->Release();
  auto* compiler = static_cast<zaq_engine::IZAQEngineCompiler*>(object);
  ASSERT_NE(nullptr, compiler);
  ASSERT_EQ(0x20000000u, compiler->Init(ZAQToUtf16(root_.string()).c_str()));
  const std::u16string update = ZAQToUtf16(update_.string()), work = ZAQToUtf16(work_.string()),
                       base = ZAQToUtf16(base_.string()), out = ZAQToUtf16(out_.string());
  const zaq_engine::CompilationRequest request{update.c_str(), nullptr, work.c_str(), base.c_str(), out.c_str()};
  const zaq_engine::CompilationFlags flags{1, 0};
  set_code(13, 17);
  EXPECT_EQ(0xA00000CBu, compiler->CompileDataBase(nullptr, &request, &flags));
  EXPECT_EQ(1u, calls(13));
  set_code(13, 12);
  EXPECT_EQ(0xA000000Cu, compiler->CompileDataBase(nullptr, &request, &flags));
  EXPECT_EQ(0xA0000001u, compiler->CompileDataBase(nullptr, nullptr, &flags));
  EXPECT_EQ("the installed base", Slurp(base_));
  EXPECT_EQ(1u, Snapshot(out_).size());
  compiler->Release();
  reset();
  ::dlclose(handle);
}

TEST_F(DatabaseCompile, RefusalsAndEdgeCases) {
  Install();
  const auto installed = Snapshot(out_);
  Spill(base_, "the installed base");
  std::vector<Record> missing = SampleRecords();
  missing[0].unsqueeze = "another-filtration.so";
  missing[0].squeeze = "missing.sqz";
  std::vector<Record> incomplete = SampleRecords();
  incomplete[2].build = -1;
  // A second id item past the table the first ones size, and one naming another library.
  std::vector<Record> bare_second_id = SampleRecords();
  bare_second_id[0].more_ids = {1000};
  std::vector<Record> named_second_id = SampleRecords();
  named_second_id[1].more_ids = {9};
  const sqz_test::Bytes garbage = sqz_test::Squeeze({{"ubllist", "\x05\x01\x02"}});
  const struct {
    const char* what;
    std::string list;
    uint32_t code;
    const char* logged;
  } cases[] = {
      {"a name going up", PluginList({{1, "../x.so", "f.sqz"}}), 25, "is not a plain file name: \"../x.so\""},
      {"an absolute name", PluginList({{1, "/lib/x.so", "f.sqz"}}), 25, "is not a plain file name: \"/lib/x.so\""},
      {"a folder in the name", PluginList({{1, "a/b.so", "f.sqz"}}), 25, "is not a plain file name: \"a/b.so\""},
      {"a Windows folder in the name", PluginList({{1, "a\\b.so", "f.sqz"}}), 25,
       "is not a plain file name: \"a\\b.so\""},
      {"an empty name", PluginList({{1, "", "f.sqz"}}), 25, "is not a plain file name: \"\""},
      {"an empty squeezed name", PluginList({{1, "f.so", ""}}), 25, "is not a plain file name: \"\""},
      {"a squeezed file missing", PluginList(missing), 5, "Can't extract plugin from"},
      {"a plug-in list that does not decode", std::string(garbage.begin(), garbage.end()), 3,
       "Error while getting info from update"},
      {"an incomplete record", PluginList(incomplete), 2, "Incorrect data in dll info array"},
      {"a bare second library id", PluginList(bare_second_id), 25,
       "More than one library id item in dll info. Data corrupted"},
      {"a second library id naming a library", PluginList(named_second_id), 25,
       "More than one library id item in dll info. Data corrupted"},
      // The load refuses such a name, so the compile does too.
      {"dots inside a name", PluginList({{3, "kwy..x-5-8-4-0.so", "k.sqz"}}), 25,
       "is not a plain file name: \"kwy..x-5-8-4-0.so\""},
      {"dots inside a squeezed name", PluginList({{3, "kwy.so", "k..sqz"}}), 25,
       "is not a plain file name: \"k..sqz\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Spill(update_ / "ubllist_win_mp1.set.wqb", c.list);
    const size_t before = Count(c.logged);
    EXPECT_EQ(c.code, Compile());
    EXPECT_EQ(before + 1, Count(c.logged));
    EXPECT_TRUE(installed == Snapshot(out_));
    EXPECT_EQ("the installed base", Slurp(base_));
    EXPECT_FALSE(fs::exists(work_)) << "a work folder made for the compilation goes again";
  }
  EXPECT_EQ(1u, ZAQDataBaseCompile(nullptr, u"u", nullptr, u"w", u"b", nullptr, nullptr));
  const int flags[2] = {0, 0};
  EXPECT_EQ(1u, ZAQDataBaseCompile(nullptr, u"u", nullptr, u"w", u"b", nullptr, flags));
  EXPECT_EQ(1u, Count("Argument out_dll_dir_path == NULL. It is not valid when shared mode"));

  // A base path naming the temporary itself: nothing is moved, the base is there.
  Spill(update_ / "ubllist_win_mp1.set.wqb", PluginList(SampleRecords()));
  fs::create_directories(work_);
  ASSERT_EQ(0u, Compile(work_, work_ / "zaqdb.fs.tmp"));
  EXPECT_TRUE(fs::exists(work_ / "zaqdb.fs.tmp"));
  EXPECT_EQ(kCompiledStatus, CheckOneMessage(work_ / "zaqdb.fs.tmp"));
  EXPECT_EQ("the installed base", Slurp(base_));

  // A work folder on another file system than the base: the base is copied beside itself.
  const fs::path shm = fs::path("/dev/shm") / ("zaq-compile-" + std::to_string(::getpid()));
  ASSERT_EQ(0u, Compile(shm));
  EXPECT_FALSE(fs::exists(shm));
  EXPECT_NE("the installed base", Slurp(base_));
  EXPECT_FALSE(fs::exists(base_.string() + "~zaqcopy"));
  EXPECT_EQ(kCompiledStatus, CheckOneMessage(base_));
  EXPECT_TRUE(installed == Snapshot(out_));
}

TEST_F(DatabaseCompile, KilledAtManyPointsEveryFileIsOldOrNew) {
  const std::vector<int32_t> changed = {1, 3, 8};
  const std::string old_library = Slurp(ZAQ_ANONYMOUS_LIBRARY_PATH);
  const std::string old_base = "the installed base";
  auto run_child = [&]() -> pid_t {
    fs::remove_all(out_);
    fs::remove_all(work_);
    Install(changed);
    Spill(base_, old_base);
    const pid_t child = ::fork();
    if (child == 0) {
      Compile();
      ::_exit(0);
    }
    return child;
  };
  // How long a whole compilation in a child takes here, to spread the kills over it.
  const auto start = std::chrono::steady_clock::now();
  const pid_t first = run_child();
  ASSERT_GT(first, 0);
  int first_status = 0;
  ASSERT_EQ(first, ::waitpid(first, &first_status, 0));
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  const std::string new_base = Slurp(base_);
  ASSERT_NE(old_base, new_base);
  // One killed compilation: how many of the changed libraries and the base are new (each file
  // must be the old one or the new one, whole).
  auto killed_after = [&](std::chrono::microseconds delay) -> int {
    const pid_t child = run_child();
    EXPECT_GT(child, 0);
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
    int status = 0;
    EXPECT_EQ(child, ::waitpid(child, &status, 0));
    int fresh = 0;
    for (int32_t id : changed) {
      const std::string now = Slurp(out_ / kLibraries.at(id));
      const bool is_new = SameBytes(out_ / kLibraries.at(id), fs::path(ZAQ_LIBRARY_DIR) / kLibraries.at(id));
      EXPECT_TRUE(now == old_library || is_new) << kLibraries.at(id) << " is " << now.size() << " bytes";
      fresh += is_new ? 1 : 0;
    }
    // The old base, or a whole new one: a storage file with its plug-in description.
    bool whole_new = false;
    try {
      zaq_adapter::PluginDescription description;
      zaq_adapter::ReadPluginsInformationFromFStorage(nullptr, ZAQToUtf16(base_.string()).c_str(), description);
      whole_new = description.size() == kLibraries.size() + 1 && Slurp(base_).size() == new_base.size();
    } catch (const ZAQErrorException&) {
    }
    EXPECT_TRUE(Slurp(base_) == old_base || whole_new);
    return fresh + (whole_new ? 1 : 0);
  };
  const int all_new = static_cast<int>(changed.size()) + 1;
  // A sweep over the whole compilation, then a bisection onto the moment the files change.
  std::chrono::microseconds lo{0}, hi = whole * 2;
  for (int k = 0; k < 6; ++k) killed_after(whole * k / 6);
  ASSERT_EQ(all_new, killed_after(hi));
  for (int k = 0; k < 12; ++k) {
    SCOPED_TRACE(k);
    const std::chrono::microseconds mid = (lo + hi) / 2;
    if (killed_after(mid) == 0) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
}

}  // namespace

namespace {

std::string SqueezedOf(const std::vector<std::pair<std::string, std::string>>& files) {
  const sqz_test::Bytes bytes = sqz_test::Squeeze(files);
  return std::string(bytes.begin(), bytes.end());
}

TEST(PluginExtraction, ALibraryIsReplacedByOneRename) {
  LogCapture log(ZAQ_LOG_DEBUG);
  TempDir dir;
  const fs::path folder = fs::path(dir.path()) / "made" / "here";
  Spill(fs::path(dir.path()) / "lib.sqz", SqueezedOf({{"\\lib.so", "new library"}}));
  const std::u16string squeezed = ZAQToUtf16(dir.File("lib.sqz"));
  // A missing folder is made with its parents.
  zaq_sqz::unsqueeze_via_remove_rename(ZAQDefaultAllocator(), squeezed.c_str(), ZAQToUtf16(folder.string()).c_str(),
                                       u"lib.so", nullptr);
  EXPECT_EQ("new library", Slurp(folder / "lib.so"));
  EXPECT_FALSE(fs::exists(folder / "usqeezed.file.tmp"));
  // Every record goes to the one temporary: the last one stays.
  Spill(fs::path(dir.path()) / "two.sqz", SqueezedOf({{"\\a.so", "first"}, {"\\b.so", "second"}}));
  zaq_sqz::unsqueeze_via_remove_rename(ZAQDefaultAllocator(), ZAQToUtf16(dir.File("two.sqz")).c_str(),
                                       ZAQToUtf16(folder.string()).c_str(), u"two.so", nullptr);
  EXPECT_EQ("second", Slurp(folder / "two.so"));

  // A user of the old library keeps what it opened; a temporary that is a link is not
  // followed.
  Spill(folder / "lib.so", "old library");
  std::ifstream user(folder / "lib.so", std::ios::binary);
  Spill(fs::path(dir.path()) / "victim", "victim");
  fs::create_symlink(fs::path(dir.path()) / "victim", folder / "usqeezed.file.tmp");
  zaq_sqz::unsqueeze_via_remove_rename(ZAQDefaultAllocator(), squeezed.c_str(), ZAQToUtf16(folder.string()).c_str(),
                                       u"lib.so", nullptr);
  EXPECT_EQ("new library", Slurp(folder / "lib.so"));
  EXPECT_EQ("victim", Slurp(fs::path(dir.path()) / "victim"));
  std::string seen((std::istreambuf_iterator<char>(user)), {});
  EXPECT_EQ("old library", seen);

  // A container whose only record has no name: nothing to rename, the library stays.
  Spill(fs::path(dir.path()) / "empty.sqz", SqueezedOf({{"", "no name"}}));
  try {
    zaq_sqz::unsqueeze_via_remove_rename(ZAQDefaultAllocator(), ZAQToUtf16(dir.File("empty.sqz")).c_str(),
                                         ZAQToUtf16(folder.string()).c_str(), u"lib.so", nullptr);
    ADD_FAILURE() << "no failure";
  } catch (const ZAQErrorException& e) {
    EXPECT_EQ(5, e.code());
  }
  EXPECT_EQ("new library", Slurp(folder / "lib.so"));
  bool logged = false;
  for (const CapturedLine& l : log.lines()) logged |= ZAQToUtf8(l.text).find("Can't rename plugin from") != std::string::npos;
  EXPECT_TRUE(logged);

  try {
    zaq_sqz::unsqueeze_via_remove_rename(ZAQDefaultAllocator(), nullptr, u"x", u"y", nullptr);
    ADD_FAILURE() << "no failure";
  } catch (const ZAQErrorException& e) {
    EXPECT_EQ(1, e.code());
  }
}

TEST(PluginExtraction, WithoutATracerReaderErrorsGoToStandardOutput) {
  TempDir dir;
  Spill(fs::path(dir.path()) / "bad.sqz", "SQZE and nothing else that a container needs");
  testing::internal::CaptureStdout();
  const int code = zaq_sqz::UnsqueezeToDirectory(ZAQDefaultAllocator(), ZAQToUtf16(dir.File("bad.sqz")).c_str(),
                                                 ZAQToUtf16(dir.path()).c_str(), nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(0, code);
  EXPECT_EQ(0u, out.rfind("Error: ", 0)) << out;
}

}  // namespace
