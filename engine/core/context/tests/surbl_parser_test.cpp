#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/content/surbl_parser.h"
#include "failing_allocator.h"

namespace {

// A small table in place of the URL host extraction.
uint64_t TableExtract(const ZAQAllocator*, const LoaderContext*, const char* url, uint64_t length,
                      char* domain, uint64_t domain_capacity, char* host, uint64_t host_capacity) {
  struct Row {
    const char* url;
    const char* host;
    const char* domain;
  };
  static const Row kRows[] = {
      {"http://www.shop.example.co.uk/a", "www.shop.example.co.uk", "example.co.uk"},
      {"https://mail.example.org", "mail.example.org", "example.org"},
  };
  EXPECT_EQ(1024u, domain_capacity);
  EXPECT_EQ(1024u, host_capacity);
  for (const Row& row : kRows) {
    if (std::string(url, length) == row.url) {
      std::strcpy(host, row.host);
      std::strcpy(domain, row.domain);
      return std::strlen(row.domain);
    }
  }
  std::strcpy(host, "partial");  // a failed extraction may leave bytes behind
  return 0;
}

bool Empty(const char* buffer) {
  for (size_t i = 0; i < SurblParser::kBufferSize; ++i) {
    if (buffer[i] != 0) return false;
  }
  return true;
}

TEST(SurblParserTest, HostOrDomainFromTheTable) {
  FailingAllocator allocator;
  SurblParser::Created created = SurblParser::Create(nullptr, allocator, &TableExtract);
  ASSERT_NE(nullptr, created.parser);
  EXPECT_EQ(allocator.record(), created.allocator);
  // The rules reach it through its interface.
  engine::ISurblParser& parser = *created.parser;

  EXPECT_STREQ("www.shop.example.co.uk", parser.Parse("http://www.shop.example.co.uk/a", false));
  EXPECT_STREQ("example.co.uk", parser.Parse("http://www.shop.example.co.uk/a", true));
  // Each call starts from clean buffers.
  EXPECT_STREQ("mail.example.org", parser.Parse("https://mail.example.org", false));
  EXPECT_STREQ("example.org", created.parser->second_buffer());

  EXPECT_EQ(nullptr, parser.Parse("not a url", true));
  EXPECT_EQ(nullptr, parser.Parse(nullptr, false));
  EXPECT_TRUE(Empty(created.parser->host_buffer()));
  EXPECT_TRUE(Empty(created.parser->second_buffer()));

  SurblParser::Destroy(created);
  EXPECT_EQ(0u, allocator.live_blocks());
}

TEST(SurblParserTest, CreateWithoutMemory) {
  FailingAllocator allocator;
  allocator.FailNth(1);
  SurblParser::Created created = SurblParser::Create(nullptr, allocator);
  EXPECT_EQ(nullptr, created.parser);
  SurblParser::Destroy(created);
}

TEST(SurblParserTest, RealExtractionWithoutPlugin) {
  SurblParser parser(nullptr, nullptr, nullptr);
  EXPECT_STREQ("example.co.uk", parser.Parse("http://www.Example.co.uk:80/x", true));
  const char* host = parser.Parse("http://www.Example.co.uk:80/x", false);
  ASSERT_NE(nullptr, host);
  EXPECT_NE(nullptr, std::strstr(host, "example.co.uk"));
  EXPECT_EQ(nullptr, parser.Parse("", true));
  // A host far beyond the buffers is cut or refused, never overrun.
  const std::string huge = "http://" + std::string(5000, 'a') + ".example.com/";
  const char* long_host = parser.Parse(huge.c_str(), false);
  if (long_host != nullptr) {
    EXPECT_LE(std::strlen(long_host), 1024u);
  }
}

}  // namespace
