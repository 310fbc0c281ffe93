// The database compiler over update folders written here: the sections it writes, what it
// hands to the filtration and image libraries, and the updates it refuses. The code-page
// library is the real one; the filtration and image libraries record their calls.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/cloud/vqn/autox.h"
#include "engine/core/database/database.h"
#include "engine/core/database/db_compiler.h"
#include "engine/core/database/sections.h"
#include "engine/core/version/version_helper.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "foundation/tests/log_capture.h"
#include "foundation/tests/squeezer.h"
#include "foundation/tests/temp_dir.h"
#include "host/loader/loader_context.h"
#include "recording_plugins.h"
#include "tests/doubles/engine_interface_stub.h"
#include "tests/doubles/filtration_double.h"
#include "tests/doubles/plugins/double_paths.h"

namespace {

namespace fs = std::filesystem;
using database_test::ImageRecord;

using VersionedEngine = doubles::VersionedEngineStub<77>;

std::string Base64(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                       static_cast<uint8_t>(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(v >> k) & 63]);
  }
  if (i + 1 == bytes.size()) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

std::string Encode(const vqn::Atom& atom) {
  std::string bytes;
  atom.Encode(
      [](const char* data, size_t length, void* out) -> int64_t {
        static_cast<std::string*>(out)->append(data, length);
        return static_cast<int64_t>(length);
      },
      &bytes);
  return bytes;
}

// A feature of Lua pieces and image signatures {type, text}.
std::string Feature(uint32_t id, const std::vector<std::string>& lua,
                    const std::vector<std::pair<uint32_t, std::string>>& images = {}) {
  using Part = vqn::AutoXSignaturePart;
  vqn::AutoXSignature signature;
  signature.SignatureId = id;
  for (const std::string& piece : lua) {
    Part& part = signature.SignatureElements.AppendNew();
    part.SetChoice(Part::kLuaCode);
    part.GetAlternative<Part::kLuaCode>()->Set(piece.c_str(), static_cast<int64_t>(piece.size()));
  }
  for (const auto& [type, text] : images) {
    Part& part = signature.SignatureElements.AppendNew();
    part.SetChoice(Part::kIMQSignature);
    auto* item = part.GetAlternative<Part::kIMQSignature>();
    item->IMQType = type;
    item->Value.Set(text.c_str(), static_cast<int64_t>(text.size()));
  }
  return Encode(signature);
}

std::string RuleElement(const std::string& id, const std::string& blob) {
  return "<rule id=\"" + id + "\">" + Base64(blob) + "</rule>";
}

using Files = std::vector<std::pair<std::string, std::string>>;

std::string Squeezed(const Files& files) {
  const sqz_test::Bytes bytes = sqz_test::Squeeze(files);
  return std::string(bytes.begin(), bytes.end());
}

// One line of the update file list and the file it names.
struct Listed {
  std::string tag;   // with its blank
  std::string name;  // as written in the list
  std::string bytes;  // the file (absent when empty and not written)
  bool write = true;
};

const char kConfig[] = R"(
OptionsDefault = { { id = 1, key = "SpamRate", default = 50, min = 0, max = 100, default_str = "50" } }
RBLS = { { list_type = 1, { zone = "bl.example.test", weight = 40 } },
         { list_type = 2, { zone = "uri.example.test", weight = 30 } } }
)";

class CompilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    update_ = dir_.File("update");
    fs::create_directories(update_);
    host::LoaderContextSettings settings;
    settings.libraries.push_back({kLibraryIdTxMorph, ZAQToUtf16(ZAQ_TXMORPH_LIBRARY_PATH)});
    settings.service_directory = ZAQToUtf16(dir_.path() + "/");
    settings.log_level = ZAQ_LOG_FLOOD;
    context_.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
    ASSERT_TRUE(context_);
    ASSERT_TRUE(context_.Load(kLibraryIdTxMorph));
    ASSERT_TRUE(RegisterInterfaceObject(context_.get(), kLibraryIdEngine, kInterfaceIdEngine,
                                        &VersionedEngine::Make, nullptr));
    ASSERT_TRUE(RegisterInterface<doubles::FiltrationDouble>(context_.get(), kLibraryIdFiltration,
                                                               kInterfaceIdFiltration));
    filtration_ = FindInterfaceAs<doubles::FiltrationDouble>(context_.get(), kInterfaceIdFiltration);
    ASSERT_TRUE(RegisterInterfaceObject(context_.get(), kLibraryIdImq, kInterfaceIdImq,
                                        database_test::MakeRecordingImageLibrary, &image_));
  }
  void TearDown() override { context_.reset(); }

  // The update folder: the listed files, the list (unless given), the checksum list naming
  // every listed file, and the information text.
  void WriteUpdate(const std::vector<Listed>& entries, std::optional<std::string> list = std::nullopt,
                   const std::string& info = "ZAQ test update of the rules 27.12.26 10:20:30 timestamp 1798366830") {
    std::string written, checks;
    for (const Listed& e : entries) {
      written += e.tag + e.name + "\n";
      checks += "0123456789abcdef " + e.name + "\n";
      if (!e.write) continue;
      const fs::path path = fs::path(update_) / e.name;
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << e.bytes;
    }
    std::ofstream(fs::path(update_) / "data.set.wqb", std::ios::binary) << list.value_or(written);
    std::ofstream(fs::path(update_) / "data.check.wqb", std::ios::binary) << checks;
    std::ofstream(fs::path(update_) / "data.set.idn.wqb", std::ios::binary) << Squeezed({{"info", info}});
  }

  uint32_t Compile(const int flags[2] = nullptr, const std::string& extra = "") {
    const std::u16string update = ZAQToUtf16(update_), bases = dir_.Wide("bases"), target = Target();
    const std::u16string extra_dir = ZAQToUtf16(extra);
    return database::DataBaseCompile(context_.get(), ZAQDefaultAllocator(), nullptr, update.c_str(),
                                     extra.empty() ? nullptr : extra_dir.c_str(), bases.c_str(), target.c_str(),
                                     flags, false);
  }

  std::u16string Target() const { return dir_.Wide("bases/new.fs"); }
  bool TargetExists() const { return fs::exists(dir_.File("bases/new.fs")); }

  // The sections of the compiled file.
  std::optional<std::string> Section(uint32_t id) {
    fstorage* storage = fstorage_create(ZAQDefaultAllocator());
    std::optional<std::string> out;
    if (fstorage_connect(storage, Target().c_str(), 0, 0644, nullptr) == 0) {
      if (fstorage_section* section = fstorage_get_section(storage, id); section != nullptr) {
        const uint8_t* data = fstorage_section_data(section);
        out = std::string(reinterpret_cast<const char*>(data), fstorage_section_size(section));
      }
    }
    fstorage_destroy(storage);
    return out;
  }

  bool Logged(const std::string& part) {
    const auto lines = log_.lines();
    return std::any_of(lines.begin(), lines.end(), [&](const CapturedLine& l) {
      return ZAQToUtf8(l.text).find(part) != std::string::npos;
    });
  }
  std::string AllLog() {
    std::string out;
    for (const CapturedLine& l : log_.lines()) out += ZAQToUtf8(l.text) + "\n";
    return out;
  }

  LogCapture log_{ZAQ_LOG_FLOOD};
  TempDir dir_;
  std::string update_;
  host::LoaderContextOwner context_;
  doubles::FiltrationDouble* filtration_ = nullptr;
  ImageRecord image_;
};

// Runs a stored chunk in a fresh state: the Lua error text, empty on success.
std::string RunChunk(lua_State* L, const std::string& chunk, const char* name) {
  if (luaL_loadbuffer(L, chunk.data(), chunk.size(), name) != 0 || lua_pcall(L, 0, 0, 0) != 0) {
    std::string error = lua_tostring(L, -1);
    lua_pop(L, 1);
    return error;
  }
  return {};
}

