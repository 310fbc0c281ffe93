/*
 * Builds rule databases from sources held in memory, writes them to a temporary folder and opens
 * them again through a separate storage handle, so the checks see what reached the file. Sections
 * are read back by id and compared with expected bytes, run as Lua or handed to the filtration
 * plug-in. Failing sources are checked by result code and by the error text, which has to name the
 * source at fault. The last test leaves the writer out and calls the Lua compile functions on a
 * storage directly, to show what they run, what they leave on the Lua stack and how they report
 * errors.
 */
#include "engine/core/database/rule_database_writer.h"

#include <gtest/gtest.h>

#include <lua.hpp>

#include <cstring>
#include <ctime>
#include <string>

#include "engine/core/database/database.h"
#include "engine/core/version/version_helper.h"
#include "foundation/core/errors.h"
#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "foundation/tests/log_capture.h"
#include "foundation/tests/temp_dir.h"
#include "host/loader/loader_context.h"
#include "zaq/filtration.h"
#include "tests/doubles/plugins/filtration_context.h"

namespace {

using database::RuleDatabaseSource;
using database::WriteRuleDatabase;

// Closes the storage before destroying it. It also runs for a storage that OpenRead created but
// could not connect.
struct StorageDeleter {
  void operator()(fstorage* storage) const {
    fstorage_close(storage);
    fstorage_destroy(storage);
  }
};
using StoragePtr = std::unique_ptr<fstorage, StorageDeleter>;

// Returns null when the file cannot be connected, so callers assert on the pointer before reading
// sections.
StoragePtr OpenRead(const std::string& path) {
  StoragePtr storage(fstorage_create(ZAQDefaultAllocator()));
  const uint32_t project = 2;  // the writer's files are rule databases
  if (fstorage_connect_shared(storage.get(), ZAQToUtf16(path).c_str(), &project) != 0) return nullptr;
  return storage;
}

std::string Section(fstorage* storage, uint32_t id) {
  fstorage_section* section = fstorage_get_section(storage, id);
  if (section == nullptr || fstorage_load_section(storage, id) != 0) return "<none>";
  section = fstorage_get_section(storage, id);
  return std::string(reinterpret_cast<const char*>(fstorage_section_data(section)),
                     fstorage_section_size(section));
}

TEST(RuleDatabaseWriter, WritesEverySection) {
  TempDir dir;
  RuleDatabaseSource source;
  source.chunks = {{"a.lua", "a = 1\n"}, {"b.lua", "b = 2\n"}, {"c.lua", "c = 3\n"}};
  source.rules_section = "r = 4\n";
  source.cloud_stamp = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  std::string error;
  const time_t before = std::time(nullptr);
  ASSERT_EQ(0u, WriteRuleDatabase(dir.File("base.fs"), source, &error)) << error;
  StoragePtr storage = OpenRead(dir.File("base.fs"));
  ASSERT_NE(nullptr, storage);
  // The expected bytes are two little-endian 32-bit numbers, 1 and 3, for a source of three
  // chunks. The length 8 is spelled out because the text contains zero bytes and would otherwise
  // end after the first byte.
  EXPECT_EQ(std::string("\x01\0\0\0\x03\0\0\0", 8), Section(storage.get(), 0x15E0000));
  // Chunk i lies at 0x15E0010 + i, so three chunks fill 0x15E0010 to 0x15E0012 and the next id
  // must be missing. Starting with LUA_SIGNATURE shows that a section holds precompiled Lua and
  // not its source text.
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(0, Section(storage.get(), 0x15E0010 + i).compare(0, 4, LUA_SIGNATURE)) << i;
  }
  EXPECT_EQ("<none>", Section(storage.get(), 0x15E0013));
  EXPECT_EQ(0, Section(storage.get(), 0x800000).compare(0, 4, LUA_SIGNATURE));
  EXPECT_EQ(*source.cloud_stamp, Section(storage.get(), 0x5F0000));

