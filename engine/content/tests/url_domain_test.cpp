// URL host extraction through the real code-page plug-in, loaded the way the engine loads it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/content/url_domain.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "foundation/tests/failing_allocator.h"
#include "foundation/tests/tracking_allocator.h"
#include "host/loader/loader_context.h"

namespace {

struct Result {
  uint64_t length;
  std::string domain;
  std::string host;
};

Result Extract(const ZAQAllocator* allocator, const LoaderContext* context,
               const std::string& url, uint64_t domain_capacity = 256,
               uint64_t host_capacity = 256) {
  std::string domain(domain_capacity + 1, '#');
  std::string host(host_capacity + 1, '#');
  const uint64_t n = ExtractDomainFromUrl(allocator, context, url.data(), url.size(),
                                          domain.data(), domain_capacity, host.data(),
                                          host_capacity);
  return {n, domain.substr(0, strlen(domain.c_str())), host.substr(0, strlen(host.c_str()))};
}

class UrlDomainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::LoaderContextSettings settings;
    settings.libraries.push_back({kLibraryIdTxMorph, ZAQToUtf16(TXMORPH_LIBRARY_PATH)});
    context_.reset(host::MakeLoaderContext(allocator_.record(), settings));
    ASSERT_TRUE(context_.Load(kLibraryIdTxMorph));
    ASSERT_NE(nullptr, FindInterface(context_.get(), kInterfaceIdTxMorph));
  }

  TrackingAllocator allocator_;
  host::LoaderContextOwner context_{nullptr};
};

struct Case {
  const char* url;
  const char* domain;  // "" when refused
  const char* host;    // the host on success
};

TEST_F(UrlDomainTest, HostAndRegisteredDomain) {
  const Case cases[] = {
      // Scheme in capitals, www, final dot, path and query.
      {"HTTP://WWW.Example.COM./dir/page.html?q=1", "example.com", "example.com"},
      // User information and port dropped; four labels under .co.uk keep three.
      {"http://user:secret@a.shop.co.uk:8080/index", "shop.co.uk", "a.shop.co.uk"},
      {"http://user@a.shop.co.uk/", "shop.co.uk", "a.shop.co.uk"},
      {"http://example.com:80", "example.com", "example.com"},
      // Noise before the URL: quotes, blanks and what is left of a quoted-printable "=".
      {"3Dhttp://www.example.org/", "example.org", "example.org"},
      {" \"3dhttp://www.example.org/\"", "example.org", "example.org"},
      {"mailto:john.smith@example.net", "example.net", "example.net"},
      {"ftp://files.example.de/pub", "example.de", "files.example.de"},
      {"www.example.com", "example.com", "example.com"},
      {"//cdn.example.com/lib.js", "example.com", "cdn.example.com"},
      {"http:\\\\example.com\\path", "example.com", "example.com"},
      {"news.example.info/item#top", "example.info", "news.example.info"},
      // IPv4 hosts are kept whole; five numbers end with a digit.
      {"http://192.168.1.20/x", "192.168.1.20", "192.168.1.20"},
      {"http://1.2.3.4.5/", "", ""},
      // Image names refused as hosts, not in paths.
      {"http://example.com/picture.gif", "example.com", "example.com"},
      {"http://picture.gif/", "", ""},
      {"http://photo.example.jpeg", "", ""},
      // Bad tails.
      {"http://localhost/", "", ""},
      {"http://example.c/", "", ""},
      {"http://example.zz/", "", ""},
      {"http://example.com1/", "", ""},
      {"http://-example.com/", "example.com", "example.com"},
      {"http://bad_label.example.com/", "example.com", "label.example.com"},
      // Percent-encoded letters are decoded first; a lone "%" is kept (and cuts the host).
      {"http://ex%61mple.com/", "example.com", "example.com"},
      {"http://%45XAMPLE.com/", "example.com", "example.com"},
      {"http://ex%zample.com/", "zample.com", "zample.com"},
      // Unknown schemes give nothing.
      {"javascript:alert(1)", "", ""},
      {"data:text/html,hi", "", ""},
      {"http://user@/", "", ""},
      // User information runs to the last "@" of the authority (RFC 3986), as browsers
      // read it: the host is the name they would visit, whatever the text before shows.
      {"http://@example.com/", "example.com", "example.com"},
      {"https://paypal.com;@evil.com/", "evil.com", "evil.com"},
      {"https://paypal.com:443;x@evil.com/login", "evil.com", "evil.com"},
      {"http://a@b@c.evil.com/", "evil.com", "c.evil.com"},
      {"http://paypal.com#@evil.com/", "paypal.com", "paypal.com"},
      {"http://paypal.com/@evil.com", "paypal.com", "paypal.com"},
      {"http://paypal.com?@evil.com", "paypal.com", "paypal.com"},
      {"paypal.com;@evil.com", "evil.com", "evil.com"},
      // Second-level suffixes: the first that ends the host, in list order.
      {"http://a.b.example.com.au/", "example.com.au", "a.b.example.com.au"},
      {"http://x.y.lkd.co.im/", "lkd.co.im", "x.y.lkd.co.im"},
      {"http://1.2.e164.arpa/", "2.e164.arpa", "1.2.e164.arpa"},
      {"http://deep.sub.example.ac/", "example.ac", "deep.sub.example.ac"},
      {"http://mail.example.ru/", "example.ru", "mail.example.ru"},
      {"http://shop.example.xn--mgbgt/", "example.xn--mgbgt", "shop.example.xn--mgbgt"},
      // A last label that no list names: ".co" is only a second level under some names.
      {"http://example.co.zz/", "", ""},
      // Internationalised hosts go to their ASCII form.
      {"http://www.m\xc3\xbcnchen.de/", "xn--mnchen-3ya.de", "xn--mnchen-3ya.de"},
      {"http://\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.\xd1\x80\xd1\x84/",
       "xn--e1afmkfd.xn--p1ai", "xn--e1afmkfd.xn--p1ai"},
      {"http://M%C3%BCnchen.DE", "xn--mnchen-3ya.de", "xn--mnchen-3ya.de"},
  };
  for (const Case& c : cases) {
    const Result r = Extract(allocator_.record(), context_.get(), c.url);
    EXPECT_EQ(strlen(c.domain), r.length) << c.url;
    EXPECT_EQ(c.domain, r.domain) << c.url;
    if (r.length != 0) {
      EXPECT_EQ(c.host, r.host) << c.url;
    }
  }
}

