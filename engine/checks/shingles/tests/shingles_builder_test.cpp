// The shingles builder over real messages (Python's e-mail test messages, SpamAssassin's
// samples) and made-up ones, through the real parser, content interpreter and code-page
// plug-in.
#include "engine/checks/shingles/shingles_builder.h"

#include <gtest/gtest.h>

#include "engine/checks/shingles/tests/message_fixture.h"

namespace {

using shingles_test::Multipart;
using shingles_test::ReadMessage;
using shingles_test::Words;

class ShinglesBuilderTest : public shingles_test::MessageFixture {
 protected:
  std::unique_ptr<KWYShinglesBuilder> Build(const std::string& message, uint64_t threshold,
                                            const ZAQAllocator* allocator = nullptr) {
    Parse(message);
    auto builder = std::make_unique<KWYShinglesBuilder>(
        allocator != nullptr ? allocator : allocator_.record(), context_.get());
    builder->SetContentInterpreter(interpreter_.get());
    EXPECT_EQ(0, builder->MakeShinglesFromMIME(0, threshold));
    return builder;
  }
  // The decoded body of an item's part.
  static std::string Body(const KWY2_shingles& item) {
    uint64_t length = 0;
    const auto* body = reinterpret_cast<const char*>(item.entity->get_original_body(&length));
    return body != nullptr ? std::string(body, length) : std::string();
  }
};

uint32_t Xor(const shingles& set) {
  uint32_t x = 0;
  for (int i = 0; i < set.num; ++i) x ^= set.sarr[i].hv;
  return x;
}

TEST_F(ShinglesBuilderTest, OneItemPerQualifyingTextPartOfRealMessages) {
  const struct {
    const char* message;
    uint64_t items;
    const char* visible_text;  // a piece of the main part's body
    const char* why;
  } cases[] = {
      {"msg_01.txt", 1, "Hi,", "a lone text/plain body"},
      {"msg_07.txt", 1, "dingus fish", "the GIF attachment is no text"},
      {"msg_21.txt", 2, "One", "preamble and epilogue are left out"},
      {"msg_04.txt", 2, nullptr, "two text parts"},
      {"/usr/share/doc/spamassassin/examples/sample-nonspam.txt", 1, "", "one plain text"},
      {"/usr/share/doc/spamassassin/examples/sample-spam.txt", 1, "", "one plain text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.message) + ": " + c.why);
    auto builder = Build(ReadMessage(c.message), 0);
    ASSERT_EQ(c.items, builder->count());
    int visible = 0;
    for (uint64_t i = 0; i < builder->count(); ++i) {
      const KWY2_shingles& item = builder->items()[i];
      EXPECT_GT(item.sh.num, 0);
      EXPECT_LE(item.sh.num, 100);
      EXPECT_EQ(Xor(item.sh), item.sh.cks);
      EXPECT_EQ(nullptr, item.shs.sarr);  // threshold 0: long shingles only
      EXPECT_EQ(0, item.shs.num);
      EXPECT_EQ(nullptr, item.reply);
      if (item.visible == 1) {
        ++visible;
        EXPECT_EQ(interpreter_->get_main_text_entity(), item.entity);
        if (c.visible_text != nullptr) {
          EXPECT_NE(std::string::npos, Body(item).find(c.visible_text));
        }
      } else {
        EXPECT_EQ(0, item.visible);
      }
    }
    EXPECT_EQ(1, visible);
    EXPECT_EQ(3, builder->level());  // the kernel's level for version 0
  }
}

TEST_F(ShinglesBuilderTest, ThresholdChoosesLongAndShortSets) {
  const std::string message = ReadMessage("/usr/share/doc/spamassassin/examples/sample-nonspam.txt");
  auto long_only = Build(message, 0);
  ASSERT_EQ(1u, long_only->count());
  const int long_count = long_only->items()[0].sh.num;
  ASSERT_GT(long_count, 0);

  const struct {
    uint64_t threshold;
    int long_num;
    bool short_set;
    int short_max;
  } cases[] = {
      {0, long_count, false, 0},
      {1, long_count, false, 0},  // enough long ones
      {static_cast<uint64_t>(long_count), long_count, false, 0},
      {static_cast<uint64_t>(long_count) + 1, long_count, true, 100 - long_count},
      {kShortShinglesOnly, 0, true, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold);
    auto builder = Build(message, c.threshold);
    ASSERT_EQ(1u, builder->count());
    const KWY2_shingles& item = builder->items()[0];
    EXPECT_EQ(c.long_num, item.sh.num);
    if (c.short_set) {
      EXPECT_EQ(2, item.shs.type);
      EXPECT_EQ(c.short_max, item.shs.num_max);
      EXPECT_GT(item.shs.num, 0);
      EXPECT_LE(item.shs.num, c.short_max);
      EXPECT_EQ(Xor(item.shs), item.shs.cks);
    } else {
      EXPECT_EQ(0, item.shs.num);
      EXPECT_EQ(nullptr, item.shs.sarr);
    }
    EXPECT_EQ(Xor(item.sh), item.sh.cks);
  }
}

TEST_F(ShinglesBuilderTest, PartsThatGiveNoItem) {
  const std::string png = "Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                          "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  const struct {
    std::string message;
    uint64_t items;
    const char* why;
  } cases[] = {
      {"From: a@example.org\r\nMIME-Version: 1.0\r\n" + png + "\r\n", 0, "an image-only message"},
      {Multipart({png}), 0, "a multipart with one image"},
      {Multipart({"Content-Type: text/plain\r\n\r\n" + Words(40)}, Words(40, 7)), 1,
       "the epilogue's text is left out"},
      {Multipart({"Content-Type: text/plain\r\n\r\n   \r\n", png}), 0, "a blank text"},
      {Multipart({"Content-Type: application/octet-stream\r\n\r\n" + Words(30)}), 0,
       "an application part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto builder = Build(c.message, 0);
    EXPECT_EQ(c.items, builder->count());
    for (uint64_t i = 0; i < builder->count(); ++i) {
      auto* entity = static_cast<ContentEntity*>(builder->items()[i].entity);
      ASSERT_NE(nullptr, entity);
      EXPECT_EQ(0u, entity->get_kind_flags() & (kEntityPreamble | kEntityEpilogue));
    }
  }
}

TEST_F(ShinglesBuilderTest, TwelvePartsGrowTheArrayByFives) {
  std::vector<std::string> parts;
  for (int i = 0; i < 12; ++i) parts.push_back("Content-Type: text/plain\r\n\r\n" + Words(30, i));
  auto builder = Build(Multipart(parts), 0);
  EXPECT_EQ(12u, builder->count());
  EXPECT_EQ(15u, builder->capacity());
  // The grown items past the count are zero.
  for (uint64_t i = builder->count(); i < builder->capacity(); ++i) {
    EXPECT_EQ(nullptr, builder->items()[i].entity);
    EXPECT_EQ(0, builder->items()[i].sh.num);
  }
}

TEST_F(ShinglesBuilderTest, WithoutInterpreterTheBuildFailsWith22) {
  KWYShinglesBuilder builder(allocator_.record(), context_.get());
  EXPECT_EQ(22, builder.MakeShinglesFromMIME(0, 0));
  EXPECT_EQ(0u, builder.count());
}

TEST_F(ShinglesBuilderTest, EachAllocationFailingInTurnLeaksNothing) {
  std::vector<std::string> parts;
  for (int i = 0; i < 7; ++i) parts.push_back("Content-Type: text/plain\r\n\r\n" + Words(60, i));
  const std::string message = Multipart(parts);
  // Counts the builder's allocations (its own and the kernel's) and hands them on.
  struct Counting {
    TrackingAllocator inner;
    int calls = 0;
    ZAQAllocator record{&Alloc, &Realloc, &Free, this};
    static void* Alloc(void* c, size_t n) {
      auto* self = static_cast<Counting*>(c);
      ++self->calls;
      return self->inner.record()->alloc(self->inner.record()->ctx, n);
    }
    static void* Realloc(void* c, void* p, size_t n) {
      auto* self = static_cast<Counting*>(c);
      ++self->calls;
      return self->inner.record()->realloc(self->inner.record()->ctx, p, n);
    }
    static void Free(void* c, void* p) {
      auto* self = static_cast<Counting*>(c);
      self->inner.record()->free(self->inner.record()->ctx, p);
    }
  };
  int total = 0;
  {
    Counting counting;
    auto builder = Build(message, 50, &counting.record);
    ASSERT_EQ(7u, builder->count());
    total = counting.calls;
  }
  ASSERT_GT(total, 7);
  for (int failing = 0; failing < total; ++failing) {
    SCOPED_TRACE(failing);
    Counting counting;
    counting.inner.FailAfter(failing);
    {
      auto builder = Build(message, 50, &counting.record);
      // A part whose shingles could not be made is skipped whole; the others are kept.
      EXPECT_LE(builder->count(), 7u);
      EXPECT_GE(builder->count(), 6u);
      for (uint64_t i = 0; i < builder->count(); ++i) {
        const KWY2_shingles& item = builder->items()[i];
        EXPECT_GT(item.sh.num + item.shs.num, 0);
        EXPECT_EQ(Xor(item.sh), item.sh.cks);
      }
    }
    EXPECT_EQ(0u, counting.inner.live());
  }
}

}  // namespace
