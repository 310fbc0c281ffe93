// Registration of the engine vocabulary and the conventions every binding follows.
#include "engine/scripting/engine_bindings.h"

#include <gtest/gtest.h>
#include <link.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "engine/scripting/binding_support.h"
#include "engine/scripting/lua_modules.h"
#include "failing_allocator.h"
#include "lua_test_support.h"
#include "zaq/envelope.h"

namespace {

using namespace scripting_test;

// A state with the session's libraries: a session over a database that only has
// PreprocessDNS.
class BindingsTest : public testing::Test {
 protected:
  void SetUp() override {
    database_.Add(kPreprocessChunk);
    ASSERT_EQ(0u, LuaSession::CreateLuaSession(&session_, ZAQDefaultAllocator(), &database_, nullptr,
                                               nullptr, nullptr));
    L = session_.object->state();
  }
  void TearDown() override { ZAQDelete(session_.allocator, session_.object); }

  void OpenEngine() { ASSERT_EQ(0u, zaq_lua::OpenProtected(L, tolua_engine_open, "tolua_engine_open")); }

  FakeDatabase database_;
  ZAQHeld<LuaSession> session_;
  lua_State* L = nullptr;
};

TEST_F(BindingsTest, EngineVocabularyIsRegisteredWithItsTypesBasesAndConstants) {
  int top = lua_gettop(L);
  OpenEngine();
  EXPECT_EQ(top, lua_gettop(L));

  for (const char* type :
       {"query_res_t", "Features::IHtmlFeaturesReader", "mime::Attachment", "normalized_text",
        "MimeParser", "hashes_res_t", "uspoofing::Checks", "mime::Archive", "INonCopyable",
        "ZAQHeaders", "mime::Stream", "shingles", "ContentEntityIterator", "MimeStreamReader",
        "chunk_ref", "InterpreterAPI", "IContentEntity", "ShinglesArr", "MimeEntity::ReceivedIterator",
        "MimeEntity", "shingle", "MimeReceivedField", "hashes_set_t", "hashes_hdr_t", "mime::File",
        "ZAQEnvelope", "uspoofing::Checker", "KWY2_shingles", "Features::HtmlInvisibleTextIterator"}) {
    EXPECT_TRUE(zaq_lua::IsRegisteredType(L, type)) << type;
    EXPECT_TRUE(zaq_lua::IsRegisteredType(L, (std::string("const ") + type).c_str())) << type;
  }

  const std::vector<std::pair<const char*, const char*>> values = {
      {"MAX_HASHES", "100"}, {"MAX_HASHES_SETS", "10"}, {"FL_CLUST_MANUAL", "1"},
      {"FL_CLUST_EXP_HASHES", "2"}, {"CL_STAT_NOT_DEFINED", "0"}, {"CL_STAT_CLEAN", "5"},
      {"CL_STAT_SHINGLES", "4"}, {"NORMAL_CHUNKS", "1"}, {"SHORT_CHUNKS", "2"}, {"MAX_QUERIES", "8"},
      {"uspoofing.CHECK_ASCII", "268435456"}, {"uspoofing.HIGHLY_RESTRICTIVE", "805306368"},
      {"uspoofing.UNRESTRICTIVE", "1610612736"}, {"Features.CommentType", "1"},
      {"SPF_RESULT_INVALID", "0"}, {"SPF_RESULT_PASS", "2"}, {"SPF_RESULT_PERMERROR", "7"},
      {"InterpreterAPI.MSG_PARTS_ITERATOR_TYPE_RAW", "1"},
      {"InterpreterAPI.MSG_PARTS_ITERATOR_TYPE_ATTACHMENT", "5"},
      {"type(mime.Archive) .. type(mime.File) .. type(MimeEntity.ReceivedIterator)", "tabletabletable"},
      {"type(Features.HtmlTagIterator) .. type(Features.IHtmlFeaturesReader)", "tabletable"},
      {"type(uspoofing.Checks) .. type(uspoofing.Checker)", "tabletable"},
      {"type(mime.attachments) .. type(mime.files)", "functionfunction"},
  };
  for (const auto& [expression, expected] : values) EXPECT_EQ(expected, Eval(L, expression)) << expression;

  // Bases: an object of a derived type passes where its base is expected, not elsewhere.
  struct IsA {
    const char* type;
    const char* expected;
    bool accepted;
  };
  int object = 0;
  for (const IsA& c : {IsA{"mime::Attachment", "mime::Stream", true},
                       IsA{"mime::Attachment", "INonCopyable", true},
                       IsA{"mime::File", "mime::Stream", true},
                       IsA{"mime::Archive", "INonCopyable", true},
                       IsA{"mime::Archive", "mime::Stream", false},
                       IsA{"MimeParser", "MimeStreamReader", true},
                       IsA{"uspoofing::Checker", "INonCopyable", true},
                       IsA{"Features::IHtmlFeaturesReader", "INonCopyable", true},
                       IsA{"IContentEntity", "INonCopyable", false},
                       IsA{"mime::Stream", "mime::Attachment", false}}) {
    tolua_pushusertype(L, &object, c.type);
    tolua_Error err;
    EXPECT_EQ(c.accepted, tolua_isusertype(L, lua_gettop(L), c.expected, 0, &err) != 0) << c.type << " as " << c.expected;
    lua_pop(L, 1);
  }
}

TEST_F(BindingsTest, EmbeddedChunkIsExactAndItsIteratorWorks) {
  EXPECT_EQ(353u, kEngineEmbeddedChunkSize);
  EXPECT_EQ('\n', kEngineEmbeddedChunk[0]);
  EXPECT_EQ("end---- ", std::string(kEngineEmbeddedChunk + kEngineEmbeddedChunkSize - 8));
  OpenEngine();
  const char* walk =
      "local context = {MSG_PARTS_ITERATOR_TYPE_ATTACHMENT = 5, n = 0}\n"
      "function context:MsgPartsIteratorStart(kind) self.kind = kind end\n"
      "function context:GetMsgPartAttachment() self.n = self.n + 1 if self.n <= 2 then return 'part' .. self.n end end\n"
      "seen = context.kind or ''\n"
      "for part in mime.attachments(context) do seen = seen .. part .. ',' end\n"
      "seen = seen .. context.kind\n";
  EXPECT_EQ("", RunLua(L, walk));
  EXPECT_EQ("part1,part2,5", Eval(L, "seen"));
}

TEST_F(BindingsTest, RegisteringAgainReusesModulesAndKeepsIteratorsWorking) {
  OpenEngine();
  EXPECT_EQ("", RunLua(L, "first_mime = mime; first_features = Features; mime.rule_value = 7"));
  lua_getfield(L, LUA_REGISTRYINDEX, "mime::Attachment");
  const void* metatable = lua_topointer(L, -1);
  lua_pop(L, 1);
  int top = lua_gettop(L);
  OpenEngine();
  OpenEngine();
  EXPECT_EQ(top, lua_gettop(L));
  EXPECT_EQ("true", Eval(L, "rawequal(first_mime, mime) and rawequal(first_features, Features)"));
  EXPECT_EQ("7", Eval(L, "mime.rule_value"));
  lua_getfield(L, LUA_REGISTRYINDEX, "mime::Attachment");
  EXPECT_EQ(metatable, lua_topointer(L, -1));
  lua_pop(L, 1);
  EXPECT_EQ("", RunLua(L, "local c = {MSG_PARTS_ITERATOR_TYPE_ATTACHMENT = 5}\n"
                       "function c:MsgPartsIteratorStart() end\n"
                       "function c:GetMsgPartAttachment() return nil end\n"
                       "for p in mime.attachments(c) do error('none expected') end"));
}

TEST(Bindings, RegistrationOutOfMemoryIsACode) {
  FailingAllocator allocator;
  LuaHolder holder(allocator);
  ASSERT_EQ(0u, zaq_lua::OpenProtected(holder.state(), luaopen_base, "base"));
  allocator.FailFrom(1);
  LogCapture capture;
  EXPECT_EQ(3u, zaq_lua::OpenProtected(holder.state(), tolua_engine_open, "tolua_engine_open"));
  EXPECT_TRUE(Logged(capture, u"tolua_engine_open: registration failed(not enough memory)"));
  allocator.Disarm();
  // The state is still usable and registration can be retried.
  EXPECT_EQ(0u, zaq_lua::OpenProtected(holder.state(), tolua_engine_open, "tolua_engine_open"));
  EXPECT_EQ("5", Eval(holder.state(), "InterpreterAPI.MSG_PARTS_ITERATOR_TYPE_ATTACHMENT"));
}

TEST(Bindings, LuaStateAllocatesThroughTheRecord) {
  FailingAllocator allocator;
  {
    LuaHolder holder(allocator);
    EXPECT_GT(allocator.live_blocks(), 0u);
    EXPECT_EQ(0u, zaq_lua::OpenProtected(holder.state(), luaopen_base, "base"));
  }
  EXPECT_EQ(0u, allocator.live_blocks());
  EXPECT_EQ(0u, allocator.foreign_frees());

  allocator.FailNth(1);
  LogCapture capture;
  try {
    LuaHolder holder(allocator);
    ADD_FAILURE() << "a state without memory";
  } catch (const ZAQErrorException& e) {
    EXPECT_EQ(16, e.code());
  }
  EXPECT_TRUE(Logged(capture, u"LuaHolder::LuaHolder lua_open returned 0"));
}

TEST(Bindings, NumberConversions) {
  const double two63 = 9223372036854775808.0;
  struct U64 {
    double in;
    uint64_t out;
  };
  for (const U64& c : {U64{0, 0}, U64{2.9, 2}, U64{-1, UINT64_MAX}, U64{two63, uint64_t{1} << 63},
                       U64{two63 + 4096, (uint64_t{1} << 63) + 4096},
                       U64{18446744073709549568.0, 18446744073709549568ull},
                       U64{1e30, UINT64_MAX}, U64{std::nan(""), 0}}) {
    EXPECT_EQ(c.out, zaq_lua::ToUint64(c.in)) << c.in;
  }
  EXPECT_EQ(4294967295u, zaq_lua::ToUint32(-1));
  // Beyond the range: saturated, never wrapped into a small or negative value.
  EXPECT_EQ(4294967295u, zaq_lua::ToUint32(4294967296.0 + 5));
  EXPECT_EQ(2147483648u, zaq_lua::ToUint32(-1e300));
  EXPECT_EQ(0u, zaq_lua::ToUint32(std::nan("")));
  EXPECT_EQ(-2, zaq_lua::ToInt32(-2.7));
  EXPECT_EQ(std::numeric_limits<int32_t>::max(), zaq_lua::ToInt32(2147483648.0));
  EXPECT_EQ(std::numeric_limits<int32_t>::max(), zaq_lua::ToInt32(HUGE_VAL));
  EXPECT_EQ(std::numeric_limits<int32_t>::min(), zaq_lua::ToInt32(-HUGE_VAL));
  EXPECT_EQ(INT64_MIN, zaq_lua::ToInt64(-1e300));
  EXPECT_EQ(255, zaq_lua::ToUint8(300));
  EXPECT_EQ(255, zaq_lua::ToUint8(-1));

  lua_State* L = luaL_newstate();
  for (uint64_t v : {uint64_t{0}, uint64_t{1} << 63, (uint64_t{1} << 63) + 4096, uint64_t{18446744073709549568ull}}) {
    zaq_lua::PushUint64(L, v);
    EXPECT_EQ(v, zaq_lua::ToUint64(lua_tonumber(L, -1)));
    lua_pop(L, 1);
  }
  lua_close(L);
}

class FakeSurblParser : public engine::ISurblParser {
 public:
  const char* Parse(const char* text, bool second) override {
    calls.push_back(std::string(text != nullptr ? text : "(null)") + (second ? "/true" : "/false"));
    if (text != nullptr && std::string(text) == "throw") throw std::runtime_error("parser broke");
    if (text != nullptr && std::string(text) == "engine") throw ZAQErrorException(22);
    if (text != nullptr && std::string(text) == "late") throw ZAQErrorException(36);
    return text;
  }
  std::vector<std::string> calls;
};

TEST_F(BindingsTest, MethodArgumentChecksAndTheirTexts) {
  FakeSurblParser parser;
  ASSERT_EQ(0u, zaq_lua::OpenProtected(L, tolua_ISurblParser_open, "tolua_ISurblParser_open"));
  tolua_pushusertype(L, &parser, "engine::ISurblParser");
  lua_setglobal(L, "parser");

  struct Case {
    const char* code;
    const char* error;  // "" for success; errors carry the position of the calling line
  };
  const std::vector<Case> cases = {
      {"return parser:Parse('a', true)", ""},
      {"return parser:Parse(nil, nil)", ""},
      {"return parser:Parse(12, false)", ""},
      {"return parser:Parse('a')",
       "test:1: error in function 'Parse'.\n     argument #3 is '[no object]'; 'boolean' expected.\n"},
      {"return parser:Parse('a', true, 1)",
       "test:1: error in function 'Parse'.\n     argument #4 is 'number'; '[no object]' expected.\n"},
      {"return parser:Parse('a', 1)",
       "test:1: error in function 'Parse'.\n     argument #3 is 'number'; 'boolean' expected.\n"},
      {"return parser:Parse({}, true)",
       "test:1: error in function 'Parse'.\n     argument #2 is 'table'; 'string' expected.\n"},
      {"return parser.Parse('a', true)",
       "test:1: error in function 'Parse'.\n     argument #1 is 'string'; 'engine::ISurblParser' expected.\n"},
      {"return parser.Parse(engine.ISurblParser, 'a', true)",
       "test:1: error in function 'Parse'.\n     argument #1 is 'class engine::ISurblParser'; "
       "'engine::ISurblParser' expected.\n"},
      {"return engine.ISurblParser.Parse(nil, 'a', true)", "test:1: invalid 'self' in function 'Parse'"},
      {"return parser:Parse('throw', false)",
       "test:1: engine::ISurblParser::Parse: std::exception: parser broke"},
      {"return parser:Parse('engine', false)",
       "test:1: engine::ISurblParser::Parse: ZAQErrorException: ZAQ_ERROR_KWY"},
      {"return parser:Parse('late', false)", "test:1: timeout"},
  };
  for (const Case& c : cases) {
    std::string code = std::string("local ok, e = pcall(function() local r = ") + (c.code + 7) +
                       " return r end) if not ok then error(e, 0) end";
    EXPECT_EQ(c.error, RunLua(L, code)) << c.code;
  }
  EXPECT_EQ((std::vector<std::string>{"a/true", "(null)/false", "12/false", "throw/false",
                                      "engine/false", "late/false"}),
            parser.calls);
  EXPECT_EQ("12", Eval(L, "parser:Parse(12, false)"));
}

// A binding whose engine work raises a Lua error: the guard lets it through to Lua.
int RaisesInsideTheGuard(lua_State* L) {
  zaq_lua::CallEngine(L, "RaisesInsideTheGuard", [&] { luaL_error(L, "raised inside"); });
  return 0;
}

TEST_F(BindingsTest, EngineGuardPassesLuaErrorsThrough) {
  lua_register(L, "RaisesInsideTheGuard", RaisesInsideTheGuard);
  EXPECT_EQ("false raised inside",
            Eval(L, "(function() local ok, e = pcall(RaisesInsideTheGuard) return tostring(ok) .. ' ' .. e end)()"));
}

// Lua errors unwind C++ frames: a destructor between the raise and the pcall runs.
bool g_destructor_ran = false;
int RaisesPastALocal(lua_State* L) {
  struct Local {
    ~Local() { g_destructor_ran = true; }
  } local;
  luaL_error(L, "unwound");
  return 0;
}

TEST_F(BindingsTest, OneLuaRuntimeWhoseErrorsUnwindCxxFrames) {
  std::vector<std::string> lua_libraries;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        if (name.find("liblua") != std::string::npos) static_cast<std::vector<std::string>*>(data)->push_back(name);
        return 0;
      },
      &lua_libraries);
  ASSERT_EQ(1u, lua_libraries.size());
  EXPECT_NE(std::string::npos, lua_libraries[0].find("liblua5.1-c++.so")) << lua_libraries[0];

  g_destructor_ran = false;
  lua_register(L, "RaisesPastALocal", RaisesPastALocal);
  EXPECT_EQ("unwound", Eval(L, "select(2, pcall(RaisesPastALocal))"));
  EXPECT_TRUE(g_destructor_ran);
}

