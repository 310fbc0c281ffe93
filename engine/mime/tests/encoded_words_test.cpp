/*
 * Checks how encoded words in a header value become decoded text plus a list of words with their
 * charsets, and how the store behind them keeps its entries. Decode runs decode_encoded_words on a
 * value, then reads the resulting entry back through the store's accessors and a DecWordsIterator
 * into a plain Decoded, so the tests compare ordinary strings. The one-argument form makes a fresh
 * store for its value, which is why its callers can expect entry number 1; a test that passes its
 * own store shares it between calls and sees the numbers grow. The last two tests leave the
 * decoder out and drive add_piece, entry and drop_last directly.
 */
#include "engine/mime/decoded_words.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/mime/issue_list.h"

namespace {

// Owned copies of what one store entry holds, so the result outlives the store it was read from.
// When the decoder made no entry, entry is 0 and text and words stay empty.
struct Decoded {
  int entry = 0;
  std::string text;
  std::vector<std::pair<std::string, std::string>> words;  // charset, word text
};

// Decodes value into store and reads the new entry back. With by_length the pointer and size are
// handed over, so NUL bytes inside the value reach the decoder; the default passes a C string,
// which ends at the first NUL.
Decoded Decode(DecodedWordsStore& store, const std::string& value, MimeIssueList* issues = nullptr,
               bool by_length = false) {
  DecodeWorkspace ws;
  ws.issues = issues;
  Decoded d;
  d.entry = by_length ? decode_encoded_words(&ws, &store, value.data(), static_cast<int>(value.size()))
                      : decode_encoded_words(&ws, &store, value.c_str());
  // The lookup gives null for entry 0, the decoder's answer when there is no decoded form, and the
  // accessors below need a real entry.
  const unsigned char* e = store.entry(d.entry);
  if (e == nullptr) return d;
  const unsigned char* text = DecodedWordsStore::EntryText(e);
  d.text.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(DecodedWordsStore::EntryTextLength(e)));
  DecWordsIterator it;
  it.SetData(DecodedWordsStore::EntryWords(e));
  int length = 0;
  const char* charset = nullptr;
  // Offsets and lengths count bytes of the decoded text, and a negative offset ends the walk. For
  // "(a b)" made from the words "a" and "_b", the walk gives offset 1 with length 1, then offset 2
  // with length 2.
  for (int off = it.First(&length, &charset); off >= 0; off = it.Next(&length, &charset)) {
    d.words.emplace_back(charset, d.text.substr(static_cast<size_t>(off), static_cast<size_t>(length)));
  }
  // The count the iterator reports must agree with the words that First and Next delivered,
  // checked for each value that gives an entry.
  EXPECT_EQ(static_cast<int>(d.words.size()), it.GetCount());
  return d;
}

// The store dies on return; the result holds copies and keeps no pointer into it.
Decoded Decode(const std::string& value) {
  DecodedWordsStore store(nullptr);
  return Decode(store, value);
}

