// The whole road of a message: the engine loaded through the loader with its plug-ins, a rule
// database written from Lua sources, sessions, streamed checks and the two result records.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "engine_fixture.h"
#include "engine/core/database/rule_database_writer.h"
#include "engine_test_paths.h"
#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "host/loader/loader_context.h"
#include "tests/doubles/plugins/double_paths.h"
#include "zaq/engine_interface.h"

namespace {

using namespace engine_test;

// Decides from what the engine reads; the status register comes from option 1 so that the
// tests can walk the table.
const char kRulesChunk[] = R"(
function PreprocessDNS(ctx) end

local function option(id)
  for _, o in ipairs(Options) do
    if o.opt_id == id then return o.opt_value end
  end
end

function Interpret(ctx)
  local subject = ctx:GetSubjectUTF8(0) or ""
  local rate = string.len(subject) + math.floor(ctx:GetMsgSize() / 100)
  ctx:SetRate(rate)
  ctx:SetRegister(16, option(1) or 6)
  ctx:SetRegister(17, rate > 50 and 1 or 0)
  ctx:SetRegister(18, 42)
  ctx:SetRegister(98, 7)
  ctx:AddExecutedRule("SUBJECT_LENGTH", string.len(subject))
  ctx:SetAttribute("CATEGORY", "sample")
  local h = ctx:GetHeaders(0)
  h:AddHeader("X-Quorvane-Info", "subject " .. subject)
  h:AddHeader("X-Quorvane-Rate", tostring(rate))
  h:AddHeader("Received-By-Rules", "no line for this one")
  if Mode == "fail" then error("rule failure") end
  if Mode == "loop" then while true do end end
  if Mode == "lines" then
    h:AddHeader("X-Quorvane-Long", string.rep("x", 981))
    h:AddHeader("X-Quorvane-Longer", string.rep("x", 980))
    h:AddHeader("X-Quorvane-Via", "Method: fast")
    ctx:SetAttribute("options_result", "5 7 ")
  end
end
)";

// Declaring the two shortcuts below hides the base class overloads of the same names, so the using
// lines bring those back. Tests can then call either the form without arguments, which takes
// kRulesChunk, or the fixture's forms with their own rules.
class EngineRoad : public EngineFixture {
 protected:
  using EngineFixture::OpenSession;
  using EngineFixture::WriteBase;
  // The call inside has an argument, so overload resolution picks the fixture's version and this
  // does not recurse. The same holds for WriteBase below.
  void OpenSession() { OpenSession(kRulesChunk); }
  std::string WriteBase() { return WriteBase(kRulesChunk); }
};

// Kept as an array, not a pointer, so that sizeof gives its length for direct Check calls. The
// subject has 11 characters and the whole message is under 100 bytes, so with kRulesChunk the size
// adds nothing to the rate and register 17 stays 0.
const char kSmallMessage[] =
    "From: a@example.test\r\nTo: b@example.test\r\nSubject: hello there\r\n\r\nbody\r\n";

// The run with the smallest chunk sets the expected lines and rate of a sample, and the larger
// chunks must reproduce them. A parser that loses state at a chunk border would show up as a
// difference between the runs.
TEST_F(EngineRoad, RealMessagesGetTheSameVerdictWhateverTheChunking) {
  OpenSession();
  std::vector<fs::path> messages = SampleMessages();
  ASSERT_FALSE(messages.empty());
  for (const fs::path& path : messages) {
    std::string message = Slurp(path);
    if (message.empty()) continue;
    std::vector<std::string> first_lines;
    int32_t first_rate = 0;
    // One byte at a time puts a chunk border inside every line end and boundary, seven bytes puts
    // borders at shifting offsets, and 65536 passes a message of up to 64 KB in one piece.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{65536}}) {
      SCOPED_TRACE(path.string() + " in chunks of " + std::to_string(chunk));
      ASSERT_EQ(Stream(message, chunk), 0u);
      // Starts at 1 so that the expected 0 can only come from the call. The complete message has
      // been streamed, so the session must not ask for more.
      uint32_t needed = 1;
      ASSERT_EQ(engine_->IsCheckNextNeeded(session_, &needed), 0u);
      EXPECT_EQ(needed, 0u);
      ZAQCheckResult* r = Result();
      EXPECT_EQ(r->status, 0);
      EXPECT_STREQ(r->method, "none");
      ZAQSrvCheckResult* srv = nullptr;
      ASSERT_EQ(engine_->GetSrvResult(session_, &srv), 0u);
      // These fields follow the rules' own writes: 42 was put in register 18, 7 in register 98,
      // and the text is the CATEGORY attribute. They change together with kRulesChunk.
      EXPECT_EQ(srv->category, 42);
      EXPECT_EQ(srv->register98, 7);
      EXPECT_STREQ(srv->category_text, "sample");
      ASSERT_EQ(srv->executed_rule_count, 1u);
      EXPECT_STREQ(srv->executed_rules[0].rule_id, "SUBJECT_LENGTH");
      EXPECT_NE(srv->lua, nullptr);
      // Empty lines mark the first chunk size of this sample. The Info and Rate headers give the
      // two expected lines.
      if (first_lines.empty()) {
        first_lines = Lines();
        first_rate = r->rate;
        EXPECT_EQ(first_lines.size(), 2u);  // the header without the prefix takes no line
      } else {
        EXPECT_EQ(Lines(), first_lines);
        EXPECT_EQ(r->rate, first_rate);
      }
    }
  }
}

