/*
 * Runs txmorph::TextNormalize directly on short strings and real prose and checks the record it
 * fills. Input is decoded and folded into utxt, the words kept go to ntxt with a space after each,
 * and chunks_pool ties each word's bytes in ntxt to its place in utxt. Most tests go through
 * Normalized, which makes the call, gives access to the results and frees the buffers, so leaks
 * are checked along the way. Tests of refused input call the function themselves, since there the
 * record must stay untouched.
 */
#include "plugins/txmorph/normalize_words.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <unicode/locid.h>

#include "foundation/core/memory.h"
#include "foundation/tests/failing_allocator.h"
#include "foundation/tests/log_capture.h"

namespace {

// The files hold text in several charsets, so they are read as raw bytes. A file that cannot be
// opened fails the test but still returns an empty string.
std::string ReadData(const std::string& name) {
  std::ifstream in(std::string(TXMORPH_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One call's record, freed through the allocator it was filled with.
struct Normalized {
  // Without an allocator the call uses own_, so each instance counts its own blocks. One passed in
  // must outlive this object, because the destructor frees through it.
  explicit Normalized(const std::string& text, const char* charset = nullptr,
                      FailingAllocator* allocator = nullptr)
      : allocator_(allocator != nullptr ? allocator : &own_) {
    count = txmorph::TextNormalize(allocator_->record(), text.data(),
                                   static_cast<int>(text.size()), charset, &r);
  }
  // These three buffers are all that a call may leave allocated. The check runs for failed calls
  // too, where only some of them were made.
  ~Normalized() {
    ZAQFree(allocator_->record(), r.ntxt);
    ZAQFree(allocator_->record(), r.utxt);
    ZAQFree(allocator_->record(), r.chunks_pool);
    EXPECT_EQ(0u, allocator_->live_blocks());
  }
  // Built from the length rather than the terminator; null means that no word was stored.
  std::string words() const { return r.ntxt == nullptr ? "" : std::string(r.ntxt, r.len); }
  std::string utxt() const { return r.utxt == nullptr ? "" : std::string(r.utxt, r.ulen); }
  // s_pos and e_pos are byte offsets into ntxt, with e_pos one past the word: 6 and 11 give
  // "world" in "hello world ". k must be below chunks_used, as it is not checked.
  std::string word(int k) const {
    const chunk_ref& c = r.chunks_pool[k];
    return std::string(r.ntxt + c.s_pos, c.e_pos - c.s_pos);
  }

  FailingAllocator own_;
  FailingAllocator* allocator_;
  // Zeroed, so a call that fails early leaves null pointers and zero lengths for the accessors and
  // the destructor.
  normalized_text r{};
  int count = 0;
};

// Runs through the alphabet and wraps after 26, so 24 gives "a" to "x".
std::string Letters(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

TEST(TextNormalize, HelloWorldRecord) {
  Normalized n("Hello, World");
  // Fatal on a mismatch, since the chunks are indexed below.
  ASSERT_EQ(2, n.count);
  EXPECT_EQ("hello world ", n.words());
  // Five letters and a space, twice: 12 bytes. The trailing space counts in len, the terminator
  // does not.
  EXPECT_EQ(12, n.r.len);
  EXPECT_EQ('\0', n.r.ntxt[12]);
  EXPECT_GT(n.r.size_alloc, n.r.len);
  // utxt is folded but keeps its punctuation and spaces, which is why positions in it differ from
  // those in ntxt.
  EXPECT_EQ("hello, world", n.utxt());
  EXPECT_EQ('\0', n.r.utxt[n.r.ulen]);
  ASSERT_EQ(2, n.r.chunks_used);
  EXPECT_EQ(128, n.r.chunks_alloc);
  const chunk_ref& a = n.r.chunks_pool[0];
  const chunk_ref& b = n.r.chunks_pool[1];
  EXPECT_EQ(0, a.s_pos);
  EXPECT_EQ(5, a.e_pos);
  EXPECT_EQ(0, a.opos);
  EXPECT_EQ(7, a.olen);  // bytes to the next word's start
  EXPECT_EQ(6, b.s_pos);
  EXPECT_EQ(11, b.e_pos);
  // "hello, " takes 7 bytes in utxt, while in ntxt the second word starts at 6 because the comma
  // is gone.
  EXPECT_EQ(7, b.opos);
  EXPECT_EQ(5, b.olen);  // the last one keeps its character count
  EXPECT_EQ(nullptr, a.next);
  EXPECT_EQ(nullptr, b.next);
}

// Input -> the words in ntxt and the number of chunks.
TEST(TextNormalize, WordTable) {
  // The rows fix these length rules: ordinary words need at least three characters and at most 24,
  // while numbers may be short. A number joins the number kept before it unless a kept word stands
  // between: "12 a 345" gives "12345", but "2019 year 12" stays three words. The limit of 24
  // applies to a piece standing alone, so 25 digits are dropped, yet "1" followed by 30 digits
  // grows to 31. An ideograph lets a word of one or two characters through.
  const struct {
    const char* what;
    // Latin letters and digits that look Cyrillic are replaced only in words that also hold
    // Cyrillic: "c" and "0" change there, "r" does not, and "copy" alone stays as it is. Some
    // literals are split so that a following hex digit does not join the escape.
    std::string in;
    // The whole of ntxt, so each expected word carries its trailing space.
    std::string words;
    // Both the return value and chunks_used must match this. Joined numbers count once: "12 345
    // 678" is 1.
    int count;
  } cases[] = {
      // case folding
      {"capitals", "HELLO There", "hello there ", 2},
      {"cyrillic capitals", "ПРИВЕТ Мир ЁЖИК", "привет мир ёжик ", 3},
      {"sharp s folds to ss", "Straße", "strasse ", 1},
      {"final sigma", "ΣΊΣΥΦΟΣ", "σίσυφοσ ", 1},
      // compatibility forms
      {"full-width letters", "\xEF\xBC\xA8\xEF\xBD\x85\xEF\xBD\x8C\xEF\xBD\x8C\xEF\xBD\x8F",
       "hello ", 1},
      {"ligature fi", "\xEF\xAC\x81le", "file ", 1},
      {"superscript two", "km\xC2\xB2", "km2 ", 1},
      {"full-width digits", "\xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x91\xEF\xBC\x99", "2019 ", 1},
      {"combining mark dropped", "q\xCC\x83rs", "qrs ", 1},
      {"composed by nfkc", "e\xCC\x81te", "\xC3\xA9te ", 1},
      // punctuation
      {"apostrophe ends a word", "don't stop", "don stop ", 2},
      {"hyphen", "e-mail re-send", "mail send ", 2},
      {"full stop inside", "hello.world", "hello world ", 2},
      {"no letters", "!!! --- ... ???", "", 0},
      {"short words dropped", "a is to be", "", 0},
      // digits
      {"a number", "2019", "2019 ", 1},
      {"short numbers kept", "7 go", "7 ", 1},
      {"numbers joined", "12 345 678", "12345678 ", 1},
      {"dropped word keeps the join", "12 a 345", "12345 ", 1},
      {"decimal point", "3.14", "314 ", 1},
      {"word then numbers", "year 2019 12", "year 201912 ", 2},
      {"word breaks the join", "2019 year 12", "2019 year 12 ", 3},
      {"digits inside a word", "abc123 456", "abc123 456 ", 2},
      // limits
      {"24 letters kept", Letters(24), Letters(24) + " ", 1},
      {"25 letters dropped", Letters(25), "", 0},
      {"25 digits dropped", std::string(25, '7'), "", 0},
      {"joined number beyond 24", "1 " + std::string(30, '2'), "1" + std::string(30, '2') + " ",
       1},
      // scripts
      {"single ideograph", "\xE4\xB8\xAD", "\xE4\xB8\xAD ", 1},
      {"two letters after an ideograph", "\xE8\xA6\x8B\xE3\x82\x8B",
       "\xE8\xA6\x8B\xE3\x82\x8B ", 1},
      {"two kana letters", "\xE3\x81\xA7\xE3\x81\x99", "", 0},
      {"latin c in a cyrillic word", "\xD1\x81\xD0\xBB\xD0\xBE\x63\xD0\xBE",
       "\xD1\x81\xD0\xBB\xD0\xBE\xD1\x81\xD0\xBE ", 1},
      {"latin a and o", "\xD0\xBF" "a" "\xD1\x80" "o" "\xD0\xBB\xD1\x8C",
       "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C ", 1},
      {"capital latin lookalikes", "\xD0\xBF" "AP" "\xD0\xBE\xD0\xBB\xD1\x8C",
       "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C ", 1},
      {"digits 0 and 3", "\xD0\xBF" "0" "\xD1\x87\xD1\x82\xD0\xB0 " "3" "\xD0\xB2\xD1\x83\xD0\xBA",
       "\xD0\xBF\xD0\xBE\xD1\x87\xD1\x82\xD0\xB0 \xD0\xB7\xD0\xB2\xD1\x83\xD0\xBA ", 2},
      {"other latin letters stay", "\xD0\xBF" "r" "\xD0\xB8\xD0\xB2",
       "\xD0\xBF" "r" "\xD0\xB8\xD0\xB2 ", 1},
      {"all the table", "\xD0\xB6" "03acekmopy", "\xD0\xB6\xD0\xBE\xD0\xB7\xD0\xB0\xD1\x81\xD0\xB5"
       "\xD0\xBA\xD0\xBC\xD0\xBE\xD1\x80\xD1\x83 ", 1},
      {"wholly latin unchanged", "copy mode", "copy mode ", 2},
      {"wholly cyrillic unchanged", "\xD1\x81\xD0\xBB\xD0\xBE\xD0\xB2\xD0\xBE",
       "\xD1\x81\xD0\xBB\xD0\xBE\xD0\xB2\xD0\xBE ", 1},
      {"greek and latin unchanged", "\xCE\xB1" "bc", "\xCE\xB1" "bc ", 1},
  };
  // The checks are not fatal, so one wrong row does not hide the others; c.what names it.
  for (const auto& c : cases) {
    Normalized n(c.in);
    EXPECT_EQ(c.words, n.words()) << c.what;
    EXPECT_EQ(c.count, n.count) << c.what;
    EXPECT_EQ(c.count, n.r.chunks_used) << c.what;
    for (int k = 0; k < n.r.chunks_used; ++k) {
      // e_pos must sit on the separating space, also for a chunk that joined numbers have made
      // longer.
      EXPECT_EQ(' ', n.r.ntxt[n.r.chunks_pool[k].e_pos]) << c.what;
    }
  }
}

// A joined number extends its chunk: the previous chunk's end moves, no chunk is added.
TEST(TextNormalize, JoinedNumberExtendsItsChunk) {
  // "ab" and "cd" are too short and get no chunk. The number starts at byte 3 and "xyz" at 17, so
  // the number's olen of 14 also spans the dropped "cd".
  Normalized n("ab 12 345 678 cd xyz");
  ASSERT_EQ(2, n.count);
  EXPECT_EQ("12345678 xyz ", n.words());
  EXPECT_EQ("12345678", n.word(0));
  EXPECT_EQ("xyz", n.word(1));
  EXPECT_EQ(3, n.r.chunks_pool[0].opos);
  EXPECT_EQ(17 - 3, n.r.chunks_pool[0].olen);
  EXPECT_EQ(17, n.r.chunks_pool[1].opos);

  // The last chunk keeps the positions of its last piece, in characters.
  Normalized last("x 12 345");
  ASSERT_EQ(1, last.count);
  EXPECT_EQ(2, last.r.chunks_pool[0].opos);
  // "12" starts at 2 and "345" ends at 8, so the length runs from the first piece to the end of
  // the last.
  EXPECT_EQ(8 - 2, last.r.chunks_pool[0].olen);
}

// Positions are bytes of utxt; characters outside the BMP take two UTF-16 units there.
TEST(TextNormalize, PositionsAfterAnEmoji) {
  Normalized n("\xF0\x9F\x98\x80 Hello \xD0\x9C\xD0\xB8\xD1\x80\xD0\xBE\xD0\xBC World");
  ASSERT_EQ(3, n.count);
  const std::string u = n.utxt();
  // Only the beginning of each word is compared; for the second it is the first three letters.
  const char* starts[] = {"hello", "\xD0\xBC\xD0\xB8\xD1\x80", "world"};
  for (int k = 0; k < 3; ++k) {
    const chunk_ref& c = n.r.chunks_pool[k];
    EXPECT_EQ(0u, u.compare(c.opos, std::strlen(starts[k]), starts[k])) << k;
    if (k < 2) {
      EXPECT_EQ(n.r.chunks_pool[k + 1].opos - c.opos, c.olen) << k;
    }
  }
  // The emoji is four bytes in UTF-8 and the space one, so "hello" starts at 5. With six more
  // bytes the Cyrillic word starts at 11. Offsets counted in UTF-16 units would come out smaller.
  EXPECT_EQ(5, n.r.chunks_pool[0].opos);
  EXPECT_EQ(11, n.r.chunks_pool[1].opos);
  EXPECT_EQ(5, n.r.chunks_pool[2].olen);
}

// Under word rules that keep "abc.def.ghi" in one segment, the words ended by a full stop
// take the segment's start; each such chunk still gets its byte offset.
TEST(TextNormalize, WordsEndedInsideOneSegmentShareItsStart) {
  // The default locale belongs to the whole process, so it is kept here and put back at the end
  // for the tests that follow.
  const icu::Locale saved = icu::Locale::getDefault();
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale::getUS(), status);
  ASSERT_TRUE(U_SUCCESS(status));
  {
    Normalized n("abc.def.ghi \xD0\xB9\xD0\xB9\xD0\xB9");
    ASSERT_EQ(4, n.count);
    EXPECT_EQ("abc def ghi \xD0\xB9\xD0\xB9\xD0\xB9 ", n.words());
    // Columns are s_pos, e_pos, opos and olen. "abc" and "def" both get opos 0, so the first olen
    // is 0 - 0 = 0 and the second 8 - 0 = 8. The last word fills six bytes of ntxt, 12 to 18, but
    // its olen is 3, as the final chunk counts characters.
    const int expected[4][4] = {{0, 3, 0, 0}, {4, 7, 0, 8}, {8, 11, 8, 4}, {12, 18, 12, 3}};
    for (int k = 0; k < 4; ++k) {
      const chunk_ref& c = n.r.chunks_pool[k];
      EXPECT_THAT((std::vector<int>{c.s_pos, c.e_pos, c.opos, c.olen}),
                  ::testing::ElementsAreArray(expected[k]))
          << k;
    }
  }
  icu::Locale::setDefault(saved, status);
}

// Over real prose every chunk points at its word in both texts, in order.
TEST(TextNormalize, ChunksOfRealProse) {
  const std::string text = ReadData("cyrillic/proverbs.utf-8");
  Normalized n(text);
  ASSERT_GT(n.count, 100);
  EXPECT_EQ(n.count, n.r.chunks_used);
  const std::string u = n.utxt();
  // Tracks where the next word must start, one past the previous word's space. Ending equal to len
  // shows that ntxt has no gaps and nothing after the last word.
  int s_pos = 0;
  for (int k = 0; k < n.r.chunks_used; ++k) {
    const chunk_ref& c = n.r.chunks_pool[k];
    EXPECT_EQ(s_pos, c.s_pos) << k;
    s_pos = c.e_pos + 1;
    const std::string w = n.word(k);
    // This holds for words that are the same in both texts. A joined number or a word with
    // replaced lookalikes would differ from utxt, so the prose file must not contain such words.
    EXPECT_EQ(0u, u.compare(c.opos, w.size(), w)) << k << " " << w;
    if (k + 1 < n.r.chunks_used) {
      EXPECT_EQ(n.r.chunks_pool[k + 1].opos - c.opos, c.olen) << k;
    }
  }
  EXPECT_EQ(s_pos, n.r.len);
}

TEST(TextNormalize, DecodesTheNamedCharset) {
  // The bytes are a Cyrillic greeting with capitals and punctuation; the result is lower case, in
  // UTF-8.
  Normalized n("\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0!", "windows-1251");
  EXPECT_EQ(2, n.count);
  EXPECT_EQ("\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80 ",
            n.words());
  Normalized koi(ReadData("cyrillic/proverbs.koi8-r"), "koi8-r");
  Normalized utf(ReadData("cyrillic/proverbs.utf-8"));
  // Comparing two encodings of one text needs no stored list of expected words.
  EXPECT_EQ(utf.words(), koi.words());
  // Bad UTF-8 decodes to U+FFFD, which is no letter.
  Normalized bad("abc\xFF\xFE" "def");
  // The replacement characters part the letters around them, so "abc" and "def" come out as two
  // words.
  EXPECT_EQ("abc def ", bad.words());
}

// Bad input ends the call before the record is touched.
TEST(TextNormalize, FailuresLeaveTheRecordAlone) {
  normalized_text sentinel;
  // With a fixed pattern in every byte, memcmp can detect a write to any field, even one that
  // stores zero.
  std::memset(&sentinel, 0x5A, sizeof(sentinel));
  const struct {
    const char* what;
    const char* text;
    int length;
    const char* charset;
  } cases[] = {
      {"unknown charset", "hello world", 11, "no-such-charset"},
      {"null text", nullptr, 5, nullptr},
      {"zero length", "hello", 0, nullptr},
      {"negative length", "hello", -1, nullptr},
      {"normalises to nothing", "\xC2\xAD", 2, nullptr},  // a soft hyphen folds away
  };
  FailingAllocator allocator;
  for (const auto& c : cases) {
    // A fresh copy for each row, so a write in one cannot upset the next.
    normalized_text r = sentinel;
    EXPECT_EQ(0, txmorph::TextNormalize(allocator.record(), c.text, c.length, c.charset, &r))
        << c.what;
    EXPECT_EQ(0, std::memcmp(&sentinel, &r, sizeof(r))) << c.what;
  }
  // None of the rows may reach the allocator, not even the soft hyphen, which is decoded and
  // folded before it turns out empty.
  EXPECT_EQ(0u, allocator.requests());
  // A null record is refused even when the text is good.
  EXPECT_EQ(0, txmorph::TextNormalize(allocator.record(), "hello", 5, nullptr, nullptr));
}

TEST(TextNormalize, NoWordsStillFillsTheText) {
  Normalized n("!!! ... -- ?");
  // The count is 0 here as it is for refused input, but utxt is filled. ntxt and the chunk pool
  // are not allocated until there is a word to store.
  EXPECT_EQ(0, n.count);
  EXPECT_EQ("!!! ... -- ?", n.utxt());
  EXPECT_EQ(nullptr, n.r.ntxt);
  EXPECT_EQ(0, n.r.len);
  EXPECT_EQ(nullptr, n.r.chunks_pool);
  EXPECT_EQ(0, n.r.chunks_used);
}

TEST(TextNormalize, BuffersGrowInTheirSteps) {
  std::string text;
  // Each piece is six bytes, such as "word0 ", and stays one word because its digit is attached.
  for (int i = 0; i < 300; ++i) text += "word" + std::to_string(i % 10) + " ";
  Normalized n(text);
  ASSERT_EQ(300, n.count);
  // 128 chunks at first, then doubled.
  EXPECT_EQ(512, n.r.chunks_alloc);
  // 300 words of six bytes make 1800, more than 1034 and less than 2068, so the text buffer
  // doubles twice. The pool does too: 300 chunks exceed 256 but fit in 512.
  EXPECT_EQ(1800, n.r.len);
  // The first word's bytes and 512, then doubled: 517, 1034, 2068.
  EXPECT_EQ(4 * (5 + 512), n.r.size_alloc);
  EXPECT_EQ(static_cast<int>(text.size()), n.r.ulen);
  FailingAllocator& a = *n.allocator_;
  // utxt is allocated once, at six times the input's byte length: 6 * 1800 = 10800 here, far more
  // than this ASCII text fills.
  EXPECT_EQ(6 * text.size(), a.size_of(n.r.utxt));
  EXPECT_EQ(512 * sizeof(chunk_ref), a.size_of(n.r.chunks_pool));
  EXPECT_EQ(static_cast<size_t>(n.r.size_alloc), a.size_of(n.r.ntxt));
}

// Each allocation failing in turn: result 0, the message naming the step, and whatever was
// allocated left in the record for the caller.
TEST(TextNormalize, OutOfMemoryAtEachStep) {
  std::string text;
  // 200 words of five bytes make 1000 bytes, enough to double each growing buffer once and no
  // more: 1000 is under 1032, and 200 chunks are under 256.
  for (int i = 0; i < 200; ++i) text += "word ";
  const struct {
    // Counts allocations from 1, in the order the call makes them. utxt comes first, then the word
    // buffer, then the chunk pool. Later the word buffer grows before the pool, as 516 bytes are
    // full after about 103 words and the pool only after 128. Changing a size or growth step can
    // change this order as well as the messages.
    int nth;
    std::u16string message;
  } cases[] = {
      {1, u"text_normalize. No memory(trying to allocate 6000 bytes)"},
      {2, u"NormTextSink::Append. No memory(trying to allocate 516 bytes)"},
      {3, u"NormTextSink::setNewWord. No memory(trying to allocate 3072 bytes)"},
      {4, u"NormTextSink::Append. No memory(trying to allocate 1032 bytes)"},
      {5, u"NormTextSink::setNewWord. No memory(trying to allocate 6144 bytes)"},
  };
  for (const auto& c : cases) {
    // A new capture for each row, so the single line expected below belongs to this failure.
    LogCapture capture(ZAQ_LOG_ERROR);
    FailingAllocator allocator;
    allocator.FailNth(c.nth);
    {
      // The inner block runs the destructor, which frees whatever the failed call left in the
      // record and checks that nothing remains.
      Normalized n(text, nullptr, &allocator);
      EXPECT_EQ(0, n.count) << c.nth;
      // Exactly one failure shows that the call stops there and does not try another allocation.
      EXPECT_EQ(1u, allocator.failures()) << c.nth;
    }
    const auto lines = capture.lines();
    ASSERT_EQ(1u, lines.size()) << c.nth;
    EXPECT_EQ(c.message, lines[0].text) << c.nth;
    EXPECT_EQ(ZAQ_LOG_ERROR, static_cast<int>(lines[0].level));
  }
}

// Calls share only ICU's normaliser: threads get the words that one thread gets.
TEST(TextNormalize, ConcurrentCallsAgree) {
  const std::string text = ReadData("cyrillic/proverbs.utf-8");
  // Worked out before any thread starts, to give a single-threaded result to compare with.
  const std::string expected = Normalized(text).words();
  ASSERT_FALSE(expected.empty());
  // One element per thread, and the vector is never resized while they run, so no lock is needed.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads run; the rest is
    // shared by reference and must outlive the joins.
    threads.emplace_back([&, t] {
      // Each call builds its own record and allocator, and the comparison adds 1 for each result
      // that differs.
      for (int k = 0; k < 20; ++k) mismatches[t] += Normalized(text).words() != expected;
    });
  }
  // The counts may be read only after all the threads have ended.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::vector<int>(4, 0), mismatches);
}

}  // namespace
