// The rules' methods over a real message check context: the built shingle requests of the
// hash lookups, the checks that end the rule run at the time limit, and the objects of one
// message kept by the rules past it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/core/context/msg_check_context.h"
#include "engine/scripting/binding_support.h"
#include "engine/scripting/engine_bindings.h"
#include "engine/scripting/object_boxes.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "host/loader/loader_context.h"
#include "tests/doubles/filtration_double.h"
#include "zaq/check_timeout.h"
#include "zaq/kwy.h"
#include "zaq/obx/search.h"

namespace {

namespace fs = std::filesystem;

// Words of seven letters of their own for each seed: the normaliser drops digits.
std::string Words(uint32_t seed, int count) {
  std::string s;
  for (int w = 0; w < count; ++w) {
    uint32_t state = (seed * 1000 + w) * 2654435761u + 12345u;
    for (int i = 0; i < 7; ++i) {
      state = state * 1103515245u + 12345u;
      s += static_cast<char>('a' + (state >> 16) % 26);
    }
    s += ' ';
  }
  return s;
}

// A message of n text parts, each of its own words.
std::string Parts(int n) {
  std::string m =
      "From: a@example.org\nTo: b@example.org\nSubject: parts\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"XX\"\n\n";
  for (int i = 0; i < n; ++i) m += "--XX\nContent-Type: text/plain\n\n" + Words(i, 40) + "\n";
  return m + "--XX--\n";
}

// A microsecond clock the test moves.
bool TestClock(void* context, int64_t* now_us, int32_t*) {
  *now_us = *static_cast<int64_t*>(context);
  return true;
}

void RaiseInLua(lua_State* state, const char* message) { luaL_error(state, "%s", message); }

// A shingles search with nothing found.
class EmptySearcher final : public autox::ISearcher {
 public:
  obx::result_t Search(const uint64_t*, size_t, autox::SearchResultRange* out) override {
    *out = {nullptr, nullptr};
    return obx::errors::kOk;
  }
  obx::result_t SearchNearest(const uint64_t*, size_t, uint32_t, autox::SearchResultRange*) override {
    return obx::errors::kNotImplemented;
  }
  obx::result_t QueryInterface(obx::iid_t, void**) override { return obx::errors::kNoInterface; }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
};

class RuleBindings : public ::testing::Test {
 protected:
  void SetUp() override {
    host::LoaderContextSettings settings;
    settings.libraries.push_back({kLibraryIdTxMorph, ZAQToUtf16(TXMORPH_LIBRARY_PATH)});
    settings.libraries.push_back({kLibraryIdKwy, ZAQToUtf16(KWY_LIBRARY_PATH)});
    if (real_filtration_) {
      settings.libraries.push_back({kLibraryIdFiltration, ZAQToUtf16(FILTRATION_LIBRARY_PATH)});
    }
    context_.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
    ASSERT_TRUE(context_.Load(kLibraryIdTxMorph));
    ASSERT_TRUE(context_.Load(kLibraryIdKwy));
    if (real_filtration_) {
      ASSERT_TRUE(context_.Load(kLibraryIdFiltration));
    } else {
      filtration_ = doubles::RegisterFiltrationDouble(context_.get());
      doubles::ScriptPassThrough(filtration_);
    }
    kwy_ = FindInterfaceAs<KwyLibraryInterface>(context_.get(), kInterfaceIdKwy);
    ASSERT_NE(kwy_, nullptr);
    config_.received_headers_limit = 10;
    config_.use_content_filtration = 1;
    config_.parse_plain_text = 1;
    config_.cloud_transport_type = 2;
    config_.use_cloud_verdict = 1;
    filter_.database = reinterpret_cast<filterdb*>(&filter_database_);
    std::memset(&kwy2_, 0, sizeof kwy2_);
    L = luaL_newstate();
    luaL_openlibs(L);
    ASSERT_EQ(0u, OpenEngineClassesForCheck(L));
  }
  void TearDown() override {
    EndMessage();
    lua_close(L);
    if (kwy2_.map_view != nullptr) kwy_->Kwy2Close(&kwy2_);
  }

