#include "engine/mime/url_finder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fixture_rows.h"

namespace {

using Urls = std::vector<std::string>;

Urls Find(const std::string& text, int mode) {
  UrlFinder finder(nullptr, mode);
  EXPECT_EQ(0, finder.Find(text.data(), text.size()));
  Urls out;
  int last_end = 0;
  for (const UrlSpan& s : finder.spans()) {
    EXPECT_LE(last_end, s.start) << "spans in text order";
    EXPECT_LT(s.start, s.end);
    EXPECT_LE(static_cast<size_t>(s.end), text.size());
    out.push_back(text.substr(static_cast<size_t>(s.start), static_cast<size_t>(s.end - s.start)));
    last_end = s.end;
  }
  return out;
}

TEST(UrlFinder, RealTextInBothModes) {
  const std::string text = ReadFixtureFile("newsletter.txt");
  ASSERT_FALSE(text.empty()) << "fixture missing";
  const Urls mode0 = {
      "http://track.example.com/o?id=4711&k=ab12.",
      "mailto:support@example.com,",
      "www.example.com/faq",
      "HTTP:\\\\LEGACY.EXAMPLE.NET\\path",
      "ftp.example.org/pub/file.zip",
      "https://secure.example.com/login",
      "https://example.com/u/very/long/path/that/wraps",
  };
  EXPECT_EQ(mode0, Find(text, 0));
  const Urls mode1 = {
      "http://track.example.com/o?id=4711&k=ab12.",
      "mailto:support@example.com, or see our FAQ (www.example.com/faq).",
      "HTTP:\\\\LEGACY.EXAMPLE.NET\\path",
      "ftp.example.org/pub/file.zip",
      "https://secure.example.com/login]",
      "https://example.com/u/very/long/path/that/wraps",
  };
  EXPECT_EQ(mode1, Find(text, 1));
}

TEST(UrlFinder, PrefixesAndBoundaries) {
  struct Case {
    const char* text;
    Urls mode0;
    Urls mode1;
    const char* why;
  } cases[] = {
      {"go http://a.b/c next", {"http://a.b/c"}, {"http://a.b/c next"}, "a blank ends the URL only in mode 0"},
      {"(http://a.b/c) x", {"http://a.b/c"}, {"http://a.b/c) x"}, "a closing parenthesis"},
      {"{www.a.b}", {"www.a.b"}, {"www.a.b}"}, "braces"},
      {"HTTP:\\\\A.B\\C", {"HTTP:\\\\A.B\\C"}, {"HTTP:\\\\A.B\\C"}, "capitals and backslashes"},
      {"www. x", {}, {"www. x"}, "\"www.\" and a blank"},
      {"www.a", {"www.a"}, {"www.a"}, "one letter at the very end"},
      {"www.", {}, {}, "a prefix alone"},
      {"to mailto:a@b.c", {"mailto:a@b.c"}, {"mailto:a@b.c"}, "the at sign is punctuation"},
      {"http://\xd0\xbf\xd1\x80.\xd1\x80\xd1\x84 x", {"http://\xd0\xbf\xd1\x80.\xd1\x80\xd1\x84"},
       {"http://\xd0\xbf\xd1\x80.\xd1\x80\xd1\x84 x"}, "bytes from 128 up"},
      {"https:a", {}, {}, "\"https:\" alone is no prefix"},
      {"http:a", {"http:a"}, {"http:a"}, "\"http:\" is"},
      {"https://a", {"https://a"}, {"https://a"}, "\"https://\""},
      {"ftp://a.b ftp.c.d ftps://e", {"ftp://a.b", "ftp.c.d", "ftps://e"}, {"ftp://a.b ftp.c.d ftps://e"},
       "the FTP forms"},
      {"ftp:a", {}, {}, "\"ftp:\" alone is no prefix"},
      {"xwww.a.b", {"www.a.b"}, {"www.a.b"}, "a prefix inside a word starts at its first byte"},
      {"hhttp://a", {"http://a"}, {"http://a"}, "a broken prefix restarts at its last byte"},
      {"http://a/?u=http://b", {"http://a/?u=http://b"}, {"http://a/?u=http://b"}, "prefixes inside extend"},
      {"\"http://a.b\"", {"http://a.b"}, {"http://a.b"}, "double quotes"},
      {"<www.a.b>", {"www.a.b"}, {"www.a.b"}, "angle brackets"},
      {"http://a.b/c\r\n/d", {"http://a.b/c"}, {"http://a.b/c"}, "a line break ends it"},
      {"see htt", {}, {}, "the text ends inside a prefix"},
      {"http://a\nwww.b", {"http://a", "www.b"}, {"http://a", "www.b"}, "two URLs"},
      {"http://a www", {"http://a"}, {"http://a www"}, "a text that ends inside a prefix after a URL"},
      {"no links here.", {}, {}, "plain text"},
      {"", {}, {}, "empty text"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.mode0, Find(c.text, 0)) << "mode 0: " << c.why;
    EXPECT_EQ(c.mode1, Find(c.text, 1)) << "mode 1: " << c.why;
  }
}

TEST(UrlFinder, FindAppendsAndResetEmpties) {
  UrlFinder finder(nullptr, 0);
  const std::string a = "http://a";
  const std::string b = "x www.b";
  finder.Find(a.data(), a.size());
  finder.Find(b.data(), b.size());
  ASSERT_EQ(2u, finder.spans().size());
  EXPECT_EQ(2, finder.spans()[1].start) << "positions of the second text";
  finder.Reset();
  EXPECT_TRUE(finder.spans().empty());
  EXPECT_EQ(0, finder.Find(a.data(), a.size())) << "a reset finder finds nothing, safely";
  EXPECT_TRUE(finder.spans().empty());
}

TEST(UrlFinder, LongTextWithManyUrls) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "see www.host" + std::to_string(i) + ".example, ";
  UrlFinder finder(nullptr, 0);
  finder.Find(text.data(), text.size());
  ASSERT_EQ(2000u, finder.spans().size());
  const UrlSpan last = finder.spans()[finder.spans().size() - 1];
  EXPECT_EQ("www.host1999.example,",
            text.substr(static_cast<size_t>(last.start), static_cast<size_t>(last.end - last.start)));
}

