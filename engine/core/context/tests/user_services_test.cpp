// The context's services over what the host hands it, called on the context itself: the user
// lists with bad and empty input, the local store given to the context, and the cloud bases'
// rules without bases.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "engine/checks/shingles/tests/message_fixture.h"
#include "engine/core/context/msg_check_context.h"
#include "engine/lists/list_interface.h"
#include "engine/localdb/local_db.h"
#include "failing_allocator.h"
#include "foundation/tests/log_capture.h"
#include "zaq/engine_interface.h"

namespace {

using shingles_test::ReadMessage;
using zaq_engine::local_db::kNoMime;
using zaq_engine::local_db::LocalDb;

const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

bool Logged(LogCapture& log, const std::string& part) {
  auto lines = log.lines();
  return std::any_of(lines.begin(), lines.end(), [&](const CapturedLine& l) {
    return ZAQToUtf8(l.text).find(part) != std::string::npos;
  });
}

const char kMessage[] =
    "From: ann@example.org\r\nTo: bob@example.org\r\nSubject: cheap offer\r\n"
    "Content-Type: text/plain\r\n\r\ncheap pills and a free lottery prize\r\n";

class UserServices : public shingles_test::MessageFixture {
 protected:
  void SetUp() override {
    MessageFixture::SetUp();
    config_.received_headers_limit = 10;
    envelope_.client_address = ZAQIPAddress{203, 0, 113, 77, 0};
    envelope_.mail_from = "ann@example.org";
  }
  void TearDown() override {
    context_object_.reset();
    for (ZAQPhraseListImpl_* l : phrases_) PhraseListDestroy(l);
    for (ZAQEMailListImpl_* l : emails_) EMailListDestroy(l);
    for (ZAQIPListImpl_* l : ips_) IPListDestroy(l);
    for (ZAQDNSBLListImpl_* l : zones_) DNSBLListDestroy(l);
    store_.reset();
    MessageFixture::TearDown();
  }

  ZAQMsgCheckContext& Build(const std::string& message, ZAQBWLists* lists, void* store = nullptr,
                            const ZAQEnvelope* envelope = nullptr) {
    context_object_.reset();
    MsgCheckInputs in;
    in.interpreter = Parse(message);
    in.config = &config_;
    in.callbacks = &callbacks_;
    in.loader_context = context_.get();
    in.envelope = envelope;
    in.lists = lists;
    in.local_store = store;
    context_object_ = std::make_unique<ZAQMsgCheckContext>(in);
    EXPECT_EQ(0u, context_object_->status());
    return *context_object_;
  }

  // Made through the host's list operations and freed at the end of the test.
  ZAQPhraseListImpl_* Phrases(std::initializer_list<std::pair<const char*, uint32_t>> items) {
    ZAQPhraseListImpl_* l = PhraseListCreate(nullptr, context_.get());
    for (const auto& [phrase, weight] : items) EXPECT_EQ(0u, PhraseListAdd(l, phrase, weight));
    phrases_.push_back(l);
    return l;
  }
  ZAQEMailListImpl_* Emails(std::initializer_list<const char*> items) {
    ZAQEMailListImpl_* l = EMailListCreate(nullptr, context_.get());
    for (const char* pattern : items) EXPECT_EQ(0u, EMailListAdd(l, pattern));
    emails_.push_back(l);
    return l;
  }
  ZAQIPListImpl_* Ips(std::initializer_list<const char*> items) {
    ZAQIPListImpl_* l = IPListCreate(nullptr, context_.get());
    for (const char* address : items) EXPECT_EQ(0u, IPListAdd(l, address));
    ips_.push_back(l);
    return l;
  }
  ZAQDNSBLListImpl_* Zones() {
    ZAQDNSBLListImpl_* l = DNSBLListCreate(nullptr, context_.get());
    zones_.push_back(l);
    return l;
  }

