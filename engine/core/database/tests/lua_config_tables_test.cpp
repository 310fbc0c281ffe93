// The configuration tables of an update's Lua files: what the cloud update service is sent and
// the base keeps, what the hash-lookup plug-in compiles into its maps, and the filtration flag.
// The service's end is a listener on the command channel of the test's own per-user folder;
// the hash-lookup plug-in is the real one, loaded through the loader.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/cloud/sys_api/sys_factory.h"
#include "engine/cloud/vqn/config.h"
#include "engine/core/database/lua_config_tables.h"
#include "engine/core/database/sections.h"
#include "engine/scripting/sandbox/lua_sandbox.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "foundation/tests/log_capture.h"
#include "foundation/tests/temp_dir.h"
#include "host/loader/loader_context.h"
#include "tests/doubles/engine_interface_stub.h"
#include "tests/doubles/plugins/double_paths.h"
#include "zaq/hostseek.h"
#include "zaq/named_objects.h"
#include "zaq/settings.h"

namespace {

using database::LuaConfigTables;

using VersionedEngine = doubles::VersionedEngineStub<77>;
// SetUp registers this as the maker of the engine interface. The stub's 77 comes back as the last
// number of the engine version in the expected settings message, 5, 8, 4, 77.
constexpr auto MakeEngine = &VersionedEngine::Make;

// Runs through lua_cpcall, so a Lua error while opening a library comes back as a status instead
// of a panic. lua_cpcall passes its pointer argument as light userdata at index 1, which is where
// the time limit is read from.
int OpenLibraries(lua_State* L) {
  zaq_lua::InstallTimeLimit(L, static_cast<zaq_lua::LuaTimeLimit*>(lua_touserdata(L, 1)));
  const std::pair<lua_CFunction, const char*> libraries[] = {
      {luaopen_base, ""}, {luaopen_table, LUA_TABLIBNAME}, {luaopen_string, LUA_STRLIBNAME}};
  for (const auto& [open, name] : libraries) {
    lua_pushcfunction(L, open);
    // The Lua 5.1 openers expect the library name as their argument, as luaL_openlibs passes it.
    lua_pushstring(L, name);
    lua_call(L, 1, 0);
  }
  // Has to follow luaopen_base, which sets the base globals and would overwrite whatever this call
  // had changed among them.
  zaq_lua::OpenSafeBase(L);
  return 0;
}

// A state of the sandbox the compiler runs the update's Lua files in, after they ran.
class UpdateState {
 public:
  // Runs the source once and leaves its globals behind for the code under test. A failure here is
  // recorded but does not stop the test, since a constructor cannot use the ASSERT macros.
  explicit UpdateState(const std::string& source) {
    budget_.allocator = ZAQDefaultAllocator();
    budget_.limit = zaq_lua::kDefaultLuaMemoryLimit;
    // The state keeps the address of budget_ for its allocations, down to the frees made by
    // lua_close. The destructor body closes the state before the members go away.
    state_ = lua_newstate(zaq_lua::BoundedLuaAlloc, &budget_);
    EXPECT_EQ(0, lua_cpcall(state_, OpenLibraries, &limit_));
    // Covers only the source itself: the object ends with the constructor, so Lua code triggered
    // later by reading the tables does not run under it.
    zaq_lua::ScopedTimeLimit limit(state_, zaq_lua::kDefaultRuleTimeLimitMs);
    EXPECT_EQ(0, luaL_dostring(state_, source.c_str())) << lua_tostring(state_, -1);
    // Drops whatever the chunk left on the stack, so the code under test starts from an empty one.
    lua_settop(state_, 0);
  }
  ~UpdateState() { lua_close(state_); }
  lua_State* get() const { return state_; }

