// The header maps of the MIME entities, built from messages parsed by the MIME parser, with
// values converted through the real code-page plug-in.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/content/result_headers.h"
#include "engine/mime/mime_parser.h"
#include "foundation/charset/convert.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "foundation/tests/failing_allocator.h"
#include "foundation/tests/log_capture.h"
#include "host/loader/loader_context.h"

namespace {

constexpr const char* kPythonMessages = "/usr/lib/python3.11/test/test_email/data";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Lf2Crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Every entry of a walk, as {name, value}.
template <typename Step>
Pairs Walk(ZAQHeaders* headers, Step step) {
  headers->SetIteratorStart();
  Pairs out;
  const char* name = nullptr;
  const char* value = nullptr;
  while ((headers->*step)(&name, &value)) out.emplace_back(name, value);
  return out;
}
Pairs All(ZAQHeaders* h) { return Walk(h, &ZAQHeaders::GetHeaderFull); }
Pairs Added(ZAQHeaders* h) { return Walk(h, &ZAQHeaders::GetNewHeader); }

// All values of one name, in order.
std::vector<std::string> Values(ZAQHeaders* headers, const char* name, int32_t code_page = 0) {
  headers->SetIteratorStart();
  std::vector<std::string> out;
  while (const char* v = headers->GetHeaderValue(name, code_page)) out.emplace_back(v);
  return out;
}

bool Logged(LogCapture& log, const std::u16string& prefix) {
  for (const auto& line : log.lines())
    if (line.text.rfind(prefix, 0) == 0) return true;
  return false;
}

bool LoggedEnding(LogCapture& log, const std::u16string& suffix) {
  for (const auto& line : log.lines())
    if (line.text.size() >= suffix.size() &&
        line.text.compare(line.text.size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
  return false;
}

class ResultHeadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::LoaderContextSettings settings;
    settings.libraries.push_back({kLibraryIdTxMorph, ZAQToUtf16(TXMORPH_LIBRARY_PATH)});
    context_.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
    ASSERT_TRUE(context_.Load(kLibraryIdTxMorph));
  }

  // The parser uses the default allocator, so that failures hit the headers only.
  MimeEntity* Parse(const std::string& message) {
    parser_ = std::make_unique<MimeParser>(nullptr);
    parser_->put_data(reinterpret_cast<const unsigned char*>(message.data()),
                      static_cast<int>(message.size()), 1);
    return parser_->get_root_entity();
  }

  std::unique_ptr<ZAQFullHeaders> Build(const std::string& message) {
    auto full = std::make_unique<ZAQFullHeaders>(allocator_.record(), context_.get());
    EXPECT_TRUE(full->AddOldHeaders(Parse(message)));
    return full;
  }

  FailingAllocator allocator_;
  host::LoaderContextOwner context_;
  std::unique_ptr<MimeParser> parser_;
};

TEST(HeaderNameHashTest, FirstFourBytesLowerCased) {
  EXPECT_EQ(0x65636572u, HeaderNameHash("Received"));
  EXPECT_EQ(0x65636572u, HeaderNameHash("RECEIVED"));
  EXPECT_EQ(0x00006261u, HeaderNameHash("aB"));
  EXPECT_EQ(0u, HeaderNameHash(""));
  // Windows-1251 capitals C0-DF and A8 are lowered too; E0 and other bytes stay.
  EXPECT_EQ(0xE0B8E0E0u, HeaderNameHash("\xC0\xE0\xA8\xE0"));
  // The compare lowers A-Z only.
  EXPECT_EQ(0, HeaderNameCompare("Received", "rECEIVED"));
  EXPECT_NE(0, HeaderNameCompare("\xC0", "\xE0"));
  EXPECT_NE(0, HeaderNameCompare("Received", "Receive"));
}

TEST_F(ResultHeadersTest, EntitiesComeInStackOrder) {
  // root: A (A1, A2), B, C (C1).
  const std::string message =
      "X-Part: root\r\nContent-Type: multipart/mixed; boundary=\"r\"\r\n\r\n"
      "--r\r\nX-Part: A\r\nContent-Type: multipart/mixed; boundary=\"a\"\r\n\r\n"
      "--a\r\nX-Part: A1\r\n\r\none\r\n--a\r\nX-Part: A2\r\n\r\ntwo\r\n--a--\r\n"
      "--r\r\nX-Part: B\r\n\r\nb\r\n"
      "--r\r\nX-Part: C\r\nContent-Type: multipart/mixed; boundary=\"c\"\r\n\r\n"
      "--c\r\nX-Part: C1\r\n\r\nc1\r\n--c--\r\n"
      "--r--\r\n";
  auto full = Build(message);
  const std::vector<std::string> order = {"root", "A", "B", "C", "C1", "A1", "A2"};
  ASSERT_EQ(static_cast<int32_t>(order.size()), full->Count());
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(std::vector<std::string>{" " + order[i]}, Values(full->GetHeader(int32_t(i)), "x-part"))
        << i;
  }
  EXPECT_EQ(nullptr, full->GetHeader(7));
  EXPECT_EQ(nullptr, full->GetHeader(-1));