// Rules that report every marker word they can read: in the texts of the parts and in the
// header blocks of all content entities.
const char kSeeingRulesChunk[] = R"(
function PreprocessDNS(ctx) end
function Interpret(ctx)
  local seen = {}
  local function look(text)
    for word in string.gmatch(text or "", "HIDDEN%-%u+") do seen[word] = true end
  end
  ctx:MsgPartsIteratorStart(ctx.MSG_PARTS_ITERATOR_TYPE_TEXT_RAW)
  while true do
    local text = ctx:GetMsgPartData(0)
    if text == nil then break end
    look(text)
  end
  local entities = ctx:GetCEIterator()
  while entities do
    local e = entities:GetNext()
    if e == nil then break end
    look(e:get_original_headers_str(0))
  end
  local words = {}
  for word in pairs(seen) do words[#words + 1] = word end
  table.sort(words)
  ctx:SetRegister(16, #words > 0 and 1 or 6)
  ctx:GetHeaders(0):AddHeader("X-Quorvane-Seen", "seen " .. table.concat(words, " "))
end
)";

// Replaces every occurrence. The search resumes after the inserted text, so a replacement may
// contain the text it replaces, as with HIDDEN-TEXT below, without looping. An empty search text
// would match for ever, so it must not be passed.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The size is reserved first because the callers build very large texts: the biggest asks for 60
// << 14 = 983,040 copies of a 77-byte line, which would otherwise be copied again at each growth.
std::string Repeated(const std::string& text, size_t n) {
  std::string out;
  out.reserve(text.size() * n);
  for (size_t i = 0; i < n; ++i) out += text;
  return out;
}

// The invoice sample changed the way spammers change mail: each variant still shows a reader
// the text and the executable (both marked), and the rules must see them too.
TEST_F(EngineRoad, HostileVariantsOfASampleGetAVerdictAndHideNothingFromTheRules) {
  // These rules set register 16 to 1 when they find at least one marker and to 6 otherwise, so the
  // status alone tells whether anything was seen, and the Seen header tells which words.
  OpenSession(kSeeingRulesChunk);
  std::string base = Slurp(fs::path(ZAQ_TEST_SAMPLES_DIR) / "own-invoice-exe.eml");
  ASSERT_FALSE(base.empty());
  // One marker goes into the body text and one into the attachment's file name, so the rules have
  // to reach both the text parts and the part headers. Replaced does nothing when its search text
  // is absent, so a sample without these phrases would fail already in the unchanged case.
  base = Replaced(base, "Dear customer,", "Dear customer, HIDDEN-TEXT");
  base = Replaced(base, "invoice_2026.pdf.exe", "HIDDEN-FILE.pdf.exe");
  // Must equal the boundary the sample itself uses, and the sample must have bare line feeds,
  // since the delimiter line is searched for with one. The two position checks below stop the test
  // if either no longer fits.
  const std::string boundary = "=-=-=b7";
  const std::string first = "--" + boundary + "\n";
  const size_t first_at = base.find(first);
  ASSERT_NE(std::string::npos, first_at);
  // The closing delimiter has two more dashes where an opening one has its line feed, so this
  // search and the one above find different lines.
  const size_t close_at = base.find("--" + boundary + "--");
  ASSERT_NE(std::string::npos, close_at);
  // Inserts ahead of the first delimiter line. Text that itself starts with a delimiter opens new
  // parts there, and the original parts follow unchanged.
  auto before_first_part = [&](const std::string& inserted) {
    return base.substr(0, first_at) + inserted + base.substr(first_at);
  };
  // Inserts ahead of the closing delimiter, so the addition becomes the last parts of the same
  // multipart and the marked parts still come before it.
  auto before_close = [&](const std::string& part) {
    return base.substr(0, close_at) + part + base.substr(close_at);
  };
  // The result begins with its own delimiter line and ends with a line feed, so several can be
  // joined and inserted at once, as filter_names does. The base64 text is taken as given and must
  // already be encoded.
  auto attachment = [&](const std::string& name, const std::string& base64) {
    return first + "Content-Type: application/octet-stream; name=\"" + name +
           "\"\nContent-Transfer-Encoding: base64\n\n" + base64 + "\n";
  };
  // A tar.bz2 of 64 MB of zeros, and the signatures of every libarchive filter.
  const std::string bomb =
      "QlpoOTFBWSZTWfp0TnsFfj/bgMyAQAFVgACAYgCeUAAIIABwUAGI000aCKU9U08k0bUeh6pmxSKAKqiSACAqqJtn"
      "e142vYAQFVRICOd5GYExoXhk0I4MeJg4r5nnrusd16r2KgCqon8xQVkmU1mVC883AKKCwADBAAAIIAAwzAUpppAk"
      "JsKBITxdyRThQkGHjU8A";
  const std::string filter_names =
      attachment("a.lrz", "TFJaSQAGAAAAAAAAAAAAAQEBAQEBAQE=") +
      attachment("a.grz", "R1JaaXBJSQACBDopAQEBAQEB") +
      attachment("a.lzo", "iUxaTwANChoKEDAgoAlAAQUBAQEB") + attachment("a.bz2", "QlpoOTFBWSZTWQEBAQE=") +
      attachment("a.xz", "/Td6WFoAAQEBAQE=") + attachment("a.zst", "KLUv/QEBAQE=");
  // Each step adds three bytes until 4,194,304 is reached, which takes 1,398,102 copies. The case
  // that uses it wraps them all in one more pair of parentheses.
  std::string received;
  for (size_t i = 0; received.size() < (4u << 20); ++i) received += "(x)";

  // A variant must always show the two planted markers; also_seen names a third one that the
  // variant itself adds, and stays null where there is none.
  struct Case {
    const char* name;
    std::string message;
    const char* also_seen = nullptr;
  } cases[] = {
      {"the sample", base},
      {"duplicate boundary line", before_first_part(first)},
      {"10,001 empty parts", before_first_part(Repeated(first + "\n", 10001))},
      {"a 60 MB body", before_close(attachment("big.bin", Repeated(std::string(76, 'A') + "\n", 60u << 14)))},
      {"bogus uuencode starts before a real block",
       Replaced(base, "HIDDEN-TEXT", "HIDDEN-TEXT\n" + Repeated("begin 644 a\n", 6) + std::string(64 << 10, 'x') +
                                          "\n\nbegin 644 hidden.txt\n/2$E$1$5.+555(&9I;&4*\n`\nend\n"),
       "HIDDEN-UU"},
      {"empty Content-Type", Replaced(base, "Content-Type: text/plain; charset=\"us-ascii\"", "Content-Type:")},
      {"invalid Content-Type", Replaced(base, "Content-Type: text/plain; charset=\"us-ascii\"",
                                        "Content-Type: \"text/plain\"")},
      {"4 MB of nested Received comments",
       "Received: from a.example (" + received + ") by b.example; date\n" + base},
      {"a 200-character boundary", Replaced(base, boundary, std::string(200, 'q'))},
      {"user information in a URL",
       Replaced(base, "HIDDEN-TEXT", "HIDDEN-TEXT https://paypal.com;@HIDDEN-HOST.example/"),
       "HIDDEN-HOST"},
      {"archives with every filter signature", before_close(filter_names)},
      {"a small highly compressed archive", before_close(attachment("zeros.tar.bz2", bomb))},
  };
  // All variants go through one session, so each message is also checked on top of whatever the
  // one before it left behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Stream(c.message, 65536), 0u);
    // Register 16 set to 1 maps to status 5, as StatusRegisterMapsToTheVerdict shows.
    EXPECT_EQ(Result()->status, 5) << "spam: the rules saw a marker";
    std::string seen;
    for (const std::string& line : Lines()) {
      // Searched for inside the line because a result line can carry the rest of its header name
      // in front of the value. With no such line the text stays empty and the marker checks below
      // fail.
      if (line.find("seen ") != std::string::npos) seen = line;
    }
    EXPECT_NE(std::string::npos, seen.find("HIDDEN-TEXT")) << seen;
    EXPECT_NE(std::string::npos, seen.find("HIDDEN-FILE")) << seen;
    if (c.also_seen != nullptr) {
      EXPECT_NE(std::string::npos, seen.find(c.also_seen)) << seen;
    }
  }
}