// The box of a message's object is the same box all through the message and dead after it,
// also when the next message's object sits at the same address: that one gets a box of its
// own, message after message.
TEST_F(BindingsTest, MessageBoxesEndWithTheirMessageEvenAtAnAddressUsedAgain) {
  OpenEngine();
  ZAQEnvelope envelope{};
  auto push = [&](const char* name) {
    zaq_lua::PushBorrowed(L, &envelope, "ZAQEnvelope", zaq_lua::BoxScope::kMessage);
    lua_setglobal(L, name);
  };
  envelope.client_name = "message-0";
  push("current");
  push("again");
  EXPECT_EQ("true", Eval(L, "rawequal(current, again)"));
  for (int message = 1; message <= 3; ++message) {
    zaq_lua::InvalidateBoxes(L, zaq_lua::BoxScope::kMessage);
    EXPECT_NE(std::string::npos, RunLua(L, "local _ = current.client_name").find("invalid 'self'"));
    const std::string name = "message-" + std::to_string(message);
    envelope.client_name = name.c_str();
    push("next");
    push("again");
    EXPECT_EQ("false", Eval(L, "rawequal(current, next)"));
    EXPECT_EQ("true", Eval(L, "rawequal(next, again)"));
    EXPECT_EQ(name, Eval(L, "next.client_name"));
    ASSERT_EQ("", RunLua(L, "current = next collectgarbage('collect')"));
  }
}

