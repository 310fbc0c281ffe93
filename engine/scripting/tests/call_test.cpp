// The two call helpers: LuaUtils::LuaFunction with its readers, and LuaAPI::LuaFunction with
// its signature strings and codes.
#include "engine/scripting/lua_function.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/scripting/binding_support.h"
#include "engine/scripting/engine_bindings.h"
#include "foundation/core/errors.h"
#include "lua_test_support.h"

namespace {

using namespace scripting_test;

// Exercises two ways of calling a global Lua function from C++. Every test gets its own Lua state
// with the base library, the engine bindings and a few small globals to call. LuaUtils calls
// report failure by leaving the call early, so they run inside Guarded, which turns that into a
// code, and their results stay on the Lua stack for a reader to take. LuaAPI calls return a code
// themselves and put results into Variants, leaving the stack as high as it was. Cases in one test
// share the state, so the stack is emptied or its height compared between them.
class CallTest : public testing::Test {
 protected:
  // A failed ASSERT here makes googletest skip the test body, so no test runs on a half-opened
  // state.
  void SetUp() override {
    ASSERT_EQ(0u, zaq_lua::OpenProtected(L, luaopen_base, "base"));
    ASSERT_EQ(0u, zaq_lua::OpenProtected(L, tolua_engine_open, "tolua_engine_open"));
    // The order of these lines matters: Fails is on the second, and the runtime error case expects
    // the position "test:2:" in the logged text.
    ASSERT_EQ("", RunLua(L,
                         "function NoResult() called = (called or 0) + 1 end\n"
                         "function Fails() error('rule failed') end\n"
                         "function FailsWithTable() error({}) end\n"
                         "function Echo(...) return ... end\n"
                         "function Type(x) return tolua.type(x) end\n"
                         "Interpret = {}\n"));
  }

  // Runs a LuaUtils call: the code, with the results left on the stack.
  template <typename Call>
  uint32_t Guarded(Call&& call) {
    // The lambda gives 0 once call() has come back, so any other code means the call did not
    // finish normally.
    return ZAQCallGuarded("test", [&] {
      call();
      return 0;
    });
  }