TEST_F(CompilerTest, SectionsOfACompiledUpdate) {
  const std::string rules_xml = "<rules>" + RuleElement("1a", Feature(26, {"{ id = 1 }"})) +
                                RuleElement("1B", Feature(27, {"{ id = 2 }"})) + "<other/></rules>";
  WriteUpdate({{"lua ", "lua/rules.sqz",
                Squeezed({{"config.lua", kConfig}, {"first.lua", "First = 1"}, {"second.lua", "Second = First + 1"}})},
               {"osl ", "stamp.osl", "12345678"},
               {"osl ", "other.osl", "ABCDEFGHIJ"},
               {"wip ", "white.sqz", Squeezed({{"blank", "\r\n\n\r\n"}})},
               {"bip ", "black.sqz", Squeezed({{"black", "10.1.2.3\r\n192.168.0.0/16\nnot an address\n"}})},
               {"vondrel_rules ", "autox.sqz", Squeezed({{"features.xml", rules_xml}})}});
  const int64_t before = std::time(nullptr);
  ASSERT_EQ(0u, Compile()) << AllLog();
  const int64_t after = std::time(nullptr);

  EXPECT_EQ(std::string("\x01\0\0\0\x03\0\0\0", 8), Section(database::kLuaChunkIndexSectionId).value_or(""));
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  for (uint32_t i = 0; i < 3; ++i) {
    const auto chunk = Section(database::kFirstLuaChunkSectionId + i);
    ASSERT_TRUE(chunk.has_value()) << i;
    EXPECT_EQ(0, chunk->compare(0, 4, "\x1bLua")) << "a binary chunk";
    EXPECT_EQ("", RunChunk(L, *chunk, "chunk"));
  }
  lua_getglobal(L, "Second");
  EXPECT_EQ(2, lua_tointeger(L, -1));
  lua_settop(L, 0);
  EXPECT_FALSE(Section(database::kFirstLuaChunkSectionId + 3).has_value());

  // The rules chunk is the table source of both pieces, compiled under its chunk name.
  const auto rules = Section(database::kRulesChunkSectionId);
  ASSERT_TRUE(rules.has_value());
  const std::string source = "VondrelRules={\r\n{ id = 1 },{ id = 2 },}";
  ASSERT_EQ(0, luaL_loadbuffer(L, source.data(), source.size(), "vondrel_rules.lua"));
  std::string expected;
  lua_dump(
      L,
      [](lua_State*, const void* p, size_t n, void* out) {
        static_cast<std::string*>(out)->append(static_cast<const char*>(p), n);
        return 0;
      },
      &expected);
  lua_settop(L, 0);
  EXPECT_EQ(expected, *rules);
  lua_close(L);

  EXPECT_EQ("12345678", Section(database::kCloudBaseStampSectionId).value_or(""));
  EXPECT_EQ(std::string(16, '\0'), Section(database::kWhiteReputationSectionId).value_or("absent"));
  EXPECT_EQ(16u + 4 + 5, Section(database::kBlackReputationSectionId).value_or("").size());
  EXPECT_TRUE(Logged("DBCompiler::proceed_xip: unexpected address not an address"));
  EXPECT_EQ("ZAQ test update of the rules 27.12.26 10:20:30 timestamp 1798366830",
            Section(database::kInfoTextSectionId).value_or(""));
  const std::string compiled_at = Section(database::kCompileTimeSectionId).value_or("");
  ASSERT_EQ(8u, compiled_at.size());
  int64_t seconds = 0;
  for (int i = 7; i >= 0; --i) seconds = seconds << 8 | static_cast<uint8_t>(compiled_at[i]);
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);

  // The version record is the running engine's; the rule database reads what was written.
  fstorage* storage = fstorage_create(ZAQDefaultAllocator());
  ASSERT_EQ(0, fstorage_connect(storage, Target().c_str(), 0, 0644, nullptr));
  vqn::VersionInfoWithBuild version;
  EXPECT_EQ(0, database::VersionHelper::GetZAQEngineVersion(storage, &version));
  EXPECT_EQ(vqn::VersionInfoWithBuild(5, 8, 4, 77), version);
  fstorage_destroy(storage);

  database::Database db(context_.get(), ZAQDefaultAllocator());
  ASSERT_EQ(0u, db.OpenFile(Target().c_str())) << AllLog();
  ZAQFilterOptions options{};
  ASSERT_EQ(0u, db.GetFilterOptionsList(&options));
  ASSERT_EQ(1u, options.count);
  EXPECT_STREQ("SpamRate", options.entries[0].key);
  uint32_t count = 0;
  const char* zone = nullptr;
  int32_t weight = 0;
  ASSERT_EQ(0u, db.GetDNSBLCount(&count));
  ASSERT_EQ(1u, count);
  ASSERT_EQ(0u, db.GetDNSBL(0, &zone, &weight));
  EXPECT_STREQ("bl.example.test", zone);
  EXPECT_EQ(40, weight);
  ASSERT_EQ(0u, db.GetSURBL(0, &zone, &weight));
  EXPECT_STREQ("uri.example.test", zone);
  EXPECT_TRUE(db.CheckReputation("192.168.7.7", 1));
  EXPECT_TRUE(db.CheckReputation("10.1.2.3", 1));
  EXPECT_FALSE(db.CheckReputation("10.1.2.4", 1));
  EXPECT_FALSE(db.CheckReputation("10.1.2.3", 0));
  uint64_t timestamp = 0;
  EXPECT_EQ(0u, db.GetBaseTimestamp(&timestamp));
  EXPECT_NE(0u, timestamp);
  db.Close();
}