// A box gets the metatable its type name has now: also when the name's text sits at an address
// that held another name, and after a half-made type was made again.
TEST_F(BindingsTest, BoxesTakeTheMetatableTheirTypeNameHasNow) {
  OpenEngine();
  zaq_lua::RegisterUserType(L, "probe::Again");
  int object = 0;
  auto box_has_type_of = [&](const char* type, const char* expected) {
    zaq_lua::PushBorrowed(L, &object, type, zaq_lua::BoxScope::kNone);
    EXPECT_TRUE(lua_getmetatable(L, -1));
    lua_getfield(L, LUA_REGISTRYINDEX, expected);
    const bool same = lua_istable(L, -1) && lua_rawequal(L, -1, -2);
    lua_pop(L, 3);
    return same;
  };
  char name[32] = "ZAQEnvelope";
  EXPECT_TRUE(box_has_type_of(name, "ZAQEnvelope"));
  std::strcpy(name, "probe::Again");
  EXPECT_TRUE(box_has_type_of(name, "probe::Again"));
  // Half-made: the events of T missing, as after a registration that ran out of memory.
  lua_getfield(L, LUA_REGISTRYINDEX, "probe::Again");
  lua_pushnil(L);
  lua_setfield(L, -2, "__index");
  lua_pop(L, 1);
  zaq_lua::RegisterUserType(L, "probe::Again");
  EXPECT_TRUE(box_has_type_of(name, "probe::Again"));
  EXPECT_TRUE(box_has_type_of("probe::Again", "probe::Again"));
}