// Option 1 carries the wanted register value into the rules, which copy it to register 16. Mass
// mail matters for value 7 alone in this table: it gives 0 without it and 6 with it. The values
// outside 1 to 7, here 0 and 8, give -10.
TEST_F(EngineRoad, StatusRegisterMapsToTheVerdict) {
  OpenSession();
  struct Case {
    int32_t register16;
    bool mass_mail;
    int32_t status;
  } cases[] = {{1, false, 5}, {2, false, 4}, {3, false, 1}, {4, false, 2}, {5, false, 3},
               {6, false, 0}, {7, false, 0}, {7, true, 6},  {8, false, -10}, {0, false, -10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.register16);
    // Set for every row, including to false, so that the one row with mass mail cannot influence
    // the row after it.
    ASSERT_EQ(engine_->UseMassMail(session_, c.mass_mail), 0u);
    // The options record points at this pair instead of holding it, so the pair has to live until
    // Stream returns.
    ZAQFilterCheckOption pair{1, c.register16};
    ZAQFilterCheckOptions options{&pair, 1};
    ASSERT_EQ(Stream(kSmallMessage, 65536, &options), 0u);
    EXPECT_EQ(Result()->status, c.status);
  }
}

TEST_F(EngineRoad, ResultLinesMethodAndOptionResults) {
  // Mode is a global that the chunk reads when Interpret runs, so it can be set in front of the
  // unchanged rules text.
  std::string rules = std::string("Mode = \"lines\"\n") + kRulesChunk;
  OpenSession(rules);
  ASSERT_EQ(Stream(kSmallMessage, 65536), 0u);
  ZAQCheckResult* r = Result();
  // The method is taken from the Via header whose value begins with "Method: ". That header still
  // yields its own result line, checked below.
  EXPECT_STREQ(r->method, "fast");
  std::vector<std::string> lines = Lines();
  // Five prefixed headers are added and four survive. "X-Quorvane-Long: " is 17 bytes, and with
  // 981 it makes 998; "X-Quorvane-Longer: " is 19, and with 980 it makes 999, so that one is
  // dropped.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "subject hello there"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Via: Method: fast"), lines.end());
  // A header of 998 bytes on its line is kept whole; one byte more and it is refused.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Long: " + std::string(981, 'x')), lines.end());
  // The numbers come from the options_result attribute, "5 7 ". The space at its end must not
  // produce a third entry.
  ASSERT_EQ(r->option_result_count, 2u);
  EXPECT_EQ(r->option_results[0], 5u);
  EXPECT_EQ(r->option_results[1], 7u);
}

