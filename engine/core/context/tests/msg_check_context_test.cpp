// The message check context over real messages (Python's e-mail test suite, SpamAssassin's
// samples) and small made-up ones, with every check at its switched-off default and the
// code-page plug-in loaded.
#include "engine/core/context/msg_check_context.h"

#include <gtest/gtest.h>

#include <lua.hpp>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/mime/mime_entity.h"
#include "foundation/core/errors.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "foundation/tests/failing_allocator.h"
#include "foundation/tests/log_capture.h"
#include "host/loader/loader_context.h"
#include "tests/doubles/filtration_double.h"
#include "zaq/errors.h"

namespace {

// The real messages come from packages installed on the machine, here the test data of Python
// 3.11. Header positions, file names and body texts expected below are tied to exactly these
// files.
const std::string kPython = "/usr/lib/python3.11/test/test_email/data/";
const std::string kSpamAssassin = "/usr/share/doc/spamassassin/examples/";

// Opens in binary mode so that line ends and 8-bit bytes reach the interpreter unchanged. A file
// that cannot be opened gives an empty string and no error, so a missing package shows up only as
// failed expectations in the tests that read it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One text of the context with the length it reports.
template <typename Get>
std::string Text(Get get) {
  // The string is built from the reported length and not up to a zero byte, so a wrong length
  // makes the comparison fail. A null result becomes a visible marker, which keeps "no text" apart
  // from "empty text".
  size_t length = 0;
  const char* data = get(&length);
  return data == nullptr ? std::string("<null>") : std::string(data, length);
}

// Reads four consecutive bytes, so p must point at the first byte of an address. It serves both
// the envelope's address structure and the five-byte records of received_ips().
std::string Ip(const uint8_t* p) {
  return std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." +
         std::to_string(p[3]);
}

// The kind equals the size of the address in bytes, 4 for IPv4 and 16 for IPv6. An IPv6 address is
// reduced to a fixed word because the tests compare only IPv4 values in full.
std::string ClientText(const ClientAddress& c) {
  if (c.kind == 4) return Ip(&c.v4.p1);
  if (c.kind == 16) return "v6";
  return "none";
}

// Value initialisation leaves every switch at zero, so the checks are off. The limit has to be set
// by hand, because with a limit of 0 the context extracts no address from the Received fields.
ZAQCheckConfig DefaultConfig() {
  ZAQCheckConfig c{};
  c.received_headers_limit = 10;
  return c;
}

// The fifth byte of the address record is the shift byte, kept at 0. The rest of the envelope is
// value-initialised, so the IPv6 address stays all zero unless a test fills it in.
ZAQEnvelope EnvelopeWith(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  ZAQEnvelope e{};
  e.client_address = ZAQIPAddress{a, b, c, d, 0};
  return e;
}


// Declared ahead of its definition because the allocation test uses this message long before the
// array holding it appears among the part tests.
std::string kMixedWithPdfText();

// Holds everything a context points to, so that a test only changes config_, options_ or lua_ and
// then calls Build. Members are destroyed in reverse order of declaration: the context goes first,
// then its interpreter, and the loader context last. Keep that order when adding a member that a
// context refers to.
class MsgCheckContextTest : public ::testing::Test {
 protected:
  // Runs before each test. The libraries are loaded and the filtration double is registered before
  // any context exists, since Build hands the same loader context to the interpreter and to the
  // message context.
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
    config_ = DefaultConfig();
  }

  // Feeds the message to a new interpreter and makes a context over it from the fixture's current
  // members. The returned reference is good only until the next Build, which destroys that
  // context. The envelope is passed on as a pointer, so callers keep it alive while they use the
  // context.
  ZAQMsgCheckContext& Build(const std::string& message, const ZAQEnvelope* envelope = nullptr) {
    // The old context holds a raw pointer to the old interpreter, so it must go before the next
    // line replaces that interpreter.
    context_object_.reset();
    interpreter_ = std::make_unique<ContentInterpreter>(nullptr, context_.get(), nullptr);
    // EXPECT is used here because the fatal ASSERT macros need a function returning void, and
    // Build returns a reference.
    EXPECT_EQ(0, interpreter_->put_data(reinterpret_cast<const unsigned char*>(message.data()),
                                        message.size(), true));
    MsgCheckInputs in;
    in.interpreter = interpreter_.get();
    in.envelope = envelope;
    in.config = &config_;
    in.callbacks = &callbacks_;
    in.loader_context = context_.get();
    in.lua = lua_;
    // An empty vector may still give a non-null data(), so the case without options is passed as
    // an explicit null pointer with a count of 0.
    in.options = options_.empty() ? nullptr : options_.data();
    in.option_count = options_.size();
    context_object_ = std::make_unique<ZAQMsgCheckContext>(in);
    return *context_object_;
  }

  // Starts the iteration anew and drains it, so calls for different kinds do not depend on each
  // other. Each part is copied with its reported length, which keeps binary parts whole. A kind
  // the context does not know gives an empty vector.
  std::vector<std::string> Parts(ZAQMsgCheckContext& c, int32_t kind) {
    std::vector<std::string> out;
    c.MsgPartsIteratorStart(kind);
    size_t length = 0;
    while (const char* data = c.GetMsgPartData(&length)) out.push_back(std::string(data, length));
    return out;
  }

  // Relies on the accessor returning null for the first index past the last name. The names keep
  // the context's own order, so a test that does not care about order has to sort them.
  std::vector<std::string> FileNames(ZAQMsgCheckContext& c) {
    std::vector<std::string> out;
    for (int32_t i = 0; c.GetAttachmentFileName(i) != nullptr; ++i)
      out.emplace_back(c.GetAttachmentFileName(i));
    return out;
  }

  host::LoaderContextOwner context_;
  doubles::FiltrationDouble* filtration_ = nullptr;
  ZAQCheckConfig config_{};
  ZAQCheckCallbacks callbacks_{};
  std::vector<MergedOption> options_;
  // Null except in the test of the rules' settings, which opens and closes its own state. The
  // fixture does not close it.
  lua_State* lua_ = nullptr;
  std::unique_ptr<ContentInterpreter> interpreter_;
  std::unique_ptr<ZAQMsgCheckContext> context_object_;
};

// ---- bases and their defaults ----

