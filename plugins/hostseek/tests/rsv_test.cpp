#include "plugins/hostseek/rsv.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "plugins/hostseek/tests/dns_message.h"

namespace {

using namespace hostseek_test;

uint32_t FixedPid() { return 4242; }
int32_t FixedClock(int32_t* s, int32_t* us) {
  *s = 1700000000;
  *us = 123456;
  return 0;
}

class RsvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prng_seed(&state_.prng, 1, 2, 3);
    state_.options = RSV_DEFAULT_OPTIONS;
  }
  std::string Build(const std::string& name, int32_t type, int32_t* code) {
    uint8_t buffer[512];
    *code = rsv_mkquery(&state_, name.c_str(), type, buffer, sizeof(buffer));
    return *code > 0 ? std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(*code)) : "";
  }
  rsv_state state_ = {};
};

TEST_F(RsvTest, QueryBuildingAcceptsHostNamesAndRefusesWhatCannotBeAsked) {
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  std::string name255;
  while (name255.size() < 255) name255 += "abcdefghi.";
  name255.resize(255);
  const struct {
    std::string name;
    int32_t type;
    int32_t code;  // > 0: the query's length
  } kCases[] = {
      {"example.com", 1, 12 + 13 + 4},
      {"example.com.", 16, 12 + 13 + 4},
      {"", 1, 12 + 1 + 4},
      {"Under_score-1.example", 15, 12 + 23 + 4},
      {label63 + ".x", 1, 12 + 67 + 4},
      {name255, 1, 12 + 257 + 4},
      {".", 1, RSV_ERR_BAD_LABEL},
      {"a..b", 1, RSV_ERR_BAD_LABEL},
      {"a.b..", 1, RSV_ERR_BAD_LABEL},
      {"bad!name.example", 1, RSV_ERR_BAD_LABEL},
      {"sp ace.example", 1, RSV_ERR_BAD_LABEL},
      {label64 + ".x", 1, RSV_ERR_LABEL_TOO_LONG},
      {name255 + "a", 1, RSV_ERR_NAME_TOO_LONG},
      {"example.com", 17, RSV_ERR_TYPE},
      {"example.com", 0, RSV_ERR_TYPE},
      {"example.com", 255, 12 + 13 + 4},
  };
  for (const auto& c : kCases) {
    int32_t code = 0;
    const std::string query = Build(c.name, c.type, &code);
    EXPECT_EQ(c.code, code) << c.name << " type " << c.type;
    if (code <= 0) continue;
    EXPECT_EQ(0x01, static_cast<uint8_t>(query[2])) << "recursion desired";
    EXPECT_EQ(U16(1) + U16(0) + U16(0) + U16(0), query.substr(4, 8));
    EXPECT_EQ(U16(static_cast<uint16_t>(c.type)) + U16(1), query.substr(query.size() - 4));
  }
  int32_t a = 0;
  int32_t b = 0;
  EXPECT_EQ(Build("example.com", 1, &a).substr(12), Build("example.com.", 1, &b).substr(12));
  EXPECT_EQ(Name("example.com"), Build("example.com", 1, &a).substr(12, 13));
}

TEST_F(RsvTest, QueryBufferTooSmallIsRefused) {
  uint8_t buffer[20];
  EXPECT_EQ(RSV_ERR_TOO_LONG, rsv_mkquery(&state_, "example.com", 1, buffer, sizeof(buffer)));
}

TEST(RsvIds, SeedFromTheInjectedProcessAndClockGivesOneSequence) {
  rsv_config config = {};
  config.resolver_config_file = "/nonexistent/resolv.conf";
  config.process_id = FixedPid;
  config.time_of_day = FixedClock;
  rsv_state a = {};
  rsv_state b = {};
  EXPECT_EQ(RSV_ERR_NO_SERVER_LIST, rsv_init(&a, &config));
  EXPECT_EQ(RSV_ERR_NO_SERVER_LIST, rsv_init(&b, &config));
  std::set<uint16_t> first_block;
  for (int i = 0; i < 64; ++i) {
    const uint16_t id = prng_next(&a.prng);
    EXPECT_EQ(id, prng_next(&b.prng)) << i;
    if (i < 8) first_block.insert(id);
  }
  EXPECT_EQ(8u, first_block.size()) << "a block repeats no id";

  prng_state other = {};
  prng_seed(&other, 4243, 1700000000, 123456);
  prng_state same = {};
  prng_seed(&same, 4242, 1700000000, 123456);
  EXPECT_NE(0, std::memcmp(other.key, same.key, 16));

  // Stirring changes the pool; the key follows when the passes over it wrap.
  const prng_state before = same;
  for (int i = 0; i < 32 * 3; ++i) prng_stir(&same, static_cast<uint16_t>(i * 7 + 1));
  EXPECT_NE(0, std::memcmp(before.pool, same.pool, sizeof(same.pool)));
  EXPECT_NE(0, std::memcmp(before.key, same.key, 16));
}

class ResolverConfigTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) {
    path_ = (std::filesystem::temp_directory_path() /
             ("zaq_rsv_conf_" + std::to_string(::getpid()) + ".conf"))
                .string();
    std::ofstream(path_) << text;
    return path_;
  }
  void TearDown() override {
    if (!path_.empty()) std::filesystem::remove(path_);
  }
  std::string path_;
};

TEST_F(ResolverConfigTest, FirstThreeIPv4NameServersInOrder) {
  const std::string path = Write(
      "# comment\n"
      "search example\n"
      "nameserver 2001:db8::53\n"
      "nameserver 127.0.0.2\n"
      "  nameserver\t127.0.0.3   # trailing\n"
      "nameserver not-an-address\n"
      "nameserver 127.0.0.1\n"
      "nameserver 127.0.0.4\n");
  in_addr servers[3];
  ASSERT_EQ(3, ReadResolverConfig(path.c_str(), servers, 3));
  const char* expected[] = {"127.0.0.2", "127.0.0.3", "127.0.0.1"};
  for (int i = 0; i < 3; ++i) {
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &servers[i], text, sizeof(text));
    EXPECT_STREQ(expected[i], text);
  }
  EXPECT_EQ(-1, ReadResolverConfig("/nonexistent/resolv.conf", servers, 3));

  rsv_state state = {};
  rsv_config config = {path.c_str(), 5353, nullptr, nullptr};
  ASSERT_EQ(0, rsv_init(&state, &config));
  EXPECT_EQ(3, state.server_count);
  EXPECT_EQ(htons(5353), state.servers[0].sin_port);
  EXPECT_EQ(5000, state.retrans);
  EXPECT_EQ(2, state.retry);
  EXPECT_EQ(RSV_DEFAULT_OPTIONS | RSV_INITIALISED, state.options);
  rsv_close(&state);
  EXPECT_EQ(0u, state.options & RSV_INITIALISED);

  const std::string empty = Write("search example\n");
  EXPECT_EQ(RSV_ERR_NO_SERVER_LIST, rsv_init(&state, &config));
  (void)empty;
  rsv_query query = {};
  EXPECT_EQ(RSV_ERR_NOT_INITIALISED, rsv_query_list(&state, &query, 1));
}