// White space between two neighbouring encoded words vanishes, a folded line included, while white
// space next to plain text stays. An underscore in Q text is a blank that belongs to the word, so
// "_b" keeps its blank after "a". The bytes stay in the charset of their word: "=F8" gives the one
// byte F8 and no UTF-8 sequence.
TEST(EncodedWords, Rfc2047SectionEightExamples) {
  struct Case {
    const char* value;
    const char* expected;
  } cases[] = {
      {"(=?ISO-8859-1?Q?a?=)", "(a)"},
      {"(=?ISO-8859-1?Q?a?= b)", "(a b)"},
      {"(=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=)", "(ab)"},
      {"(=?ISO-8859-1?Q?a?=  =?ISO-8859-1?Q?b?=)", "(ab)"},
      {"(=?ISO-8859-1?Q?a?=\r\n    =?ISO-8859-1?Q?b?=)", "(ab)"},
      {"(=?ISO-8859-1?Q?a_b?=)", "(a b)"},
      {"(=?ISO-8859-1?Q?a?= =?ISO-8859-2?Q?_b?=)", "(a b)"},
      {" =?US-ASCII?Q?Keith_Moore?= <moore@cs.utk.edu>", " Keith Moore <moore@cs.utk.edu>"},
      {" =?ISO-8859-1?Q?Keld_J=F8rn_Simonsen?= <keld@dkuug.dk>", " Keld J\xf8rn Simonsen <keld@dkuug.dk>"},
      {" =?ISO-8859-1?Q?Andr=E9?= Pirard <PIRARD@vm1.ulg.ac.be>", " Andr\xe9 Pirard <PIRARD@vm1.ulg.ac.be>"},
      {" =?ISO-8859-1?B?SWYgeW91IGNhbiByZWFkIHRoaXMgeW8=?=\r\n    "
       "=?ISO-8859-2?B?dSB1bmRlcnN0YW5kIHRoZSBleGFtcGxlLg==?=",
       " If you can read this you understand the example."},
      {" =?ISO-8859-1?Q?Olle_J=E4rnefors?= <ojarnef@admin.kth.se>", " Olle J\xe4rnefors <ojarnef@admin.kth.se>"},
      {" Nathaniel Borenstein <nsb@thumper.bellcore.com> (=?iso-8859-8?b?7eXs+SDv4SDp7Oj08A==?=)",
       " Nathaniel Borenstein <nsb@thumper.bellcore.com> (\xed\xe5\xec\xf9 \xef\xe1 \xe9\xec\xe8\xf4\xf0)"},
  };
  for (const Case& c : cases) {
    const Decoded d = Decode(c.value);
    // Entry numbers start at 1, so a number above 0 says that a decoded form exists.
    EXPECT_GT(d.entry, 0) << c.value;
    EXPECT_EQ(c.expected, d.text) << c.value;
  }
}

// The blank between the first two words is dropped, but the ")" before the third is plain text, so
// the blank after it stays. Charset names come back in the spelling of the value, "utf-8" in lower
// case included.
TEST(EncodedWords, WordsCarryTheirCharsets) {
  const Decoded d = Decode("(=?ISO-8859-1?Q?a?= =?ISO-8859-2?Q?_b?=) =?utf-8?q?a_b?=");
  ASSERT_EQ(3u, d.words.size());
  EXPECT_EQ((std::pair<std::string, std::string>("ISO-8859-1", "a")), d.words[0]);
  EXPECT_EQ((std::pair<std::string, std::string>("ISO-8859-2", " b")), d.words[1]);
  EXPECT_EQ((std::pair<std::string, std::string>("utf-8", "a b")), d.words[2]);
  EXPECT_EQ("(a b) a b", d.text);
}

// The words column counts decoded words alone: text put back as written adds none, so "=?" gives
// entry 1 with zero words. An entry of 0 differs from that, as there is no decoded text at all and
// the reader has to take the raw value.
TEST(EncodedWords, LenientRules) {
  struct Case {
    const char* value;
    int entry;  // 0: no decoded form
    const char* expected;
    size_t words;
    const char* why;
  } cases[] = {
      {"=?utf-8?x?abc?=", 1, "abc", 1, "an unknown encoding keeps the text as written"},
      {"=?utf-8?B?QUJD?= tail", 1, "ABC tail", 1, "a word then plain text keeps one blank"},
      {"=?utf-8?B?QQ==?=", 1, "A", 1, "base64 padding before the end of the word"},
      {"=?utf-8?B?QUI=?=", 1, "AB", 1, "a single padding byte"},
      {"=?", 1, "=?", 0, "an opening alone stays as plain text"},
      {"abc =?utf 8", 0, "", 0, "a plain word and a broken word: readers use the raw value"},
      {"=?utf-8?q?a?= =?utf", 1, "a =?utf", 1, "a broken word after a good one stays as written"},
      {"x=?utf-8?q?a?=y", 1, "xay", 1, "words inside a word"},
      {"=?utf-8?Q?=C3=A9t=C3=A9?=", 1, "\xc3\xa9t\xc3\xa9", 1, "a Q text that opens with an escape"},
      {"=?utf-8?q?a=3Fb?=", 1, "a?b", 1, "an escaped question mark"},
      {"=x =?utf-8?q?a?=", 1, "=x a", 1, "an \"=\" that opens the value is kept"},
      {"=?utf-8?q?a?===b", 1, "a==b", 1, "\"==\" after a word is kept"},
      {"=?utf-8?q?a?==", 1, "a=", 1, "a final \"=\" after a word is kept"},
      {"=?utf-8?q?a?= ?x", 1, "a ?x", 1, "a blank before \"?\" after a word is kept"},
      {"=?utf-8?q?a?=   ", 1, "a", 1, "blanks at the end are dropped"},
      {"=?utf-8?=b", 1, "=?utf-8?=b", 0, "\"?=\" before the text abandons the word"},
      {"=?utf-8?q?abc", 1, "=?utf-8?q?abc", 0, "an unclosed word stays as written"},
      {"=??q?a?=", 1, "a", 1, "an empty charset"},
  };
  for (const Case& c : cases) {
    // Each case gets a store of its own, so the entry number is 1 or 0 whatever the cases before
    // it did.
    const Decoded d = Decode(c.value);
    EXPECT_EQ(c.entry, d.entry) << c.why;
    EXPECT_EQ(c.expected, d.text) << c.why;
    EXPECT_EQ(c.words, d.words.size()) << c.why;
  }
}

