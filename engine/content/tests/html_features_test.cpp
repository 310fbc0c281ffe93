// The feature records as the filtration library writes them and the engine reads them back,
// through the factory and the shared interfaces only.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/content/html_features.h"
#include "foundation/tests/failing_allocator.h"
#include "foundation/tests/log_capture.h"
#include "foundation/tests/tracking_allocator.h"

namespace {

using namespace Features;

class HtmlFeaturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    factory_ = CreateFormatFeaturesFactory(allocator_.record());
    ASSERT_NE(nullptr, factory_.object);
    features_ = factory_.object->CreateHtmlFeatures(allocator_.record());
    ASSERT_NE(nullptr, features_.object);
    EXPECT_EQ(allocator_.record(), features_.allocator);
  }
  void TearDown() override {
    DestroyHeld(features_);
    DestroyHeld(factory_);
    EXPECT_EQ(0u, allocator_.live());
  }
  IHtmlFeaturesWriter& writer() { return *features_.object; }
  const IHtmlFeaturesReader& reader() { return *features_.object; }

  bool Logged(const std::u16string& text) {
    for (const auto& line : capture_.lines()) {
      if (line.text == text && line.level == ZAQ_LOG_ERROR) return true;
    }
    return false;
  }

  TrackingAllocator allocator_;
  LogCapture capture_{ZAQ_LOG_DEBUG};
  Held<IFormatFeaturesFactory> factory_;
  Held<IHtmlFeatures> features_;
};

TEST_F(HtmlFeaturesTest, AnchorWithAttributeThenClosingTag) {
  ITagInfoWriter* a = writer().AddTag("a", false);
  a->AddAttribute("href", "http://example.com/");
  writer().AddTag("b", false)->AddAttribute("class", "x");
  // The first tag's writer is still valid after later tags were added.
  a->AddAttribute("title", "");
  writer().AddTag("a", true);

  ASSERT_EQ(3u, reader().GetTagsCount());
  const ITagInfoReader* open = reader().GetTag(0);
  EXPECT_STREQ("a", open->GetName());
  EXPECT_FALSE(open->IsClosing());
  ASSERT_EQ(2u, open->GetAttributesCount());
  EXPECT_STREQ("href", open->GetTagAttribute(0)->GetName());
  EXPECT_STREQ("http://example.com/", open->GetTagAttribute(0)->GetValue());
  EXPECT_STREQ("", open->GetTagAttribute(1)->GetValue());
  EXPECT_EQ(nullptr, open->GetTagAttribute(2));
  EXPECT_TRUE(Logged(u"Features::ITagInfoReader::GetTagAttribute"));
  const ITagInfoReader* close = reader().GetTag(2);
  EXPECT_STREQ("a", close->GetName());
  EXPECT_TRUE(close->IsClosing());
  EXPECT_EQ(0u, close->GetAttributesCount());

  // The iterators walk the same items and end with null, staying at the end.
  HtmlTagIterator tags = reader().GetTagIterator();
  EXPECT_EQ(open, tags.GetNext());
  EXPECT_EQ(reader().GetTag(1), tags.GetNext());
  EXPECT_EQ(close, tags.GetNext());
  EXPECT_EQ(nullptr, tags.GetNext());
  EXPECT_EQ(3u, tags.position);
  tags.Reset();
  EXPECT_EQ(open, tags.GetNext());
  HtmlAttributesIterator attributes = open->GetAttributesIterator();
  EXPECT_STREQ("href", attributes.GetNext()->GetName());
  EXPECT_STREQ("title", attributes.GetNext()->GetName());
  EXPECT_EQ(nullptr, attributes.GetNext());
}

TEST_F(HtmlFeaturesTest, IndexAtCountGivesNullAndLogsTheOperation) {
  struct Case {
    const void* item;
    const char16_t* text;
  };
  const Case cases[] = {
      {reader().GetTag(0), u"Features::ITagInfoReader::GetTag"},
      {reader().GetError(0), u"Features::IErrorInfoReader::GetError"},
      {reader().GetSpecialTextReader(0), u"Features::ISpecialTextReader::GetSpecialTextReader"},
      {reader().GetInvisibleTextReader(0),
       u"Features::ISpecialTextReader::GetInvisibleTextReader"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nullptr, c.item);
    EXPECT_TRUE(Logged(c.text)) << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text));
  }
  HtmlErrorIterator errors = reader().GetErrorIterator();
  EXPECT_EQ(nullptr, errors.GetNext());
}

