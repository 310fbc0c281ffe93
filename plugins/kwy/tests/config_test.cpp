// The configuration text: keys, continuations, limits and the reasons it is refused.
#include <gtest/gtest.h>

#include <string>

#include "plugins/kwy/kwy_config.h"

namespace {

using kwy::KwyConfig;

KwyConfig Parse(const std::string& text, bool expect_ok = true) {
  KwyConfig config;
  std::string error;
  EXPECT_EQ(expect_ok, kwy::ParseKwyConfig(text.data(), text.size(), &config, &error)) << error;
  return config;
}

std::string Error(const std::string& text) {
  KwyConfig config;
  std::string error;
  EXPECT_FALSE(kwy::ParseKwyConfig(text.data(), text.size(), &config, &error));
  return error;
}

TEST(KwyConfigTest, ReadsEveryKey) {
  const KwyConfig c = Parse(
      "# comment\r\n"
      "  \tKwySenderID 12345 \t\n"
      "\n"
      "KwySenderPsw   secret\n"
      "KwyRttUpdate 900\r"
      "KwyServers 192.0.2.1:7000:5, 192.0.2.2:7000\n"
      "KwyServers kwy.example:8000\n"
      "UnknownKey value\n"
      "KwyThoroughness high\n");
  EXPECT_EQ(12345u, c.sender_id);
  EXPECT_EQ("secret", c.password);
  EXPECT_EQ(900u, c.refresh_seconds);
  EXPECT_EQ(2, c.mode);
  ASSERT_EQ(3u, c.servers.size());
  EXPECT_EQ("192.0.2.1", c.servers[0].name);
  EXPECT_EQ(7000, c.servers[0].port);
  EXPECT_EQ(5, c.servers[0].weight);
  EXPECT_EQ(1, c.servers[1].weight);
  EXPECT_EQ("kwy.example", c.servers[2].name);
  EXPECT_EQ(8000, c.servers[2].port);
}

TEST(KwyConfigTest, ValuesAndLimits) {
  struct Case {
    const char* text;
    uint32_t refresh;
    uint8_t mode;
    size_t servers;
    const char* password;
  };
  const Case cases[] = {
      {"KwyServers a:1\n", 600, 0, 1, ""},                               // no refresh line
      {"KwyRttUpdate 10\nKwyServers a:1\n", 30, 0, 1, ""},               // raised to 30
      {"KwyRttUpdate x5\nKwyRttUpdate 40\n", 40, 0, 0, ""},              // no digit: not taken
      {"KwyThoroughness MEDIUMISH\n", 600, 1, 0, ""},                    // prefix of the keyword
      {"KwyThoroughness auto\n", 600, 3, 0, ""},
      {"KwyThoroughness off\n", 600, 127, 0, ""},
      {"KwyThoroughness sometimes\n", 600, 0, 0, ""},                    // no keyword: LOW
      {"KwyThoroughness\nKwySenderPsw\n", 600, 0, 0, ""},                // no value: ignored
      {"KwySenderPsw 0123456789012345678901234567890123456789\n", 600, 0, 0,
       "0123456789012345678901234567890"},                               // 31 kept
      {"kwyservers a:1\n", 600, 0, 0, ""},                               // keys are exact
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const KwyConfig config = Parse(c.text);
    EXPECT_EQ(c.refresh, config.refresh_seconds);
    EXPECT_EQ(c.mode, config.mode);
    EXPECT_EQ(c.servers, config.servers.size());
    EXPECT_EQ(c.password, config.password);
  }
}

TEST(KwyConfigTest, ContinuationLinesAndTheLineLimit) {
  KwyConfig c = Parse("KwyServers a:1, \\\n   b:2 \\\n\tc:3\nKwySenderID 7\n");
  ASSERT_EQ(3u, c.servers.size());
  EXPECT_EQ("b", c.servers[1].name);
  EXPECT_EQ("c", c.servers[2].name);
  EXPECT_EQ(7u, c.sender_id);
  // Without a blank at the start of the next line, the backslash stays and the line ends.
  c = Parse("KwySenderPsw abc\\\nKwySenderID 9\n");
  EXPECT_EQ("abc\\", c.password);
  EXPECT_EQ(9u, c.sender_id);
  // A logical line of 1022 characters is read; one longer ends the reading.
  const std::string key = "KwySenderPsw ";
  c = Parse(key + std::string(1022 - key.size(), 'p') + "\nKwySenderID 5\n");
  EXPECT_EQ(5u, c.sender_id);
  c = Parse("KwySenderID 4\n" + key + std::string(1023 - key.size(), 'p') +
            "\nKwySenderID 5\nKwyServers a:1\n");
  EXPECT_EQ(4u, c.sender_id);
  EXPECT_TRUE(c.servers.empty());
  // The limit holds for a line made of continuations too.
  c = Parse(key + std::string(600, 'p') + "\\\n " + std::string(600, 'q') + "\nKwySenderID 5\n");
  EXPECT_EQ(0u, c.sender_id);
}

TEST(KwyConfigTest, ServerLists) {
  std::string fifteen = "KwyServers ";
  for (int i = 0; i < 15; ++i) fifteen += "s" + std::to_string(i) + ":" + std::to_string(100 + i) + " ";
  KwyConfig c = Parse(fifteen);
  ASSERT_EQ(13u, c.servers.size());
  EXPECT_EQ("s12", c.servers[12].name);
  c = Parse("KwyServers a:1:0\n");
  EXPECT_EQ(1, c.servers[0].weight);
  c = Parse("KwyServers " + std::string(200, 'h') + ":1\n");
  EXPECT_EQ(127u, c.servers[0].name.size());
}

TEST(KwyConfigTest, RefusedTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"KwySenderID 1\nKwySenderID 2\n", "duplicate KwySenderID parameter found"},
      {"KwySenderPsw a\nKwySenderPsw b\n", "duplicate KwySenderPsw parameter found"},
      {"KwyRttUpdate 40\nKwyRttUpdate 50\n", "duplicate KwyRttUpdate parameter found"},
      {"KwyThoroughness HIGH\nKwyThoroughness LOW\n", "duplicate KwyThoroughness parameter found"},
      {"KwyServers :a:1\n", "invalid server string format"},
      {"KwyServers a:1, b, c:2\n", "invalid server string format, 1"},
      {"KwyServers a:1:2:3\n", "invalid server string format, 0"},
      {"KwyServers a:1 :2\n", "server's name not set"},
      {"KwyServers a:0\n", "server's port not set, a"},
      {"KwyServers a:1 b:x\n", "server's port not set, b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error, Error(c.text));
  }
  // A second sender id or mode after a zero value is taken.
  KwyConfig c = Parse("KwySenderID 0\nKwySenderID 3\nKwyThoroughness LOW\nKwyThoroughness HIGH\n");
  EXPECT_EQ(3u, c.sender_id);
  EXPECT_EQ(2, c.mode);
}

}  // namespace
