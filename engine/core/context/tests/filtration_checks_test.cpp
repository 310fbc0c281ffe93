// Filtration checks of a message through the scriptable filtration library: when the pass
// runs, categories by path, worked terms of the session's and the cloud bases' filters and
// their digests, the attributes the pass leaves.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/cloud/session_bases/ostrel_session_context.h"
#include "engine/cloud/transport/cloud_transport_client.h"
#include "engine/core/context/msg_check_context.h"
#include "engine/core/session/engine_session.h"
#include "foundation/codec/md5.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "foundation/tests/log_capture.h"
#include "host/loader/loader_context.h"
#include "tests/doubles/filtration_double.h"
#include "tests/doubles/mock_interpreter_api.h"
#include "zaq/errors.h"

namespace {

// Gives the expected digest as 32 lower-case hex characters, the form in which the engine lists
// its term digests.
std::string Md5(const std::string& text) {
  char hex[kMD5HexSize];
  md5_hex_of_buffer(text.data(), static_cast<uint32_t>(text.size()), hex);
  return hex;
}

// Reads 16 bytes, a finished MD5 digest, and only spells them out; nothing is hashed here, unlike
// in Md5.
std::string Hex(const uint8_t* bytes) {
  char hex[kMD5HexSize];
  MD5HexDigest(hex, bytes);
  return hex;
}

// Counts lines, not occurrences: a line that holds the part twice counts once. The captured text
// is turned into UTF-8 first so that it can be searched for a plain string.
size_t CountLogged(LogCapture& log, const std::string& part) {
  auto lines = log.lines();
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const CapturedLine& l) {
    return ZAQToUtf8(l.text).find(part) != std::string::npos;
  }));
}

// A content filter as the engine reads it: the head, its database head, and a tag telling
// the scripted library which filter's terms to give.
struct FakeFilter {
  cf_content_filter_head head{};
  cf_filterdb_head database{};
  int tag = 0;
  // The head points to the database head and that one to the tag, all inside the same object. A
  // copied or moved filter would still point into the old one, so these objects have to stay where
  // they were built.
  FakeFilter(int t, cf_signature_hits* samples) : tag(t) {
    head.database = reinterpret_cast<filterdb*>(&database);
    head.signature_hits = samples;
    // The tag's address travels through the engine as an opaque terms base and comes back to
    // on_get_matched_terms, which reads the number from it.
    database.terms = reinterpret_cast<cf_terms_base*>(&tag);
  }
  // The same pointer is also the key of hits_, so a test scripts the hits of a filter under the
  // value the library receives.
  content_filter* get() { return reinterpret_cast<content_filter*>(&head); }
};

// One matched term as a test scripts it. The text is borrowed and must live until the library has
// been asked for it, when it is duplicated.
struct Term {
  uint16_t category;
  uint16_t word;
  const char* text;
  uint64_t position;
};

// Starts at 1 because 0 means no category: it is the parent of the top categories and the answer
// of GetCategoryID for an unknown path.
enum : uint16_t { kSpam = 1, kRecent = 2, kAdult = 3, kPhishing = 4, kTrash = 5, kNoText = 6 };

const char kMessage[] =
    "From: a@example.org\nTo: b@example.org\nSubject: offer\nContent-Type: text/plain\n\n"
    "cheap pills at http://example.com/x now\n";

