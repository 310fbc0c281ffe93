/*
 * Checks how DataURL_Parser turns the bytes between two pointers into a record, or into an empty
 * result with a log line that tells why. The small helpers flatten a record into strings so that
 * whole values can be compared. Log lines are gathered by a LogCapture while it is in scope, so
 * where it is declared decides which calls a test observes. Media types, parameters, spans, reuse
 * of one parser and a heap that refuses memory are each covered by a test of their own.
 */
#include "engine/mime/data_url.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/mime/mime_keywords.h"
#include "foundation/platform/utf.h"
#include "log_capture.h"

namespace {

using wuq::DataURL_Parser;
using wuq::DataURL_RecordPtr;

// Several callers pass a temporary string and read the record afterwards, so a record must not
// point into the URL text.
DataURL_RecordPtr Parse(DataURL_Parser& p, const std::string& url) {
  return p.Parse(url.data(), url.data() + url.size());
}

// Goes through get_data, so base64 is decoded here; the data member used in PayloadEndsAtTheSpan
// is read directly.
std::string Payload(const DataURL_RecordPtr& r) {
  const auto data = r->get_data();
  return std::string(data.begin(), data.end());
}

std::vector<std::string> Params(const DataURL_RecordPtr& r) {
  std::vector<std::string> out;
  for (const auto& p : r->params) out.emplace_back(p.data(), p.size());
  return out;
}

// The log lines at or above the level, as UTF-8.
std::vector<std::string> Lines(LogCapture& capture, uint32_t level) {
  std::vector<std::string> out;
  for (const CapturedLine& l : capture.lines()) {
    // Only lines of exactly this level are kept. A test that must rule out others also counts
    // capture.lines().
    if (l.level == level) out.push_back(ZAQToUtf8(l.text));
  }
  return out;
}

// Covers the default type for an empty one, line breaks inside base64, and escapes such as "%2C"
// that come back unchanged. The 12 base64 characters of the PNG case, one of them padding, give 8
// bytes.
TEST(DataUrl, ValidUrls) {
  struct Case {
    const char* url;
    const char* media_type;
    bool base64;
    std::vector<std::string> params;
    // Compared as a C string, so a payload in this table must not contain a NUL.
    const char* payload;  // what get_data returns
  } cases[] = {
      {"data:,Hello%2C%20World", "text/plain", false, {}, "Hello%2C%20World"},
      {"data:image/png;base64,iVBORw0KGgo=", "image/png", true, {}, "\x89PNG\r\n\x1a\n"},
      {"data:text/plain;charset=UTF-8;base64,SGk=", "text/plain", true, {"charset=UTF-8"}, "Hi"},
      {"data:text/html;charset=utf-8;x=1,<b>", "text/html", false, {"charset=utf-8", "x=1"}, "<b>"},
      {"data:;base64,QUJD", "text/plain", true, {}, "ABC"},
      {"data:image/gif,", "image/gif", false, {}, ""},
      {"data:application/x-pkcs12,\x01\x02", "application/x-pkcs12", false, {}, "\x01\x02"},
      {"data:video/3gpp,v", "video/3gpp", false, {}, "v"},
      {"data:image/png;base64,iVBO\r\nRw0K\r\nGgo=", "image/png", true, {}, "\x89PNG\r\n\x1a\n"},
  };
  DataURL_Parser parser(nullptr);
  for (const Case& c : cases) {
    LogCapture capture(ZAQ_LOG_ERROR);  // get_data's warning is checked below
    const DataURL_RecordPtr r = Parse(parser, c.url);
    ASSERT_TRUE(r) << c.url;
    EXPECT_EQ(c.media_type, std::string(r->media_type.c_str())) << c.url;
    EXPECT_EQ(c.base64, r->base64) << c.url;
    EXPECT_EQ(c.params, Params(r)) << c.url;
    EXPECT_EQ(c.payload, Payload(r)) << c.url;
  }
}

// An accepted media type need not have a known subtype code: "image/svg+xml" parses, yet its
// subtype is unknown. An absent type reports the codes of text/plain.
TEST(DataUrl, TypeCodes) {
  DataURL_Parser parser(nullptr);
  const DataURL_RecordPtr png = Parse(parser, "data:image/png;base64,AA==");
  EXPECT_EQ(MIME_TYPE_IMAGE, png->get_type());
  EXPECT_EQ(MIME_SUBTYPE_PNG, png->get_subtype());
  const DataURL_RecordPtr svg = Parse(parser, "data:image/svg+xml,<svg/>");
  EXPECT_EQ(MIME_TYPE_IMAGE, svg->get_type());
  EXPECT_EQ(MIME_CODE_UNKNOWN, svg->get_subtype());
  const DataURL_RecordPtr plain = Parse(parser, "data:,x");
  EXPECT_EQ(MIME_TYPE_TEXT, plain->get_type());
  EXPECT_EQ(MIME_SUBTYPE_PLAIN, plain->get_subtype());
}

// The prefix must be in lower case, and parameters need an explicit type: "data:;charset=utf-8,x"
// fails although "data:;base64,QUJD" is accepted. A second "=" has its own message, while a
// missing name or value ends as a missing data block.
TEST(DataUrl, ErrorCases) {
  struct Case {
    std::string url;
    uint32_t level;
    const char* message;
  } cases[] = {
      {"data:image/webp;base64,AAAA", ZAQ_LOG_WARNING, "Missing data block"},
      {"data:text/plain;charset=a=b,x", ZAQ_LOG_ERROR, "Unexpected multiple assigns in parameter"},
      {"data:text/plain;charset,x", ZAQ_LOG_WARNING, "Missing data block"},
      {"data:text/plain;=v,x", ZAQ_LOG_WARNING, "Missing data block"},
      {"data:text/plain;n=,x", ZAQ_LOG_WARNING, "Missing data block"},
      {"data:;charset=utf-8,x", ZAQ_LOG_ERROR, "Invalid parameter"},
      {"data:text/plain;base64x,x", ZAQ_LOG_WARNING, "Missing data block"},
      {"data:text/plain", ZAQ_LOG_WARNING, "Missing data block"},
      {"data:image/png", ZAQ_LOG_WARNING, "Missing data block"},
      {"Data:,x", ZAQ_LOG_ERROR, "Expecting data:"},
      {"dat", ZAQ_LOG_ERROR, "Expecting data:"},
  };
  DataURL_Parser parser(nullptr);
  for (const Case& c : cases) {
    LogCapture capture(ZAQ_LOG_WARNING);
    EXPECT_FALSE(Parse(parser, c.url)) << c.url;
    const std::vector<std::string> lines = Lines(capture, c.level);
    // The total is checked as well as the level, so a failure must log one line and nothing beside
    // it.
    ASSERT_EQ(1u, capture.lines().size()) << c.url;
    ASSERT_EQ(1u, lines.size()) << c.url;
    EXPECT_EQ(std::string("wuq::DataURL_Parser::Parse: ParseError exception caught: ") + c.message, lines[0])
        << c.url;
  }
}

TEST(DataUrl, InvalidArgumentsAreCaught) {
  DataURL_Parser parser(nullptr);
  const char text[] = "data:,x";
  LogCapture capture(ZAQ_LOG_WARNING);
  // The text has 7 characters, so the end pointer is a proper one and only the null start is at
  // fault.
  EXPECT_FALSE(parser.Parse(nullptr, text + 7));
  EXPECT_FALSE(parser.Parse(text, nullptr));
  EXPECT_FALSE(parser.Parse(text, text));
  const auto lines = Lines(capture, ZAQ_LOG_ERROR);
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("wuq::DataURL_Parser::Parse: Exception caught: Invalid arguments ", lines[0]);
}

TEST(DataUrl, PayloadEndsAtTheSpan) {
  DataURL_Parser parser(nullptr);
  const std::string text = "data:text/plain,abc\" rest of the page";
  // "data:text/plain," takes 16 characters and "abc" 3 more, so the span ends just before the
  // quote.
  const DataURL_RecordPtr r = parser.Parse(text.data(), text.data() + 19);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string("abc"), std::string(r->data.begin(), r->data.end()));
  // A media type that is the whole span has no byte after it to check.
  const std::string cut = "data:text/plain,";
  LogCapture capture(ZAQ_LOG_WARNING);
  // With 15 bytes the span stops after "plain"; the comma exists in the string but lies outside,
  // so it must not count.
  EXPECT_FALSE(parser.Parse(cut.data(), cut.data() + 15));
}

