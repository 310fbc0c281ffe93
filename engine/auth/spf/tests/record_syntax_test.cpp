// The record grammar checked before libspf2 compiles a record.
#include <gtest/gtest.h>

#include <string>

#include "engine/auth/spf/record_syntax.h"

namespace {

TEST(SpfRecordSyntax, VersionSection) {
  const struct {
    const char* text;
    bool spf;
  } kCases[] = {
      {"v=spf1", true},          {"v=spf1 -all", true}, {"V=SPF1 -all", true}, {"v=spf10 -all", false},
      {" v=spf1 -all", false},   {"v=spf1\t-all", false}, {"v=spf", false},    {"spf2.0/pra -all", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(Spf::IsSpfRecord(c.text), c.spf) << c.text;
}

TEST(SpfRecordSyntax, RecordsTheGrammarAccepts) {
  const char* const kValid[] = {
      "v=spf1",
      "v=spf1   ",
      "v=spf1 -all",
      "v=spf1 +a -mx ?ptr ~all",
      "v=spf1 A MX/24 a:example.com/24//64 mx//0 a/0 ALL",
      "v=spf1 ip4:192.0.2.0/24 ip4:0.0.0.0/0 ip4:255.255.255.255 ip6:2001:db8::/32 ip6:::ffff:1.2.3.4 ip6:::/0",
      "v=spf1 include:_spf.example.com exists:%{i}.%{l1r+-}.%{d2}.example.com ptr:example.com",
      "v=spf1 a:example.com. a:x.123-456 a:x.a-b-c a:x.9a a:%{d} a:foo%%bar.example.com a:%_%-.example.com",
      "v=spf1 exists:%{S}.%{L}.%{O}.%{D}.%{I}.%{P}.%{H}.%{V}.example.com",
      "v=spf1 a:foo/bar.example.com/24",  // a "/" inside the domain, the lengths after it
      "v=spf1 redirect=example.com exp=explain.%{d}",
      "v=spf1 moo.cow-far_out=man:dog/cat x=%{c}%{r}%{t} empty= -all",
  };
  for (const char* record : kValid) EXPECT_TRUE(Spf::IsValidSpfRecord(record)) << record;
}

TEST(SpfRecordSyntax, RecordsTheGrammarRefuses) {
  const char* const kInvalid[] = {
      // not an SPF record
      "v=spf10",
      // mechanisms and their arguments
      "v=spf1 foo:bar",
      "v=spf1 +-all",
      "v=spf1 -all:example.com",
      "v=spf1 all/24",
      "v=spf1 include",
      "v=spf1 include:",
      "v=spf1 exists:example.com/24",
      "v=spf1 ptr/24",
      "v=spf1 a:",
      "v=spf1 ip4",
      "v=spf1 ip4:1.2.3",
      "v=spf1 ip4:1.2.3.4.5",
      "v=spf1 ip4:1.2.3.4:25",
      "v=spf1 ip4:01.2.3.4",
      "v=spf1 ip4:1.2.3.256",
      "v=spf1 ip4:1.2.3.4//64",
      "v=spf1 ip6:1::2::3",
      "v=spf1 ip6:1.2.3.4",
      // lengths
      "v=spf1 ip4:1.2.3.4/33",
      "v=spf1 ip4:1.2.3.4/032",
      "v=spf1 ip4:1.2.3.4/",
      "v=spf1 ip6:::1/129",
      "v=spf1 a/33",
      "v=spf1 a//129",
      "v=spf1 mx/24//",
      "v=spf1 a:example.com/24/64",
      // domains: a top label that is not one, or none
      "v=spf1 a:museum",
      "v=spf1 a:museum.",
      "v=spf1 a:example.123",
      "v=spf1 a:example.-bar",
      "v=spf1 a:example.bar-",
      "v=spf1 a:example..",
      "v=spf1 a:example.b_r",
      "v=spf1 a:%{d}com",
      "v=spf1 a:example.com\x80",
      // macros
      "v=spf1 a:%{x}.example.com",
      "v=spf1 a:%{c}.example.com",  // c, r and t only in explanations
      "v=spf1 exists:%{t}.example.com",
      "v=spf1 a:%{d0}.example.com",
      "v=spf1 a:%{d2q}.example.com",
      "v=spf1 a:%{d.example.com",
      "v=spf1 a:100%.example.com",
      "v=spf1 a:%.example.com",
      "v=spf1 x=%{q}",
      "v=spf1 x=100%",
      // modifiers
      "v=spf1 redirect=a.example redirect=b.example",
      "v=spf1 exp=a.example EXP=b.example",
      "v=spf1 redirect=",
      "v=spf1 exp=",
      "v=spf1 redirect=museum",
      "v=spf1 =example.com",
      "v=spf1 1x=example.com",
      "v=spf1 -redirect=example.com",
      // characters between terms other than spaces
      "v=spf1 a\t-all",
  };
  for (const char* record : kInvalid) EXPECT_FALSE(Spf::IsValidSpfRecord(record)) << record;
}

TEST(SpfRecordSyntax, LibspfFormMeansTheSameForTheClientsFamily) {
  const struct {
    const char* record;
    bool ip6_client;
    const char* form;
  } kCases[] = {
      {"v=spf1 -all", false, "v=spf1 -all"},
      {"v=spf1  a   -all  ", false, "v=spf1 a -all"},
      {"v=spf1 moo.cow=x ip4:1.2.3.4 exp=e.%{d} -all", false, "v=spf1 ip4:1.2.3.4 exp=e.%{d} -all"},
      {"v=spf1 redirect=r.example ~all", false, "v=spf1 ~all"},
      {"v=spf1 ip4:1.2.3.4 REDIRECT=r.example", false, "v=spf1 ip4:1.2.3.4 REDIRECT=r.example"},
      {"v=spf1 -ip4:1.1.1.1/0 ip6:::1/0", true, "v=spf1 -ip4:0.0.0.0/1 -ip4:128.0.0.0/1 ip6:::/1 ip6:8000::/1"},
      {"v=spf1 ip4:1.1.1.1/8 ip6:::1/10", false, "v=spf1 ip4:1.1.1.1/8 ip6:::1/10"},
      {"v=spf1 ?a/0 -all", false, "v=spf1 ?exists:%{d} -all"},
      {"v=spf1 a:foo/bar.example.com/0//64", false, "v=spf1 exists:foo/bar.example.com"},
      {"v=spf1 a:foo/bar.example.com/0//64", true, "v=spf1 a:foo/bar.example.com//64"},
      {"v=spf1 a/24//0", false, "v=spf1 a/24"},
      {"v=spf1 a/24//0", true, "v=spf1 a/24//0"},  // no term says it: libspf2 refuses it
      {"v=spf1 mx/0", false, "v=spf1 mx/0"},
      {"v=spf1 mx:m.example/0", true, "v=spf1 mx:m.example"},
      {"v=spf1 a/24//64 mx", true, "v=spf1 a/24//64 mx"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Spf::LibspfForm(c.record, c.ip6_client), c.form) << c.record << (c.ip6_client ? " (IPv6)" : "");
  }
}

}  // namespace