// Values given by length may hold NUL bytes: they never reach the NUL-terminated charset names,
// so the decoded text and the words stay where they belong.
TEST(EncodedWords, NulBytesInValuesGivenByLength) {
  using namespace std::string_literals;
  // The literals carry the s suffix because a plain one would end at its first NUL. A NUL in the
  // charset or encoding part abandons that word, which stays as written, while a NUL in the text
  // part is an ordinary byte: "a\0b" comes back as a word of three bytes.
  const struct {
    std::string value;
    int entry;
    std::string expected;
    std::vector<std::pair<std::string, std::string>> words;
  } cases[] = {
      {"=?ut\0f-8?q?abc?="s, 1, "=?ut\0f-8?q?abc?="s, {}},
      {"=?utf-8?q\0?abc?= =?utf-8?q?def?="s, 1, "=?utf-8?q\0?abc?= def"s, {{"utf-8", "def"}}},
      {"=?iso-8859-1\0?q?x?= =?koi8-r?q?=E1?="s, 1, "=?iso-8859-1\0?q?x?= \xE1"s,
       {{"koi8-r", "\xE1"}}},
      {"=?utf-8?q?a\0b?=tail"s, 1, "a\0btail"s, {{"utf-8", "a\0b"s}}},
      {"a\0=?utf-8?q?b?="s, 1, "a\0b"s, {{"utf-8", "b"}}},
  };
  for (const auto& c : cases) {
    DecodedWordsStore store(nullptr);
    // The last argument selects the call by length; through the C string call these values would
    // stop at their NUL.
    const Decoded d = Decode(store, c.value, nullptr, true);
    EXPECT_EQ(c.entry, d.entry) << c.value;
    EXPECT_EQ(c.expected, d.text) << c.value;
    EXPECT_EQ(c.words, d.words) << c.value;
  }
}

// One store and one issue list serve three decodes in a row, so entry numbers grow and are not
// checked here. Of the 300 charset bytes 255 are kept, and of the 1000 text bytes 974; the rest is
// dropped with a single warning however much was too long.
TEST(EncodedWords, OverlongPartsAreCutWithOneWarningEach) {
  MimeIssueList issues(nullptr);
  DecodedWordsStore store(nullptr);
  const std::string charset(300, 'c');
  Decoded d = Decode(store, "=?" + charset + "?q?a?=", &issues);
  ASSERT_EQ(1u, d.words.size());
  EXPECT_EQ(std::string(255, 'c'), d.words[0].first);
  const std::string text(1000, 't');
  d = Decode(store, "=?utf-8?q?" + text + "?=", &issues);
  EXPECT_EQ(std::string(974, 't'), d.text);
  d = Decode(store, "=?utf-8?" + std::string(260, 'e') + "?abc?=", &issues);
  EXPECT_EQ("abc", d.text) << "an overlong encoding is unknown: the text stays";
  ASSERT_EQ(3, issues.count());
  const char* expected[] = {"too long charset string", "too long text string", "too long encoding string"};
  int i = 0;
  // Issues are kept in the order they were added, so the n-th one belongs to the n-th decode
  // above.
  for (const MimeIssueList::Issue* issue = issues.head(); issue != nullptr; issue = issue->next, ++i) {
    EXPECT_EQ('W', issue->severity);
    EXPECT_STREQ(expected[i], issue->text);
  }
}