TEST_F(HtmlFeaturesTest, ErrorsKeepCodeAndContextNullContextIsEmpty) {
  writer().AddError(5, nullptr);
  writer().AddError(-2, "<p <b>");
  ASSERT_EQ(2u, reader().GetErrorsCount());
  EXPECT_EQ(5, reader().GetError(0)->GetCode());
  EXPECT_STREQ("", reader().GetError(0)->GetContext());
  EXPECT_EQ(-2, reader().GetError(1)->GetCode());
  EXPECT_STREQ("<p <b>", reader().GetError(1)->GetContext());
}

TEST_F(HtmlFeaturesTest, SpecialTextIteratorSkipsOtherTypes) {
  writer().AddSpecialText("first", 2);
  writer().AddSpecialText("second", kCommentType);
  writer().AddSpecialText("third", 2);
  writer().AddSpecialText("fourth", kCommentType);
  HtmlSpecialTextIterator comments = reader().GetSpecialTextIterator(kCommentType);
  EXPECT_EQ(1, comments.type);
  const ISpecialTextReader* t = comments.GetNext();
  ASSERT_NE(nullptr, t);
  EXPECT_STREQ("second", t->GetText());
  EXPECT_EQ(1, t->GetType());
  EXPECT_STREQ("fourth", comments.GetNext()->GetText());
  EXPECT_EQ(nullptr, comments.GetNext());
  EXPECT_EQ(4u, comments.position);
  EXPECT_EQ(nullptr, reader().GetSpecialTextIterator(7).GetNext());
}

TEST_F(HtmlFeaturesTest, InvisibleTextKeepsItsAttributesAsGiven) {
  const InvisibleTextAttributes hidden{1, 0, 0.05f, 1};
  const InvisibleTextAttributes tiny{0, 1, 3.4028235e38f, 0};
  writer().AddInvisibleText("white on white", &hidden);
  writer().AddInvisibleText("small", &tiny);
  writer().AddInvisibleText("no record", nullptr);
  ASSERT_EQ(3u, reader().GetInvisibleTextsCount());
  const IInvisibleTextReader* first = reader().GetInvisibleTextReader(0);
  EXPECT_TRUE(first->IsCssStyleInvisible());
  EXPECT_FALSE(first->IsTextSizeTiny());
  EXPECT_EQ(0.05f, first->GetColorDifference());
  EXPECT_TRUE(first->IsTagHidden());
  EXPECT_STREQ("white on white", first->GetText());
  const IInvisibleTextReader* second = reader().GetInvisibleTextReader(1);
  EXPECT_FALSE(second->IsCssStyleInvisible());
  EXPECT_TRUE(second->IsTextSizeTiny());
  EXPECT_EQ(3.4028235e38f, second->GetColorDifference());
  EXPECT_FALSE(second->IsTagHidden());
  const IInvisibleTextReader* third = reader().GetInvisibleTextReader(2);
  EXPECT_FALSE(third->IsCssStyleInvisible() || third->IsTextSizeTiny() || third->IsTagHidden());
  HtmlInvisibleTextIterator it = reader().GetInvisibleTextIterator();
  int n = 0;
  while (it.GetNext() != nullptr) ++n;
  EXPECT_EQ(3, n);
}

TEST_F(HtmlFeaturesTest, TextsAreCopies) {
  char name[] = "div";
  char value[] = "hidden";
  writer().AddTag(name, false)->AddAttribute("style", value);
  name[0] = 'X';
  value[0] = 'X';
  EXPECT_STREQ("div", reader().GetTag(0)->GetName());
  EXPECT_STREQ("hidden", reader().GetTag(0)->GetTagAttribute(0)->GetValue());
}