TEST_F(MsgCheckContextTest, OneInterpreterFaceAndOneTimeLimit) {
  // The context has several base classes that each lead to the interpreter interface and the time
  // limit. Comparing addresses reached through different bases shows that they share one object;
  // with a copy per base, a limit set through one would not be seen through another.
  ZAQMsgCheckContext& c = Build(ReadFile(kPython + "msg_01.txt"));
  ASSERT_EQ(0u, c.status());
  InterpreterAPIEx* ex = &c;
  EXPECT_EQ(&static_cast<KWYCheckContext&>(c).check_timeout(),
            &static_cast<CFLibCheckContext&>(c).check_timeout());
  EXPECT_EQ(&static_cast<DNSCheckContext&>(c).check_timeout(), &ex->check_timeout());
  InterpreterAPI* api = ex;
  // Goes down a second inheritance path, through the IMQ base. Both paths must end at the same
  // address, so code holding either base talks to the same interpreter interface.
  EXPECT_EQ(static_cast<InterpreterAPI*>(static_cast<IMQCheckContext*>(&c)), api);
}

// Pins what a rule sees when a check is switched off. Rules read these values without knowing the
// configuration, so a changed default would change verdicts.
TEST_F(MsgCheckContextTest, ChecksAnswerTheirSwitchedOffDefaults) {
  ZAQMsgCheckContext& c = Build(ReadFile(kPython + "msg_01.txt"));
  ASSERT_EQ(0u, c.status());
  InterpreterAPI& api = c;
  // The flag is set to true before each call that takes it, so that false afterwards proves the
  // call wrote it. Without this, a call that left the flag alone would pass as well.
  bool flag = true;
  EXPECT_EQ(ZAQ_ERROR_CF, api.CallFilter(&flag));
  EXPECT_FALSE(flag);
  flag = true;
  EXPECT_FALSE(api.CheckRecentTerms(&flag));
  EXPECT_FALSE(flag);
  flag = true;
  EXPECT_FALSE(api.CheckTermsByCategory("Spam", &flag));
  EXPECT_FALSE(flag);
  EXPECT_EQ(0, api.GetCategoryID("Spam/Adult"));
  EXPECT_EQ(0, api.GetCategoryID(nullptr));
  EXPECT_STREQ("", api.GetMD5OfWorkedTermsByCategory("Spam"));
  EXPECT_STREQ("", api.GetMD5OfRecentSamples());
  flag = true;
  EXPECT_FALSE(api.IMQCheck(1, &flag));
  EXPECT_FALSE(flag);
  flag = true;
  EXPECT_FALSE(api.ImqCheckCustomSignature("00", 1, &flag));
  EXPECT_FALSE(flag);
  EXPECT_EQ(ZAQ_ERROR_IMQ, api.CallIMQ());
  EXPECT_EQ(ZAQ_ERROR_DNS_INIT, api.CallDNSChecker());
  EXPECT_TRUE(api.DNSChecker_IsMailFromRoutable());
  EXPECT_FALSE(api.DNSChecker_IPFromNotInDNS());
  // A result of -1 stands for "no answer", which a rule can tell apart from 0. The counts further
  // down are 0 and the entry accessors return null.
  EXPECT_EQ(-1, api.DNSChecker_UserDNSBLResult());
  EXPECT_EQ(-1, api.DNSChecker_DNSBLResult(0));
  EXPECT_EQ(-1, api.DNSChecker_UserSURBLResult());
  EXPECT_EQ(-1, api.DNSChecker_SURBLResult(0));
  EXPECT_EQ(-1, api.DNSChecker_ZAQSURBLResult(0));
  EXPECT_EQ(-1, api.DNSChecker_SPFResult());
  EXPECT_EQ(SPF_RESULT_INVALID, api.ResolveSpf("192.0.2.1", "a@example.org", "mx", 0));
  EXPECT_EQ(0, api.GetDNSBLResultCount());
  EXPECT_EQ(nullptr, api.GetDNSBLResult(0));
  EXPECT_EQ(0, api.GetDNSErrorsCount());
  EXPECT_EQ(nullptr, api.GetDNSError(-1));
  // Without the transport type 2 the hash-lookup context asks no server.
  EXPECT_EQ(0, api.CallKWY());
  EXPECT_FALSE(api.KWYSendNotify(1, 2));
  EXPECT_FALSE(api.KWYMatch(2));
  EXPECT_EQ(0u, api.KWYSpamWeight());
  EXPECT_EQ(0, api.SetKwy1Enabled(false));
  EXPECT_NE(0, api.SetKwy2Enabled(true));
  // The query itself comes back with status 0, yet it has a side effect that the next two checks
  // need. It must stay ahead of them.
  const query_res_t q = api.KWY2GetQuery(9);
  EXPECT_EQ(0, q.status);
  // The query built the shingles of the message's text part.
  EXPECT_NE(nullptr, api.GetBuiltShingles().mKwy2Shingles);
  EXPECT_EQ(1u, api.GetBuiltShingles().mShinglesCount);
  EXPECT_EQ(100000u, api.KWYShortShinglesDistanceForResponse(0, 0));
  EXPECT_EQ(-1, api.KWYIndexInDBForResponse(0, 0));
  EXPECT_EQ(2u, api.KWY2ProtocolVersion());
  flag = true;
  EXPECT_EQ(0, api.MatchAtLeastShingles(1, 2, &flag));  // no searcher
  EXPECT_FALSE(flag);
  EXPECT_FALSE(api.IPInUserBlackIPList());
  EXPECT_FALSE(api.EmailInUserWhiteEmailList(nullptr));
  EXPECT_EQ(0, api.UserBlackPhrasesFoundInTextRate());
  EXPECT_FALSE(api.UserWhitePhrasesFoundInText());
  EXPECT_EQ(ZAQ_ERROR_CLOUD, api.SendToCloud(0));
  // A null key is refused with an error code. A proper key and value are accepted even though
  // nothing will be sent, and the answer for that key is then null.
  EXPECT_EQ(ZAQ_ERROR_INVALID_ARGUMENT, api.CloudSetRequestString(nullptr, "v"));
  EXPECT_EQ(0, api.CloudSetNotifyString("k", "v"));
  EXPECT_EQ(nullptr, api.CloudGetAnswerString("k"));
  EXPECT_EQ(0.0, api.CheckLocalBase());
  EXPECT_EQ(nullptr, api.GetSpoofChecker());
  EXPECT_EQ(context_.get(), c.GetLoaderContext());
}

