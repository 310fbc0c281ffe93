// The sample rule program run the way a session runs it: config.lua and rules.lua loaded into
// a Lua session with the engine's classes, Interpret called over a message check context of a
// parsed message, and the verdict read back from the registers, rate and added headers.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/context/msg_check_context.h"
#include "foundation/platform/utf.h"
#include "host/loader/loader_context.h"
#include "lua_test_support.h"
#include "tests/doubles/filtration_double.h"

namespace {

using scripting_test::FakeDatabase;
using scripting_test::RunLua;

const std::string kRules = ZAQ_SAMPLE_RULES_DIR;
const std::string kMessages = ZAQ_SAMPLE_MESSAGES_DIR;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}


struct Verdict {
  int32_t status = 0;
  int32_t quarantine = 0;
  int32_t category = 0;
  int32_t rate = 0;
  std::vector<std::string> rules;  // executed, in order
  std::vector<std::pair<std::string, std::string>> headers;  // added
  std::string error;  // from Interpret

  bool Fired(const std::string& rule) const {
    return std::find(rules.begin(), rules.end(), rule) != rules.end();
  }
  std::string Header(const std::string& name) const {
    for (const auto& h : headers) {
      if (h.first == name) return h.second;
    }
    return "<absent>";
  }
};

class SampleRulesTest : public testing::Test {
 protected:
  void SetUp() override {
    host::LoaderContextSettings settings;
    settings.libraries.push_back({kLibraryIdTxMorph, ZAQToUtf16(TXMORPH_LIBRARY_PATH)});
    settings.libraries.push_back({kLibraryIdKwy, ZAQToUtf16(KWY_LIBRARY_PATH)});
    context_.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
    ASSERT_TRUE(context_.Load(kLibraryIdTxMorph));
    ASSERT_TRUE(context_.Load(kLibraryIdKwy));
    filtration_ = doubles::RegisterFiltrationDouble(context_.get());
    ASSERT_NE(nullptr, filtration_);
    doubles::ScriptPassThrough(filtration_);

    database_.Add(ReadFile(kRules + "/config.lua"));
    database_.Add(ReadFile(kRules + "/rules.lua"));
    ASSERT_EQ(0u, LuaSession::CreateLuaSession(&session_, ZAQDefaultAllocator(), &database_,
                                               nullptr, nullptr, nullptr));
    L = session_.object->state();
    ASSERT_EQ(0u, zaq_lua::OpenProtected(L, tolua_engine_open, "tolua_engine_open"));
    config_.received_headers_limit = 10;
  }
  void TearDown() override {
    checked_.reset();
    interpreter_.reset();
    if (session_.object != nullptr) {
      lua_gc(L, LUA_GCCOLLECT, 0);
      ZAQDelete(session_.allocator, session_.object);
    }
  }

  Verdict Check(const std::string& file, const std::vector<MergedOption>& options = {}) {
    return CheckMessage(ReadFile(kMessages + "/" + file), options);
  }

  Verdict CheckMessage(const std::string& message, const std::vector<MergedOption>& options = {}) {
    checked_.reset();
    interpreter_ = std::make_unique<ContentInterpreter>(nullptr, context_.get(), nullptr);
    EXPECT_EQ(0, interpreter_->put_data(reinterpret_cast<const unsigned char*>(message.data()),
                                        message.size(), true));
    MsgCheckInputs in;
    in.interpreter = interpreter_.get();
    in.config = &config_;
    in.callbacks = &callbacks_;
    in.loader_context = context_.get();
    in.lua = L;
    in.options = options.empty() ? nullptr : options.data();
    in.option_count = options.size();
    checked_ = std::make_unique<ZAQMsgCheckContext>(in);
    ZAQMsgCheckContext& c = *checked_;
    Verdict v;
    if (c.status() != 0) {
      v.error = "context status " + std::to_string(c.status());
      return v;
    }
    tolua_pushusertype(L, static_cast<InterpreterAPI*>(&c), "InterpreterAPI");
    lua_setglobal(L, "api");
    v.error = RunLua(L, "Interpret(api)");
    v.status = c.GetRegister(16);
    v.quarantine = c.GetRegister(17);
    v.category = c.GetRegister(18);
    v.rate = c.GetRate();
    for (uint32_t i = 0; i < c.executed_rules().count(); ++i) {
      v.rules.emplace_back(c.executed_rules().rules()[i].rule_id);
    }
    if (ZAQHeaders* h = c.full_headers().GetHeader(0)) {
      h->SetIteratorStart();
      const char* name = nullptr;
      const char* value = nullptr;
      while (h->GetNewHeader(&name, &value)) v.headers.emplace_back(name, value);
    }
    return v;
  }

