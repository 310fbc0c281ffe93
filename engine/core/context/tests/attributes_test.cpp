/*
 * Checks the numbered registers of a message and its named text attributes, including those
 * derived from message sizes, merged options and SMTP flags, and the expansion of ${...}
 * references in texts. The attribute tests share a fixture that joins an allocator which can be
 * told to fail, a register table and a fake size source. Memory tests arm the allocator and then
 * store until a call fails, because the stores can still serve requests from memory they already
 * have.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/core/context/message_attributes.h"
#include "failing_allocator.h"
#include "foundation/core/errors.h"

namespace {

struct RegisterCase {
  const char* what;
  uint32_t index;
  int32_t value;
  bool stored;
};

// Index 1024 is the last valid one, which makes 1025 registers. A refused write is false, and
// reading such an index gives 0 instead of failing.
TEST(MessageRegistersTest, IndexesUpTo1024) {
  MessageRegisters registers;
  const RegisterCase cases[] = {
      {"first", 0, 7, true},
      {"verdict", 16, -3, true},
      {"rate register, not clamped", 1024, 5000, true},
      {"one past the end", 1025, 1, false},
      {"wrapped index", 0xFFFFFFFFu, 1, false},
  };
  for (const RegisterCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.stored, registers.SetRegister(c.index, c.value));
    EXPECT_EQ(c.stored ? c.value : 0, registers.GetRegister(c.index));
  }
  EXPECT_EQ(5000, registers.GetRate());
  EXPECT_FALSE(registers.AddRegister(1025, 1));
  // Adding wraps instead of saturating: 2147483647 + 1 is expected as -2147483648.
  ASSERT_TRUE(registers.SetRegister(3, 0x7FFFFFFF));
  EXPECT_TRUE(registers.AddRegister(3, 1));
  EXPECT_EQ(INT32_MIN, registers.GetRegister(3));
}

// The two rate operations treat the range -1000 to 1000 differently: SetRate refuses a value
// outside it and keeps the old one, while AddRate accepts any amount and clamps the sum.
TEST(MessageRegistersTest, RateIsBoundedAndSharesRegister1024) {
  MessageRegisters registers;
  EXPECT_TRUE(registers.SetRate(1000));
  EXPECT_TRUE(registers.SetRate(-1000));
  EXPECT_FALSE(registers.SetRate(1001));
  EXPECT_EQ(-1000, registers.GetRate());
  EXPECT_TRUE(registers.SetRate(10));
  // 10 + 5000 = 5010 is clamped to 1000; the next add gives 1000 - 5000 = -4000, clamped to -1000.
  EXPECT_TRUE(registers.AddRate(5000));
  EXPECT_EQ(1000, registers.GetRate());
  EXPECT_TRUE(registers.AddRate(-5000));
  EXPECT_EQ(-1000, registers.GetRegister(1024));
  // A rate register set far out of range by the register operations still clamps on add.
  ASSERT_TRUE(registers.SetRegister(1024, INT32_MAX));
  // The sum of two INT32_MAX values does not fit in 32 bits, so a wrapped sum would show up here
  // as something other than 1000.
  EXPECT_TRUE(registers.AddRate(INT32_MAX));
  EXPECT_EQ(1000, registers.GetRate());
}

// Size source under the test's control. Only GetMsgSize counts its reads and can throw, so one
// pass that fetches both sizes adds 1 to reads.
class FakeSizes : public MessageSizeSource {
 public:
  bool IsParsed() override { return parsed; }
  uint64_t GetMsgSize() override {
    ++reads;
    if (throw_code != 0) throw ZAQErrorException(throw_code);
    return 1234;
  }
  uint64_t GetMsgBodySize() override { return 1000; }

  bool parsed = false;
  int32_t throw_code = 0;
  int reads = 0;
};

class MessageAttributesTest : public ::testing::Test {
 protected:
  // Declared first because members are destroyed in reverse order: the attributes hold pointers to
  // the registers and sizes and give their memory back through this allocator.
  FailingAllocator allocator_;
  MessageRegisters registers_;
  FakeSizes sizes_;
  MessageAttributes attributes_{allocator_, &registers_, &sizes_};
};

TEST_F(MessageAttributesTest, SetReplaceRemove) {
  EXPECT_TRUE(attributes_.SetAttribute("mail_from", "a@example.org"));
  EXPECT_STREQ("a@example.org", attributes_.GetAttribute("mail_from"));
  EXPECT_TRUE(attributes_.SetAttribute("mail_from", "b@example.org"));
  EXPECT_STREQ("b@example.org", attributes_.GetAttribute("mail_from"));
  // Names are case-sensitive.
  EXPECT_EQ(nullptr, attributes_.GetAttribute("MAIL_FROM"));
  // A null value removes, and is true whether or not there was one.
  EXPECT_TRUE(attributes_.SetAttribute("mail_from", nullptr));
  EXPECT_EQ(nullptr, attributes_.GetAttribute("mail_from"));
  EXPECT_TRUE(attributes_.SetAttribute("never_set", nullptr));
  // Unlike setting a null value, deleting reports whether the name was there.
  EXPECT_FALSE(attributes_.DelAttribute("never_set"));
  EXPECT_TRUE(attributes_.SetAttribute("x", "1"));
  EXPECT_TRUE(attributes_.DelAttribute("x"));
  EXPECT_EQ(nullptr, attributes_.GetAttribute("x"));
  // Removed attributes can be set again.
  EXPECT_TRUE(attributes_.SetAttribute("x", "2"));
  EXPECT_STREQ("2", attributes_.GetAttribute("x"));
}

TEST_F(MessageAttributesTest, NullNamesAreRefused) {
  EXPECT_FALSE(attributes_.SetAttribute(nullptr, "v"));
  EXPECT_EQ(nullptr, attributes_.GetAttribute(nullptr));
  EXPECT_FALSE(attributes_.DelAttribute(nullptr));
}

TEST_F(MessageAttributesTest, EqualValuesAreStoredOnce) {
  ASSERT_TRUE(attributes_.SetAttribute("a", "shared value"));
  // An unchanged used size shows that the second set stored no new text, and the equal pointers
  // below show that both names share one.
  const uint64_t used = attributes_.values().used_size();
  ASSERT_TRUE(attributes_.SetAttribute("b", "shared value"));
  EXPECT_EQ(used, attributes_.values().used_size());
  EXPECT_EQ(attributes_.GetAttribute("a"), attributes_.GetAttribute("b"));
  // Changing one leaves the other.
  ASSERT_TRUE(attributes_.SetAttribute("a", "other"));
  EXPECT_STREQ("shared value", attributes_.GetAttribute("b"));
}

TEST_F(MessageAttributesTest, NumbersAreDecimalTexts) {
  ASSERT_TRUE(attributes_.SetAttributeUnsigned("u", 4294967295u));
  // Written as a subtraction because 2147483648 does not fit an int, so the smallest value cannot
  // be written as a negated int literal.
  ASSERT_TRUE(attributes_.SetAttributeSigned("s", -2147483647 - 1));
  EXPECT_STREQ("4294967295", attributes_.GetAttribute("u"));
  EXPECT_STREQ("-2147483648", attributes_.GetAttribute("s"));
}

TEST_F(MessageAttributesTest, OutOfMemoryIsFalseAndKeepsTheLastValue) {
  ASSERT_TRUE(attributes_.SetAttribute("k", "old"));
  allocator_.FailFrom(1);
  std::string last = "old";
  bool stored = true;
  for (int i = 0; i < 5000 && stored; ++i) {
    // Each value is new, so no set can be met by a text already stored, and the space must run out
    // at some point.
    const std::string value = "value " + std::to_string(i);
    stored = attributes_.SetAttribute("k", value.c_str());
    if (stored) last = value;
  }
  EXPECT_FALSE(stored);
  // Allocation works again before the lookup, so the check below sees what the failed call left
  // behind and not a second failure.
  allocator_.Disarm();
  // The binding from before the failed call is kept.
  EXPECT_STREQ(last.c_str(), attributes_.GetAttribute("k"));
}

TEST_F(MessageAttributesTest, DelAllRemovesEngineAndRuleAttributes) {
  ASSERT_TRUE(attributes_.SetAttribute("os", "linux"));
  ASSERT_TRUE(attributes_.SetAttribute("rule", "x"));
  attributes_.DelAllAttributes();
  EXPECT_EQ(nullptr, attributes_.GetAttribute("os"));
  EXPECT_EQ(nullptr, attributes_.GetAttribute("rule"));
  EXPECT_TRUE(attributes_.SetAttribute("after", "ok"));
  EXPECT_STREQ("ok", attributes_.GetAttribute("after"));
}

// The sizes are fetched by the lookup itself, once the source says the message is parsed. A lookup
// before that finds nothing and does not use up the single pass.
TEST_F(MessageAttributesTest, SizeAttributesAreSetOnceAfterParsing) {
  EXPECT_EQ(nullptr, attributes_.GetAttribute("message_size"));
  EXPECT_EQ(0, sizes_.reads);
  sizes_.parsed = true;
  EXPECT_STREQ("1234", attributes_.GetAttribute("message_size"));
  EXPECT_STREQ("1000", attributes_.GetAttribute("msg_body_size"));
  // Two lookups, one read: the first stored both attributes.
  EXPECT_EQ(1, sizes_.reads);
  // Once done it does not run again, even after everything was removed.
  attributes_.DelAllAttributes();
  EXPECT_EQ(nullptr, attributes_.GetAttribute("message_size"));
  EXPECT_EQ(1, sizes_.reads);
}

// An exception from the source comes back as its number. The pass is not marked as done, so the
// next call reads the sizes again and succeeds.
TEST_F(MessageAttributesTest, SizeSourceErrorIsItsCodeAndIsRetried) {
  sizes_.parsed = true;
  sizes_.throw_code = 27;
  EXPECT_EQ(27u, attributes_.SetMsgAttributes());
  EXPECT_FALSE(attributes_.msg_attributes_set());
  sizes_.throw_code = 0;
  EXPECT_EQ(0u, attributes_.SetMsgAttributes());
  EXPECT_STREQ("1234", attributes_.FindAttribute("message_size"));
}

TEST_F(MessageAttributesTest, OptionsBecomeInternalAttributes) {
  // As signed 32-bit numbers the last two ids are 4000000000 - 4294967296 = -294967296 and
  // -2147483648. The prefix has 19 characters, so the first name is exactly 29 long, while the
  // second would be 30 and loses its final 8.
  const MergedOption options[] = {{7, -1}, {4000000000u, 25}, {2147483648u, 9}};
  EXPECT_EQ(0u, attributes_.SetOptionsAttributes(options, 3));
  EXPECT_STREQ("-1", attributes_.GetAttribute("INTERNAL_ATTRIBUTE_7"));
  // The id is formatted as a signed number; the name keeps at most 29 characters.
  EXPECT_STREQ("25", attributes_.GetAttribute("INTERNAL_ATTRIBUTE_-294967296"));
  EXPECT_STREQ("9", attributes_.GetAttribute("INTERNAL_ATTRIBUTE_-214748364"));
  // A null option list is an error even with a count of 0.
  EXPECT_EQ(1u, attributes_.SetOptionsAttributes(nullptr, 0));
  // Without memory the stores fill up; the first option that does not fit gives 3.
  allocator_.FailFrom(1);
  uint32_t code = 0;
  for (uint32_t i = 0; i < 5000 && code == 0; ++i) {
    // A new id and value on every pass make the stores take up more space each time.
    const MergedOption one = {i, static_cast<int32_t>(i)};
    code = attributes_.SetOptionsAttributes(&one, 1);
  }
  EXPECT_EQ(3u, code);
}

// Every flag becomes an attribute, with "0" for a clear one, so a rule can tell a clear flag from
// flags that were never given. Numbering ends at 127.
TEST_F(MessageAttributesTest, SmtpFlagsBecome128Attributes) {
  ZAQEnvelope envelope{};
  const char* text = "Sgzf5C2SPcg4vxLNw4+L2wWAAAEAAACAAAAAAAAAAAA=";  // flags 0, 2, 15, 24, 63
  envelope.smtp_result_buffer = text;
  envelope.smtp_result_size = std::strlen(text);
  // A zero return means the record was decoded and all its flags stored; the loop then counts the
  // ones that are "1".
  ASSERT_EQ(0u, attributes_.SetSmtpAnalyzerFlags(&envelope));
  int set = 0;
  for (int i = 0; i < 128; ++i) {
    const std::string name = "SMTP_ANALIZER_FLAG_" + std::to_string(i);
    const char* value = attributes_.GetAttribute(name.c_str());
    ASSERT_NE(nullptr, value) << name;
    if (std::strcmp(value, "1") == 0) ++set;
  }
  EXPECT_EQ(5, set);
  EXPECT_STREQ("1", attributes_.GetAttribute("SMTP_ANALIZER_FLAG_63"));
  EXPECT_STREQ("0", attributes_.GetAttribute("SMTP_ANALIZER_FLAG_64"));
  EXPECT_EQ(nullptr, attributes_.GetAttribute("SMTP_ANALIZER_FLAG_128"));

  // The decoded record is freed whatever happens: only the stores hold memory.
  attributes_.DelAllAttributes();

  // A text that fails its checksum, a size of 0 and a null envelope all give 2. The attributes
  // were removed just before, so the last lookup shows that none of these calls stored a flag.
  envelope.smtp_result_buffer = "AAAAAAAAAAAAAAAAAAAAAAWAAAEAAAAAAAAAAAAAAAA=";
  EXPECT_EQ(2u, attributes_.SetSmtpAnalyzerFlags(&envelope));
  envelope.smtp_result_size = 0;
  EXPECT_EQ(2u, attributes_.SetSmtpAnalyzerFlags(&envelope));
  EXPECT_EQ(2u, attributes_.SetSmtpAnalyzerFlags(nullptr));
  EXPECT_EQ(nullptr, attributes_.GetAttribute("SMTP_ANALIZER_FLAG_0"));
}

struct ExpansionCase {
  const char* what;
  const char* text;
  const char* expected;
};

// Register 16 holds 3, so ${REG16} and ${REG0x10} expand alike. A register outside the table gives
// 0 and an unknown name gives nothing, but REG without a number and a missing brace leave the text
// as it was.
TEST_F(MessageAttributesTest, ExpandsTheFirstReference) {
  ASSERT_TRUE(registers_.SetRegister(16, 3));
  ASSERT_TRUE(registers_.SetRate(-25));
  ASSERT_TRUE(attributes_.SetAttribute("mail_from", "a@example.org"));
  const ExpansionCase cases[] = {
      {"register", "status ${REG16} end", "status 3 end"},
      {"hexadecimal register number", "${REG0x10}", "3"},
      {"register outside the table", "[${REG2000}]", "[0]"},
      {"rate", "rate=${RATE}", "rate=-25"},
      {"attribute", "from <${mail_from}>", "from <a@example.org>"},
      {"unknown attribute is empty", "a${nothing}b", "ab"},
      {"only the first reference", "${REG16}/${REG16}", "3/${REG16}"},
      {"register without a number", "x ${REGx} y", "x ${REGx} y"},
      {"no closing brace", "x ${REG16", "x ${REG16"},
      {"no reference", "plain text", "plain text"},
      {"empty name", "<${}>", "<>"},
  };
  for (const ExpansionCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_STREQ(c.expected, attributes_.ConvertStringForAttributes(c.text));
  }
  EXPECT_EQ(nullptr, attributes_.ConvertStringForAttributes(nullptr));
}

// Callers may keep a returned pointer while they expand more texts, so results must not share one
// reused buffer.
TEST_F(MessageAttributesTest, ExpandedTextsStayValid) {
  ASSERT_TRUE(registers_.SetRegister(1, 11));
  const char* first = attributes_.ConvertStringForAttributes("${REG1}");
  // Many more expansions, and a change of the register, leave the first result as it was.
  for (int i = 0; i < 1000; ++i) attributes_.ConvertStringForAttributes("padding ${RATE} padding");
  // The change is seen only by the next expansion; the first result is finished text and not a
  // view of the register.
  ASSERT_TRUE(registers_.SetRegister(1, 12));
  EXPECT_STREQ("11", first);
  EXPECT_STREQ("12", attributes_.ConvertStringForAttributes("${REG1}"));
}

TEST_F(MessageAttributesTest, ExpansionWithoutMemoryGivesTheTextBack) {
  const char* text = "${REG1}";
  allocator_.FailFrom(1);
  // Compares addresses, not characters: without memory the caller's own pointer comes back, so its
  // lifetime is then the caller's concern.
  EXPECT_EQ(text, attributes_.ConvertStringForAttributes(text));
}

// The inner block destroys the attributes before the counts are read, so any block still live was
// leaked.
TEST(MessageAttributesLeakTest, EverythingGoesBackThroughTheAllocator) {
  FailingAllocator allocator;
  {
    MessageRegisters registers;
    MessageAttributes attributes(allocator, &registers);
    for (int i = 0; i < 300; ++i) {
      const std::string name = "name" + std::to_string(i);
      // 300 names but only 26 different values, each 40 equal letters, so shared values are part
      // of what must be freed exactly once.
      ASSERT_TRUE(attributes.SetAttribute(name.c_str(), std::string(40, 'a' + i % 26).c_str()));
    }
    attributes.ConvertStringForAttributes("${name1}");
    EXPECT_EQ(nullptr, attributes.GetAttribute("message_size"));  // no size source
  }
  EXPECT_EQ(0u, allocator.live_blocks());
  EXPECT_EQ(0u, allocator.foreign_frees());
}

}  // namespace
