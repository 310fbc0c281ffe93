#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/codec/base64.h"
#include "foundation/codec/byte_order.h"
#include "foundation/codec/ipaddr.h"
#include "foundation/codec/md5.h"

namespace {

std::string Hex(const std::string& data) {
  char hex[kMD5HexSize];
  md5_hex_of_buffer(data.data(), static_cast<uint32_t>(data.size()), hex);
  return hex;
}

TEST(MD5, Rfc1321TestSuite) {
  const std::pair<std::string, std::string> suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [input, digest] : suite) EXPECT_EQ(digest, Hex(input)) << '"' << input << '"';
  char hex[kMD5HexSize];
  md5_hex_of_buffer("", 0, hex);
  EXPECT_EQ(32u, std::strlen(hex));
}

TEST(MD5, PiecewiseUpdatesGiveTheSameDigest) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 7 + 3));
  unsigned char whole[16];
  MD5Digest(data.data(), static_cast<uint32_t>(data.size()), whole);
  for (size_t step : {1u, 3u, 63u, 64u, 65u, 127u, 500u}) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    for (size_t at = 0; at < data.size(); at += step) {
      size_t n = std::min(step, data.size() - at);
      MD5Update(&ctx, data.data() + at, static_cast<uint32_t>(n));
    }
    unsigned char pieces[16];
    MD5Final(pieces, &ctx);
    EXPECT_EQ(0, std::memcmp(whole, pieces, 16)) << "step " << step;
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&ctx);
    for (size_t i = 0; i < sizeof ctx; ++i) ASSERT_EQ(0, raw[i]) << "context cleared";
  }
}

TEST(MD5, NullDataOnlyCounts) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, nullptr, 10);
  EXPECT_EQ(80u, ctx.count[0]);
  MD5Update(&ctx, nullptr, 0);
  EXPECT_EQ(80u, ctx.count[0]);
}

struct Base64Row {
  const char* why;
  std::string text;
  std::string expected;
};

TEST(Base64, LenientDecoding) {
  const Base64Row rows[] = {
      {"a whole group", "TWFu", "Man"},
      {"three characters give two bytes", "TWE", "Ma"},
      {"two characters give one byte", "TQ", "M"},
      {"a single leftover character gives nothing", "TWFuT", "Man"},
      {"padding stops the decoding", "TWE=TWFu", "Ma"},
      {"a line break stops the decoding", "TWFu\r\nTWFu", "Man"},
      {"any character outside the alphabet stops", "TW-Fu", "M"},
      {"empty", "", ""},
      {"the whole alphabet", "+/+/", "\xfb\xff\xbf"},
      {"longer text", "aGVsbG8gd29ybGQ", "hello world"},
  };
  for (const Base64Row& r : rows) {
    std::vector<unsigned char> out(Base64DecodedSizeBound(r.text.size()) + 1, 0xEE);
    uint64_t n = Base64Decode(r.text.data(), r.text.size(), out.data());
    EXPECT_EQ(r.expected, std::string(out.begin(), out.begin() + static_cast<long>(n))) << r.why;
  }
  unsigned char out[8];
  EXPECT_EQ(3u, Base64Decode("TWFuTWFu", 4, out)) << "length bounds the reading";
  EXPECT_EQ(0u, Base64Decode("TWFu", 0, out));
}

TEST(Ipv4Text, DottedQuadScan) {
  const std::pair<const char*, bool> rows[] = {
      {"1.2.3.4", true},          {"255.255.255.255", true}, {"256.1.1.1", false},
      {"1.2.3", false},           {" 1.2.3.4", true},        {"1.2.3.4abc", true},
      {"1.2.3.4.5", true},        {"", false},               {"a.b.c.d", false},
      {"1.2.3.4           ", false},
  };
  for (const auto& [text, ok] : rows) EXPECT_EQ(ok, IsDottedQuadIPv4(text)) << '"' << text << '"';
  EXPECT_FALSE(IsDottedQuadIPv4(nullptr));
}