  host::LoaderContextOwner context_;
  doubles::FiltrationDouble* filtration_ = nullptr;
  FakeDatabase database_;
  ZAQHeld<LuaSession> session_;
  lua_State* L = nullptr;
  ZAQCheckConfig config_{};
  ZAQCheckCallbacks callbacks_{};
  std::unique_ptr<ContentInterpreter> interpreter_;
  std::unique_ptr<ZAQMsgCheckContext> checked_;
};

constexpr int32_t kSpam = 1, kProbableSpam = 2, kNotSpam = 6;

struct MessageCase {
  const char* file;
  int32_t status;
  int32_t quarantine;
  std::vector<std::string> must_fire;
  std::vector<std::string> must_not_fire;
};

TEST_F(SampleRulesTest, VerdictsOfSpammyAndCleanMessages) {
  const std::vector<MessageCase> cases = {
      {"own-html-only-prize.eml", kSpam, 0,
       {"SUBJECT_ALL_CAPS", "SUBJECT_EXCLAMATIONS", "MONEY_WORDS", "URGENCY_WORDS",
        "URL_NUMERIC_HOST", "LINK_TEXT_MISMATCH", "HTML_ONLY", "MISSING_DATE",
        "MISSING_MESSAGE_ID"},
       {"GTUBE", "EXECUTABLE_ATTACHMENT"}},
      {"own-invoice-exe.eml", kSpam, 1,
       {"EXECUTABLE_ATTACHMENT", "DOUBLE_EXTENSION", "MANY_RECIPIENTS", "URGENCY_WORDS"},
       {"MISSING_DATE", "HTML_ONLY"}},
      {"spamassassin-sample-spam.eml", kSpam, 0, {"GTUBE"}, {}},
      {"own-meeting-notes.eml", kNotSpam, 0, {}, {"HTML_ONLY", "LINK_TEXT_MISMATCH", "MISSING_DATE"}},
      {"spamassassin-sample-nonspam.eml", kNotSpam, 0, {}, {"GTUBE", "MISSING_MESSAGE_ID"}},
      {"python-msg_07.eml", kNotSpam, 0, {}, {"EXECUTABLE_ATTACHMENT"}},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.file);
    Verdict v = Check(c.file);
    ASSERT_EQ("", v.error);
    EXPECT_EQ(c.status, v.status) << "rate " << v.rate;
    EXPECT_EQ(c.quarantine, v.quarantine);
    for (const std::string& rule : c.must_fire) EXPECT_TRUE(v.Fired(rule)) << rule;
    for (const std::string& rule : c.must_not_fire) EXPECT_FALSE(v.Fired(rule)) << rule;
    if (c.status == kNotSpam) {
      EXPECT_EQ(0, v.category);
      EXPECT_EQ("not spam", v.Header("X-Quorvane-Status"));
    } else {
      EXPECT_NE(0, v.category);
      EXPECT_EQ("spam", v.Header("X-Quorvane-Status"));
    }
    EXPECT_EQ("sample rules", v.Header("X-Quorvane-Method"));
    std::string listed;
    for (const std::string& rule : v.rules) listed += (listed.empty() ? "" : ", ") + rule;
    EXPECT_EQ(listed.empty() ? "none" : listed, v.Header("X-Quorvane-Rules"));
    EXPECT_NE(std::string::npos, v.Header("X-Quorvane-Info").find("rate " + std::to_string(v.rate)));
  }
}