  // No tree: nothing added, and that is no failure.
  ZAQFullHeaders empty(allocator_.record(), context_.get());
  EXPECT_TRUE(empty.AddOldHeaders(nullptr));
  EXPECT_EQ(0, empty.Count());
  EXPECT_EQ(nullptr, empty.GetHeader(0));
}

TEST_F(ResultHeadersTest, OccurrencesOfAPythonMessage) {
  const std::string message = ReadFile(std::string(kPythonMessages) + "/msg_16.txt");
  ASSERT_FALSE(message.empty()) << "libpython3.11-testsuite is missing";
  MimeEntity* root = Parse(message);
  ZAQFullHeaders full(allocator_.record(), context_.get());
  ASSERT_TRUE(full.AddOldHeaders(root));
  ZAQHeaders* headers = full.GetHeader(0);
  ASSERT_NE(nullptr, headers);

  // The three Received fields in message order under any letter case, then null.
  headers->SetIteratorStart();
  for (int n = 0; n < 3; ++n) {
    const char* value = headers->GetHeaderValue(n == 1 ? "RECEIVED" : "received", 0);
    ASSERT_NE(nullptr, value) << n;
    EXPECT_EQ(std::string(root->get_header("Received", n)), value) << n;
  }
  EXPECT_EQ(nullptr, headers->GetHeaderValue("Received", 0));
  // The counter is shared by all names: the next one asks for the second From.
  headers->SetIteratorStart();
  EXPECT_NE(nullptr, headers->GetHeaderValue("Received", 0));
  EXPECT_EQ(nullptr, headers->GetHeaderValue("From", 0));
  headers->SetIteratorStart();
  EXPECT_STREQ(" Internet Mail Delivery <postmaster@ucla.edu>", headers->GetHeaderValue("From", 0));

  // The walk gives every field once, nothing added, and misses are null or false.
  EXPECT_EQ(23u, All(headers).size());
  EXPECT_TRUE(Added(headers).empty());
  EXPECT_FALSE(headers->HasHeader("X-Absent"));
  headers->SetIteratorStart();
  EXPECT_EQ(nullptr, headers->GetHeaderValue("X-Absent", 0));

  // The parts have their own headers only.
  ASSERT_GE(full.Count(), 2);
  EXPECT_TRUE(full.GetHeader(1)->HasHeader("content-type"));
  EXPECT_FALSE(full.GetHeader(1)->HasHeader("Received"));
}

