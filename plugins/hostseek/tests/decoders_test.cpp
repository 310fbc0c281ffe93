#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugins/hostseek/async_resolver.h"
#include "plugins/hostseek/default_resolver.h"
#include "plugins/hostseek/tests/dns_message.h"
#include "foundation/core/memory.h"

namespace {

using namespace hostseek_test;
using hostseek::DecodeA;
using hostseek::DecodeNames;
using hostseek::DecodeTxt;

TEST(QuestionNames, ReverseNamesAndCutNames) {
  char out[256];
  ZAQDnsRequest ptr4 = Request(1);
  const uint8_t v4[4] = {192, 0, 2, 1};
  std::memcpy(ptr4.ipv4, v4, 4);
  hostseek::QuestionName(ptr4, out, sizeof(out));
  EXPECT_STREQ("1.2.0.192.in-addr.arpa", out);

  ZAQDnsRequest ptr6 = ptr4;  // the IPv6 address wins over the IPv4 one
  const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  std::memcpy(ptr6.ipv6, v6, 16);
  hostseek::QuestionName(ptr6, out, sizeof(out));
  EXPECT_STREQ("1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa", out);

  ZAQDnsRequest a = Request(0);
  std::memset(a.name, 'x', sizeof(a.name));  // not terminated: read up to 255 characters
  hostseek::QuestionName(a, out, sizeof(out));
  EXPECT_EQ(255u, std::strlen(out));
}

TEST(Decoders, AddressesAreTakenFromWholeFourByteRecordsOnly) {
  const std::string q = "host.example";
  const struct {
    const char* what;
    int32_t rsv_status;
    std::string answer;
    int32_t status;
    uint8_t first_octet;
  } kCases[] = {
      {"an address", 0, Message(q, 1, {{kToQuestion, 1, Bytes({192, 0, 2, 9})}}), 0, 192},
      {"after a CNAME", 0,
       Message(q, 1, {{kToQuestion, 5, Name("other.example")}, {Name("other.example"), 1, Bytes({10, 0, 0, 1})}}),
       0, 10},
      {"a CNAME only", 0, Message(q, 1, {{kToQuestion, 5, Name("other.example")}}), 2, 0},
      {"three bytes of data", 0, Message(q, 1, {{kToQuestion, 1, Bytes({1, 2, 3})}}), 2, 0},
      {"five bytes of data", 0, Message(q, 1, {{kToQuestion, 1, Bytes({1, 2, 3, 4, 5})}}), 2, 0},
      {"trailing bytes", 0, Message(q, 1, {{kToQuestion, 1, Bytes({1, 2, 3, 4})}}) + "zz", 2, 0},
      {"no such name", RSV_ERR_NAME, "", 1, 0},
      {"server failure", RSV_ERR_SERVER_FAILURE, "", 2, 0},
      {"no answer in time", RSV_WAITING, "", 2, 0},
      {"a bad question name", RSV_ERR_BAD_LABEL, "", 2, 0},
  };
  for (const auto& c : kCases) {
    ZAQDnsRequest r = Request(0, q);
    std::memset(r.ipv4, 0xEE, 4);
    EXPECT_EQ(c.status, DecodeA(&r, c.rsv_status, U8(c.answer), static_cast<int32_t>(c.answer.size())))
        << c.what;
    if (c.status != 1) {
      EXPECT_EQ(c.first_octet, r.ipv4[0]) << c.what;
    }
  }
}

TEST(Decoders, NamesFillTheFieldWhileTheyFitAndStayInsideTheirRecords) {
  const std::string q = "example.com";
  std::vector<Rr> many;
  for (int i = 0; i < 12; ++i) {
    many.push_back({kToQuestion, 15, U16(10) + Name("mx" + std::to_string(i) + "-" + std::string(20, 'm') + ".example.com")});
  }
  ZAQDnsRequest r = Request(2, q);
  std::string answer = Message(q, 15, many);
  ASSERT_EQ(0, DecodeNames(&r, 15, 0, U8(answer), static_cast<int32_t>(answer.size())));
  const std::vector<std::string> names = Names(r);
  ASSERT_EQ(6u, names.size());  // a seventh name of 36 characters and two NULs would not fit
  EXPECT_EQ("mx0-" + std::string(20, 'm') + ".example.com", names[0]);

  const struct {
    const char* what;
    uint16_t type;
    std::string answer;
    int32_t status;
    std::vector<std::string> names;
  } kCases[] = {
      {"a compressed exchange", 15,
       Message(q, 15, {{kToQuestion, 15, U16(5) + Bytes({4}) + "mail" + kToQuestion}}), 0,
       {"mail.example.com"}},
      // The root is the empty string, which also ends the list.
      {"the root exchange", 15, Message(q, 15, {{kToQuestion, 15, U16(0) + Bytes({0})}}), 0, {}},
      {"a pointer name", 12, Message(q, 12, {{kToQuestion, 12, Name("host.example.net")}}), 0,
       {"host.example.net"}},
      {"records of another type", 15, Message(q, 15, {{kToQuestion, 5, Name("x.example")}}), 2, {}},
      {"preference only", 15, Message(q, 15, {{kToQuestion, 15, U16(5)}}), 2, {}},
      {"a name running out of its record", 15,
       Message(q, 15, {{kToQuestion, 15, U16(5) + Bytes({4}) + "ma"}, {kToQuestion, 1, "il" + Bytes({0, 1})}}),
       2, {}},
      {"a pointer loop", 12, Message(q, 12, {{kToQuestion, 12, Bytes({0xC0, 12 + 17 + 12})}}), 2,
       {}},
  };
  for (const auto& c : kCases) {
    ZAQDnsRequest req = Request(c.type == 15 ? 2 : 1, q);
    EXPECT_EQ(c.status, DecodeNames(&req, c.type, 0, U8(c.answer), static_cast<int32_t>(c.answer.size())))
        << c.what;
    if (c.status == 0) {
      EXPECT_EQ(c.names, Names(req)) << c.what;
    }
  }
  ZAQDnsRequest nx = Request(2, q);
  EXPECT_EQ(1, DecodeNames(&nx, 15, RSV_ERR_NAME, nullptr, 0));
  EXPECT_EQ(2, DecodeNames(&nx, 15, RSV_ERR_REFUSED, nullptr, 0));
  EXPECT_STREQ("example.com", nx.name);
}

TEST(Decoders, TheSpfTextIsTheFirstRecordStartingWithItsVersion) {
  const std::string q = "example.com";
  const std::string long_piece(250, 'p');
  const struct {
    const char* what;
    std::vector<Rr> records;
    std::string text;
  } kCases[] = {
      {"two strings joined", {{kToQuestion, 16, Txt({"v=spf1 a", " -all"})}}, "v=spf1 a -all"},
      {"the bare version is not taken", {{kToQuestion, 16, Txt({"v=spf1"})}}, ""},
      {"another text first",
       {{kToQuestion, 16, Txt({"google-site-verification=x"})}, {kToQuestion, 16, Txt({"v=spf1 mx"})}},
       "v=spf1 mx"},
      {"the version compared with case", {{kToQuestion, 16, Txt({"V=SPF1 mx"})}}, ""},
      {"an empty string ends the text", {{kToQuestion, 16, Txt({"v=spf1 a", "", " -all"})}}, "v=spf1 a"},
      {"a string past the data ends the text",
       {{kToQuestion, 16, Txt({"v=spf1 a"}) + Bytes({9}) + "abc"}}, "v=spf1 a"},
      {"cut below 511 characters",
       {{kToQuestion, 16, Txt({"v=spf1 " + std::string(200, 'a'), long_piece, long_piece})}},
       ("v=spf1 " + std::string(200, 'a') + long_piece + long_piece).substr(0, 511)},
  };
  for (const auto& c : kCases) {
    ZAQDnsRequest r = Request(3, q);
    std::memset(r.text, 'z', sizeof(r.text));
    const std::string answer = Message(q, 16, c.records);
    EXPECT_EQ(0, DecodeTxt(&r, 0, U8(answer), static_cast<int32_t>(answer.size()))) << c.what;
    EXPECT_EQ(c.text, std::string(r.text)) << c.what;
    EXPECT_EQ(c.text.size(), r.text_length) << c.what;
  }
  const struct {
    int32_t rsv_status;
    int32_t status;
  } kStatuses[] = {{RSV_ERR_SERVER_FAILURE, 1}, {RSV_ERR_NAME, 1}, {RSV_ERR_BAD_LABEL, 1},
                   {RSV_ERR_REFUSED, 2},        {RSV_WAITING, 2},  {RSV_ERR_TRUNCATED, 2}};
  for (const auto& s : kStatuses) {
    ZAQDnsRequest r = Request(3, q);
    EXPECT_EQ(s.status, DecodeTxt(&r, s.rsv_status, nullptr, 0)) << s.rsv_status;
  }
}

TEST(AresExtractors, EachTypeTurnsAnAnswerIntoTextRecords) {
  const ZAQAllocator* allocator = ZAQDefaultAllocator();
  const std::string q = "example.com";
  const struct {
    int type;
    std::string answer;
    uint32_t status;
    std::vector<std::string> records;
  } kCases[] = {
      {1, Message(q, 1, {{kToQuestion, 1, Bytes({192, 0, 2, 1})}, {kToQuestion, 1, Bytes({192, 0, 2, 2})}}),
       0, {"192.0.2.1", "192.0.2.2"}},
      {28, Message(q, 28, {{kToQuestion, 28, Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}}), 0,
       {"2001:db8::1"}},
      {15, Message(q, 15, {{kToQuestion, 15, U16(10) + Name("mx.example.com")}}), 0, {"mx.example.com"}},
      {16, Message(q, 16, {{kToQuestion, 16, Txt({"v=spf1 a", " -all"})}, {kToQuestion, 16, Txt({"two"})}}),
       0, {"v=spf1 a -all", "two"}},
      {12, Message("1.2.0.192.in-addr.arpa", 12, {{kToQuestion, 12, Name("host.example")}}), 0,
       {"host.example"}},
      {12,
       Message("1.2.0.192.in-addr.arpa", 12,
               {{kToQuestion, 12, Name("one.example")}, {kToQuestion, 12, Name("two.example")},
                {kToQuestion, 12, Name("three.example")}}),
       0, {"one.example", "two.example", "three.example"}},
      // c-ares passes over records too short for their type: no data.
      {1, Message(q, 1, {{kToQuestion, 1, Bytes({1, 2, 3})}}), 1, {}},
      {1, Message(q, 1, {}), 1, {}},
      {15, Message(q, 15, {{kToQuestion, 15, Bytes({0xC0, 0x0C})}}), 1, {}},
      {15, Message(q, 15, {{kToQuestion, 15, U16(1) + Bytes({0xC0, 43})}}), 1, {}},  // a loop: a bad name
      {16, "\x12", 3, {}},
  };
  for (const auto& c : kCases) {
    auto extractor = Hostseek::MakeAnswerExtractor(allocator, q.c_str(), c.type);
    extractor->ParseDnsResponse(U8(c.answer), static_cast<int>(c.answer.size()));
    EXPECT_EQ(c.status, extractor->GetStatus()) << c.type << " " << c.answer.size();
    std::vector<std::string> got;
    for (size_t i = 0; i < extractor->GetRecordsCount(); ++i) got.emplace_back(extractor->GetRecord(i)->GetData());
    EXPECT_EQ(c.records, got) << c.type;
    EXPECT_EQ(nullptr, extractor->GetRecord(extractor->GetRecordsCount()));
  }
}

TEST(AresExtractors, StatusMap) {
  const struct {
    int ares;
    uint32_t status;
  } kCases[] = {{0, 0},  {1, 1}, {4, 1},  {7, 1},  {8, 1},  {9, 1}, {12, 2},
                {2, 3},  {3, 3}, {11, 3}, {24, 3}, {16, 3}, {5, 3}, {6, 3}};
  for (const auto& c : kCases) EXPECT_EQ(c.status, Hostseek::MapAresStatus(c.ares)) << c.ares;
}

}  // namespace