 private:
  zaq_lua::LuaMemoryBudget budget_;
  zaq_lua::LuaTimeLimit limit_;
  lua_State* state_ = nullptr;
};

// The listening end of the command channel.
class CommandListener {
 public:
  // Takes the folder that SetUp also gives the context as its runtime folder; that shared folder
  // is how sender and listener meet. The outcome of binding is kept in bound(), which the tests
  // assert before going on.
  explicit CommandListener(const std::string& folder) : factory_(ZAQDefaultAllocator(), folder.c_str()) {
    factory_.CreateUdpSocket(&socket_);
    bound_ = socket_ != nullptr &&
             socket_->Bind(zaq::named::kCommandPort, htonl(zaq::named::kCommandAddress)) == 0;
  }
  ~CommandListener() {
    if (socket_ != nullptr) factory_.DestroyUdpSocket(socket_);
  }
  bool bound() const { return bound_; }
  // Returns one datagram, or an empty string when nothing arrives in time or the receive fails.
  // Call it only when bound() holds, because socket_ is not checked here.
  std::string Next(uint32_t timeout_ms = 3000) {
    // Larger than the biggest UDP payload, so a datagram is not cut off. The buffer's length is
    // the capacity before the receive and the received size after it.
    std::string bytes(65536, '\0');
    ostrel::sys_api::Buffer buffer{bytes.data(), bytes.size()};
    if (socket_->Receive(timeout_ms, buffer, nullptr, nullptr) != 0) return {};
    bytes.resize(buffer.length);
    return bytes;
  }

 private:
  ostrel::sys_api::SysFactoryImpl factory_;
  ostrel::sys_api::IUdpSocket* socket_ = nullptr;
  bool bound_ = false;
};

// A resolver that knows no name: the configurations here name their servers by address.
uint32_t NoNames(void*, ZAQDnsRequest*, uint32_t, uint32_t) { return 1; }

// Turns an item into bytes so that two items can be compared as strings. The lambda captures
// nothing and reaches the string through the encoder's untyped pointer, appending the pieces in
// the order they come.
std::string Encode(const vqn::ClientInternalItem& item) {
  std::string bytes;
  item.Encode(
      [](const char* data, size_t length, void* out) -> int64_t {
        static_cast<std::string*>(out)->append(data, length);
        return static_cast<int64_t>(length);
      },
      &bytes);
  return bytes;
}

// Gives each test a fresh folder, loader context and storage. The log capture is declared first,
// so it already runs during SetUp and is destroyed last.
class LuaConfigTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.File("objects");
    std::filesystem::create_directory(folder_);
    // Replaces the mode with exactly 0700, so group and others get no access whatever the umask
    // left.
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
    host::LoaderContextSettings settings;
    settings.libraries.push_back({kLibraryIdKwy, ZAQToUtf16(ZAQ_KWY_LIBRARY_PATH)});
    settings.named = {{ZAQ_SETTING_RUNTIME_FOLDER, folder_}};
    settings.kwy_map_file = dir_.Wide("kwy.map");
    settings.kwy2_map_file = dir_.Wide("kwy2.map");
    settings.service_directory = ZAQToUtf16(dir_.path());
    context_.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
    ASSERT_TRUE(context_);
    // The library can be loaded by its id because settings.libraries named its path above.
    ASSERT_TRUE(context_.Load(kLibraryIdKwy));
    ASSERT_TRUE(RegisterInterfaceObject(context_.get(), kLibraryIdEngine, kInterfaceIdEngine,
                                        MakeEngine, nullptr));
    storage_ = fstorage_create(ZAQDefaultAllocator());
    const uint32_t any = 0;
    ASSERT_EQ(0, fstorage_connect(storage_, dir_.Wide("new.fs").c_str(), 0x302, 0644, &any));
    resolver_.run = NoNames;
  }
  // The storage goes before the context, the reverse of the order in SetUp.
  void TearDown() override {
    fstorage_destroy(storage_);
    context_.reset();
  }

  // Reads the section through the same handle that the tables wrote to, without loading it from
  // the file. A missing section and an empty one both give an empty string.
  std::string StoredSettings() {
    fstorage_section* section = fstorage_get_section(storage_, database::kCloudServiceConfigSectionId);
    if (section == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(fstorage_section_data(section)),
                       fstorage_section_size(section));
  }

  // The whole line has to be equal to the text; a line that merely contains it does not count.
  bool Logged(const std::u16string& text) {
    const auto lines = log_.lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const CapturedLine& l) { return l.text == text; });
  }

  LogCapture log_{ZAQ_LOG_FLOOD};
  TempDir dir_;
  std::string folder_;
  host::LoaderContextOwner context_;
  fstorage* storage_ = nullptr;
  ZAQHostSeek resolver_{};
};

constexpr const char* kKwyTexts = R"(
KWY1Config = "KwyServers 127.0.0.1:7000\n"
KWY2Config = "Kwy2Server 127.0.0.1:7001\n"
)";