TEST_F(ResultHeadersTest, DecodedValuesInTheirCharsets) {
  struct Case {
    const char* subject;
    int32_t code_page;
    const char* utf8;
  };
  const Case cases[] = {
      {"=?utf-8?q?caf=C3=A9_au_lait?=", 0, "café au lait"},
      {"=?KOI8-R?B?8NLJ18XU?=", 0, "Привет"},
      {"Re: =?windows-1251?q?=CF=F0=E8=E2=E5=F2?= world", 0, "Re: Привет world"},
      // Two words: the blank between them goes.
      {"=?koi8-r?q?=F0=D2?= =?windows-1251?q?=E8=E2?=", 0, "Прив"},
      // A charset without a code page takes the default: KOI8-R for 0, else the given one.
      {"=?x-no-such-charset?q?=F0=D2?=", 0, "Пр"},
      {"=?x-no-such-charset?q?=F0=D2?=", 4, "рТ"},
      // Raw 8-bit bytes take the default too.
      {"\xF0\xD2\xC9\xD7\xC5\xD4", 13, "Привет"},
      {"\xCF\xF0\xE8\xE2\xE5\xF2", 4, "Привет"},
      {"plain ascii", 22, "plain ascii"},
      // Raw bytes that are valid UTF-8 are UTF-8 (RFC 6532), whatever the default.
      {"\xC2\xA3" "600", 0, "£600"},
      {"\xC2\xA3" "600", 4, "£600"},
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 =?koi8-r?q?=F0=D2?=", 0,
       "Привет Пр"},
      // One byte that breaks UTF-8 sends the whole raw piece to the default.
      {"\xC2\xA3" "600 \xF0\xD2", 0, "бё600 Пр"},
  };
  for (const Case& c : cases) {
    auto full = Build(std::string("Subject: ") + c.subject + "\r\n\r\nbody\r\n");
    ASSERT_EQ(1, full->Count());
    // The blank after the colon is part of the value.
    EXPECT_EQ(std::vector<std::string>{std::string(" ") + c.utf8},
              Values(full->GetHeader(0), "Subject", c.code_page))
        << c.subject;
  }
  // Nothing between the colon and the word: nothing before the word's text.
  auto full = Build("Subject:=?utf-8?b?w6k=?=\r\n\r\n");
  EXPECT_EQ(std::vector<std::string>{"é"}, Values(full->GetHeader(0), "Subject"));
}

// Printable ASCII skips the plug-in in the code pages that keep it as it is: values must come
// back exactly as the plug-in gives them, with and without control bytes, in those code pages
// and in others.
TEST_F(ResultHeadersTest, AsciiValuesAsThePluginConvertsThem) {
  std::string printable = " \t";
  for (int c = 0x20; c < 0x7F; ++c) printable += static_cast<char>(c);
  std::string controls = " ";
  for (int c = 1; c < 0x80; ++c) {
    if (c != '\r' && c != '\n') controls += static_cast<char>(c);
  }
  for (const std::string& text : {printable, controls}) {
    auto full = Build("Subject:" + text + "\r\n\r\n");
    ZAQHeaders* h = full->GetHeader(0);
    TEStringA source(nullptr);
    ASSERT_EQ(0u, source.Set(text.c_str(), static_cast<int64_t>(text.size())));
    for (int32_t code_page : {0, 1, 4, 5, 11, 12, 13, 16, 22, 101}) {
      TEStringA converted(nullptr);
      // Code page 0 stands for KOI8-R.
      ASSERT_TRUE(ConvertCharsetLenient(context_.get(), source, code_page == 0 ? 13 : code_page, converted, 22))
          << code_page;
      h->SetIteratorStart();
      const char* value = h->GetHeaderValue("Subject", code_page);
      ASSERT_NE(nullptr, value) << code_page;
      EXPECT_EQ(std::string(converted.c_str(), static_cast<size_t>(converted.size())), value) << code_page;
    }
  }
}

