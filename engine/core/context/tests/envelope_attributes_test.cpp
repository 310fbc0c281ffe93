// The attributes the engine sets from the envelope, the versions and the check configuration.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/core/context/message_attributes.h"
#include "failing_allocator.h"
#include "foundation/platform/os_version.h"
#include "foundation/tests/log_capture.h"
#include "tests/doubles/engine_interface_stub.h"

namespace {

// Stands in for the engine with one scripted answer, GetVersion. The version numbers are fixed and
// the return code is the test's choice, so the same class serves the working and the failing case.
class FakeEngine : public doubles::EngineInterfaceStub {
 public:
  explicit FakeEngine(uint32_t code) : EngineInterfaceStub(ZAQDefaultAllocator(), nullptr), code_(code) {}
  // All four numbers are written even when code_ is an error. A caller that went by the numbers
  // and not by the return code would therefore still build "5.8.4.1234", which
  // EngineVersionMissingGives28 would notice.
  uint32_t GetVersion(uint32_t* major, uint32_t* minor, uint32_t* crfix, uint32_t* build,
                      const char**) override {
    *major = 5;
    *minor = 8;
    *crfix = 4;
    *build = 1234;
    return code_;
  }

 private:
  uint32_t code_;
};

// Gives each test an empty attribute store and a loader context that offers a single interface,
// the fake engine.
class EnvelopeAttributesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.items = items_;
    context_.item_count = 1;
  }
  FailingAllocator allocator_;
  MessageRegisters registers_;
  // Must stay below allocator_ and registers_: it is built from both, and members are destroyed in
  // reverse order, so the store goes before what it refers to.
  MessageAttributes attributes_{allocator_, &registers_};
  FakeEngine engine_{0};
  InterfaceItem item_{&engine_, kInterfaceIdEngine};
  // The context reaches the engine through this array and item_, so a test can exchange the engine
  // by changing item_.object alone.
  InterfaceItem* items_[1] = {&item_};
  LoaderContext context_{};
};

TEST_F(EnvelopeAttributesTest, EnvelopeAndVersions) {
  const char* recipients[] = {"a@example.org", "b@example.org", "c@example.org"};
  ZAQEnvelope envelope{};
  envelope.client_address = {192, 0, 2, 7, 0};
  envelope.helo_name = "mx.example.org";
  envelope.mail_from = "sender@example.org";
  envelope.recipients = recipients;
  envelope.recipients_count = 3;
  char plugins[] = "txmorph 5.8.4.0";
  context_.version_text = plugins;

  ASSERT_EQ(0u, attributes_.SetEnvelopeAttributes(&envelope, &context_));
  EXPECT_STREQ("mx.example.org", attributes_.GetAttribute("helo_name"));
  EXPECT_STREQ("sender@example.org", attributes_.GetAttribute("mail_from"));
  // The sender is stored under two names, "mail_from" and "FROM", with the same text.
  EXPECT_STREQ("sender@example.org", attributes_.GetAttribute("FROM"));
  // client_name was left null in the envelope; the attribute is still set, with the text
  // "unknown".
  EXPECT_STREQ("unknown", attributes_.GetAttribute("client_name"));
  EXPECT_STREQ("192.0.2.7", attributes_.GetAttribute("client_address"));
  EXPECT_STREQ("a@example.org;b@example.org;c@example.org", attributes_.GetAttribute("rcpts_to"));
  EXPECT_STREQ("linux", attributes_.GetAttribute("os"));
  // The four numbers of FakeEngine::GetVersion joined by dots: 5, 8, 4 and 1234.
  EXPECT_STREQ("5.8.4.1234", attributes_.GetAttribute("ZAQ_VERSION"));
  EXPECT_STREQ("txmorph 5.8.4.0", attributes_.GetAttribute("ZAQ_PLGS_VERSION"));
  char os[100];
  // The system text differs from machine to machine, so the expected value is taken from the
  // platform function and just its "Linux " prefix is fixed.
  ASSERT_TRUE(ZAQOsVersionText(os, sizeof(os)));
  EXPECT_STREQ(os, attributes_.GetAttribute("system_name"));
  EXPECT_EQ(0, std::strncmp("Linux ", os, 6));
}