  // The default text carries the moment twice: as a local date and time and as seconds.
  const std::string info = Section(storage.get(), 0x400040);
  uint64_t stamp = 0;
  ASSERT_EQ(0u, database::ParseTimestampText(info.data(), info.size(), &stamp)) << info;
  EXPECT_GE(stamp, static_cast<uint64_t>(before));
  const size_t last_blank = info.rfind(' ');
  // Replaces the last word, the seconds, with 0, which makes the parser work from the date and
  // time. Getting the same stamp again shows that the two halves of the text agree.
  std::string no_seconds = info.substr(0, last_blank) + " 0";
  uint64_t from_date = 0;
  {
    LogCapture quiet(ZAQ_LOG_QUIET);
    ASSERT_EQ(0u, database::ParseTimestampText(no_seconds.data(), no_seconds.size(), &from_date));
  }
  EXPECT_EQ(stamp, from_date);

  const std::string compiled_at = Section(storage.get(), 0x400042);
  // Asserted before the copy below, which reads exactly 8 bytes. They hold the same moment as the
  // text, in binary.
  ASSERT_EQ(8u, compiled_at.size());
  int64_t seconds = 0;
  std::memcpy(&seconds, compiled_at.data(), 8);
  EXPECT_EQ(static_cast<int64_t>(stamp), seconds);

  vqn::VersionInfoWithBuild version;
  ASSERT_EQ(0, database::VersionHelper::GetZAQEngineVersion(storage.get(), &version));
  // The source sets no version, so this one, with build 0, comes from the writer itself.
  EXPECT_EQ(vqn::VersionInfoWithBuild(5, 8, 4, 0), version);
}

// Loads the stored chunk into a fresh Lua state and runs it, so the result 42 can only come from
// the section. Passing null for the error text is allowed.
TEST(RuleDatabaseWriter, ChunksRunAsWritten) {
  TempDir dir;
  RuleDatabaseSource source;
  source.chunks = {{"config.lua", "answer = 6 * 7\n"}};
  ASSERT_EQ(0u, WriteRuleDatabase(dir.File("base.fs"), source, nullptr));
  StoragePtr storage = OpenRead(dir.File("base.fs"));
  ASSERT_NE(nullptr, storage);
  const std::string chunk = Section(storage.get(), 0x15E0010);
  lua_State* state = luaL_newstate();
  ASSERT_EQ(0, luaL_loadbuffer(state, chunk.data(), chunk.size(), "config"));
  ASSERT_EQ(0, lua_pcall(state, 0, 0, 0));
  lua_getglobal(state, "answer");
  EXPECT_EQ(42, lua_tointeger(state, -1));
  lua_close(state);
  // Neither a rules text nor a cloud stamp was given, and their sections are then left out rather
  // than written empty.
  EXPECT_EQ("<none>", Section(storage.get(), 0x800000));
  EXPECT_EQ("<none>", Section(storage.get(), 0x5F0000));
}

TEST(RuleDatabaseWriter, SyntaxErrorNamesTheChunkAndLine) {
  TempDir dir;
  RuleDatabaseSource source;
  source.chunks = {{"good.lua", "x = 1\n"}, {"broken.lua", "x = 1\nif then\n"}};
  std::string error;
  LogCapture quiet(ZAQ_LOG_QUIET);
  EXPECT_EQ(29u, WriteRuleDatabase(dir.File("base.fs"), source, &error));
  EXPECT_NE(std::string::npos, error.find("broken.lua")) << error;
  EXPECT_NE(std::string::npos, error.find(":2:")) << error;

  // Only good.lua is left, so the failure now comes from the rules text. It has no name of its own
  // in the source and is reported as vondrel_rules.lua.
  source.chunks.pop_back();
  source.rules_section = "return {";
  EXPECT_EQ(29u, WriteRuleDatabase(dir.File("base.fs"), source, &error));
  EXPECT_NE(std::string::npos, error.find("vondrel_rules.lua")) << error;
}