TEST_F(ResultHeadersTest, CodePageZeroAndKoi8rShareOneConversion) {
  auto full = Build("Subject: =?utf-8?q?=C3=A9t=C3=A9?= \xF0\xD2\r\n\r\n");
  ZAQHeaders* h = full->GetHeader(0);
  h->SetIteratorStart();
  const char* zero = h->GetHeaderValue("Subject", 0);
  h->SetIteratorStart();
  const char* koi8 = h->GetHeaderValue("Subject", 13);
  h->SetIteratorStart();
  const char* cp1251 = h->GetHeaderValue("Subject", 4);
  EXPECT_STREQ(" été Пр", zero);
  EXPECT_EQ(zero, koi8);
  EXPECT_STREQ(" été рТ", cp1251);
  EXPECT_NE(zero, cp1251);
}

TEST_F(ResultHeadersTest, AddedHeadersAndTheirOrder) {
  auto full = Build("Subject: s\r\nX-Quorvane-Info: from the message\r\n\r\n");
  ZAQHeaders* h = full->GetHeader(0);
  EXPECT_TRUE(h->AddHeader("X-Quorvane-Info", "abc"));
  EXPECT_TRUE(h->AddHeader("x-quorvane-info", "def"));
  EXPECT_TRUE(h->AddHeader("Zeta", "z"));
  EXPECT_TRUE(h->AddHeader("Alpha", "a"));
  // Bucket order of the four-bucket table ('a' is 1, 'x' 0, 'z' 2), insertion order within.
  EXPECT_EQ((Pairs{{"X-Quorvane-Info", "abc"}, {"x-quorvane-info", "def"}, {"Alpha", "a"},
                   {"Zeta", "z"}}),
            Added(h));
  EXPECT_TRUE(h->HasHeader("X-QUORVANE-INFO"));
  EXPECT_EQ((std::vector<std::string>{" from the message", "abc", "def"}),
            Values(h, "X-Quorvane-Info"));
  // All headers in the order of the sixteen buckets ('a' 1, 's' 3, 'x' 8, 'z' 10).
  EXPECT_EQ((Pairs{{"Alpha", "a"},
                   {"Subject", " s"},
                   {"X-Quorvane-Info", " from the message"},
                   {"X-Quorvane-Info", "abc"},
                   {"x-quorvane-info", "def"},
                   {"Zeta", "z"}}),
            All(h));

  // An added name may go away once added: the table keeps its own copy.
  {
    std::string name = "X-Temporary";
    EXPECT_TRUE(h->AddHeader(name.c_str(), "t"));
    name.assign(name.size(), '#');
  }
  EXPECT_EQ(std::vector<std::string>{"t"}, Values(h, "x-temporary"));

  // An empty value is kept as "".
  EXPECT_TRUE(h->AddHeader("X-Empty", ""));
  EXPECT_TRUE(h->HasHeader("x-empty"));
  EXPECT_EQ(std::vector<std::string>{""}, Values(h, "X-Empty"));
}

TEST_F(ResultHeadersTest, SetAndDelReachTheMessagesOwnHeaders) {
  auto full = Build("Received: one\r\nReceived: two\r\nSubject: s\r\n\r\n");
  ZAQHeaders* h = full->GetHeader(0);
  ASSERT_TRUE(h->AddHeader("Received", "added"));
  EXPECT_TRUE(h->SetHeader("RECEIVED", "only"));
  EXPECT_EQ(std::vector<std::string>{"only"}, Values(h, "received"));
  EXPECT_EQ((Pairs{{"RECEIVED", "only"}}), Added(h));

  h->DelHeader("Received");
  EXPECT_FALSE(h->HasHeader("Received"));
  EXPECT_TRUE(Added(h).empty());
  EXPECT_EQ((Pairs{{"Subject", " s"}}), All(h));
  h->DelHeader("Received");  // nothing left: no effect

  // A name handed out by the walk may be given back to DelHeader.
  ASSERT_TRUE(h->AddHeader("X-A", "1"));
  ASSERT_TRUE(h->AddHeader("X-A", "2"));
  const char* name = nullptr;
  h->SetIteratorStart();
  ASSERT_TRUE(h->GetNewHeader(&name, nullptr));
  h->DelHeader(name);
  EXPECT_FALSE(h->HasHeader("x-a"));
}