// A blank follows each word, but between two encoded words it is dropped, and the last one falls
// at the end of the value and is dropped too. The expected text is therefore "w0w1w2" and so on
// without gaps. The last word has number 4999, and 4999 % 7 is 1, hence "cs1".
TEST(EncodedWords, ManyWordsInOneValue) {
  std::string value;
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    value += "=?cs" + std::to_string(i % 7) + "?q?w" + std::to_string(i) + "?= ";
    expected += "w" + std::to_string(i);
  }
  const Decoded d = Decode(value);
  EXPECT_EQ(expected, d.text);
  ASSERT_EQ(5000u, d.words.size());
  EXPECT_EQ("cs1", d.words[4999].first);
  EXPECT_EQ("w4999", d.words[4999].second);
}

// add_piece returns the number of the entry it wrote to. Its last argument opens a new entry when
// true and appends to the current one when false. A null charset marks plain text, which lengthens
// the text but adds no word.
TEST(DecodedWordsStore, PiecesEntriesAndDrop) {
  DecodedWordsStore store(nullptr);
  const auto* plain = reinterpret_cast<const unsigned char*>("ab ");
  const auto* word = reinterpret_cast<const unsigned char*>("WORD");
  EXPECT_EQ(1, store.add_piece(plain, 3, nullptr, true));
  EXPECT_EQ(1, store.add_piece(word, 4, "utf-8", false));
  EXPECT_EQ(1, store.add_piece(plain, 2, nullptr, false));
  EXPECT_EQ(1, store.add_piece(word, 2, "koi8-r", false));
  EXPECT_EQ(2, store.add_piece(word, 1, "x", true));

  const unsigned char* e = store.entry(1);
  ASSERT_NE(nullptr, e);
  // The pieces of 3, 4, 2 and 2 bytes lie end to end, so the "utf-8" word starts at 3 and the
  // "koi8-r" word at 3 + 4 + 2 = 9. Those are the offsets the iterator has to give below.
  EXPECT_EQ("ab WORDabWO", std::string(reinterpret_cast<const char*>(DecodedWordsStore::EntryText(e)),
                                       static_cast<size_t>(DecodedWordsStore::EntryTextLength(e))));
  DecWordsIterator it;
  it.SetData(DecodedWordsStore::EntryWords(e));
  int length = 0;
  const char* charset = nullptr;
  EXPECT_EQ(3, it.First(&length, &charset));
  EXPECT_EQ(4, length);
  EXPECT_STREQ("utf-8", charset);
  EXPECT_EQ(9, it.Next(&length, &charset));
  EXPECT_EQ(2, length);
  EXPECT_STREQ("koi8-r", charset);
  EXPECT_EQ(-1, it.Next(&length, &charset));
  EXPECT_EQ(3, it.First(&length, &charset)) << "First restarts";

  // drop_last returns 1 when it removed an entry and 0 when none was left; it does not return an
  // entry number. The number of a dropped entry is used again by the next one.
  EXPECT_EQ(1, store.drop_last());
  EXPECT_EQ(nullptr, store.entry(2));
  EXPECT_EQ(2, store.add_piece(word, 4, nullptr, true)) << "a new entry after a drop";
  EXPECT_EQ(1, store.drop_last());
  EXPECT_EQ(1, store.drop_last());
  EXPECT_EQ(0, store.drop_last());
  EXPECT_EQ(nullptr, store.entry(0));

  // An iterator that never got data by SetData behaves like an empty list.
  DecWordsIterator empty;
  EXPECT_EQ(0, empty.GetCount());
  EXPECT_EQ(-1, empty.First(&length, &charset));
}

// Entry i holds i bytes and one word, which makes 1 + 2 + ... + 300 = 45150 bytes of text over all
// entries.
TEST(DecodedWordsStore, GrowsOverManyEntries) {
  DecodedWordsStore store(nullptr);
  const std::string text(1000, 'z');
  for (int i = 1; i <= 300; ++i) {
    ASSERT_EQ(i, store.add_piece(reinterpret_cast<const unsigned char*>(text.data()), i, "cs", true));
  }
  // The entries are read after the last add, by number, so one that was damaged or misplaced while
  // later entries came in shows up as a wrong length or word count.
  for (int i = 1; i <= 300; ++i) {
    const unsigned char* e = store.entry(i);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(i, DecodedWordsStore::EntryTextLength(e));
    EXPECT_EQ(1, DecodedWordsStore::EntryWordCount(e));
  }
}

}  // namespace
