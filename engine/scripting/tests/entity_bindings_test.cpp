// IContentEntity as the rules see it, over a stand-in entity.
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/content/model/content_entity.h"
#include "engine/content/model/content_interpreter.h"
#include "foundation/codec/md5.h"
#include "engine/scripting/binding_support.h"
#include "engine/scripting/engine_bindings.h"
#include "lua_test_support.h"
#include "zaq/content_entity_iterator.h"

namespace {

using namespace scripting_test;

class FakeEntity : public IContentEntity {
 public:
  const char* get_original_headers(uint64_t* length) override { return Give(headers, length); }
  const unsigned char* get_original_body(uint64_t* length) override {
    return reinterpret_cast<const unsigned char*>(Give(body, length));
  }
  const char* get_cf_body(uint64_t* length) override {
    if (throw_cf) throw std::runtime_error("no text");
    return Give(cf_body, length);
  }
  const char* get_saved_cf_body(uint64_t* length) override { return Give(nullptr, length); }

  // Records the incoming length before overwriting it. With no text the length stays untouched,
  // which is how the caller's own number comes back to Lua beside a nil.
  const char* Give(const std::string* text, uint64_t* length) {
    seen_in.push_back(*length);
    if (text == nullptr) return nullptr;
    *length = text->size();
    return text->data();
  }

  // The explicit 14 keeps the zero byte and what follows: 10 characters, the zero, y, CR and LF.
  // Without it the string would stop after 10.
  std::string header_text = std::string("Subject: x\0y\r\n", 14);
  std::string body_text = "abc";
  // Pointers, so that a test can tell an absent text (null) from an empty one, or change the
  // string behind them.
  const std::string* headers = &header_text;
  const std::string* body = &body_text;
  const std::string* cf_body = nullptr;
  bool throw_cf = false;
  std::vector<uint64_t> seen_in;
};

class EntityBindings : public EngineBindingsTest {
 protected:
  // The base class has to set up first, as the global is stored in its Lua state. The cast
  // matters: the pointer must be of the very type named in the text beside it.
  void SetUp() override {
    EngineBindingsTest::SetUp();
    SetGlobal("e", static_cast<IContentEntity*>(&entity_), "const IContentEntity");
  }
  FakeEntity entity_;
};

TEST_F(EntityBindings, TextsAreWholeWithTheirSizes) {
  // The argument is the length handed to the getter, and the second result is that length
  // afterwards. The text '5' is converted to a number. -1 becomes the largest 64-bit value, which
  // a Lua number cannot hold exactly, so it comes back as 2^64.
  EXPECT_EQ("", RunLua(L, "local t, n = e:get_original_headers_str(0)\n"
                          "assert(t == 'Subject: x\\0y\\r\\n' and n == 14)\n"
                          "t, n = e:get_original_body_str('5')\n"
                          "assert(t == 'abc' and n == 3)\n"
                          "t, n = e:get_cf_body_str(0)\n"  // no prepared body: nil and the size left
                          "assert(t == nil and n == 0)\n"
                          "t, n = e:get_cf_body_str(-1)\n"
                          "assert(t == nil and n == 2^64)\n"));
  // One entry for each getter call, in the order of the script.
  EXPECT_EQ((std::vector<uint64_t>{0, 5, 0, UINT64_MAX}), entity_.seen_in);
}

TEST_F(EntityBindings, DigestsAreLowerCaseHex) {
  entity_.body_text = "abc";
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", Eval(L, "e:get_original_body_md5()"));
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", Eval(L, "e:get_cf_body_md5()"));  // no data
  std::string cf = "";
  // An empty text has the same digest as the null one above.
  entity_.cf_body = &cf;
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", Eval(L, "e:get_cf_body_md5()"));
  // Seen at once by the getter, because headers points at this string.
  entity_.header_text = "a";
  EXPECT_EQ("0cc175b9c0f1b6a831c399e269772661", Eval(L, "e:get_original_headers_md5()"));
}

TEST_F(EntityBindings, Errors) {
  entity_.throw_cf = true;
  // Arguments are counted with self as number 1, so the first one written after a colon call is
  // number 2. A nil self passes the type check and is refused afterwards with a message of its
  // own. The argument errors come before the entity is called; otherwise the first two cases would
  // report "no text".
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"e:get_cf_body_str()", "error in function 'get_cf_body_str'.\n     argument #2 is '[no object]'; 'number' expected.\n"},
      {"e:get_cf_body_md5(1)", "error in function 'get_cf_body_md5'.\n     argument #2 is 'number'; '[no object]' expected.\n"},
      {"e.get_original_body_str(1)", "error in function 'get_original_body_str'.\n     argument #1 is 'number'; 'const IContentEntity' expected.\n"},
      {"IContentEntity.get_original_body_md5(nil)", "invalid 'self' in function 'get_original_body_md5'"},
      {"e:get_cf_body_str(0)", "IContentEntity::get_cf_body: std::exception: no text"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(std::string("error: eval:1: ") + text, Eval(L, code)) << code;
}

// Walks a fixed list; Reset starts again.
class FakeIterator : public ContentEntityIterator {
 public:
  // Keeps plain pointers: the entities belong to the test and must outlive the iterator.
  explicit FakeIterator(std::vector<IContentEntity*> entities) : entities_(std::move(entities)) {}
  // Past the end it goes on answering null without moving. The failure is thrown before next_
  // changes, so it uses up no entity.
  IContentEntity* GetNext() override {
    if (fail_next) throw ZAQErrorException(3);
    return next_ < entities_.size() ? entities_[next_++] : nullptr;
  }
  void Reset() override {
    next_ = 0;
    ++resets;
  }
  bool fail_next = false;
  int resets = 0;

