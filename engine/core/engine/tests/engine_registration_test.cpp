// The engine classes are registered in full at the first check of a session and refreshed at
// every later one: whatever the rules change, delete or replace of them during one check is
// the registered one again at the next, while what the rules add of their own stays. And a
// host allocator that fails at any one request of a check gives a code, never a crash, a
// leak or a broken session.
#include <gtest/gtest.h>

#include <iterator>
#include <ostream>
#include <string>

#include "engine_fixture.h"
#include "failing_allocator.h"

namespace {

using namespace engine_test;

// Each case: a statement the rules run in the first check, and an expression that must be
// true in the second. `saved` holds what the first check saw before it changed anything.
struct Tamper {
  const char* name;
  const char* change;
  const char* expect;
};

const Tamper kTampers[] = {
    {"method replaced in a class table",
     "rawset(InterpreterAPI, 'GetRate', function() return 99 end)",
     "rawequal(InterpreterAPI.GetRate, saved.GetRate) and InterpreterAPI.GetRate(ctx) == 0"},
    {"method deleted from a class table", "rawset(InterpreterAPI, 'SetRate', nil)",
     "rawequal(rawget(InterpreterAPI, 'SetRate'), saved.SetRate)"},
    {"member added to a class table", "rawset(ZAQHeaders, 'Injected', 1)",
     "rawget(ZAQHeaders, 'Injected') == nil"},
    {"class constant replaced", "rawset(InterpreterAPI, 'MSG_PARTS_ITERATOR_TYPE_RAW', 9)",
     "InterpreterAPI.MSG_PARTS_ITERATOR_TYPE_RAW == 1"},
    {"global class deleted", "InterpreterAPI = nil", "rawequal(InterpreterAPI, saved.api)"},
    {"global class replaced", "ContentEntityIterator = {}",
     "rawequal(ContentEntityIterator, saved.iterator)"},
    {"module class deleted", "mime.Archive = nil", "rawequal(mime.Archive, saved.archive)"},
    {"nested class replaced", "rawset(MimeEntity, 'ReceivedIterator', 5)",
     "type(MimeEntity.ReceivedIterator) == 'table'"},
    {"mime function replaced", "mime.attachments = function() return function() return 'forged' end end",
     "(mime.attachments(ctx))(ctx) ~= 'forged'"},
    {"mime function deleted", "mime.files = nil", "type(mime.files) == 'function'"},
    {"root constant changed", "MAX_HASHES = 5", "MAX_HASHES == 100"},
    {"root constant of another type", "SPF_RESULT_PASS = 'x'", "SPF_RESULT_PASS == 2"},
    {"module constant changed", "uspoofing.CHECK_ASCII = 0", "uspoofing.CHECK_ASCII == 268435456"},
    {"module constant deleted", "Features.CommentType = nil", "Features.CommentType == 1"},
    {"message module constant changed", "Dkim.DKIM_MAX_ERROR = -1",
     "Dkim.DKIM_MAX_ERROR == saved.dkim_max"},
    {"message module method replaced", "rawset(Dkim.ISignature, 'GetDomain', print)",
     "rawequal(Dkim.ISignature.GetDomain, saved.GetDomain)"},
    {"own member of a module", "mime.rule_value = 7", "mime.rule_value == 7"},
    {"method assigned in a class table", "pcall(function() saved.api.GetRate = print end)",
     "rawequal(InterpreterAPI.GetRate, saved.GetRate)"},
    {"array entry put into a class table", "table.insert(ZAQHeaders, 5)",
     "rawget(ZAQHeaders, 1) == nil and next(ZAQHeaders) ~= 1"},
    {"members still listed", "rawset(saved.api, 'GetRate', nil)",
     "(function() for k, v in pairs(InterpreterAPI) do if k == 'GetRate' then "
     "return rawequal(v, saved.GetRate) end end end)()"},
};

std::string TamperProgram() {
  std::string changes, checks;
  for (const Tamper& t : kTampers) {
    changes += "  " + std::string(t.change) + "\n";
    checks += "  if not (" + std::string(t.expect) + ") then broken = broken .. '" + t.name + ";' end\n";
  }
  return R"(
function PreprocessDNS(ctx) end
message_number = 0
function Interpret(ctx)
  message_number = message_number + 1
  if message_number == 1 then
    saved = {GetRate = InterpreterAPI.GetRate, SetRate = InterpreterAPI.SetRate,
             api = InterpreterAPI, iterator = ContentEntityIterator, archive = mime.Archive,
             dkim_max = Dkim.DKIM_MAX_ERROR, GetDomain = Dkim.ISignature.GetDomain}
)" + changes + R"(
    return
  end
  broken = ''
)" + checks + R"(
  ctx:GetHeaders(0):AddHeader('X-Quorvane-Info', 'broken: ' .. broken)
  ctx:SetRate(10)
  ctx:SetRegister(16, 6)
end
)";
}