  ZAQCheckConfig config_{};
  ZAQCheckCallbacks callbacks_{};
  ZAQEnvelope envelope_{};
  std::vector<ZAQPhraseListImpl_*> phrases_;
  std::vector<ZAQEMailListImpl_*> emails_;
  std::vector<ZAQIPListImpl_*> ips_;
  std::vector<ZAQDNSBLListImpl_*> zones_;
  std::unique_ptr<LocalDb> store_;
  std::unique_ptr<ZAQMsgCheckContext> context_object_;
};

// Every list operation of a context, as the rules would call them.
struct Answers {
  bool black_ip, white_ip, black_email, white_email;
  int32_t black_rate, white_rate;
  bool black_found, white_found;
};

Answers AskAll(InterpreterAPI& api, const char* address) {
  Answers a{};
  a.black_ip = api.IPInUserBlackIPList();
  a.white_ip = api.IPInUserWhiteIPList();
  a.black_email = api.EmailInUserBlackEmailList(address);
  a.white_email = api.EmailInUserWhiteEmailList(address);
  a.black_rate = api.UserBlackPhrasesFoundInTextRate();
  a.white_rate = api.UserWhitePhrasesFoundInTextRate();
  a.black_found = api.UserBlackPhrasesFoundInText();
  a.white_found = api.UserWhitePhrasesFoundInText();
  return a;
}

TEST_F(UserServices, MissingEmptyAndForeignListsFindNothing) {
  ZAQPhraseListImpl_ no_phrase_object{nullptr};
  ZAQEMailListImpl_ no_email_object{nullptr};
  ZAQIPListImpl_ no_ip_object{nullptr};
  ZAQPhraseListImpl_* phrases = Phrases({{"cheap", 100}});
  ZAQEMailListImpl_* emails = Emails({"ann@example.org"});
  ZAQIPListImpl_* ips = Ips({"203.0.113.77"});
  // Cells of one kind in the slots of another: the handle's object is not a list of that kind.
  ZAQBWLists foreign{};
  foreign.black_ip = reinterpret_cast<ZAQIPListImpl_*>(phrases);
  foreign.white_ip = reinterpret_cast<ZAQIPListImpl_*>(emails);
  foreign.black_email = reinterpret_cast<ZAQEMailListImpl_*>(ips);
  foreign.white_email = reinterpret_cast<ZAQEMailListImpl_*>(phrases);
  foreign.black_phrase = reinterpret_cast<ZAQPhraseListImpl_*>(emails);
  foreign.white_phrase = reinterpret_cast<ZAQPhraseListImpl_*>(ips);
  ZAQBWLists empty{Zones(), Zones(), Ips({}), Ips({}), Emails({}), Emails({}), Phrases({}), Phrases({})};
  ZAQBWLists objectless{nullptr, nullptr, &no_ip_object, &no_ip_object, &no_email_object,
                        &no_email_object, &no_phrase_object, &no_phrase_object};
  ZAQBWLists none{};
  const struct {
    const char* why;
    ZAQBWLists* lists;
  } cases[] = {
      {"no lists record", nullptr},
      {"a record of null handles", &none},
      {"handles without a list", &objectless},
      {"lists of other kinds", &foreign},
      {"empty lists of every kind", &empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ZAQMsgCheckContext& ctx = Build(kMessage, c.lists, nullptr, &envelope_);
    const Answers a = AskAll(ctx, "ann@example.org");
    EXPECT_FALSE(a.black_ip || a.white_ip || a.black_email || a.white_email || a.black_found ||
                 a.white_found);
    EXPECT_EQ(0, a.black_rate);
    EXPECT_EQ(0, a.white_rate);
    for (const UniqueStringsBuffer* found : {&ctx.user_black_phrases(), &ctx.user_white_phrases(),
                                             &ctx.user_black_emails(), &ctx.user_white_emails()}) {
      StringsHash::Cursor cursor;
      const char* text = nullptr;
      int64_t value = 0;
      EXPECT_FALSE(found->hash().Next(&cursor, &text, &value));
    }
    if (c.lists == &empty) {
      EXPECT_NE(nullptr, ctx.GetUserBlackPhraseList());
      EXPECT_NE(nullptr, ctx.GetUserDNSBLList());
      EXPECT_NE(nullptr, ctx.GetUserSURBLList());
    } else {
      EXPECT_EQ(nullptr, ctx.GetUserBlackPhraseList());
      EXPECT_EQ(nullptr, ctx.GetUserWhiteEmailList());
      EXPECT_EQ(nullptr, ctx.GetUserBlackIPList());
      EXPECT_EQ(nullptr, ctx.GetUserDNSBLList());
    }
  }
}

TEST_F(UserServices, ANullAddressIsLoggedAndNotFound) {
  LogCapture log(ZAQ_LOG_ERROR);
  ZAQBWLists lists{};
  lists.black_email = Emails({"@example.org"});
  lists.white_email = Emails({"@example.org"});
  ZAQMsgCheckContext& ctx = Build(kMessage, &lists, nullptr, &envelope_);
  EXPECT_FALSE(ctx.EmailInUserBlackEmailList(nullptr));
  EXPECT_FALSE(ctx.EmailInUserWhiteEmailList(nullptr));
  EXPECT_TRUE(Logged(log, "ZAQMsgCheckContext::EmailInUserBlackEmailList: email is NULL"));
  EXPECT_TRUE(Logged(log, "ZAQMsgCheckContext::EmailInUserWhiteEmailList: email is NULL"));
  // An empty address is an address that matches nothing.
  EXPECT_FALSE(ctx.EmailInUserBlackEmailList(""));
  EXPECT_TRUE(ctx.EmailInUserBlackEmailList("x@EXAMPLE.org"));
}

TEST_F(UserServices, TheAddressListsAskTheEnvelopesIPv4BytesOnly) {
  ZAQBWLists lists{};
  lists.black_ip = Ips({"203.0.113.77"});
  lists.white_ip = Ips({"203.0.113.0/24", "0.0.0.0/8"});
  ZAQEnvelope v6{};
  v6.client_address_v6.p[0] = 0x20;
  v6.client_address_v6.p[1] = 0x01;
  v6.client_address_v6.p[15] = 0x4d;
  ZAQEnvelope other = envelope_;
  other.client_address = ZAQIPAddress{203, 0, 113, 78, 0};
  const struct {
    const char* why;
    const ZAQEnvelope* envelope;
    bool black, white;
  } cases[] = {
      {"the listed host", &envelope_, true, true},
      {"another host of the prefix", &other, false, true},
      // Its IPv4 bytes are zero: no address, whatever prefix covers 0.0.0.0.
      {"an IPv6 client", &v6, false, false},
      {"no envelope", nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ZAQMsgCheckContext& ctx = Build(kMessage, &lists, nullptr, c.envelope);
    EXPECT_EQ(c.black, ctx.IPInUserBlackIPList());
    EXPECT_EQ(c.white, ctx.IPInUserWhiteIPList());
  }
}

TEST_F(UserServices, ThePhraseRateTakesOverThePartIterationAndKeepsEarlierFinds) {
  ZAQBWLists lists{};
  lists.black_phrase = Phrases({{"cheap", 30}, {"lottery", 20}});
  ZAQMsgCheckContext& ctx = Build(kMessage, &lists, nullptr, &envelope_);
  ctx.MsgPartsIteratorStart(InterpreterAPI::MSG_PARTS_ITERATOR_TYPE_RAW);
  // "cheap" is in the subject and the body: once.
  EXPECT_EQ(50, ctx.UserBlackPhrasesFoundInTextRate());
  size_t length = 0;
  EXPECT_EQ(nullptr, ctx.GetMsgPartData(&length)) << "the rules' iteration is over";
  EXPECT_EQ(50, ctx.UserBlackPhrasesFoundInTextRate());
  int64_t weight = 0;
  EXPECT_EQ(2u, [&] {
    size_t n = 0;
    StringsHash::Cursor cursor;
    const char* text = nullptr;
    while (ctx.user_black_phrases().hash().Next(&cursor, &text, &weight)) ++n;
    return n;
  }());
  // Reconfigured with the same lists: the finds start over.
  ASSERT_EQ(0u, ctx.ResetForRecheck(nullptr, 0, &config_, &lists));
  StringsHash::Cursor cursor;
  const char* text = nullptr;
  EXPECT_FALSE(ctx.user_black_phrases().hash().Next(&cursor, &text, &weight));
}

TEST_F(UserServices, TheLocalStoreGivenToTheContextFindsStoredMessagesAndNearCopies) {
  store_ = std::make_unique<LocalDb>(allocator_.record(), context_.get());
  store_->SetMatchThreshold(90);
  const std::string original =
      ReadMessage(std::string(shingles_test::kSpamAssassin) + "sample-nonspam.txt");
  const std::string other = ReadMessage(std::string(shingles_test::kSpamAssassin) + "sample-spam.txt");
  const std::string before = ReadMessage("msg_02.txt");
  uint64_t first = 0;
  ASSERT_EQ(0u, store_->AddMime(Bytes(before), before.size(), &first));
  uint64_t id = 0;
  ASSERT_EQ(0u, store_->AddMime(Bytes(original), original.size(), &id));
  ASSERT_NE(kNoMime, id);
  ASSERT_GT(id, 1u) << "a second identifier, so that the first is not mistaken for a hit";
  std::string changed = original;
  const size_t body = changed.find("\n\n");
  changed.insert(changed.find('\n', body + 2 + 200), " and something else entirely");

  const struct {
    const char* why;
    const std::string* message;
    bool with_store;
    double found;
  } cases[] = {
      {"the stored message", &original, true, static_cast<double>(id)},
      {"a slightly changed copy", &changed, true, static_cast<double>(id)},
      {"a message not stored", &other, true, 0},
      {"no store", &original, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ZAQMsgCheckContext& ctx = Build(*c.message, nullptr, c.with_store ? store_.get() : nullptr);
    EXPECT_EQ(c.found, ctx.CheckLocalBase());
  }
}

// The store's allocator fails each request of a search in turn: the answer is the message's
// identifier or 0, a failure the search reports is logged, and nothing leaks.
TEST_F(UserServices, AStoreFailingAtEachRequestOfASearchGivesItsIdOr0) {
  FailingAllocator failing;
  const std::string original =
      ReadMessage(std::string(shingles_test::kSpamAssassin) + "sample-nonspam.txt");
  {
    LocalDb store(failing.record(), context_.get());
    uint64_t id = 0;
    ASSERT_EQ(0u, store.AddMime(Bytes(original), original.size(), &id));
    const uint64_t before = failing.requests();
    EXPECT_EQ(static_cast<double>(id), Build(original, nullptr, &store).CheckLocalBase());
    const uint64_t requests = failing.requests() - before;
    ASSERT_GT(requests, 0u);
    size_t logged = 0;
    for (uint64_t n = 1; n <= requests; ++n) {
      SCOPED_TRACE(n);
      ZAQMsgCheckContext& ctx = Build(original, nullptr, &store);
      LogCapture log(ZAQ_LOG_ERROR);
      failing.FailNth(n);
      const double found = ctx.CheckLocalBase();
      failing.Disarm();
      EXPECT_TRUE(found == 0 || found == static_cast<double>(id)) << found;
      if (Logged(log, "Error while searching in local database. Error code:3")) {
        EXPECT_EQ(0, found);
        ++logged;
      }
    }
    EXPECT_GT(logged, 0u);
    context_object_.reset();
  }
  EXPECT_EQ(0u, failing.live_blocks());
}

TEST_F(UserServices, WithoutCloudBasesTheirRulesAreSkippedWithAWarning) {
  LogCapture log(ZAQ_LOG_WARNING);
  ZAQMsgCheckContext& ctx = Build(kMessage, nullptr);
  EXPECT_EQ(0, ctx.InitVondrelRules());
  EXPECT_TRUE(Logged(log, "ZAQMsgCheckContext::InitVondrelRules: can't get new ostrel base"));
}

}  // namespace