 private:
  std::vector<IContentEntity*> entities_;
  size_t next_ = 0;
};

TEST_F(EntityBindings, IteratorWalksTheEntities) {
  FakeEntity second;
  second.body_text = "second";
  FakeIterator iterator({&entity_, &second});
  // The iterator is a local of this test and stays its property; Lua only borrows it.
  zaq_lua::PushBorrowed(L, static_cast<ContentEntityIterator*>(&iterator), "ContentEntityIterator",
                        zaq_lua::BoxScope::kMessage);
  lua_setglobal(L, "it");
  // An entity handed out again compares equal to e, although it was pushed separately. The null at
  // the end of the list becomes nil, and Reset leads back to the first entity.
  EXPECT_EQ("", RunLua(L, "local a, b = it:GetNext(), it:GetNext()\n"
                          "assert(a == e and tolua.type(b) == 'const IContentEntity')\n"
                          "assert(b:get_original_body_str(0) == 'second')\n"
                          "assert(it:GetNext() == nil)\n"
                          "it:Reset()\n"
                          "assert(it:GetNext() == e)\n"));
  EXPECT_EQ(1, iterator.resets);
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"it:GetNext(1)", "error in function 'GetNext'.\n     argument #2 is 'number'; '[no object]' expected.\n"},
      {"it.Reset(e)", "error in function 'Reset'.\n     argument #1 is 'const IContentEntity'; 'ContentEntityIterator' expected.\n"},
      {"ContentEntityIterator.GetNext(nil)", "invalid 'self' in function 'GetNext'"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(std::string("error: eval:1: ") + text, Eval(L, code)) << code;
  // A C++ exception turns into a Lua error that names the method, the exception type and the
  // code's name.
  iterator.fail_next = true;
  EXPECT_EQ("error: eval:1: ContentEntityIterator::GetNext: ZAQErrorException: ZAQ_ERROR_NO_MEMORY", Eval(L, "it:GetNext()"));
}

}  // namespace

namespace {

// The same methods over an entity of a parsed message, not a stand-in.
class EntityBindingsOverAParsedMessage : public EngineBindingsTest {};

TEST_F(EntityBindingsOverAParsedMessage, TextsAndDigestsOfTheRealEntity) {
  {
    const std::string message = "Subject: hello\r\nContent-Type: text/plain\r\n\r\nthe body\r\n";
    ContentInterpreter interpreter(ZAQDefaultAllocator(), nullptr, nullptr);
    ASSERT_EQ(0, interpreter.put_data(reinterpret_cast<const unsigned char*>(message.data()),
                                      message.size(), true));
    ContentEntity* root = interpreter.get_root_entity();
    ASSERT_NE(nullptr, root);
    uint64_t size = 0;
    const auto* body = reinterpret_cast<const char*>(root->get_original_body(&size));
    ASSERT_NE(nullptr, body);
    // The expected text is taken from the entity itself, so the test does not depend on where the
    // parser draws the body's bounds. The search below makes sure it is the real body and not an
    // empty one.
    const std::string expected_body(body, size);
    EXPECT_NE(std::string::npos, expected_body.find("the body"));
    char hex[kMD5HexSize];
    md5_hex_of_buffer(body, static_cast<uint32_t>(size), hex);

    SetGlobal("e", static_cast<IContentEntity*>(root), "const IContentEntity");
    EXPECT_EQ(std::string(hex), Eval(L, "e:get_original_body_md5()"));
    lua_pushlstring(L, expected_body.data(), expected_body.size());
    lua_setglobal(L, "expected");
    EXPECT_EQ("", RunLua(L, "local t, n = e:get_original_body_str(0)\n"
                            "assert(t == expected and n == #expected)\n"));
    // The interpreter goes away at the end of this block while the Lua state lives on, so the
    // global must not keep pointing at its entity.
    lua_pushnil(L);
    lua_setglobal(L, "e");
  }
}

}  // namespace