TEST_F(ResultHeadersTest, BadArgumentsAreRefusedAndLogged) {
  auto full = Build("Subject: s\r\n\r\n");
  ZAQHeaders* h = full->GetHeader(0);
  const auto before = All(h);
  LogCapture log(ZAQ_LOG_ERROR);
  EXPECT_FALSE(h->AddHeader(nullptr, "v"));
  EXPECT_TRUE(Logged(log, u"ZAQHeaders::AddHeader: invalid parameters (null), v"));
  EXPECT_FALSE(h->SetHeader("n", nullptr));
  EXPECT_TRUE(Logged(log, u"ZAQHeaders::SetHeader: invalid parameters n, (null)"));
  h->DelHeader(nullptr);
  EXPECT_TRUE(Logged(log, u"ZAQHeaders::DelHeader: invalid parameter (null)"));
  EXPECT_FALSE(h->HasHeader(nullptr));
  EXPECT_TRUE(Logged(log, u"ZAQHeaders::HasHeader: invalid parameter (null)"));
  EXPECT_EQ(nullptr, h->GetHeaderValue(nullptr, 0));
  EXPECT_TRUE(Logged(log, u"ZAQHeaders::GetHeaderValue: invalid parameter (null)"));

  // Line ends would let a value start header lines of its own.
  const std::pair<const char*, const char*> injected[] = {
      {"X-Quorvane-Info", "a\r\nBcc: victim@example.com"},
      {"X-Quorvane-Info", "a\nb"},
      {"X-Quorvane-Info", "a\rb"},
      {"X-Bad\r\nBcc", "v"},
      {"X Bad", "v"},
      {"X:Bad", "v"},
      {"", "v"},
      // Past the first sixteen bytes, and at their end.
      {"X-Quorvane-Info", "0123456789abcdef\nBcc: victim@example.com"},
      {"X-Quorvane-Info", "0123456789abcde\r"},
      {"X-Quorvane-Info", "0123456789abcdef0123456789abcdef0123456\n"},
      {"X-Quorvane:Long-Name", "v"},
      {"X-Quorvane Long-Name", "v"},
      {"X-Quorvane\x7FLong-Name", "v"},
      {"X-Quorvane\xC3\xA9Long-Name", "v"},
      {"X-Quorvane-Long-Name:Is-Longer-Still", "v"},
      {"X-Quorvane-Long-Name-Is-Longer\x01", "v"},
      // At the end of whole blocks of sixteen.
      {"X-Quorvane-Abcd:", "v"},
      {"X-Quorvane-Info", "0123456789abcdef0123456789abcde\n"},
  };
  for (const auto& [name, value] : injected) {
    EXPECT_FALSE(h->AddHeader(name, value)) << name;
    EXPECT_FALSE(h->SetHeader(name, value)) << name;
  }
  EXPECT_FALSE(h->SetHeader("Subject", "x\r\nBcc: y"));
  EXPECT_EQ(before, All(h));
  EXPECT_TRUE(Added(h).empty());

  // Names and values of sixteen bytes and more that hold nothing refused are taken.
  for (const char* name : {"X-Quorvane-Abcde", "X-Quorvane-Abcdef", "X-Quorvane-Abcdefghijklmnopqrst!~"}) {
    EXPECT_TRUE(h->AddHeader(name, "0123456789abcdef0123456789abcdef\t~")) << name;
  }
  EXPECT_EQ(3u, Added(h).size());
}