// The stamp is the first eight bytes of its file; a shorter file is no stamp.
TEST_F(CompilerTest, TheCloudStampTakesEightBytes) {
  const struct {
    std::string file;
    uint32_t code;
    std::optional<std::string> stamp;
  } cases[] = {
      {"", 17, std::nullopt},
      {"1234567", 17, std::nullopt},
      {"12345678", 0, "12345678"},
      {"123456789", 0, "12345678"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.size());
    WriteUpdate({{"osl ", "stamp.osl", c.file}});
    const bool logged_before = Logged("not a whole stamp");
    EXPECT_EQ(c.code, Compile());
    if (c.code != 0) {
      EXPECT_TRUE(Logged("not a whole stamp"));
    } else {
      EXPECT_EQ(logged_before, Logged("not a whole stamp"));
      EXPECT_EQ(c.stamp, Section(database::kCloudBaseStampSectionId));
    }
  }
}

TEST_F(CompilerTest, AnUpdateWithoutLuaHasNoChunks) {
  WriteUpdate({{"wip ", "white.sqz", Squeezed({{"w", "127.0.0.1\n"}})}});
  ASSERT_EQ(0u, Compile()) << AllLog();
  EXPECT_TRUE(Logged("LUA configuration: No lua updates"));
  EXPECT_FALSE(Section(database::kLuaChunkIndexSectionId).has_value());
  EXPECT_FALSE(Section(database::kFirstLuaChunkSectionId).has_value());
  EXPECT_FALSE(Section(database::kCloudServiceConfigSectionId).has_value());
  EXPECT_FALSE(Section(database::kRulesChunkSectionId).has_value());
  EXPECT_FALSE(Section(database::kCloudBaseStampSectionId).has_value());
  EXPECT_TRUE(Logged("Ostrel configuration: No ostrel updates"));
  EXPECT_EQ(0, filtration_->Calls("cfdata_compile"));
  EXPECT_TRUE(image_.bases.empty());
}