// Two kinds of refusal are told apart. Without callbacks or without an interpreter the constructor
// throws, so no object exists. Without a configuration the object is made and reports the error
// through status(), which callers therefore have to check after construction.
TEST_F(MsgCheckContextTest, MissingInputsAreRefused) {
  {
    // No callbacks record: the hash-lookup part cannot be made.
    interpreter_ = std::make_unique<ContentInterpreter>(nullptr, context_.get(), nullptr);
    MsgCheckInputs in;
    in.interpreter = interpreter_.get();
    in.config = &config_;
    LogCapture log;
    EXPECT_THROW({ ZAQMsgCheckContext c(in); }, ZAQErrorException);
  }
  {
    MsgCheckInputs in;
    in.interpreter = nullptr;
    in.config = &config_;
    in.callbacks = &callbacks_;
    EXPECT_THROW({ ZAQMsgCheckContext c(in); }, ZAQErrorException);
  }
  {
    interpreter_ = std::make_unique<ContentInterpreter>(nullptr, context_.get(), nullptr);
    MsgCheckInputs in;
    in.interpreter = interpreter_.get();
    in.callbacks = &callbacks_;
    in.loader_context = context_.get();
    // This context lives on the stack and ends with the block, before the fixture tears down the
    // interpreter it points to.
    ZAQMsgCheckContext c(in);
    EXPECT_EQ(static_cast<uint32_t>(ZAQ_ERROR_INVALID_ARGUMENT), c.status());
  }
}

TEST_F(MsgCheckContextTest, CloudTransportClientOnlyForTypeOne) {
  config_.cloud_transport_type = 1;
  ZAQMsgCheckContext& one = Build(ReadFile(kPython + "msg_01.txt"));
  EXPECT_EQ(0u, one.status());
  EXPECT_NE(nullptr, one.cloud_client());
  config_.cloud_transport_type = 2;
  // The second Build destroys the context that "one" refers to, so all checks on "one" have to
  // come before this line.
  EXPECT_EQ(nullptr, Build(ReadFile(kPython + "msg_01.txt")).cloud_client());
}

// The setting is read from a global of the Lua state. A number and a string that reads as a number
// are both taken, so '12' gives 12. A word, a table and a missing global each give 0.
TEST_F(MsgCheckContextTest, MinLongShinglesCountFromTheRules) {
  struct Case {
    const char* chunk;
    uint64_t expected;
  } cases[] = {
      {"MinLongShinglesCount = 7", 7},
      {"MinLongShinglesCount = '12'", 12},
      {"MinLongShinglesCount = 'many'", 0},
      {"MinLongShinglesCount = {}", 0},
      {"x = 1", 0},
  };
  for (const Case& k : cases) {
    // A new state for each case keeps the global of one chunk from reaching the next. The last
    // case depends on this: it sets only x and expects 0.
    lua_ = luaL_newstate();
    ASSERT_EQ(0, luaL_dostring(lua_, k.chunk));
    ZAQMsgCheckContext& c = Build(ReadFile(kPython + "msg_01.txt"));
    EXPECT_EQ(k.expected, c.min_long_shingles_count()) << k.chunk;
    // An empty stack shows that the context popped what it pushed while reading the global,
    // including in the cases where the value was unusable.
    EXPECT_EQ(0, lua_gettop(lua_));
    // The context was given the Lua state, so it is destroyed before the state is closed. Clearing
    // lua_ then keeps a later Build from receiving a closed state.
    context_object_.reset();
    lua_close(lua_);
    lua_ = nullptr;
  }
}

TEST_F(MsgCheckContextTest, FailedAllocationsLeaveNothingBehind) {
  // Every allocation of the context fails in turn: construction throws 3 or ends with a
  // status, and destruction gives everything back.
  const std::string message = kMixedWithPdfText();
  // A local object, so callbacks_ must not keep pointing at its record. The last line of the test
  // clears that pointer for this reason.
  FailingAllocator allocator;
  callbacks_.allocator = allocator.record();
  options_ = {{1, 2}};
  bool completed = false;
  // Round n makes the n-th allocation fail. If construction needs k allocations, rounds 1 to k
  // each hit a failure and round k + 1 is the first without one, which ends the loop. The bound of
  // 400 only stops a loop that would never finish.
  for (uint64_t n = 1; n < 400 && !completed; ++n) {
    const uint64_t failures_before = allocator.failures();
    allocator.FailNth(n);
    try {
      ZAQMsgCheckContext& c = Build(message);
      const uint32_t status = c.status();
      // A context may survive a failed allocation and merely report a status, so reaching this
      // line does not prove a clean run. Only an unchanged failure counter does.
      completed = allocator.failures() == failures_before;
      if (completed) {
        EXPECT_EQ(0u, status);
        // The PDF part carries its name twice, as name in Content-Type and as filename in
        // Content-Disposition, and both are listed.
        EXPECT_EQ(2u, c.file_name_count());
      }
    } catch (const ZAQErrorException& e) {
      EXPECT_EQ(ZAQ_ERROR_NO_MEMORY, e.code()) << n;
    }
    // Must come before the block counts are read, because blocks of a living context would count
    // as leaks. After a throw there is nothing to destroy, and the reset does no harm.
    context_object_.reset();
    allocator.Disarm();
    EXPECT_EQ(0u, allocator.live_blocks()) << n;
    EXPECT_EQ(0u, allocator.foreign_frees()) << n;
    allocator.FailNth(0);
  }
  // Without this check the test would also pass if every round up to the bound failed, and the
  // successful path would never have been looked at.
  EXPECT_TRUE(completed);
  callbacks_.allocator = nullptr;
}

// ---- attributes, registers, rate, rules ----

TEST_F(MsgCheckContextTest, AttributesAndTheirExpansion) {
  // Each option becomes an attribute named after its number, with the value as decimal text: {7,
  // -2} is read back as "-2" under INTERNAL_ATTRIBUTE_7.
  options_ = {{3, 40}, {7, -2}};
  ZAQEnvelope envelope = EnvelopeWith(198, 51, 100, 7);
  envelope.mail_from = "sender@example.org";
  envelope.helo_name = "mx.example.org";
  ZAQMsgCheckContext& c = Build(ReadFile(kPython + "msg_01.txt"), &envelope);
  ASSERT_EQ(0u, c.status());
  EXPECT_STREQ("40", c.GetAttribute("INTERNAL_ATTRIBUTE_3"));
  EXPECT_STREQ("-2", c.GetAttribute("INTERNAL_ATTRIBUTE_7"));
  EXPECT_STREQ("1", c.GetAttribute("att_number"));
  EXPECT_NE(nullptr, c.GetAttribute("message_size"));
  EXPECT_EQ(std::to_string(c.GetMsgSize()), c.GetAttribute("message_size"));
  EXPECT_TRUE(c.SetAttribute("verdict", "spam"));
  EXPECT_STREQ("spam", c.GetAttribute("verdict"));
  // Setting a null value removes the attribute and still counts as success. Reading it afterwards
  // gives null and not an empty string.
  EXPECT_TRUE(c.SetAttribute("verdict", nullptr));
  EXPECT_EQ(nullptr, c.GetAttribute("verdict"));
  // The value is above the signed 32-bit maximum of 2147483647. Formatted as a signed number it
  // would come out as -294967296.
  EXPECT_TRUE(c.SetAttributeUnsigned("u", 4000000000u));
  EXPECT_STREQ("4000000000", c.GetAttribute("u"));
  // Clears the attributes the context made itself as well as those set by the caller, as the
  // missing att_number shows.
  c.DelAllAttributes();
  EXPECT_EQ(nullptr, c.GetAttribute("att_number"));
}