class EngineRegistration : public EngineFixture {};

TEST_F(EngineRegistration, WhatTheRulesChangeIsTheRegisteredOneAtTheNextCheck) {
  OpenSession(TamperProgram());
  const std::string message = "Subject: s\r\n\r\nbody\r\n";
  ASSERT_EQ(Stream(message, 65536), 0u);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(Stream(message, 65536), 0u);
    EXPECT_EQ(Lines(), std::vector<std::string>{"broken: "}) << "check " << round + 2;
    EXPECT_EQ(Result()->rate, 10);
  }
}

// Every function the rules reach that writes raw into a table they hand in, each alone in a
// check, into every kind of class table: the engine's at the root, in a module, nested in a
// class, and a message module's. Whatever it wrote is gone at the next check.
TEST_F(EngineRegistration, RawWritesIntoClassTablesAreGoneAtTheNextCheck) {
  const char* const kWriters[] = {
      "rawset(t, 'injected', 1)",
      "table.insert(t, 5)",
      "table.insert(t, 1, 5)",
      "rex_pcre.flags(t)",
  };
  std::string writers;
  for (const char* writer : kWriters) writers += "  function(t) " + std::string(writer) + " end,\n";
  OpenSession(R"(
function PreprocessDNS(ctx) end
writers = {
)" + writers + R"(}
tables = {'InterpreterAPI', 'mime.Archive', 'MimeEntity.ReceivedIterator', 'Dkim.ISignature'}
function Table(name) return loadstring('return ' .. name)() end
message_number = 0
function Interpret(ctx)
  message_number = message_number + 1
  local writer = writers[math.floor((message_number + 1) / 2)]
  local broken = ''
  for _, name in ipairs(tables) do
    -- A class table lists what was written into it before its members.
    local t = Table(name)
    first_member = first_member or {}
    first_member[name] = first_member[name] or next(t)
    if message_number % 2 == 1 then
      writer(t)
      if next(t) == first_member[name] then broken = broken .. 'not written ' .. name .. ';' end
    elseif next(t) ~= first_member[name] then
      broken = broken .. name .. ';'
    end
  end
  ctx:GetHeaders(0):AddHeader('X-Quorvane-Info', 'broken: ' .. broken)
  ctx:SetRegister(16, 6)
end
)");
  const std::string message = "Subject: s\r\n\r\nbody\r\n";
  for (size_t check = 1; check <= 2 * std::size(kWriters); ++check) {
    ASSERT_EQ(Stream(message, 65536), 0u);
    EXPECT_EQ(Lines(), std::vector<std::string>{"broken: "})
        << kWriters[(check - 1) / 2] << ", check " << check;
  }
}

// A module table the rules replace gets the whole registration again, in the rules' table as
// at the first check.
TEST_F(EngineRegistration, ReplacedModuleTableIsRegisteredAgain) {
  OpenSession(R"(
function PreprocessDNS(ctx) end
message_number = 0
function Interpret(ctx)
  message_number = message_number + 1
  if message_number == 1 then
    Features = {own = 1}
    uspoofing = nil
    return
  end
  local ok = Features.own == 1 and Features.CommentType == 1 and
      type(Features.IHtmlFeaturesReader) == 'table' and uspoofing.CHECK_ASCII == 268435456 and
      type(uspoofing.Checker) == 'table'
  ctx:SetRegister(16, ok and 6 or 1)
end
)");
  const std::string message = "Subject: s\r\n\r\nbody\r\n";
  ASSERT_EQ(Stream(message, 65536), 0u);
  ASSERT_EQ(Stream(message, 65536), 0u);
  EXPECT_EQ(Result()->status, 0);
}