// An added header is one line of what a mail server accepts, and all the message's added
// headers share one total over its entities; removed headers give their room back.
TEST_F(ResultHeadersTest, AddedHeadersStayWithinTheLineAndTotalCaps) {
  auto full = Build("Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\none\r\n--b--\r\n");
  ASSERT_EQ(full->Count(), 2);
  ZAQHeaders* root = full->GetHeader(0);
  ZAQHeaders* part = full->GetHeader(1);
  const std::string name = "X-Quorvane-Info";
  const std::string longest(kMaxResultHeaderLine - name.size() - 2, 'v');
  LogCapture log(ZAQ_LOG_ERROR);
  EXPECT_TRUE(root->AddHeader(name.c_str(), longest.c_str()));
  EXPECT_FALSE(root->AddHeader(name.c_str(), (longest + "v").c_str()));
  EXPECT_FALSE(root->SetHeader(name.c_str(), std::string(64 << 20, 'v').c_str()));
  EXPECT_FALSE(root->AddHeader(std::string(kMaxResultHeaderLine, 'N').c_str(), "v"));
  EXPECT_TRUE(Logged(log, u"ZAQHeaders: refused X-Quorvane-Info: a line past 998 bytes"));
  EXPECT_EQ(Values(root, name.c_str()), std::vector<std::string>{longest});

  // Lines of 998 bytes fill the total whichever entity they go to.
  const size_t fit = kMaxAddedHeaderBytes / kMaxResultHeaderLine;
  for (size_t i = 1; i < fit; ++i) ASSERT_TRUE((i % 2 ? part : root)->AddHeader(name.c_str(), longest.c_str())) << i;
  EXPECT_FALSE(part->AddHeader(name.c_str(), longest.c_str()));
  EXPECT_FALSE(root->AddHeader(name.c_str(), longest.c_str()));
  part->DelHeader(name.c_str());
  EXPECT_TRUE(root->AddHeader(name.c_str(), longest.c_str()));
  EXPECT_TRUE(root->SetHeader(name.c_str(), "short"));
  EXPECT_TRUE(part->AddHeader(name.c_str(), longest.c_str()));
}

TEST_F(ResultHeadersTest, FailedAllocationsLeaveTheHeadersAsTheyWere) {
  auto full = Build("Received: one\r\nSubject: s\r\n\r\n");
  ZAQHeaders* h = full->GetHeader(0);
  // Eight more in one bucket fill the first side array, so the next insert must grow it.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(h->AddHeader("Received", "r"));
  LogCapture log(ZAQ_LOG_ERROR);
  using Operation = bool (*)(ZAQHeaders*);
  const std::pair<const char*, Operation> operations[] = {
      {"AddHeader", [](ZAQHeaders* x) { return x->AddHeader("Received", "new"); }},
      {"SetHeader", [](ZAQHeaders* x) { return x->SetHeader("RECEIVED", "set"); }},
  };
  for (const auto& [what, operation] : operations) {
    bool done = false;
    for (uint64_t n = 1; !done && n < 100; ++n) {
      const auto all = All(h);
      const auto added = Added(h);
      const size_t blocks = allocator_.live_blocks();
      allocator_.FailNth(n);
      done = operation(h);
      allocator_.Disarm();
      if (done) break;
      EXPECT_EQ(all, All(h)) << what << " failing request " << n;
      EXPECT_EQ(added, Added(h)) << what << " failing request " << n;
      EXPECT_EQ(blocks, allocator_.live_blocks()) << what << " failing request " << n;
    }
    EXPECT_TRUE(done) << what;
  }
  EXPECT_EQ(std::vector<std::string>{"set"}, Values(h, "Received"));
  // Both tables failed to grow once: the first insert, and the second after the first.
  EXPECT_TRUE(LoggedEnding(log, u":232"));
  EXPECT_TRUE(LoggedEnding(log, u":237"));
  EXPECT_TRUE(LoggedEnding(log, u":253"));
}

TEST_F(ResultHeadersTest, FailedBuildAddsNothing) {
  const std::string message = Lf2Crlf(ReadFile(std::string(kPythonMessages) + "/msg_16.txt"));
  ASSERT_FALSE(message.empty()) << "libpython3.11-testsuite is missing";
  MimeEntity* root = Parse(message);
  LogCapture log(ZAQ_LOG_ERROR);
  bool done = false;
  int32_t count = 0;
  for (uint64_t n = 1; !done && n < 10000; ++n) {
    {
      ZAQFullHeaders full(allocator_.record(), context_.get());
      allocator_.FailNth(n);
      done = full.AddOldHeaders(root);
      allocator_.Disarm();
      if (!done) {
        EXPECT_EQ(0, full.Count()) << n;
      }
      count = full.Count();
    }
    ASSERT_EQ(0u, allocator_.live_blocks()) << n;
  }
  EXPECT_TRUE(done);
  EXPECT_GT(count, 2);
  EXPECT_TRUE(Logged(log, u"ZAQ_ERROR_INDICATION at "));
}