  // A context for the message, handed to the rules as ctx.
  ZAQMsgCheckContext& Build(const std::string& message) {
    EndMessage();
    interpreter_ = std::make_unique<ContentInterpreter>(nullptr, context_.get(), nullptr);
    EXPECT_EQ(0, interpreter_->put_data(reinterpret_cast<const unsigned char*>(message.data()),
                                        message.size(), true));
    MsgCheckInputs in;
    in.interpreter = interpreter_.get();
    in.config = &config_;
    in.callbacks = &callbacks_;
    in.loader_context = context_.get();
    in.kwy2_session = &kwy2_;
    in.shingles_searcher = &searcher_;
    in.filter = reinterpret_cast<content_filter*>(&filter_);
    object_ = std::make_unique<ZAQMsgCheckContext>(in);
    EXPECT_EQ(0u, object_->status());
    zaq_lua::PushBorrowed(L, static_cast<InterpreterAPI*>(object_.get()), "InterpreterAPI",
                          zaq_lua::BoxScope::kMessage);
    lua_setglobal(L, "ctx");
    return *object_;
  }

  // As the session ends a message: the rules' boxes first, then the context.
  void EndMessage() {
    zaq_lua::InvalidateBoxes(L, zaq_lua::BoxScope::kMessage);
    object_.reset();
    interpreter_.reset();
  }

  // "" on success, else the error text.
  std::string Run(const std::string& code) {
    std::string error;
    if (luaL_loadbuffer(L, code.data(), code.size(), "=rules") != 0 || lua_pcall(L, 0, 0, 0) != 0) {
      error = lua_tostring(L, -1);
      lua_pop(L, 1);
    }
    return error;
  }