// Follows one set of tables to the datagram and to the stored section, which must be byte for byte
// the same. The sources mix usable entries with ones to be dropped: ids 0 and 19, and the bare
// values 42 and "text".
TEST_F(LuaConfigTablesTest, TheServiceSettingsAreSentAndKeptAlike) {
  // Bound before the tables are processed, so the datagram waits in the socket's queue until Next
  // reads it.
  CommandListener listener(folder_);
  ASSERT_TRUE(listener.bound());
  // Worked through: id 2 is 10 and then 20 from OstrelConfig2, so 20 remains; "0x0F" is 15 and its
  // "30" becomes the timeout; 3.9 is cut to 3, and its -1 becomes 0xFFFFFFFF.
  UpdateState state(std::string(kKwyTexts) + R"(
    OstrelConfig = {
      { id = 2, value = 10 },
      { id = "0x0F", value = "30" },
      { id = 0, value = 1 }, { id = 19, value = 1 }, 42, "text",
      { id = 9, { address = "first.example.test", port = 80 }, 7,
                { address = "second.example.test", port = "81" }, { address = 5, port = {} } },
      { id = 11, value = "-----CA-----" },
    }
    OstrelConfig2 = { { id = 2, value = 20 }, { id = 3.9, value = -1 } }
  )");
  LuaConfigTables tables(ZAQDefaultAllocator(), context_.get(), &resolver_);
  ASSERT_EQ(0u, tables.process_lua_configs(storage_, state.get()));

  vqn::ClientInternalItem expected;
  expected.SetChoice(vqn::ClientInternalItem::kConfig);
  auto* items = expected.GetAlternative<vqn::ClientInternalItem::kConfig>();
  using C = vqn::ClientConfigItem;
  // Appends in the order of the calls, and since encoded bytes are compared, the calls below must
  // follow the order of the message: ids 2, 3, 9, 11 and 15, then the engine version, which no Lua
  // entry supplies.
  auto add = [&](int32_t id) -> C& {
    C& item = items->AppendNew();
    item.SetChoice(id);
    return item;
  };
  *add(C::kCompiler_MaxTermsCount).GetAlternative<C::kCompiler_MaxTermsCount>() = 20;
  *add(C::kCompiler_MaxIMQ1SigsCount).GetAlternative<C::kCompiler_MaxIMQ1SigsCount>() = 0xFFFFFFFF;
  auto* servers = add(C::kTransport_Servers).GetAlternative<C::kTransport_Servers>();
  // The bare 7 among the servers is skipped, but the entry with a number as address and a table as
  // port stays, with an empty name and port 0. The port given as "81" becomes a number.
  for (auto [name, port] : {std::pair{"first.example.test", 80u}, std::pair{"second.example.test", 81u},
                            std::pair{"", 0u}}) {
    vqn::NetworkAddress& address = servers->AppendNew();
    address.Address.Set(name);
    address.Port = port;
  }
  add(C::kTransport_CACert).GetAlternative<C::kTransport_CACert>()->Set("-----CA-----");
  *add(C::kTransport_Timeout).GetAlternative<C::kTransport_Timeout>() = 30;
  *add(C::kEngineVersionWithBuild).GetAlternative<C::kEngineVersionWithBuild>() =
      vqn::VersionInfoWithBuild(5, 8, 4, 77);

  const std::string datagram = listener.Next();
  EXPECT_EQ(Encode(expected), datagram);
  EXPECT_EQ(datagram, StoredSettings());
  // Decoding and encoding again must give the same bytes, which shows that the message can be read
  // back without loss.
  vqn::ClientInternalItem decoded;
  ASSERT_EQ(vqn::kCodecDone, decoded.Decode(datagram.data(), datagram.size()).status);
  EXPECT_EQ(Encode(expected), Encode(decoded));
  EXPECT_TRUE(Logged(u"Ostrel configuration: ostrel config has set"));
  // The source has no CFConfig: the flag is then true and the gap is logged, yet
  // process_lua_configs still returned 0.
  EXPECT_TRUE(tables.break_words_on_hieroglyphs());
  EXPECT_TRUE(Logged(u"CF configuration: getting cf configuration from lua failed"));
}