TEST_F(ResultHeadersTest, FailedConversionGivesAPrefixOrNull) {
  const std::string message =
      "Subject: Re: =?koi8-r?q?=F0=D2?= and =?windows-1251?q?=E8=E2?= end\r\n\r\n";
  const std::string whole = " Re: Пр and ив end";
  LogCapture log(ZAQ_LOG_ERROR);
  bool done = false;
  for (uint64_t n = 1; !done && n < 1000; ++n) {
    {
      auto full = Build(message);
      ZAQHeaders* h = full->GetHeader(0);
      h->SetIteratorStart();
      allocator_.FailNth(n);
      const char* value = h->GetHeaderValue("Subject", 0);
      allocator_.Disarm();
      if (value != nullptr) {
        const std::string text(value);
        EXPECT_EQ(0u, whole.rfind(text, 0)) << n << ": " << text;
        done = text == whole;
      }
    }
    ASSERT_EQ(0u, allocator_.live_blocks()) << n;
  }
  EXPECT_TRUE(done);
}

TEST_F(ResultHeadersTest, HeadersOutliveTheirListWhileReferenced) {
  // The list holds counted references; dropping the list frees every object and value cache.
  {
    auto full = Build("Subject: =?utf-8?q?x?=\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                      "--b\r\nX-A: 1\r\n\r\nx\r\n--b--\r\n");
    ASSERT_EQ(2, full->Count());
    full->GetHeader(0)->SetIteratorStart();
    EXPECT_STREQ(" x", full->GetHeader(0)->GetHeaderValue("subject", 0));
    EXPECT_TRUE(full->GetHeader(1)->AddHeader("X-B", "2"));
  }
  EXPECT_EQ(0u, allocator_.live_blocks());
  EXPECT_EQ(0u, allocator_.foreign_frees());
}

TEST_F(ResultHeadersTest, ValueHolders) {
  ZAQHeaderDataSimple simple(allocator_.record(), "text");
  EXPECT_STREQ("text", simple.GetValue(4));
  allocator_.FailNth(1);
  EXPECT_THROW(ZAQHeaderDataSimple(allocator_.record(), "a value longer than sixteen bytes"),
               ZAQErrorException);
  allocator_.Disarm();
  try {
    ZAQHeaderDataMime mime(allocator_.record(), context_.get(),
                           reinterpret_cast<const unsigned char*>("x"), -1, nullptr);
    ADD_FAILURE() << "made without a words iterator";
  } catch (const ZAQErrorException& e) {
    EXPECT_EQ(3, static_cast<int>(e.code()));
  }
  // Without the plug-in the conversion fails, is logged, and the value is what was converted
  // (printable ASCII needs no plug-in: an 8-bit byte does).
  auto* words = jusk::SharedRef<DecWordsIterator>::Create(allocator_.record(),
                                                          new (allocator_.record()) DecWordsIterator());
  {
    ZAQHeaderDataMime mime(allocator_.record(), nullptr,
                           reinterpret_cast<const unsigned char*>("ab\xE1"), -1, words);
    LogCapture log(ZAQ_LOG_ERROR);
    EXPECT_STREQ("", mime.GetValue(0));
    EXPECT_TRUE(LoggedEnding(log, u":66"));   // the text after the last word
    EXPECT_TRUE(LoggedEnding(log, u":123"));  // and the value
  }
  EXPECT_EQ(1, words->refs);
  jusk::SharedRef<DecWordsIterator>::Release(&words);
}

}  // namespace