TEST(RuleDatabaseWriter, BadDestinations) {
  std::string error;
  // The cast selects the UTF-16 overload; a null path gives 1. For the missing folder below, only
  // a nonzero result and some error text are required.
  EXPECT_EQ(1u, WriteRuleDatabase(static_cast<const char16_t*>(nullptr), {}, &error));
  LogCapture quiet(ZAQ_LOG_QUIET);
  EXPECT_NE(0u, WriteRuleDatabase("/nonexistent-dir/x/base.fs", {}, &error));
  EXPECT_FALSE(error.empty());
}

// The filtration database is the plug-in's to write: an empty one through a context that
// holds the filtration library, none without a context, and 28 from a context without it.
TEST(RuleDatabaseWriter, FiltrationDatabaseThroughThePlugin) {
  TempDir dir;
  host::LoaderContextOwner context;
  ASSERT_TRUE(doubles::LoadFiltrationContext(&context));
  RuleDatabaseSource source;
  source.chunks = {{"config", "OptionsDefault = {}\n"}};
  source.filtration_context = context.get();
  std::string error;
  ASSERT_EQ(0u, WriteRuleDatabase(dir.File("with.fs"), source, &error)) << error;
  // The same source without a context is still written successfully, just without the filtration
  // sections.
  source.filtration_context = nullptr;
  ASSERT_EQ(0u, WriteRuleDatabase(dir.File("without.fs"), source, &error)) << error;
  {
    StoragePtr with = OpenRead(dir.File("with.fs"));
    StoragePtr without = OpenRead(dir.File("without.fs"));
    ASSERT_NE(nullptr, with);
    ASSERT_NE(nullptr, without);
    // The configuration, catalogue and terms sections of a final database.
    for (uint32_t id : {0x1400030u, 0x1400010u, 0x1400011u}) {
      EXPECT_NE("<none>", Section(with.get(), id)) << std::hex << id;
      EXPECT_EQ("<none>", Section(without.get(), id)) << std::hex << id;
    }
    // The rule sections are there as well.
    EXPECT_NE("<none>", Section(with.get(), 0x15E0010));
  }
  // Default settings name no libraries, so this context exists but offers no filtration interface.
  // That is an error, 28, unlike having no context at all.
  host::LoaderContextOwner bare(host::MakeLoaderContext(ZAQDefaultAllocator(), host::LoaderContextSettings{}));
  ASSERT_TRUE(bare);
  source.filtration_context = bare.get();
  EXPECT_EQ(28u, WriteRuleDatabase(dir.File("bare.fs"), source, &error));
  EXPECT_EQ("the context has no filtration interface", error);
}

// XML sources are compiled through the plug-in into the base's filtration database, which a
// filter opens with their categories and checks against their terms; a source that does not
// compile is named in the error.
TEST(RuleDatabaseWriter, FiltrationSourcesCompileThroughThePlugin) {
  TempDir dir;
  host::LoaderContextOwner context;
  ASSERT_TRUE(doubles::LoadFiltrationContext(&context));
  // The filter is opened through the same context the writer compiles with, so both use one
  // plug-in.
  auto* cf = FindInterfaceAs<CFLibraryInterface>(context.get(), kInterfaceIdFiltration);
  ASSERT_NE(nullptr, cf);
  RuleDatabaseSource source;
  source.chunks = {{"config", "OptionsDefault = {}\n"}};
  source.filtration_context = context.get();
  // One category with a single term, so the name of the root category and the number of hits below
  // are known in advance.
  source.filtration_sources = {
      {"money.xml", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                    "<CFDoc xmlns=\"http://zaq.example.org/cfx/1.0/\">\n"
                    "<Category ID=\"Spam\"><Terms lang=\"en\" strict=\"true\"><Term text=\"wire transfer\"/>"
                    "</Terms></Category>\n</CFDoc>\n"}};
  std::string error;
  ASSERT_EQ(0u, WriteRuleDatabase(dir.File("base.fs"), source, &error)) << error;
  {
    StoragePtr storage = OpenRead(dir.File("base.fs"));
    ASSERT_NE(nullptr, storage);
    content_filter* filter = cf->filter_open_fs(nullptr, context.get(), storage.get());
    ASSERT_NE(nullptr, filter);
    EXPECT_STREQ("Spam", cf->GetCategoryName(cf->GetRootCategory(filter)));
    const char text[] = "Please send the wire transfer today.";
    // The size leaves out the terminating zero of the array. The text contains "wire transfer"
    // once, which gives the expected count of 1.
    const cf_document body{text, sizeof text - 1, nullptr, 0};
    cf_check_result* result = cf->filter_check(filter, nullptr, &body, nullptr, 0);
    ASSERT_NE(nullptr, result);
    EXPECT_EQ(1u, result->count);
    cf->FreeCheckResult(result);
    // The filter was opened on the storage, so it is closed here, before the end of the block
    // closes the storage.
    EXPECT_EQ(0, cf->filter_close(filter));
  }
  // CFDoc is opened but never closed, so the XML is not well formed. The Lua chunk is unchanged
  // and still compiles, which leaves this source as the reason for the 12.
  source.filtration_sources = {{"broken.xml", "<CFDoc xmlns=\"http://zaq.example.org/cfx/1.0/\">"}};
  EXPECT_EQ(12u, WriteRuleDatabase(dir.File("broken.fs"), source, &error));
  EXPECT_NE(std::string::npos, error.find("the filtration source broken.xml does not compile")) << error;
}