// No listener is bound, so nothing receives the datagram; the result stays 0 and the settings
// still reach the storage. The same run checks that an explicit false turns the flag off and that
// both maps are written.
TEST_F(LuaConfigTablesTest, WithNobodyListeningTheSettingsAreStillKept) {
  UpdateState state(std::string(kKwyTexts) + "OstrelConfig = { { id = 1, value = 5 } }\n"
                    "CFConfig = { break_words_on_hieroglyphs = false }\n");
  LuaConfigTables tables(ZAQDefaultAllocator(), context_.get(), &resolver_);
  ASSERT_EQ(0u, tables.process_lua_configs(storage_, state.get()));
  EXPECT_FALSE(StoredSettings().empty());
  EXPECT_FALSE(tables.break_words_on_hieroglyphs());
  EXPECT_TRUE(std::filesystem::exists(dir_.File("kwy.map")));
  EXPECT_TRUE(std::filesystem::exists(dir_.File("kwy2.map")));
}

// The first text decides the result: without it, or with it empty, the answer is 2 and no map is
// written, even when the second text is there. A missing second text is only logged, and the first
// map is still made.
TEST_F(LuaConfigTablesTest, TheHashLookupMapsFollowTheTexts) {
  struct Case {
    const char* source;
    uint32_t result;
    bool first_map;
    bool second_map;
    const char16_t* logged;
  } cases[] = {
      {"KWY1Config = 'KwyServers 127.0.0.1:7000'", 0, true, false, u"No kwy2 config in update"},
      {"KWY2Config = 'Kwy2Server 127.0.0.1:7001'", 2, false, false, u"No kwy1 config in update"},
      {"KWY1Config = ''", 2, false, false, u"No kwy1 config in update"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // The cases share one folder, so a map left by the first case would make the later checks for
    // a missing one fail. Removing a file that does not exist is no error.
    std::filesystem::remove(dir_.File("kwy.map"));
    std::filesystem::remove(dir_.File("kwy2.map"));
    UpdateState state(c.source);
    LuaConfigTables tables(ZAQDefaultAllocator(), context_.get(), &resolver_);
    EXPECT_EQ(c.result, tables.compile_kwy_config(state.get()));
    EXPECT_EQ(c.first_map, std::filesystem::exists(dir_.File("kwy.map")));
    EXPECT_EQ(c.second_map, std::filesystem::exists(dir_.File("kwy2.map")));
    EXPECT_TRUE(Logged(c.logged));
  }
  UpdateState state(kKwyTexts);
  // Both texts are valid and name their servers by address, yet a null resolver alone is enough
  // for result 2.
  LuaConfigTables without_dns(ZAQDefaultAllocator(), context_.get(), nullptr);
  EXPECT_EQ(2u, without_dns.compile_kwy_config(state.get()));
  EXPECT_TRUE(Logged(u"Dns is not available"));
}

// Nothing usable is left: id 19 is dropped, 'x' is no table, and OstrelConfig2 is a number. The
// engine version is then not sent on its own either, and the call still returns 0.
TEST_F(LuaConfigTablesTest, NoSettingsSendAndKeepNothing) {
  CommandListener listener(folder_);
  ASSERT_TRUE(listener.bound());
  UpdateState state("OstrelConfig = { { id = 19, value = 1 }, 'x' }\nOstrelConfig2 = 7\n");
  LuaConfigTables tables(ZAQDefaultAllocator(), context_.get(), &resolver_);
  EXPECT_EQ(0u, tables.send_ostrel_config(storage_, state.get()));
  EXPECT_TRUE(Logged(u"Ostrel configuration: getting ostrel configuration from lua failed"));
  EXPECT_EQ("", StoredSettings());
  // Proving silence costs the full timeout, so this wait is far shorter than the default of 3000
  // ms.
  EXPECT_EQ("", listener.Next(200));
}

// The empty table has no fields, so the first ordinary read of one calls the __index function,
// which loops forever. That happens only after UpdateState has finished, so the limit that ends it
// has to come from process_lua_configs, which returns 29 and keeps nothing.
TEST_F(LuaConfigTablesTest, TablesThatNeverAnswerFailTheCompileInsteadOfHanging) {
  UpdateState state(std::string(kKwyTexts) + R"(
    OstrelConfig = { setmetatable({}, { __index = function() while true do end end }) }
  )");
  LuaConfigTables tables(ZAQDefaultAllocator(), context_.get(), &resolver_);
  EXPECT_EQ(29u, tables.process_lua_configs(storage_, state.get()));
  EXPECT_EQ("", StoredSettings());
}

}  // namespace
