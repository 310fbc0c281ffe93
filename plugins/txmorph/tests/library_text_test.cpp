// Detection, normalisation and spoof checks as the engine reaches them: through the slots of
// the interface of the loaded library.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "foundation/tests/tracking_allocator.h"
#include "host/loader/loader_context.h"
#include "zaq/txmorph.h"
#include "zaq/txmorph_text.h"

namespace {

// Binary mode keeps the bytes of legacy charsets and UTF-16 unchanged on platforms that translate
// line ends. A missing file records a failure and yields an empty string, so the test goes on.
std::string ReadData(const std::string& name) {
  std::ifstream in(std::string(TXMORPH_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// txm_ is borrowed from context_ and is valid only as long as it. context_ is declared after the
// allocators and so is destroyed before them.
class TxMorphTextSlotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::LoaderContextSettings settings;
    settings.libraries.push_back({kLibraryIdTxMorph, ZAQToUtf16(TXMORPH_LIBRARY_PATH)});
    context_.reset(host::MakeLoaderContext(allocator_.record(), settings));
    // A fatal failure in SetUp keeps the test body from running, so the tests use txm_ without
    // checking it.
    ASSERT_NE(nullptr, context_.get());
    ASSERT_TRUE(context_.Load(kLibraryIdTxMorph));
    txm_ = FindInterfaceAs<txmorph_interface>(context_.get(), kInterfaceIdTxMorph);
    ASSERT_NE(nullptr, txm_);
  }

  // The shingle builder's way: a zeroed record, its allocator, no charset.
  std::string Words(const std::string& text, const char* charset, int* count) {
    normalized_text r;
    std::memset(&r, 0, sizeof(r));
    *count = txm_->text_normalize(words_allocator_.record(), text.data(),
                                  static_cast<int>(text.size()), charset, &r);
    // ntxt stays null when there are no words, and a std::string must not be built from null.
    std::string words = r.ntxt != nullptr ? std::string(r.ntxt, r.len) : "";
    ZAQFree(words_allocator_.record(), r.ntxt);
    ZAQFree(words_allocator_.record(), r.utxt);
    ZAQFree(words_allocator_.record(), r.chunks_pool);
    // Words has its own allocator because allocator_ still holds the blocks of the live context,
    // where a count of zero could not be expected.
    EXPECT_EQ(0u, words_allocator_.live());
    return words;
  }

  TrackingAllocator allocator_;
  TrackingAllocator words_allocator_;
  host::LoaderContextOwner context_;
  txmorph_interface* txm_ = nullptr;
};

TEST_F(TxMorphTextSlotsTest, NormalizeThroughSlot30) {
  int count = 0;
  EXPECT_EQ("hello world ", Words("Hello, World", nullptr, &count));
  EXPECT_EQ(2, count);
  // The three numbers join into one word, and Latin "AP" inside a Cyrillic word becomes the
  // Cyrillic lookalikes, which makes two words in all.
  EXPECT_EQ("12345678 \xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C ",
            Words("12 345 678 \xD0\xBF" "AP" "\xD0\xBE\xD0\xBB\xD1\x8C", nullptr, &count));
  EXPECT_EQ(2, count);
  const std::string utf8 = Words(ReadData("cyrillic/proverbs.utf-8"), nullptr, &count);
  EXPECT_GT(count, 100);
  // The same prose in another charset must give the same words once decoded.
  EXPECT_EQ(utf8, Words(ReadData("cyrillic/proverbs.ibm866"), "ibm866", &count));
  // An unknown charset leaves the zeroed record as it was, hence no words and a count of 0.
  EXPECT_EQ("", Words("hello", "no-such-charset", &count));
  EXPECT_EQ(0, count);
}

TEST_F(TxMorphTextSlotsTest, DetectionThroughConvert) {
  const struct {
    const char* file;
    txmorph_charset_id id;
    // Bytes put before the file's content. Only the UTF-16 row has them: FF FE, the little-endian
    // byte order mark.
    const char* mark = "";
  } cases[] = {
      {"cyrillic/proverbs.koi8-r", 13},     {"cyrillic/proverbs.windows-1251", 4},
      {"cyrillic/proverbs.ibm866", 12},     {"cyrillic/proverbs.x-mac-cyrillic", 11},
      {"cyrillic/proverbs.iso-8859-5", 16}, {"french.windows-1252", 0},
      {"russian.utf-16le", 102, "\xFF\xFE"},
  };
  for (const auto& c : cases) {
    const std::string text = c.mark + ReadData(c.file);
    // Starts at -1, so the expected id 0 of the French row cannot pass unless convert wrote it.
    txmorph_charset_id found = -1;
    txmorph_convert_request r;
    txm_->init_request(&r);
    r.flags = TXM_DETECT_ONLY;
    r.src = text.data();
    r.src_len = text.size();
    r.src_charset_id_out = &found;
    txm_->convert(&r);
    EXPECT_EQ(0u, r.error) << c.file;
    EXPECT_EQ(c.id, found) << c.file;
    // The row with id 0 expects no flag; each other row expects exactly TXM_RESULT_DETECTED.
    EXPECT_EQ(c.id != 0 ? TXM_RESULT_DETECTED : 0u, r.result_flags) << c.file;
    txm_->free_request(&r);
  }
}

TEST_F(TxMorphTextSlotsTest, SpoofCheckThroughSlots31To33) {
  zaq_spoof_check_job_t job;
  // The pattern makes the two values checked after spoof_check_init come from that call.
  std::memset(&job, 0x5A, sizeof(job));
  txm_->spoof_check_init(&job);
  EXPECT_EQ(0xFFFF, job.checks);
  EXPECT_EQ(0x30000000, job.restriction_level);
  job.text = "paypal";
  // A length of -1 goes with a terminated string. It stays set for the second text, which has a
  // different length.
  job.text_len = -1;
  txm_->spoof_check(&job);
  EXPECT_EQ(0, job.result);
  EXPECT_LE(job.status, 0);
  // The second letter is Cyrillic U+0430 among Latin ones. The job is used again without a new
  // init.
  job.text = "p\xD0\xB0ypal.com";
  txm_->spoof_check(&job);
  EXPECT_NE(0, job.result);
  EXPECT_LE(job.status, 0);
  txm_->spoof_check_free(&job);
  zaq_spoof_check_job_t zero;
  std::memset(&zero, 0, sizeof(zero));
  // memcmp covers the whole record, so spoof_check_free must clear the input fields too, the text
  // pointer among them.
  EXPECT_EQ(0, std::memcmp(&zero, &job, sizeof(job)));
}

}  // namespace