// Every request of the first check (the full registration) and of a later one (the refresh)
// failed in turn: each check ends with a code, the next one gives the verdict again, and the
// session gives back every block.
TEST_F(EngineRegistration, HostAllocatorFailingAtEveryRequestOfACheck) {
  ASSERT_EQ(Load(WriteBase(R"(
function PreprocessDNS(ctx) end
function Interpret(ctx)
  local text = ''
  for part in mime.attachments(ctx) do text = text .. tostring(part) end
  ctx:GetHeaders(0):AddHeader('X-Quorvane-Info', 'seen ' .. #text)
  ctx:SetRate(10)
  ctx:SetRegister(16, 6)
end
)")), 0u);
  std::vector<fs::path> messages = SampleMessages();
  ASSERT_FALSE(messages.empty());
  const std::string message = Slurp(messages.front());

  for (int which : {1, 2}) {
    SCOPED_TRACE(which == 1 ? "first check" : "later check");
    uint64_t requests = 0;
    uint64_t coded = 0;
    for (uint64_t n = 1;; ++n) {
      FailingAllocator allocator;
      ZAQCheckCallbacks callbacks{};
      callbacks.allocator = allocator.record();
      ASSERT_EQ(engine_->SessionCreate(&cell_, &callbacks, &session_), 0u);
      if (which == 2) {
        EXPECT_EQ(Stream(message, 4096), 0u);
      }
      const uint64_t before = allocator.requests();
      allocator.FailNth(n);
      const uint32_t code = Stream(message, 4096);
      const bool failed = allocator.failures() != 0;
      allocator.Disarm();
      if (!failed) {
        EXPECT_EQ(code, 0u);
        requests = allocator.requests() - before;
      } else if (code != 0) {
        ++coded;
      }
      EXPECT_EQ(Stream(message, 4096), 0u) << "after failing request " << n;
      EXPECT_EQ(Result()->status, 0) << "after failing request " << n;
      EXPECT_EQ(engine_->SessionDestroy(session_), 0u);
      session_ = nullptr;
      EXPECT_EQ(allocator.live_blocks(), 0u) << "request " << n;
      EXPECT_EQ(allocator.foreign_frees(), 0u) << "request " << n;
      if (!failed || HasFailure()) break;
    }
    EXPECT_GT(requests, 0u);
    EXPECT_GT(coded, 0u);
  }
}

// An engine object the rules give a peer table answers from it, as tolua++ has it, and the
// next check's objects of the same classes answer with the engine's own methods again.
struct PeerTamper {
  const char* name;
  const char* change;
  const char* seen;  // true in the check that made the change
};

void PrintTo(const PeerTamper& tamper, std::ostream* out) { *out << tamper.name; }

const PeerTamper kPeerTampers[] = {
    {"ContextPeerFromSetpeer", "tolua.setpeer(ctx, {GetRate = function() return 99 end})",
     "ctx:GetRate() == 99"},
    {"ContextMethodStoredOnTheObject", "ctx.GetRate = function() return 99 end", "ctx:GetRate() == 99"},
    {"ContextMethodHiddenByAStoredFalse", "ctx.SetRate = false", "ctx.SetRate == false"},
    {"HeadersPeerFromSetpeer",
     "tolua.setpeer(ctx:GetHeaders(0), {AddHeader = function() return 'forged' end})",
     "ctx:GetHeaders(0):AddHeader('X-Quorvane-Info', 'first') == 'forged'"},
};

class EnginePeers : public EngineFixture, public ::testing::WithParamInterface<PeerTamper> {};

TEST_P(EnginePeers, APeerOfOneCheckIsNotTheNextChecksObject) {
  const PeerTamper& tamper = GetParam();
  OpenSession(std::string(R"(
function PreprocessDNS(ctx) end
message_number = 0
function Interpret(ctx)
  message_number = message_number + 1
  if message_number == 1 then
    -- Looked up once before the change, so that the change meets the plain lookup.
    ctx:GetHeaders(0):SetIteratorStart()
    assert(ctx:GetRate() == 0)
    )") + tamper.change + R"(
    if not ()" + tamper.seen + R"() then error('the peer was not read') end
    return
  end
  local ok = ctx:GetRate() == 0 and type(ctx.SetRate) == 'function' and tolua.getpeer(ctx) == nil and
      ctx:GetHeaders(0):AddHeader('X-Quorvane-Info', 'second')
  ctx:SetRate(10)
  ctx:SetRegister(16, ok and 6 or 1)
end
)");
  const std::string message = "Subject: s\r\n\r\nbody\r\n";
  ASSERT_EQ(Stream(message, 65536), 0u);
  ASSERT_EQ(Stream(message, 65536), 0u);
  EXPECT_EQ(Result()->status, 0);
  EXPECT_EQ(Result()->rate, 10);
  EXPECT_EQ(Lines(), std::vector<std::string>{"second"});
}

INSTANTIATE_TEST_SUITE_P(Tampers, EnginePeers, ::testing::ValuesIn(kPeerTampers),
                         [](const ::testing::TestParamInfo<PeerTamper>& info) { return info.param.name; });

}  // namespace