TEST_F(EngineRoad, FailingRulesEndWithLuaErrorAndKeepTheServiceResult) {
  // The original function is saved in a local before the global is redefined; calling Interpret by
  // name inside the wrapper would recurse. The wrapper runs the normal rules first and raises the
  // error after them, so the failure comes when registers and headers are already filled.
  std::string rules = std::string(kRulesChunk) + "\nlocal good = Interpret\n"
                      "function Interpret(ctx) good(ctx) if ctx:GetSubjectUTF8(0) == \"bad\" then "
                      "error(\"rule failure\") end end\n";
  OpenSession(rules);
  ASSERT_EQ(Stream(kSmallMessage, 65536), 0u);
  std::string bad = "Subject: bad\r\n\r\nbody\r\n";
  // A rule error is returned by the check as 29, while the result record can still be fetched and
  // shows status -1.
  EXPECT_EQ(Stream(bad, 65536), 29u);
  uint32_t needed = 0;
  ASSERT_EQ(engine_->IsCheckNextNeeded(session_, &needed), 0u);
  // After a failed check the session answers 1 here, unlike after a finished good message, where
  // it answers 0. The variable starts at 0 so that the 1 has to come from the call.
  EXPECT_EQ(needed, 1u);
  EXPECT_EQ(Result()->status, -1);
  EXPECT_TRUE(Logged("Session::PerformCheck. Error while calling lua"));
  // The service result of the last good message stays.
  ZAQSrvCheckResult* srv = nullptr;
  ASSERT_EQ(engine_->GetSrvResult(session_, &srv), 0u);
  EXPECT_EQ(srv->category, 42);
  EXPECT_STREQ(srv->category_text, "sample");
  // The same session checks the next message.
  ASSERT_EQ(Stream(kSmallMessage, 65536), 0u);
  EXPECT_EQ(Result()->status, 0);
}