TEST_F(BindingsTest, EnvelopeFields) {
  const char* recipients[] = {"a@example.org", "b@example.org"};
  ZAQEnvelope envelope{};
  envelope.client_address = {192, 0, 2, 7, 0};
  envelope.smtp_result_buffer = "buffer";
  envelope.smtp_result_size = 6;
  envelope.client_name = "client.example";
  envelope.helo_name = nullptr;
  envelope.mail_from = "from@example.org";
  envelope.recipients = recipients;
  envelope.recipients_count = 2;
  envelope.smtp_result_serialization_key = "key";
  envelope.client_address_v6.p[0] = 0x20;
  envelope.client_address_v6.p[1] = 0x01;
  tolua_pushusertype(L, &envelope, "const ZAQEnvelope");
  lua_setglobal(L, "envelope");

  const std::vector<std::pair<const char*, const char*>> reads = {
      {"envelope.client_address.p1 .. '.' .. envelope.client_address.p4", "192.7"},
      {"tolua.type(envelope.client_address)", "ZAQIPAddress"},
      {"tolua.type(envelope)", "const ZAQEnvelope"},  // reading the first field leaves it alone
      {"type(envelope.smtp_result_buffer)", "userdata"},
      {"envelope.smtp_result_size", "6"},
      {"envelope.client_name", "client.example"},
      {"envelope.helo_name", "nil"},
      {"envelope.mail_from", "from@example.org"},
      {"table.concat(envelope.recipients, ',')", "a@example.org,b@example.org"},
      {"envelope.recipients_count", "2"},
      {"envelope.smtp_result_serialization_key", "key"},
      {"envelope.client_address_v6.p", " \1"},
  };
  for (const auto& [expression, expected] : reads) EXPECT_EQ(expected, Eval(L, expression)) << expression;

  EXPECT_EQ("", RunLua(L, "envelope.client_address.p2 = 9\n"
                       "local a = IpUtils.create_ip_v4() a.p1 = 10 a.mask = 8\n"
                       "envelope.client_address_v6 = IpUtils.create_ip_v6()\n"
                       "envelope.smtp_result_size = 9223372036854775808 + 4096\n"
                       "envelope.client_address = a\n"));
  EXPECT_EQ(10, envelope.client_address.p1);
  EXPECT_EQ(0, envelope.client_address.p2);  // the whole record was copied over
  EXPECT_EQ(8, envelope.client_address.mask);
  EXPECT_EQ(0, envelope.client_address_v6.p[0]);
  EXPECT_EQ((uint64_t{1} << 63) + 4096, envelope.smtp_result_size);
  // The count bounds the walk over the host's array: the rules cannot set it.
  EXPECT_EQ(2u, envelope.recipients_count);
  EXPECT_EQ("a@example.org,b@example.org", Eval(L, "table.concat(envelope.recipients, ',')"));

  const std::vector<std::pair<const char*, const char*>> refused = {
      {"envelope.client_address = nil",
       "invalid type in variable assignment.\n     value is 'nil'; 'value' expected.\n"},
      {"envelope.client_address_v6 = envelope.client_address",
       "invalid type in variable assignment.\n     value is 'ZAQIPAddress'; 'ZAQIP6Address' expected.\n"},
      {"envelope.recipients_count = 1000000", "variable 'recipients_count' is read-only"},
      {"envelope.recipients_count = 'many'", "variable 'recipients_count' is read-only"},
  };
  for (const auto& [code, error] : refused) {
    std::string got = RunLua(L, code);
    EXPECT_NE(std::string::npos, got.find(error)) << code << " gave " << got;
  }
  // A field without a setter is never written on the engine side (tolua++ keeps the value
  // in the object's own Lua table).
  EXPECT_EQ("", RunLua(L, "envelope.client_name = 'x'"));
  EXPECT_STREQ("client.example", envelope.client_name);
}

