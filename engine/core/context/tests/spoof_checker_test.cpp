#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/doubles/txmorph_stub.h"
#include "engine/content/spoof_checker.h"
#include "failing_allocator.h"
#include "foundation/core/errors.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "host/loader/loader_context.h"

namespace {

// The plug-in's spoof-check slots over a small table of texts; the other slots are unused.
class FakeTxMorph : public doubles::TxMorphStub {
 public:
  explicit FakeTxMorph(const ZAQAllocator* allocator) : TxMorphStub(allocator) {}

  void spoof_check_init(zaq_spoof_check_job_t* job) override {
    ++inits;
    job->checks = 0xFFFF;
  }
  void spoof_check_free(zaq_spoof_check_job_t*) override { ++frees; }
  void spoof_check(zaq_spoof_check_job_t* job) override {
    seen_checks = job->checks;
    seen_level = job->restriction_level;
    seen_text.assign(job->text, job->text_len >= 0 ? static_cast<size_t>(job->text_len)
                                                   : std::strlen(job->text));
    job->status = next_status;
    job->result = seen_text == "p\xd0\xb0ypal" ? 0x4 : 0;
  }

  int inits = 0;
  int frees = 0;
  int32_t seen_checks = 0;
  int32_t seen_level = 0;
  std::string seen_text;
  int32_t next_status = 0;

};

const char kLookAlike[] = "p\xd0\xb0ypal";  // Cyrillic a among Latin letters

TEST(SpoofCheckerTest, RunsTheJobWithTheCheckersSettings) {
  FailingAllocator allocator;
  {
    FakeTxMorph txmorph(allocator);
    {
      uspoofing::Checker checker(&txmorph);
      EXPECT_EQ(1, txmorph.inits);
      EXPECT_EQ(0xFFFF, checker.GetChecks().value);
      EXPECT_EQ(0x30000000, checker.GetRestrictionLevel());

      EXPECT_EQ(0x4, checker.Check(kLookAlike, -1).value);
      EXPECT_EQ(0xFFFF, txmorph.seen_checks);
      EXPECT_EQ(0x30000000, txmorph.seen_level);
      EXPECT_EQ(0, checker.Check("paypal", 6).value);

      // The checker's own settings go into every run.
      checker.GetChecks().value = 0x4;
      checker.SetRestrictionLevel(0x10000000);
      checker.Check("x", 1);
      EXPECT_EQ(0x4, txmorph.seen_checks);
      EXPECT_EQ(0x10000000, txmorph.seen_level);

      // A null text counts as empty.
      checker.Check(nullptr, 5);
      EXPECT_EQ("", txmorph.seen_text);
    }
    EXPECT_EQ(1, txmorph.frees);
  }
  EXPECT_EQ(0u, allocator.live_blocks());
}

TEST(SpoofCheckerTest, FailedRunGivesNoChecks) {
  FailingAllocator allocator;
  FakeTxMorph txmorph(allocator);
  uspoofing::Checker checker(&txmorph);
  txmorph.next_status = 1;  // an ICU failure
  EXPECT_EQ(0, checker.Check(kLookAlike, -1).value);
  txmorph.next_status = -127;  // an ICU warning still carries the result
  EXPECT_EQ(0x4, checker.Check(kLookAlike, -1).value);
}

TEST(SpoofCheckerTest, ConstructionFailures) {
  EXPECT_THROW(uspoofing::Checker(nullptr), ZAQErrorException);
  FailingAllocator allocator;
  FakeTxMorph txmorph(allocator);
  allocator.FailNth(1);
  try {
    uspoofing::Checker checker(&txmorph);
    ADD_FAILURE() << "constructed without memory";
  } catch (const ZAQErrorException& e) {
    EXPECT_EQ(3, e.code());
  }
  EXPECT_EQ(0, txmorph.inits);
  EXPECT_EQ(0u, allocator.live_blocks());
}

TEST(SpoofCheckerLibraryTest, LookAlikeLettersAreFoundByThePlugin) {
  FailingAllocator allocator;
  host::LoaderContextSettings settings;
  settings.libraries.push_back({kLibraryIdTxMorph, ZAQToUtf16(TXMORPH_LIBRARY_PATH)});
  host::LoaderContextOwner context(host::MakeLoaderContext(allocator.record(), settings));
  ASSERT_TRUE(context.Load(kLibraryIdTxMorph));
  auto* txmorph = FindInterfaceAs<txmorph_interface>(context.get(), kInterfaceIdTxMorph);
  ASSERT_NE(nullptr, txmorph);
  uspoofing::Checker checker(txmorph);
  EXPECT_NE(0, checker.Check(kLookAlike, -1).value);
  EXPECT_EQ(0, checker.Check("paypal", -1).value);
}

}  // namespace