// Runs real message contexts over a scripted filtration library. A test fills hits_ and terms_,
// then calls Build or puts the inputs together itself when it needs more than Build passes.
class FiltrationChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    host::LoaderContextSettings settings;
    settings.libraries.push_back({kLibraryIdTxMorph, ZAQToUtf16(TXMORPH_LIBRARY_PATH)});
    settings.libraries.push_back({kLibraryIdKwy, ZAQToUtf16(KWY_LIBRARY_PATH)});
    // The cloud bases of a session need the image library.
    settings.libraries.push_back({kLibraryIdImq, ZAQToUtf16(IMQ_LIBRARY_PATH)});
    context_.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
    ASSERT_TRUE(context_.Load(kLibraryIdTxMorph));
    ASSERT_TRUE(context_.Load(kLibraryIdKwy));
    ASSERT_TRUE(context_.Load(kLibraryIdImq));
    cf_ = doubles::RegisterFiltrationDouble(context_.get());
    ASSERT_NE(cf_, nullptr);
    doubles::ScriptPassThrough(cf_);
    // Spam (text "Spam") with Recent Terms, Adult and Phishing below; Trash at the top.
    cf_->AddCategory(kSpam, 0, "Spam", "Spam");
    cf_->AddCategory(kRecent, kSpam, "Recent", "Spam/Recent Terms");
    cf_->AddCategory(kAdult, kSpam, "Adult", "Spam/Adult");
    cf_->AddCategory(kPhishing, kSpam, "Phishing", "Spam/Phishing");
    cf_->AddCategory(kTrash, 0, "Trash", "Trash");
    // A category without a text, to check that the engine copes with a null one. Its path is made
    // from the names: "Trash/Bare".
    cf_->AddCategory(kNoText, kTrash, "Bare", nullptr);
    // The hits are looked up at the time of the call, so a test may fill hits_ after SetUp. For a
    // filter that is not listed, operator[] creates an empty entry and the result has no hits.
    cf_->on_filter_check = [this](content_filter* f, const cf_document*, const cf_document*,
                                  cf_check_result*, int) {
      cf_check_result* r = doubles::FiltrationDouble::MakeResult(ZAQDefaultAllocator());
      for (uint16_t id : hits_[f]) doubles::FiltrationDouble::AddHit(r, id, 1.0);
      return r;
    };
    // Builds the list afresh for each call. The items and the list come from new and the texts
    // from strdup, and on_free_matched_terms must release each in the matching way.
    cf_->on_get_matched_terms = [this](cf_terms_base* terms) {
      const int tag = *reinterpret_cast<int*>(terms);
      auto* list = new cf_matched_terms{};
      list->count = terms_[tag].size();
      list->items = new cf_matched_term[list->count]{};
      for (size_t i = 0; i < list->count; ++i) {
        const Term& t = terms_[tag][i];
        cf_matched_term& m = list->items[i];
        m.attributes.category_id = t.category;
        m.attributes.flags = t.word;
        m.text = strdup(t.text);
        m.last_position = t.position;
        m.occurrences = 1;
      }
      return list;
    };
    cf_->on_free_matched_terms = [](cf_matched_terms* list) {
      if (list == nullptr) return;
      for (size_t i = 0; i < list->count; ++i) free(list->items[i].text);
      delete[] list->items;
      delete list;
    };
    // Copies the array of hits but not the digests they point to, so the sample bytes in a test
    // have to stay alive while the context uses them.
    cf_->on_copy_signature_hits = [](cf_signature_hits* hits) {
      auto* copy = new cf_signature_hits(*hits);
      copy->items = new cf_signature_hit[hits->count];
      std::copy(hits->items, hits->items + hits->count, copy->items);
      return copy;
    };
    cf_->on_free_signature_hits = [](cf_signature_hits* hits) {
      if (hits == nullptr) return;
      delete[] hits->items;
      delete hits;
    };
    config_.received_headers_limit = 10;
    config_.use_content_filtration = 1;
    config_.parse_plain_text = 1;
    config_.parse_html = 1;
  }
  // The order matters: the check context goes first, as it was built on the interpreter and the
  // cloud bases, and those follow.
  void TearDown() override {
    context_object_.reset();
    interpreter_.reset();
    if (ostrel_ != nullptr) {
      for (unsigned k : {OstrelSessionContext::kWhiteBase, OstrelSessionContext::kBlackBase}) {
        // The white and black filters are members of this fixture, not objects that the cloud
        // context may release, so they are detached before it is destroyed.
        ostrel_->base(k).filter = nullptr;
      }
    }
    ostrel_.reset();
  }

  // Replaces the current interpreter, so no context may be using the old one any more. With last
  // false the message counts as still arriving.
  ContentInterpreter* Interpreter(const std::string& message, bool last) {
    interpreter_ = std::make_unique<ContentInterpreter>(nullptr, context_.get(), session_.get());
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(0, interpreter_->put_data(reinterpret_cast<const unsigned char*>(message.data()),
                                        message.size(), last));
    return interpreter_.get();
  }

  // Returns a reference that holds until the next Build, which destroys the context. Options in
  // config_ have to be set before the call for the new context to start with them.
  ZAQMsgCheckContext& Build(const std::string& message, bool last = true) {
    // Dropped before Interpreter replaces the object this context points to.
    context_object_.reset();
    MsgCheckInputs in;
    in.interpreter = Interpreter(message, last);
    in.config = &config_;
    in.callbacks = &callbacks_;
    in.loader_context = context_.get();
    in.filter = session_.get();
    context_object_ = std::make_unique<ZAQMsgCheckContext>(in);
    return *context_object_;
  }

  host::LoaderContextOwner context_;
  doubles::FiltrationDouble* cf_ = nullptr;
  ZAQCheckConfig config_{};
  ZAQCheckCallbacks callbacks_{};
  cf_signature_hits samples_{};
  // The tags are the keys of terms_: 0 for the session's filter, 1 for the white one, 2 for the
  // black one. The session's filter points to samples_, which is empty until a test assigns it.
  FakeFilter session_{0, &samples_};
  FakeFilter white_{1, nullptr};
  FakeFilter black_{2, nullptr};
  std::map<content_filter*, std::vector<uint16_t>> hits_;
  std::map<int, std::vector<Term>> terms_;
  std::unique_ptr<ContentInterpreter> interpreter_;
  std::unique_ptr<ZAQMsgCheckContext> context_object_;
  std::unique_ptr<OstrelSessionContext> ostrel_;
};

