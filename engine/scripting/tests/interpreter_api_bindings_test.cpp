// The Lua class InterpreterAPI over the GoogleMock double: what reaches the operations, what
// the rules get back, and the argument errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/scripting/binding_support.h"
#include "engine/scripting/engine_bindings.h"
#include "lua_test_support.h"
#include "mock_interpreter_api.h"

namespace {

using namespace scripting_test;
using testing::_;
using testing::Invoke;
using testing::IsNull;
using testing::Return;
using testing::StrEq;
using testing::StrictMock;

// Every result of a call, strings quoted (NUL bytes show as \000), joined with commas.
const char* kShow =
    "function show(...)\n"
    "  local t = {}\n"
    "  for i = 1, select('#', ...) do\n"
    "    local v = select(i, ...)\n"
    "    if type(v) == 'string' then t[i] = string.format('%q', v) else t[i] = tostring(v) end\n"
    "  end\n"
    "  return table.concat(t, ',')\n"
    "end\n";

// The tests put expectations on api_, run a Lua expression on the global ctx and compare the
// results as text. This covers both directions of a binding: how Lua arguments are converted and
// how C++ results come back.
class InterpreterAPIBindings : public EngineBindingsTest {
 protected:
  void SetUp() override {
    EngineBindingsTest::SetUp();
    // The cast yields the address of the InterpreterAPI base, which is what the class name
    // promises. The address of the mock object need not be the same one in general.
    SetGlobal("ctx", static_cast<InterpreterAPI*>(&api_), "InterpreterAPI");
    // show takes its count from select('#', ...), so nil results keep their place: a null text
    // with length 42 prints as nil,42, and a call without results prints as an empty text. If the
    // helper failed to load, every later comparison would be meaningless, so setup stops here.
    ASSERT_EQ("", RunLua(L, kShow));
  }
  // The call's results as show() gives them, or "error: " and the Lua error.
  std::string Call(const std::string& call) { return Eval(L, "show(" + call + ")"); }