TEST(HostName, Syntax) {
  const std::pair<const char*, bool> rows[] = {
      {"a.com", true},        {"abcd", false},        {"a.co", false},
      {"mail.example.com", true}, {"example.com.", false}, {"ex_ample.com", false},
      {".example.com", false}, {"ex..ample.com", false}, {"-ex.com", false},
      {"a.-ex.com", false},   {"ex-.com", false},     {"ex-a.com", true},
      {"example.com-", true}, {"192.168.0.1", true},
  };
  for (const auto& [text, ok] : rows) EXPECT_EQ(ok, IsValidHostName(text, 0)) << '"' << text << '"';
  EXPECT_FALSE(IsValidHostName(nullptr, 0));
  EXPECT_TRUE(IsValidHostName("a.comXXXX", 5)) << "an explicit length";
  EXPECT_FALSE(IsValidHostName(std::string(256, 'a').c_str(), 0));
  EXPECT_TRUE(IsValidHostName(std::string(255, 'a').c_str(), 0));
}

TEST(AddressText, RuleForms) {
  const unsigned char v4[4] = {192, 168, 0, 10};
  EXPECT_EQ("IPv4 192.168.0.10", std::string(FormatIPv4Address(v4, nullptr).c_str()));
  unsigned char v6[16];
  for (int i = 0; i < 16; ++i) v6[i] = static_cast<unsigned char>(i * 17);
  EXPECT_EQ("IPv6 0.17.34.51.68.85.102.119.136.153.170.187.204.221.238.255",
            std::string(FormatIPv6Address(v6, nullptr).c_str()));
}

TEST(Ipv4Text, StrictParse) {
  const std::pair<const char*, const char*> good[] = {
      {"1.2.3.4", "\x01\x02\x03\x04"}, {"0.0.0.0", std::string("\0\0\0\0", 4).c_str()},
      {"255.255.255.255", "\xff\xff\xff\xff"}};
  for (const auto& [text, bytes] : good) {
    unsigned char out[4];
    ASSERT_EQ(1, inet_pton4(text, out)) << text;
  }
  unsigned char out[4] = {9, 9, 9, 9};
  ASSERT_EQ(1, inet_pton4("10.0.200.1", out));
  EXPECT_EQ(0, std::memcmp(out, "\x0a\x00\xc8\x01", 4));
  const char* bad[] = {"1.2.3",   "1.2.3.4.", "01.2.3.4", "1.2.3.256", "",      "1.2.3.4.5",
                       "1..2.3", ".1.2.3.4", "1.2.3.4 ", "1.2.a.4",   "1.2.3.00"};
  for (const char* text : bad) {
    unsigned char untouched[4] = {7, 7, 7, 7};
    EXPECT_EQ(0, inet_pton4(text, untouched)) << '"' << text << '"';
    EXPECT_EQ(0, std::memcmp(untouched, "\x07\x07\x07\x07", 4)) << text;
  }
}

std::string Ntop(const unsigned char bytes[16]) {
  char out[64];
  EXPECT_NE(nullptr, inet_ntop6(bytes, out, sizeof out));
  return out;
}

TEST(Ipv6Text, ParseAndFormat) {
  struct Row {
    const char* text;
    const char* canonical;
  };
  const Row good[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:db8::ff00:42:8329", "2001:db8::ff00:42:8329"},
      {"2001:0DB8:0000:0000:0000:FF00:0042:8329", "2001:db8::ff00:42:8329"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"::ffff:192.168.1.2", "::ffff:c0a8:102"},
      {"1:0:0:2:2:0:0:3", "1::2:2:0:0:3"},
  };
  for (const Row& r : good) {
    unsigned char bytes[16];
    ASSERT_EQ(1, inet_pton6(r.text, bytes)) << r.text;
    EXPECT_EQ(r.canonical, Ntop(bytes)) << r.text;
  }
  const char* bad[] = {"",         ":",          ":1::",          "1:::2",         "1::2::3",
                       "12345::",  "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7::8",
                       "1:",       "g::",        "::1.2.3",       "::1.2.3.04",    ":1:2:3:4:5:6:7"};
  for (const char* text : bad) {
    unsigned char untouched[16];
    std::memset(untouched, 0x5A, sizeof untouched);
    EXPECT_EQ(0, inet_pton6(text, untouched)) << '"' << text << '"';
    EXPECT_EQ(0x5A, untouched[0]) << text;
  }
}

