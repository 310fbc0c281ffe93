// The kernel over the real normaliser, loaded the way the engine loads it: where it gives the
// same words as the word-split normaliser of the unit tests, the values are the same.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/content/shingles.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "foundation/tests/tracking_allocator.h"
#include "host/loader/loader_context.h"

namespace {

class ShinglesLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::LoaderContextSettings settings;
    settings.libraries.push_back({kLibraryIdTxMorph, ZAQToUtf16(TXMORPH_LIBRARY_PATH)});
    context_.reset(host::MakeLoaderContext(allocator_.record(), settings));
    ASSERT_TRUE(context_.Load(kLibraryIdTxMorph));
  }
  std::vector<uint32_t> Make(int type, const char* text, int expected) {
    shingles r{};
    r.type = type;
    r.version = 3;
    EXPECT_EQ(expected, shingles_make(allocator_.record(), context_.get(), text,
                                      static_cast<int>(strlen(text)), &r));
    std::vector<uint32_t> out;
    for (int i = 0; i < r.num; ++i) out.push_back(r.sarr[i].hv);
    shingles_free(allocator_.record(), &r);
    return out;
  }

  TrackingAllocator allocator_;
  host::LoaderContextOwner context_{nullptr};
};

TEST_F(ShinglesLibraryTest, SameValuesAsTheStandIn) {
  EXPECT_EQ((std::vector<uint32_t>{0xc3ba9219, 0x7238e128, 0x2afd497e, 0xa4b3411c, 0x1a5791ab,
                                   0x7ed3c682}),
            Make(2, "The quick brown fox jumps over the lazy dog", 6));
  // The plug-in's words leave out "my" and "of", so method E groups them otherwise: the runs
  // "lazy dog sphinx black", "pack box with five dozen liquor jugs while the",
  // "quick brown fox jumps over the", "quartz judge vow how", "quick daft zebras jump" and
  // what is left, "vexingly".
  EXPECT_EQ((std::vector<uint32_t>{0xd6eaaffe, 0x246f9e68, 0xb349963c, 0x4051fcfb, 0x75dfc600,
                                   0x2ccff1f5}),
            Make(1,
                 "Pack my box with five dozen liquor jugs, while the quick brown fox jumps over "
                 "the lazy dog; sphinx of black quartz, judge my vow. How vexingly quick daft "
                 "zebras jump!",
                 6));
}

TEST_F(ShinglesLibraryTest, CaseFoldedTextGivesTheSameSet) {
  // NFKC case folding: full-width letters and capitals give the plain words.
  EXPECT_EQ((std::vector<uint32_t>{0xc3ba9219, 0x7238e128, 0x981e8a0d}),
            Make(2, "THE \xef\xbc\xb1UICK Brown FOX", 3));
}

TEST_F(ShinglesLibraryTest, PunctuationOnlyGivesNoShingles) {
  EXPECT_TRUE(Make(2, " ... !!! ,,, ", 0).empty());
}

}  // namespace