// Long stretches that open no URL are passed over sixteen bytes at a time: a URL at every
// offset from a block's start, after filler whose letters start prefix paths (h, w, m, f in
// both cases) that break, is found whole. (A blank before it: a prefix letter just before
// "www." sets the trie off by one, as it should.)
TEST(UrlFinder, UrlsAtEveryOffsetAfterFiller) {
  const std::string filler = "The Ohm of a few, WHY? Mf hw. ";
  for (size_t offset = 0; offset < 48; ++offset) {
    std::string text;
    while (text.size() < offset) text += filler;
    text.resize(offset);
    text += ' ';
    for (const char* url : {"http://a.example/x", "WWW.b.example", "mailto:c@example"}) {
      const std::string whole = text + url + "\n" + filler + filler;
      EXPECT_EQ(Urls{url}, Find(whole, 0)) << offset << " " << url;
    }
  }
}

// The finder's trie for a mode.
void BuildFinderTrie(UrlCharTrie& trie, int mode) {
  trie.AddCharClass("ABCDEFGHIJKLMNOPQRSTUVWXYZ", URL_CLASS_LETTER);
  trie.AddCharClass("0123456789", URL_CLASS_DIGIT);
  trie.AddCharClass("^-_%!#$&(*+,./:;=?@~", URL_CLASS_PUNCT);
  if (mode == 1) trie.AddCharClass("){}[] ", URL_CLASS_PUNCT);
  for (const char* prefix : {"http:\\\\", "http:", "www.", "https:\\\\", "mailto:", "FTP:\\\\",
                             "FTP.", "FTPs:\\\\"}) {
    EXPECT_TRUE(trie.AddPrefix(prefix, URL_CLASS_PREFIX));
  }
  trie.Finish();
}

// The trie matched one byte at a time with no shortcut: what Find must give.
std::vector<std::pair<int, int>> StepByStep(UrlCharTrie& trie, const std::string& text) {
  trie.ResetMatcher();
  std::vector<std::pair<int, int>> spans;
  int64_t start = 0;
  int64_t end = 0;
  for (char c : text) {
    if (!trie.Step(c)) continue;
    while (trie.TakeSpan(&start, &end)) spans.emplace_back(start, end + 1);
  }
  while (trie.TakeFinalSpan(&start, &end)) spans.emplace_back(start, end + 1);
  return spans;
}