  // Set before SetUp: the filtration library itself in place of its double.
  bool real_filtration_ = false;
  host::LoaderContextOwner context_;
  doubles::FiltrationDouble* filtration_ = nullptr;
  KwyLibraryInterface* kwy_ = nullptr;
  ZAQCheckConfig config_{};
  ZAQCheckCallbacks callbacks_{};
  cf_content_filter_head filter_{};
  cf_filterdb_head filter_database_{};
  Kwy2Client kwy2_;
  EmptySearcher searcher_;
  std::unique_ptr<ContentInterpreter> interpreter_;
  std::unique_ptr<ZAQMsgCheckContext> object_;
  lua_State* L = nullptr;
};

TEST_F(RuleBindings, BuiltShinglesOfARealMessage) {
  Build(Parts(3));
  EXPECT_EQ("", Run(R"(
    local empty = ctx:GetBuiltShingles()
    assert(empty.mShinglesCount == 0 and empty.mKwy2Shingles == nil and empty:GetShingle(0) == nil)
    assert(ctx:KWYMakeShinglesFromMIME() == 0)
    local b, again = ctx:GetBuiltShingles(), ctx:GetBuiltShingles()
    local n = b.mShinglesCount
    assert(n == 3, "count " .. n)
    assert(not rawequal(b, again) and rawequal(b:GetShingle(2), again:GetShingle(2)))
    assert(rawequal(b.mKwy2Shingles, b:GetShingle(0)))
    assert(b:GetShingle(n) == nil and b:GetShingle(-1) == nil)
    local first, last = b:GetShingle(0), b:GetShingle(n - 1)
    assert(first.sh.num > 0 and first.request_query_num == -1 or first.request_query_num >= 0)
    -- The empty descriptor stays empty: it is a copy.
    assert(empty:GetShingle(0) == nil)
    -- A set written into a record is a copy with storage of its own.
    local want = first.sh.num
    last.sh = first.sh
    assert(last.sh.num == want and last.sh:GetShingle(0).hv == first.sh:GetShingle(0).hv)
    assert(not rawequal(last.sh.sarr, first.sh.sarr))
    first.shs = first.sh
    first.sh = first.sh
    assert(first.sh.num == want and first.shs.num == want)
    local ok, err = pcall(function() last.sh = nil end)
    assert(not ok and err:find("'value' expected"), err)
    ok, err = pcall(function() last.shs = 5 end)
    assert(not ok and err:find("'shingles' expected"), err)
    last.visible = true
    assert(last.visible == true)
    last.visible = nil
    assert(last.visible == false)
    last.request_hash_num = "7"
    assert(last.request_hash_num == 7)
    last.request_query_num = -3
    assert(last.request_query_num == -3)
    -- The descriptor's count is the rules', the records reached stay the context's.
    b.mShinglesCount = 1000
    assert(b.mShinglesCount == 1000 and b:GetShingle(n) == nil and b:GetShingle(n - 1))
    ok, err = pcall(function() b.mKwy2Shingles = first end)
    assert(not ok and err:find("read%-only"), err)
    ok, err = pcall(b.GetShingle, nil, 0)
    assert(not ok and err:find("invalid 'self' in function 'GetShingle'"), err)
    kept = {b = b, first = first, sh = first.sh}
  )"));
  const ShinglesArr real = object_->GetBuiltShingles();
  EXPECT_EQ(real.mKwy2Shingles[2].request_hash_num, 7);
  EXPECT_EQ(real.mKwy2Shingles[2].visible, 0);
  // The copy's word references point into its own chunk pool.
  const shingles& copied = real.mKwy2Shingles[2].sh;
  ASSERT_GT(copied.num, 0);
  ASSERT_NE(copied.nt.chunks_pool, real.mKwy2Shingles[0].sh.nt.chunks_pool);
  for (int i = 0; i < copied.num; ++i) {
    const chunk_ref* chunk = copied.sarr[i].chunk;
    if (chunk == nullptr) continue;
    EXPECT_GE(chunk, copied.nt.chunks_pool);
    EXPECT_LT(chunk, copied.nt.chunks_pool + copied.nt.chunks_alloc);
  }
  EndMessage();
  Build(Parts(1));
  EXPECT_EQ("", Run(R"(
    for _, use in ipairs({function() return kept.b:GetShingle(0) end,
                          function() return kept.b.mShinglesCount end,
                          function() return kept.first.visible end,
                          function() kept.first.sh = kept.sh end,
                          function() return kept.sh.num end}) do
      local ok, err = pcall(use)
      assert(not ok and err:find("invalid 'self'"), tostring(err))
    end
  )"));
}

// The text's count stops before its terminating byte, so a set copied after the rules raised
// it reads nothing past the text's block.
TEST_F(RuleBindings, ACopiedSetReadsItsTextWithinItsBlock) {
  Build(Parts(2));
  EXPECT_EQ("", Run(R"(
    assert(ctx:KWYMakeShinglesFromMIME() == 0)
    local r = ctx:GetBuiltShingles():GetShingle(0)
    local text = r.sh.nt.ntxt
    assert(text and #text > 0 and r.sh.nt.size_alloc > #text)
    r.sh.nt.len = r.sh.nt.size_alloc
    r.shs = r.sh
    assert(r.sh.nt.len == r.sh.nt.size_alloc - 1, r.sh.nt.len)
    assert(r.shs.nt.ntxt == text and r.shs.nt.len == r.sh.nt.len)
  )"));
}

TEST_F(RuleBindings, ChecksPastTheTimeLimitEndTheRulesWithTimeout) {
  const char* calls[] = {"ctx:CallFilter()", "ctx:CallIMQ()", "ctx:KWYMakeShinglesFromMIME()",
                         "ctx:CallKWY()", "ctx:MatchAtLeastShingles(1, 0, false)"};
  for (const char* call : calls) {
    SCOPED_TRACE(call);
    ZAQMsgCheckContext& c = Build(Parts(1));
    int64_t now_us = 1000000;
    c.check_timeout() = CheckTimeout(TestClock, &now_us);
    c.check_timeout().set_raise_function(RaiseInLua);
    c.check_timeout().Arm(10, L);
    now_us += 20000;
    // The binding lets the error through as it was raised.
    const std::string error = Run(std::string("local ok, err = pcall(function() return ") + call +
                                  " end) assert(not ok) error(err, 0)");
    EXPECT_TRUE(error == "timeout" || error == "rules:1: timeout") << error;
    EXPECT_TRUE(c.check_timeout().IsExpired());
    c.check_timeout().Disarm();
  }
}

class RuleBindingsOverTheFiltrationLibrary : public RuleBindings {
 protected:
  void SetUp() override {
    real_filtration_ = true;
    RuleBindings::SetUp();
  }
};

// The features of an HTML part as the filtration library's HTML parse wrote them.
TEST_F(RuleBindingsOverTheFiltrationLibrary, FeaturesOfAnHtmlPart) {
  config_.parse_html = 1;
  Build("From: a@example.org\nSubject: html\nContent-Type: text/html\n\n"
        "<html><body><!-- first --><p>Hello <a href=\"http://example.com/\" title=\"t\">there</a>"
        "<span style=\"display:none\">hidden words</span><!-- second --></p></body></html>\n");
  ASSERT_EQ("", Run(R"(
    ctx:MsgPartsIteratorStart(ctx.MSG_PARTS_ITERATOR_TYPE_TEXT_CF_UTF8)
    while ctx:GetMsgPartData(0) do html = html or ctx:GetHtmlFeatures() end
    assert(html, "no features")
    local names, it = {}, html:GetTagIterator()
    for tag in function() return it:GetNext() end do
      names[#names + 1] = (tag:IsClosing() and "/" or "") .. tag:GetName()
      if tag:GetName() == "a" and not tag:IsClosing() then
        local attrs = tag:GetAttributesIterator()
        for a in function() return attrs:GetNext() end do
          names[#names + 1] = a:GetName() .. "=" .. a:GetValue()
        end
      end
    end
    tags = table.concat(names, " ")
    local texts, c = {}, html:GetSpecialTextIterator(Features.CommentType)
    for t in function() return c:GetNext() end do texts[#texts + 1] = t:GetText() end
    comments = table.concat(texts, "|")
    local inv = html:GetInvisibleTextIterator():GetNext()
    invisible = inv and inv:GetText() or "none"
  )"));
  const struct {
    const char* global;
    const char* value;
  } seen[] = {
      {"tags", "html body p a href=http://example.com/ title=t /a span /span /p /body /html"},
      {"comments", "-- first |-- second "},
      {"invisible", "hidden words"},
  };
  for (const auto& s : seen) {
    lua_getglobal(L, s.global);
    EXPECT_STREQ(s.value, lua_tostring(L, -1)) << s.global;
    lua_pop(L, 1);
  }
  EndMessage();
  const std::string error = Run("html:GetTagIterator()");
  EXPECT_NE(std::string::npos, error.find("invalid 'self' in function 'GetTagIterator'")) << error;
}

// Every method of the checks, the hash lookups and the cloud requests over the real context
// of a message without servers: each answers with its values' kinds, none raises.
TEST_F(RuleBindings, EveryCheckMethodAnswersOverTheRealContext) {
  Build(Parts(2));
  const struct {
    const char* call;
    const char* kinds;
  } cases[] = {
      {"ctx:GetCategoryID('Spam')", "number"},
      {"ctx:GetCategoryIDFromMsgPartData(nil, 0)", "number"},
      {"ctx:CheckRecentTerms()", "boolean boolean"},
      {"ctx:CheckTermsByCategory('Spam/Recent Terms', true)", "boolean boolean"},
      {"ctx:GetMD5OfWorkedTermsByCategory('Spam')", "string"},
      {"ctx:GetMD5OfRecentSamples()", "string"},
      {"ctx:CallDNSChecker()", "number"},
      {"ctx:CallFilter()", "number boolean"},
      {"ctx:CallIMQ()", "number"},
      {"ctx:IMQCheck(1)", "boolean boolean"},
      {"ctx:ImqCheckCustomSignature('sig', 1, false)", "boolean boolean"},
      {"ctx:DNSChecker_IsMailFromRoutable()", "boolean"},
      {"ctx:DNSChecker_IPFromNotInDNS()", "boolean"},
      {"ctx:DNSChecker_UserDNSBLResult()", "number"},
      {"ctx:DNSChecker_DNSBLResult('0')", "number"},
      {"ctx:DNSChecker_UserSURBLResult()", "number"},
      {"ctx:DNSChecker_SURBLResult(0)", "number"},
      {"ctx:DNSChecker_ZAQSURBLResult(0)", "number"},
      {"ctx:DNSChecker_SPFResult()", "number"},
      {"ctx:IPInUserBlackIPList()", "boolean"},
      {"ctx:IPInUserWhiteIPList()", "boolean"},
      {"ctx:EmailInUserBlackEmailList('a@example.org')", "boolean"},
      {"ctx:EmailInUserWhiteEmailList(nil)", "boolean"},
      {"ctx:UserBlackPhrasesFoundInTextRate()", "number"},
      {"ctx:UserBlackPhrasesFoundInText()", "boolean"},
      {"ctx:UserWhitePhrasesFoundInTextRate()", "number"},
      {"ctx:UserWhitePhrasesFoundInText()", "boolean"},
      {"ctx:GetDNSBLResultCount()", "number"},
      {"ctx:GetDNSBLResult(-1)", "nil"},
      {"ctx:GetDNSErrorsCount()", "number"},
      {"ctx:GetDNSError(1000)", "nil"},
      {"ctx:CheckLocalBase()", "number"},
      {"ctx:KWYSendNotify(0, 0)", "boolean"},
      {"ctx:KWYMatch(1)", "boolean"},
      {"ctx:KWYSpamWeight()", "number"},
      {"ctx:KWYPrepareChecksums()", "number"},
      {"ctx:SetKwy1Enabled(false)", "number"},
      {"ctx:SetKwy2Enabled(nil)", "number"},
      {"ctx:KWY2GetQuery(0)", "userdata"},
      {"ctx:KWYMakeShinglesFromMIME()", "number"},
      {"ctx:GetBuiltShingles()", "userdata"},
      {"ctx:KWYShortShinglesDistanceForResponse(0, 0)", "number"},
      {"ctx:KWYIndexInDBForResponse(0, 0)", "number"},
      {"ctx:KWY2ProtocolVersion()", "number"},
      {"ctx:CloudSetRequestString('key', 'value')", "number"},
      {"ctx:SendToCloud()", "number"},
      {"ctx:CloudGetAnswer1(7)", "number number"},
      {"ctx:CloudGetAnswerString('key')", "nil"},
      {"ctx:CloudGetKWY2Result()", "number"},
      {"ctx:CloudSendNotify(1, 2, 3)", "number"},
      {"ctx:CloudSetNotifyString('key', 'value')", "number"},
      {"ctx:MatchAtLeastShingles(1, 0, nil)", "number boolean"},
      {"ctx:CallKWY()", "number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    const std::string code = std::string("local r = {") + c.call + "} local kinds = {} " +
                             "for i = 1, select('#', " + c.call + ") do kinds[i] = type(r[i]) end " +
                             "result = table.concat(kinds, ' ')";
    ASSERT_EQ("", Run(code));
    lua_getglobal(L, "result");
    EXPECT_STREQ(c.kinds, lua_tostring(L, -1));
    lua_pop(L, 1);
  }
  // Copies are the rules' own: one changed changes neither another nor the context.
  EXPECT_EQ("", Run(R"(
    local q1, q2 = ctx:KWY2GetQuery(0), ctx:KWY2GetQuery(0)
    local before = q2.status
    q1.status = before + 5
    assert(ctx:KWY2GetQuery(0).status == before and q2.status == before)
    local b1, b2 = ctx:GetBuiltShingles(), ctx:GetBuiltShingles()
    b1.mShinglesCount = 99
    assert(b2.mShinglesCount ~= 99 and ctx:GetBuiltShingles().mShinglesCount ~= 99)
    kept_query = q1
  )"));
  EndMessage();
  // A query copy outlives its check.
  EXPECT_EQ("", Run("assert(kept_query.status ~= nil)"));
}

}  // namespace