TEST(RsvParser, WholeMessagesOnlyAndEveryRecordInsideIt) {
  const std::string good =
      Message("a.example", 1, {{kToQuestion, 1, Bytes({192, 0, 2, 7})}, {Name("b"), 16, Txt({"x"})}});
  // A bit-string label (0x41, 8 bits, one byte) inside an owner name.
  const std::string bitstring =
      Message("a.example", 1, {{Bytes({0x41, 8, 0xAB, 0}), 1, Bytes({1, 2, 3, 4})}});
  const struct {
    const char* what;
    std::string message;
    int32_t code;
  } kCases[] = {
      {"a whole message", good, 0},
      {"a bit-string label", bitstring, 0},
      {"a header of four bytes", Bytes({0, 1, 0x81, 0x80}), 0},
      {"three bytes", Bytes({0, 1, 0x81}), RSV_ERR_MALFORMED},
      {"trailing bytes", good + "x", RSV_ERR_MALFORMED},
      {"one byte short", good.substr(0, good.size() - 1), RSV_ERR_MALFORMED},
      {"more answers than there are",
       good.substr(0, 6) + U16(3) + good.substr(8), RSV_ERR_MALFORMED},
      {"an extended label type",
       Message("a.example", 1, {{Bytes({0x80, 0}), 1, Bytes({1, 2, 3, 4})}}), RSV_ERR_MALFORMED},
      {"data past the end",
       good.substr(0, good.size() - 4) + U16(200) + good.substr(good.size() - 2),
       RSV_ERR_MALFORMED},
  };
  for (const auto& c : kCases) {
    rsv_parse parse;
    EXPECT_EQ(c.code, rsv_initparse(&parse, U8(c.message), c.message.size())) << c.what;
  }

  rsv_parse parse;
  ASSERT_EQ(0, rsv_initparse(&parse, U8(good), good.size()));
  EXPECT_EQ(0x1234, parse.id);
  rsv_record rr;
  ASSERT_EQ(0, rsv_parserr(&parse, 1, 1, &rr));
  EXPECT_STREQ("b", rr.name);
  EXPECT_EQ(16, rr.type);
  ASSERT_EQ(0, rsv_parserr(&parse, 1, 0, &rr));  // back to an earlier record
  EXPECT_STREQ("a.example", rr.name);
  EXPECT_EQ(4, rr.rdata_length);
  EXPECT_EQ(60u, rr.ttl);
  EXPECT_EQ(192, rr.rdata[0]);
  ASSERT_EQ(0, rsv_parserr(&parse, 0, 0, &rr));
  EXPECT_STREQ("a.example", rr.name);
  EXPECT_EQ(nullptr, rr.rdata);
  EXPECT_EQ(RSV_ERR_INDEX, rsv_parserr(&parse, 1, 2, &rr));
  EXPECT_EQ(RSV_ERR_INDEX, rsv_parserr(&parse, 2, 0, &rr));
  EXPECT_EQ(RSV_ERR_MALFORMED, rsv_parserr(&parse, 4, 0, &rr));

  ASSERT_EQ(0, rsv_initparse(&parse, U8(bitstring), bitstring.size()));
  ASSERT_EQ(0, rsv_parserr(&parse, 1, 0, &rr));
  EXPECT_EQ('\xAB', rr.name[0]);
  EXPECT_EQ(1u, std::strlen(rr.name));
}

TEST(RsvParser, NameExpansionFollowsPointersAndRejectsLoopsAndOverruns) {
  const std::string header = std::string(12, '\0');
  const struct {
    const char* what;
    std::string message;
    size_t at;
    size_t out_size;
    int32_t code;  // bytes at the position, or the error
    const char* name;
  } kCases[] = {
      {"labels", header + Name("mail.example"), 12, 256, 14, "mail.example"},
      {"the root", header + Bytes({0}), 12, 256, 1, ""},
      {"a pointer after a label", header + Name("example") + Bytes({4}) + "mail" + Bytes({0xC0, 12}),
       21, 256, 7, "mail.example"},
      {"a pointer to itself", header + Bytes({0xC0, 12}), 12, 256, RSV_ERR_MALFORMED, nullptr},
      {"two pointers to each other", header + Bytes({0xC0, 14, 0xC0, 12}), 12, 256,
       RSV_ERR_MALFORMED, nullptr},
      {"a label looping back", header + Bytes({1, 'a', 0xC0, 12}), 12, 256, RSV_ERR_MALFORMED,
       nullptr},
      {"a pointer outside", header + Bytes({0xC0, 200}), 12, 256, RSV_ERR_MALFORMED, nullptr},
      {"a label past the end", header + Bytes({5, 'a', 'b'}), 12, 256, RSV_ERR_MALFORMED, nullptr},
      {"no end", header + Bytes({1, 'a'}), 12, 256, RSV_ERR_MALFORMED, nullptr},
      {"an extended label", header + Bytes({0x42, 0}), 12, 256, RSV_ERR_MALFORMED, nullptr},
      {"a small output", header + Name("mail.example"), 12, 12, RSV_ERR_TOO_LONG, nullptr},
      {"an output just large enough", header + Name("mail.example"), 12, 13, 14, "mail.example"},
  };
  for (const auto& c : kCases) {
    char out[256];
    const uint8_t* start = U8(c.message);
    EXPECT_EQ(c.code, rsv_expand_name(start, start + c.message.size(), start + c.at, out, c.out_size))
        << c.what;
    if (c.name != nullptr && c.code > 0) {
      EXPECT_STREQ(c.name, out) << c.what;
    }
  }
}

}  // namespace
