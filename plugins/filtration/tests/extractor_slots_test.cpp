// The extractor's own record: which parser sits in which slot for the kinds asked, and the
// end bit of the mark list.
#include <gtest/gtest.h>

#include "foundation/core/errors.h"
#include "plugins/filtration/extract/extractor.h"
#include "plugins/filtration/tests/txmorph_context.h"

namespace {

using filtration::CreateTextExtractor;
using filtration::DestroyTextExtractor;

TEST(ExtractorSlots, ParsersByKinds) {
  const struct {
    uint32_t kinds;
    int16_t count;
    uint32_t slots[6];  // the kind in each slot, 0 for an empty one
  } cases[] = {
      {0, 6, {1, 0, 4, 8, 0, 0x20}},
      {0x3F, 6, {1, 0, 4, 8, 0, 0x20}},
      {1, 6, {1, 0, 0, 0, 0, 0}},
      {4, 5, {0, 4, 0, 0, 0, 0}},
      {0x28, 5, {0, 0, 8, 0, 0x20, 0}},
      {0x7D, 6, {1, 0, 4, 8, 0, 0x20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kinds);
    cf_text_extractor* e =
        CreateTextExtractor(nullptr, filtration_test::TxMorph::Context(), 0, c.kinds, 7, nullptr);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(c.count, e->parser_count);
    EXPECT_EQ(c.kinds & 0x3F, e->kinds);
    for (int i = 0; i < 6; ++i) {
      const uint32_t kind = e->parsers[i] == nullptr ? 0 : e->parsers[i]->GetKind();
      EXPECT_EQ(c.slots[i], kind) << "slot " << i;
    }
    for (int i = 6; i < filtration::kParserSlots; ++i) EXPECT_EQ(nullptr, e->parsers[i]);
    // The engine reads the leading fields through the shared head.
    EXPECT_EQ(7u, CfExtractorHead(e)->user_value);
    DestroyTextExtractor(e);
  }
}

TEST(ExtractorSlots, TheLastMarkCarriesTheEndBit) {
  cf_text_extractor* e = CreateTextExtractor(nullptr, nullptr, 0, 1, 0, nullptr);
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(nullptr, e->marks);
  filtration::AppendMark(e, 3, 5);
  ASSERT_NE(nullptr, CfExtractorHead(e)->marks);
  EXPECT_EQ(3, e->marks[0].code);
  EXPECT_EQ(0x8000, e->marks[0].flags);
  EXPECT_EQ(5u, uint64_t{e->marks[0].position});
  // Past the inline room the list moves; marks follows it.
  for (int i = 0; i < 100; ++i) filtration::AppendMark(e, 9, static_cast<uint64_t>(i));
  e->delivered = 1000;
  filtration::AppendMark(e, 0x8009, 1);
  ASSERT_EQ(102u, e->mark_list.size());
  EXPECT_EQ(e->mark_list.data(), e->marks);
  for (size_t i = 0; i + 1 < e->mark_list.size(); ++i) EXPECT_EQ(0, e->marks[i].flags);
  EXPECT_EQ(0x8000, e->marks[101].flags);
  EXPECT_EQ(1001u, uint64_t{e->marks[101].position});
  DestroyTextExtractor(e);
}

// Without the code-page library the plain text keeps its bytes and RTF text is empty (both
// conversions fail), but the runs still succeed; the HTML parser cannot be made at all.
TEST(ExtractorSlots, NoCodePageLibrary) {
  EXPECT_THROW(CreateTextExtractor(nullptr, nullptr, 0x2A0000, 0, 0, nullptr), ZAQErrorException);
  EXPECT_THROW(CreateTextExtractor(nullptr, nullptr, 0x2A0000, 4, 0, nullptr), ZAQErrorException);
  cf_text_extractor* e = CreateTextExtractor(nullptr, nullptr, 0x2A0000, 0x29, 0, nullptr);
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(nullptr, e->txmorph);
  EXPECT_EQ(0, filtration::RunTextExtractor(e, "caf\xE9", 4));
  EXPECT_EQ(std::string("caf\xE9"), std::string(e->pending.c_str()));
  EXPECT_EQ(0, filtration::RunTextExtractor(e, "{\\rtf1 x}", 9));
  EXPECT_EQ(0, e->pending.size());
  EXPECT_EQ(4u, e->delivered);
  DestroyTextExtractor(e);
}

}  // namespace