TEST_F(FiltrationChecks, CallFilterRunsOnceOnTheWholeMessage) {
  {
    ZAQMsgCheckContext& c = Build(kMessage, false);
    // Starts as true so that the false below must have been written by the call. An incomplete
    // message is no error: the call returns 0 and leaves the library alone.
    bool filtered = true;
    EXPECT_EQ(static_cast<InterpreterAPI&>(c).CallFilter(&filtered), 0);
    EXPECT_FALSE(filtered);
    EXPECT_EQ(cf_->Calls("filter_check"), 0);
  }
  ZAQMsgCheckContext& c = Build(kMessage);
  InterpreterAPI& api = c;
  bool filtered = true;
  EXPECT_EQ(api.CallFilter(&filtered), 0);
  EXPECT_TRUE(filtered);
  // One pass may check several parts of a message, so the number itself is not fixed; the second
  // call is compared with it instead.
  const int checks = cf_->Calls("filter_check");
  EXPECT_GE(checks, 1);
  filtered = false;
  EXPECT_EQ(api.CallFilter(&filtered), 0);
  EXPECT_TRUE(filtered);
  EXPECT_EQ(cf_->Calls("filter_check"), checks);
  ASSERT_NE(c.GetAttribute("msg_urls"), nullptr);
  EXPECT_EQ(std::to_string(interpreter_->get_url_count()), c.GetAttribute("msg_urls"));
  EXPECT_NE(c.GetAttribute("msg_body_txt_size"), nullptr);
  // Register 5 and the attribute must give the same body size, one as a number and the other as
  // text.
  EXPECT_EQ(std::to_string(c.GetRegister(5)), c.GetAttribute("msg_body_txt_size"));

  config_.use_content_filtration = 0;
  ZAQMsgCheckContext& off = Build(kMessage);
  // With content filtration off the call fails, and category paths are not resolved either, even
  // "Spam", which the library knows.
  EXPECT_EQ(static_cast<InterpreterAPI&>(off).CallFilter(nullptr), ZAQ_ERROR_CF);
  EXPECT_EQ(static_cast<InterpreterAPI&>(off).GetCategoryID("Spam"), 0);
}

TEST_F(FiltrationChecks, DocumentKindMaskOfTheParseOptions) {
  // Each option adds its own bits. Plain text alone gives 0x1 and office alone 0x1B0, together
  // 0x1B1, so the remaining bits of 0x1FD, 0x4C, come from HTML, RTF and PDF.
  const struct {
    uint32_t plain, html, rtf, office, pdf;
    int32_t mask;
  } cases[] = {{1, 1, 1, 1, 1, 0x1FD}, {0, 0, 0, 1, 0, 0x1B0}, {1, 0, 0, 0, 0, 0x1},
               {0, 0, 0, 0, 0, 0}};
  for (const auto& k : cases) {
    config_.parse_plain_text = k.plain;
    config_.parse_html = k.html;
    config_.parse_rtf = k.rtf;
    config_.parse_msoffice = k.office;
    config_.parse_pdf = k.pdf;
    // A message still arriving shows the mask without a filtration pass.
    ZAQMsgCheckContext& c = Build(kMessage, false);
    EXPECT_EQ(static_cast<InterpreterAPI&>(c).CallFilter(nullptr), 0);
    EXPECT_EQ(interpreter_->type_mask(), k.mask) << k.mask;
  }
}

TEST_F(FiltrationChecks, CategoryIdsByPath) {
  ZAQMsgCheckContext& c = Build(kMessage);
  InterpreterAPI& api = c;
  LogCapture log(ZAQ_LOG_INFO);
  // The path is walked from the top. A name in the middle that is not found is passed over, so
  // "Spam/X/Adult" still reaches Adult, but the last name must match, in the same case. "Adult"
  // alone gives 0 because it is not a top category.
  const struct {
    const char* path;
    int32_t id;
  } cases[] = {{"Spam", kSpam},          {"Spam/Adult", kAdult}, {"Spam/X/Adult", kAdult},
               {"Spam/adult", 0},        {"Trash/Bare", kNoText}, {"Adult", 0},
               {"Nothing/Spam", kSpam},  {"", 0}};
  for (const auto& k : cases) EXPECT_EQ(api.GetCategoryID(k.path), k.id) << k.path;
  EXPECT_EQ(CountLogged(log, "GetCategoryID: unknown category \"Spam/adult\""), 1u);
  EXPECT_EQ(api.GetCategoryID(nullptr), 0);
  EXPECT_EQ(CountLogged(log, "GetCategoryID: category is NULL"), 1u);

  // The path is handed over to the caller, who has to free it. An id that the library does not
  // know gives null.
  char* path = c.GetCategoryPath(kPhishing);
  EXPECT_STREQ(path, "Spam/Phishing");
  ZAQFree(nullptr, path);
  EXPECT_EQ(c.GetCategoryPath(77), nullptr);
}

