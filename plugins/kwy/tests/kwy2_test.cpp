// The version-2 client without a network: the pair readers, packing against the goldens of an
// independent encoder and its limits, trailers, reply checks and parsing, the server choice.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/codec/md5.h"
#include "foundation/tests/temp_dir.h"
#include "plugins/kwy/kwy2_client.h"
#include "plugins/kwy/kwy2_configure.h"
#include "plugins/kwy/kwy2_map.h"
#include "plugins/kwy/tests/kwy2_test_support.h"
#include "plugins/kwy/tests/kwy_test_support.h"
#include "tests/support/kwy/fake_kwy2_server.h"

namespace {

using kwy::Kwy2Map;
using kwy::Kwy2Pair;
using kwy_test::HashSet;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Runs one of the two pair readers and returns the pairs it reports as strings, so tests can
// compare by content. The readers are passed no capacity, so the table must have room for
// kMaxKwy2Pairs entries whatever the text holds; entries from n on are ignored.
Pairs Read(bool file_form, const std::string& text) {
  std::vector<Kwy2Pair> table(kwy::kMaxKwy2Pairs);
  const int n = file_form ? kwy::ReadKwy2FilePairs(text.data(), text.size(), table.data())
                          : kwy::ReadKwy2TextPairs(text.data(), text.size(), table.data());
  Pairs pairs;
  for (int i = 0; i < n; ++i) pairs.emplace_back(table[i].key, table[i].value);
  return pairs;
}

// One input goes through both readers because their rules differ: the text form drops blanks
// inside a value and keeps a key without a value, while the file form keeps inner blanks, skips
// such a key and joins lines ending in a backslash.
TEST(Kwy2PairsTest, TextAndFileForms) {
  std::string many;
  // Two pairs more than the 128 that either reader may return; the surplus has to be dropped
  // without an error.
  for (int i = 0; i < 130; ++i) many += "K" + std::to_string(i) + " v\n";
  const std::string long_value = "Key " + std::string(2000, 'x');
  struct Case {
    const char* why;
    std::string text;
    Pairs text_form;
    Pairs file_form;
  };
  // In the continued line the text form leaves the backslash in the value and reads "b" as a new
  // key with an empty value. The file form removes the backslash, the line end and the leading
  // blanks of the next line, which gives "ab".
  const Case cases[] = {
      {"one pair", "Key value", {{"Key", "value"}}, {{"Key", "value"}}},
      {"blanks inside a value", "  Key   a b\tc  \n", {{"Key", "abc"}}, {{"Key", "a b\tc"}}},
      {"comment lines", "# Key x\n\t# y\nKey v\n", {{"Key", "v"}}, {{"Key", "v"}}},
      {"a key without a value", "Key\nOther x", {{"Key", ""}, {"Other", "x"}}, {{"Other", "x"}}},
      {"a continued line", "Key a\\\n  b\n", {{"Key", "a\\"}, {"b", ""}}, {{"Key", "ab"}}},
      {"CR and LF", "A 1\r\nB 2\r\n", {{"A", "1"}, {"B", "2"}}, {{"A", "1"}, {"B", "2"}}},
      {"blank lines between", "\n\n  \nA 1\n\n", {{"A", "1"}}, {{"A", "1"}}},
      {"nothing", "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.text_form, Read(false, c.text));
    EXPECT_EQ(c.file_form, Read(true, c.text));
  }
  EXPECT_EQ(128u, Read(false, many).size());
  EXPECT_EQ(128u, Read(true, many).size());
  // The text form shortens an overlong value to 1023 characters, and the rest of the line must not
  // turn up as a second pair. The file form below gives up the whole line instead.
  const Pairs cut = Read(false, long_value);
  ASSERT_EQ(1u, cut.size());
  EXPECT_EQ(1023u, cut[0].second.size());
  EXPECT_TRUE(Read(true, long_value).empty());  // a file line is at most 1022 characters
}

// For "ab" the sum is 319 × 97 × 98 + 98 = 3032512, whose low three bits are zero, so XOR with
// process id 5 gives 3032517. The unsigned constants keep the expected values in the same modulo
// 2^32 arithmetic as a 32-bit id.
TEST(Kwy2ClientIdTest, NameWeightsAndProcess) {
  // 319 × ('a' × 'b') + 'b' × 1 + 'a' × 0, XOR the process id.
  EXPECT_EQ((319u * 97 * 98 + 98) ^ 5u, kwy::MakeKwy2ClientId("ab", false, 0, 5));
  // Weights 1, 0, -1: "abc" adds 'c' - 'a'.
  EXPECT_EQ(319u * 97 * 98 * 99 + 99 - 97, kwy::MakeKwy2ClientId("abc", false, 0, 0));
  // An empty name contributes nothing, not even the factor 319, so the process id comes through
  // unchanged.
  EXPECT_EQ(7u, kwy::MakeKwy2ClientId("", false, 0, 7));
}

// Packs queries for a client opened on a map file in a temporary directory. Configure writes the
// settings, Open reads them into a new client, and Pack uses that client, so a test calls them in
// this order.
class Kwy2PackTest : public ::testing::Test {
 protected:
  // Repeated calls work on the same map file, so settings add up across a test. A failed ASSERT
  // here returns only from this helper, not from the test that called it.
  void Configure(const std::string& text) {
    const int32_t r = kwy::ConfigureKwy2FromText(nullptr, text.data(), static_cast<int32_t>(text.size()),
                                                 path_.c_str());
    ASSERT_GE(r, 0);
  }
  // Replaces the client held so far without closing it; a test that opens more than once has to
  // call Kwy2Close in between.
  void Open() {
    state_ = kwy_test::NewState(path_);
    ASSERT_EQ(0, kwy::Kwy2Init(state_.get())) << state_->error;
  }
  // The pointer is empty if a test never opened a client. After the golden test the last client
  // has already been closed, so Kwy2Close runs a second time on it and has to tolerate that.
  void TearDown() override {
    if (state_) kwy::Kwy2Close(state_.get());
  }
  // Returns the packet length, or 0 on failure with the reason in state_->error. The size is
  // passed apart from the buffer so that a test can state a smaller one than it really has.
  uint16_t Pack(const std::vector<Kwy2QueryEntry>& entries, uint8_t* out, int32_t size,
                uint8_t flags = 1) {
    return kwy::Kwy2PackQuery(state_.get(), flags, entries.data(), static_cast<int32_t>(entries.size()),
                              &block_, out, size);
  }

  // Has to stay the first member: path_ is initialised from it, and being destroyed last it
  // outlives the client that uses the map file.
  TempDir dir_;
  std::u16string path_ = dir_.Wide("kwy2.map");
  std::unique_ptr<Kwy2Client> state_;
  Kwy2QueryBlock block_{};
};

std::map<std::string, std::vector<uint8_t>> Goldens() {
  return kwy_test::ReadGoldens(KWY_TEST_DATA_DIR "/golden_kwy2_packets.txt");
}

// Two inputs, four flag settings and two password settings make the 16 goldens, under names such
// as "two-entries-sort-psw".
TEST_F(Kwy2PackTest, PacketsEqualTheGoldens) {
  // Unsorted, with values on both sides of 0x80000000: a signed and an unsigned sort would order
  // them differently, so the sorted goldens pin down which one is used.
  const std::vector<uint32_t> a = {0x90000001, 0x00000005, 0xFFFFFFFF, 0x7FFFFFFF, 0x12345678};
  const std::vector<uint32_t> b = {0x0000AAAA, 0xDEADBEEF, 0x00000001};
  const std::vector<uint32_t> c = {0x80000000, 0x00000002, 0x40000000, 0x00000003,
                                   0xC0000000, 0x00000004, 0x00000001};
  std::map<std::string, std::vector<Kwy2QueryEntry>> inputs;
  inputs["two-entries"] = {{HashSet(a, 0, 0, 0, 0x0102), HashSet(b)}, {HashSet(c), HashSet({})}};
  inputs["own-flags"] = {{HashSet(a, 4, 0x0AAA, 0x01020304, 0x7F01), HashSet(b, 8, 0x0BBB, 7)},
                         {HashSet(c, 12), HashSet({})}};
  // The map's flags as configurations leave them: the second keeps the bit of the first.
  const std::vector<std::pair<std::string, std::vector<std::string>>> flags = {
      {"none", {"Kwy2Flags none"}},
      {"sort", {"Kwy2Flags SORT_HASHES"}},
      {"shuffle", {"Kwy2Flags none", "Kwy2Flags reshuffle_hashes"}},
      {"both", {"Kwy2Flags SORT_HASHES", "Kwy2Flags RESHUFFLE_HASHES"}},
  };
  // Filled once for all 16 packets and not reset between them, unlike the client id and the random
  // state.
  for (int i = 0; i < 20; ++i) block_.bytes[i] = static_cast<uint8_t>(i + 1);
  block_.last = 0x41;
  const auto goldens = Goldens();
  ASSERT_EQ(16u, goldens.size());
  // The run without a password comes first because the map file is shared and no configuration
  // here takes a password out again.
  for (const bool password : {false, true}) {
    for (const auto& [flags_name, texts] : flags) {
      // The texts are applied in order to what the previous round left in the map. "shuffle"
      // therefore starts with "none", or the sort bit of the round before would still be set.
      for (const std::string& t : texts) {
        Configure("Kwy2SenderID 12345\n" + std::string(password ? "Kwy2SenderPsw secret\n" : "") + t);
      }
      Open();
      for (const auto& [entries_name, entries] : inputs) {
        const std::string name = entries_name + "-" + flags_name + (password ? "-psw" : "");
        SCOPED_TRACE(name);
        // Both values are overwritten after opening and again before each packet. Otherwise the id
        // would vary with the process, and the second input would depend on the random numbers the
        // first had used up.
        state_->client_id = 0x0A0B0C0D;
        state_->random_state = 0x12345678;
        uint8_t packet[512];
        const uint16_t length = Pack(entries, packet, sizeof packet);
        ASSERT_NE(0, length) << state_->error;
        EXPECT_EQ(goldens.at(name), std::vector<uint8_t>(packet, packet + length));
      }
      // Open in the next round replaces the pointer, so this client has to be closed here.
      kwy::Kwy2Close(state_.get());
    }
  }
}

// Each case checks the length and the exact message, since the order of the checks decides which
// of several broken limits is reported.
TEST_F(Kwy2PackTest, LimitsOfAPacket) {
  Configure("Kwy2SenderID 1");
  Open();
  struct Case {
    const char* why;
    std::vector<Kwy2QueryEntry> entries;
    int32_t size;
    uint16_t length;
    const char* error;
  };
  const Kwy2HashSet hundred = HashSet(kwy_test::Counting(100));
  // Eleven one-hash sets would need only 48 + 11 × 12 + 16 = 196 bytes, so the number of entries
  // is the sole reason to refuse them.
  const std::vector<Kwy2QueryEntry> eleven(11, Kwy2QueryEntry{HashSet({1}), HashSet({})});
  Kwy2HashSet too_many = HashSet({1});
  // Only the count is raised, no further hashes are filled in. The count has to be refused before
  // that many are read.
  too_many.count = 101;
  // A set takes 8 bytes plus 4 per hash, between a 48-byte header and a 16-byte trailer. With 100
  // and 5 hashes that is 48 + 408 + 28 + 16 = 500. With 10 expanding hashes the sets end at 48 +
  // 48 + 408 = 504, and the trailer would bring the packet to 520. The expanding set is counted
  // first, as the pkt_len values show.
  const Case cases[] = {
      {"100 major and 10 expanding hashes", {{hundred, HashSet(kwy_test::Counting(10))}}, 512, 0,
       "too many hashes, set=0, pkt_len=504, (major) nh=100"},
      {"100 major and 5 expanding hashes fit", {{hundred, HashSet(kwy_test::Counting(5))}}, 512, 500, ""},
      {"a set runs past the buffer first", {{hundred, hundred}}, 512, 0, "buffer is too small"},
      {"the expanding set too large", {{hundred, hundred}}, 4096, 0,
       "too many hashes, set=0, pkt_len=864, (major) nh=100"},
      {"the trailer past the buffer", {{HashSet({1, 2}), HashSet({})}}, 60, 0, "buffer is too small"},
      {"a count above 100", {{HashSet({1}), too_many}}, 4096, 0,
       "too many hashes, set=0, pkt_len=460, (expanding) nh=101"},
      {"an empty major set", {{HashSet({1}), HashSet({})}, {HashSet({}), HashSet({2})}}, 512, 0, "no hashes"},
      {"no entry", {}, 512, 0, "sets number limit has been reached, 0"},
      {"eleven entries", eleven, 512, 0, "sets number limit has been reached, 11"},
      {"a buffer below the header", {{HashSet({1}), HashSet({})}}, 47, 0, "buffer is too small"},
      {"one hash", {{HashSet({1}), HashSet({})}}, 76, 76, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The memory is 4096 bytes in each case, so what is tested is the size passed in, not the real
    // end of the buffer.
    std::vector<uint8_t> buffer(4096);
    // Accepted cases expect an empty message, and the text of the case before would otherwise
    // still be there.
    state_->error[0] = '\0';
    EXPECT_EQ(c.length, Pack(c.entries, buffer.data(), c.size));
    EXPECT_STREQ(c.error, state_->error);
  }
  // The first entry's expanding set goes first; sets are counted in the header.
  std::vector<uint8_t> buffer(512);
  // The sets take 16 bytes (hashes 9 and 8), 12 (hash 7) and 12 (hash 5), so the total is 104. The
  // second entry's empty expanding set is left out, which makes three sets rather than four. Bytes
  // 18 and 19 hold 0x0304 from the first major set, high byte first.
  ASSERT_EQ(48 + 12 + 16 + 12 + 16, Pack({{HashSet({7}, 0, 0, 0, 0x0304), HashSet({9, 8})},
                                          {HashSet({5}), HashSet({})}},
                                         buffer.data(), 512));
  EXPECT_EQ(3, buffer[17]);
  EXPECT_EQ(0x03, buffer[18]);
  EXPECT_EQ(0x04, buffer[19]);
  EXPECT_EQ(2, buffer[48]);   // the expanding set, id = count and value 1
  EXPECT_EQ(2, buffer[51]);
  EXPECT_EQ(1, buffer[55]);
  EXPECT_EQ(1, buffer[64]);   // then the major set
  EXPECT_EQ(0, buffer[7]);    // first sending
  EXPECT_EQ(0, buffer[8] | buffer[9] | buffer[10] | buffer[11]);  // packing numbers nothing

  // A client that was never opened has to be refused before its map is used; the return value is
  // 0, as for the other packing failures.
  Kwy2Client closed{};
  Kwy2QueryEntry entry{HashSet({1}), HashSet({})};
  EXPECT_EQ(0, kwy::Kwy2PackQuery(&closed, 0, &entry, 1, &block_, buffer.data(), 512));
  EXPECT_STREQ("kwy2 client not initialized", closed.error);
}

TEST(Kwy2TrailerTest, WithoutAPasswordTheFirstSixteenBytesKeyIt) {
  // A 48-byte header, one set of 8 bytes plus one 4-byte hash, and 16 bytes for the trailer. The
  // bytes set below are the version, the number of sets and the hash count of that set.
  std::vector<uint8_t> query(64 + 12, 0);
  query[6] = 2;
  query[17] = 1;
  query[48] = 1;
  kwy_test::SealKwy2Packet(query, "");
  const std::vector<uint8_t> reply =
      kwy_test::BuildKwy2Reply(query, 0, {kwy_test::DerivedResult({}, 0, -1)}, "");
  const uint8_t empty_key[32] = {};
  uint8_t trailer[16];
  kwy::Kwy2Trailer(empty_key, reply.data(), reply.size() - 16, trailer);
  ASSERT_EQ(0, std::memcmp(trailer, reply.data() + reply.size() - 16, 16));
  // The same bytes keyed with the packet's head, not with zeros.
  MD5_CTX md5;
  MD5Init(&md5);
  MD5Update(&md5, reply.data(), 16);
  MD5Update(&md5, reply.data(), static_cast<uint32_t>(reply.size() - 16));
  uint8_t expected[16];
  MD5Final(expected, &md5);
  EXPECT_EQ(0, std::memcmp(expected, trailer, 16));
  // Each round flips one bit in a fresh copy and keeps the trailer it came with, so the recomputed
  // trailer must differ for each of the 16 positions.
  for (size_t i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    std::vector<uint8_t> changed = reply;
    changed[i] ^= 0x40;
    kwy::Kwy2Trailer(empty_key, changed.data(), changed.size() - 16, trailer);
    EXPECT_NE(0, std::memcmp(trailer, changed.data() + changed.size() - 16, 16));
  }
}

// Replies to one query of a client whose id is 0x0A0B0C0D.
class Kwy2ParseTest : public ::testing::Test {
 protected:
  // Builds the query the replies answer: 48 bytes of header, two sets of 8 + 3 × 4 bytes and a
  // 16-byte trailer, 104 in all. Sealing comes after the other fields are written because the
  // trailer covers them.
  void SetUp() override {
    state_.client_id = 0x0A0B0C0D;
    std::memcpy(state_.key, password_.data(), password_.size());
    query_.assign(48, 0);
    query_[3] = 0x39;
    query_[6] = 2;
    // Copied in the byte order of the machine. On a little-endian one byte 12 is the lowest, 0x0D,
    // which is why changing it to 0x0E below is reported as 168496142, one more than the real id.
    std::memcpy(&query_[12], &state_.client_id, 4);
    query_[18] = 0x12;
    query_[19] = 0x34;
    for (int s = 0; s < 2; ++s) {
      const uint8_t head[8] = {3, 4, 0, 3, 0, 0, 0, 1};
      query_.insert(query_.end(), head, head + 8);
      // The last two bytes of a hash are its set and its position from 1, so a hash that lands in
      // the wrong place can be recognised.
      for (uint8_t h = 1; h <= 3; ++h) query_.insert(query_.end(), {0, 0, static_cast<uint8_t>(s), h});
    }
    query_[17] = 2;
    query_.resize(query_.size() + 16);
    kwy_test::SealKwy2Packet(query_, password_);
    sets_ = kwy_test::Kwy2QuerySets(query_);
  }
  // One result for each set of the query. The echo is the number of hashes sent back with each
  // result; -1 sends none.
  std::vector<kwy_test::ScriptedResult> Results(int echo) {
    return {kwy_test::DerivedResult(sets_[0], 0, echo), kwy_test::DerivedResult(sets_[1], 1, echo)};
  }
  // Clears the error text so that a message belongs to this packet, but keeps reply_ as the
  // previous call left it. Tests use that to see what the parser overwrites and what it leaves
  // alone.
  int32_t Parse(const std::vector<uint8_t>& packet) {
    // An exact copy on the heap: a read past the packet is caught.
    auto copy = std::make_unique<uint8_t[]>(packet.size());
    std::memcpy(copy.get(), packet.data(), packet.size());
    state_.error[0] = '\0';
    return kwy::Kwy2ParseReply(&state_, reply_.get(), copy.get(), static_cast<int32_t>(packet.size()));
  }

  std::string password_ = "secret";
  Kwy2Client state_{};
  std::vector<uint8_t> query_;
  std::vector<kwy_test::QuerySet> sets_;
  std::unique_ptr<Kwy2Reply> reply_ = std::make_unique<Kwy2Reply>();
};

TEST_F(Kwy2ParseTest, ResultsAndHashesFillTheRecord) {
  std::vector<uint8_t> packet = kwy_test::BuildKwy2Reply(query_, 0, Results(2), password_);
  // The trailer covers this byte, so the packet is sealed again; the status expected below is 2 +
  // 1 = 3.
  packet[7] = 2;
  kwy_test::SealKwy2Packet(packet, password_);
  ASSERT_EQ(0, Parse(packet)) << state_.error;
  const Kwy2Reply& r = *reply_;
  EXPECT_EQ(3, r.status);  // the reply's retransmission count + 1
  EXPECT_EQ(0x1234, r.request_id);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(0x11110000u + i, r.results[i].w1);
    EXPECT_EQ(1u, r.results[i].w2);
    EXPECT_EQ(2u, r.results[i].w3);
    EXPECT_EQ(3u, r.results[i].w4);
    EXPECT_EQ(3, r.results[i].h1);
    EXPECT_EQ(i, r.results[i].h2);
    EXPECT_EQ(0x3333, r.results[i].h3);
    EXPECT_EQ(4, r.results[i].x1);
    EXPECT_EQ(0x22, r.results[i].x2);
    EXPECT_EQ(0x55550000u, r.results[i].w5);
    EXPECT_EQ(2, r.hashes[i].n);
    EXPECT_EQ(4, r.hashes[i].b);
    EXPECT_EQ(3, r.hashes[i].c);
    const uint8_t first[4] = {0, 0, static_cast<uint8_t>(i), 1};  // as received
    EXPECT_EQ(0, std::memcmp(first, &r.hashes[i].hashes[0], 4));
    EXPECT_EQ(0u, r.hashes[i].hashes[2]);
  }
  EXPECT_EQ(0u, r.results[2].w1);

  // Without bit 1 of w3 no hashes follow; an error status is stored negated.
  ASSERT_EQ(0, Parse(kwy_test::BuildKwy2Reply(query_, 0, Results(-1), password_)));
  EXPECT_EQ(0u, reply_->hashes[0].hashes[0]);
  EXPECT_EQ(1, reply_->status);
  // 128 and 135 are the ends of the accepted error range. These packets do carry results, yet none
  // are stored, and those of the earlier reply are gone too.
  for (const int status : {128, 130, 135}) {
    ASSERT_EQ(0, Parse(kwy_test::BuildKwy2Reply(query_, static_cast<uint8_t>(status), Results(2), password_)));
    EXPECT_EQ(-status, reply_->status);
    EXPECT_EQ(0u, reply_->results[0].w1);
  }
}

TEST_F(Kwy2ParseTest, BadRepliesAreRefused) {
  using Edit = std::function<void(std::vector<uint8_t>&)>;
  // Seals an edited packet again so that it gets past the trailer and length checks and fails only
  // at the check the case is about.
  const auto seal = [&](std::vector<uint8_t>& p) { kwy_test::SealKwy2Packet(p, password_); };
  struct Case {
    const char* why;
    Edit edit;
    const char* error;
  };
  // The intact reply has 152 bytes: 48 of header, two results of 44 and a trailer from byte 136.
  // Raising the second result's hash count at byte 92 from 2 to 9 adds 28 bytes and crosses 136.
  // With three sets announced, the third would have to start exactly where the trailer does.
  const Case cases[] = {
      {"under 64 bytes", [](auto& p) { p.resize(63); }, "reply is too short, len=63"},
      {"a wrong length field", [](auto& p) { p[5] = static_cast<uint8_t>(p[5] + 1); },
       "reply length mismatch, len=152, pkt_len=153"},
      {"version 3", [&](auto& p) { p[6] = 3; seal(p); }, "wrong protocol version, 3"},
      {"retransmission count 7", [&](auto& p) { p[7] = 7; seal(p); }, "wrong retransmission count, 7"},
      {"another client id", [&](auto& p) { p[12] = 0x0E; seal(p); }, "wrong client id, 168496142"},
      {"status 127", [&](auto& p) { p[16] = 127; seal(p); }, "wrong reply status, 127"},
      {"status 136", [&](auto& p) { p[16] = 136; seal(p); }, "wrong reply status, 136"},
      {"no result sets", [&](auto& p) { p[17] = 0; seal(p); }, "wrong sets number, 0"},
      {"11 result sets", [&](auto& p) { p[17] = 11; seal(p); }, "wrong sets number, 11"},
      {"a bad trailer", [](auto& p) { p[60] ^= 1; }, "wrong reply trailer"},
      {"keyed without the password", [&](auto& p) { kwy_test::SealKwy2Packet(p, ""); }, "wrong reply trailer"},
      {"n of 101", [&](auto& p) { p[48] = 101; seal(p); }, "too many hashes in result, set=0, nh=101"},
      {"hashes that run into the trailer", [&](auto& p) { p[48 + 44] = 9; seal(p); },
       "result runs into the trailer, set=1"},
      {"a result that runs into the trailer",
       [&](auto& p) { p.erase(p.begin() + 48 + 44 + 20, p.end() - 16); seal(p); },
       "result runs into the trailer, set=1"},
      {"more sets than results", [&](auto& p) { p[17] = 3; seal(p); }, "result runs into the trailer, set=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<uint8_t> packet = kwy_test::BuildKwy2Reply(query_, 0, Results(2), password_);
    ASSERT_EQ(152u, packet.size());
    c.edit(packet);
    // A value no reply can produce. It must survive even when the first result is good and only
    // the second is bad, so the whole reply has to be checked before the record is touched.
    reply_->status = 77;
    EXPECT_EQ(-1, Parse(packet));
    EXPECT_STREQ(c.error, state_.error);
    EXPECT_EQ(77, reply_->status);  // the record is left alone
  }
  // Without a password a change to the first 16 bytes breaks the trailer even where no other
  // check looks: the sender id and the sequence number.
  password_.clear();
  std::memset(state_.key, 0, sizeof state_.key);
  // The first and last byte of each of the two fields.
  for (const size_t at : {0u, 3u, 8u, 11u}) {
    SCOPED_TRACE(at);
    std::vector<uint8_t> packet = kwy_test::BuildKwy2Reply(query_, 0, Results(2), "");
    // The unchanged packet has to be accepted first; then the flipped bit alone explains the
    // refusal.
    ASSERT_EQ(0, Parse(packet));
    packet[at] ^= 0x10;
    EXPECT_EQ(-1, Parse(packet));
    EXPECT_STREQ("wrong reply trailer", state_.error);
  }
}

// Servers for the choice: round-trip time, sent and no-reply counts.
struct Server {
  uint32_t rtt;
  uint32_t sent;
  uint32_t no_replies;
};

// Builds a map in memory, with no file behind it. A current of -1 means none is chosen. Replies
// are derived as sent minus no_replies, so no_replies must not exceed sent. The non-zero
// retransmissions and reserved3 make a cleared server distinguishable from one that has merely
// sent nothing.
Kwy2Map MapOf(const std::vector<Server>& servers, int current) {
  Kwy2Map m{};
  m.layout = 1;
  m.magic = kwy::kMap2Magic;
  m.current = static_cast<int16_t>(current);
  m.server_count = static_cast<uint32_t>(servers.size());
  for (size_t i = 0; i < servers.size(); ++i) {
    m.servers[i].round_trip_us = servers[i].rtt;
    m.servers[i].sent = servers[i].sent;
    m.servers[i].replies = servers[i].sent - servers[i].no_replies;
    m.servers[i].retransmissions = 3;
    m.servers[i].reserved3 = 4;
    m.servers[i].no_replies = servers[i].no_replies;
  }
  return m;
}

constexpr uint32_t kDead = kwy::kNoReplyRoundTripUs;

TEST(Kwy2ServerChoiceTest, KeepSwitchOrClear) {
  struct Case {
    const char* why;
    std::vector<Server> servers;
    int current;
    int choice;
    bool current_cleared;
  };
  // A change of server clears the counters of the old one only if it had replies: with 20 sent and
  // 3 unanswered they are cleared, with 4 sent and 4 unanswered they stay. At 5000 us a server
  // with 10 sent gives way to 4999 but not to 5000, while one with 100 sent gives way even to
  // 9000.
  const Case cases[] = {
      {"no servers", {}, -1, -1, false},
      {"one server stays current even when dead", {{kDead, 50, 50}}, 0, 0, false},
      {"no current: the fastest", {{9000, 0, 0}, {3000, 0, 0}, {5000, 0, 0}}, -1, 1, false},
      {"the first of equals", {{kDead, 1, 1}, {3000, 0, 0}, {3000, 0, 0}}, -1, 1, false},
      {"a young server is kept while none is faster", {{5000, 10, 0}, {5000, 0, 0}, {9000, 0, 0}}, 0, 0, false},
      {"a young server yields to a faster one", {{5000, 10, 0}, {4999, 0, 0}}, 0, 1, true},
      {"an old server yields to any measured one", {{5000, 100, 0}, {9000, 0, 0}}, 0, 1, true},
      {"a dead server yields to the best", {{kDead, 20, 3}, {9000, 0, 0}, {8000, 0, 0}}, 0, 2, true},
      {"an old server keeps its place from a failing best", {{5000, 100, 0}, {9000, 6, 5}}, 0, 0, false},
      {"a server without replies keeps its counters", {{kDead, 4, 4}, {9000, 0, 0}}, 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Kwy2Map m = MapOf(c.servers, c.current);
    uint32_t random = 1;
    EXPECT_EQ(c.choice, kwy::ChooseKwy2Server(&m, &random));
    EXPECT_EQ(c.choice, m.current);
    // Without a current server there are no counters to look at, and -1 would index before the
    // array.
    if (c.current >= 0) {
      const auto& s = m.servers[c.current];
      EXPECT_EQ(c.current_cleared, s.sent == 0 && s.replies == 0 && s.retransmissions == 0 &&
                                       s.reserved3 == 0 && s.no_replies == 0);
    }
  }
}

TEST(Kwy2ServerChoiceTest, RandomPicksAvoidFailingServers) {
  // No measured server: the pick is random, and a failing one is taken only by the rare escape.
  std::map<int, int> picks;
  // A new map for each seed, because the choice writes the current server and may clear counters.
  // Servers 0 and 2 are the failing ones, with 10 of 10 and 6 of 7 unanswered.
  for (uint32_t seed = 1; seed <= 2000; ++seed) {
    Kwy2Map m = MapOf({{kDead, 10, 10}, {kDead, 0, 0}, {kDead, 7, 6}, {kDead, 1, 0}}, -1);
    uint32_t random = seed;
    ++picks[kwy::ChooseKwy2Server(&m, &random)];
  }
  // An even split would give servers 1 and 3 about 1000 picks each, so 500 is a loose floor. The
  // failing two together may get 5 of 2000, or 0.25 percent.
  EXPECT_GT(picks[1], 500);
  EXPECT_GT(picks[3], 500);
  EXPECT_LE(picks[0] + picks[2], 5);
  // All failing: still a server.
  Kwy2Map m = MapOf({{kDead, 10, 10}, {kDead, 9, 9}}, -1);
  uint32_t random = 3;
  const int g = kwy::ChooseKwy2Server(&m, &random);
  EXPECT_TRUE(g == 0 || g == 1);

  // A dead current server with no-replies not a multiple of 10, below its sent count, is
  // cleared before the pick; with 10 no-replies it is not. The other server is failing, so the
  // pick keeps the current one.
  for (const auto& [no_replies, cleared] : std::vector<std::pair<uint32_t, bool>>{{3, true}, {10, false}}) {
    SCOPED_TRACE(no_replies);
    Kwy2Map d = MapOf({{kDead, 20, no_replies}, {kDead, 10, 10}}, 0);
    uint32_t r = 11;
    EXPECT_EQ(0, kwy::ChooseKwy2Server(&d, &r));
    EXPECT_EQ(cleared, d.servers[0].sent == 0);
    // Clearing touches the current server only; the failing one keeps its counts.
    EXPECT_EQ(10u, d.servers[1].sent);
  }
}

// In a zeroed client the descriptor fields are 0, which is a valid descriptor, usually standard
// input. Closing must not take them for open files.
TEST(Kwy2ClientTest, ClosingStorageThatWasNeverOpened) {
  Kwy2Client state{};
  kwy::Kwy2Close(&state);
  EXPECT_NE(-1, ::fcntl(0, F_GETFD));  // descriptor 0 of the zero fields was left alone
  EXPECT_EQ(-1, state.socket);
  Kwy2Reply reply{};
  // With nothing in flight the call has to return 0 at once; the socket is already -1 and there is
  // nothing to wait for.
  state.in_flight = 0;
  EXPECT_EQ(0, kwy::Kwy2ReceiveReply(&state, &reply, 1, 10));
  Kwy2QueryEntry entry{HashSet({1}), HashSet({})};
  // Sending reports the missing initialisation as -1, where packing returns 0 with the same
  // message.
  EXPECT_EQ(-1, kwy::Kwy2SendQuery(&state, 0, &entry, 1, nullptr));
  EXPECT_STREQ("kwy2 client not initialized", state.error);
}

}  // namespace