// The HTML source is looked at in 64 KiB lower-case slices: a link is judged whole wherever
// it lies, and a "link" inside the text of an earlier one is no link of its own.
TEST_F(SampleRulesTest, LinkTextMismatchAcrossSlicesAndInsideLinks) {
  struct LinkCase {
    const char* name;
    const char* html;
    bool fires;
  };
  const std::vector<LinkCase> cases = {
      {"other host", "<A\tHREF = \"http://a.example/x\">\n http://b.example/ \n</A>", true},
      {"same host", "<a href=\"http://a.example/x\"> http://A.example/y </a>", false},
      {"text is no URL", "<a href=\"http://a.example/x\">b.example</a>", false},
      {"inside an earlier link", "<a href=\"http://a.example\"><a href=\"http://b.example\">http://c.example</a>",
       false},
      {"after an empty address", "<a href=\"\" href=\"http://a.example\">http://b.example</a>", true},
  };
  const std::string head =
      "From: a@example.org\r\nTo: b@example.org\r\nSubject: notes\r\nDate: Mon, 7 Dec 2026 10:00:00 "
      "+0000\r\nMessage-ID: <links@example.org>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/html; charset=us-ascii\r\n\r\n<html><body><p>";
  for (const LinkCase& c : cases) {
    // Links at the start, and starting on each side of the first slice's end.
    for (size_t before : {size_t{0}, size_t{65500}, size_t{65520}, size_t{65527}, size_t{65533}}) {
      SCOPED_TRACE(std::string(c.name) + ", after " + std::to_string(before) + " bytes");
      std::string filler;
      while (filler.size() < before) filler += (filler.size() % 64 == 63) ? '\n' : 'x';
      Verdict v = CheckMessage(head + filler + c.html + "</p></body></html>\r\n");
      ASSERT_EQ("", v.error);
      EXPECT_EQ(c.fires, v.Fired("LINK_TEXT_MISMATCH"));
    }
  }
}

// A URL whose host is four numbers fires, matched in the URL: the numbers must make the whole
// host, which ends at the end of the URL or at "/", "?", "#" or ":".
TEST_F(SampleRulesTest, NumericHostsAreWholeHosts) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"http://192.0.2.1/x", true},          {"http://192.0.2.1", true},
      {"https://192.0.2.1:8080/", true},     {"HTTP://192.0.2.1?q=1", true},
      {"http://192.0.2.1#top", true},        {"http://192.0.2.1.5/", false},
      {"http://192.0.2.1@example.com/", false}, {"http://192.0.2/", false},
      {"http://a192.0.2.1/", false},         {"http://192.0.2.1x/", false},
      {"http://example.com/192.0.2.1", false},
  };
  for (const auto& [url, fires] : cases) {
    SCOPED_TRACE(url);
    Verdict v = CheckMessage(std::string("From: a@example.org\r\nTo: b@example.org\r\nSubject: notes\r\n"
                                         "Date: Mon, 7 Dec 2026 10:00:00 +0000\r\nMessage-ID: <u@example.org>\r\n"
                                         "MIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nsee ") +
                             url + " today\r\n");
    ASSERT_EQ("", v.error);
    EXPECT_EQ(fires, v.Fired("URL_NUMERIC_HOST"));
  }
}

// Without an envelope from the host, the client address is the one in brackets of the
// topmost Received field that reads as a field (its first line and a folded one, else a first
// line with a blank in it, else any Received line), in any case and on any line; seen here
// through an IP analyzer of the test's own.
TEST_F(SampleRulesTest, ClientAddressFromTheTopmostReceivedField) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"Received: from a.example (a.example\r\n\t[192.0.2.1]) by mx\r\n", "192.0.2.1"},
      {"Received: from a.example ([192.0.2.2])\r\nReceived: from b.example ([192.0.2.9])\r\n", "192.0.2.2"},
      {"X-Note: no received here\r\nreceived: from c ([192.0.2.3])\r\n", "192.0.2.3"},
      {"RECEIVED:[192.0.2.8]\r\nReceived: from d ([192.0.2.4])\r\n", "192.0.2.4"},
      {"Received:[192.0.2.5]\r\n", "192.0.2.5"},
      {"Received: from e (unknown)\r\n", "none"},
      {"X-Received: from f ([192.0.2.6])\r\n", "none"},
      {"", "none"},
  };
  ASSERT_EQ("", RunLua(L, "IpUtils = {create_ip_v4 = function() return {} end,\n"
                          "           extract_ip_address = function(ip) seen_ip = ip return true end}\n"
                          "IpAnalyzer = {IsExternal = function() return true end}\n"));
  for (const auto& [received, ip] : cases) {
    SCOPED_TRACE(received);
    ASSERT_EQ("", RunLua(L, "seen_ip = 'none'"));
    Verdict v = CheckMessage(std::string(received) +
                             "From: a@example.org\r\nTo: b@example.org\r\nSubject: notes\r\n"
                             "Date: Mon, 7 Dec 2026 10:00:00 +0000\r\nMessage-ID: <r@example.org>\r\n\r\nhello\r\n");
    ASSERT_EQ("", v.error);
    lua_getglobal(L, "seen_ip");
    EXPECT_STREQ(ip, lua_tostring(L, -1));
    lua_pop(L, 1);
    EXPECT_EQ(std::string(ip) == "none" ? "none" : "external", v.Header("X-Quorvane-Ip-Reputation"));
  }
}