TEST_F(MsgCheckContextTest, RegistersRateAndExecutedRules) {
  ZAQMsgCheckContext& c = Build(ReadFile(kPython + "msg_01.txt"));
  InterpreterAPI& api = c;
  struct Case {
    uint32_t index;
    int32_t set, add, expected;
    bool ok;
  } cases[] = {{0, 5, 3, 8, true}, {16, 1, -1, 0, true}, {1023, -7, 0, -7, true},
               {1025, 9, 9, 0, false}, {5000, 1, 1, 0, false}};
  // Each good row sets, then adds: 5 + 3 gives 8, and 1 - 1 gives 0. Indexes 1025 and 5000 are
  // refused by both calls, and reading them gives 0, so a reader cannot tell a bad index from a
  // register holding 0.
  for (const Case& k : cases) {
    EXPECT_EQ(k.ok, api.SetRegister(k.index, k.set));
    EXPECT_EQ(k.ok, api.AddRegister(k.index, k.add));
    EXPECT_EQ(k.expected, api.GetRegister(k.index)) << k.index;
  }
  EXPECT_EQ(0, api.GetRate());
  // Setting and adding treat the range of -1000 to 1000 differently. A value set beyond it is
  // refused and the rate stays as it was, while a sum beyond it is cut to the nearer limit.
  EXPECT_FALSE(api.SetRate(1001));
  EXPECT_TRUE(api.SetRate(990));
  // 990 + 50 would be 1040 and is cut to 1000. Further down, 1000 - 5000 would be -4000 and is cut
  // to -1000.
  EXPECT_TRUE(api.AddRate(50));
  EXPECT_EQ(1000, api.GetRate());
  // The rate is kept in the register just above the ordinary ones, so index 1024 reads it.
  EXPECT_EQ(1000, api.GetRegister(1024));
  EXPECT_TRUE(api.AddRate(-5000));
  EXPECT_EQ(-1000, api.GetRate());
  EXPECT_EQ(0, api.AddExecutedRule("R_ONE", 30));
  EXPECT_EQ(0, api.AddExecutedRule("R_TWO", -4));
  ASSERT_EQ(2u, c.executed_rules().count());
  EXPECT_STREQ("R_TWO", c.executed_rules().rules()[1].rule_id);
  EXPECT_EQ(-4, c.executed_rules().rules()[1].weight);
}

// ---- headers and entities ----

TEST_F(MsgCheckContextTest, EntityAndHeaderOrder) {
  // msg_02: multipart/mixed holding a multipart/digest of five messages; entities in stack
  // order (an entity, then its next sibling's subtree before its first child's).
  ZAQMsgCheckContext& c = Build(ReadFile(kPython + "msg_02.txt"));
  ASSERT_EQ(0u, c.status());
  // Gives different markers for a missing entity and for a missing header. The header iterator is
  // rewound first, so one lookup does not depend on where the previous one stopped.
  auto value = [&](int32_t i, const char* name) {
    ZAQHeaders* h = c.GetHeaders(i);
    if (h == nullptr) return std::string("<no entity>");
    h->SetIteratorStart();
    const char* v = h->GetHeaderValue(name, 0);
    return v == nullptr ? std::string("<none>") : std::string(v);
  };
  // Values keep the blank after the colon.
  EXPECT_EQ(" Ppp digest, Vol 1 #2 - 5 msgs", value(0, "Subject"));
  EXPECT_EQ(" Masthead (Ppp digest, Vol 1 #2)", value(1, "Content-description"));
  EXPECT_EQ(" Today's Topics (5 msgs)", value(2, "Content-description"));
  EXPECT_EQ("<none>", value(3, "Content-description"));
  EXPECT_EQ(" multipart/digest; boundary=\"__--__--\"", value(3, "Content-Type"));
  EXPECT_EQ(" Digest Footer", value(4, "Content-description"));
  // The digest's parts start with a blank line: no headers of their own. Each is a message
  // whose own header block follows (the last of them walked first).
  EXPECT_EQ("<none>", value(5, "Subject"));
  EXPECT_EQ(" [Ppp] testing #5", value(10, "Subject"));
  EXPECT_EQ(" [Ppp] testing #1", value(14, "Subject"));
  // The count is made up of the root, its three text parts, the digest, the digest's five parts
  // and the five messages' own entities: 1 + 3 + 1 + 5 + 5 = 15. Valid indexes are therefore 0 to
  // 14.
  EXPECT_EQ(15, c.full_headers().Count());
  EXPECT_EQ("<no entity>", value(15, "Subject"));
  EXPECT_EQ(nullptr, c.GetHeaders(-1));
  // Thirteen entities that are not multiparts: three texts, five messages and their texts.
  EXPECT_STREQ("13", c.GetAttribute("att_number"));
  // Body offsets follow the same walk: the footer's body lies after every digest part's.
  for (int32_t i = 0; i < 15; ++i) EXPECT_GE(c.GetPartBodyOffset(i), 0) << i;
  EXPECT_LT(c.GetPartBodyOffset(1), c.GetPartBodyOffset(2));
  EXPECT_GT(c.GetPartBodyOffset(4), c.GetPartBodyOffset(9));
  EXPECT_LT(c.GetPartBodyOffset(5), c.GetPartBodyOffset(9));
  // Entity 9 is the digest's last part and entity 10 is what lies inside it. The inner body starts
  // only after that message's own header block, hence the larger offset.
  EXPECT_LT(c.GetPartBodyOffset(9), c.GetPartBodyOffset(10));
  // An index outside the walk gives -1, which cannot be mistaken for a real offset.
  EXPECT_EQ(-1, c.GetPartBodyOffset(15));
  EXPECT_EQ(-1, c.GetPartBodyOffset(-1));
}