// The first record is read again after a second parse and after the parser is gone, so it can
// share no state with either.
TEST(DataUrl, ParserIsReusableAndRecordsOutliveIt) {
  DataURL_RecordPtr kept;
  {
    DataURL_Parser parser(nullptr);
    kept = Parse(parser, "data:text/css;charset=x,a{}");
    const DataURL_RecordPtr second = Parse(parser, "data:;base64,QQ==");
    ASSERT_TRUE(second);
    EXPECT_TRUE(Params(second).empty()) << "each Parse starts afresh";
    EXPECT_TRUE(second->base64);
  }
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::vector<std::string>{"charset=x"}, Params(kept));
  EXPECT_FALSE(kept->base64);
}

TEST(DataUrl, NonBase64DataIsReturnedAsWrittenWithAWarning) {
  DataURL_Parser parser(nullptr);
  const DataURL_RecordPtr r = Parse(parser, "data:text/plain,a%20b");
  // Opened after the parse, so the single line expected below can only come from get_data.
  LogCapture capture(ZAQ_LOG_WARNING);
  EXPECT_EQ("a%20b", Payload(r));
  const auto lines = Lines(capture, ZAQ_LOG_WARNING);
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("wuq::DataURL_Record::get_data: Data isn't decoded because Hex is not supported yet.", lines[0]);
}

