// Phrase and e-mail lists: the conversions, matching with weights and collectors, pending
// alternations, the pattern tree, and the real addresses and texts of the sample messages.
#include "engine/lists/regex_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/core/memory.h"
#include "list_test_support.h"
#include "log_capture.h"

namespace {

using list_test::Blob;
using lists::ZAQEMailListImpl;
using lists::ZAQPhraseListImpl;

std::string S(const EngineString& s) { return std::string(s.data(), s.size()); }

struct Hits {
  uint8_t found = 0;
  std::vector<std::pair<std::string, int64_t>> entries;
};

Hits PhraseHits(ZAQPhraseListImpl& list, const std::string& text, uint16_t threshold = 100) {
  UniqueStringsBuffer collector(ZAQDefaultAllocator());
  Hits h;
  EXPECT_EQ(list.Match(text.data(), text.size(), &h.found, threshold, &collector, 0), 0u);
  // The strings in the order they were added: the pool after its sentinel.
  const char* pool = collector.pool();
  for (uint64_t at = sizeof UniqueStringsBuffer::kSentinel; at < collector.used_size();) {
    int64_t value = 0;
    collector.Find(pool + at, nullptr, &value);
    h.entries.emplace_back(pool + at, value);
    at += std::strlen(pool + at) + 1;
  }
  return h;
}

TEST(RegexConversions, PhrasesAndAddressPatternsBecomeExpressions) {
  struct Case {
    const char* input;
    const char* phrase;
    const char* address;
  };
  const Case cases[] = {
      {"cheap*watch", "cheap.*watch", "cheap\\S*watch"},
      {"a.b", "a\\.b", "a\\.b"},
      {"what?", "what.", "what\\S"},
      {"a\\*b", "a\\*b", "a\\*b"},  // an escaped star is a star
      {"a\\?b", "a\\?b", "a\\?b"},
      {"c:\\\\dir", "c:\\\\dir", "c:\\\\dir"},  // a doubled backslash is one backslash
      {"x\\y", "x\\\\y", "x\\\\y"},             // a lone backslash is escaped
      {"(1+1)=[2]{3}|^$", "\\(1\\+1\\)=\\[2\\]\\{3\\}\\|\\^\\$",
       "\\(1\\+1\\)=\\[2\\]\\{3\\}\\|\\^\\$"},
      {"Plain Words", "Plain Words", "plain words"},
      {"@Example.COM", "@Example\\.COM", "\\S*@example\\.com"},
      {"*@*.Example.org", ".*@.*\\.Example\\.org", "\\S*@\\S*\\.example\\.org"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(S(lists::PhraseToRegex(c.input, ZAQDefaultAllocator())), c.phrase) << c.input;
    EXPECT_EQ(S(lists::WildcardToRegex(c.input, true, true, ZAQDefaultAllocator())), c.address)
        << c.input;
  }
  EXPECT_EQ(S(lists::WildcardToRegex("@a*?", false, true, ZAQDefaultAllocator())), ".*@a.*.");
  EXPECT_EQ(S(lists::WildcardToRegex("@A*", false, false, ZAQDefaultAllocator())), "@A.*");
}

TEST(PhraseList, MatchesWildcardsCaselessAndMetacharactersLiterally) {
  ZAQPhraseListImpl list(ZAQDefaultAllocator());
  ASSERT_EQ(list.Add("cheap*watch", 100), 0u);
  ASSERT_EQ(list.Add("a.b", 100), 0u);
  ASSERT_EQ(list.Add("5\\*", 100), 0u);
  struct Case {
    const char* text;
    std::vector<std::string> matched;
  };
  const Case cases[] = {
      {"Buy CHEAP WATCHES now", {"cheap.*watch"}},
      {"cheap and good, watch out", {"cheap.*watch"}},
      {"axb", {}},
      {"see a.b here", {"a\\.b"}},
      {"rated 5* hotel", {"5\\*"}},
      {"rated 55 hotel", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    Hits h = PhraseHits(list, c.text, 0);
    std::vector<std::string> texts;
    for (const auto& e : h.entries) texts.push_back(e.first);
    EXPECT_EQ(texts, c.matched) << c.text;
  }
}

TEST(PhraseList, WeightsAddUpToTheThresholdInSixteenBits) {
  ZAQPhraseListImpl list(ZAQDefaultAllocator());
  EXPECT_EQ(list.Add("free", 65536), 1u);  // the low 16 bits are 0
  EXPECT_EQ(list.Add(nullptr, 5), 1u);
  {
    LogCapture log(ZAQ_LOG_ERROR);
    EXPECT_EQ(list.Add("", 5), 1u);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, u"PhraseList Add method is ignoring empty phrase");
  }
  ASSERT_EQ(list.Add("viagra", 60), 0u);
  ASSERT_EQ(list.Add("casino", 50), 0u);
  ASSERT_EQ(list.Add("lottery", 70), 0u);
  const uint32_t size = list.header().total_size;
  EXPECT_EQ(list.Add("viagra", 10), 0u);  // stored once
  EXPECT_EQ(list.header().total_size, size);
  EXPECT_EQ(list.ExpressionCount(), 3u);

  // 60 then 50 reach 100: the walk ends before the third phrase.
  Hits h = PhraseHits(list, "viagra casino lottery", 100);
  EXPECT_EQ(h.found, 1);
  EXPECT_EQ(h.entries,
            (std::vector<std::pair<std::string, int64_t>>{{"viagra", 60}, {"casino", 50}}));
  h = PhraseHits(list, "casino only", 100);
  EXPECT_EQ(h.found, 0);
  EXPECT_EQ(h.entries.size(), 1u);

  // 65000 + 1000 wraps to 464, below the threshold.
  ZAQPhraseListImpl wide(ZAQDefaultAllocator());
  ASSERT_EQ(wide.Add("big", 65000), 0u);
  ASSERT_EQ(wide.Add("bigger", 1000), 0u);
  EXPECT_EQ(PhraseHits(wide, "bigger", 65535).found, 0);
  EXPECT_EQ(PhraseHits(wide, "big", 65000).found, 1);
}

TEST(PhraseList, TextThatIsNotUtf8MatchesNothing) {
  ZAQPhraseListImpl list(ZAQDefaultAllocator());
  ASSERT_EQ(list.Add("abc", 100), 0u);
  ASSERT_EQ(list.Add("def", 100), 0u);
  EXPECT_EQ(PhraseHits(list, "abc \xC3\xA9 def", 0).entries.size(), 2u);
  EXPECT_TRUE(PhraseHits(list, "abc \xC3 def", 0).entries.empty());
  EXPECT_TRUE(PhraseHits(list, "abc \xFF\xFE def", 0).entries.empty());
  uint8_t found = 9;
  EXPECT_EQ(list.Match(nullptr, 0, &found, 100, nullptr, 0), 1u);
}

TEST(PhraseList, AnExpressionThatDoesNotCompileIsRefusedAndLogged) {
  LogCapture log(ZAQ_LOG_ERROR);
  ZAQPhraseListImpl list(ZAQDefaultAllocator());
  EXPECT_EQ(list.Add("\xC3(", 5), 2u);  // not UTF-8
  ASSERT_FALSE(log.lines().empty());
  EXPECT_NE(log.lines()[0].text.find(u"compilation failed with error"), std::u16string::npos);
  lists::ZAQRegexListImpl& base = list;
  EXPECT_EQ(base.Add("(unclosed", 5), 2u);
  EXPECT_EQ(list.ExpressionCount(), 0u);
}

TEST(PhraseList, SampleTextsMatchTheSamePhrasesAfterLoading) {
  // Phrases taken from the sample messages' own words, so that many of them hit.
  std::vector<std::string> texts;
  for (const auto& path : list_test::SampleMessages()) texts.push_back(list_test::Slurp(path));
  ASSERT_GT(texts.size(), 10u);
  ZAQPhraseListImpl built(ZAQDefaultAllocator());
  const char* phrases[] = {"unsubscribe",
                           "click*here",
                           "free",
                           "dear friend",
                           "money",
                           "mailing list",
                           "content-type: text/html",
                           "viagra",
                           "ASCII?art",
                           "subject:*test"};
  uint16_t weight = 11;
  for (const char* p : phrases) ASSERT_EQ(built.Add(p, weight++), 0u) << p;
  std::vector<std::vector<std::pair<std::string, int64_t>>> before;
  size_t hits = 0;
  for (const auto& t : texts) {
    // Python's test messages are not all UTF-8; those match nothing.
    before.push_back(PhraseHits(built, t, 0).entries);
    hits += before.back().size();
  }
  EXPECT_GT(hits, 10u);
  const Blob blob = list_test::Export(built);
  EXPECT_EQ(list_test::GetLE32(blob, 40), blob.size());  // the end offset
  ZAQPhraseListImpl loaded(ZAQDefaultAllocator());
  ASSERT_EQ(loaded.SetData(blob.data(), blob.size()), 0u);
  EXPECT_EQ(list_test::Export(loaded), blob);
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(PhraseHits(loaded, texts[i], 0).entries, before[i]) << i;
  }
}

bool EMailFound(ZAQEMailListImpl& list, const char* address, std::string* hit = nullptr) {
  uint8_t found = 9;
  if (hit == nullptr) {
    EXPECT_EQ(list.Match(address, &found, nullptr), 0u) << address;
    return found != 0;
  }
  UniqueStringsBuffer collector(ZAQDefaultAllocator());
  EXPECT_EQ(list.Match(address, &found, &collector), 0u) << address;
  const uint64_t first = sizeof UniqueStringsBuffer::kSentinel;
  *hit = collector.used_size() > first ? collector.pool() + first : "";
  return found != 0;
}

TEST(EMailList, PlainDomainsMatchInAnyCaseButNotTheirSubdomains) {
  ZAQEMailListImpl list(ZAQDefaultAllocator());
  ASSERT_EQ(list.Add("@Example.COM"), 0u);
  ASSERT_EQ(list.Add("Boss@Corp.Example"), 0u);
  ASSERT_EQ(list.Add("*@*.Wild.example"), 0u);
  struct Case {
    const char* address;
    bool found;
    const char* hit;
  };
  const Case cases[] = {
      {"user@example.com", true, "@example.com"},
      {"USER@EXAMPLE.COM", true, "@example.com"},
      {"user@sub.example.com", false, ""},
      {"user@example.com.evil", false, ""},
      {"boss@corp.example", true, "boss@corp.example"},
      {"other@corp.example", false, ""},
      {"a@mail.wild.example", true, "a@mail.wild.example"},
      {"A@Deep.Mail.WILD.example", true, "A@Deep.Mail.WILD.example"},
      {"a@wild.example", false, ""},
      {"a b@mail.wild.example", false, ""},  // a wildcard stands for non-space characters
      {"", false, ""},
  };
  for (const Case& c : cases) {
    std::string hit;
    EXPECT_EQ(EMailFound(list, c.address, &hit), c.found) << c.address;
    EXPECT_EQ(hit, c.hit) << c.address;
    EXPECT_EQ(EMailFound(list, c.address), c.found) << c.address;
  }
  uint8_t found = 0;
  EXPECT_EQ(list.Match(nullptr, &found, nullptr), 1u);
}

TEST(EMailList, WildcardPatternsWaitUntilExportOrTheFirstMatch) {
  ZAQEMailListImpl list(ZAQDefaultAllocator());
  ASSERT_EQ(list.Add("*@spam.example"), 0u);
  const uint64_t pending = list.PendingLength();
  EXPECT_GT(pending, 0u);
  EXPECT_EQ(list.Add("*@spam.example"), 0u);  // taken once
  EXPECT_EQ(list.PendingLength(), pending);
  EXPECT_EQ(list.Add("*@SPAM.example"), 0u);  // another text: taken again
  EXPECT_GT(list.PendingLength(), pending);
  EXPECT_EQ(list.ExpressionCount(), 0u);
  EXPECT_TRUE(EMailFound(list, "x@spam.example"));
  EXPECT_EQ(list.PendingLength(), 0u);
  EXPECT_EQ(list.ExpressionCount(), 1u);

  ZAQEMailListImpl exported(ZAQDefaultAllocator());
  ASSERT_EQ(exported.Add("?ob@*.example"), 0u);
  const Blob blob = list_test::Export(exported);
  EXPECT_EQ(exported.PendingLength(), 0u);
  EXPECT_EQ(exported.ExpressionCount(), 1u);
  ZAQEMailListImpl loaded(ZAQDefaultAllocator());
  ASSERT_EQ(loaded.SetData(blob.data(), blob.size()), 0u);
  EXPECT_TRUE(EMailFound(loaded, "bob@x.example"));
  EXPECT_FALSE(EMailFound(loaded, "bobby@x.example"));
}

TEST(EMailList, AnAlternationThatDoesNotCompileIsDroppedWhole) {
  LogCapture log(ZAQ_LOG_ERROR);
  ZAQEMailListImpl list(ZAQDefaultAllocator());
  ASSERT_EQ(list.Add("*@good.example"), 0u);
  ASSERT_EQ(list.Add("*@\xC3.example"), 0u);  // not UTF-8: the batch cannot compile
  unsigned char* data = nullptr;
  uint64_t size = 0;
  EXPECT_EQ(list.GetData(&data, &size), 2u);
  EXPECT_FALSE(list.frozen());
  EXPECT_EQ(list.PendingLength(), 0u);
  EXPECT_FALSE(log.lines().empty());
  // Taken patterns stay taken: adding one again does not bring it back.
  EXPECT_EQ(list.Add("*@good.example"), 0u);
  EXPECT_EQ(list.PendingLength(), 0u);
  ASSERT_EQ(list.GetData(&data, &size), 0u);
  EXPECT_EQ(list.ExpressionCount(), 0u);
  EXPECT_FALSE(EMailFound(list, "a@good.example"));
}

// A list filled by the host and shared by sessions before it was ever exported: the first
// matches of several threads meet at the pending alternation, which is compiled once.
TEST(EMailList, ConcurrentFirstMatchesOfAListNeverExported) {
  constexpr int kThreads = 3;
  constexpr int kRounds = 300;
  LogCapture log(ZAQ_LOG_ERROR);
  std::atomic<int> found{0};
  std::atomic<int> failed{0};
  for (int round = 0; round < kRounds; ++round) {
    ZAQEMailListImpl list(ZAQDefaultAllocator());
    ASSERT_EQ(list.Add("*@spam.example"), 0u);
    ASSERT_EQ(list.Add("bulk?@*.example"), 0u);
    ASSERT_EQ(list.Add("@plain.example"), 0u);  // every match asks the word set first
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const char* address = t == 0 ? "x@spam.example" : t == 1 ? "bulk7@mail.example" : "X@SPAM.example";
        UniqueStringsBuffer collector(ZAQDefaultAllocator());
        start.arrive_and_wait();
        uint8_t hit = 0;
        if (list.Match(address, &hit, t == 0 ? &collector : nullptr) != 0) ++failed;
        if (hit != 0) ++found;
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(list.ExpressionCount(), 1u);
    EXPECT_EQ(list.PendingLength(), 0u);
  }
  EXPECT_EQ(found.load(), kThreads * kRounds);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_TRUE(log.lines().empty());
}

TEST(EMailList, LongAlternationsAreFlushedAtTheLimit) {
  ZAQEMailListImpl list(ZAQDefaultAllocator());
  int added = 0;
  while (list.ExpressionCount() == 0) {
    ASSERT_LT(added, 200);
    const std::string pattern = "*@host" + std::to_string(added++) + ".example";
    ASSERT_EQ(list.Add(pattern.c_str()), 0u);
  }
  EXPECT_EQ(list.PendingLength(), 0u);
  EXPECT_GT(added, 20);
  ASSERT_EQ(list.Add("*@late.example"), 0u);
  EXPECT_TRUE(EMailFound(list, "a@host0.example"));
  EXPECT_TRUE(EMailFound(list, "a@late.example"));
  EXPECT_EQ(list.ExpressionCount(), 2u);
}

TEST(EMailList, PlainPatternsTravelAsAWordSet) {
  const auto addresses = list_test::SampleAddresses();
  ASSERT_GT(addresses.size(), 20u);
  ZAQEMailListImpl built(ZAQDefaultAllocator());
  for (const auto& a : addresses) ASSERT_EQ(built.Add(a.c_str()), 0u) << a;
  // The tree lives outside the buffer until export: no blob can be loaded into it.
  Blob other = list_test::Export(*std::make_unique<ZAQEMailListImpl>(ZAQDefaultAllocator()));
  EXPECT_EQ(built.SetData(other.data(), other.size()), 16u);

  const Blob blob = list_test::Export(built);
  ASSERT_GT(blob.size(), 52u);
  EXPECT_EQ(list_test::GetLE32(blob, 40), 44u);               // no expression records
  EXPECT_EQ(list_test::GetLE32(blob, 44), blob.size() - 48);  // the tree's length
  EXPECT_EQ(std::memcmp(blob.data() + 48, "BSW1", 4), 0);
  ZAQEMailListImpl loaded(ZAQDefaultAllocator());
  ASSERT_EQ(loaded.SetData(blob.data(), blob.size()), 0u);
  EXPECT_EQ(list_test::Export(loaded), blob);
  for (const auto& a : addresses) {
    std::string upper = a;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(EMailFound(loaded, a.c_str())) << a;
    EXPECT_TRUE(EMailFound(loaded, upper.c_str())) << upper;
    EXPECT_FALSE(EMailFound(loaded, ("x" + a).c_str())) << a;
  }
}

TEST(EMailList, EmptyListsExportAnEmptyTreeBlock) {
  ZAQEMailListImpl list(ZAQDefaultAllocator());
  const Blob blob = list_test::Export(list);
  ASSERT_EQ(blob.size(), 48u);
  EXPECT_EQ(list_test::GetLE32(blob, 40), 44u);
  EXPECT_EQ(list_test::GetLE32(blob, 44), 0u);
  ZAQEMailListImpl loaded(ZAQDefaultAllocator());
  ASSERT_EQ(loaded.SetData(blob.data(), blob.size()), 0u);
  EXPECT_FALSE(EMailFound(loaded, "a@b.example"));
}

}  // namespace