// Tells the two compile functions apart by a counter: the pcall variant also runs the text, the
// plain one only compiles it and leaves the function on the stack. After one call of each, value
// is therefore 1; it would be 2 if both ran the text.
TEST(CompileLuaToStorage, RecompilingASectionReplacesIt) {
  TempDir dir;
  StoragePtr storage(fstorage_create(ZAQDefaultAllocator()));
  const uint32_t project = 2;
  ASSERT_EQ(0, fstorage_connect(storage.get(), dir.Wide("s.fs").c_str(), 0x302, 0644, &project));
  lua_State* state = luaL_newstate();
  // The failing text below calls error, which comes from the base library; without it the message
  // would not contain "boom".
  luaL_openlibs(state);
  const std::string text = "value = (value or 0) + 1\n";
  ASSERT_EQ(0u, database::compile_lua_to_fs_with_pcall(storage.get(), 0x15E0010, state, text.data(),
                                                        text.size(), "v.lua"));
  const std::string once = Section(storage.get(), 0x15E0010);
  ASSERT_EQ(0u, database::compile_lua_to_fs(storage.get(), 0x15E0010, state, text.data(),
                                            text.size(), "v.lua"));
  EXPECT_EQ(1, lua_gettop(state));  // the compiled function stays
  lua_pop(state, 1);
  // The same text under the same name gives the same bytes, so the second compile replaced the
  // section and did not add to it.
  EXPECT_EQ(once, Section(storage.get(), 0x15E0010));
  lua_getglobal(state, "value");
  EXPECT_EQ(1, lua_tointeger(state, -1));
  lua_pop(state, 1);

  LogCapture log(ZAQ_LOG_ERROR);
  const std::string failing = "error('boom')\n";
  std::string message;
  // The text compiles and fails only when run, and that also gives 29. The message is handed out
  // through the last argument, and the stack is left empty.
  EXPECT_EQ(29u, database::compile_lua_to_fs_with_pcall(storage.get(), 0x15E0011, state,
                                                         failing.data(), failing.size(), "f.lua",
                                                         &message));
  EXPECT_NE(std::string::npos, message.find("boom"));
  EXPECT_EQ(0, lua_gettop(state));
  try {
    // Section id 0 is refused with an exception, not a result code, so the line after the call is
    // reached only if the id was accepted.
    database::compile_lua_to_fs(storage.get(), 0, state, text.data(), text.size(), "v.lua");
    ADD_FAILURE() << "section 0 accepted";
  } catch (const ZAQErrorException& e) {
    EXPECT_EQ(5, e.code());
  }
  lua_close(state);
}

}  // namespace