// Two probe classes, the derived one reading a field of its base: a box carries a number.
int GetProbeDepth(lua_State* L) {
  const auto* value = static_cast<const double*>(tolua_tousertype(L, 1, nullptr));
  if (value == nullptr) tolua_error(L, "invalid 'self' in accessing variable 'depth'", nullptr);
  lua_pushnumber(L, *value);
  return 1;
}
int GetProbeWidth(lua_State* L) {
  lua_pushnumber(L, 2 * *static_cast<const double*>(tolua_tousertype(L, 1, nullptr)));
  return 1;
}
int ProbeName(lua_State* L) {
  lua_pushliteral(L, "probe");
  return 1;
}

int OpenFieldProbe(lua_State* L) {
  tolua_open(L);
  zaq_lua::RegisterUserType(L, "probe::Base");
  zaq_lua::RegisterUserType(L, "probe::Derived");
  tolua_module(L, nullptr, 0);
  tolua_beginmodule(L, nullptr);
  tolua_cclass(L, "ProbeBase", "probe::Base", "", nullptr);
  tolua_beginmodule(L, "ProbeBase");
  tolua_variable(L, "depth", GetProbeDepth, nullptr);
  tolua_function(L, "Name", ProbeName);
  tolua_endmodule(L);
  tolua_cclass(L, "ProbeDerived", "probe::Derived", "probe::Base", nullptr);
  tolua_beginmodule(L, "ProbeDerived");
  tolua_variable(L, "width", GetProbeWidth, nullptr);
  tolua_endmodule(L);
  tolua_endmodule(L);
  return 1;
}