TEST_F(FiltrationChecks, WorkedTermsAndTheirDigests) {
  terms_[0] = {{kAdult, 1, "cheap pills", 10}, {kRecent, 2, "now", 20}, {kTrash, 3, "offer", 30},
               {kNoText, 4, "bare", 40}};
  ZAQMsgCheckContext& c = Build(kMessage);
  InterpreterAPI& api = c;
  // Not built yet: the empty text, kept until the terms are built.
  EXPECT_STREQ(api.GetMD5OfWorkedTermsByCategory("Spam"), "");
  // Set to true beforehand so that the false shows the call wrote it: these terms come from the
  // session's filter.
  bool from_cloud = true;
  EXPECT_TRUE(api.CheckTermsByCategory("Spam/Adult", &from_cloud));
  EXPECT_FALSE(from_cloud);
  EXPECT_TRUE(api.CheckRecentTerms(&from_cloud));
  // The second argument may be null when the caller does not care where the term came from.
  EXPECT_FALSE(api.CheckTermsByCategory("Phishing", nullptr));
  ASSERT_EQ(c.worked_terms().size(), 4u);
  const TermRecord& first = c.worked_terms()[0];
  EXPECT_STREQ(first.term, "cheap pills");
  EXPECT_STREQ(first.category_path, "Spam/Adult");
  EXPECT_STREQ(first.category_text, "Spam/Adult");
  // 0 marks a recent term, as the next line shows for "now"; the others carry 1.
  EXPECT_EQ(first.not_recent, 1u);
  EXPECT_EQ(c.worked_terms()[1].not_recent, 0u);
  // The library's null text becomes an empty one, so a reader of the record needs no null check
  // here.
  EXPECT_STREQ(c.worked_terms()[3].category_text, "");

  // The selection goes by the category's text and not just by its start: "Recent Terms" finds
  // "Spam/Recent Terms", although that category is named "Recent". An empty category selects every
  // term. Digests keep the order of the terms, with one space between them and none at the end.
  const struct {
    const char* category;
    std::string digests;
  } cases[] = {
      {"", Md5("cheap pills") + " " + Md5("now") + " " + Md5("offer") + " " + Md5("bare")},
      {"Spam", Md5("cheap pills") + " " + Md5("now")},
      {"Recent Terms", Md5("now")},
      {"Phishing", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(api.GetMD5OfWorkedTermsByCategory(k.category), k.digests) << k.category;

  // The service result's selections.
  TermFilterExceptCategory except;
  // Drops the one recent term and keeps the other three.
  EXPECT_EQ(c.FilterWorkedTerms(&except).size(), 3u);
  TermFilterByCategory spam("Spam");
  EXPECT_EQ(c.FilterWorkedTerms(&spam).size(), 2u);
  // No filter object selects nothing, not everything.
  EXPECT_EQ(c.FilterWorkedTerms(nullptr).size(), 0u);
}

// The white filter adds terms, the black one takes away the session's and the white's equal
// ones (same first word, same second and third match values).
TEST_F(FiltrationChecks, CloudFiltersAddAndRemoveTerms) {
  terms_[0] = {{kAdult, 1, "cheap pills", 10}, {kAdult, 2, "pills", 11}};
  terms_[1] = {{kPhishing, 7, "account", 12}, {kPhishing, 8, "verify", 13}};
  // The first two equal a session term and a white term in all their values and remove them. The
  // third shares category and word with "cheap pills" but has position 99 instead of 10, so that
  // term stays. What is left is "cheap pills" and "account".
  terms_[2] = {{kAdult, 2, "pills", 11}, {kPhishing, 8, "verify", 13}, {kAdult, 1, "cheap", 99}};
  config_.use_ostrel = 1;
  ostrel_ = std::make_unique<OstrelSessionContext>(context_.get(), ZAQDefaultAllocator(), nullptr);
  ostrel_->base(OstrelSessionContext::kWhiteBase).filter = white_.get();
  ostrel_->base(OstrelSessionContext::kBlackBase).filter = black_.get();
  // Put together by hand because Build does not pass the cloud bases.
  MsgCheckInputs in;
  in.interpreter = Interpreter(kMessage, true);
  in.config = &config_;
  in.callbacks = &callbacks_;
  in.loader_context = context_.get();
  in.filter = session_.get();
  in.ostrel = ostrel_.get();
  context_object_ = std::make_unique<ZAQMsgCheckContext>(in);
  ZAQMsgCheckContext& c = *context_object_;
  ASSERT_EQ(c.CollectWorkedTerms(), 0u);
  std::vector<std::string> texts;
  // The star marks a term that came from a cloud base, so one comparison covers the text, the
  // order and the origin.
  for (const TermRecord& r : c.worked_terms()) texts.push_back(r.term + std::string(r.from_ostrel ? "*" : ""));
  EXPECT_EQ(texts, (std::vector<std::string>{"cheap pills", "account*"}));
  // After going through the white and black filters the context must be back on the session's own
  // one.
  EXPECT_EQ(c.GetFilter(), session_.get());
  bool from_cloud = false;
  EXPECT_TRUE(static_cast<InterpreterAPI&>(c).CheckTermsByCategory("Spam/Phishing", &from_cloud));
  // "account" is the one term left under Spam/Phishing and the white filter added it, so the
  // answer names the cloud.
  EXPECT_TRUE(from_cloud);
}

// A cloud notification of the message: the verdict, the rules that fired, the application
// fields, the platform and the first ten of fifteen recent-term digests.
TEST_F(FiltrationChecks, CloudNotificationCarriesTheCheckAndTenDigests) {
  std::vector<std::string> words;
  // Filled completely before the next loop takes pointers with c_str(): a later push_back could
  // move the strings and leave those pointers dangling.
  for (int i = 0; i < 15; ++i) words.push_back("term" + std::to_string(i));
  for (int i = 0; i < 15; ++i) {
    terms_[0].push_back({kRecent, static_cast<uint16_t>(i + 1), words[i].c_str(), static_cast<uint64_t>(10 + i)});
  }
  struct Host {
    std::vector<std::string> notifications;
    static uint32_t Request(void*, const ZAQAllocator*, uint32_t, const ZAQByteRange*, ZAQByteRange*) { return 1; }
    static uint32_t Notify(void* user, const ZAQByteRange* n) {
      // The bytes are copied, so the test can decode the frame after the call has returned.
      static_cast<Host*>(user)->notifications.emplace_back(static_cast<const char*>(n->data), n->size);
      return 0;
    }
  } host;
  ZAQCloudTransportCallbacks cloud{&Host::Request, &Host::Notify, &host};
  callbacks_.cloud = &cloud;
  config_.cloud_transport_type = 1;
  config_.use_cloud_notification = 1;
  config_.application_id = 7;
  config_.application_version_maj = 5;
  config_.application_version_min = 8;
  config_.application_version_build = 40;
  lua_State* L = luaL_newstate();
  // The context gets a Lua state with just these functions: no addresses to walk through, and 10
  // as the answer for every configuration parameter.
  ASSERT_EQ(0, luaL_dostring(L, "function initKwyIpsIterator() end\n"
                                "function getIpsForKwyCount() return 0 end\n"
                                "function ext_GetConfigParameter(name) return 10 end\n"));
  MsgCheckInputs in;
  in.interpreter = Interpreter(kMessage, true);
  in.config = &config_;
  in.callbacks = &callbacks_;
  in.loader_context = context_.get();
  in.filter = session_.get();
  in.lua = L;
  context_object_ = std::make_unique<ZAQMsgCheckContext>(in);
  ZAQMsgCheckContext& c = *context_object_;
  ASSERT_EQ(c.status(), 0u);
  InterpreterAPI& api = c;
  ASSERT_EQ(api.CallFilter(nullptr), 0);
  bool from_cloud = false;
  ASSERT_TRUE(api.CheckRecentTerms(&from_cloud));  // builds the worked terms
  ASSERT_EQ(api.AddExecutedRule("first", 40), 0);
  ASSERT_EQ(api.AddExecutedRule("second", -15), 0);
  const std::string all = api.GetMD5OfWorkedTermsByCategory("Recent Terms");
  // Fifteen digests of 32 characters with 14 spaces between them: 480 + 14 = 494.
  ASSERT_EQ(all.size(), 494u);
  ASSERT_EQ(api.CloudSetNotifyString("note", "kept"), 0);
  ASSERT_EQ(api.CloudSendNotify(3, 2, -120), 0);
  ASSERT_EQ(host.notifications.size(), 1u);
  const std::string& frame = host.notifications[0];
  // Four bytes stand before the packet, which is why decoding starts at offset 4. The length is
  // given to std::string because the literal ends with a NUL that would otherwise be lost.
  ASSERT_EQ(frame.substr(0, 4), std::string("\x05\x08\x04\x00", 4));
  vqn::CC_Packet packet(ZAQDefaultAllocator());
  ASSERT_EQ(packet.Decode(frame.data() + 4, frame.size() - 4).status, vqn::kCodecDone);
  auto* items = packet.GetAlternative<vqn::CC_Packet::kNotify2>();
  ASSERT_NE(items, nullptr);
  std::vector<int32_t> order;
  for (size_t i = 0; i < items->size(); ++i) order.push_back((*items)[i].GetChoice());
  // Every index used below is a position in this order and not a choice number: item 5, for
  // instance, has choice 11, the rules, and item 11 has choice 12, the strings.
  EXPECT_EQ(order, (std::vector<int32_t>{3, 4, 5, 1, 2, 11, 6, 9, 7, 8, 10, 12}));
  using Item = vqn::CC_Notify2Item;
  EXPECT_EQ(*(*items)[0].GetAlternative<Item::kStatus>(), 3u);
  EXPECT_EQ(*(*items)[2].GetAlternative<Item::kRate>(), -120);
  const auto* rules = (*items)[5].GetAlternative<Item::kRules>();
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[1].rule_id.view(), "second");
  EXPECT_EQ((*rules)[1].weight_added, -15);
  EXPECT_EQ(*(*items)[6].GetAlternative<Item::kApplicationId>(), 7u);
  EXPECT_EQ(*(*items)[7].GetAlternative<Item::kApplicationVersionBuild>(), 40u);
  const std::string os((*items)[10].GetAlternative<Item::kSystemOs>()->view());
  EXPECT_EQ(os.rfind("Linux ", 0), 0u);
  EXPECT_LE(os.size(), 49u);
  const auto* strings = (*items)[11].GetAlternative<Item::kLuaNotifyStrings>();
  ASSERT_NE(strings->Find("recent_terms_md5"), nullptr);
  // Ten digests with nine spaces, 320 + 9 = 329 characters: the list is cut after a whole digest
  // and has no space at the end.
  EXPECT_EQ(strings->Find("recent_terms_md5")->view(), all.substr(0, 329));
  EXPECT_EQ(strings->Find("note")->view(), "kept");
  // Every call sends.
  ASSERT_EQ(api.CloudSendNotify(3, 2, 0), 0);
  EXPECT_EQ(host.notifications.size(), 2u);
  // The context was given L, so it has to be gone before the state is closed.
  context_object_.reset();
  lua_close(L);
}

TEST_F(FiltrationChecks, CategoryAttributeNamesLeavesOnce) {
  // Spam and its child Adult hit in one entity: only Adult; Trash once.
  hits_[session_.get()] = {kSpam, kAdult, kTrash, kTrash, 99};
  LogCapture log(ZAQ_LOG_ERROR);
  ZAQMsgCheckContext& c = Build(kMessage);
  ASSERT_EQ(static_cast<InterpreterAPI&>(c).CallFilter(nullptr), 0);
  EXPECT_STREQ(c.GetAttribute("CATEGORY"), "Spam/Adult; Trash");
  // At least one line, because the id may be reported more than once. The unknown id is left out
  // of CATEGORY and does not make the pass fail.
  EXPECT_GE(CountLogged(log, "CFLib returned unknown category id 99"), 1u);

  // The path prefixes of the checksums: 8 bytes, "\" between names; a parent of a hit gives 2.
  ContentEntity* e = interpreter_->get_root_entity();
  const cf_check_result* hits = e->get_cf_result();
  ASSERT_NE(hits, nullptr);
  uint8_t buffer[8];
  uint32_t length = 9;
  EXPECT_EQ(c.GetCategoryPathPrefix(hits, 0, buffer, &length), 2u);
  EXPECT_EQ(c.GetCategoryPathPrefix(hits, 1, buffer, &length), 0u);
  // "Spam\Adult" has ten bytes and is cut at eight; "Trash" is shorter and keeps its length of
  // five, without padding.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), "Spam\\Adu");
  EXPECT_EQ(c.GetCategoryPathPrefix(hits, 2, buffer, &length), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), "Trash");
  // Position 4 is the unknown id and position 5 lies behind the last of the five hits; both give
  // 2, like the parent in position 0.
  EXPECT_EQ(c.GetCategoryPathPrefix(hits, 4, buffer, &length), 2u);
  EXPECT_EQ(c.GetCategoryPathPrefix(hits, 5, buffer, &length), 2u);
}

