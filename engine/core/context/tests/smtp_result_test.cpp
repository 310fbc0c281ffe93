// Vectors made with Python's hashlib and base64: Base64(MD5(first n flag bytes) + flag bytes).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/core/context/smtp_result.h"
#include "failing_allocator.h"

namespace {

std::vector<uint32_t> SetFlags(const ZAQSMTPResult* result) {
  std::vector<uint32_t> set;
  for (uint32_t i = 0; i < kSMTPResultFlagCount; ++i) {
    if (ZAQSMTPResultFlag(result, i)) set.push_back(i);
  }
  return set;
}

struct AcceptedCase {
  const char* what;
  const char* text;
  std::vector<uint32_t> flags;
};

// Flag bytes 05 80 00 01 (flags 0, 2, 15, 24), and with 80 in byte 7 (flag 63).
const std::vector<uint32_t> kFourBytes = {0, 2, 15, 24};
const std::vector<uint32_t> kEightBytes = {0, 2, 15, 24, 63};

const AcceptedCase kAccepted[] = {
    {"digest of 16 bytes", "1l0xK26fTeTdckDRmsOhagWAAAEAAAAAAAAAAAAAAAA=", kFourBytes},
    {"digest of 8 bytes", "Sgzf5C2SPcg4vxLNw4+L2wWAAAEAAACAAAAAAAAAAAA=", kEightBytes},
    {"43 characters, digest of 4 bytes", "LLg2ol8+FmZ7LL6fTLyU6gWAAAEAAAAAAAAAAAAAAAA", kFourBytes},
    {"short block, missing bytes are zero", "LLg2ol8+FmZ7LL6fTLyU6gWAAAE=", kFourBytes},
    {"digest of the block without its trailing zeros", "V9tg6T+1JldSH4+Zy8c5jwECBA==",
     {0, 9, 18}},
    {"44 characters without padding, 33rd byte ignored",
     "bXdO32dJldBjv6QAaiCUxQWAAAEAAACAAAAAAAAAAAAH", kEightBytes},
    {"zero block, digest of 16", "SucTNuRL+b950nUuI0gYpQAAAAAAAAAAAAAAAAAAAAA=", {}},
    {"zero block, digest of 8", "feo2Kz+sjgCVaklSo9T0dAAAAAAAAAAAAAAAAAAAAAA=", {}},
    {"zero block, digest of 4", "8dP/hEMpdzKGLfIdxOVyYgAAAAAAAAAAAAAAAAAAAAA=", {}},
    {"zero block, digest of 2", "xBA/Ei0nZ3ydsUTK4TlKZgAAAAAAAAAAAAAAAAAAAAA=", {}},
    {"zero block, digest of 1", "k7iFrf4NoInN9jSQT9WfcQAAAAAAAAAAAAAAAAAAAAA=", {}},
    {"zero block, digest of nothing", "1B2M2Y8AsgTpgAmY7PhCfgAAAAAAAAAAAAAAAAAAAAA=", {}},
    {"digest alone, no flag bytes", "1B2M2Y8AsgTpgAmY7PhCfg==", {}},
};

TEST(SmtpResultTest, AcceptsEachDigestLength) {
  FailingAllocator allocator;
  for (const AcceptedCase& c : kAccepted) {
    SCOPED_TRACE(c.what);
    ZAQSMTPResult* result = nullptr;
    ASSERT_EQ(0u, ZAQSMTPResultDeserialize(allocator, c.text, std::strlen(c.text), &result));
    ASSERT_NE(nullptr, result);
    EXPECT_EQ(allocator.record(), result->allocator);
    EXPECT_EQ(c.flags, SetFlags(result));
    ZAQSMTPResultFree(result);
  }
  EXPECT_EQ(0u, allocator.live_blocks());
}

TEST(SmtpResultTest, AllFlagsSet) {
  const char* text = "jXnLyaTs3eES/JG6YlsTwv////////////////////8=";
  ZAQSMTPResult* result = nullptr;
  ASSERT_EQ(0u, ZAQSMTPResultDeserialize(nullptr, text, std::strlen(text), &result));
  EXPECT_EQ(128u, SetFlags(result).size());
  EXPECT_FALSE(ZAQSMTPResultFlag(result, 128));
  ZAQSMTPResultFree(result);
}

TEST(SmtpResultTest, RefusesBadTextsWithoutAllocating) {
  FailingAllocator allocator;
  const std::string good = "1l0xK26fTeTdckDRmsOhagWAAAEAAAAAAAAAAAAAAAA=";
  std::string flipped = good;
  flipped[30] = 'B';  // one flag bit differs from what the digest covers
  const std::string cases[] = {
      good.substr(0, 15),                                // too short
      good + "A",                                        // 45 characters
      "AAAAAAAAAAAAAAAAAAAAAAWAAAEAAAAAAAAAAAAAAAA=",    // zero digest
      flipped,
      "!!!!!!!!!!!!!!!!!!!!!!!!",                        // nothing decodes: digest of nothing fails
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    ZAQSMTPResult* result = reinterpret_cast<ZAQSMTPResult*>(&allocator);
    EXPECT_EQ(1u, ZAQSMTPResultDeserialize(allocator, text.data(), text.size(), &result));
    EXPECT_EQ(nullptr, result);
  }
  ZAQSMTPResult* result = nullptr;
  EXPECT_EQ(1u, ZAQSMTPResultDeserialize(allocator, nullptr, 20, &result));
  EXPECT_EQ(1u, ZAQSMTPResultDeserialize(allocator, good.data(), good.size(), nullptr));
  EXPECT_EQ(0u, allocator.requests());
}

TEST(SmtpResultTest, AllocationFailureGivesItsCode) {
  FailingAllocator allocator;
  allocator.FailNth(1);
  const char* text = "1l0xK26fTeTdckDRmsOhagWAAAEAAAAAAAAAAAAAAAA=";
  ZAQSMTPResult* result = nullptr;
  EXPECT_EQ(3u, ZAQSMTPResultDeserialize(allocator, text, std::strlen(text), &result));
  EXPECT_EQ(nullptr, result);
  EXPECT_EQ(0u, allocator.live_blocks());
}

}  // namespace