// The session keeps the memory of a message's context and content model for the next one:
// whatever state a hostile message left (streamed half-way and dropped, a rule failure in the
// middle of the run, thousands of parts and attributes), the next message is seen exactly as
// by a new session.
TEST_F(EngineRoad, AMessageAfterAnAbandonedOrFailedOneIsSeenAsInANewSession) {
  // The rules first write down everything they can see in one line and only then spoil it:
  // attributes added, changed and removed, then, for the subject "boom", an error. Reading after
  // the changes would hide what the previous message left. Each attribute passes through tostring
  // so that a missing one becomes "nil", since table.concat fails on a nil value.
  OpenSession(R"(
function PreprocessDNS(ctx) end
function Interpret(ctx)
  local parts = 0
  local entities = ctx:GetCEIterator()
  while entities do
    local e = entities:GetNext()
    if e == nil then break end
    parts = parts + 1
  end
  local h = ctx:GetHeaders(0)
  h:AddHeader("X-Quorvane-Seen", table.concat({ctx:GetSubjectUTF8(0) or "-", parts,
      tostring(ctx:GetAttribute("att_number")), tostring(ctx:GetAttribute("left_over")),
      tostring(ctx:GetAttribute("INTERNAL_ATTRIBUTE_1")),
      tostring(ctx:GetMsgSize()), tostring(ctx:GetMsgUrlsCount()),
      tostring(ctx:GetAttribute("helo_name")), tostring(ctx:GetAttribute("client_address")),
      tostring(ctx:GetAttribute("rcpts_to")), tostring(ctx:GetAttribute("system_name")),
      tostring(ctx:GetAttribute("os")), tostring(ctx:GetAttribute("ZAQ_VERSION"))}, ";"))
  for i = 1, 2000 do ctx:SetAttribute("left_over" .. i, string.rep("v", i % 50)) end
  ctx:SetAttribute("left_over", "yes")
  ctx:SetAttribute("helo_name", "changed by the rules")
  ctx:DelAttribute("rcpts_to")
  ctx:SetAttribute("os", "changed by the rules")
  ctx:DelAttribute("ZAQ_VERSION")
  ctx:SetRate(7)
  ctx:SetRegister(16, 6)
  if ctx:GetSubjectUTF8(0) == "boom" then error("rule failure") end
end
)");
  const std::string clean =
      "From: a@example.test\r\nSubject: clean\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nsee http://one.example/ and http://two.example/\r\n"
      "--b\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\n\r\nxx\r\n--b--\r\n";
  // The envelope of every message but those of the cases that change it; its texts are
  // arrays that a case may rewrite in place, as a host reusing its buffers does.
  char helo[] = "mx.example.test";
  char recipient[] = "to@example.test";
  const char* recipients[] = {recipient};
  envelope_.helo_name = helo;
  envelope_.recipients = recipients;
  envelope_.recipients_count = 1;
  envelope_.client_address = {192, 0, 2, 1, 0};
  ASSERT_EQ(Stream(clean, 65536), 0u);
  // Taken from the first message of a new session, so it is the reference that every later clean
  // message has to equal.
  const std::vector<std::string> fresh = Lines();
  ASSERT_FALSE(fresh.empty());
  // Three thousand parts, each with its own name and URL, and no closing delimiter. At about 220
  // KB it is longer than either chunk size used with it below.
  std::string many = "Subject: many\r\nContent-Type: multipart/mixed; boundary=q\r\n\r\n";
  for (int i = 0; i < 3000; ++i) {
    many += "--q\r\nContent-Type: text/plain; name=\"n" + std::to_string(i) + ".txt\"\r\n\r\nhttp://u" +
            std::to_string(i) + ".example/\r\n";
  }
  const std::string boom = "Subject: boom\r\nContent-Type: multipart/mixed; boundary=z\r\n\r\n--z\r\n"
                           "Content-Type: text/html\r\n\r\n<a href=http://x.example/>x</a>\r\n";
  // These rules set register 16 themselves, so the option does not change the status. It would
  // show as 3 instead of the usual value of INTERNAL_ATTRIBUTE_1 if it stayed behind for the clean
  // message.
  ZAQFilterCheckOption pair{1, 3};
  ZAQFilterCheckOptions own_options{&pair, 1};
  struct Case {
    const char* name;
    std::string before;
    size_t chunk;  // the before message stops after its first chunk when it has more
    uint32_t code;
    const ZAQFilterCheckOptions* options = nullptr;  // of the before message
    const ZAQFilterCheckOptions* recheck = nullptr;  // the before message rechecked with these
    // The before message's envelope: another helo text, written over the usual one in place
    // or given in another array, and another client address; the before message sees them.
    const char* helo = nullptr;
    bool in_place = false;
    ZAQIPAddress client{192, 0, 2, 1, 0};
    const char* seen = nullptr;
  } cases[] = {
      {"a message dropped after its first chunk", many, 4096, 0},
      {"rules failing in the middle of the run", boom, 65536, 29},
      {"thousands of parts and attributes", many, 65536, 0},
      {"a header block never ended", std::string(50000, 'h'), 65536, 0},
      {"a message checked with options of its own", clean, 65536, 0, &own_options},
      {"a message rechecked with options of its own", clean, 65536, 0, nullptr, &own_options},
      {"a message with another envelope", clean, 65536, 0, nullptr, nullptr, "other.example.test", false,
       {198, 51, 100, 9, 0}, ";other.example.test;198.51.100.9;to@example.test;"},
      {"a message whose envelope texts were rewritten in place", clean, 65536, 0, nullptr, nullptr,
       "mx.example.tesx", true, {192, 0, 2, 1, 0}, ";mx.example.tesx;192.0.2.1;"},
      {"a message with the same envelope", clean, 65536, 0, nullptr, nullptr, nullptr, false,
       {192, 0, 2, 1, 0}, ";mx.example.test;192.0.2.1;to@example.test;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string other_helo;
    if (c.helo != nullptr && c.in_place) {
      // The new text is copied over the whole array with its terminating zero, so both must have
      // the same length: 15 characters in 16 bytes.
      ASSERT_EQ(std::strlen(c.helo), std::strlen(helo));
      // The pointer in the envelope stays the same while the text behind it changes, so a session
      // that compared pointers alone would go on using the old name.
      std::memcpy(helo, c.helo, sizeof helo);
    } else if (c.helo != nullptr) {
      // Held in a string declared outside the branch, since the envelope keeps only a pointer to
      // it and the check comes later.
      other_helo = c.helo;
      envelope_.helo_name = other_helo.c_str();
    }
    envelope_.client_address = c.client;
    // True when the message does not fit in its one chunk. It is then passed with 0 as the
    // last-chunk flag and no CheckNext follows, which leaves the session in the middle of a
    // message.
    const bool dropped = c.chunk < c.before.size();
    const uint32_t code =
        dropped ? engine_->Check(&envelope_, c.before.data(), static_cast<uint32_t>(c.chunk), 0, session_,
                                 &config_, c.options, nullptr)
                : Stream(c.before, c.chunk, c.options);
    EXPECT_EQ(code, c.code);
    if (c.recheck != nullptr) {
      // Runs the rules a second time on the same message, so it is the options of this call that
      // must not reach the next one.
      EXPECT_EQ(engine_->Recheck(session_, &config_, c.recheck, nullptr), 0u);
    }
    // The searched text spans neighbouring fields of the joined line, helo name, client address
    // and recipients, so it also proves that the before message saw its own envelope and not the
    // usual one.
    if (c.seen != nullptr) {
      const std::vector<std::string> lines = Lines();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(c.seen) != std::string::npos;
      })) << ::testing::PrintToString(lines);
    }
    // The usual envelope is put back before the clean message; otherwise its line would differ
    // from the reference for a legitimate reason.
    std::memcpy(helo, "mx.example.test", sizeof helo);
    envelope_.helo_name = helo;
    envelope_.client_address = {192, 0, 2, 1, 0};
    ASSERT_EQ(Stream(clean, 65536), 0u);
    // The line holds the attributes, the counts of parts and URLs, and the size, so one comparison
    // covers all of them. Status and rate are checked apart because they are not in the line.
    EXPECT_EQ(Lines(), fresh);
    EXPECT_EQ(Result()->status, 0);
    EXPECT_EQ(Result()->rate, 7);
  }
}