TEST_F(UrlDomainTest, CapacitiesBound) {
  // "example.com" needs 12 bytes of domain.
  EXPECT_EQ(0u, Extract(allocator_.record(), context_.get(), "http://www.example.com/", 11).length);
  EXPECT_EQ(11u, Extract(allocator_.record(), context_.get(), "http://www.example.com/", 12).length);
  // The host capacity bounds the decoded host, "www." included.
  const Result small = Extract(allocator_.record(), context_.get(), "http://www.example.com/", 256, 15);
  EXPECT_EQ(0u, small.length);
  EXPECT_EQ("", small.domain);
  EXPECT_EQ("", small.host);
  EXPECT_EQ(11u, Extract(allocator_.record(), context_.get(), "http://www.example.com/", 256, 16).length);
}

TEST_F(UrlDomainTest, ArgumentsThatGiveNothingWithoutWriting) {
  char domain[8] = "keep";
  char host[8] = "keep";
  EXPECT_EQ(0u, ExtractDomainFromUrl(allocator_.record(), context_.get(), "http://a.com", 0,
                                     domain, sizeof domain, host, sizeof host));
  EXPECT_EQ(0u, ExtractDomainFromUrl(allocator_.record(), context_.get(), "http://a.com", 12,
                                     nullptr, 0, host, sizeof host));
  EXPECT_STREQ("keep", domain);
  EXPECT_STREQ("keep", host);
  // Capacities of 0 are never written.
  EXPECT_EQ(0u, ExtractDomainFromUrl(allocator_.record(), context_.get(), "http://a.com", 12,
                                     domain, 0, host, 0));
  EXPECT_STREQ("keep", domain);
  // A context without the plug-in.
  LoaderContext empty{};
  EXPECT_EQ(0u, ExtractDomainFromUrl(allocator_.record(), &empty, "http://example.com", 18,
                                     domain, sizeof domain, host, sizeof host));
}

TEST(UrlDomainWithoutPlugin, HostBytesAreTakenAsTheyAre) {
  TrackingAllocator allocator;
  const Case cases[] = {
      {"http://WWW.Example.com", "example.com", "example.com"},
      // Two dots in a row: the labels before the pair are dropped.
      {"http://bad..sub.example.com/", "example.com", "sub.example.com"},
      // Bytes from 0x80 up are not valid in the tail.
      {"http://www.m\xc3\xbcnchen.de/", "nchen.de", "nchen.de"},
      // A decoded NUL is a byte like any other that cannot stand in a host name.
      {"http://example.com%00.evil.com/", "evil.com", ".evil.com"},
  };
  for (const Case& c : cases) {
    const Result r = Extract(allocator.record(), nullptr, c.url);
    EXPECT_EQ(c.domain, r.domain) << c.url;
    if (r.length != 0) {
      EXPECT_EQ(c.host, r.host) << c.url;
    }
  }
  EXPECT_EQ(0u, allocator.live());
}

TEST(UrlDomainWithoutPlugin, NoMemoryForTheWorkBlock) {
  FailingAllocator allocator;
  allocator.FailNth(1);
  const Result r = Extract(allocator, nullptr, "http://www.example.com/");
  EXPECT_EQ(0u, r.length);
  EXPECT_EQ("", r.domain);
  EXPECT_EQ("", r.host);
  EXPECT_EQ(0u, allocator.live_blocks());
}

TEST(UrlDomainParts, PercentDecodeCountsWhatDoesNotFit) {
  char out[4];
  EXPECT_EQ(3u, url_domain::percent_decode("a%41b", 5, out, sizeof out));
  EXPECT_STREQ("aAb", out);
  // A "%" without two hexadecimal digits is copied; the count goes on past the capacity.
  EXPECT_EQ(6u, url_domain::percent_decode("%4g%%2", 6, out, sizeof out));
  EXPECT_EQ(0, memcmp(out, "%4g%", 4));
  EXPECT_EQ(2u, url_domain::percent_decode("%4", 2, out, sizeof out));
}

TEST(UrlDomainParts, SuffixTables) {
  EXPECT_TRUE(url_domain::is_known_tld("a.ru", 4));
  EXPECT_FALSE(url_domain::is_known_tld(".ru", 3));  // an entry must be shorter than the name
  EXPECT_TRUE(url_domain::is_known_tld("a.xn--mgbgt", 11));
  EXPECT_EQ(2, url_domain::count_suffix_dots("x.co.uk"));
  EXPECT_EQ(1, url_domain::count_suffix_dots("co.uk"));
  EXPECT_EQ(2, url_domain::count_suffix_dots("x.com.ac"));  // the first group
  EXPECT_EQ(2, url_domain::count_suffix_dots("x.e164.arpa"));  // the last entry
  EXPECT_EQ(2, url_domain::count_suffix_dots("x.plc.co.im"));  // the earlier ".co.im" wins
  EXPECT_EQ(1, url_domain::count_suffix_dots("example.com"));
}

}  // namespace