// Find passes over runs of bytes and broken prefix paths at once; the spans are those of the
// byte-by-byte matcher, over texts crowded with prefix letters, their breaks and restarts.
TEST(UrlFinder, ShortcutsGiveTheSpansOfTheMatcher) {
  const std::string alphabet = "hHtTpPwWmMaAiIlLoOfFsS:/\\.x1 -\n<>\"{})\xc3\xa9";
  std::mt19937 random(20261227);
  std::vector<std::string> texts = {ReadFixtureFile("newsletter.txt"), "hhttp://a", "wwww.a.b",
                                    "http://a.hm/ftp.x", "http://a.ht<", "mailtmailto:a"};
  // Pieces of prefixes, broken and whole, for the searches of whole blocks.
  const char* const pieces[] = {"ht", "htt", "http", "HTTP:", "http:/", "http://", "ww", "www",
                                "www.", "ma", "mailt", "mailto:", "ft", "ftp", "FTP.", "ftps:\\",
                                "the", "x", " ", "..", "/", "hw", "\xc3\xa9", "\n", "fm"};
  for (int i = 0; i < 6000; ++i) {
    std::string text;
    if (i % 3 == 2) {
      const size_t n = random() % 60;
      for (size_t k = 0; k < n; ++k) text += pieces[random() % (sizeof pieces / sizeof pieces[0])];
      texts.push_back(text);
      continue;
    }
    // A third of them mostly bytes that open nothing.
    const bool sparse = i % 3 == 1;
    text.assign(random() % (sparse ? 200 : 64), ' ');
    for (char& c : text) {
      c = sparse && random() % 8 != 0 ? "xyz. 12\x80"[random() % 8] : alphabet[random() % alphabet.size()];
    }
    texts.push_back(text);
  }
  for (int mode = 0; mode < 2; ++mode) {
    UrlCharTrie trie(nullptr);
    BuildFinderTrie(trie, mode);
    UrlFinder finder(nullptr, mode);
    for (const std::string& text : texts) {
      finder.ClearSpans();
      finder.Find(text.data(), text.size());
      std::vector<std::pair<int, int>> found;
      for (const UrlSpan& s : finder.spans()) found.emplace_back(s.start, s.end);
      ASSERT_EQ(StepByStep(trie, text), found) << "mode " << mode << ": " << text;
    }
  }
}

TEST(UrlCharTrie, PrefixRules) {
  UrlCharTrie trie(nullptr);
  trie.AddCharClass("ABCDEFGHIJKLMNOPQRSTUVWXYZ", URL_CLASS_LETTER);
  trie.AddCharClass(":/.", URL_CLASS_PUNCT);
  EXPECT_TRUE(trie.AddPrefix("ab:", URL_CLASS_PREFIX));
  EXPECT_FALSE(trie.AddPrefix("xa", URL_CLASS_PREFIX)) << "an inner byte that opens a path";
  EXPECT_FALSE(trie.AddPrefix("x1", URL_CLASS_PREFIX)) << "an inner byte without a class";
  EXPECT_FALSE(trie.AddPrefix("\xc3\xa9x", URL_CLASS_PREFIX)) << "bytes from 128 up";
  EXPECT_TRUE(trie.AddPrefix("CD.", URL_CLASS_PREFIX));
  trie.Finish();
  EXPECT_FALSE(trie.AddPrefix("ef:", URL_CLASS_PREFIX)) << "refused once built";
}

// More nodes than the first block holds: the nodes move while the paths are built.
TEST(UrlCharTrie, ManyPrefixesGrowTheNodes) {
  UrlCharTrie trie(nullptr);
  trie.AddCharClass("ABCDEFGHIJKLMNOPQRSTUVWXYZ", URL_CLASS_LETTER);
  trie.AddCharClass(":/.", URL_CLASS_PUNCT);
  std::vector<std::string> prefixes;
  for (char c = 'a'; c <= 'l'; ++c) prefixes.push_back(std::string(3, c) + ":");
  for (const std::string& prefix : prefixes) EXPECT_TRUE(trie.AddPrefix(prefix.c_str(), URL_CLASS_PREFIX));
  trie.Finish();
  for (const std::string& prefix : prefixes) {
    const std::string text = "x. " + prefix + "host.example ";
    trie.ResetMatcher();
    std::vector<std::pair<int64_t, int64_t>> spans;
    int64_t start = 0;
    int64_t end = 0;
    for (char c : text) {
      if (!trie.Step(c)) continue;
      while (trie.TakeSpan(&start, &end)) spans.emplace_back(start, end);
    }
    while (trie.TakeFinalSpan(&start, &end)) spans.emplace_back(start, end);
    ASSERT_EQ(1u, spans.size()) << prefix;
    EXPECT_EQ(prefix + "host.example",
              text.substr(static_cast<size_t>(spans[0].first),
                          static_cast<size_t>(spans[0].second - spans[0].first + 1)));
  }
}

}  // namespace