  // Must be declared before L: members are initialised in declaration order, and L is read from
  // the holder.
  LuaHolder holder_{ZAQDefaultAllocator()};
  lua_State* L = holder_.state();
};

TEST_F(CallTest, LuaUtilsCallsAndTheirFailures) {
  int object = 0;
  // The log lines listed in a case must appear, but extra ones are not noticed: an empty list
  // checks nothing about the log.
  struct Case {
    const char* why;
    std::function<void(lua_State*)> call;
    uint32_t code;
    std::vector<std::u16string> logged;
  };
  // The failing cases end in 29, whatever the cause. CallIfDefined on a missing name logs the same
  // two lines as Call, yet returns false and ends in 0. Interpret exists but is a table, and gets
  // the same text as a name that does not exist. For the error({}) case lua_tostring has no text
  // to give, hence "(null)" in the log.
  const std::vector<Case> cases = {
      {"no argument, no result", [](lua_State* L) { LuaUtils::LuaFunction(L, "NoResult").Call(0); }, 0, {}},
      {"a user object", [&](lua_State* L) { LuaUtils::LuaFunction(L, "Type").CallWithObject(&object, "InterpreterAPI"); },
       0, {}},
      {"missing function", [](lua_State* L) { LuaUtils::LuaFunction(L, "Missing").Call(); }, 29,
       {u"LuaFunction: no function with name Missing", u"LuaFunction: failed to call function with name Missing"}},
      {"a hook the rules left out: logged as a call, no exception",
       [](lua_State* L) { EXPECT_FALSE(LuaUtils::LuaFunction(L, "Missing").CallIfDefined(1)); }, 0,
       {u"LuaFunction: no function with name Missing", u"LuaFunction: failed to call function with name Missing"}},
      {"a hook the rules defined",
       [](lua_State* L) { EXPECT_TRUE(LuaUtils::LuaFunction(L, "NoResult").CallIfDefined(0)); }, 0, {}},
      {"a table where a function is expected",
       [&](lua_State* L) { LuaUtils::LuaFunction(L, "Interpret").CallWithObject(&object, "InterpreterAPI"); }, 29,
       {u"LuaFunction: no function with name Interpret"}},
      {"a runtime error", [](lua_State* L) { LuaUtils::LuaFunction(L, "Fails").Call(0); }, 29,
       {u"LuaFunction: lua_pcall returned 2(test:2: rule failed)",
        u"LuaFunction: failed to call function with name Fails"}},
      {"an error value that is not text", [](lua_State* L) { LuaUtils::LuaFunction(L, "FailsWithTable").Call(0); }, 29,
       {u"LuaFunction: lua_pcall returned 2((null))"}},
      {"a type that was never registered",
       [&](lua_State* L) { LuaUtils::LuaFunction(L, "Type").CallWithObject(&object, "NoSuchType"); }, 29,
       {u"LuaFunction: user type NoSuchType is not registered(Type)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Made anew for each case, so that a line logged by one case is not counted for the next.
    LogCapture capture;
    EXPECT_EQ(c.code, Guarded([&] { c.call(L); }));
    for (const auto& text : c.logged) EXPECT_TRUE(Logged(capture, text)) << std::string(text.begin(), text.end());
    // Results a call left behind would otherwise pile up under the next case.
    lua_settop(L, 0);
  }
  // NoResult is reached twice: by the first case and by CallIfDefined on a defined hook. A higher
  // count would mean a call was made twice.
  EXPECT_EQ("2", Eval(L, "called"));
}

TEST_F(CallTest, LuaUtilsArgumentsAndResultReaders) {
  int object = 0;
  // The last argument is the number of results wanted; the one result is then at the top of the
  // stack.
  LuaUtils::LuaFunction(L, "Type").CallWithObject(&object, "InterpreterAPI", 1);
  EXPECT_STREQ("InterpreterAPI", lua_tostring(L, -1));
  lua_settop(L, 0);
  // A null object reaches Lua as nil, not as a typed box around a null pointer, so tolua.type
  // answers "nil".
  LuaUtils::LuaFunction(L, "Type").CallWithObject(nullptr, "InterpreterAPI", 1);
  EXPECT_STREQ("nil", lua_tostring(L, -1));
  lua_settop(L, 0);
  LuaUtils::LuaFunction(L, "Echo").CallWithText(nullptr, 1);
  EXPECT_TRUE(lua_isnil(L, -1));
  lua_settop(L, 0);
  LuaUtils::LuaFunction(L, "Echo").CallWithText("a", 2);
  EXPECT_STREQ("a", lua_tostring(L, -2));
  EXPECT_TRUE(lua_isnil(L, -1));  // a missing result is nil
  lua_settop(L, 0);

  struct NumberCase {
    const char* value;
    int64_t expected;
  };
  // Numbers are cut toward zero: -3.7 gives -3, not -4, and the text '12.9' is converted first and
  // gives 12. 2^40 shows that the result is not squeezed through 32 bits.
  for (const NumberCase& c : {NumberCase{"12", 12}, NumberCase{"'12.9'", 12}, NumberCase{"-3.7", -3},
                              NumberCase{"2^40", int64_t{1} << 40}}) {
    ASSERT_EQ("", RunLua(L, std::string("function Value() return ") + c.value + " end"));
    LuaUtils::LuaFunction(L, "Value").Call();
    EXPECT_EQ(c.expected, LuaUtils::GetNumberResult(L)) << c.value;
    // The reader takes its value off the stack, so the caller has nothing to pop.
    EXPECT_EQ(0, lua_gettop(L));
  }

  struct WrongType {
    const char* value;
    int reader;  // 0 number, 1 bool, 2 userdata
    const char16_t* logged;
  };
  // Text passes the number reader only if it converts: 'x' is refused where '12.9' was accepted.
  // The bool reader does not use Lua's truth rules, so both 1 and nil are refused.
  for (const WrongType& c : {WrongType{"true", 0, u"LuaFunction: result has wrong type, number expected"},
                             WrongType{"'x'", 0, u"LuaFunction: result has wrong type, number expected"},
                             WrongType{"1", 1, u"LuaFunction: result has wrong type, bool expected"},
                             WrongType{"nil", 1, u"LuaFunction: result has wrong type, bool expected"},
                             WrongType{"{}", 2, u"LuaFunction: result has wrong type, userdata expected"}}) {
    ASSERT_EQ("", RunLua(L, std::string("function Value() return ") + c.value + " end"));
    LogCapture capture;
    uint32_t code = Guarded([&] {
      LuaUtils::LuaFunction(L, "Value").Call();
      if (c.reader == 0) LuaUtils::GetNumberResult(L);
      if (c.reader == 1) LuaUtils::GetBoolResult(L);
      if (c.reader == 2) LuaUtils::GetUserdataResult(L);
    });
    EXPECT_EQ(29u, code) << c.value;
    EXPECT_TRUE(Logged(capture, c.logged)) << c.value;
    // A refused value is removed from the stack as well, so a caller that handles the failure need
    // not clean up.
    EXPECT_EQ(0, lua_gettop(L)) << c.value;
  }

  // A returned false is an ordinary result and must not be confused with the wrong-type failure.
  ASSERT_EQ("", RunLua(L, "function Value() return false end"));
  LuaUtils::LuaFunction(L, "Value").Call();
  EXPECT_FALSE(LuaUtils::GetBoolResult(L));
  // The reader unwraps the box and gives back the pointer that was passed in, not the address of
  // Lua's own userdata. A light userdata, tried next, is itself the pointer.
  LuaUtils::LuaFunction(L, "Echo").CallWithObject(&object, "InterpreterAPI", 1);
  EXPECT_EQ(&object, LuaUtils::GetUserdataResult(L));
  lua_pushlightuserdata(L, &object);
  EXPECT_EQ(&object, LuaUtils::GetUserdataResult(L));
  EXPECT_EQ(0, lua_gettop(L));
}

TEST_F(CallTest, LuaUtilsRefusesACallThatWouldOverflowTheStack) {
  // Lua has to be asked for room before this many pushes; writing past the reserved slots is
  // undefined.
  ASSERT_TRUE(lua_checkstack(L, LuaUtils::kMaxStackSlots - 1));
  // Leaves one slot below the limit, while a function and its single argument need two.
  for (int i = 0; i < LuaUtils::kMaxStackSlots - 1; ++i) lua_pushnil(L);
  LogCapture capture;
  int object = 0;
  EXPECT_EQ(3u, Guarded([&] { LuaUtils::LuaFunction(L, "Type").CallWithObject(&object, "InterpreterAPI"); }));
  EXPECT_TRUE(Logged(capture, u"LuaFunction: no memory for 1 arguments to make function call(Type)"));
  // The refused call left nothing behind: the height is what the loop above made it.
  EXPECT_EQ(LuaUtils::kMaxStackSlots - 1, lua_gettop(L));
  lua_settop(L, 0);
}

using LuaAPI::Variant;

// A signature lists the argument letters, then "->", then the result letters, and the call takes
// one Variant pointer for each letter in the same order. The letters used with success here are n,
// s and b; a * passes over a result and takes no pointer.
TEST_F(CallTest, LuaAPISignatures) {
  ASSERT_EQ("", RunLua(L, "function Three() return 1, 'a', 2 end\n"
                          "function Two() return 10, 20 end\n"
                          "function Nil() return nil end\n"
                          "function Concat(s, n) return s == 'x' and n == 2 end\n"
                          "function Flag(b) return b end\n"
                          "function Count() counted = (counted or 0) + 1 return 1, 2 end\n"));
  const ZAQAllocator* allocator = ZAQDefaultAllocator();
  // A value below the calls, so the height checks also catch a call that pops more than it pushed.
  lua_pushstring(L, "caller's value");
  const int top = lua_gettop(L);

  {
    Variant n(allocator), s1(allocator), s2(allocator);
    LuaAPI::LuaFunction call(L, "Three", allocator);
    EXPECT_EQ(0, call("->nss", &n, &s1, &s2));
    EXPECT_EQ(Variant::kNumber, n.kind());
    EXPECT_EQ(1.0, boost::any_cast<double>(n.value()));
    EXPECT_EQ("a", std::string(s1.AsString().c_str()));
    EXPECT_EQ("2", std::string(s2.AsString().c_str()));  // a number read as text
    EXPECT_EQ(top, lua_gettop(L));
  }
  {
    LuaAPI::LuaFunction call(L, "Count", allocator);
    EXPECT_EQ(0, call("->"));  // two results asked for, none read
    // The function ran once, although none of its results was read.
    EXPECT_EQ("1", Eval(L, "counted"));
    Variant second(allocator);
    // Two returns 10 and 20; the * drops the 10 and the n stores 20 in the only pointer given.
    EXPECT_EQ(0, LuaAPI::LuaFunction(L, "Two", allocator)("->*n", &second));
    EXPECT_EQ(20.0, boost::any_cast<double>(second.value()));
    // Starts with 1.5 to show that a nil result empties the Variant instead of leaving the old
    // value, and is not reported as a mismatch.
    Variant empty(1.5, allocator);
    EXPECT_EQ(0, LuaAPI::LuaFunction(L, "Nil", allocator)("->n", &empty));
    EXPECT_EQ(Variant::kEmpty, empty.kind());
    Variant s("x", allocator), number(2.0, allocator), result(allocator);
    EXPECT_EQ(0, LuaAPI::LuaFunction(L, "Concat", allocator)("sn->b", &s, &number, &result));
    EXPECT_EQ(Variant::kBoolean, result.kind());
    EXPECT_TRUE(boost::any_cast<bool>(result.value()));
    EXPECT_EQ(top, lua_gettop(L));
  }

  struct Case {
    const char* function;
    const char* signature;
    Variant argument;
    int code;
  };
  // An unknown letter is reported by its side of the arrow: "a" as an argument gives 3, as a
  // result 2. Code 4 means the function ran but returned another type: for "b->n", Flag hands back
  // true where a number is wanted. "s->b" shows that text is not taken as a boolean.
  const std::vector<Case> cases = {
      {"Flag", nullptr, Variant(allocator), 1},
      {"Flag", "n->b", Variant("text", allocator), 3},
      {"Flag", "b->n", Variant(true, allocator), 4},
      {"Flag", "s->b", Variant("s", allocator), 4},
      {"Flag", "a", Variant(true, allocator), 3},
      {"Flag", "b->a", Variant(true, allocator), 2},
      {"Fails", "b", Variant(true, allocator), 6},
      {"Flag", "b->b", Variant(true, allocator), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signature != nullptr ? c.signature : "(null)");
    LuaAPI::LuaFunction call(L, c.function, allocator);
    Variant argument = c.argument;
    Variant out(allocator);
    EXPECT_EQ(c.code, call(c.signature, &argument, &out));
    // Holds for the failing codes too, including 6, where the Lua function raised an error.
    EXPECT_EQ(top, lua_gettop(L));
  }
  lua_settop(L, 0);
}

// The constructor reports null arguments by throwing an Err value and its other failures as
// std::runtime_error, whereas the call operator catches the exception and returns a code.
TEST_F(CallTest, LuaAPIConstructionAndMissingFunction) {
  const ZAQAllocator* allocator = ZAQDefaultAllocator();
  // Each lambda has its own type; wrapping them in std::function lets them share one list.
  for (auto make : {std::function<void()>([&] { LuaAPI::LuaFunction(nullptr, "Echo", allocator); }),
                    std::function<void()>([&] { LuaAPI::LuaFunction(L, nullptr, allocator); }),
                    std::function<void()>([&] { LuaAPI::LuaFunction(L, "Echo", nullptr); })}) {
    try {
      make();
      ADD_FAILURE() << "constructed";
    } catch (LuaAPI::Err e) {
      EXPECT_EQ(LuaAPI::kInvalidArgument, e);
    }
  }
  struct Failure {
    const char* name;
    const char* prologue;
    const char* text;
  };
  // Echo exists, so the last two failures come from the prologue alone: the first text does not
  // compile, the second compiles and then raises an error.
  for (const Failure& f : {Failure{"Missing", nullptr, "Unknown lua function"},
                           Failure{"Echo", "this is not lua", "Failed to load prologue"},
                           Failure{"Echo", "error('x')", "Failed to execute prologue: pcall returned error status"}}) {
    try {
      LuaAPI::LuaFunction call(L, f.name, allocator, f.prologue);
      ADD_FAILURE() << f.text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(f.text, e.what());
    }
    // A throwing constructor must restore the stack itself, since no object exists whose
    // destructor could do it.
    EXPECT_EQ(0, lua_gettop(L));
  }

  ASSERT_EQ("", RunLua(L, "function Vanishing() end"));
  LuaAPI::LuaFunction call(L, "Vanishing", allocator);
  // The function is removed after construction has succeeded, which shows that the name is looked
  // up again at the call.
  ASSERT_EQ("", RunLua(L, "Vanishing = nil"));
  LogCapture capture;
  EXPECT_EQ(LuaAPI::kStdException, call("->"));
  EXPECT_TRUE(Logged(capture, u"LuaAPI::LuaFunction::operator (): Exception caught: Unknown lua function"));
}

// Steps a Lua iterator from C++. The prologue stores the iterator in a global, each call of that
// global yields one pair, and the epilogue clears the global when the call object is destroyed.
TEST_F(CallTest, LuaAPIDkimIteration) {
  const ZAQAllocator* allocator = ZAQDefaultAllocator();
  const char* prologue = "next_dkim_info = GetDkimAuthResults()\n";
  const char* epilogue = "next_dkim_info = nil\n";
  struct Case {
    const char* rules;
    std::vector<std::string> expected;
  };
  // In the first case i runs 1, 2, 3: the first two calls give a pair, and list[3] is nil, so the
  // third returns nothing. The second case ends at its first call.
  for (const Case& c : {Case{"local list = {{1, 'pass'}, {2, 'fail'}}\n"
                             "function GetDkimAuthResults() local i = 0 return function() i = i + 1 "
                             "if list[i] then return list[i][1], list[i][2] end end end",
                             {"1:pass", "2:fail"}},
                        Case{"function GetDkimAuthResults() return function() return nil end end", {}}}) {
    ASSERT_EQ("", RunLua(L, c.rules));
    std::vector<std::string> seen;
    {
      // The name exists only once the prologue has run. The enclosing block ends the object's
      // life, and so runs the epilogue, before the global is checked below.
      LuaAPI::LuaFunction call(L, "next_dkim_info", allocator, prologue, epilogue);
      for (;;) {
        Variant n(allocator), s(allocator);
        ASSERT_EQ(0, call("->ns", &n, &s));
        // The end of the list is not an error: the call still returns 0, and the missing results
        // arrive as empty Variants.
        if (n.kind() != Variant::kNumber || s.kind() != Variant::kString) break;
        seen.push_back(std::to_string(static_cast<int>(boost::any_cast<double>(n.value()))) + ":" +
                       s.AsString().c_str());
      }
    }
    EXPECT_EQ(c.expected, seen);
    EXPECT_EQ("nil", Eval(L, "next_dkim_info"));
    EXPECT_EQ(0, lua_gettop(L));
  }
}

TEST(LuaAPIVariant, KindsCopiesAndTexts) {
  Variant text("abc");
  Variant copy = text;
  EXPECT_EQ(Variant::kString, copy.kind());
  EXPECT_STREQ("abc", copy.AsString().c_str());
  // AsString converts nothing: an empty, boolean or number Variant throws. The number read as text
  // in the signature test was already converted when its result was stored under s.
  for (const Variant& v : {Variant(), Variant(true), Variant(2.0)}) {
    try {
      (void)v.AsString();
      ADD_FAILURE() << "kind " << v.kind();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ("type mismatch", e.what());
    }
  }
  const std::vector<std::pair<int, const char*>> texts = {
      {1, "Invalid argument"}, {2, "Unsupported type"}, {3, "Mismatch of type of input argument"},
      {4, "Mismatch of type of output argument"}, {5, "Std exception caught"},
      {6, "pcall returnend error status"}, {7, "Unknown error occured"}};
  // The texts are compared letter for letter, so any change of spelling shows here.
  for (const auto& [code, text] : texts) EXPECT_STREQ(text, LuaAPI::ErrText(code));
  // Success has no text: the answer is a null pointer, not an empty string, so it must be checked
  // before printing.
  EXPECT_EQ(nullptr, LuaAPI::ErrText(0));
}

}  // namespace