TEST(DataUrl, DebugLinesOfTheLifecycle) {
  LogCapture capture(ZAQ_LOG_DEBUG);
  {
    DataURL_Parser parser(nullptr);
    // The returned record is dropped at the end of this statement, which is why its d-tor line
    // comes before that of the parser.
    Parse(parser, "data:,z");
  }
  const std::vector<std::string> expected = {
      "DataURL_Parser c-tor()",
      "isTypeSubtype: type didn't recognized, will use default: text/plain",
      "DataURL_Record c-tor()",
      "DataURL_Record d-tor()",
      "DataURL_Parser d-tor()",
  };
  EXPECT_EQ(expected, Lines(capture, ZAQ_LOG_DEBUG));
}

// The prefix alone is not enough: the 5 bytes of "data:" are refused and one more byte makes a
// match. Null pointers give false.
TEST(DataUrl, FindDataUrl) {
  DataURL_Parser parser(nullptr);
  const std::string exact = "data:";
  const std::string longer = "data:,";
  const std::string capitals = "DATA:,x";
  EXPECT_FALSE(parser.FindDataUrl(exact.data(), exact.data() + exact.size()));
  EXPECT_TRUE(parser.FindDataUrl(longer.data(), longer.data() + longer.size()));
  EXPECT_FALSE(parser.FindDataUrl(capitals.data(), capitals.data() + capitals.size()));
  EXPECT_FALSE(parser.FindDataUrl(nullptr, longer.data()));
  EXPECT_FALSE(parser.FindDataUrl(longer.data(), nullptr));
}

// The fixed count makes any change to the table show up here. Comparing the full name also catches
// a type that was matched only in part.
TEST(DataUrl, MediaTypeTable) {
  EXPECT_EQ(102u, DataURL_Parser::kMediaTypeCount);
  DataURL_Parser parser(nullptr);
  for (size_t i = 0; i < DataURL_Parser::kMediaTypeCount; ++i) {
    const std::string type = DataURL_Parser::kMediaTypes[i];
    const DataURL_RecordPtr r = Parse(parser, "data:" + type + ",x");
    ASSERT_TRUE(r) << type;
    EXPECT_EQ(type, std::string(r->media_type.c_str()));
  }
}

// An allocator record that refuses every allocation once armed.
struct RefusingHeap {
  bool refuse = false;
  static void* Alloc(void* ctx, size_t size) {
    // malloc(0) may return null, which would look like a refusal, so at least one byte is
    // requested.
    return static_cast<RefusingHeap*>(ctx)->refuse ? nullptr : std::malloc(size == 0 ? 1 : size);
  }
  static void* Realloc(void* ctx, void* block, size_t size) {
    // A refused call leaves the old block valid and still owned by the caller, as a failing
    // realloc does.
    return static_cast<RefusingHeap*>(ctx)->refuse ? nullptr : std::realloc(block, size);
  }
  // Works while refusing too, so blocks handed out earlier can still be returned.
  static void Free(void*, void* block) { std::free(block); }
  // Holds the address of this object as context, so a copied or moved heap would still act on the
  // old one.
  ZAQAllocator record{&Alloc, &Realloc, &Free, this};
};

TEST(DataUrl, NoMemoryGivesAnEmptyResult) {
  RefusingHeap heap;
  // Built before the heap is armed, so only Parse meets the refusals. The heap is declared first
  // and therefore outlives the parser.
  DataURL_Parser parser(&heap.record);
  heap.refuse = true;
  LogCapture capture(ZAQ_LOG_WARNING);
  // The payload is long enough that its copy needs the heap.
  EXPECT_FALSE(Parse(parser, "data:," + std::string(100, 'x')));
  heap.refuse = false;
  // The same parser must work again, so the failed call may not leave it in a broken state.
  EXPECT_TRUE(Parse(parser, "data:," + std::string(100, 'x')));
}

}  // namespace
