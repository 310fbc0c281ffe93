// Content entities over parsed MIME entities and over bytes, with the filtration stand-in
// registered so that held plug-in records are freed through it.
#include "engine/content/model/content_entity.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/mime/mime_entity.h"
#include "engine/mime/mime_parser.h"
#include "foundation/core/errors.h"
#include "foundation/tests/failing_allocator.h"
#include "foundation/tests/tracking_allocator.h"
#include "host/loader/loader_context.h"
#include "tests/doubles/filtration_double.h"

namespace {

class ContentEntityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.reset(host::MakeLoaderContext(allocator_.record(), host::LoaderContextSettings{}));
    ASSERT_TRUE(context_);
    filtration_ = doubles::RegisterFiltrationDouble(context_.get());
    ASSERT_NE(nullptr, filtration_);
  }
  // The parser and the context draw on allocator_, so both go before the live count is read.
  // Entities made inside a test body are gone by then.
  void TearDown() override {
    parser_.reset();
    context_.reset();
    EXPECT_EQ(0u, allocator_.live());
  }

  // The first entity of a parsed message that is not multipart.
  MimeEntity* Parse(const std::string& message) {
    // Kept in a member because the returned entity comes from it. A second Parse replaces the
    // parser, so an entity from the earlier message must not be read afterwards.
    parser_ = std::make_unique<MimeParser>(allocator_.record());
    EXPECT_EQ(1, parser_->put_data(reinterpret_cast<const unsigned char*>(message.data()),
                                   static_cast<int>(message.size()), 1));
    MimeEntity* e = parser_->get_root_entity();
    while (e != nullptr && e->get_first_child() != nullptr) e = e->get_first_child();
    return e;
  }

  // Takes a parsed entity through set-up in a fixed order: MIME entity, type codes, default type,
  // then file class. The content type is read without a null test, so m must have one even when
  // the message has no such field.
  std::unique_ptr<ContentEntity> Wrap(MimeEntity* m) {
    auto entity = std::make_unique<ContentEntity>(allocator_.record(), context_.get());
    entity->set_mime_entity(m);
    entity->set_codes(m->get_content_type()->type_code, m->get_content_type()->subtype_code);
    entity->apply_default_content_type();
    entity->compute_file_class();
    return entity;
  }

  TrackingAllocator allocator_;
  host::LoaderContextOwner context_;
  doubles::FiltrationDouble* filtration_ = nullptr;
  std::unique_ptr<MimeParser> parser_;
};

TEST_F(ContentEntityTest, AttachmentWithoutContentTypeIsPlainTextWithTheFileClass) {
  auto e = Wrap(Parse("Content-Disposition: attachment; filename=Report.PDF\r\n\r\n%PDF-1.4\r\n"));
  // The name decides the file class while the type codes stay plain text: the two are kept apart.
  EXPECT_EQ(2, *e->get_type_code());
  EXPECT_EQ(2, *e->get_subtype_code());
  EXPECT_EQ(kClassPdf, e->get_file_class());
  EXPECT_EQ(-1, e->get_parse_class());
}