  // A strict mock turns a call without a matching expectation into a failure. A binding that calls
  // the wrong operation, or calls one after a failed argument check, is therefore caught without a
  // separate expectation.
  StrictMock<MockInterpreterAPI> api_;
};

using Api = StrictMock<MockInterpreterAPI>;

// One row of a table test. The expectations are stored as a function because they must be set just
// before their own call, not when the table is built.
struct Case {
  // The Lua expression, placed as it stands between the parentheses of show(). It may therefore
  // list several expressions separated by commas.
  const char* call;
  std::function<void(Api&)> expect;
  // The exact text that show() gives, with quotes around strings; an empty text means that the
  // call returned nothing.
  const char* results;
};

// The cases share one mock, so each one runs as a closed cycle of expecting, calling and
// verifying. The call is passed in as a function because Call belongs to the fixture and this
// function does not.
void RunCases(Api& api, const std::vector<Case>& cases,
              const std::function<std::string(const std::string&)>& call) {
  for (const Case& c : cases) {
    c.expect(api);
    EXPECT_EQ(c.results, call(c.call)) << c.call;
    // Verifying here reports an operation that was not reached under the case that missed it,
    // rather than at the end of the test. Clearing keeps used-up expectations from matching calls
    // of later cases, which often name the same method.
    testing::Mock::VerifyAndClearExpectations(&api);
  }
}

// An in-out length: checks what the operation finds and writes what it reports.
template <typename R>
auto WithLength(size_t expected_in, size_t out, R result) {
  // The lambda captures by value because the action runs later, when WithLength has returned and
  // its parameters are gone.
  return Invoke([=](size_t* length) {
    // A mismatch is recorded but does not stop the action, so the length is still written and the
    // result still returned for the comparison that follows.
    EXPECT_EQ(expected_in, *length);
    *length = out;
    return result;
  });
}

// This is an array and not a pointer so that sizeof can count past the NUL in the middle. It holds
// 15 bytes with the closing NUL, so sizeof minus 1 gives the 14 that the test reports; strlen
// would stop at 10.
const char kHeaderBlock[] = "Subject: a\0b\r\n";

// Covers number conversion. Texts that read as numbers are accepted, fractions are cut toward zero
// (3.9 becomes 3, -2.7 becomes -2) and -1 for an unsigned parameter becomes 4294967295. In the
// other direction, a number given for a string parameter arrives as its text, so 1.5 becomes
// "1.5".
TEST_F(InterpreterAPIBindings, AttributesRegistersAndRate) {
  // The large values show why saturation matters: 4294967297 is 2^32 + 1, and keeping its low 32
  // bits would turn it into 1. NaN has no nearest integer, and the binding maps it to 0.
  const std::vector<Case> cases = {
      {"ctx:SetAttribute('a', nil)", [](Api& a) { EXPECT_CALL(a, SetAttribute(StrEq("a"), IsNull())).WillOnce(Return(true)); }, "true"},
      {"ctx:SetAttribute(5, 1.5)", [](Api& a) { EXPECT_CALL(a, SetAttribute(StrEq("5"), StrEq("1.5"))).WillOnce(Return(false)); }, "false"},
      {"ctx:GetAttribute(5)", [](Api& a) { EXPECT_CALL(a, GetAttribute(StrEq("5"))).WillOnce(Return("five")); }, "\"five\""},
      {"ctx:GetAttribute(nil)", [](Api& a) { EXPECT_CALL(a, GetAttribute(IsNull())).WillOnce(Return(nullptr)); }, "nil"},
      {"ctx:DelAttribute('a')", [](Api& a) { EXPECT_CALL(a, DelAttribute(StrEq("a"))).WillOnce(Return(true)); }, "true"},
      {"ctx:DelAllAttributes()", [](Api& a) { EXPECT_CALL(a, DelAllAttributes()); }, ""},
      {"ctx:GetRegister('16')", [](Api& a) { EXPECT_CALL(a, GetRegister(16u)).WillOnce(Return(-5)); }, "-5"},
      {"ctx:GetRegister(-1)", [](Api& a) { EXPECT_CALL(a, GetRegister(4294967295u)).WillOnce(Return(0)); }, "0"},
      {"ctx:GetRegister(3.9)", [](Api& a) { EXPECT_CALL(a, GetRegister(3u)).WillOnce(Return(1)); }, "1"},
      {"ctx:SetRegister(17, -2.7)", [](Api& a) { EXPECT_CALL(a, SetRegister(17u, -2)).WillOnce(Return(true)); }, "true"},
      {"ctx:AddRegister(1024, '5')", [](Api& a) { EXPECT_CALL(a, AddRegister(1024u, 5)).WillOnce(Return(false)); }, "false"},
      {"ctx:GetRate()", [](Api& a) { EXPECT_CALL(a, GetRate()).WillOnce(Return(-300)); }, "-300"},
      {"ctx:SetRate(-1000)", [](Api& a) { EXPECT_CALL(a, SetRate(-1000)).WillOnce(Return(true)); }, "true"},
      // Huge numbers saturate: they never arrive as a small or negative value.
      {"ctx:AddRate(4294967297)", [](Api& a) { EXPECT_CALL(a, AddRate(INT32_MAX)).WillOnce(Return(true)); }, "true"},
      {"ctx:AddRate(math.huge)", [](Api& a) { EXPECT_CALL(a, AddRate(INT32_MAX)).WillOnce(Return(true)); }, "true"},
      {"ctx:AddRate(-math.huge)", [](Api& a) { EXPECT_CALL(a, AddRate(INT32_MIN)).WillOnce(Return(true)); }, "true"},
      {"ctx:SetRate(1e300)", [](Api& a) { EXPECT_CALL(a, SetRate(INT32_MAX)).WillOnce(Return(false)); }, "false"},
      {"ctx:SetRate(0/0)", [](Api& a) { EXPECT_CALL(a, SetRate(0)).WillOnce(Return(true)); }, "true"},
      {"ctx:SetRegister(16, 2^40)", [](Api& a) { EXPECT_CALL(a, SetRegister(16u, INT32_MAX)).WillOnce(Return(true)); }, "true"},
      {"ctx:GetRegister(2^40)", [](Api& a) { EXPECT_CALL(a, GetRegister(UINT32_MAX)).WillOnce(Return(0)); }, "0"},
  };
  RunCases(api_, cases, [this](const std::string& c) { return Call(c); });
}

// Methods with an in-out length take the starting length as an argument and return two values, the
// data and the length that the operation wrote. The length decides how much is copied to Lua:
// "Hi!" with 2 gives "Hi", and "a\0b" with 3 keeps its NUL. A null pointer gives nil, but the
// length is still returned.
TEST_F(InterpreterAPIBindings, RawTextsSizesUrlsAndParts) {
  // Static storage lets the lambdas name the array without capturing it, and its address stays the
  // same for both expectations that use it.
  static const char blob[16] = {};
  // The iterator start treats a missing flag and nil differently: no argument means true, while
  // nil means false. GetMsgSize shows the limit of Lua's numbers: SIZE_MAX is not exact as a
  // double, rounds to 2^64 and prints as 1.844674407371e+19.
  const std::vector<Case> cases = {
      {"ctx:GetPrologRAW(0)", [](Api& a) { EXPECT_CALL(a, GetPrologRAW(_)).WillOnce(WithLength(0, 3, "a\0b")); }, "\"a\\000b\",3"},
      {"ctx:GetEpilogRAW(42)", [](Api& a) { EXPECT_CALL(a, GetEpilogRAW(_)).WillOnce(WithLength(42, 42, static_cast<const char*>(nullptr))); }, "nil,42"},
      {"ctx:GetSubjectUTF8(-1)", [](Api& a) { EXPECT_CALL(a, GetSubjectUTF8(_)).WillOnce(WithLength(SIZE_MAX, 2, "Hi!")); }, "\"Hi\",2"},
      {"ctx:GetHeadersRAW('7')", [](Api& a) { EXPECT_CALL(a, GetHeadersRAW(_)).WillOnce(WithLength(7, sizeof kHeaderBlock - 1, kHeaderBlock)); }, "\"Subject: a\\000b\\r\\\n\",14"},
      {"ctx:GetMsgSize()", [](Api& a) { EXPECT_CALL(a, GetMsgSize()).WillOnce(Return(SIZE_MAX)); }, "1.844674407371e+19"},
      {"ctx:GetMsgBodySize()", [](Api& a) { EXPECT_CALL(a, GetMsgBodySize()).WillOnce(Return(1234)); }, "1234"},
      {"ctx:MsgUrlsIteratorStart()", [](Api& a) { EXPECT_CALL(a, MsgUrlsIteratorStart(true)); }, ""},
      {"ctx:MsgUrlsIteratorStart(nil)", [](Api& a) { EXPECT_CALL(a, MsgUrlsIteratorStart(false)); }, ""},
      {"ctx:MsgUrlsIteratorStart(true)", [](Api& a) { EXPECT_CALL(a, MsgUrlsIteratorStart(true)); }, ""},
      {"ctx:GetMsgUrlsCount()", [](Api& a) { EXPECT_CALL(a, GetMsgUrlsCount()).WillOnce(Return(3)); }, "3"},
      {"ctx:GetMsgUrlsCountWithoutDups()", [](Api& a) { EXPECT_CALL(a, GetMsgUrlsCountWithoutDups()).WillOnce(Return(2)); }, "2"},
      {"ctx:GetMsgUrl(0)", [](Api& a) { EXPECT_CALL(a, GetMsgUrl(_)).WillOnce(WithLength(0, 8, "http://x")); }, "\"http://x\",8"},
      {"ctx:GetMsgUrl(5)", [](Api& a) { EXPECT_CALL(a, GetMsgUrl(_)).WillOnce(WithLength(5, 0, static_cast<const char*>(nullptr))); }, "nil,0"},
      {"ctx:MsgPartsIteratorStart(ctx.MSG_PARTS_ITERATOR_TYPE_TEXT_RAW)", [](Api& a) { EXPECT_CALL(a, MsgPartsIteratorStart(2)); }, ""},
      {"ctx:GetMsgPartData(1)", [](Api& a) { EXPECT_CALL(a, GetMsgPartData(_)).WillOnce(WithLength(1, 4, "body")); }, "\"body\",4"},
      // The opaque result goes back to the operation as the same pointer.
      {"(function() local p, n = ctx:GetMsgPartCFResult(0) return type(p), n, ctx:GetCategoryIDFromMsgPartData(p, '2') end)()",
       [](Api& a) {
         // This case makes two calls in one expression, so both expectations have to be in place
         // before it runs.
         EXPECT_CALL(a, GetMsgPartCFResult(_)).WillOnce(WithLength(0, 16, static_cast<const void*>(blob)));
         // The matcher compares addresses, so a binding that passed a copy of the 16 bytes, or the
         // address of the Lua box, would fail here. The category given as the text '2' arrives as
         // the number 2.
         EXPECT_CALL(a, GetCategoryIDFromMsgPartData(blob, 2)).WillOnce(Return(77));
       }, "\"userdata\",16,77"},
      {"ctx:GetMsgPartCFResult(0)", [](Api& a) { EXPECT_CALL(a, GetMsgPartCFResult(_)).WillOnce(WithLength(0, 0, static_cast<const void*>(nullptr))); }, "nil,0"},
      {"ctx:GetCategoryIDFromMsgPartData(nil, 0)", [](Api& a) { EXPECT_CALL(a, GetCategoryIDFromMsgPartData(IsNull(), 0)).WillOnce(Return(0)); }, "0"},
  };
  RunCases(api_, cases, [this](const std::string& c) { return Call(c); });
}

// Two kinds of result are told apart. Pointers to engine objects are boxed under their class name
// and stay with the context, while results returned by value become new objects that Lua must
// free.
TEST_F(InterpreterAPIBindings, ObjectsStayTheContextsAndCopiesAreCollected) {
  // No case reads a field through these pointers; the addresses and the class names are what
  // counts. Each object has its own 64 bytes, so the six addresses differ and a mix-up would show.
  alignas(16) static char objects[6][64];
  // Going through void* lets each case cast the same storage to the class that its operation
  // returns.
  auto as = [](int i) { return static_cast<void*>(objects[i]); };
  // The class name keeps its const, as in "const mime::Attachment", so Lua can tell a read-only
  // object apart. GetHeaders is expected three times because the expression calls it once for the
  // type and twice for the comparison. The same pointer must compare equal in Lua, while two
  // ReceivedIterator copies must not.
  const std::vector<Case> cases = {
      {"tolua.type(ctx:GetMsgPartAttachment())", [&](Api& a) { EXPECT_CALL(a, GetMsgPartAttachment()).WillOnce(Return(static_cast<const mime::Attachment*>(as(0)))); }, "\"const mime::Attachment\""},
      {"ctx:GetMsgPartAttachment()", [](Api& a) { EXPECT_CALL(a, GetMsgPartAttachment()).WillOnce(Return(nullptr)); }, "nil"},
      {"tolua.type(ctx:GetHtmlFeatures())", [&](Api& a) { EXPECT_CALL(a, GetHtmlFeatures()).WillOnce(Return(static_cast<Features::IHtmlFeaturesReader*>(as(1)))); }, "\"Features::IHtmlFeaturesReader\""},
      {"tolua.type(ctx:GetCEIterator())", [&](Api& a) { EXPECT_CALL(a, GetCEIterator()).WillOnce(Return(static_cast<ContentEntityIterator*>(as(2)))); }, "\"ContentEntityIterator\""},
      {"tolua.type(ctx:GetHeaders(-1)), ctx:GetHeaders(0) == ctx:GetHeaders(0)", [&](Api& a) { EXPECT_CALL(a, GetHeaders(_)).Times(3).WillRepeatedly(Return(static_cast<ZAQHeaders*>(as(3)))); }, "\"ZAQHeaders\",true"},
      {"ctx:GetHeaders(99)", [](Api& a) { EXPECT_CALL(a, GetHeaders(99)).WillOnce(Return(nullptr)); }, "nil"},
      {"tolua.type(ctx:GetEnvelope())", [&](Api& a) { EXPECT_CALL(a, GetEnvelope()).WillOnce(Return(static_cast<const ZAQEnvelope*>(as(4)))); }, "\"const ZAQEnvelope\""},
      {"tolua.type(ctx:GetSpoofChecker())", [&](Api& a) { EXPECT_CALL(a, GetSpoofChecker()).WillOnce(Return(static_cast<uspoofing::Checker*>(as(5)))); }, "\"uspoofing::Checker\""},
      {"ctx:GetSpoofChecker()", [](Api& a) { EXPECT_CALL(a, GetSpoofChecker()).WillOnce(Return(nullptr)); }, "nil"},
      // Copies: each call a new object that Lua owns; the leak check sees them freed.
      {"tolua.type(ctx:GetReceivedIterator()), ctx:GetReceivedIterator() ~= ctx:GetReceivedIterator()", [](Api& a) { EXPECT_CALL(a, GetReceivedIterator()).Times(3).WillRepeatedly(Return(ReceivedIterator{nullptr, 4})); }, "\"MimeEntity::ReceivedIterator\",true"},
      {"tolua.type(ctx:KWY2GetQuery(-1))", [](Api& a) { EXPECT_CALL(a, KWY2GetQuery(4294967295u)).WillOnce(Return(query_res_t{})); }, "\"query_res_t\""},
      {"tolua.type(ctx:GetBuiltShingles())", [](Api& a) { EXPECT_CALL(a, GetBuiltShingles()).WillOnce(Return(ShinglesArr{nullptr, 0})); }, "\"ShinglesArr\""},
  };
  RunCases(api_, cases, [this](const std::string& c) { return Call(c); });
  // A full collection runs the finalizers of the copies made above. Boxes around the static
  // objects may be collected as well, and that must not free the storage they point to.
  lua_gc(L, LUA_GCCOLLECT, 0);
  // An engine object passed as userdata arrives as the object's own pointer.
  EXPECT_CALL(api_, GetEnvelope()).WillOnce(Return(static_cast<const ZAQEnvelope*>(as(4))));
  // GetEnvelope returns the same address, so this matches when the binding unwraps the box and
  // passes on the pointer inside it.
  EXPECT_CALL(api_, GetCategoryIDFromMsgPartData(as(4), 1)).WillOnce(Return(9));
  EXPECT_EQ("9", Call("ctx:GetCategoryIDFromMsgPartData(ctx:GetEnvelope(), 1)"));
  // A userdata the bindings did not make passes null, not the bytes of its box.
  auto** foreign = static_cast<void**>(lua_newuserdata(L, sizeof(void*)));
  *foreign = as(4);
  // This pops the userdata and makes it a global. Its bytes hold a valid object address, so a
  // binding that unwrapped it like one of its own boxes would pass as(4), and the null expectation
  // below would fail.
  lua_setglobal(L, "foreign");
  // At this point the userdata has no metatable at all, so nothing marks it as a box of a bound
  // class.
  EXPECT_CALL(api_, GetCategoryIDFromMsgPartData(IsNull(), 1)).WillOnce(Return(0));
  EXPECT_EQ("0", Call("ctx:GetCategoryIDFromMsgPartData(foreign, 1)"));
  lua_getglobal(L, "foreign");  // now with a metatable that tolua++ does not know
  lua_newtable(L);
  // The empty table is on top of the stack and the userdata just below it, hence the index -2. The
  // call pops the table, and the lua_pop that follows removes the userdata, which leaves the stack
  // as it was.
  lua_setmetatable(L, -2);
  lua_pop(L, 1);
  // Having a metatable must not be enough for the binding to trust the content. The category
  // changes to 2 so that this expectation cannot be confused with the earlier ones, which use 1.
  EXPECT_CALL(api_, GetCategoryIDFromMsgPartData(IsNull(), 2)).WillOnce(Return(0));
  EXPECT_EQ("0", Call("ctx:GetCategoryIDFromMsgPartData(foreign, 2)"));
}

// Records and arrays taken out of a collected copy keep the copy alive (ASan sees any use
// after free).
TEST_F(InterpreterAPIBindings, PartsOfACopyOutliveTheirReference) {
  // The braces zero the whole structure, so the three values set below cannot be matched by chance
  // from other fields, which read 0.
  query_res_t query{};
  // The three fields cover three ways of reaching into a copy: a record in an array, an array
  // inside a record, and a record nested in another. Lua uses the same zero-based indexes, so
  // arr[99] reads hashes[99].
  query.hres[0].status = 3;
  query.hset[2].hashes[99] = 77;
  query.hset[1].hh.nh = 9;
  // Return keeps its own copy of query and hands out a new one per call, so each of the three Lua
  // objects has a separate lifetime.
  EXPECT_CALL(api_, KWY2GetQuery(_)).Times(3).WillRepeatedly(Return(query));
  // The locals hold just the inner parts; nothing in the script refers to the three query objects
  // themselves. The collection runs before any field is read, and twice, because objects with
  // finalizers can need a second cycle before their memory is released.
  EXPECT_EQ("3,77,9", Call("(function()\n"
                           "local h = ctx:KWY2GetQuery(0).hres[0]\n"
                           "local arr = ctx:KWY2GetQuery(1).hset[2].hashes\n"
                           "local hh = ctx:KWY2GetQuery(2).hset[1].hh\n"
                           "collectgarbage() collectgarbage()\n"
                           "return h.status, arr[99], hh.nh end)()"));
  // The script has ended and its locals are gone, so the copies can now be collected together with
  // the parts that kept them alive.
  lua_gc(L, LUA_GCCOLLECT, 0);
}

// An in-out Boolean: checks what the operation finds and writes what it reports.
template <typename R>
auto WithFlag(bool expected_in, bool out, R result) {
  // This gives a plain lambda, which the cases wrap in Invoke themselves. It takes the flag alone,
  // so operations with further parameters need a lambda of their own.
  return [=](bool* flag) {
    // The flag is read before it is overwritten, since it carries the caller's value in and the
    // operation's value out through the same pointer.
    EXPECT_EQ(expected_in, *flag);
    *flag = out;
    return result;
  };
}

// A pointer parameter becomes one Lua argument and one extra result, placed after the operation's
// own result. For CheckRecentTerms and CallFilter a missing flag starts as false, and
// CallFilter(nil) starts as false too.
TEST_F(InterpreterAPIBindings, InOutValuesComeBackAfterTheResult) {
  // Where a mock leaves the value untouched, the input must come back: CloudGetAnswer1(7) gives
  // 59,7. Where the mock writes -42, the result is 0,-42. Returning the argument without reading
  // the variable again would pass the first case and fail the second.
  const std::vector<Case> cases = {
      {"ctx:CheckRecentTerms()", [](Api& a) { EXPECT_CALL(a, CheckRecentTerms(_)).WillOnce(Invoke(WithFlag(false, true, true))); }, "true,true"},
      {"ctx:CheckRecentTerms(true)", [](Api& a) { EXPECT_CALL(a, CheckRecentTerms(_)).WillOnce(Invoke(WithFlag(true, false, false))); }, "false,false"},
      {"ctx:CheckTermsByCategory('Recent Terms')", [](Api& a) {
         // The result and the flag are both true here, so this case shows that both arrive but not
         // their order; the cases that return 0,true and false,true pin that.
         EXPECT_CALL(a, CheckTermsByCategory(StrEq("Recent Terms"), _)).WillOnce(Invoke([](const char*, bool* f) { EXPECT_FALSE(*f); *f = true; return true; }));
       }, "true,true"},
      {"ctx:CallFilter()", [](Api& a) { EXPECT_CALL(a, CallFilter(_)).WillOnce(Invoke(WithFlag(false, true, 0))); }, "0,true"},
      {"ctx:CallFilter(nil)", [](Api& a) { EXPECT_CALL(a, CallFilter(_)).WillOnce(Invoke(WithFlag(false, false, 22))); }, "22,false"},
      {"ctx:IMQCheck('3')", [](Api& a) {
         // The flag is left out in Lua and must still reach the operation as a valid pointer to
         // false, because the mock reads it and writes to it.
         EXPECT_CALL(a, IMQCheck(3, _)).WillOnce(Invoke([](int32_t, bool* f) { EXPECT_FALSE(*f); *f = true; return false; }));
       }, "false,true"},
      {"ctx:ImqCheckCustomSignature(nil, 2, true)", [](Api& a) {
         // The mock does not write the flag, so the second true in the result is the caller's own
         // value on its way back. The nil signature arrives as a null pointer.
         EXPECT_CALL(a, ImqCheckCustomSignature(IsNull(), 2, _)).WillOnce(Invoke([](const char*, int32_t, bool* f) { EXPECT_TRUE(*f); return true; }));
       }, "true,true"},
      {"ctx:MatchAtLeastShingles(3, -1, nil)", [](Api& a) {
         // The second parameter is unsigned, so -1 arrives as 4294967295. The flag is given as nil
         // and starts as false; leaving it out altogether is an argument error for this method.
         EXPECT_CALL(a, MatchAtLeastShingles(3, 4294967295u, _)).WillOnce(Invoke([](int32_t, uint32_t, bool* f) { EXPECT_FALSE(*f); *f = true; return 0; }));
       }, "0,true"},
      {"ctx:CloudGetAnswer1(7)", [](Api& a) { EXPECT_CALL(a, CloudGetAnswer1(_)).WillOnce(Invoke([](int32_t* v) { EXPECT_EQ(7, *v); return 59; })); }, "59,7"},
      {"ctx:CloudGetAnswer1(0)", [](Api& a) { EXPECT_CALL(a, CloudGetAnswer1(_)).WillOnce(Invoke([](int32_t* v) { *v = -42; return 0; })); }, "0,-42"},
  };
  RunCases(api_, cases, [this](const std::string& c) { return Call(c); });
}

// One or two calls for each remaining operation, with values picked to show the conversion.
// KWYSpamWeight must print 4294967295 and not -1, CheckLocalBase must keep the fraction 0.25, and
// nil for a string arrives as null.
TEST_F(InterpreterAPIBindings, ChecksCloudAndBookkeeping) {
  // Left-out arguments take their defaults here: KWYMakeShinglesFromMIME() and SendToCloud() both
  // pass 0. The value 2^63 is a power of two and so exact as a double, which lets the size_t match
  // bit for bit, while -1 for a size_t becomes SIZE_MAX.
  const std::vector<Case> cases = {
      {"ctx:GetCategoryID('a/b')", [](Api& a) { EXPECT_CALL(a, GetCategoryID(StrEq("a/b"))).WillOnce(Return(12)); }, "12"},
      {"ctx:GetMD5OfWorkedTermsByCategory(nil)", [](Api& a) { EXPECT_CALL(a, GetMD5OfWorkedTermsByCategory(IsNull())).WillOnce(Return("abc")); }, "\"abc\""},
      {"ctx:GetMD5OfRecentSamples()", [](Api& a) { EXPECT_CALL(a, GetMD5OfRecentSamples()).WillOnce(Return(nullptr)); }, "nil"},
      {"ctx:CallDNSChecker()", [](Api& a) { EXPECT_CALL(a, CallDNSChecker()).WillOnce(Return(0)); }, "0"},
      {"ctx:CallIMQ()", [](Api& a) { EXPECT_CALL(a, CallIMQ()).WillOnce(Return(5)); }, "5"},
      {"ctx:IsIPLocalOrZero()", [](Api& a) { EXPECT_CALL(a, IsIPLocalOrZero()).WillOnce(Return(true)); }, "true"},
      {"ctx:CallKWY()", [](Api& a) { EXPECT_CALL(a, CallKWY()).WillOnce(Return(0)); }, "0"},
      {"ctx:KWYSendNotify(1, -1)", [](Api& a) { EXPECT_CALL(a, KWYSendNotify(1u, -1)).WillOnce(Return(true)); }, "true"},
      {"ctx:KWYMatch(2)", [](Api& a) { EXPECT_CALL(a, KWYMatch(2u)).WillOnce(Return(false)); }, "false"},
      {"ctx:KWYSpamWeight()", [](Api& a) { EXPECT_CALL(a, KWYSpamWeight()).WillOnce(Return(4294967295u)); }, "4294967295"},
      {"ctx:KWYPrepareChecksums()", [](Api& a) { EXPECT_CALL(a, KWYPrepareChecksums()).WillOnce(Return(3)); }, "3"},
      {"ctx:SetKwy1Enabled(nil)", [](Api& a) { EXPECT_CALL(a, SetKwy1Enabled(false)).WillOnce(Return(0)); }, "0"},
      {"ctx:SetKwy2Enabled(true)", [](Api& a) { EXPECT_CALL(a, SetKwy2Enabled(true)).WillOnce(Return(0)); }, "0"},
      {"ctx:KWYMakeShinglesFromMIME()", [](Api& a) { EXPECT_CALL(a, KWYMakeShinglesFromMIME(0u)).WillOnce(Return(0)); }, "0"},
      {"ctx:KWYMakeShinglesFromMIME(5)", [](Api& a) { EXPECT_CALL(a, KWYMakeShinglesFromMIME(5u)).WillOnce(Return(1)); }, "1"},
      {"ctx:KWYShortShinglesDistanceForResponse(1, 2^63)", [](Api& a) { EXPECT_CALL(a, KWYShortShinglesDistanceForResponse(1u, size_t{1} << 63)).WillOnce(Return(7)); }, "7"},
      {"ctx:KWYIndexInDBForResponse(-1, 1)", [](Api& a) { EXPECT_CALL(a, KWYIndexInDBForResponse(SIZE_MAX, 1u)).WillOnce(Return(-1)); }, "-1"},
      {"ctx:KWY2ProtocolVersion()", [](Api& a) { EXPECT_CALL(a, KWY2ProtocolVersion()).WillOnce(Return(2u)); }, "2"},
      {"ctx:CheckQuarantineCRC(4294967295)", [](Api& a) { EXPECT_CALL(a, CheckQuarantineCRC(4294967295u)).WillOnce(Return(0)); }, "0"},
      {"ctx:DNSChecker_IsMailFromRoutable()", [](Api& a) { EXPECT_CALL(a, DNSChecker_IsMailFromRoutable()).WillOnce(Return(true)); }, "true"},
      {"ctx:DNSChecker_IPFromNotInDNS()", [](Api& a) { EXPECT_CALL(a, DNSChecker_IPFromNotInDNS()).WillOnce(Return(false)); }, "false"},
      {"ctx:DNSChecker_UserDNSBLResult()", [](Api& a) { EXPECT_CALL(a, DNSChecker_UserDNSBLResult()).WillOnce(Return(-1)); }, "-1"},
      {"ctx:DNSChecker_DNSBLResult('0')", [](Api& a) { EXPECT_CALL(a, DNSChecker_DNSBLResult(0)).WillOnce(Return(40)); }, "40"},
      {"ctx:DNSChecker_UserSURBLResult()", [](Api& a) { EXPECT_CALL(a, DNSChecker_UserSURBLResult()).WillOnce(Return(10)); }, "10"},
      {"ctx:DNSChecker_SURBLResult(1)", [](Api& a) { EXPECT_CALL(a, DNSChecker_SURBLResult(1)).WillOnce(Return(20)); }, "20"},
      {"ctx:DNSChecker_ZAQSURBLResult(2)", [](Api& a) { EXPECT_CALL(a, DNSChecker_ZAQSURBLResult(2)).WillOnce(Return(30)); }, "30"},
      {"ctx:DNSChecker_SPFResult()", [](Api& a) { EXPECT_CALL(a, DNSChecker_SPFResult()).WillOnce(Return(-1)); }, "-1"},
      {"ctx:ResolveSpf('1.2.3.4', nil, 'helo', 1) == SPF_RESULT_SOFTFAIL", [](Api& a) {
         // The comparison is made in Lua, so the case also needs the global constant to be
         // registered with the same value as the C++ enumerator. The nil in the middle must become
         // null without moving the arguments after it.
         EXPECT_CALL(a, ResolveSpf(StrEq("1.2.3.4"), IsNull(), StrEq("helo"), 1u)).WillOnce(Return(SPF_RESULT_SOFTFAIL));
       }, "true"},
      {"ctx:IPInUserBlackIPList()", [](Api& a) { EXPECT_CALL(a, IPInUserBlackIPList()).WillOnce(Return(true)); }, "true"},
      {"ctx:IPInUserWhiteIPList()", [](Api& a) { EXPECT_CALL(a, IPInUserWhiteIPList()).WillOnce(Return(false)); }, "false"},
      {"ctx:EmailInUserBlackEmailList('a@b')", [](Api& a) { EXPECT_CALL(a, EmailInUserBlackEmailList(StrEq("a@b"))).WillOnce(Return(true)); }, "true"},
      {"ctx:EmailInUserWhiteEmailList(nil)", [](Api& a) { EXPECT_CALL(a, EmailInUserWhiteEmailList(IsNull())).WillOnce(Return(false)); }, "false"},
      {"ctx:UserBlackPhrasesFoundInTextRate()", [](Api& a) { EXPECT_CALL(a, UserBlackPhrasesFoundInTextRate()).WillOnce(Return(100)); }, "100"},
      {"ctx:UserBlackPhrasesFoundInText()", [](Api& a) { EXPECT_CALL(a, UserBlackPhrasesFoundInText()).WillOnce(Return(true)); }, "true"},
      {"ctx:UserWhitePhrasesFoundInTextRate()", [](Api& a) { EXPECT_CALL(a, UserWhitePhrasesFoundInTextRate()).WillOnce(Return(0)); }, "0"},
      {"ctx:UserWhitePhrasesFoundInText()", [](Api& a) { EXPECT_CALL(a, UserWhitePhrasesFoundInText()).WillOnce(Return(false)); }, "false"},
      {"ctx:CloudSetRequestString('k', 1.5)", [](Api& a) { EXPECT_CALL(a, CloudSetRequestString(StrEq("k"), StrEq("1.5"))).WillOnce(Return(0)); }, "0"},
      {"ctx:SendToCloud()", [](Api& a) { EXPECT_CALL(a, SendToCloud(0u)).WillOnce(Return(0)); }, "0"},
      {"ctx:SendToCloud(30)", [](Api& a) { EXPECT_CALL(a, SendToCloud(30u)).WillOnce(Return(59)); }, "59"},
      {"ctx:CloudGetAnswerString('k')", [](Api& a) { EXPECT_CALL(a, CloudGetAnswerString(StrEq("k"))).WillOnce(Return("v")); }, "\"v\""},
      {"ctx:CloudGetKWY2Result()", [](Api& a) { EXPECT_CALL(a, CloudGetKWY2Result()).WillOnce(Return(0)); }, "0"},
      {"ctx:CloudSendNotify(1, 2, -3)", [](Api& a) { EXPECT_CALL(a, CloudSendNotify(1u, 2u, -3)).WillOnce(Return(0)); }, "0"},
      {"ctx:CloudSetNotifyString('k', nil)", [](Api& a) { EXPECT_CALL(a, CloudSetNotifyString(StrEq("k"), IsNull())).WillOnce(Return(1)); }, "1"},
      {"ctx:Logger(3, 'hi')", [](Api& a) { EXPECT_CALL(a, Logger(3u, StrEq("hi"))); }, ""},
      {"ctx:AddExecutedRule('R1', 10)", [](Api& a) { EXPECT_CALL(a, AddExecutedRule(StrEq("R1"), 10)).WillOnce(Return(0)); }, "0"},
      {"ctx:AddExecutedRule('R2', '11')", [](Api& a) { EXPECT_CALL(a, AddExecutedRule(StrEq("R2"), 11)).WillOnce(Return(0)); }, "0"},
      {"ctx:GetDNSBLResultCount()", [](Api& a) { EXPECT_CALL(a, GetDNSBLResultCount()).WillOnce(Return(1)); }, "1"},
      {"ctx:GetDNSBLResult(0)", [](Api& a) { EXPECT_CALL(a, GetDNSBLResult(0)).WillOnce(Return("zone:hit")); }, "\"zone:hit\""},
      {"ctx:GetDNSErrorsCount()", [](Api& a) { EXPECT_CALL(a, GetDNSErrorsCount()).WillOnce(Return(0)); }, "0"},
      {"ctx:GetDNSError(1)", [](Api& a) { EXPECT_CALL(a, GetDNSError(1)).WillOnce(Return(nullptr)); }, "nil"},
      {"ctx:CheckLocalBase()", [](Api& a) { EXPECT_CALL(a, CheckLocalBase()).WillOnce(Return(0.25)); }, "0.25"},
      {"ctx:InitVondrelRules()", [](Api& a) { EXPECT_CALL(a, InitVondrelRules()).WillOnce(Return(0)); }, "0"},
      {"ctx:SaveDocumentStatistics('s=1')", [](Api& a) { EXPECT_CALL(a, SaveDocumentStatistics(StrEq("s=1"))).WillOnce(Return(0)); }, "0"},
  };
  RunCases(api_, cases, [this](const std::string& c) { return Call(c); });
}

// No failing check reaches the operation: the double is strict.
TEST_F(InterpreterAPIBindings, ArgumentErrors) {
  // The fixture's own address is boxed under another class's name. The object is not an envelope,
  // so the box may be used just where the class check refuses it, as in the GetRate case below.
  tolua_pushusertype(L, this, "const ZAQEnvelope");
  lua_setglobal(L, "envelope");
  struct Error {
    const char* call;
    const char* text;
  };
  // Positions count the receiver as #1, so the first written argument of a colon call is #2. nil
  // is refused for a number, as GetRegister(nil) shows, and an optional argument is still checked
  // when it is given: MsgUrlsIteratorStart(1) fails because 1 is not a boolean. A nil receiver
  // passes the class check and meets the 'self' check instead.
  const std::vector<Error> cases = {
      {"ctx:GetRate(1)", "error in function 'GetRate'.\n     argument #2 is 'number'; '[no object]' expected.\n"},
      {"ctx:GetRegister()", "error in function 'GetRegister'.\n     argument #2 is '[no object]'; 'number' expected.\n"},
      {"ctx:GetRegister(nil)", "error in function 'GetRegister'.\n     argument #2 is 'nil'; 'number' expected.\n"},
      {"ctx:GetRegister('x')", "error in function 'GetRegister'.\n     argument #2 is 'string'; 'number' expected.\n"},
      {"ctx:SetAttribute('a')", "error in function 'SetAttribute'.\n     argument #3 is '[no object]'; 'string' expected.\n"},
      {"ctx:GetAttribute({})", "error in function 'GetAttribute'.\n     argument #2 is 'table'; 'string' expected.\n"},
      {"ctx:GetMsgUrl()", "error in function 'GetMsgUrl'.\n     argument #2 is '[no object]'; 'number' expected.\n"},
      {"ctx:MsgUrlsIteratorStart(1)", "error in function 'MsgUrlsIteratorStart'.\n     argument #2 is 'number'; 'boolean' expected.\n"},
      {"ctx:CheckRecentTerms(true, 1)", "error in function 'CheckRecentTerms'.\n     argument #3 is 'number'; '[no object]' expected.\n"},
      {"ctx:SetKwy2Enabled()", "error in function 'SetKwy2Enabled'.\n     argument #2 is '[no object]'; 'boolean' expected.\n"},
      {"ctx:SetKwy1Enabled(1)", "error in function 'SetKwy1Enabled'.\n     argument #2 is 'number'; 'boolean' expected.\n"},
      {"ctx:MatchAtLeastShingles(1, 2)", "error in function 'MatchAtLeastShingles'.\n     argument #4 is '[no object]'; 'boolean' expected.\n"},
      {"ctx:CloudGetAnswer1()", "error in function 'CloudGetAnswer1'.\n     argument #2 is '[no object]'; 'number' expected.\n"},
      {"ctx:ImqCheckCustomSignature('sig')", "error in function 'ImqCheckCustomSignature'.\n     argument #3 is '[no object]'; 'number' expected.\n"},
      {"ctx:GetCategoryIDFromMsgPartData()", "error in function 'GetCategoryIDFromMsgPartData'.\n     argument #2 is '[no object]'; 'userdata' expected.\n"},
      {"ctx:GetCategoryIDFromMsgPartData(0, 0)", "error in function 'GetCategoryIDFromMsgPartData'.\n     argument #2 is 'number'; 'userdata' expected.\n"},
      {"ctx:KWYMakeShinglesFromMIME('x')", "error in function 'KWYMakeShinglesFromMIME'.\n     argument #2 is 'string'; 'number' expected.\n"},
      {"ctx:ResolveSpf('a', 'b', 'c')", "error in function 'ResolveSpf'.\n     argument #5 is '[no object]'; 'number' expected.\n"},
      // A dot call, a foreign object and the class table as the receiver.
      {"ctx.SetAttribute('a', 'b')", "error in function 'SetAttribute'.\n     argument #1 is 'string'; 'InterpreterAPI' expected.\n"},
      {"ctx.GetRate()", "error in function 'GetRate'.\n     argument #1 is '[no object]'; 'InterpreterAPI' expected.\n"},
      {"ctx.GetRate(envelope)", "error in function 'GetRate'.\n     argument #1 is 'const ZAQEnvelope'; 'InterpreterAPI' expected.\n"},
      {"ctx.GetRate(InterpreterAPI)", "error in function 'GetRate'.\n     argument #1 is 'class InterpreterAPI'; 'InterpreterAPI' expected.\n"},
      {"InterpreterAPI.GetRate(nil)", "invalid 'self' in function 'GetRate'"},
      {"InterpreterAPI.GetSpoofChecker(nil)", "invalid 'self' in function 'GetSpoofChecker'"},
      {"InterpreterAPI.Logger(nil, 1, 'x')", "invalid 'self' in function 'Logger'"},
  };
  for (const Error& c : cases) {
    // The whole text is compared, including the position eval:1: in front of the message, so extra
    // words or a different error level would fail. Call adds the leading "error: ".
    EXPECT_EQ(std::string("error: eval:1: ") + c.text, Call(c.call)) << c.call;
  }
}

// An exception from an operation must not escape through the Lua interpreter; the binding turns it
// into a Lua error that keeps the cause in its text.
TEST_F(InterpreterAPIBindings, EngineExceptionsBecomeLuaErrorsAfterTheHandler) {
  // For this code the text names the class and method, the exception type and the symbolic name of
  // the error.
  EXPECT_CALL(api_, GetRate()).WillOnce(testing::Throw(ZAQErrorException(22)));
  EXPECT_EQ("error: eval:1: InterpreterAPI::GetRate: ZAQErrorException: ZAQ_ERROR_KWY", Call("ctx:GetRate()"));
  // Code 36 is reported differently: the text is the bare word timeout, without method or
  // exception type, so anything that compares the message depends on that exact form.
  EXPECT_CALL(api_, CallDNSChecker()).WillOnce(testing::Throw(ZAQErrorException(36)));
  EXPECT_EQ("error: eval:1: timeout", Call("ctx:CallDNSChecker()"));
  // Other exceptions are reported under their base, std::exception, followed by what(), so the
  // text does not mention runtime_error.
  EXPECT_CALL(api_, GetAttribute(_)).WillOnce(testing::Throw(std::runtime_error("broke")));
  EXPECT_EQ("error: eval:1: InterpreterAPI::GetAttribute: std::exception: broke", Call("ctx:GetAttribute('a')"));
}

// The list and the count work together. Looking up each name finds a method that is missing or
// misspelled, and the count finds one that was registered but is not listed here.
TEST_F(InterpreterAPIBindings, ClassHoldsTheMethodsAndConstants) {
  const char* const names[] = {
      "SetAttribute", "GetAttribute", "DelAttribute", "DelAllAttributes", "GetRegister", "SetRegister",
      "AddRegister", "GetRate", "SetRate", "AddRate", "GetPrologRAW", "GetEpilogRAW", "GetSubjectUTF8",
      "GetHeadersRAW", "GetMsgSize", "GetMsgBodySize", "MsgUrlsIteratorStart", "GetMsgUrlsCount",
      "GetMsgUrlsCountWithoutDups", "GetMsgUrl", "MsgPartsIteratorStart", "GetMsgPartData",
      "GetMsgPartCFResult", "GetMsgPartAttachment", "GetHtmlFeatures", "GetCEIterator", "GetCategoryID",
      "GetCategoryIDFromMsgPartData", "CheckRecentTerms", "CheckTermsByCategory",
      "GetMD5OfWorkedTermsByCategory", "GetMD5OfRecentSamples", "GetHeaders", "GetReceivedIterator",
      "CallDNSChecker", "CallFilter", "CallIMQ", "IMQCheck", "ImqCheckCustomSignature", "IsIPLocalOrZero",
      "CallKWY", "KWYSendNotify", "KWYMatch", "KWYSpamWeight", "KWYPrepareChecksums", "SetKwy1Enabled",
      "SetKwy2Enabled", "GetEnvelope", "KWY2GetQuery", "KWYMakeShinglesFromMIME", "GetBuiltShingles",
      "KWYShortShinglesDistanceForResponse", "KWYIndexInDBForResponse", "KWY2ProtocolVersion",
      "CheckQuarantineCRC", "DNSChecker_IsMailFromRoutable", "DNSChecker_IPFromNotInDNS",
      "DNSChecker_UserDNSBLResult", "DNSChecker_DNSBLResult", "DNSChecker_UserSURBLResult",
      "DNSChecker_SURBLResult", "DNSChecker_ZAQSURBLResult", "DNSChecker_SPFResult", "ResolveSpf",
      "IPInUserBlackIPList", "IPInUserWhiteIPList", "EmailInUserBlackEmailList",
      "EmailInUserWhiteEmailList", "UserBlackPhrasesFoundInTextRate", "UserBlackPhrasesFoundInText",
      "UserWhitePhrasesFoundInTextRate", "UserWhitePhrasesFoundInText", "CloudSetRequestString",
      "SendToCloud", "CloudGetAnswer1", "CloudGetAnswerString", "CloudGetKWY2Result", "CloudSendNotify",
      "CloudSetNotifyString", "Logger", "AddExecutedRule", "GetDNSBLResultCount", "GetDNSBLResult",
      "GetDNSErrorsCount", "GetDNSError", "CheckLocalBase", "InitVondrelRules", "MatchAtLeastShingles",
      "SaveDocumentStatistics", "GetSpoofChecker",
  };
  // This ties the list to the count expected below at compile time. When a method is added or
  // removed, the list, this number and the "90" in the Lua check have to change together.
  static_assert(sizeof names / sizeof names[0] == 90);
  for (const char* name : names) {
    EXPECT_EQ("function", Eval(L, std::string("type(InterpreterAPI.") + name + ")")) << name;
  }
  // Keys that begin with an underscore or a dot are skipped, since metamethods such as __index
  // live in the same table and are not operations that a rule calls.
  EXPECT_EQ("90", Eval(L, "(function() local n = 0 for k, v in pairs(InterpreterAPI) do "
                          "if type(v) == 'function' and not k:find('^[_.]') then n = n + 1 end end return n end)()"));
  // The constant is read through the object, which shows that a lookup on ctx falls back to its
  // class.
  EXPECT_EQ("4", Eval(L, "ctx.MSG_PARTS_ITERATOR_TYPE_CF_RESULT"));
  // One constant is read from the class table and three through the object, so both routes are
  // covered. Together with the 4 above, the five iterator types take the values 1 to 5.
  EXPECT_EQ("1 2 3 5", Eval(L, "InterpreterAPI.MSG_PARTS_ITERATOR_TYPE_RAW .. ' ' .. "
                               "ctx.MSG_PARTS_ITERATOR_TYPE_TEXT_RAW .. ' ' .. "
                               "ctx.MSG_PARTS_ITERATOR_TYPE_TEXT_CF_UTF8 .. ' ' .. "
                               "ctx.MSG_PARTS_ITERATOR_TYPE_ATTACHMENT"));
  // The SPF results are globals and not members of the class, so rules write the name without a
  // prefix.
  EXPECT_EQ("4", Eval(L, "SPF_RESULT_SOFTFAIL"));

  // The next check registers again on the same state: the object keeps working.
  ASSERT_EQ(0u, zaq_lua::OpenProtected(L, tolua_engine_open, "tolua_engine_open"));
  // ctx was boxed before the second registration, so this call shows that an older object still
  // finds its methods afterwards.
  EXPECT_CALL(api_, GetRate()).WillOnce(Return(12));
  EXPECT_EQ("12", Call("ctx:GetRate()"));
}

// The embedded iterator of module mime runs on the context's methods.
TEST_F(InterpreterAPIBindings, AttachmentsIteratorWalksTheParts) {
  // The two rows supply two different non-null addresses; the loop checks the class name and reads
  // nothing through them.
  alignas(16) static char parts[2][32];
  // While this object lives, the expectations below must be met in the order in which they are
  // written, so fetching a part before the iterator has been started fails the test.
  testing::InSequence in_order;
  // The value 5 is MSG_PARTS_ITERATOR_TYPE_ATTACHMENT, so the Lua iterator has to choose the
  // attachment walk by itself.
  EXPECT_CALL(api_, MsgPartsIteratorStart(5));
  // Three calls are expected for two parts: the null pointer becomes nil, which ends a generic for
  // loop in Lua. A fourth call, made after the end was reported, would fail.
  EXPECT_CALL(api_, GetMsgPartAttachment())
      .WillOnce(Return(reinterpret_cast<const mime::Attachment*>(parts[0])))
      .WillOnce(Return(reinterpret_cast<const mime::Attachment*>(parts[1])))
      .WillOnce(Return(nullptr));
  // The assert checks the class name on each pass, and the count of 2 shows that the final nil did
  // not run the loop body.
  EXPECT_EQ("2", Eval(L, "(function() local n = 0 for a in mime.attachments(ctx) do "
                         "assert(tolua.type(a) == 'const mime::Attachment') n = n + 1 end return n end)()"));
}

}  // namespace