// The result lines of every check are its own, whatever the check before left: many long
// lines (past what the session keeps for the next result), a few, or none.
TEST_F(EngineRoad, EachResultHasTheLinesOfItsOwnCheck) {
  // The number in the subject decides how many headers are added, so each message states its own
  // expected output. Every value ends in its index, which makes a line from another check or a
  // mixed-up one recognisable.
  OpenSession(R"(
function PreprocessDNS(ctx) end
function Interpret(ctx)
  local h = ctx:GetHeaders(0)
  local n = tonumber(string.match(ctx:GetSubjectUTF8(0) or "", "%d+") or "0")
  for i = 1, n do h:AddHeader("X-Quorvane-Line" .. i, string.rep("v", 100) .. i) end
  ctx:SetRegister(16, 6)
end
)");
  // The order alternates large and small counts, so a long result is followed by a shorter one, an
  // empty one comes after a filled one, and growth from nothing is covered as well.
  for (int count : {1, 150, 2, 0, 150, 3, 150}) {
    SCOPED_TRACE(count);
    const std::string message = "Subject: lines " + std::to_string(count) + "\r\n\r\nbody\r\n";
    ASSERT_EQ(Stream(message, 65536), 0u);
    std::vector<std::string> expected;
    for (int i = 1; i <= count; ++i) {
      expected.push_back("Line" + std::to_string(i) + ": " + std::string(100, 'v') + std::to_string(i));
    }
    // This is text order, in which "Line10" comes before "Line2", so the order in which the loop
    // built the lines would not match.
    std::sort(expected.begin(), expected.end());  // as Lines() gives them
    EXPECT_EQ(Lines(), expected);
    EXPECT_STREQ(Result()->method, "none");
  }
}

// The rules add their headers and then loop without end, so the check can return only if the
// engine interrupts them. It then gives 36, distinct from the 29 of a rule error, with the same
// status of -1.
TEST_F(EngineRoad, RulesPastTheTimeLimitEndWithTimeout) {
  std::string rules = std::string("Mode = \"loop\"\n") + kRulesChunk;
  OpenSession(rules);
  config_.check_timeout = 1;
  EXPECT_EQ(Stream(kSmallMessage, 65536), 36u);
  EXPECT_EQ(Result()->status, -1);
}

// The configuration attributes of every message are those of its own check, whatever the
// rules did to the last message's attributes (one changed, one removed, one added) and however
// the configuration changes.
TEST_F(EngineRoad, EachMessageSeesTheAttributesOfItsConfiguration) {
  // The rate packs three observations into one number: the limit, plus 100 times use_IMQ or 500
  // when it is missing, plus 10000 when left_over exists. Limit 30 with use_IMQ 1 gives 130; if
  // the rules' changes survived into the next message, it would be 7 + 500 + 10000 = 10507.
  OpenSession(R"(
function PreprocessDNS(ctx) end
function Interpret(ctx)
  local imq = ctx:GetAttribute("use_IMQ")
  local left_over = ctx:GetAttribute("left_over") and 10000 or 0
  ctx:SetRate(tonumber(ctx:GetAttribute("received_headers_limit")) + (imq and 100 * tonumber(imq) or 500) + left_over)
  ctx:SetRegister(16, 6)
  ctx:SetAttribute("received_headers_limit", "7")
  ctx:DelAttribute("use_IMQ")
  ctx:SetAttribute("left_over", "yes")
end
)");
  // The first two rows are equal, so an unchanged configuration must also undo the rules' changes.
  // Then the limit changes alone, then use_IMQ alone, and the last row returns to the start.
  const struct {
    uint32_t received_headers_limit;
    uint32_t use_IMQ;
  } configs[] = {{20, 1}, {20, 1}, {30, 1}, {30, 0}, {20, 1}};
  for (const auto& c : configs) {
    config_.received_headers_limit = c.received_headers_limit;
    config_.use_IMQ = c.use_IMQ;
    ASSERT_EQ(Stream(kSmallMessage, 65536), 0u);
    EXPECT_EQ(Result()->rate, static_cast<int32_t>(c.received_headers_limit + 100 * c.use_IMQ));
  }
}

// The option attributes of every message are those of its own options, whatever the rules did
// to the last message's and however the options change from check to check.
TEST_F(EngineRoad, EachMessageSeesTheAttributesOfItsOptions) {
  // Option 1 reaches the rules as the attribute INTERNAL_ATTRIBUTE_1. They report it as the rate,
  // with -1 standing for a missing attribute, and then overwrite and delete it, so the next check
  // has to set it again.
  OpenSession(R"(
function PreprocessDNS(ctx) end
function Interpret(ctx)
  ctx:SetRate(tonumber(ctx:GetAttribute("INTERNAL_ATTRIBUTE_1") or "-1"))
  ctx:SetRegister(16, 6)
  ctx:SetAttribute("INTERNAL_ATTRIBUTE_1", "999")
  ctx:DelAttribute("INTERNAL_ATTRIBUTE_1")
end
)");
  ASSERT_EQ(Stream(kSmallMessage, 65536), 0u);
  const int32_t defaults = Result()->rate;
  // Without options of its own a check still gets a value for the attribute, and that must differ
  // from the fallback for a missing one, or the comparisons below would prove nothing.
  EXPECT_NE(defaults, -1);
  // Contains a repeated value, a negative one and 0, which must count as a value and not as
  // absent. The fallback -1 is left out since it could not be told from a missing attribute.
  const int32_t values[] = {4, 4, 5, -1000, 0, 5};
  for (int32_t value : values) {
    SCOPED_TRACE(value);
    ZAQFilterCheckOption pair{1, value};
    ZAQFilterCheckOptions options{&pair, 1};
    ASSERT_EQ(Stream(kSmallMessage, 65536, &options), 0u);
    EXPECT_EQ(Result()->rate, value);
    // A check without options follows each one with options, to show that they hold for their own
    // check and that the defaults return.
    ASSERT_EQ(Stream(kSmallMessage, 65536), 0u);
    EXPECT_EQ(Result()->rate, defaults);
  }
}