// The notification's category records: the MD5 of each hit leaf's path prefix, three at most.
TEST_F(FiltrationChecks, NotificationRecordsOfUpToThreeCategories) {
  // Spam is dropped as the parent of other hits. Adult, Phishing and Recent fill the three places
  // in the order of the hits, so Trash gets no record.
  hits_[session_.get()] = {kSpam, kAdult, kPhishing, kRecent, kTrash};
  ZAQMsgCheckContext& c = Build(kMessage);
  ASSERT_EQ(c.KWYPrepareChecksums2(), 0);
  ASSERT_EQ(c.added_checksum_count(), 3u);
  const char* prefixes[] = {"Spam\\Adu", "Spam\\Phi", "Spam\\Rec"};
  for (int i = 0; i < 3; ++i) {
    // The category records stand behind the ordinary checksums in the same array, so the first one
    // is at checksum_count().
    const KwyChecksum& record = c.checksums()[c.checksum_count() + i];
    EXPECT_EQ(record.type, 14);
    EXPECT_EQ(Md5(prefixes[i]), Hex(record.hash)) << prefixes[i];
  }
}

TEST_F(FiltrationChecks, SampleDigestsThatPassTheirCategoryWeight) {
  uint8_t sample_a[16], sample_b[16];
  for (int i = 0; i < 16; ++i) {
    // Counts from 00 to 0f, so the expected text at the end can be read off directly. The digests
    // are listed as they are and not hashed again.
    sample_a[i] = static_cast<uint8_t>(i);
    sample_b[i] = static_cast<uint8_t>(0xF0 + i);
  }
  cf_signature_hit items[] = {{kAdult, 0.9, 0, sample_a}, {kTrash, 0.1, 1, sample_b}};
  samples_ = cf_signature_hits{2, 2, items, nullptr};
  // Lets the Adult hit pass with 0.9 and stops the Trash hit with 0.1, so one digest of the two
  // remains.
  cf_->on_check_category_weight = [](content_filter*, const cf_category_weight* r) {
    return r->weight >= 0.5 ? 1 : 0;
  };
  ZAQMsgCheckContext& c = Build(kMessage);
  InterpreterAPI& api = c;
  // Before the filtration pass the answer is an empty text, not null.
  EXPECT_STREQ(api.GetMD5OfRecentSamples(), "");
  ASSERT_EQ(api.CallFilter(nullptr), 0);
  EXPECT_STREQ(api.GetMD5OfRecentSamples(), "000102030405060708090a0b0c0d0e0f");
}