// tolua++'s own index event under the one the class's instances use (rawindex(object, key)).
int RawIndex(lua_State* L) {
  lua_settop(L, 2);
  if (!lua_getmetatable(L, 1)) return 0;
  lua_getfield(L, -1, ".zaq_index");
  if (!lua_getupvalue(L, -1, 1)) return 0;
  lua_CFunction original = lua_tocfunction(L, -1);
  lua_settop(L, 2);
  return original(L);
}

// Field reads give what tolua++'s index event gives, whatever the key, the peer, the class
// chain or what was changed in the ".get" tables; the internals stay hidden.
TEST_F(BindingsTest, FieldReadsAnswerAsTheClassIndexEvent) {
  ASSERT_EQ(0u, zaq_lua::OpenAtCheck(L, OpenFieldProbe, "probe", nullptr, zaq_lua::ViewScope::kOwnTypes));
  ZAQEnvelope envelope{};
  envelope.client_address = {192, 0, 2, 7, 0};
  envelope.mail_from = "from@example.org";
  double base_depth = 3, derived_depth = 5, peered_depth = 7;
  tolua_pushusertype(L, &envelope, "const ZAQEnvelope");
  lua_setglobal(L, "envelope");
  tolua_pushusertype(L, &base_depth, "probe::Base");
  lua_setglobal(L, "base");
  tolua_pushusertype(L, &derived_depth, "probe::Derived");
  lua_setglobal(L, "derived");
  tolua_pushusertype(L, &peered_depth, "probe::Derived");
  lua_setglobal(L, "peered");
  lua_pushcfunction(L, RawIndex);
  lua_setglobal(L, "rawindex");
  ASSERT_EQ("", RunLua(L, "tolua.setpeer(peered, {depth = 'own', [1] = 'one'}) address = envelope.client_address"));

  struct Read {
    const char* object;
    const char* key;  // a Lua expression
    const char* value;
  };
  const Read kReads[] = {
      {"envelope", "'mail_from'", "from@example.org"},
      {"envelope", "'helo_name'", "nil"},
      {"envelope", "'no_such_field'", "nil"},
      {"envelope", "1", "nil"},
      {"envelope", "'1'", "nil"},
      {"envelope", "' 0x10'", "nil"},
      {"envelope", "true", "nil"},
      {"address", "'p1'", "192"},
      {"address", "'mask'", "0"},
      {"base", "'depth'", "3"},
      {"base", "'width'", "nil"},
      {"derived", "'width'", "10"},
      {"derived", "'depth'", "5"},     // the base's getter
      {"derived", "'Name'", "probe"},  // with a call
      {"peered", "'depth'", "own"},
      {"peered", "'width'", "14"},
      {"peered", "1", "one"},
  };
  // A method found is shown by what it answers.
  ASSERT_EQ("", RunLua(L, "function show(o, v) if type(v) == 'function' then return v(o) end return v end"));
  auto check = [&](bool as_registered) {
    for (const Read& read : kReads) {
      const std::string object = read.object, key = read.key;
      SCOPED_TRACE(object + "[" + key + "]");
      const std::string value = Eval(L, "show(" + object + ", " + object + "[" + key + "])");
      EXPECT_EQ(Eval(L, "show(" + object + ", rawindex(" + object + ", " + key + "))"), value);
      if (as_registered) {
        EXPECT_EQ(read.value, value);
      }
    }
    for (const char* hidden : {"'.get'", "'.set'", "'__index'", "'tolua_ubox'"}) {
      EXPECT_EQ("nil", Eval(L, std::string("envelope[") + hidden + "]")) << hidden;
      EXPECT_EQ("nil", Eval(L, std::string("derived[") + hidden + "]")) << hidden;
    }
  };
  check(true);

  // The tables changed behind the bindings' back: a ".get" entry gone, one that is no C
  // function, a getter moved between classes, a ".get" that is no table.
  const char* kChanges[] = {
      "local get = rawget(mt('probe::Derived'), '.get') get.depth = get.width",
      "local get = rawget(mt('probe::Derived'), '.get') get.width = nil",
      "local get = rawget(mt('probe::Base'), '.get') get.depth = function() return 'lua' end",
      "rawset(mt('ZAQEnvelope'), '.get', 'text')",
      "rawset(mt('const ZAQEnvelope'), 'mail_from', 'shadow')",
  };
  lua_pushcfunction(L, [](lua_State* L) {
    lua_getfield(L, LUA_REGISTRYINDEX, luaL_checkstring(L, 1));
    return 1;
  });
  lua_setglobal(L, "mt");  // a type's raw metatable, out of the rules' reach
  for (const char* change : kChanges) {
    SCOPED_TRACE(change);
    ASSERT_EQ("", RunLua(L, change));
    check(false);
  }
}