TEST_F(CompilerTest, FiltrationSourcesAndFlags) {
  struct Seen {
    uint32_t flags = 0;
    double threshold = 0;
    std::vector<std::string> sources;
    std::vector<int32_t> kinds;
    fstorage* storage = nullptr;
  } seen;
  filtration_->on_cfdata_compile = [&](const ZAQAllocator*, LoaderContext*, fstorage* storage,
                                       const cf_build_options* options, cf_compile_error*,
                                       const cf_source_buffer* sources, int count) -> uint32_t {
    seen.flags = options->flags;
    seen.threshold = options->duplicate_threshold;
    seen.storage = storage;
    for (int i = 0; i < count; ++i) {
      seen.sources.emplace_back(static_cast<const char*>(sources[i].data), sources[i].length);
      seen.kinds.push_back(sources[i].kind);
    }
    return 0;
  };
  const fs::path extra = fs::path(dir_.path()) / "extra";
  fs::create_directories(extra);
  std::ofstream(extra / "b.terms") << "<terms b/>";
  std::ofstream(extra / "a.terms") << "<terms a/>";
  std::ofstream(extra / "notes.txt") << "not a terms file";
  WriteUpdate({{"cfb ", "one.sqz", Squeezed({{"1.xml", "<one/>"}, {"2.xml", "<two/>"}})},
               {"cfb ", "two.sqz", Squeezed({{"3.xml", "<three/>"}})}});
  const int flags[2] = {1, 0};
  ASSERT_EQ(0u, Compile(flags, extra.string())) << AllLog();
  EXPECT_EQ(0x10u | 0x40u, seen.flags);
  EXPECT_EQ(10000.0, seen.threshold);
  EXPECT_NE(nullptr, seen.storage);
  EXPECT_EQ((std::vector<std::string>{"<one/>", "<two/>", "<three/>", "<terms a/>", "<terms b/>"}), seen.sources);
  EXPECT_EQ(std::vector<int32_t>(5, 0), seen.kinds);

  // A refused build: 12 after the message naming the source.
  filtration_->on_cfdata_compile = [](const ZAQAllocator*, LoaderContext*, fstorage*, const cf_build_options* options,
                                      cf_compile_error* error, const cf_source_buffer*, int) -> uint32_t {
    EXPECT_EQ(0x20u | 0x40u, options->flags);
    error->source_index = 1;
    error->message.line = 7;
    error->message.column = 3;
    return 5;
  };
  const int second[2] = {0, 1};
  EXPECT_EQ(12u, Compile(second));
  EXPECT_TRUE(Logged("Error XML parsing: file = (2.xml), line=7, column=3"));
  EXPECT_TRUE(Logged("LCF configuration -- cfdata_compile failed: 5"));
}

TEST_F(CompilerTest, ImageUpdatesAreMergedIntoTheTarget) {
  // Each contained file is a storage image of its own.
  auto image = [&](uint32_t id) {
    const std::u16string path = dir_.Wide("image.fs");
    fstorage* storage = fstorage_create(ZAQDefaultAllocator());
    EXPECT_EQ(0, fstorage_connect(storage, path.c_str(), 0x302, 0644, nullptr));
    fstorage_section* section = fstorage_section_create(storage, id);
    EXPECT_EQ(0, fstorage_section_set_data(section, "signatures", 10));
    EXPECT_EQ(0, fstorage_close(storage));
    fstorage_destroy(storage);
    const std::vector<uint8_t> bytes = TempDir::Read(dir_.File("image.fs"));
    return std::string(bytes.begin(), bytes.end());
  };
  WriteUpdate({{"imq ", "images.sqz, full", Squeezed({{"a.fs", image(kImqSectionMd5)}, {"b.fs", image(kImqSection12)}})},
               {"imq ", "more.sqz", Squeezed({{"c.fs", image(kImqSection10)}})}},
              "imq images.sqz, full\nimq more.sqz\n");
  // The ", full" entry names the file without it.
  fs::rename(fs::path(update_) / "images.sqz, full", fs::path(update_) / "images.sqz");
  std::ofstream(fs::path(update_) / "data.check.wqb") << "images.sqz more.sqz full";
  const int flags[2] = {0, 1};
  ASSERT_EQ(0u, Compile(flags)) << AllLog();
  ASSERT_EQ(4u, image_.bases.size());
  for (const auto& [storage, access] : image_.bases) EXPECT_EQ(3, access);
  EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 0}, {0, 0}, {0, 0}, {1, 0}}), image_.loads);
  EXPECT_EQ((std::vector<std::pair<uint32_t, int>>{{3u, 1}}), image_.compiles);
  EXPECT_EQ(4, image_.destroyed_bases);
  EXPECT_TRUE(Logged("Trying open "));

  image_ = {};
  image_.compile_result = -4;
  EXPECT_EQ(3u, Compile(flags));
  EXPECT_TRUE(Logged("IMQ configuration: UpdateByDiffs failed"));
  EXPECT_EQ(4, image_.destroyed_bases);
}