TEST_F(FiltrationChecks, ContentChecksumsAreAtMostTwoRecords) {
  cf_->on_make_fuz_checksums = [](content_filter*, const char*, uint64_t, const char*, uint64_t,
                                  int selector, void* out, uint64_t room) {
    EXPECT_EQ(selector, 6);
    // Fills no more than two records of 17 bytes whatever the room, while the return value claims
    // five. The caller must therefore limit the count itself.
    std::memset(out, 0xAA, 17 * std::min<uint64_t>(room, 2));
    return 5;  // more than the selector's kinds: only two count
  };
  ZAQMsgCheckContext& c = Build(kMessage);
  uint8_t buffer[32 * 17] = {};
  // The count goes in as the records already present and comes out as the new total. With 31 of 32
  // places taken just one record fits, giving 32; starting from 3 both fit, giving 5.
  uint32_t count = 31;
  EXPECT_EQ(c.MakeFUZSignatures(buffer, &count), 0u);
  EXPECT_EQ(count, 32u);
  count = 3;
  EXPECT_EQ(c.MakeFUZSignatures(buffer, &count), 0u);
  EXPECT_EQ(count, 5u);
}

TEST_F(FiltrationChecks, ChangedFiltrationOptionsRunThePassAgain) {
  ZAQMsgCheckContext& c = Build(kMessage);
  ASSERT_EQ(static_cast<InterpreterAPI&>(c).CallFilter(nullptr), 0);
  ZAQCheckConfig same = config_;
  // Not an option of the filtration pass, so the results stay valid. parse_pdf below changes what
  // the pass reads, and the context forgets that it has run.
  same.use_IMQ = 1;
  EXPECT_FALSE(c.SetFilterOptions(same));
  EXPECT_TRUE(c.filter_called());
  ZAQCheckConfig changed = config_;
  changed.parse_pdf = 1;
  EXPECT_TRUE(c.SetFilterOptions(changed));
  EXPECT_FALSE(c.filter_called());
}