// The money and urgency phrases are looked for in the subject and the texts: each phrase
// counts once per message, in any case, and only whole inside one text (the subject and a
// text are never read as one).
TEST_F(SampleRulesTest, PhrasesCountOnceWhereverTheyLie) {
  struct PhraseCase {
    const char* name;
    std::string subject;
    std::string content_type;
    std::string body;
    bool money;    // MONEY_WORDS fires: two money phrases or more
    bool urgency;  // URGENCY_WORDS fires
  };
  const std::string long_text = std::string(5000, 'x') + " lottery\r\n";
  const std::string kTwoTexts = "multipart/mixed; boundary=\"b\"";
  const auto TwoTexts = [](const std::string& first, const std::string& second) {
    return "--b\r\nContent-Type: text/plain\r\n\r\n" + first + "\r\n--b\r\nContent-Type: text/plain\r\n\r\n" +
           second + "\r\n--b--\r\n";
  };
  const std::vector<PhraseCase> cases = {
      {"one in the subject, one in the text", "Cash Bonus inside", "text/plain", "A LOTTERY ticket.\r\n", true,
       false},
      {"the same one in both", "lottery results", "text/plain", long_text, false, false},
      {"split between the subject and the text", "Re: the win", "text/plain",
       "ner circle meets today; you have won nothing\r\n", false, false},
      {"the text past the first slice", "cash bonus", "text/plain", long_text, true, false},
      {"no text at all", "Winner: claim your prize", "application/octet-stream", "AAAA\r\n", true, false},
      {"one in each of two short texts", "notes", kTwoTexts, TwoTexts("A lottery ticket.", "Cash bonus today."),
       true, false},
      {"split between two short texts", "cash bonus", kTwoTexts, TwoTexts("Meet the win", "ner circle today."),
       false, false},
      {"two texts too long to be searched together", "notes", kTwoTexts,
       TwoTexts(std::string(3000, 'x') + " lottery", std::string(3000, 'y') + " cash bonus"), true, false},
      {"two phrases that hold the same word", "notes", "text/plain", "Verify your ACCOUNT: account suspended.\r\n",
       false, true},
      {"two of them in a subject shorter than some phrases", "account suspended act now", "application/octet-stream",
       "AAAA\r\n", false, true},
      {"one of them, and the word alone elsewhere", "account", "text/plain", "Verify your account.\r\n", false, false},
  };
  for (const PhraseCase& c : cases) {
    SCOPED_TRACE(c.name);
    Verdict v = CheckMessage("From: a@example.org\r\nTo: b@example.org\r\nSubject: " + c.subject +
                             "\r\nDate: Mon, 7 Dec 2026 10:00:00 +0000\r\nMessage-ID: <p@example.org>\r\n"
                             "MIME-Version: 1.0\r\nContent-Type: " + c.content_type + "\r\n\r\n" + c.body);
    ASSERT_EQ("", v.error);
    EXPECT_EQ(c.money, v.Fired("MONEY_WORDS"));
    EXPECT_EQ(c.urgency, v.Fired("URGENCY_WORDS"));
  }
}