TEST_F(CompilerTest, AutoXImageSignaturesGoToTheirSectionsCompilers) {
  const std::string features =
      "<rules>" + RuleElement("5", Feature(5, {}, {{12, "twelve-a"}, {1, "one"}, {2, "two"}})) +
      RuleElement("6", Feature(6, {}, {{12, "twelve-b"}})) + "</rules>";
  WriteUpdate({{"vondrel_rules ", "autox.sqz", Squeezed({{"f.xml", features}})}});
  ASSERT_EQ(0u, Compile()) << AllLog();
  EXPECT_EQ(std::vector<uint32_t>{12}, image_.typed);
  EXPECT_EQ(std::vector<uint32_t>{kImqSectionMd5}, image_.md5_sections);
  EXPECT_EQ((std::vector<std::string>{"twelve-a", "twelve-b"}), image_.inserted[kImqSection12]);
  EXPECT_EQ((std::vector<std::string>{"one", "two"}), image_.inserted[kImqSectionMd5]);
  EXPECT_EQ("one\ntwo\n", Section(kImqSectionMd5).value_or(""));
  EXPECT_EQ("twelve-a\ntwelve-b\n", Section(kImqSection12).value_or(""));
  EXPECT_FALSE(Section(database::kRulesChunkSectionId).has_value());
  EXPECT_EQ(2, image_.destroyed_compilers);
}

TEST_F(CompilerTest, ExtraLuaFilesFollowTheUpdatesInNameOrder) {
  const fs::path extra = fs::path(dir_.path()) / "extra";
  fs::create_directories(extra);
  std::ofstream(extra / "b.lua") << "Order = Order .. 'b'";
  std::ofstream(extra / "a.lua") << "Order = Order .. 'a'";
  WriteUpdate({{"lua ", "rules.sqz", Squeezed({{"config.lua", std::string(kConfig) + "Order = ''"}})}});
  ASSERT_EQ(0u, Compile(nullptr, extra.string())) << AllLog();
  EXPECT_EQ(std::string("\x01\0\0\0\x03\0\0\0", 8), Section(database::kLuaChunkIndexSectionId).value_or(""));
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ("", RunChunk(L, *Section(database::kFirstLuaChunkSectionId + i), "c"));
  lua_getglobal(L, "Order");
  EXPECT_STREQ("ab", lua_tostring(L, -1));
  lua_close(L);
}

