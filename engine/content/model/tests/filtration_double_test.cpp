// The filtration stand-in registered in a loader context, found there by its id, scripted.
#include "tests/doubles/filtration_double.h"

#include <gtest/gtest.h>

#include "foundation/loader/loader.h"
#include "foundation/tests/tracking_allocator.h"
#include "host/loader/loader_context.h"

namespace {

class FiltrationDoubleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.reset(host::MakeLoaderContext(allocator_.record(), host::LoaderContextSettings{}));
    ASSERT_TRUE(context_);
  }
  void TearDown() override {
    // The context was made from this allocator, so it has to go before the live count is read.
    context_.reset();
    EXPECT_EQ(0u, allocator_.live());
  }
  TrackingAllocator allocator_;
  host::LoaderContextOwner context_;
};

TEST_F(FiltrationDoubleTest, FoundByTheFiltrationIdThroughTheInterface) {
  EXPECT_EQ(nullptr, FindInterface(context_.get(), kFiltrationInterfaceId));
  doubles::FiltrationDouble* fake = doubles::RegisterFiltrationDouble(context_.get());
  ASSERT_NE(nullptr, fake);
  auto* found = FindInterfaceAs<CFLibraryInterface>(context_.get(), 105020000u);
  // The cast converts to the interface base first, so both sides are the same kind of pointer.
  ASSERT_EQ(static_cast<CFLibraryInterface*>(fake), found);
  EXPECT_EQ(context_.get(), found->GetLoaderContext());
  EXPECT_STREQ("5.8.4.0", found->GetVersionText());
  // A second registration keeps the first object.
  EXPECT_EQ(fake, doubles::RegisterFiltrationDouble(context_.get()));
}

TEST_F(FiltrationDoubleTest, ScriptedCheckAndResultFreedThroughItsAllocator) {
  doubles::FiltrationDouble* fake = doubles::RegisterFiltrationDouble(context_.get());
  ASSERT_NE(nullptr, fake);
  CFLibraryInterface* cf = fake;
  std::string seen;
  fake->on_filter_check = [&](content_filter*, const cf_document* subject,
                              const cf_document* body, cf_check_result*, int) {
    seen = std::string(subject->text, subject->length) + "|" +
           std::string(body->text, body->length) + "|" + std::to_string(body->span_count);
    // Taken from the tracked allocator: unless FreeCheckResult gives it back, TearDown counts it
    // as live.
    cf_check_result* r = doubles::FiltrationDouble::MakeResult(allocator_.record());
    EXPECT_TRUE(doubles::FiltrationDouble::AddHit(r, 7, 1.5));
    return r;
  };
  const cf_span spans[1] = {{kCfSpanUrl, 0, 4, 10}};
  const cf_document subject{"Hi", 2, nullptr, 0};
  const cf_document body{"see http://x", 12, spans, 1};
  cf_check_result* result = cf->filter_check(nullptr, &subject, &body, nullptr, 0);
  ASSERT_NE(nullptr, result);
  EXPECT_EQ("Hi|see http://x|1", seen);
  ASSERT_EQ(1u, result->count);
  EXPECT_EQ(7, result->items[0].category_id);
  int stamp = 0;
  cf->SortCategoryHits(&stamp, result);
  // The hit holds the address passed in, not a copy of the int.
  EXPECT_EQ(&stamp, result->items[0].stamp);
  cf->FreeCheckResult(result);
  // Null is accepted and still counted, hence two calls below.
  cf->FreeCheckResult(nullptr);
  EXPECT_EQ(1, fake->Calls("filter_check"));
  EXPECT_EQ(2, fake->Calls("FreeCheckResult"));
}

TEST_F(FiltrationDoubleTest, UnscriptedOperationsAnswerAsForAnEmptyFilter) {
  doubles::FiltrationDouble* fake = doubles::RegisterFiltrationDouble(context_.get());
  ASSERT_NE(nullptr, fake);
  CFLibraryInterface* cf = fake;
  // Without a callback, operations returning pointers give null and the two run calls give fixed
  // codes, yet each call is still counted.
  EXPECT_EQ(nullptr, cf->filter_check(nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(nullptr, cf->CreateExtractor(allocator_.record(), context_.get(), 0, 1, 0, nullptr));
  EXPECT_EQ(nullptr, cf->GetMatchedTerms(nullptr));
  EXPECT_EQ(-22, cf->RunAndDestroyExtractor(nullptr, nullptr, 0));
  EXPECT_EQ(kCfExtractorNothingToRun, cf->RunExtractor(nullptr, "x", 1));
  EXPECT_EQ(1, fake->Calls("CreateExtractor"));
}

}  // namespace