TEST(Ipv6Text, FormatNeedsRoomForTheNul) {
  unsigned char zeros[16] = {};
  char out[3];
  EXPECT_EQ(out, inet_ntop6(zeros, out, 3));
  EXPECT_STREQ("::", out);
  EXPECT_EQ(nullptr, inet_ntop6(zeros, out, 2));
  unsigned char single[16] = {0, 1, 0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7};
  EXPECT_EQ("1:0:2:3:4:5:6:7", Ntop(single)) << "a single zero word is written as 0";
}

TEST(ByteOrder, ReadsAndWritesEachWidthAndDirection) {
  // High bits set in every byte, so that a sign extension or a lost shift shows.
  using Read = uint64_t (*)(const uint8_t*);
  using Write = void (*)(uint8_t*, uint64_t);
  struct Case {
    const char* name;
    uint64_t value;
    std::vector<uint8_t> bytes;
    Read read;
    Write write;
  };
  const Case cases[] = {
      {"LE16", 0xF1E2, {0xE2, 0xF1}, [](const uint8_t* p) -> uint64_t { return zaq::ReadLE16(p); },
       [](uint8_t* p, uint64_t v) { zaq::WriteLE16(p, static_cast<uint16_t>(v)); }},
      {"BE16", 0xF1E2, {0xF1, 0xE2}, [](const uint8_t* p) -> uint64_t { return zaq::ReadBE16(p); },
       [](uint8_t* p, uint64_t v) { zaq::WriteBE16(p, static_cast<uint16_t>(v)); }},
      {"LE32", 0xF1E2D3C4, {0xC4, 0xD3, 0xE2, 0xF1},
       [](const uint8_t* p) -> uint64_t { return zaq::ReadLE32(p); },
       [](uint8_t* p, uint64_t v) { zaq::WriteLE32(p, static_cast<uint32_t>(v)); }},
      {"BE32", 0xF1E2D3C4, {0xF1, 0xE2, 0xD3, 0xC4},
       [](const uint8_t* p) -> uint64_t { return zaq::ReadBE32(p); },
       [](uint8_t* p, uint64_t v) { zaq::WriteBE32(p, static_cast<uint32_t>(v)); }},
      {"LE64", 0xF1E2D3C4B5A69788, {0x88, 0x97, 0xA6, 0xB5, 0xC4, 0xD3, 0xE2, 0xF1},
       [](const uint8_t* p) -> uint64_t { return zaq::ReadLE64(p); },
       [](uint8_t* p, uint64_t v) { zaq::WriteLE64(p, v); }},
      {"BE64", 0xF1E2D3C4B5A69788, {0xF1, 0xE2, 0xD3, 0xC4, 0xB5, 0xA6, 0x97, 0x88},
       [](const uint8_t* p) -> uint64_t { return zaq::ReadBE64(p); },
       [](uint8_t* p, uint64_t v) { zaq::WriteBE64(p, v); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value, c.read(c.bytes.data())) << c.name;
    // At an odd offset, with a guard byte either side: a write stays within its width.
    std::vector<uint8_t> buffer(c.bytes.size() + 2, 0x5A);
    c.write(buffer.data() + 1, c.value);
    EXPECT_EQ(c.bytes, std::vector<uint8_t>(buffer.begin() + 1, buffer.end() - 1)) << c.name;
    EXPECT_EQ(0x5A, buffer.front()) << c.name;
    EXPECT_EQ(0x5A, buffer.back()) << c.name;
  }
}

}  // namespace