// A registration of its own types only, with a class inside a class: the inner class's view
// is made when the rules first reach it, after the registration was recorded.
int OpenNestedProbe(lua_State* L) {
  tolua_open(L);
  zaq_lua::RegisterUserType(L, "probe::Outer");
  zaq_lua::RegisterUserType(L, "probe::Outer::Inner");
  tolua_module(L, nullptr, 0);
  tolua_beginmodule(L, nullptr);
  tolua_cclass(L, "ProbeOuter", "probe::Outer", "", nullptr);
  tolua_beginmodule(L, "ProbeOuter");
  tolua_cclass(L, "Inner", "probe::Outer::Inner", "", nullptr);
  tolua_endmodule(L);
  tolua_endmodule(L);
  return 1;
}

// What the rules write raw into the class views of a registration that restores only its own
// views is gone at its next run, also in a view made after it was recorded, round after round.
TEST_F(BindingsTest, OwnViewsAreEmptiedAtEveryRefresh) {
  struct Write {
    const char* change;
    const char* gone;
  };
  const Write kWrites[] = {
      {"rawset(ProbeOuter, 'x', 1)", "rawget(ProbeOuter, 'x') == nil"},
      {"table.insert(ProbeOuter, 5)", "rawget(ProbeOuter, 1) == nil and next(ProbeOuter) ~= 1"},
      {"rawset(ProbeOuter.Inner, 'x', 1)", "rawget(ProbeOuter.Inner, 'x') == nil"},
      {"rawset(ProbeOuter, 'x', 1) rawset(ProbeOuter.Inner, 'y', 2)",
       "rawget(ProbeOuter, 'x') == nil and rawget(ProbeOuter.Inner, 'y') == nil"},
  };
  auto open = [&] {
    return zaq_lua::OpenAtCheck(L, OpenNestedProbe, "probe", nullptr, zaq_lua::ViewScope::kOwnTypes);
  };
  ASSERT_EQ(0u, open());
  for (int round = 0; round < 2; ++round) {
    for (const Write& write : kWrites) {
      SCOPED_TRACE(std::string(write.change) + (round == 0 ? "" : " (again)"));
      ASSERT_EQ("", RunLua(L, write.change));
      ASSERT_EQ(0u, open());
      EXPECT_EQ("true", Eval(L, write.gone));
    }
  }
}

}  // namespace