namespace {

using namespace scripting_test;

// How the rules may give an object a peer table, which its lookup must read first.
struct PeerCase {
  const char* name;
  const char* code;  // null: no peer
};

// Found by googletest through the type's namespace; it makes failures print the name instead of
// raw bytes.
void PrintTo(const PeerCase& peer, std::ostream* out) { *out << peer.name; }

// Both peers store 7 under the name of a class method, so a lookup that skipped the peer would
// return the function instead.
const PeerCase kPeerCases[] = {
    {"NoPeer", nullptr},
    {"PeerFromSetpeer", "tolua.setpeer(e, {get_cf_body_str = 7})"},
    {"PeerMadeByAStoredKey", "e.get_cf_body_str = 7"},
};

class EntityLookups : public EntityBindings, public testing::WithParamInterface<PeerCase> {
 protected:
  // Never given a peer, to show that a peer on e changes nothing for another object of the class.
  FakeEntity other_;
};

// The instances' lookup answers every key as tolua++'s own event does: through the plain table
// of the class's members while no instance has a peer table, and through the filtered event
// (which reads the peer first) once one has, for that object and for the others of its class.
TEST_P(EntityLookups, ObjectLookupsAnswerAsToluaDoes) {
  SetGlobal("f", static_cast<IContentEntity*>(&other_), "const IContentEntity");
  const PeerCase& peer = GetParam();
  if (peer.code != nullptr) {
    ASSERT_EQ("", RunLua(L, peer.code));
    EXPECT_EQ("7", Eval(L, "e.get_cf_body_str"));
    EXPECT_EQ("function", Eval(L, "type(f.get_cf_body_str)"));
  }
  lua_getglobal(L, "e");
  ASSERT_TRUE(lua_getmetatable(L, -1));
  const int metatable = lua_gettop(L);
  // Read raw, so that the lookup under test takes no part in fetching its own pieces.
  lua_pushliteral(L, ".zaq_index");
  lua_rawget(L, metatable);
  ASSERT_TRUE(lua_isfunction(L, -1));
  // The first upvalue of that function is the lookup it wraps, used below as the reference.
  ASSERT_NE(nullptr, lua_getupvalue(L, -1, 1));
  const int original = lua_gettop(L);
  // An ordinary index expression, the way a rule would reach a member.
  ASSERT_EQ(0, luaL_loadstring(L, "local o, k = ... return o[k]"));
  const int index = lua_gettop(L);
  // Besides real and missing members: texts Lua can convert to numbers, such as "0x10" and " 2",
  // near misses such as "Info" and "-", the empty key, and names used internally.
  const char* const keys[] = {"get_original_body_str", "get_cf_body_str", "missing", "1", "0x10",
                              " 2", "inf", "nan", "Info", "", "-", ".get", "__index", "tolua_ubox"};
  // Returns the stack position of the single result. If the call fails, the error message takes
  // that place, so the positions stay valid.
  auto lookup = [&](int function, const char* object, const char* key) {
    lua_pushvalue(L, function);
    lua_getglobal(L, object);
    lua_pushstring(L, key);
    EXPECT_EQ(0, lua_pcall(L, 2, 1, 0)) << key;
    return lua_gettop(L);
  };
  for (const char* object : {"e", "f"}) {
    for (const char* key : keys) {
      SCOPED_TRACE(std::string(object) + "." + key);
      const int top = lua_gettop(L);
      const int ours = lookup(index, object, key);
      const int theirs = lookup(original, object, key);
      // The first character is enough for this list only: an ordinary key added later that begins
      // with t would be taken for an internal one.
      const bool hidden = key[0] == '.' || key[0] == '_' || key[0] == 't';
      // tolua++ hands out its internals; the rules get nil for those.
      if (hidden) {
        EXPECT_TRUE(lua_isnil(L, ours));
      } else {
        // Raw equality demands the same function object, not merely one that behaves alike.
        EXPECT_TRUE(lua_rawequal(L, ours, theirs));
      }
      lua_settop(L, top);
    }
  }
  // The members table is made at the first lookup, and only while no instance has a peer.
  lua_pushliteral(L, "__index");
  lua_rawget(L, metatable);
  EXPECT_EQ(peer.code == nullptr ? LUA_TTABLE : LUA_TFUNCTION, lua_type(L, -1));
  lua_settop(L, 0);
}

// The names become part of the test names, so each must be unique and use only characters
// googletest allows there.
INSTANTIATE_TEST_SUITE_P(Peers, EntityLookups, testing::ValuesIn(kPeerCases),
                         [](const testing::TestParamInfo<PeerCase>& info) { return info.param.name; });

}  // namespace