// An unlabelled 8-bit subject reads the same through both ways the rules have to it.
TEST_F(MsgCheckContextTest, UnlabelledSubjectReadsAlike) {
  // One case is raw UTF-8 alone, the other mixes raw UTF-8 with an encoded word. The first literal
  // is split after the pound sign because a hex escape would otherwise take the digits of "600" as
  // its own.
  const struct {
    std::string subject;
    std::string utf8;
  } cases[] = {
      {"\xC2\xA3" "600 off", "£600 off"},
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, =?utf-8?q?caf=C3=A9?=",
       "Привет, café"},
  };
  for (const auto& c : cases) {
    ZAQMsgCheckContext& ctx = Build("Subject: " + c.subject + "\n\nbody\n");
    ASSERT_EQ(0u, ctx.status());
    EXPECT_EQ(c.utf8, Text([&](size_t* n) { return ctx.GetSubjectUTF8(n); })) << c.utf8;
    ZAQHeaders* h = ctx.GetHeaders(0);
    ASSERT_NE(nullptr, h);
    h->SetIteratorStart();
    const char* value = h->GetHeaderValue("Subject", 0);
    ASSERT_NE(nullptr, value);
    // The header value keeps the blank after the colon, while the subject accessor drops it. Apart
    // from that blank, both must give the same UTF-8 text.
    EXPECT_EQ(" " + c.utf8, value) << c.utf8;
  }
}

TEST_F(MsgCheckContextTest, RawTextsAndSizes) {
  const std::string message = ReadFile(kSpamAssassin + "sample-spam.txt");
  ZAQMsgCheckContext& c = Build(message);
  ASSERT_EQ(0u, c.status());
  size_t length = 0;
  EXPECT_EQ("Test spam mail (GTUBE)", Text([&](size_t* n) { return c.GetSubjectUTF8(n); }));
  const char* headers = c.GetHeadersRAW(&length);
  ASSERT_NE(nullptr, headers);
  // A position of 0 means the raw header block begins with this field, with nothing in front of
  // it.
  EXPECT_EQ(0u, std::string(headers, length).find("Subject: Test spam mail (GTUBE)\n"));
  EXPECT_NE(std::string::npos, std::string(headers, length).find("Precedence: junk"));
  // This message is not a multipart, so it has neither prolog nor epilog, and both accessors
  // answer null.
  EXPECT_EQ(nullptr, c.GetPrologRAW(&length));
  EXPECT_EQ(nullptr, c.GetEpilogRAW(&length));
  EXPECT_EQ(message.size(), c.GetMsgSize());
  EXPECT_GT(c.GetMsgBodySize(), 500u);
  EXPECT_LT(c.GetMsgBodySize(), c.GetMsgSize());
}

TEST_F(MsgCheckContextTest, PrologAndEpilogOfTheTopLevelMultipart) {
  const std::string message =
      "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\nthe preamble\n--b\n\none\n"
      "--b--\nthe epilogue\n";
  ZAQMsgCheckContext& c = Build(message);
  // Searches within the text because the surrounding line ends are not pinned here. A null result
  // would turn into the marker from Text and fail the search.
  EXPECT_NE(std::string::npos, Text([&](size_t* n) { return c.GetPrologRAW(n); }).find("the preamble"));
  EXPECT_NE(std::string::npos, Text([&](size_t* n) { return c.GetEpilogRAW(n); }).find("the epilogue"));
}

// ---- parts ----

const char kMixedWithPdf[] =
    "From: a@example.org\n"
    "Subject: report\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"XX\"\n"
    "\n"
    "--XX\n"
    "Content-Type: text/plain; charset=us-ascii\n"
    "\n"
    "See the attached report.\n"
    "--XX\n"
    "Content-Type: application/pdf; name=\"report.pdf\"\n"
    "Content-Disposition: attachment; filename=\"report.pdf\"\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "JVBERi0xLjQK\n"
    "--XX--\n";

std::string kMixedWithPdfText() { return kMixedWithPdf; }

TEST_F(MsgCheckContextTest, PartIterationOfEveryKind) {
  ZAQMsgCheckContext& c = Build(kMixedWithPdf);
  ASSERT_EQ(0u, c.status());
  // Only the text and the PDF are counted. The multipart root is left out, as in the digest
  // message above.
  EXPECT_STREQ("2", c.GetAttribute("att_number"));
  const std::vector<std::string> raw = Parts(c, InterpreterAPI::MSG_PARTS_ITERATOR_TYPE_RAW);
  // The multipart root has no body of its own; the PDF comes transfer-decoded.
  EXPECT_EQ((std::vector<std::string>{"See the attached report.", "%PDF-1.4\n"}), raw);
  const std::vector<std::string> text = Parts(c, InterpreterAPI::MSG_PARTS_ITERATOR_TYPE_TEXT_RAW);
  ASSERT_EQ(1u, text.size());
  EXPECT_NE(std::string::npos, text[0].find("See the attached report."));
  c.MsgPartsIteratorStart(InterpreterAPI::MSG_PARTS_ITERATOR_TYPE_ATTACHMENT);
  const mime::Attachment* attachment = c.GetMsgPartAttachment();
  ASSERT_NE(nullptr, attachment);
  // The part's base64 line of 12 characters decodes to these 9 bytes, the last one a line end. The
  // attachment accessor gives the decoded content and its decoded size.
  EXPECT_EQ(std::string("%PDF-1.4\n"),
            std::string(static_cast<const char*>(attachment->GetData()), attachment->GetSize()));
  EXPECT_EQ(nullptr, c.GetMsgPartAttachment());
  // Without a content filter no part has a filtration result.
  EXPECT_TRUE(Parts(c, InterpreterAPI::MSG_PARTS_ITERATOR_TYPE_CF_RESULT).empty());
  // A kind outside 1 to 5 ends the iteration at once.
  for (int32_t kind : {0, 6, -1}) EXPECT_TRUE(Parts(c, kind).empty()) << kind;
  // Starts at a value other than 0 so that the check below shows the call itself resets the length
  // when the iteration has ended.
  size_t length = 3;
  EXPECT_EQ(nullptr, c.GetMsgPartData(&length));
  EXPECT_EQ(0u, length);
}