TEST_F(ContentEntityTest, FileClassFromTheNameInEitherField) {
  // The text behind the last dot counts: "archive.tar.gz" is looked up as "gz". An empty
  // extension, a name without a dot and an extension outside the table all give 0.
  const struct {
    const char* header;
    int file_class;
  } cases[] = {
      {"Content-Type: application/octet-stream; name=archive.tar.gz", kClassArchive},
      {"Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
       "filename=\"page.XML\"",
       kClassHtml},
      {"Content-Type: application/octet-stream; name=\"trailing.\"", 0},
      {"Content-Type: application/octet-stream; name=README", 0},
      {"Content-Type: application/octet-stream; name=a.exe", 0},
      {"Content-Type: application/octet-stream; name=x.p7s", kClassPkcs7},
      // The disposition's name wins over the type's.
      {"Content-Type: application/octet-stream; name=a.doc\r\nContent-Disposition: "
       "attachment; filename=a.rtf",
       kClassRtf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto e = Wrap(Parse(std::string(c.header) + "\r\n\r\nbody\r\n"));
    EXPECT_EQ(c.file_class, e->get_file_class());
  }
}

TEST_F(ContentEntityTest, ExtensionTableIgnoresCaseAndNeedsTheWholeExtension) {
  EXPECT_EQ(kClassHtml, FileClassOfExtension("SHTML", 5));
  EXPECT_EQ(kClassArchive, FileClassOfExtension("Tgz", 3));
  EXPECT_EQ(kClassPowerPoint, FileClassOfExtension("ppt", 3));
  // A shortened "ht" and a lengthened "htmlx" both miss, so neither side may match as a mere
  // prefix of the other.
  EXPECT_EQ(0, FileClassOfExtension("ht", 2));
  EXPECT_EQ(0, FileClassOfExtension("htmlx", 5));
  EXPECT_EQ(0, FileClassOfExtension("", 0));
}

TEST_F(ContentEntityTest, AttachmentNeedsAFileNameAndIsMadeOnce) {
  auto e = Wrap(Parse("Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n"
                      "\r\nJVBERi0xLjQ=\r\n"));
  // This null answer must not be remembered, because the same call has to succeed once a name is
  // set.
  EXPECT_EQ(nullptr, e->get_attachment());
  ASSERT_EQ(0, e->set_file_name("r.pdf", 5));
  mime::Attachment* a = e->get_attachment();
  ASSERT_NE(nullptr, a);
  EXPECT_EQ("r.pdf", a->GetName());
  EXPECT_EQ("%PDF-1.4", std::string(static_cast<const char*>(a->GetData()), a->GetSize()));
  // The second call returns the same pointer, not a new attachment with equal contents.
  EXPECT_EQ(a, e->get_attachment());
  // A stand-alone entity has no attachment even with a name.
  ContentEntity bytes(allocator_.record(), context_.get());
  ASSERT_EQ(0, bytes.set_file_name("x.txt", 5));
  EXPECT_EQ(nullptr, bytes.get_attachment());
}

TEST_F(ContentEntityTest, PlainBodyOnlyForPlainText) {
  auto html = Wrap(Parse("Content-Type: text/html\r\n\r\n<p>hi</p>\r\n"));
  // Starts at 99 so that the zero below proves the length is written even when the result is null.
  uint64_t length = 99;
  EXPECT_EQ(nullptr, html->get_plain_body(&length));
  EXPECT_EQ(0u, length);
  auto plain = Wrap(Parse("Content-Type: text/plain\r\n\r\nhello\r\n"));
  const unsigned char* body = plain->get_plain_body(&length);
  ASSERT_NE(nullptr, body);
  EXPECT_EQ("hello", std::string(reinterpret_cast<const char*>(body), 5));
  ContentEntity bytes(allocator_.record(), context_.get());
  // With no data set, a stand-alone entity answers with a non-null pointer and length 0, unlike
  // the HTML part above.
  ASSERT_NE(nullptr, bytes.get_plain_body(&length));
  EXPECT_EQ(0u, length);
}

TEST_F(ContentEntityTest, TextSettersCopyWithATerminatingNul) {
  ContentEntity e(allocator_.record(), context_.get());
  std::string source("abc\0def", 7);
  ASSERT_EQ(0, e.set_raw_data(reinterpret_cast<const unsigned char*>(source.data()), 7));
  // Changing the source after the call shows that the entity holds its own copy.
  source[0] = 'X';
  uint64_t length = 0;
  const unsigned char* raw = e.get_original_body(&length);
  ASSERT_EQ(7u, length);
  EXPECT_EQ(std::string("abc\0def", 7), std::string(reinterpret_cast<const char*>(raw), 7));
  // One past the reported length of 7. The NUL at index 3 is data and does not end the text.
  EXPECT_EQ('\0', raw[7]);
  // An empty text that was set reads back as "", whereas a URL that does not exist is null with
  // length 0.
  ASSERT_EQ(0, e.set_subject("", 0));
  EXPECT_STREQ("", e.get_subject_text(&length));
  EXPECT_EQ(nullptr, e.get_url(0, &length));
  EXPECT_EQ(0u, length);
}

TEST(ContentEntityMemoryTest, NoPoolThrowsAndNoRoomGivesThree) {
  FailingAllocator allocator;
  allocator.FailNth(1);
  try {
    ContentEntity e(allocator.record(), nullptr);
    ADD_FAILURE() << "constructed without a pool";
  } catch (const ZAQErrorException& error) {
    EXPECT_EQ(3, error.code());
  }
  {
    ContentEntity e(allocator.record(), nullptr);
    // Armed after construction, so the failure falls on the setter. The text of 65,536 bytes is
    // large enough to need fresh memory.
    allocator.FailFrom(1);
    const std::string big(64 * 1024, 'x');
    EXPECT_EQ(3, e.set_body_text(big.data(), big.size()));
    uint64_t length = 1;
    EXPECT_EQ(nullptr, e.get_body_text(&length));
    EXPECT_EQ(0u, length);
    allocator.Disarm();
  }
  // Read after the inner scope, when the entity has given its memory back.
  EXPECT_EQ(0u, allocator.live_blocks());
}

TEST_F(ContentEntityTest, HeldPluginRecordsAreFreedThroughTheInterface) {
  int freed_terms = 0;
  filtration_->on_free_matched_terms = [&](cf_matched_terms*) { ++freed_terms; };
  // These lend two distinct addresses. The callback just counts and does not look behind the
  // pointer.
  static int terms_a, terms_b;
  {
    ContentEntity e(allocator_.record(), context_.get());
    EXPECT_EQ(filtration_, e.filtration());
    e.set_cf_result(doubles::FiltrationDouble::MakeResult(allocator_.record()));
    e.set_cf_result(doubles::FiltrationDouble::MakeResult(allocator_.record()));
    // Setting the second result frees the first. The destructor frees the second at the end of the
    // scope, which makes two.
    EXPECT_EQ(1, filtration_->Calls("FreeCheckResult"));
    e.set_matched_terms(reinterpret_cast<cf_matched_terms*>(&terms_a));
    e.set_matched_terms(reinterpret_cast<cf_matched_terms*>(&terms_b));
    EXPECT_EQ(1, freed_terms);
  }
  EXPECT_EQ(2, filtration_->Calls("FreeCheckResult"));
  EXPECT_EQ(2, freed_terms);
}

TEST(ContentEntityBytesTest, EightBitAndBlankTests) {
  // Past two blocks of thirty-two bytes and the tails after them.
  for (const unsigned char high : {0x80, 0xFF}) {
    // 70 is 2 * 32 + 6, so the high byte visits each place in both blocks and in the tail. The
    // filler 0x7F is the largest value without the top bit.
    for (size_t at = 0; at < 70; ++at) {
      std::string text(70, '\x7F');
      text[at] = static_cast<char>(high);
      EXPECT_TRUE(ContentEntity::has_8bit_bytes(
          reinterpret_cast<const unsigned char*>(text.data()), text.size()))
          << at;
      // With length at, the high byte lies just behind the range and must not count. At 0 the
      // range is empty.
      EXPECT_FALSE(ContentEntity::has_8bit_bytes(
          reinterpret_cast<const unsigned char*>(text.data()), at));
    }
  }
  const auto* blank = reinterpret_cast<const unsigned char*>(" \t\r\n\v\f");
  EXPECT_TRUE(ContentEntity::is_blank(blank, 6));
  EXPECT_TRUE(ContentEntity::is_blank(blank, 0));
  EXPECT_FALSE(ContentEntity::is_blank(reinterpret_cast<const unsigned char*>("  x "), 4));
}

}  // namespace