TEST_F(EnvelopeAttributesTest, ClientAddressForms) {
  struct Case {
    const char* what;
    ZAQIPAddress v4;
    uint8_t v6[16];
    const char* expected;
  };
  const Case cases[] = {
      {"IPv4", {10, 1, 2, 3, 0}, {}, "10.1.2.3"},
      {"IPv4 of one, two and three digits", {255, 100, 0, 99, 0}, {}, "255.100.0.99"},
      {"only the mask byte set", {0, 0, 0, 0, 8}, {}, "0.0.0.0"},
      {"IPv6", {}, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {"none", {}, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The store is shared by all cases. Without clearing it, the address of the IPv6 case could
    // still answer in the "none" case that follows.
    attributes_.DelAllAttributes();
    ZAQEnvelope envelope{};
    envelope.client_address = c.v4;
    std::memcpy(envelope.client_address_v6.p, c.v6, 16);
    envelope.client_name = "client.example.org";
    ASSERT_EQ(0u, attributes_.SetEnvelopeAttributes(&envelope, &context_));
    EXPECT_STREQ("client.example.org", attributes_.GetAttribute("client_name"));
    // EXPECT_STREQ takes two null pointers as equal and a null against a text as different, so the
    // "none" case needs no branch of its own.
    EXPECT_STREQ(c.expected, attributes_.GetAttribute("client_address"));
    // With no recipients the attribute is absent, not an empty text.
    EXPECT_EQ(nullptr, attributes_.GetAttribute("rcpts_to"));
  }
}

TEST_F(EnvelopeAttributesTest, NoEnvelopeStillSetsTheVersions) {
  ASSERT_EQ(0u, attributes_.SetEnvelopeAttributes(nullptr, &context_));
  EXPECT_STREQ("linux", attributes_.GetAttribute("os"));
  EXPECT_STREQ("5.8.4.1234", attributes_.GetAttribute("ZAQ_VERSION"));
  EXPECT_EQ(nullptr, attributes_.GetAttribute("client_name"));
}

TEST_F(EnvelopeAttributesTest, EngineVersionMissingGives28) {
  FakeEngine failing(16);
  item_.object = &failing;
  // The engine's own code, 16, is not passed on; the caller gets 28. A null loader context ends
  // with the same 28, as there is no engine to ask.
  EXPECT_EQ(28u, attributes_.SetEnvelopeAttributes(nullptr, &context_));
  EXPECT_EQ(nullptr, attributes_.GetAttribute("ZAQ_VERSION"));
  EXPECT_EQ(28u, attributes_.SetEnvelopeAttributes(nullptr, nullptr));
}

TEST_F(EnvelopeAttributesTest, RecipientsWithoutMemoryGive3) {
  const char* recipients[] = {"a@example.org"};
  ZAQEnvelope envelope{};
  envelope.recipients = recipients;
  envelope.recipients_count = 1;
  // Armed after the setup and disarmed before the read below, so that the failure falls within
  // SetEnvelopeAttributes.
  allocator_.FailFrom(1);
  EXPECT_EQ(3u, attributes_.SetEnvelopeAttributes(&envelope, &context_));
  allocator_.Disarm();
  EXPECT_EQ(nullptr, attributes_.GetAttribute("rcpts_to"));
}

TEST_F(EnvelopeAttributesTest, CheckConfigFieldsBecomeAttributes) {
  ZAQCheckConfig config{};
  config.use_DNS = 1;
  // Above 2147483647, the largest signed 32-bit value: printed as signed it would read
  // "-294967296". The -1 of the next line checks the reverse, a signed field that must not come
  // out as 4294967295.
  config.DNS_timeout_in_ms = 4000000000u;
  config.cloud_transport_type = -1;
  config.cloud_verdict_timeout_in_ms = 2500;
  EXPECT_TRUE(attributes_.SetCheckConfigAttributes(&config));
  EXPECT_STREQ("1", attributes_.GetAttribute("use_DNS"));
  EXPECT_STREQ("0", attributes_.GetAttribute("use_SPF"));
  EXPECT_STREQ("4000000000", attributes_.GetAttribute("DNS_timeout_in_ms"));
  EXPECT_STREQ("-1", attributes_.GetAttribute("cloud_transport_type"));
  EXPECT_STREQ("2500", attributes_.GetAttribute("cloud_verdict_timeout_in_ms"));
  // A field left at zero still becomes an attribute, with the text "0".
  EXPECT_STREQ("0", attributes_.GetAttribute("application_id"));
  EXPECT_STREQ("0", attributes_.GetAttribute("check_timeout"));
  EXPECT_FALSE(attributes_.SetCheckConfigAttributes(nullptr));
}

// A store that copies a configuration's attributes answers as one that set them, on its own
// from then on; one that holds something already takes no copy.
TEST_F(EnvelopeAttributesTest, CopiedCheckConfigAttributesAnswerAsSetOnes) {
  ZAQCheckConfig config{};
  config.use_IMQ = 1;
  config.check_timeout = 30000;
  config.cloud_transport_type = 2;
  MessageAttributes made(allocator_, nullptr);
  ASSERT_TRUE(made.SetCheckConfigAttributes(&config, false));
  ASSERT_TRUE(attributes_.SetCheckConfigAttributes(&config));
  MessageAttributes copy(allocator_, &registers_);
  ASSERT_TRUE(copy.CopyFrom(made));
  for (const char* name : {"use_IMQ", "check_timeout", "cloud_transport_type", "use_DNS",
                           "application_version_build", "cloud_verdict_timeout_in_ms"}) {
    // Checked first because EXPECT_STREQ would also pass if both stores lacked the name.
    ASSERT_NE(nullptr, copy.GetAttribute(name)) << name;
    EXPECT_STREQ(attributes_.GetAttribute(name), copy.GetAttribute(name)) << name;
  }
  // The copy is changed and then the source is read again: texts shared between the two would show
  // up as a "0" or a missing value in made.
  EXPECT_TRUE(copy.SetAttribute("use_IMQ", "0"));
  EXPECT_TRUE(copy.DelAttribute("check_timeout"));
  EXPECT_STREQ("1", made.GetAttribute("use_IMQ"));
  EXPECT_STREQ("30000", made.GetAttribute("check_timeout"));
  // The copy still holds the other attributes, so a second copy is refused.
  EXPECT_FALSE(copy.CopyFrom(made));
  MessageAttributes used(allocator_, &registers_);
  ASSERT_TRUE(used.SetAttribute("FROM", "a@example.org"));
  // A single unrelated attribute is enough for a refusal, and the refused copy leaves none of the
  // source's names behind.
  EXPECT_FALSE(used.CopyFrom(made));
  EXPECT_EQ(nullptr, used.GetAttribute("use_IMQ"));
}

// A store that copies the envelope attributes another made without lines writes, with
// LogEnvelopeAttributes, the lines that setting them writes, and holds what setting them gives.
TEST_F(EnvelopeAttributesTest, CopiedEnvelopeAttributesWriteTheLinesOfSetOnes) {
  // The hole in the middle checks that a null recipient is joined in the same way by every route.
  // The joined text itself is not fixed here, only compared between stores.
  const char* three[] = {"a@example.org", nullptr, "c@example.org"};
  const char* holes[] = {nullptr, nullptr};
  char plugins[] = "txmorph 5.8.4.0";
  struct Case {
    const char* what;
    bool given;  // an envelope at all
    ZAQEnvelope envelope;
    const char* plugins;
  };
  const Case cases[] = {
      {"a full envelope", true,
       {{192, 0, 2, 7, 0}, nullptr, 0, "client.example.org", "mx.example.org", "s@example.org", three, 3, nullptr, {}},
       plugins},
      {"no texts, no address", true, {}, nullptr},
      {"recipients that are all holes", true,
       {{}, nullptr, 0, nullptr, "", "", holes, 2, nullptr, {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0}},
       plugins},
      {"no envelope", false, {}, nullptr},
  };
  // A store that copied writes the lines of the one that set, and holds what it holds.
  const auto ExpectAsSet = [](const MessageAttributes& set, const std::vector<CapturedLine>& set_lines,
                              const MessageAttributes& other, const std::vector<CapturedLine>& lines) {
    // Has to be fatal: the loop below indexes both lists by the size of the first one.
    ASSERT_EQ(set_lines.size(), lines.size());
    for (size_t i = 0; i < set_lines.size(); ++i) {
      EXPECT_EQ(set_lines[i].level, lines[i].level) << i;
      EXPECT_EQ(set_lines[i].text, lines[i].text) << i;
    }
    for (const char* name : {"helo_name", "mail_from", "FROM", "client_name", "client_address", "rcpts_to",
                             "os", "ZAQ_VERSION", "system_name", "ZAQ_PLGS_VERSION"}) {
      // A name absent from both stores compares as null with null and passes, which is what the
      // cases without an envelope need.
      EXPECT_STREQ(set.FindAttribute(name), other.FindAttribute(name)) << name;
    }
    EXPECT_STREQ(set.system_name(), other.system_name());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ZAQEnvelope* envelope = c.given ? &c.envelope : nullptr;
    context_.version_text = c.plugins != nullptr ? plugins : nullptr;
    MessageAttributes set(allocator_, &registers_);
    std::vector<CapturedLine> set_lines;
    {
      // Each capture lives in its own block, so it ends before the next one starts and the lines
      // of the two routes cannot mix. They are copied out while the capture is alive.
      LogCapture log(ZAQ_LOG_FLOOD);
      ASSERT_EQ(0u, set.SetEnvelopeAttributes(envelope, &context_));
      set_lines = log.lines();
    }
    // Without this, two empty line lists would compare equal and the case would prove nothing.
    ASSERT_FALSE(set_lines.empty());
    MessageAttributes made(allocator_, nullptr);
    MessageAttributes copy(allocator_, &registers_);
    std::vector<CapturedLine> copy_lines;
    {
      LogCapture log(ZAQ_LOG_FLOOD);
      // The false makes the setting silent, as the next line checks, so the lines gathered after
      // it come from the copying and LogEnvelopeAttributes.
      ASSERT_EQ(0u, made.SetEnvelopeAttributes(envelope, &context_, false));
      EXPECT_TRUE(log.lines().empty());
      ASSERT_TRUE(copy.CopyFrom(made));
      copy.LogEnvelopeAttributes(envelope, &context_);
      copy_lines = log.lines();
    }
    // A fatal failure inside the lambda returns from the lambda only; this macro carries it on and
    // ends the test.
    ASSERT_NO_FATAL_FAILURE(ExpectAsSet(set, set_lines, copy, copy_lines));

    // The same with only the four version attributes copied and the envelope's set.
    MessageAttributes versions(allocator_, nullptr);
    MessageAttributes partly(allocator_, &registers_);
    std::vector<CapturedLine> partly_lines;
    {
      LogCapture log(ZAQ_LOG_FLOOD);
      ASSERT_EQ(0u, versions.SetVersionAttributes(&context_, false));
      EXPECT_TRUE(log.lines().empty());
      ASSERT_TRUE(partly.CopyFrom(versions));
      // The third argument keeps the log lines on. The fourth tells the store that it already
      // holds the version attributes, copied just above.
      ASSERT_EQ(0u, partly.SetEnvelopeAttributes(envelope, &context_, true, true));
      partly_lines = log.lines();
    }
    ASSERT_NO_FATAL_FAILURE(ExpectAsSet(set, set_lines, partly, partly_lines));
  }
}

// Without memory for the joined recipients, a store that copied the version attributes ends
// as one that set them: none of them is there.
TEST_F(EnvelopeAttributesTest, RecipientsWithoutMemoryLeaveNoCopiedVersions) {
  const char* recipients[] = {"a@example.org"};
  ZAQEnvelope envelope{};
  envelope.helo_name = "mx.example.org";
  envelope.recipients = recipients;
  envelope.recipients_count = 1;
  MessageAttributes versions(allocator_, nullptr);
  ASSERT_EQ(0u, versions.SetVersionAttributes(&context_, false));
  ASSERT_TRUE(attributes_.CopyFrom(versions));
  allocator_.FailFrom(1);
  // Fails with 3, as without copied versions. What was set before the recipients, helo_name,
  // stays, while the copied version attributes are taken out again.
  EXPECT_EQ(3u, attributes_.SetEnvelopeAttributes(&envelope, &context_, true, true));
  allocator_.Disarm();
  EXPECT_STREQ("mx.example.org", attributes_.GetAttribute("helo_name"));
  for (const char* name : {"rcpts_to", "os", "ZAQ_VERSION", "system_name", "ZAQ_PLGS_VERSION"}) {
    EXPECT_EQ(nullptr, attributes_.GetAttribute(name)) << name;
  }
  // Without the attribute the accessor gives an empty text, whereas GetAttribute("system_name")
  // gives null.
  EXPECT_STREQ("", attributes_.system_name());
}

TEST_F(EnvelopeAttributesTest, OptionStringsAreExpanded) {
  ASSERT_TRUE(registers_.SetRegister(16, 9));
  // Offsets in the blob: "first" at 0, "status ${REG16}" at 6, "unterminated" at 22, 34 bytes in
  // all. ${REG16} is replaced by register 16, set to 9 above.
  static const char kBlob[] = "first\0status ${REG16}\0unterminated";
  const size_t size = sizeof(kBlob) - 1;  // the last text has no NUL inside the blob
  EXPECT_STREQ("first", attributes_.GetOptionString(kBlob, size, 0));
  EXPECT_STREQ("status 9", attributes_.GetOptionString(kBlob, size, 6));
  // The top four bits of the id are not part of the offset.
  EXPECT_STREQ("status 9", attributes_.GetOptionString(kBlob, size, 0xF0000006u));
  // The text at 22 runs to the end of the blob without a NUL, so it is refused instead of being
  // read past the end. An offset equal to the size, 34, is outside already.
  EXPECT_EQ(nullptr, attributes_.GetOptionString(kBlob, size, 22));
  EXPECT_EQ(nullptr, attributes_.GetOptionString(kBlob, size, static_cast<uint32_t>(size)));
  EXPECT_EQ(nullptr, attributes_.GetOptionString(nullptr, 0, 0));
}

}  // namespace