TEST_F(MsgCheckContextTest, FiltrationTextOfProcessableParts) {
  // The stand-in's extractor hands the text on, so the saved filtration text is the body;
  // with every document kind on, the PDF part is processable too (unlike kind 2).
  ZAQMsgCheckContext& c = Build(kMixedWithPdf);
  const std::vector<std::string> texts =
      Parts(c, InterpreterAPI::MSG_PARTS_ITERATOR_TYPE_TEXT_CF_UTF8);
  ASSERT_EQ(2u, texts.size());
  EXPECT_NE(std::string::npos, texts[0].find("See the attached report."));
  EXPECT_NE(std::string::npos, texts[1].find("%PDF-1.4"));
  // Kinds share one iteration state: a restart begins again at the root.
  EXPECT_EQ(texts, Parts(c, InterpreterAPI::MSG_PARTS_ITERATOR_TYPE_TEXT_CF_UTF8));
}

TEST_F(MsgCheckContextTest, SingleTextPart) {
  ZAQMsgCheckContext& c = Build(ReadFile(kPython + "msg_01.txt"));
  EXPECT_STREQ("1", c.GetAttribute("att_number"));
  const std::vector<std::string> raw = Parts(c, InterpreterAPI::MSG_PARTS_ITERATOR_TYPE_RAW);
  ASSERT_EQ(1u, raw.size());
  // Unlike a multipart root, a single-part root has a raw body of its own. The text keeps its
  // leading blank line and its final line end.
  EXPECT_EQ("\nHi,\n\nDo you like this message?\n\n-Me\n", raw[0]);
  size_t length = 0;
  EXPECT_EQ(nullptr, c.GetPrologRAW(&length));
  EXPECT_EQ(nullptr, c.GetHtmlFeatures());
}

TEST_F(MsgCheckContextTest, FiltrationResultEntries) {
  cf_category_hit hits[2] = {};
  hits[0].category_id = 61;
  // 0x8001 is 32769, just above the signed 16-bit maximum. Expecting it back unchanged shows that
  // the identifier is not turned into a negative number on the way.
  hits[1].category_id = 0x8001;
  cf_check_result result{};
  result.items = hits;
  result.count = 2;
  ZAQMsgCheckContext& c = Build(ReadFile(kPython + "msg_01.txt"));
  // Only a result the context handed out is read: any other pointer (the bytes of a raw
  // part, for example) answers 0 without being touched.
  EXPECT_EQ(0, c.GetCategoryIDFromMsgPartData(&result, 0));
  // Registers this pointer as one the context handed out. The same call that answered 0 above now
  // reads the entries, with result.count as the upper bound for the index.
  c.NoteCFResultGiven(&result);
  struct Case {
    int32_t index, expected;
  } cases[] = {{0, 61}, {1, 0x8001}, {2, 0}, {-1, 0}};
  for (const Case& k : cases) EXPECT_EQ(k.expected, c.GetCategoryIDFromMsgPartData(&result, k.index));
  EXPECT_EQ(0, c.GetCategoryIDFromMsgPartData(nullptr, 0));
  // Points at the entries themselves and not at the registered result, so it is refused. The
  // answer 0 is the same for an unknown pointer, a null pointer and an index out of range.
  EXPECT_EQ(0, c.GetCategoryIDFromMsgPartData(hits, 0));
}

TEST_F(MsgCheckContextTest, ContentEntityIteratorWrappers) {
  ZAQMsgCheckContext& c = Build(kMixedWithPdf);
  ContentEntityIterator* it = c.GetCEIterator();
  std::vector<IContentEntity*> entities;
  while (IContentEntity* e = it->GetNext()) entities.push_back(e);
  ASSERT_GE(entities.size(), 3u);
  uint64_t length = 0;
  const char* headers = entities[0]->get_original_headers(&length);
  ASSERT_NE(nullptr, headers);
  EXPECT_EQ(0u, std::string(headers, length).find("From: a@example.org"));
  // Equal lengths show that the header block ends with a zero byte right after the reported length
  // and holds none inside.
  EXPECT_EQ(std::strlen(headers), length);
  // The same iterator comes back, rewound, and hands out the same wrappers; the earlier ones
  // stay usable (ASan would report a freed one).
  EXPECT_EQ(it, c.GetCEIterator());
  for (IContentEntity* earlier : entities) EXPECT_EQ(earlier, it->GetNext());
  EXPECT_EQ(nullptr, it->GetNext());
  // The second pass did not raise the number of wrappers handed out, so they are reused. Making
  // new ones on each rewind would let the number grow with every pass.
  EXPECT_EQ(static_cast<ContentEntityIteratorImpl*>(it)->handed_out(), entities.size());
  c.GetCEIterator();
  EXPECT_EQ(0u, std::string(entities[0]->get_original_headers(&length), length).find("From:"));
  // A part made from the body alone (the preamble here) has no header block.
  uint64_t body_length = 0;
  EXPECT_NE(nullptr, entities[1]->get_original_body(&body_length));
}

TEST_F(MsgCheckContextTest, PieceWithoutMimeEntityHasNoHeaders) {
  const std::string message =
      "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\nthe preamble\n--b\n"
      "Content-Type: text/plain\n\none\n--b--\n";
  ZAQMsgCheckContext& c = Build(message);
  c.MsgPartsIteratorStart(InterpreterAPI::MSG_PARTS_ITERATOR_TYPE_RAW);  // makes the pieces
  ContentEntityIterator* it = c.GetCEIterator();
  int without_headers = 0;
  while (IContentEntity* e = it->GetNext()) {
    // Starts at 5 so that a missing header block can be seen to set the length to 0 as well as
    // return null.
    uint64_t length = 5;
    if (e->get_original_headers(&length) == nullptr) {
      ++without_headers;
      EXPECT_EQ(0u, length);
    }
  }
  // Only the piece made from the preamble lacks a header block; the root and the text part both
  // have one.
  EXPECT_EQ(1, without_headers);
}

TEST_F(MsgCheckContextTest, UrlsOfTheMessage) {
  ZAQMsgCheckContext& c = Build(ReadFile(kSpamAssassin + "sample-nonspam.txt"));
  c.MsgUrlsIteratorStart(false);
  // The count is taken before the URLs are walked and must match the number the walk hands out.
  // The count without duplicates may be lower but never higher.
  const size_t all = c.GetMsgUrlsCount();
  size_t n = 0;
  size_t length = 0;
  while (c.GetMsgUrl(&length) != nullptr) ++n;
  EXPECT_EQ(all, n);
  EXPECT_LE(c.GetMsgUrlsCountWithoutDups(), all);
}

// ---- file names ----

