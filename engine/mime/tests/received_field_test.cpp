// Received fields split into their parts, and the client addresses ranked over a chain.
#include "engine/mime/received_field.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/mime/mime_parser.h"
#include "mime_tree_dump.h"

namespace {

// Writes a part as one line to compare: the slots in order with " | " between them, "-" for an
// unset one, and brackets put back round an address literal, whose stored text lacks them. Slot 0
// is the name or literal after the keyword, the others come from the comment behind it.
std::string Items(const MimeReceivedField::Part& p) {
  std::string out;
  for (int i = 0; i < MimeReceivedField::kItems; ++i) {
    if (i > 0) out += " | ";
    out += p.text[i] != nullptr ? (p.al[i] ? "[" + std::string(p.text[i]) + "]" : p.text[i]) : "-";
  }
  return out;
}

TEST(ReceivedField, SplitsFromAndByParts) {
  struct Case {
    const char* value;
    const char* from;
    const char* by;
    int error;
  } cases[] = {
      {"from mail.example.com (helo.example.com [192.0.2.1]) by mx.example.org (Postfix) with "
       "ESMTP id 1; Mon, 1 Jan 2024",
       "mail.example.com | helo.example.com | [192.0.2.1] | -", "mx.example.org | Postfix | - | -",
       -1},
      {"from [203.0.113.7] by mx.example.org ; date", "[203.0.113.7] | - | - | -",
       "mx.example.org | - | - | -", -1},
      // A name needs a blank after it: "x;" is one unknown token.
      {"from [203.0.113.7] by mx.example.org; date", "[203.0.113.7] | - | - | -", "- | - | - | -",
       MimeReceivedField::UNKNOWN_TOKEN},
      {"from (unknown [198.51.100.2]) by mx.example.org with SMTP",
       "- | unknown | [198.51.100.2] | -", "mx.example.org | - | - | -", -1},
      {"from a.example b.example by c.example ;", "a.example | - | - | -", "c.example | - | - | -",
       MimeReceivedField::WRONG_ADDRESS_POSITION},
      {"by mx.example.org; date", "- | - | - | -", "- | - | - | -",
       MimeReceivedField::UNEXPECTED_BY},
      {"with ESMTP", "- | - | - | -", "- | - | - | -", MimeReceivedField::UNEXPECTED_OPT_INFO},
      {"from a.example ; date", "a.example | - | - | -", "- | - | - | -",
       MimeReceivedField::UNEXPECTED_DATE},
      {"mail.example.com by x", "- | - | - | -", "- | - | - | -",
       MimeReceivedField::UNEXPECTED_ADDRESS},
      {"from a_b.example by c.example", "- | - | - | -", "- | - | - | -",
       MimeReceivedField::UNKNOWN_TOKEN},
      {"from a.example (<x@y> [192.0.2.9]) by c.example id 1", "a.example | - | - | -",
       "c.example | - | - | -", MimeReceivedField::UNKNOWN_TOKEN},
      {"from a.example (b c d e) by c.example id 1", "a.example | b | c | d",
       "c.example | - | - | -", MimeReceivedField::UNEXPECTED_ADDRESS},
      {"from a.example by c.example", "a.example | - | - | -", "- | - | - | -", -1},
      {"from a.example. (x) by []", "a.example. | x | - | -", "- | - | - | -",
       MimeReceivedField::UNKNOWN_TOKEN},
      {"", "- | - | - | -", "- | - | - | -", -1},
      {"from ((((((((", "- | - | - | -", "- | - | - | -", -1},
  };
  for (const Case& c : cases) {
    MimeReceivedField f(nullptr);
    f.parse(c.value, -1);
    EXPECT_EQ(c.from, Items(f.from)) << c.value;
    EXPECT_EQ(c.by, Items(f.by)) << c.value;
    EXPECT_EQ(c.error, f.error_kind()) << c.value;
  }
}

// A name is letters, digits, "-" and dots that leave no piece empty but the last; any other
// byte past the first of a long name, where the bytes are read many at a time, makes it unknown.
TEST(ReceivedField, EveryByteOfALongNameIsTested) {
  const std::string name = "a0z9-AZaz.b1y8-MNmn0123456789.example-relay.org";
  // First come bytes just outside the digit and letter ranges, such as "/" and ":" around the
  // digits. 0xC1, 0xDA and 0xFA are A, Z and z with the top bit set and would pass a test that
  // drops that bit. The last four may stand in a name.
  const char replacements[] = {'_', '/', ':', '@', '[', '`', '{', '\x7F', '\x80', '\xC1',
                               '\xDA', '\xFA', '.', '-', 'Z', '0'};
  for (size_t at = 1; at < name.size(); ++at) {  // the first byte may open a comment or literal
    for (const char r : replacements) {
      std::string host = name;
      host[at] = r;
      // Or-ing 0x20 folds capitals to small letters, Z (0x5A) to z (0x7A), while 0xC1 becomes 0xE1
      // and stays outside the range.
      auto alnum = [](unsigned char c) {
        return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
      };
      bool is_name = alnum(static_cast<unsigned char>(host[0]));
      // The expected answer, worked out one byte at a time to set against the block reading. A dot
      // fails only after another dot, so one put at 46, the last byte, still gives a name, while
      // one put at 44 stands next to the dot at 43 and does not.
      for (size_t i = 0; i < host.size() && is_name; ++i) {
        const unsigned char c = static_cast<unsigned char>(host[i]);
        if (c == '.') {
          if (host[i - 1] == '.') is_name = false;
        } else if (!alnum(c) && c != '-') {
          is_name = false;
        }
      }
      MimeReceivedField f(nullptr);
      f.parse(("from " + host + " by c.example ; date").c_str(), -1);
      const std::string where = "byte " + std::to_string(static_cast<unsigned char>(r)) + " at " +
                                std::to_string(at);
      EXPECT_EQ(is_name ? host + " | - | - | -" : "- | - | - | -", Items(f.from)) << where;
      EXPECT_EQ(is_name ? -1 : MimeReceivedField::UNKNOWN_TOKEN, f.error_kind()) << where;
    }
  }
}

// Names and literals inside a comment are read in blocks that may reach past the comment's
// end: the token stops at the ")" wherever it falls in a block, and two dots in a row count
// also when a block boundary parts them.
TEST(ReceivedField, TokensEndAtEachPlaceOfABlock) {
  // Holds a "]" of its own, which an open literal must not run on to, and a by part that has to
  // come out the same after every comment, failed or not.
  const std::string tail = " by mx.example.org ([10.0.0.1]) with ESMTP id 1; Mon, 1 Jan 2024";
  for (size_t n = 1; n <= 40; ++n) {
    const std::string word(n, 'w');
    // With more than three ones this is no valid address; literals are kept as text and not
    // checked when the field is split.
    const std::string literal = "192.0.2." + std::string(n, '1');
    const std::string dotted = std::string(n, 'd') + ".";
    struct Case {
      std::string comment;
      std::string from;
      int error;
    } cases[] = {
        {word, "a.example | " + word + " | - | -", -1},
        {dotted, "a.example | " + dotted + " | - | -", -1},
        {"x [" + literal + "]", "a.example | x | [" + literal + "] | -", -1},
        // A literal left open ends with its comment, not at a "]" further on.
        {"x [" + literal, "a.example | x | [" + literal + "] | -", -1},
        // The unknown token ends what the comment gives.
        {"x " + word + "_ y", "a.example | x | - | -", MimeReceivedField::UNKNOWN_TOKEN},
    };
    for (const Case& c : cases) {
      MimeReceivedField f(nullptr);
      f.parse(("from a.example (" + c.comment + ")" + tail).c_str(), -1);
      EXPECT_EQ(c.from, Items(f.from)) << c.comment;
      EXPECT_EQ("mx.example.org | [10.0.0.1] | - | -", Items(f.by)) << c.comment;
      EXPECT_EQ(c.error, f.error_kind()) << c.comment;
    }
  }
  // Ends at 38, so that the second dot can still be the last of the 40 bytes, where it must fail
  // although a single trailing dot would pass.
  for (size_t at = 1; at + 1 < 40; ++at) {
    std::string one(40, 'h');
    one[at] = '.';
    std::string two = one;
    two[at + 1] = '.';
    MimeReceivedField f(nullptr);
    f.parse(("from " + one + tail).c_str(), -1);
    EXPECT_EQ(one + " | - | - | -", Items(f.from)) << at;
    // Reads into the same object, so the name from the parse above must be gone for the part to
    // come out empty.
    f.parse(("from " + two + tail).c_str(), -1);
    EXPECT_EQ("- | - | - | -", Items(f.from)) << at;
    EXPECT_EQ(MimeReceivedField::UNKNOWN_TOKEN, f.error_kind()) << at;
  }
}

// Texts that outgrow the field's own room are kept whole, also when a field is read again.
TEST(ReceivedField, LongAndRepeatedTexts) {
  const std::string longest(300, 'h');
  MimeReceivedField f(nullptr);
  // Short, then 308 bytes, then short again: the last round would show text left over from the
  // long one.
  for (const std::string& host : {std::string("short.example"), longest + ".example",
                                  std::string("again.example")}) {
    f.parse(("from " + host + " (" + host + " [192.0.2.1]) by " + host + " ; date").c_str(), -1);
    EXPECT_EQ(host + " | " + host + " | [192.0.2.1] | -", Items(f.from));
    EXPECT_EQ(host + " | - | - | -", Items(f.by));
  }
}

TEST(ReceivedField, UsableAddresses) {
  struct Case {
    const char* text;
    bool v4;
    bool v6;
  } cases[] = {
      {"169.254.1.1", true, false},
      {"100.64.0.1", true, false},
      {"172.32.0.1", true, false},
      {"172.16.0.1", false, false},
      {"10.1.2.3", false, false},
      {"192.168.1.1", false, false},
      {"127.0.0.1", false, false},
      {"0.0.0.0", false, false},
      {"255.255.255.255", false, false},
      {"2001:db8::1", false, true},
      {"2001:db8::", false, false},
      {"ff02::1", false, true},
      {"ff05::", false, false},
      {"fe80::1", false, false},
      {"febf::1", false, true},
      {"fec0::", false, false},
      {"::1", false, false},
      {"fc00::", false, false},
      {"fc00::1", false, true},
      {"host.example", false, false},
  };
  for (const Case& c : cases) {
    ScoredIp ip{};
    EXPECT_EQ(c.v4, parse_usable_ipv4(c.text, &ip)) << c.text;
    EXPECT_EQ(c.v6, parse_usable_ipv6(c.text, &ip)) << c.text;
  }
}

// Turns each string into a Received line of one message, the first string topmost, and gives the
// addresses best first. max must not exceed kMaxReceivedIps, the size of the array that is filled.
std::vector<std::string> Rank(const std::vector<std::string>& chain, int max = kMaxReceivedIps) {
  std::string m;
  for (const std::string& r : chain) m += "Received: " + r + "\n";
  m += "\nbody\n";
  MimeParser p(nullptr);
  p.put_data(reinterpret_cast<const unsigned char*>(m.data()), static_cast<int>(m.size()), 1);
  ReceivedIp ips[kMaxReceivedIps];
  const int n = p.get_received_ips(ips, max);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(IpText(ips[i]));
  return out;
}

// With no blank before the ";" the text "mx.example;" is an unknown token, which empties the by
// part but leaves the from part, so only the comment's two words can give addresses.
std::string Hop(const std::string& info1, const std::string& info2) {
  return "from h.example (" + info1 + " " + info2 + ") by mx.example;";
}

TEST(ReceivedField, ClientAddressesRanked) {
  using V = std::vector<std::string>;
  // A private bracketed address gives way to the public word before it.
  EXPECT_EQ(V{"198.51.100.1"}, Rank({Hop("198.51.100.1", "[10.1.2.3]")}));
  // Brackets beat an earlier plain address.
  EXPECT_EQ((V{"198.51.100.9", "198.51.100.1"}),
            Rank({"from 198.51.100.1 by mx.example;", Hop("x", "[198.51.100.9]")}));
  // Neighbours in one /24 (or /22 below 128.0.0.0): the first drops to score 0.
  EXPECT_EQ((V{"203.0.113.9", "203.0.113.5"}),
            Rank({Hop("x", "[203.0.113.5]"), Hop("x", "[203.0.113.9]"), Hop("x", "[10.0.0.1]")}));
  EXPECT_EQ((V{"100.64.2.1", "100.64.1.1"}),
            Rank({Hop("x", "[100.64.1.1]"), Hop("x", "[100.64.2.1]")}));
  // The same address twice: the lower score goes.
  EXPECT_EQ(
      (V{"198.51.100.3", "192.0.2.7"}),
      Rank({"from 192.0.2.7 by mx.example;", Hop("x", "[198.51.100.3]"), Hop("x", "[192.0.2.7]")}));
  // The limit applies after ranking, so it keeps the best address and not the first in the chain.
  EXPECT_EQ(V{"198.51.100.3"}, Rank({"from 192.0.2.7 by mx.example;", Hop("x", "[198.51.100.3]"),
                                     Hop("x", "[192.0.2.7]")},
                                    1));
  EXPECT_EQ(V{}, Rank({Hop("x", "[192.0.2.7]")}, 0));
  // A field that opens with "by" is an error and has no from part to take an address from.
  EXPECT_EQ(V{}, Rank({"by mx.example; date"}));
  EXPECT_EQ(V{"2001:db8::5"}, Rank({Hop("x", "[2001:db8::5]")}));
}

TEST(ReceivedField, OnlyTheFirst64AddressesCount) {
  std::vector<std::string> chain;
  // First octets run from 11 to 80, clear of the private 10 and of 127, and too far apart for the
  // neighbour rule. The 64 that count end at 11 + 63 = 74.
  for (int i = 0; i < 70; ++i) chain.push_back(Hop("x", "[" + std::to_string(11 + i) + ".1.2.3]"));
  const std::vector<std::string> ranked = Rank(chain);
  ASSERT_EQ(64u, ranked.size());
  EXPECT_EQ("11.1.2.3", ranked.front());
  EXPECT_EQ("74.1.2.3", ranked.back());
}

// Megabytes of comments cost no stack: many comments inside one, and one nested deep.
TEST(ReceivedField, HugeCommentsNeedNoStack) {
  // 4 << 20 is 4194304, so deep opens 2097152 comments before the first one closes; a reader that
  // called itself for each would need that many frames.
  constexpr int kBytes = 4 << 20;
  std::string many = "from a.example (";
  while (many.size() < kBytes) many += "(x)";
  many += ") by b.example id 1;";
  std::string deep = "from a.example " + std::string(kBytes / 2, '(') + std::string(kBytes / 2, ')') +
                     " by b.example id 1;";
  for (const std::string* value : {&many, &deep}) {
    const std::string m = "Received: " + *value + "\n\nbody\n";
    MimeParser p(nullptr);
    ASSERT_EQ(1, p.put_data(reinterpret_cast<const unsigned char*>(m.data()),
                            static_cast<int>(m.size()), 1));
    MimeEntity::ReceivedIterator* it = p.getReceivedIterator();
    int al = 0;
    ASSERT_NE(nullptr, it->get());
    // The names on both sides of the comment show that it was read to its very end.
    EXPECT_STREQ("a.example", it->get()->get_from_domain(&al));
    EXPECT_STREQ("b.example", it->get()->get_by_domain(&al));
    delete it;
  }
}

TEST(ReceivedField, IteratorWalksTheRootFields) {
  const std::string m =
      "Received: from a.example by b.example id 1;\nReceived: from c.example by d.example id "
      "1;\n\n";
  MimeParser p(nullptr);
  p.put_data(reinterpret_cast<const unsigned char*>(m.data()), static_cast<int>(m.size()), 1);
  MimeEntity::ReceivedIterator* it = p.getReceivedIterator();
  int al = 0;
  ASSERT_NE(nullptr, it->get());
  // next gives the current field and then steps on, so the first call returns what get just
  // showed. At the end it stays null until reset.
  EXPECT_STREQ("a.example", it->next()->get_from_domain(&al));
  EXPECT_STREQ("d.example", it->next()->get_by_domain(&al));
  EXPECT_EQ(nullptr, it->next());
  EXPECT_EQ(nullptr, it->next());
  it->reset();
  EXPECT_STREQ("a.example", it->get()->get_from_domain(&al));
  delete it;
}

// The iterator walks the first 256 fields in order and ends there, however many the block
// has, across every step in which the list of fields grows.
TEST(ReceivedField, IteratorEndsAfterTheFieldsKept) {
  for (int count : {1, 8, 9, 17, 255, 256, 257, 600}) {
    std::string m;
    for (int i = 0; i < count; ++i)
      m += "Received: from h" + std::to_string(i) + ".example by relay.example id 1;\n";
    m += "\nbody\n";
    MimeParser p(nullptr);
    p.put_data(reinterpret_cast<const unsigned char*>(m.data()), static_cast<int>(m.size()), 1);
    MimeEntity::ReceivedIterator* it = p.getReceivedIterator();
    const int kept = count < kMaxReceivedFields ? count : kMaxReceivedFields;
    int al = 0;
    for (int i = 0; i < kept; ++i) {
      MimeReceivedField* f = it->next();
      ASSERT_NE(nullptr, f) << count << " fields, at " << i;
      ASSERT_EQ("h" + std::to_string(i) + ".example", f->get_from_domain(&al)) << count;
    }
    EXPECT_EQ(nullptr, it->next()) << count;
    // The count stops at the limit as well: 600 lines in the header still give 256.
    EXPECT_EQ(kept, p.get_root_entity()->received_count()) << count;
    delete it;
  }
}

}  // namespace