TEST_F(EngineRoad, RecheckRunsTheRulesAgainWithNewOptions) {
  OpenSession();
  // There is no message to run the rules on yet, so the call is refused.
  EXPECT_EQ(engine_->Recheck(session_, &config_, nullptr, nullptr), 1u);
  ASSERT_EQ(Stream(kSmallMessage, 65536), 0u);
  EXPECT_EQ(Result()->status, 0);
  ZAQFilterCheckOption pair{1, 1};
  ZAQFilterCheckOptions options{&pair, 1};
  // No message bytes are passed: the rules run over the message the session still holds. Option 1
  // set to 1 turns its status from 0 to 5, and the recheck with null options below brings 0 back,
  // so a recheck does not inherit the options of the one before.
  ASSERT_EQ(engine_->Recheck(session_, &config_, &options, nullptr), 0u);
  EXPECT_EQ(Result()->status, 5);
  ASSERT_EQ(engine_->Recheck(session_, &config_, nullptr, nullptr), 0u);
  EXPECT_EQ(Result()->status, 0);
}

TEST_F(EngineRoad, CallsOutOfOrderAreRefused) {
  // Loads the base without opening a session, because creating the session is itself among the
  // calls tested here.
  ASSERT_EQ(Load(WriteBase()), 0u);
  ZAQSessionImpl* none = nullptr;
  ZAQDataBaseImpl empty{};
  EXPECT_EQ(engine_->SessionCreate(nullptr, nullptr, &none), 1u);
  EXPECT_EQ(engine_->SessionCreate(&empty, nullptr, &none), 1u);
  EXPECT_EQ(none, nullptr);
  ASSERT_EQ(engine_->SessionCreate(&cell_, nullptr, &session_), 0u);

  // Before the first check the record can be read but is empty: the method is a null pointer, not
  // the text "none" that a finished check gives.
  ZAQCheckResult* r = Result();
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->method, nullptr);
  EXPECT_EQ(r->line_count, 0u);
  // Starts as a non-null value so that the null seen afterwards proves that the refused call
  // clears the pointer.
  ZAQSrvCheckResult* srv = reinterpret_cast<ZAQSrvCheckResult*>(1);
  EXPECT_EQ(engine_->GetSrvResult(session_, &srv), 1u);
  EXPECT_EQ(srv, nullptr);
  // A further chunk needs a message begun with Check, and none has been. The three calls below
  // leave out the data, the configuration and the session in turn.
  EXPECT_EQ(engine_->CheckNext("x", 1, 1, session_), 1u);
  EXPECT_EQ(engine_->Check(nullptr, nullptr, 0, 1, session_, &config_, nullptr, nullptr), 1u);
  EXPECT_EQ(engine_->Check(nullptr, "x", 1, 1, session_, nullptr, nullptr, nullptr), 1u);
  EXPECT_EQ(engine_->Check(nullptr, "x", 1, 1, nullptr, &config_, nullptr, nullptr), 1u);

  // Both addresses given: refused.
  envelope_.client_address = {10, 0, 0, 1, 0};
  envelope_.client_address_v6.p[15] = 1;
  EXPECT_EQ(Stream(kSmallMessage, 65536), 1u);
  // Clears both addresses; otherwise the next message would be refused for the same reason.
  envelope_ = {};

  ASSERT_EQ(Stream(kSmallMessage, 65536), 0u);
  // The message is complete: no further chunk.
  EXPECT_EQ(engine_->CheckNext("x", 1, 1, session_), 1u);
  uint32_t needed = 0;
  EXPECT_EQ(engine_->IsCheckNextNeeded(nullptr, &needed), 1u);
  EXPECT_EQ(engine_->IsCheckNextNeeded(session_, nullptr), 1u);
}

// The upper limit shows at 101, which is refused. Refused calls do not use up the one setting
// allowed per check: the first valid call succeeds after two of them, the second valid one is a
// repeat, and after a message has been checked the value can be set again.
TEST_F(EngineRoad, SpamProbabilityHoldsForOneCheck) {
  OpenSession();
  const uint32_t ids[] = {3, 4};
  EXPECT_EQ(engine_->SetSpamProbability(session_, 101, ids, 2), 1u);
  EXPECT_EQ(engine_->SetSpamProbability(nullptr, 30, ids, 2), 1u);
  EXPECT_EQ(engine_->SetSpamProbability(session_, 30, ids, 2), 0u);
  EXPECT_EQ(engine_->SetSpamProbability(session_, 30, ids, 2), 1u);
  EXPECT_TRUE(Logged("SetSpamProbability: repeated call"));
  ASSERT_EQ(Stream(kSmallMessage, 65536), 0u);
  EXPECT_EQ(engine_->SetSpamProbability(session_, 30, ids, 2), 0u);
  EXPECT_EQ(engine_->UseMassMail(nullptr, true), 1u);
}