// The slot as the filtration library fills it: the features made through the factory in the
// slot with its argument, owned by the caller afterwards through the slot's allocator.
TEST_F(HtmlFeaturesTest, FeaturesSlotRoundTrip) {
  cf_html_features_slot slot{factory_.object, allocator_.record(), nullptr, allocator_.record()};
  Held<IHtmlFeatures> made = slot.factory->CreateHtmlFeatures(slot.argument);
  ASSERT_NE(nullptr, made.object);
  slot.features = made.object;
  slot.features->AddTag("p", false);
  const IHtmlFeaturesReader* r = slot.features;
  EXPECT_EQ(1u, r->GetTagsCount());
  ZAQDelete(slot.allocator, slot.features);
}

TEST(HtmlFeaturesAllocation, FailuresGiveNullObjectsOrBadAllocationAndLeakNothing) {
  FailingAllocator allocator;
  allocator.FailNth(1);
  EXPECT_EQ(nullptr, CreateFormatFeaturesFactory(allocator).object);

  Held<IFormatFeaturesFactory> factory = CreateFormatFeaturesFactory(allocator);
  ASSERT_NE(nullptr, factory.object);
  allocator.FailNth(1);
  EXPECT_EQ(nullptr, factory.object->CreateHtmlFeatures(allocator).object);
  allocator.FailNth(1);
  EXPECT_EQ(nullptr, factory.object->CreateDataUrlFeatures(allocator).object);

  Held<IHtmlFeatures> features = factory.object->CreateHtmlFeatures(allocator);
  ASSERT_NE(nullptr, features.object);
  const std::string long_text(100, 'x');  // beyond the strings' inline room
  for (int n = 1; n <= 4; ++n) {
    allocator.FailNth(n);
    try {
      features.object->AddTag("a", false)->AddAttribute("href", long_text.c_str());
    } catch (const std::bad_alloc& e) {
      EXPECT_STREQ("bad allocation", e.what());
    }
    allocator.FailNth(0);
  }
  allocator.FailNth(1);
  EXPECT_THROW(features.object->AddSpecialText(long_text.c_str(), 1), std::bad_alloc);
  allocator.FailNth(0);
  DestroyHeld(features);
  DestroyHeld(factory);
  EXPECT_EQ(0u, allocator.live_blocks());
}

TEST(DataUrlFeatures, AddAndRead) {
  TrackingAllocator allocator;
  LogCapture capture;
  {
    Held<IFormatFeaturesFactory> factory = CreateFormatFeaturesFactory(allocator.record());
    Held<IDataUrlFeatures> urls = factory.object->CreateDataUrlFeatures(allocator.record());
    ASSERT_NE(nullptr, urls.object);
    EXPECT_EQ(1, urls.object->AddDataUrl(nullptr));
    EXPECT_EQ(0u, urls.object->GetDataUrlsCount());
    auto record = std::allocate_shared<wuq::DataURL_Record>(
        StdAllocator<wuq::DataURL_Record>(allocator.record()), allocator.record());
    std::weak_ptr<wuq::DataURL_Record> watch = record;
    EXPECT_EQ(0, urls.object->AddDataUrl(record));
    record.reset();
    ASSERT_EQ(1u, urls.object->GetDataUrlsCount());
    EXPECT_NE(nullptr, urls.object->GetDataUrl(0));
    EXPECT_EQ(nullptr, urls.object->GetDataUrl(1));
    DestroyHeld(urls);
    EXPECT_TRUE(watch.expired());  // the last pointer went with the features object
    DestroyHeld(factory);
  }
  EXPECT_EQ(0u, allocator.live());
}

TEST(DataUrlFeatures, FailedAppendIsCodeThreeAndLogged) {
  FailingAllocator allocator;
  LogCapture capture;
  Held<IFormatFeaturesFactory> factory = CreateFormatFeaturesFactory(allocator);
  Held<IDataUrlFeatures> urls = factory.object->CreateDataUrlFeatures(allocator);
  auto record = std::make_shared<wuq::DataURL_Record>(allocator.record());
  allocator.FailNth(1);
  EXPECT_EQ(3, urls.object->AddDataUrl(record));
  EXPECT_EQ(0u, urls.object->GetDataUrlsCount());
  bool logged = false;
  for (const auto& line : capture.lines()) {
    logged |= line.text == u"Features::DataUrlFeatures::AddDataUrl. Std exception caught:bad allocation";
  }
  EXPECT_TRUE(logged);
  DestroyHeld(urls);
  DestroyHeld(factory);
}

}  // namespace