TEST_F(MsgCheckContextTest, FileNamesOfRealMessages) {
  // An attachment that names its file in both Content-Type and Content-Disposition is listed
  // twice, so one picture in msg_07 gives two entries and two pictures in msg_22 give four.
  struct Case {
    const char* file;
    std::vector<std::string> names;
  } cases[] = {
      {"msg_01.txt", {}},
      {"msg_07.txt", {"dingusfish.gif", "dingusfish.gif"}},
      {"msg_22.txt", {"wibble.JPG", "wibble.JPG", "wibble2.JPG", "wibble2.JPG"}},
  };
  for (const Case& k : cases) {
    ZAQMsgCheckContext& c = Build(ReadFile(kPython + k.file));
    ASSERT_EQ(0u, c.status()) << k.file;
    std::vector<std::string> names = FileNames(c);
    // Both lists are sorted because this test is about which names appear and how often. The order
    // of the names is checked by the next test.
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = k.names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, names) << k.file;
  }
}

// The parameters are appended directly to the header values, so each non-empty argument must begin
// with a semicolon. The text part has no name, so every name found comes from the second part.
std::string WithName(const std::string& type_params, const std::string& disposition_params) {
  return "Content-Type: multipart/mixed; boundary=\"B\"\n\n--B\n"
         "Content-Type: text/plain\n\nhello\n--B\n"
         "Content-Type: application/octet-stream" + type_params +
         "\nContent-Disposition: attachment" + disposition_params + "\n\nAAAA\n--B--\n";
}

TEST_F(MsgCheckContextTest, FileNameForms) {
  struct Case {
    std::string message;
    std::vector<std::string> names;
  } cases[] = {
      // RFC 2047 in a quoted parameter: converted to UTF-8.
      {WithName("", "; filename=\"=?UTF-8?B?0L7RgtGH0LXRgi5wZGY=?=\""), {"\xD0\xBE\xD1\x82\xD1\x87\xD0\xB5\xD1\x82.pdf"}},
      {WithName("; name=\"=?ISO-8859-1?Q?caf=E9.txt?=\"", ""), {"caf\xC3\xA9.txt"}},
      // RFC 2231: one extended value, and pieces of which the first is extended.
      {WithName("", "; filename*=UTF-8''%D0%BE%D1%82.pdf"), {"\xD0\xBE\xD1\x82.pdf"}},
      {WithName("", "; filename*0*=ISO-8859-1''caf%E9; filename*1=\".txt\""), {"caf\xC3\xA9.txt"}},
      {WithName("; name*=us-ascii'en'plain%20name.txt", ""), {"plain name.txt"}},
      // Raw 8-bit bytes are kept as they are.
      {WithName("; name=\"\xE9t\xE9.doc\"", ""), {"\xE9t\xE9.doc"}},
      // All four parameters, in their order.
      {WithName("; name=\"a\"; filename=\"b\"", "; name=\"c\"; filename=\"d\""), {"a", "b", "c", "d"}},
  };
  // In the ISO-8859-1 cases the byte E9 becomes the UTF-8 pair C3 A9. The pieces "caf%E9" and
  // ".txt" are joined into one name, not reported as two. The lists are compared unsorted, which
  // pins the order: Content-Type before Content-Disposition, and name before filename in each.
  for (const Case& k : cases) {
    ZAQMsgCheckContext& c = Build(k.message);
    ASSERT_EQ(0u, c.status());
    EXPECT_EQ(k.names, FileNames(c)) << k.message;
    EXPECT_STREQ("2", c.GetAttribute("att_number"));
  }
}

// ---- received addresses ----

TEST_F(MsgCheckContextTest, ReceivedAddressesOfARealChain) {
  ZAQMsgCheckContext& c = Build(ReadFile(kSpamAssassin + "sample-nonspam.txt"));
  ASSERT_EQ(0u, c.status());
  ASSERT_GE(c.received_ip_count(), 3u);
  // The parser's order of preference, each address once, shift bytes 0.
  const std::vector<std::string> expected = {"199.172.62.5", "208.192.102.199", "199.172.62.20",
                                             "199.172.62.134"};
  ASSERT_EQ(expected.size(), c.received_ip_count());
  // Each record takes five bytes, four for the address and one for the shift, so record 2 starts
  // at byte 10.
  for (uint32_t i = 0; i < c.received_ip_count(); ++i) {
    EXPECT_EQ(expected[i], Ip(c.received_ips() + 5 * i));
    EXPECT_EQ(0, c.received_ips()[5 * i + 4]);
  }
  // With no envelope and an offset of 0, the client address is the first record extracted from the
  // Received fields.
  EXPECT_EQ("199.172.62.5", ClientText(c.client_address()));
  // This asks about the envelope's address and not about the client address chosen above. There is
  // no envelope here, which counts as zero, so the answer is true although the client address is
  // public.
  EXPECT_TRUE(c.IsIPLocalOrZero());
  ReceivedIterator it = c.GetReceivedIterator();
  int fields = 0;
  while (it.next() != nullptr) ++fields;
  // The iterator walks all eight Received fields, whereas the address list holds only four
  // distinct addresses.
  EXPECT_EQ(8, fields);
}

TEST_F(MsgCheckContextTest, ClientAddressFromEnvelopeAndOffset) {
  const std::string message = ReadFile(kSpamAssassin + "sample-nonspam.txt");
  // The records of the chain, most recent first, as the context extracts them.
  Build(message);
  // Copied into strings because the Build calls further down destroy the context these bytes
  // belong to.
  std::vector<std::string> records;
  for (uint32_t i = 0; i < context_object_->received_ip_count(); ++i)
    records.push_back(Ip(context_object_->received_ips() + 5 * i));
  ASSERT_GE(records.size(), 4u);
  const ZAQEnvelope local = EnvelopeWith(10, 1, 2, 3);
  const ZAQEnvelope pub = EnvelopeWith(198, 51, 100, 7);
  const uint32_t n = static_cast<uint32_t>(records.size());
  // A public envelope address takes position 0, so offset 2 picks records[1] and offset n picks
  // records[n - 1]; n + 1 is past the end and falls back to the envelope. With a local or missing
  // envelope the records are indexed directly: offset 1 picks records[1]. Offset n is then past
  // the end and falls back to records[0].
  struct Case {
    const ZAQEnvelope* envelope;
    uint32_t offset;
    std::string expected;
  } cases[] = {
      {&local, 0, records[0]},        {&pub, 0, "198.51.100.7"},
      {&pub, 2, records[1]},          {&pub, n, records[n - 1]},
      {&pub, n + 1, "198.51.100.7"},  {nullptr, 1, records[1]},
      {nullptr, n, records[0]},       {&local, n - 1, records[n - 1]},
  };
  for (const Case& k : cases) {
    // Has to be set before Build, because the address is chosen while the context is being
    // constructed.
    config_.ips_offset = k.offset;
    ZAQMsgCheckContext& c = Build(message, k.envelope);
    EXPECT_EQ(k.expected, ClientText(c.client_address())) << "offset " << k.offset;
  }
}