TEST_F(CompilerTest, TheUpdatesLuaRunsInTheRulesSandbox) {
  // The file reports what it sees through the message of its failure.
  WriteUpdate({{"lua ", "rules.sqz",
                Squeezed({{"config.lua", std::string(kConfig) + R"(
error(table.concat({ type(dofile), type(loadfile), type(io), type(os), type(require),
                     type(debug.traceback), type(debug.getinfo), type(debug.sethook),
                     type(loadstring(string.dump(function() end))) }, ","))
)"}})}});
  EXPECT_EQ(29u, Compile());
  EXPECT_TRUE(Logged("nil,nil,nil,nil,nil,function,function,nil,nil")) << AllLog();
}

TEST_F(CompilerTest, AnEndlessUpdateFileStopsAtTheTimeLimit) {
  WriteUpdate({{"lua ", "rules.sqz", Squeezed({{"config.lua", "while true do end"}})}});
  EXPECT_EQ(29u, Compile());
  EXPECT_TRUE(Logged("compile_lua_to_fs_with_pcall: load table of functions failed"));
}

// Each refusal: its code, its log line, and whether the target may exist by then.
TEST_F(CompilerTest, RefusedUpdates) {
  const std::string lua = Squeezed({{"config.lua", kConfig}});
  struct Case {
    const char* what;
    std::vector<Listed> entries;
    std::optional<std::string> list;
    uint32_t code;
    const char* logged;
    bool target_before;  // the refusal comes before the target file is made
  } cases[] = {
      {"a listed file without checksum", {{"lua ", "rules.sqz", lua}}, std::nullopt, 17,
       "Update is not consistent. data.set.wqb file contains entries with no specified checksum in "
       "data.check.wqb.",
       true},
      {"a list without a final line feed", {{"lua ", "rules.sqz", lua}}, "lua rules.sqz", 2,
       "Wrong format of type list detected", true},
      {"a name going up", {{"lua ", "../x", lua, false}}, std::nullopt, 17,
       "Update file list names a file outside the update folder: ../x", true},
      {"an absolute name", {{"wip ", "/etc/passwd", "", false}}, std::nullopt, 17,
       "Update file list names a file outside the update folder: /etc/passwd", true},
      {"a Windows name going up", {{"osl ", "a\\..\\..\\b", "", false}}, std::nullopt, 17,
       "Update file list names a file outside the update folder: a\\..\\..\\b", true},
      {"a drive letter", {{"bip ", "C:b.sqz", "", false}}, std::nullopt, 17,
       "Update file list names a file outside the update folder: C:b.sqz", true},
      {"a Lua file that does not compile", {{"lua ", "rules.sqz", Squeezed({{"config.lua", "x = = 1"}})}},
       std::nullopt, 29, "compile_lua_to_fs: luaL_loadbuffer failed", false},
      {"a feature root other than rules",
       {{"vondrel_rules ", "f.sqz", Squeezed({{"f.xml", "<features><rule id=\"1\">AA==</rule></features>"}})}},
       std::nullopt, 2, "AUTOX configuration: f.xml has wrong feature xml schema: expecting features tag on root.",
       false},
      {"a feature id other than the blob's",
       {{"vondrel_rules ", "f.sqz", Squeezed({{"f.xml", "<rules>" + RuleElement("1a", Feature(27, {"1"})) + "</rules>"}})}},
       std::nullopt, 2, "DBCompiler::compile_autox_feature: Mismatch signature id in xml (26) and blob: (27)", false},
      {"a feature without id",
       {{"vondrel_rules ", "f.sqz", Squeezed({{"f.xml", "<rules><rule>AA==</rule></rules>"}})}}, std::nullopt, 2,
       "missing or empty id attribute in feature tag.", false},
      {"a feature that is no XML", {{"vondrel_rules ", "f.sqz", Squeezed({{"f.xml", "<rules>"}})}}, std::nullopt, 2,
       "AUTOX configuration: f.xml parsing failed", false},
      {"a container that does not unsqueeze", {{"wip ", "white.sqz", "SQZE but not a container at all"}},
       std::nullopt, 17, "UPDATE configuration: unsqueeze failed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(update_);
    fs::remove_all(dir_.File("bases"));
    fs::create_directories(update_);
    WriteUpdate(c.entries, c.list);
    if (std::string(c.what) == "a listed file without checksum") {
      std::ofstream(fs::path(update_) / "data.check.wqb") << "0123 other.sqz\n";
    }
    EXPECT_EQ(c.code, Compile());
    EXPECT_TRUE(Logged(c.logged)) << AllLog();
    if (c.target_before) {
      EXPECT_FALSE(TargetExists());
    }
  }
}

TEST_F(CompilerTest, TooManyLuaFilesWithTheExtraFolder) {
  Files files;
  files.reserve(65519);
  for (int i = 0; i < 65519; ++i) files.emplace_back("f" + std::to_string(i) + ".lua", "");
  WriteUpdate({{"lua ", "many.sqz", Squeezed(files)}});
  const fs::path extra = fs::path(dir_.path()) / "extra";
  fs::create_directories(extra);
  std::ofstream(extra / "one.lua") << "";
  EXPECT_EQ(29u, Compile(nullptr, extra.string()));
  EXPECT_TRUE(Logged("DBCompiler::proceed_lua: invalid number of lua files in update"));
}

TEST_F(CompilerTest, MissingArgumentsAndPlugins) {
  const std::u16string update = ZAQToUtf16(update_), bases = dir_.Wide("bases"), target = Target();
  EXPECT_EQ(1u, database::DataBaseCompile(context_.get(), ZAQDefaultAllocator(), nullptr, nullptr, nullptr,
                                          bases.c_str(), target.c_str(), nullptr, false));
  EXPECT_EQ(1u, database::DataBaseCompile(context_.get(), ZAQDefaultAllocator(), nullptr, update.c_str(), nullptr,
                                          bases.c_str(), u"", nullptr, false));
  EXPECT_TRUE(Logged("DBCompiler::init: invalid argument (db_compiler.cpp at "));
  // No code-page library: 28 before anything else.
  host::LoaderContextOwner bare(host::MakeLoaderContext(ZAQDefaultAllocator(), {}));
  EXPECT_EQ(28u, database::DataBaseCompile(bare.get(), ZAQDefaultAllocator(), nullptr, update.c_str(), nullptr,
                                           bases.c_str(), target.c_str(), nullptr, false));
}

}  // namespace
