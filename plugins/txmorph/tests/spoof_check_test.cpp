/*
 * Drives one zaq_spoof_check_job_t through init, run and free, and reads the outcome back from the
 * job's own fields. SpoofCheckInit fills in the settings, SpoofCheck reads them together with the
 * text and writes result and status, and SpoofCheckFree leaves the struct zeroed. The checker that
 * a run opens stays in the job, so several tests run one job repeatedly and change its settings in
 * between.
 */
#include "plugins/txmorph/spoof_check.h"

#include <gtest/gtest.h>

#include <cstring>

#include <unicode/uspoof.h>

namespace {

// Ties init and free to scope, so the checker is released even when an ASSERT leaves the test
// early.
class SpoofJob {
 public:
  SpoofJob() { txmorph::SpoofCheckInit(&job); }
  ~SpoofJob() { txmorph::SpoofCheckFree(&job); }
  // A length of -1 means the text ends at its NUL. The settings are left as the test last set
  // them, and status has to be read from the job separately.
  int Run(const char* text, int length = -1) {
    job.text = text;
    job.text_len = length;
    txmorph::SpoofCheck(&job);
    return job.result;
  }
  zaq_spoof_check_job_t job;
};

bool AllZero(const zaq_spoof_check_job_t& job) {
  zaq_spoof_check_job_t zero;
  std::memset(&zero, 0, sizeof(zero));
  return std::memcmp(&zero, &job, sizeof(job)) == 0;
}

TEST(SpoofCheck, InitSetsTheDefaults) {
  zaq_spoof_check_job_t job;
  // A non-zero fill makes a field that init forgets show up, where fresh zeroed memory could hide
  // it.
  std::memset(&job, 0x5A, sizeof(job));
  txmorph::SpoofCheckInit(&job);
  EXPECT_EQ(0xFFFF, job.checks);
  EXPECT_EQ(0x30000000, job.restriction_level);
  EXPECT_EQ(nullptr, job.text);
  EXPECT_EQ(0, job.text_len);
  EXPECT_EQ(nullptr, job.checker);
  EXPECT_EQ(0, job.status);
  EXPECT_EQ(0, job.result);
  // A null job is ignored by all three.
  txmorph::SpoofCheckInit(nullptr);
  txmorph::SpoofCheck(nullptr);
  txmorph::SpoofCheckFree(nullptr);
}

// Text -> the check bits that fail under the defaults (all checks, highly restrictive).
TEST(SpoofCheck, DefaultChecks) {
  const struct {
    const char* what;
    const char* text;
    int result;
  } cases[] = {
      {"ascii word", "paypal", 0},
      {"ascii domain", "example.com", 0},
      {"cyrillic word", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", 0},
      {"greek word", "\xCE\xBB\xCF\x8C\xCE\xB3\xCE\xBF\xCF\x82", 0},
      {"han and kana", "\xE6\x97\xA5\xE6\x9C\xAC\xE3\x81\xAE", 0},
      {"cyrillic a in latin", "p\xD0\xB0ypal", USPOOF_RESTRICTION_LEVEL},
      {"cyrillic o twice", "g\xD0\xBE\xD0\xBEgle", USPOOF_RESTRICTION_LEVEL},
      {"latin o in cyrillic", "\xD0\xBF\xD1\x80o\xD1\x81\xD1\x82", USPOOF_RESTRICTION_LEVEL},
      {"latin and greek", "p\xCE\xB1ypal", USPOOF_RESTRICTION_LEVEL},
      {"digits of two systems", "1\xD9\xA2", USPOOF_MIXED_NUMBERS},
      {"doubled combining mark", "a\xCC\x81\xCC\x81", USPOOF_INVISIBLE},
  };
  for (const auto& c : cases) {
    SpoofJob s;
    EXPECT_EQ(c.result, s.Run(c.text)) << c.what;
    // ICU reports warnings as negative codes and errors as positive ones, so a warning still
    // passes here.
    EXPECT_LE(s.job.status, 0) << c.what;
  }
}

TEST(SpoofCheck, CheckerIsKeptAndSettingsApplyOnTheNextRun) {
  SpoofJob s;
  const char* mixed = "p\xD0\xB0ypal";
  EXPECT_NE(0, s.Run(mixed));
  USpoofChecker* first = s.job.checker;
  ASSERT_NE(nullptr, first);
  s.job.restriction_level = USPOOF_UNRESTRICTIVE;
  EXPECT_EQ(0, s.Run(mixed));
  EXPECT_EQ(first, s.job.checker);
  s.job.restriction_level = USPOOF_HIGHLY_RESTRICTIVE;
  s.job.checks = USPOOF_INVISIBLE;
  EXPECT_EQ(0, s.Run(mixed));
  s.job.checks = USPOOF_ALL_CHECKS;
  EXPECT_EQ(USPOOF_RESTRICTION_LEVEL, s.Run(mixed));
  EXPECT_EQ(first, s.job.checker);
  // An explicit length checks that many bytes only.
  EXPECT_EQ(0, s.Run(mixed, 1));
}

TEST(SpoofCheck, FreeClearsAndALaterRunOpensAgain) {
  SpoofJob s;
  s.Run("p\xD0\xB0ypal");
  ASSERT_NE(nullptr, s.job.checker);
  txmorph::SpoofCheckFree(&s.job);
  EXPECT_TRUE(AllZero(s.job));
  // No checks are set now, so nothing is found.
  EXPECT_EQ(0, s.Run("p\xD0\xB0ypal"));
  EXPECT_NE(nullptr, s.job.checker);
  EXPECT_LE(s.job.status, 0);
}

// ICU's own refusals and a null text come back as the status; bad settings keep the result.
TEST(SpoofCheck, ErrorsInTheStatus) {
  SpoofJob s;
  // A marker no run would produce: it must survive rejected settings, while the null text further
  // down resets the result to 0.
  s.job.result = 77;
  s.job.checks = 0x10000;  // no such check
  s.Run("paypal");
  EXPECT_EQ(U_ILLEGAL_ARGUMENT_ERROR, s.job.status);
  EXPECT_EQ(77, s.job.result);

  s.job.checks = USPOOF_ALL_CHECKS;
  s.Run(nullptr, -1);
  EXPECT_EQ(U_ILLEGAL_ARGUMENT_ERROR, s.job.status);
  EXPECT_EQ(0, s.job.result);
  // Null with length 0 counts as an empty text, not as an error.
  s.Run(nullptr, 0);
  EXPECT_LE(s.job.status, 0);
  EXPECT_EQ(0, s.job.result);
}

}  // namespace