// One refresh serves both contexts: 16 without cloud bases; a failed refresh is asked again.
TEST_F(FiltrationChecks, CloudRefreshOfBothContexts) {
  ZAQMsgCheckContext& without = Build(kMessage);
  // Both bases of the context have a function of this name, so the casts choose which one is
  // called.
  EXPECT_EQ(static_cast<CFLibCheckContext&>(without).UpdateOstrelBases(), ZAQ_ERROR_INTERNAL);
  EXPECT_EQ(static_cast<IMQCheckContext&>(without).UpdateOstrelBases(), ZAQ_ERROR_INTERNAL);

  config_.use_ostrel = 1;
  ostrel_ = std::make_unique<OstrelSessionContext>(context_.get(), ZAQDefaultAllocator(), nullptr);
  MsgCheckInputs in;
  in.interpreter = Interpreter(kMessage, true);
  in.config = &config_;
  in.callbacks = &callbacks_;
  in.loader_context = context_.get();
  in.ostrel = ostrel_.get();
  context_object_ = std::make_unique<ZAQMsgCheckContext>(in);
  // Without a publisher there is no base: the cloud's code, again on the next call.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(static_cast<CFLibCheckContext&>(*context_object_).UpdateOstrelBases(),
              static_cast<int32_t>(engine::kOstrelNoBase));
    EXPECT_EQ(static_cast<IMQCheckContext&>(*context_object_).UpdateOstrelBases(),
              static_cast<int32_t>(engine::kOstrelNoBase));
  }
}

// The records cross to the host as they stand: copies own their texts.
TEST(TermRecords, CopiesDuplicateTheirTexts) {
  TermRecord r{};
  r.allocator = ZAQDefaultAllocator();
  r.term = ZAQStrdup(r.allocator, "term");
  r.category_text = ZAQStrdup(r.allocator, "Spam");
  TermRecordVector list{StdAllocator<TermRecord>(ZAQDefaultAllocator())};
  list.push_back(r);
  // The second push_back may also move the list to new memory, so the records have to survive that
  // as well as the plain copy.
  list.push_back(r);
  EXPECT_NE(list[0].term, r.term);
  EXPECT_STREQ(list[1].term, "term");
  // A text that was null stays null in the copy; it does not become an empty one.
  EXPECT_EQ(list[1].category_path, nullptr);
  EngineString digests{StdAllocator<char>(ZAQDefaultAllocator())};
  MakeTermsMd5List(list, digests);
  // Equal terms are not merged: each record adds its digest.
  EXPECT_EQ(std::string(digests.c_str()), Md5("term") + " " + Md5("term"));
}

}  // namespace