TEST_F(SampleRulesTest, ThresholdsFollowThePerCheckOptions) {
  Verdict by_default = Check("own-html-only-prize.eml");
  ASSERT_EQ("", by_default.error);
  ASSERT_EQ(kSpam, by_default.status);
  ASSERT_LT(by_default.rate, 1000);

  // Option 1 (spam threshold) above the rate leaves the message probable spam.
  Verdict raised = Check("own-html-only-prize.eml", {{1, 1000}});
  ASSERT_EQ("", raised.error);
  EXPECT_EQ(kProbableSpam, raised.status);
  EXPECT_EQ(by_default.rate, raised.rate);
  EXPECT_EQ("probable spam", raised.Header("X-Quorvane-Status"));
  // The same option text again, as most checks have it, answers the same.
  Verdict raised_again = Check("own-html-only-prize.eml", {{1, 1000}});
  ASSERT_EQ("", raised_again.error);
  EXPECT_EQ(kProbableSpam, raised_again.status);
  // The info line of one rate follows the thresholds of each check, there and back.
  const std::string rate = "rate " + std::to_string(by_default.rate);
  EXPECT_EQ(rate + ", spam at 100, probable spam at 50", by_default.Header("X-Quorvane-Info"));
  EXPECT_EQ(rate + ", spam at 1000, probable spam at 50", raised.Header("X-Quorvane-Info"));
  Verdict again = Check("own-html-only-prize.eml");
  ASSERT_EQ("", again.error);
  EXPECT_EQ(rate + ", spam at 100, probable spam at 50", again.Header("X-Quorvane-Info"));

  // Option 3 (many recipients) above the recipient count turns that rule off.
  Verdict wide = Check("own-invoice-exe.eml", {{3, 100}});
  ASSERT_EQ("", wide.error);
  EXPECT_FALSE(wide.Fired("MANY_RECIPIENTS"));
}

// The configuration chunk alone, as the rule database reads it.
TEST(SampleRulesConfig, OptionsAndZoneTablesAreWellFormed) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  ASSERT_EQ("", RunLua(L, ReadFile(kRules + "/config.lua")));

  lua_getglobal(L, "OptionsDefault");
  ASSERT_TRUE(lua_istable(L, -1));
  const size_t options = lua_objlen(L, -1);
  EXPECT_GT(options, 0u);
  std::set<lua_Integer> ids;
  std::set<std::string> keys;
  for (size_t i = 1; i <= options; ++i) {
    lua_rawgeti(L, -1, static_cast<int>(i));
    ASSERT_TRUE(lua_istable(L, -1)) << i;
    auto number = [&](const char* field) {
      lua_getfield(L, -1, field);
      EXPECT_EQ(LUA_TNUMBER, lua_type(L, -1)) << i << " " << field;
      lua_Integer n = lua_tointeger(L, -1);
      lua_pop(L, 1);
      return n;
    };
    auto text = [&](const char* field) {
      lua_getfield(L, -1, field);
      EXPECT_EQ(LUA_TSTRING, lua_type(L, -1)) << i << " " << field;
      std::string s = lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
      lua_pop(L, 1);
      return s;
    };
    const lua_Integer id = number("id");
    const lua_Integer low = number("min");
    const lua_Integer value = number("default");
    const lua_Integer high = number("max");
    const std::string key = text("key");
    EXPECT_TRUE(ids.insert(id).second) << "id " << id << " twice";
    EXPECT_TRUE(keys.insert(key).second) << key << " twice";
    EXPECT_FALSE(key.empty());
    EXPECT_LE(low, value) << key;
    EXPECT_LE(value, high) << key;
    EXPECT_EQ(std::to_string(value), text("default_str")) << key;
    lua_pop(L, 1);
  }
  lua_pop(L, 1);

  lua_getglobal(L, "RBLS");
  ASSERT_TRUE(lua_istable(L, -1));
  const size_t groups = lua_objlen(L, -1);
  EXPECT_GT(groups, 0u);
  for (size_t g = 1; g <= groups; ++g) {
    lua_rawgeti(L, -1, static_cast<int>(g));
    ASSERT_TRUE(lua_istable(L, -1)) << g;
    lua_getfield(L, -1, "list_type");
    const lua_Integer type = lua_tointeger(L, -1);
    EXPECT_TRUE(type >= 1 && type <= 3) << "group " << g << " list_type " << type;
    lua_pop(L, 1);
    const size_t zones = lua_objlen(L, -1);
    EXPECT_GT(zones, 0u) << "group " << g;
    for (size_t z = 1; z <= zones; ++z) {
      lua_rawgeti(L, -1, static_cast<int>(z));
      ASSERT_TRUE(lua_istable(L, -1)) << g << "." << z;
      lua_getfield(L, -1, "zone");
      EXPECT_TRUE(lua_type(L, -1) == LUA_TSTRING && lua_objlen(L, -1) > 0) << g << "." << z;
      lua_getfield(L, -2, "weight");
      EXPECT_EQ(LUA_TNUMBER, lua_type(L, -1)) << g << "." << z;
      lua_pop(L, 3);
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  lua_close(L);
}

}  // namespace

