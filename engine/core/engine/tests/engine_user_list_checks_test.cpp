// The host's user lists and the quarantine marker on the whole road: bundled messages checked
// through the loaded engine with lists made by its list operations, rules that ask every list
// operation, the four match lists of the check result, and rechecks with other lists.
#include <zlib.h>

#include <set>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "foundation/platform/os_version.h"

namespace {

using engine_test::EngineFixture;
using engine_test::Slurp;

const char kListRules[] = R"(
Addresses = { "Dana@EXAMPLE.org", "priya@Example.Org", "winner@prizes.example.com", "x@Other.NET",
              "nobody@elsewhere.test" }

function PreprocessDNS(ctx) end

function Interpret(ctx)
  local t = {}
  t[#t + 1] = ctx:UserBlackPhrasesFoundInTextRate()
  t[#t + 1] = tostring(ctx:UserBlackPhrasesFoundInText())
  t[#t + 1] = ctx:UserWhitePhrasesFoundInTextRate()
  t[#t + 1] = tostring(ctx:UserWhitePhrasesFoundInText())
  t[#t + 1] = tostring(ctx:IPInUserBlackIPList())
  t[#t + 1] = tostring(ctx:IPInUserWhiteIPList())
  local e = {}
  for _, a in ipairs(Addresses) do
    e[#e + 1] = (ctx:EmailInUserBlackEmailList(a) and "b" or "-") ..
                (ctx:EmailInUserWhiteEmailList(a) and "w" or "-")
  end
  t[#t + 1] = table.concat(e, ",")
  ctx:GetHeaders(0):AddHeader("X-Quorvane-Lists", table.concat(t, ";"))
end
)";

using Texts = std::multiset<std::string>;

Texts TextsOf(char** array, uint32_t count) { return Texts(array, array + count); }

class EngineUserLists : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // The text readers on, as a mail server has them.
    config_.parse_plain_text = 1;
    config_.parse_html = 1;
    config_.received_headers_limit = 10;
    envelope_.client_address = ZAQIPAddress{203, 0, 113, 77, 0};
    envelope_.mail_from = "winner@prizes.example.com";
  }
  void TearDown() override {
    for (ZAQPhraseListImpl_* l : phrases_) engine_->PhraseListDestroy(l);
    for (ZAQEMailListImpl_* l : emails_) engine_->EMailListDestroy(l);
    for (ZAQIPListImpl_* l : ips_) engine_->IPListDestroy(l);
    EngineFixture::TearDown();
  }

  ZAQPhraseListImpl_* Phrases(std::initializer_list<std::pair<const char*, uint32_t>> items) {
    ZAQPhraseListImpl_* l = engine_->PhraseListCreate(nullptr);
    for (const auto& [phrase, weight] : items) EXPECT_EQ(engine_->PhraseListAdd(l, phrase, weight), 0u);
    phrases_.push_back(l);
    return l;
  }
  ZAQEMailListImpl_* Emails(std::initializer_list<const char*> items) {
    ZAQEMailListImpl_* l = engine_->EMailListCreate(nullptr);
    for (const char* pattern : items) EXPECT_EQ(engine_->EMailListAdd(l, pattern), 0u);
    emails_.push_back(l);
    return l;
  }
  ZAQIPListImpl_* Ips(std::initializer_list<const char*> items) {
    ZAQIPListImpl_* l = engine_->IPListCreate(nullptr);
    for (const char* address : items) EXPECT_EQ(engine_->IPListAdd(l, address), 0u);
    ips_.push_back(l);
    return l;
  }

  static std::string Sample(const char* name) {
    return Slurp(engine_test::fs::path(ZAQ_TEST_SAMPLES_DIR) / name);
  }

  uint32_t CheckWith(const std::string& message, const ZAQBWLists* lists,
                     const ZAQEnvelope* envelope) {
    return engine_->Check(envelope, message.data(), static_cast<uint32_t>(message.size()), 1,
                          session_, &config_, nullptr, lists);
  }

  // The value of the rules' last header line with the given name (a recheck keeps the
  // headers of the runs before).
  std::string Line(const std::string& name) {
    ZAQCheckResult* r = Result();
    std::string value = "(none)";
    for (uint32_t i = 0; r != nullptr && i < r->line_count; ++i) {
      const std::string line = r->lines[i];
      if (line.rfind(name + ": ", 0) == 0) value = line.substr(name.size() + 2);
    }
    return value;
  }

  std::vector<ZAQPhraseListImpl_*> phrases_;
  std::vector<ZAQEMailListImpl_*> emails_;
  std::vector<ZAQIPListImpl_*> ips_;
};

TEST_F(EngineUserLists, PhraseWeightsAddUpOncePerPhraseAndCapAt100) {
  OpenSession(kListRules);
  const std::string prize = Sample("own-html-only-prize.eml");
  const std::string notes = Sample("own-meeting-notes.eml");
  const struct {
    const char* why;
    const std::string* message;
    ZAQPhraseListImpl_* black;
    ZAQPhraseListImpl_* white;
    const char* rates;
    Texts black_found, white_found;
  } cases[] = {
      {"weights 60 and 70, and one of 99", &prize,
       Phrases({{"congratulations", 60}, {"lottery", 70}, {"not in this message", 50}}),
       Phrases({{"wire transfer", 99}}), "100;true;99;false", {"congratulations", "lottery"},
       {"wire transfer"}},
      {"the subject and the text, each phrase once", &prize,
       Phrases({{"claim", 45}, {"you have won", 40}}), Phrases({{"one mill*", 10}}),
       "85;false;10;false", {"claim", "you have won"}, {"one mill.*"}},
      {"phrases of the text parts of a multipart message", &notes,
       Phrases({{"release checklist", 100}}), Phrases({{"backup schedule", 30}, {"wiki", 30}}),
       "100;true;60;false", {"release checklist"}, {"backup schedule", "wiki"}},
      {"nothing found", &notes, Phrases({{"lottery", 70}}), Phrases({}), "0;false;0;false", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ZAQBWLists lists{};
    lists.black_phrase = c.black;
    lists.white_phrase = c.white;
    ASSERT_EQ(CheckWith(*c.message, &lists, &envelope_), 0u);
    EXPECT_EQ(Line("Lists").substr(0, std::string(c.rates).size()), c.rates);
    ZAQCheckResult* r = Result();
    EXPECT_EQ(TextsOf(r->black_phrases, r->black_phrase_count), c.black_found);
    EXPECT_EQ(TextsOf(r->white_phrases, r->white_phrase_count), c.white_found);
    EXPECT_EQ(r->black_email_count + r->white_email_count, 0u);
  }
}

TEST_F(EngineUserLists, AddressPatternsMatchInAnyCaseAndRecordWhatMatched) {
  OpenSession(kListRules);
  ZAQBWLists lists{};
  // A domain pattern, a whole address and a wildcard pattern.
  lists.black_email = Emails({"@example.org"});
  lists.white_email = Emails({"x@other.net", "*@*.example.com"});
  ASSERT_EQ(CheckWith(Sample("own-meeting-notes.eml"), &lists, &envelope_), 0u);
  EXPECT_EQ(Line("Lists"), "0;false;0;false;false;false;b-,b-,-w,-w,--");
  ZAQCheckResult* r = Result();
  // Each match once: the domain part for both addresses of the domain.
  EXPECT_EQ(TextsOf(r->black_emails, r->black_email_count), Texts({"@example.org"}));
  EXPECT_EQ(TextsOf(r->white_emails, r->white_email_count),
            Texts({"x@other.net", "winner@prizes.example.com"}));
  EXPECT_EQ(r->black_phrase_count + r->white_phrase_count, 0u);
}

TEST_F(EngineUserLists, TheClientAddressIsLookedUpAsOneHost) {
  OpenSession(kListRules);
  const struct {
    const char* why;
    ZAQIPListImpl_* black;
    ZAQIPListImpl_* white;
    const char* answers;
  } cases[] = {
      {"the host itself and its /24", Ips({"203.0.113.77"}), Ips({"203.0.113.0/24"}), "true;true"},
      {"a neighbour and another network", Ips({"203.0.113.76", "198.51.100.0/24"}), Ips({"10.0.0.0/8"}),
       "false;false"},
      {"the host among wider prefixes", Ips({"192.0.2.0/24", "203.0.113.77/32", "203.0.0.0/16"}),
       Ips({}), "true;false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ZAQBWLists lists{};
    lists.black_ip = c.black;
    lists.white_ip = c.white;
    ASSERT_EQ(CheckWith(Sample("own-html-only-prize.eml"), &lists, &envelope_), 0u);
    EXPECT_EQ(Line("Lists").substr(std::string("0;false;0;false;").size(), std::string(c.answers).size()),
              c.answers);
  }
}

TEST_F(EngineUserLists, ARecheckWithOtherListsStartsFromEmptyMatchLists) {
  OpenSession(kListRules);
  ZAQBWLists first{};
  first.black_phrase = Phrases({{"lottery", 70}});
  first.black_email = Emails({"@example.org"});
  first.black_ip = Ips({"203.0.113.77"});
  ZAQBWLists second{};
  second.white_phrase = Phrases({{"claim", 20}});
  second.white_email = Emails({"@elsewhere.test"});
  ASSERT_EQ(CheckWith(Sample("own-html-only-prize.eml"), &first, &envelope_), 0u);
  EXPECT_EQ(Line("Lists"), "70;false;0;false;true;false;b-,b-,--,--,--");
  ZAQCheckResult* r = Result();
  EXPECT_EQ(TextsOf(r->black_phrases, r->black_phrase_count), Texts({"lottery"}));
  EXPECT_EQ(TextsOf(r->black_emails, r->black_email_count), Texts({"@example.org"}));

  ASSERT_EQ(engine_->Recheck(session_, &config_, nullptr, &second), 0u);
  EXPECT_EQ(Line("Lists"), "0;false;20;false;false;false;--,--,--,--,-w");
  r = Result();
  EXPECT_EQ(r->black_phrase_count + r->black_email_count, 0u);
  EXPECT_EQ(TextsOf(r->white_phrases, r->white_phrase_count), Texts({"claim"}));
  EXPECT_EQ(TextsOf(r->white_emails, r->white_email_count), Texts({"@elsewhere.test"}));

  ASSERT_EQ(engine_->Recheck(session_, &config_, nullptr, nullptr), 0u);
  EXPECT_EQ(Line("Lists"), "0;false;0;false;false;false;--,--,--,--,--");
  r = Result();
  EXPECT_EQ(r->black_phrase_count + r->white_phrase_count + r->black_email_count +
                r->white_email_count,
            0u);
}

uint32_t Crc(const std::string& text) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

TEST_F(EngineUserLists, TheQuarantineMarkerIsTheCrcOfTheSystemNameAndMailFrom) {
  char os[100];
  ASSERT_TRUE(ZAQOsVersionText(os, sizeof os));
  // The markers of three held messages, and one without the system name.
  const uint32_t crcs[] = {Crc(std::string(os) + "ann@example.org"), Crc(os), Crc("ann@example.org")};
  std::string rules = "Crcs = {";
  for (uint32_t c : crcs) rules += std::to_string(c) + ",";
  rules += R"(}
function PreprocessDNS(ctx) end
function Interpret(ctx)
  local t = {}
  for _, c in ipairs(Crcs) do t[#t + 1] = ctx:CheckQuarantineCRC(c) end
  ctx:GetHeaders(0):AddHeader("X-Quorvane-Crc", table.concat(t, ";"))
end
)";
  OpenSession(rules);
  ZAQEnvelope ann = envelope_;
  ann.mail_from = "ann@example.org";
  ZAQEnvelope absent = envelope_;
  absent.mail_from = nullptr;
  ZAQEnvelope empty = envelope_;
  empty.mail_from = "";
  const struct {
    const char* why;
    const ZAQEnvelope* envelope;
    const char* answers;
  } cases[] = {
      {"the sender of the first", &ann, "0;2;2"},
      {"no MAIL FROM", &absent, "2;0;2"},
      {"an empty MAIL FROM", &empty, "2;0;2"},
      {"another sender", &envelope_, "2;2;2"},
      {"no envelope", nullptr, "2;2;2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(CheckWith(Sample("own-meeting-notes.eml"), nullptr, c.envelope), 0u);
    EXPECT_EQ(Line("Crc"), c.answers);
  }
}

}  // namespace