TEST_F(MsgCheckContextTest, ReceivedLimit) {
  const std::string message = ReadFile(kSpamAssassin + "sample-nonspam.txt");
  const ZAQEnvelope pub = EnvelopeWith(198, 51, 100, 7);
  // With a limit of 0 the Received fields supply no address, so only the envelope is left. If the
  // envelope is missing too, as in the last check, there is no client address at all.
  config_.received_headers_limit = 0;
  ZAQMsgCheckContext& c = Build(message, &pub);
  EXPECT_EQ(0u, c.received_ip_count());
  EXPECT_EQ("198.51.100.7", ClientText(c.client_address()));
  EXPECT_FALSE(c.IsIPLocalOrZero());
  config_.received_headers_limit = 2;
  EXPECT_EQ(2u, Build(message).received_ip_count());
  config_.received_headers_limit = 0;
  EXPECT_EQ("none", ClientText(Build(message).client_address()));
}

TEST_F(MsgCheckContextTest, LocalOrZeroEnvelopeAddresses) {
  struct Case {
    ZAQEnvelope envelope;
    bool expected;
  } cases[] = {
      {EnvelopeWith(0, 0, 0, 0), true},         {EnvelopeWith(127, 0, 0, 1), true},
      {EnvelopeWith(10, 9, 9, 9), true},        {EnvelopeWith(172, 16, 0, 1), true},
      {EnvelopeWith(172, 32, 0, 1), false},     {EnvelopeWith(192, 168, 1, 1), true},
      {EnvelopeWith(255, 255, 255, 255), true}, {EnvelopeWith(8, 8, 8, 8), false},
  };
  for (const Case& k : cases) {
    ZAQMsgCheckContext& c = Build(ReadFile(kPython + "msg_01.txt"), &k.envelope);
    EXPECT_EQ(k.expected, c.IsIPLocalOrZero()) << Ip(&k.envelope.client_address.p1);
  }
  ZAQEnvelope v6{};
  v6.client_address_v6.p[0] = 0x20;
  v6.client_address_v6.p[1] = 0x01;
  v6.client_address_v6.p[2] = 0x0d;
  v6.client_address_v6.p[3] = 0xb9;
  v6.client_address_v6.p[15] = 1;
  ZAQEnvelope v6_public = v6;
  v6_public.client_address_v6.p[2] = 0x48;
  v6_public.client_address_v6.p[3] = 0x60;
  // The IPv4 address of this envelope is all zero, which alone would answer true. The public IPv6
  // address is what makes the answer false.
  EXPECT_FALSE(Build(ReadFile(kPython + "msg_01.txt"), &v6_public).IsIPLocalOrZero());
  // A missing envelope is treated like a zero address.
  EXPECT_TRUE(Build(ReadFile(kPython + "msg_01.txt"), nullptr).IsIPLocalOrZero());
}

// ---- recheck ----

TEST_F(MsgCheckContextTest, RecheckRerunsGetIpsOnAChangedOffsetOrLimit) {
  const std::string message = ReadFile(kSpamAssassin + "sample-nonspam.txt");
  const ZAQEnvelope pub = EnvelopeWith(198, 51, 100, 7);
  // From here on the same context is reset in place and not rebuilt, so this reference stays valid
  // through the whole test.
  ZAQMsgCheckContext& c = Build(message, &pub);
  EXPECT_EQ("198.51.100.7", ClientText(c.client_address()));
  // A rule and statistics are stored first so that the checks after the reset can show they were
  // cleared.
  ASSERT_EQ(0, c.AddExecutedRule("R", 1));
  ASSERT_EQ(0, c.SaveDocumentStatistics("stats"));
  ZAQCheckConfig next = config_;
  // The public envelope takes position 0, so offset 1 moves the client address to the first
  // Received record.
  next.ips_offset = 1;
  EXPECT_EQ(0u, c.ResetForRecheck(nullptr, 0, &next, nullptr));
  EXPECT_EQ("199.172.62.5", ClientText(c.client_address()));
  EXPECT_EQ(0u, c.executed_rules().count());
  EXPECT_EQ(nullptr, c.document_statistics());
  EXPECT_EQ(1u, c.config()->ips_offset);
  next.received_headers_limit = 1;
  EXPECT_EQ(0u, c.ResetForRecheck(nullptr, 0, &next, nullptr));
  EXPECT_EQ(1u, c.received_ip_count());
  // Unchanged configuration: the addresses stay.
  next.use_IMQ = 1;
  EXPECT_EQ(0u, c.ResetForRecheck(nullptr, 0, &next, nullptr));
  EXPECT_EQ(1u, c.received_ip_count());
}

TEST_F(MsgCheckContextTest, RecheckTakesNewOptionsAndSwitches) {
  ZAQMsgCheckContext& c = Build(ReadFile(kPython + "msg_01.txt"));
  const MergedOption options[] = {{9, 77}};
  ZAQCheckConfig next = config_;
  // Transport type 2 works together with a separate switch for each use. Only the verdict switch
  // is on here, so verdicts go over the transport while notifications do not.
  next.cloud_transport_type = 2;
  next.use_cloud_verdict = 1;
  next.cloud_verdict_timeout_in_ms = 700;
  EXPECT_EQ(0u, c.ResetForRecheck(options, 1, &next, nullptr));
  EXPECT_STREQ("77", c.GetAttribute("INTERNAL_ATTRIBUTE_9"));
  EXPECT_TRUE(c.kwy2_verdict_over_transport());
  EXPECT_FALSE(c.kwy2_notify_over_transport());
  EXPECT_EQ(700u, c.cloud_verdict_timeout_ms());
  // A missing configuration is reported through the return value and not by an exception. The
  // context can still be reset afterwards, as the final call shows.
  EXPECT_EQ(static_cast<uint32_t>(ZAQ_ERROR_INVALID_ARGUMENT),
            c.ResetForRecheck(nullptr, 0, nullptr, nullptr));
  // The transport type 1 makes the context's cloud client.
  next.cloud_transport_type = 1;
  EXPECT_EQ(0u, c.ResetForRecheck(nullptr, 0, &next, nullptr));
  EXPECT_NE(nullptr, c.cloud_client());
}

}  // namespace