// The expected keys, zones and weights are those of the base that the fixture writes, so the two
// must be changed together.
TEST_F(EngineRoad, DatabaseQueriesAndVersionCheck) {
  ASSERT_EQ(Load(WriteBase()), 0u);
  ZAQFilterOptions options{};
  ASSERT_EQ(engine_->GetFilterOptions(&cell_, &options), 0u);
  ASSERT_EQ(options.count, 3u);
  EXPECT_STREQ(options.entries[1].key, "SpamRate");
  uint32_t count = 0;
  ASSERT_EQ(engine_->GetDNSBLCount(&cell_, &count), 0u);
  EXPECT_EQ(count, 1u);
  const char* zone = nullptr;
  uint32_t weight = 0;
  ASSERT_EQ(engine_->GetSURBL(&cell_, 0, &zone, &weight), 0u);
  EXPECT_STREQ(zone, "uri.example.test");
  EXPECT_EQ(weight, 30u);
  EXPECT_EQ(engine_->GetDNSBL(nullptr, 0, &zone, &weight), 1u);
  ZAQDataBaseInfo info{};
  EXPECT_EQ(engine_->GetDBInfo(&cell_, &info), 0u);
  EXPECT_NE(info.timestamp, 0u);
  // Starts at -1 so that the 0 expected for this address must have been written by the call.
  int reputation = -1;
  EXPECT_EQ(engine_->CheckReputation(&cell_, "10.0.0.1", 0, &reputation), 0u);
  EXPECT_EQ(reputation, 0);
  // Freeing also empties the cell. The failed load below is therefore tested on a cell known to be
  // null, and null afterwards means that nothing was left in it.
  engine_->DataBaseFree(&cell_);
  EXPECT_EQ(cell_.object, nullptr);

  // A base from another engine version does not load and leaves no database.
  std::string other = WriteBase(kRulesChunk, {5, 8, 4, 1});
  EXPECT_EQ(Load(other), 2u);
  EXPECT_EQ(cell_.object, nullptr);
  EXPECT_TRUE(Logged("Incompatible versions: database compiler version:5.8.4.1"));
  EXPECT_EQ(Load((dir_ / "missing.fs").string()), 39u);
}

// The filtration plug-in opens the session's content filter over the base: a base without
// filtration data loads, but makes no session.
TEST_F(EngineRoad, ABaseWithoutFiltrationDataMakesNoSession) {
  // Has to be set before WriteBase, which produces the base that is then loaded.
  with_filtration_data_ = false;
  ASSERT_EQ(Load(WriteBase()), 0u);
  EXPECT_EQ(engine_->SessionCreate(&cell_, nullptr, &session_), 3u);
  EXPECT_TRUE(Logged("SessionCreate: Can't open fstorage"));
  EXPECT_TRUE(Logged("filterdb_open_ro_check_fs error: fstorage_find_section error. Section id=1400030"));
}

TEST_F(EngineRoad, LibraryEntryAndVersion) {
  // The start values differ from the expected ones: build begins at 9 because 0 is expected, the
  // others at 0 because they are not. A value the call failed to write is therefore noticed.
  uint32_t major = 0, minor = 0, crfix = 0, build = 9;
  const char* date = nullptr;
  ASSERT_EQ(engine_->GetVersion(&major, &minor, &crfix, &build, &date), 0u);
  EXPECT_EQ(std::vector<uint32_t>({major, minor, crfix, build}),
            std::vector<uint32_t>({5, 8, 4, 0}));
  ASSERT_NE(date, nullptr);
  // Only the length is compared, 20 characters, since the date and time themselves depend on the
  // build.
  EXPECT_EQ(std::strlen(date), std::strlen("Jan 01 2020 12:00:00"));
  EXPECT_EQ(engine_->GetPluginsVersion(nullptr), 2u);
  // Every plug-in the engine needs is loaded with it.
  for (uint64_t id : {kInterfaceIdTxMorph, kInterfaceIdFiltration, kInterfaceIdImq,
                      kInterfaceIdHostSeek, kInterfaceIdKwy, kInterfaceIdHostSeekAsyncFactory}) {
    EXPECT_NE(FindInterface(context_.get(), id), nullptr) << id;
  }
  // The engine's own library id must give nothing here, in contrast to the plug-ins above.
  EXPECT_EQ(FindInterface(context_.get(), PluginInterfaceId(kLibraryIdEngine)), nullptr);
  // A second load registers nothing new.
  uint32_t items = context_->item_count;
  ASSERT_TRUE(context_.Load(16));
  EXPECT_EQ(context_->item_count, items);
  // Operations on a session refuse a null one.
  EXPECT_EQ(engine_->GetMIMEInfoFromLastCheck(nullptr, nullptr), 1u);
  // The user lists are.
  ZAQDNSBLListImpl_* list = engine_->DNSBLListCreate(nullptr);
  EXPECT_NE(list, nullptr);
  EXPECT_EQ(engine_->DNSBLListDestroy(list), 0u);
}

// The threads share the engine and one loaded base, while each has its own session and
// configuration. Together they make 4 x 20 = 80 checks.
TEST_F(EngineRoad, SessionsOfOneDatabaseCheckConcurrently) {
  ASSERT_EQ(Load(WriteBase()), 0u);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // Failures are counted in an atomic and asserted once in the main thread, because a fatal
    // assertion inside the lambda would leave only the lambda. A thread that gets no session
    // returns at once, having nothing to destroy.
    threads.emplace_back([&] {
      ZAQSessionImpl* session = nullptr;
      if (engine_->SessionCreate(&cell_, nullptr, &session) != 0) {
        ++failures;
        return;
      }
      ZAQCheckConfig config{};
      for (int i = 0; i < 20; ++i) {
        // The array's size includes the terminating zero, which is not part of the message. The 1
        // after the length marks this chunk as the last, so each call is a complete message.
        if (engine_->Check(nullptr, kSmallMessage, sizeof(kSmallMessage) - 1, 1, session, &config,
                           nullptr, nullptr) != 0) {
          ++failures;
        }
      }
      if (engine_->SessionDestroy(session) != 0) ++failures;
    });
  }
  // All threads must finish before the counter is read and before it goes out of scope, as they
  // hold it by reference.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