// The service result's term lists by the category the rules leave in register 18: recent
// terms for 67, the others for 69, the sample terms with their digests for 68, none else.
TEST_F(FiltrationChecks, ServiceResultTermListsByCategory) {
  terms_[0] = {{kAdult, 1, "cheap pills", 10}, {kRecent, 2, "now", 20}, {kTrash, 3, "offer", 30}};
  uint8_t sample[16] = {};
  // Two of the four samples survive: 5 and 8. Sample 6 falls short of the weight limit with 0.1
  // and sample 7 has no text.
  cf_signature_hit items[] = {{kAdult, 0.9, 5, sample}, {kTrash, 0.1, 6, sample},
                              {kPhishing, 0.8, 7, sample}, {kSpam, 0.7, 8, sample}};
  samples_ = cf_signature_hits{4, 4, items, nullptr};
  cf_->on_check_category_weight = [](content_filter*, const cf_category_weight* r) {
    return r->weight >= 0.5 ? 1 : 0;
  };
  // Sample 7 has no text in the library.
  cf_->on_lookup_by_id = [](cf_sample_store*, uint16_t key, const char** out) {
    // A nonzero code means not found, and *out is left unwritten, so the caller must not read it
    // then.
    if (key != 5 && key != 8) return 2;
    *out = key == 5 ? "pills cheap" : "free offer";
    return 0;
  };
  // Words 1 and 6 of a hit are read as pointers to the term's text and its category path, joined
  // by a bar for the comparison.
  auto texts = [](const ZAQTermHit* hits, uint32_t count) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < count; ++i) {
      out.push_back(reinterpret_cast<const char*>(hits[i].words[1]) + std::string("|") +
                    reinterpret_cast<const char*>(hits[i].words[6]));
    }
    return out;
  };
  // The host gets the path made of names, "Spam/Recent", and not the category's text "Spam/Recent
  // Terms".
  const std::vector<std::string> recent = {"now|Spam/Recent"};
  const std::vector<std::string> outside = {"cheap pills|Spam/Adult", "offer|Trash"};
  const struct {
    int32_t category;
    std::vector<std::string> recent, outside, worked;
  } cases[] = {{67, recent, {}, {}},
               {69, {}, outside, {}},
               {68, {}, {}, {"pills cheap", "free offer"}},
               {42, {}, {}, {}}};
  // One session serves all the cases, so each new result must also show nothing of the lists left
  // by the case before it.
  engine::Session s{};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.category);
    ZAQMsgCheckContext& c = Build(kMessage);
    InterpreterAPI& api = c;
    ASSERT_EQ(api.CallFilter(nullptr), 0);
    // Set after the pass and before the result is built, the place where the rules would leave
    // their category.
    api.SetRegister(18, k.category);
    s.context = &c;
    ASSERT_EQ(engine::BuildServiceResult(s, nullptr, nullptr), 0u);
    const ZAQSrvCheckResult& r = s.srv_result;
    EXPECT_EQ(texts(r.recent_terms, r.recent_term_count), k.recent);
    EXPECT_EQ(texts(r.outside_terms, r.outside_term_count), k.outside);
    ASSERT_EQ(r.worked_term_count, k.worked.size());
    for (uint32_t i = 0; i < r.worked_term_count; ++i) {
      const ZAQWorkedTerm& w = r.worked_terms[i];
      EXPECT_EQ(w.term_text, k.worked[i]);
      char hex[kMD5HexSize];
      static const char kDigits[] = "0123456789abcdef";
      // Writes the high half of each byte first, so 0xAF becomes "af", the same form that Md5
      // gives.
      for (int b = 0; b < 16; ++b) {
        hex[2 * b] = kDigits[r.worked_term_digests[i][b] >> 4];
        hex[2 * b + 1] = kDigits[r.worked_term_digests[i][b] & 15];
      }
      hex[32] = 0;
      // The digest belongs to the sample's text and not to its stored bytes, which are the same
      // zeros for all four samples.
      EXPECT_EQ(hex, Md5(k.worked[i]));
    }
    if (r.worked_term_count == 2) {
      EXPECT_EQ(r.worked_terms[0].category_id, kAdult);
      EXPECT_STREQ(r.worked_terms[0].category_name, "Adult");
      EXPECT_EQ(r.worked_terms[0].term_id, 5u);
      double value = 0;
      // The bytes of the field are read back as a double. The value is only carried along and
      // never recalculated, so comparing it exactly with 0.9 works.
      std::memcpy(&value, &r.worked_terms[0].hit_value, sizeof value);
      EXPECT_EQ(value, 0.9);
      EXPECT_EQ(r.worked_terms[1].category_id, kSpam);
      EXPECT_EQ(r.worked_terms[1].term_id, 8u);
    }
    // Without a filtration pass the lists stay empty, whatever the category.
    ZAQMsgCheckContext& unfiltered = Build(kMessage);
    // Register 18 holds the same category as before; only CallFilter is left out, so the empty
    // lists are due to the missing pass.
    static_cast<InterpreterAPI&>(unfiltered).SetRegister(18, k.category);
    s.context = &unfiltered;
    ASSERT_EQ(engine::BuildServiceResult(s, nullptr, nullptr), 0u);
    EXPECT_EQ(s.srv_result.recent_term_count + s.srv_result.outside_term_count +
                  s.srv_result.worked_term_count,
              0u);
    EXPECT_EQ(s.srv_result.recent_terms, nullptr);
  }
  engine::FreeServiceResult(s.srv_result, nullptr);
}
