// Each operation that allocates runs with its Nth request failing, for N = 1, 2, ... until a
// run sees no failure: every run must end in success or the one expected failure, and give
// every block back.
#include <gtest/gtest.h>

#include <string>

#include "engine/mime/data_url.h"
#include "engine/mime/decoded_words.h"
#include "engine/mime/structured_fields.h"
#include "engine/mime/url_finder.h"
#include "failing_allocator.h"
#include "foundation/core/errors.h"
#include "log_capture.h"

namespace {

// The run must create and destroy all it takes from the heap, because live blocks are counted as
// soon as it returns. The failure count only grows, so comparing it with its value before the run
// tells whether request n was reached; a run with fewer than n requests ends the loop.
template <typename Run>
void ForEachFailure(FailingAllocator& heap, Run run) {
  for (uint64_t n = 1; n < 1000; ++n) {
    heap.FailNth(n);
    const uint64_t before = heap.failures();
    run();
    const bool failed = heap.failures() != before;
    heap.Disarm();
    ASSERT_EQ(0u, heap.live_blocks()) << "leak with request " << n << " failing";
    ASSERT_EQ(0u, heap.foreign_frees());
    if (!failed) return;
  }
  // Reached after 999 failing runs, which stops an operation that keeps allocating from looping
  // forever.
  FAIL() << "never ran without a failure";
}

TEST(AllocationFaults, UrlFinderBuildThrowsNoMemoryOrWorks) {
  FailingAllocator heap;
  std::string text;
  for (int i = 0; i < 40; ++i) text += "http://h" + std::to_string(i) + " ";
  LogCapture capture(ZAQ_LOG_QUIET);
  ForEachFailure(heap, [&] {
    try {
      // The finder lives inside the try block, so both a throwing constructor and a normal exit
      // release its memory before the count.
      UrlFinder finder(heap, 0);
      finder.Find(text.data(), text.size());
      // Spans past the 32 inline ones need the heap; a failure loses them, never more.
      EXPECT_GE(finder.spans().size(), 32u);
      EXPECT_LE(finder.spans().size(), 40u);
    } catch (const ZAQErrorException& e) {
      EXPECT_EQ(ZAQ_ERROR_NO_MEMORY, e.code());
    }
  });
}

// Losing the decoded form must not lose the parameter: the reader gets either the encoded text or
// the decoded name, where "=C3=A9" has become the two bytes C3 A9.
TEST(AllocationFaults, StructuredFieldKeepsRawValuesWhenDecodingFails) {
  FailingAllocator heap;
  ForEachFailure(heap, [&] {
    MimeContentDisposition cd(heap);
    cd.parse("attachment; filename=\"=?utf-8?q?r=C3=A9sum=C3=A9.pdf?=\"; size=3", -1);
    EXPECT_EQ(MIME_DISPOSITION_ATTACHMENT, cd.code);
    const char* raw = cd.get_param("filename");
    if (raw == nullptr) return;  // the parameter list could not grow
    EXPECT_STREQ("=?utf-8?q?r=C3=A9sum=C3=A9.pdf?=", raw);
    int length = 0;
    const unsigned char* value = cd.get_param_decoded(&length, "filename", nullptr);
    // Built with the length because a decoded value is not NUL-terminated.
    const std::string decoded(reinterpret_cast<const char*>(value), static_cast<size_t>(length));
    EXPECT_TRUE(decoded == raw || decoded == "r\xc3\xa9sum\xc3\xa9.pdf") << decoded;
  });
}

TEST(AllocationFaults, EncodedWordsGiveAnEntryOrNone) {
  FailingAllocator heap;
  std::string value;
  for (int i = 0; i < 50; ++i) value += "=?utf-8?b?QUJD?= plain" + std::to_string(i) + " ";
  ForEachFailure(heap, [&] {
    DecodedWordsStore store(heap);
    DecodeWorkspace ws;
    const int entry = decode_encoded_words(&ws, &store, value.c_str());
    // Zero means that a request failed and no entry was made.
    if (entry == 0) return;
    EXPECT_EQ(1, entry);
    // One word for each of the 50 rounds; the plain text between them adds none.
    EXPECT_EQ(50, DecodedWordsStore::EntryWordCount(store.entry(entry)));
  });
}

TEST(AllocationFaults, DataUrlGivesARecordOrNothing) {
  FailingAllocator heap;
  LogCapture capture(ZAQ_LOG_QUIET);
  const std::string url = "data:text/plain;charset=" + std::string(40, 'c') + ";base64," + std::string(80, 'Q');
  ForEachFailure(heap, [&] {
    wuq::DataURL_Parser parser(heap);
    // Declared after the parser, so the record is released first, and both are gone before the
    // blocks are counted.
    const wuq::DataURL_RecordPtr r = parser.Parse(url.data(), url.data() + url.size());
    if (!r) return;
    EXPECT_TRUE(r->base64);
    ASSERT_EQ(1u, r->params.size());
  });
}

}  // namespace
