// The linguistic charsets, their stop-word dictionaries and the mixed-script fold, built in,
// stored and opened again, and the damage a stored form may carry.
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "foundation/tests/log_capture.h"
#include "foundation/tests/tracking_allocator.h"
#include "host/loader/loader_context.h"
#include "plugins/filtration/extract/single_byte.h"
#include "plugins/filtration/library/language.h"
#include "plugins/filtration/linguistic/charset.h"
#include "plugins/filtration/linguistic/pat_tree_fs.h"
#include "plugins/filtration/linguistic/script_fold.h"
#include "plugins/filtration/linguistic/stop_words.h"
#include "plugins/filtration/linguistic/word_lists.h"
#include "plugins/filtration/tests/storage_fixture.h"
#include "plugins/filtration/tests/txmorph_context.h"

namespace {

using filtration::CCharSet;
using filtration::CCharSetFS;
using filtration::ScriptFold;
using filtration::StopWords;
using filtration_test::Bytes;
using filtration_test::Reopen;
using filtration_test::StorageFixture;
using filtration_test::TxMorph;

constexpr uint32_t kLcids[] = {1049, 1033, 1031, 1034, 1036};
// A slot's sections: stop words at base + 0x10, the charset at base + 0x20.
constexpr uint32_t kSlotBase = 0x15A0100;
constexpr uint32_t kStopSection = kSlotBase + 0x10;
constexpr uint32_t kCharsetSection = kSlotBase + 0x20;
constexpr uint32_t kFoldBase = 0x15A0000;

// --- Text helpers -----------------------------------------------------------------------------

std::u32string DecodeUtf8(const std::string& text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<uint8_t>(text[i]);
    uint32_t cp = b;
    size_t n = 1;
    if (b >= 0xF0) {
      n = 4;
      cp = b & 0x07;
    } else if (b >= 0xE0) {
      n = 3;
      cp = b & 0x0F;
    } else if (b >= 0xC0) {
      n = 2;
      cp = b & 0x1F;
    }
    if (i + n > text.size()) break;
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

std::string EncodeUtf8(const std::u32string& text) {
  std::string out;
  for (char32_t cp : text) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

bool IsLetter(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7) || (c >= 0x400 && c <= 0x4FF);
}

char32_t Lower(char32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

// The lower-cased words of a text, with the apostrophe inside a word kept.
std::vector<std::u32string> Words(const std::string& utf8) {
  std::vector<std::u32string> words;
  std::u32string word;
  const std::u32string text = DecodeUtf8(utf8);
  for (size_t i = 0; i <= text.size(); ++i) {
    const char32_t c = i < text.size() ? text[i] : U' ';
    const bool inner_apostrophe = c == U'\'' && !word.empty() && i + 1 < text.size() &&
                                  IsLetter(text[i + 1]);
    if (IsLetter(c) || inner_apostrophe) {
      word.push_back(Lower(c));
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

std::string ToCodePage(const std::u32string& word, int32_t code_page) {
  std::string out;
  for (char32_t c : word) {
    out.push_back(static_cast<char>(filtration::codepoint_to_byte(c, code_page)));
  }
  return out;
}

std::string ReadCorpus(const std::string& path) {
  if (path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0) {
    gzFile file = gzopen(path.c_str(), "rb");
    std::string text;
    if (file == nullptr) return text;
    char buffer[8192];
    int n;
    while ((n = gzread(file, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    gzclose(file);
    return text;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// --- Fixtures ---------------------------------------------------------------------------------

class CharsetTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(0u, allocator_.live()); }

  std::unique_ptr<CCharSetFS> Make() {
    return std::make_unique<CCharSetFS>(allocator_.record(), TxMorph::Context());
  }
  std::unique_ptr<CCharSetFS> Built(uint32_t lcid, int32_t options = 0, bool utf8 = false) {
    auto charset = Make();
    EXPECT_EQ(0, charset->Create(lcid, options, utf8)) << lcid;
    return charset;
  }

  static void ExpectSameTables(const CCharSet& a, const CCharSet& b) {
    EXPECT_EQ(0, std::memcmp(a.classes(), b.classes(), 1024));
    EXPECT_EQ(0, std::memcmp(a.upper(), b.upper(), 256));
    EXPECT_EQ(0, std::memcmp(a.lower(), b.lower(), 256));
    EXPECT_EQ(0, std::memcmp(a.fold(), b.fold(), 256));
    EXPECT_EQ(0, std::memcmp(a.letters(), b.letters(), 256));
    EXPECT_EQ(0, std::memcmp(a.order(), b.order(), 512));
    EXPECT_EQ(a.lcid(), b.lcid());
    EXPECT_EQ(a.code_page(), b.code_page());
    EXPECT_EQ(a.options(), b.options());
    EXPECT_EQ(a.utf8(), b.utf8());
  }

  TrackingAllocator allocator_;
};

// --- Built tables -----------------------------------------------------------------------------

TEST_F(CharsetTest, BuiltTablesCarryTheClassesOfEachCodePage) {
  auto ru = Built(1049);
  auto en = Built(1033);
  EXPECT_EQ(TXM_CHARSET_WINDOWS_1251, ru->code_page());
  EXPECT_EQ(TXM_CHARSET_WINDOWS_1252, en->code_page());
  const struct {
    const CCharSet* charset;
    uint8_t byte;
    uint32_t bits;
  } cases[] = {
      {ru.get(), 'A', 0x40081},     {ru.get(), 'z', 0x40002},     {ru.get(), '7', 0x40084},
      {ru.get(), ' ', 0x48},        {ru.get(), 0xA0, 0x48},       {ru.get(), '\t', 0x28},
      {ru.get(), '\n', 0x28},       {ru.get(), 0x01, 0x20},       {ru.get(), '-', 0x100010},
      {ru.get(), 0xAD, 0x340000},   {ru.get(), 0xC0, 0x40001},    {ru.get(), 0xFF, 0x40002},
      {ru.get(), 0xA8, 0x50001},    {ru.get(), 0xB8, 0x50002},    {ru.get(), '+', 0x80010},
      {ru.get(), '$', 0x80010},     {ru.get(), '.', 0x10},        {ru.get(), 0x27, 0x40010},
      {ru.get(), 0x92, 0x40010},    {en.get(), 0x8C, 0x60001},    {en.get(), 0x9C, 0x60002},
      {en.get(), 0xC6, 0x60001},    {en.get(), 0xE6, 0x60002},    {en.get(), 0xE9, 0x40002},
      {en.get(), 0x80, 0x80010},    {en.get(), 0xD7, 0x80010},    {en.get(), 0xAD, 0x340000},
      {en.get(), 0x27, 0x40010},    {en.get(), 'F', 0x40081},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.charset->lcid() << " byte " << std::hex << int{c.byte});
    EXPECT_EQ(c.bits, c.charset->classes()[c.byte]);
  }
}

TEST_F(CharsetTest, CaseFoldAndOrderTables) {
  auto ru = Built(1049);
  auto fr = Built(1036);
  EXPECT_EQ(0xA8, ru->upper()[0xB8]);  // ё -> Ё
  EXPECT_EQ(0xFF, ru->lower()[0xDF]);  // Я -> я
  EXPECT_EQ('Q', ru->upper()['q']);
  EXPECT_EQ(0x9F, fr->upper()[0xFF]);  // ÿ -> Ÿ
  EXPECT_EQ(0xE9, fr->lower()[0xC9]);  // É -> é
  EXPECT_EQ(0xDF, fr->upper()[0xDF]);  // ß has no one-letter capital

  // The typographic fold of both code pages, and Ё/ё for Russian only.
  std::map<uint8_t, uint8_t> fold = {{0x82, 0x22}, {0x84, 0x22}, {0x8B, 0x22}, {0x93, 0x22},
                                     {0x94, 0x22}, {0x9B, 0x22}, {0xAB, 0x22}, {0xBB, 0x22},
                                     {0x91, 0x27}, {0x92, 0x27}, {0x96, 0x2D}, {0x97, 0x2D},
                                     {0xA0, 0x20}};
  for (int b = 0; b < 256; ++b) {
    const uint8_t byte = static_cast<uint8_t>(b);
    const uint8_t expected = fold.count(byte) ? fold[byte] : byte;
    EXPECT_EQ(expected, fr->fold()[b]) << b;
    const uint8_t russian = b == 0xA8 ? 0xC5 : b == 0xB8 ? 0xE5 : expected;
    EXPECT_EQ(russian, ru->fold()[b]) << b;
  }

  // The Russian letters follow the alphabet, Ё right after Е.
  for (const char* letters : {"АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ",
                              "абвгдеёжзийклмнопрстуфхцчшщъыьэюя"}) {
    const std::string alphabet = ToCodePage(DecodeUtf8(letters), TXM_CHARSET_WINDOWS_1251);
    for (size_t i = 1; i < alphabet.size(); ++i) {
      EXPECT_EQ(ru->order()[static_cast<uint8_t>(alphabet[i - 1])] + 1,
                ru->order()[static_cast<uint8_t>(alphabet[i])])
          << i;
    }
  }
  EXPECT_LT(ru->order()['z'], ru->order()[0xC0]);
  EXPECT_LT(fr->order()['e'], fr->order()[0xE9]);
  EXPECT_LT(fr->order()[0xE9], fr->order()['f']);
}

TEST_F(CharsetTest, LanguageLettersOfEachLcid) {
  const struct {
    uint32_t lcid;
    int count;  // with "$" and both apostrophes
    std::string in, out;
  } cases[] = {
      {1049, 69, "ЁёАяЖж", "AzÄé"},
      {1033, 55, "AZaz", "ÄéÑ"},
      {1031, 62, "ÄÖÜßäöü", "éÑ"},
      {1034, 69, "ÁÉÍÑÓÚÝáéíñóúý", "ÄÖÜß"},
      {1036, 103, "ŒœŸÀÂÇÈÉÊËÎÏÔÙÛÜàâçèéêëîïôùûüÿ", "ÑñßÃ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lcid);
    auto charset = Built(c.lcid);
    int count = 0;
    for (int b = 0; b < 256; ++b) count += charset->letters()[b] != 0;
    EXPECT_EQ(c.count, count);
    const int32_t page = charset->code_page();
    for (char ch : ToCodePage(DecodeUtf8(c.in), page)) {
      EXPECT_NE(0, charset->letters()[static_cast<uint8_t>(ch)]) << int{static_cast<uint8_t>(ch)};
    }
    for (char ch : ToCodePage(DecodeUtf8(c.out), page)) {
      EXPECT_EQ(0, charset->letters()[static_cast<uint8_t>(ch)]) << int{static_cast<uint8_t>(ch)};
    }
    EXPECT_NE(0, charset->letters()['$']);
  }
  auto unknown = Make();
  EXPECT_EQ(-1, unknown->Create(1040, 0, false));
  EXPECT_FALSE(unknown->IsSetUp());
}

TEST_F(CharsetTest, OptionBitZeroMakesApostrophesPunctuation) {
  for (bool utf8 : {false, true}) {
    SCOPED_TRACE(utf8);
    auto words = Built(1033, 0, utf8);
    auto plain = Built(1033, filtration::kCsOptionApostropheIsPunct, utf8);
    EXPECT_EQ(0x40010u, words->classes()[0x92]);
    EXPECT_EQ(0x10u, plain->classes()[0x92]);
    EXPECT_EQ(0x10u, plain->classes()[0x27]);
    EXPECT_EQ(0, plain->letters()[0x27]);
    StopWords with(allocator_.record(), words.get());
    StopWords without(allocator_.record(), plain.get());
    ASSERT_EQ(0, with.Build());
    ASSERT_EQ(0, without.Build());
    // don’t with the typographic apostrophe: a word of the English letters, not the stop
    // word don't, and no word at all when apostrophes are punctuation.
    const std::string dont = utf8 ? std::string("don\xC2\x92t") : std::string("don\x92t");
    EXPECT_EQ(StopWords::kNotStopWord, with.Lookup(dont.data(), dont.size()));
    EXPECT_EQ(StopWords::kNotOfLanguage, without.Lookup(dont.data(), dont.size()));
    EXPECT_EQ(StopWords::kStopWord, with.Lookup("don't", 5));
    EXPECT_EQ(StopWords::kNotOfLanguage, without.Lookup("don't", 5));
  }
}

// In UTF-8 an ASCII byte is a word character exactly when the code-page library calls it
// alphanumeric; the apostrophe follows the option.
TEST_F(CharsetTest, Utf8AsciiWordCharactersAgreeWithTheLibrary) {
  txmorph_interface* txm = filtration_test::TxMorph::Interface();
  ASSERT_NE(nullptr, txm);
  for (int32_t options : {0, static_cast<int32_t>(filtration::kCsOptionApostropheIsPunct)}) {
    auto charset = Built(1033, options, true);
    for (int b = 0; b < 0x80; ++b) {
      const char one[2] = {static_cast<char>(b), '\0'};
      const bool expected = b == '\'' ? options == 0 : txm->is_alnum(one) != 0;
      EXPECT_EQ(expected, charset->IsWordChar(one, 1)) << b << " options " << options;
    }
  }
}

// An ASCII character in UTF-8 is a language letter as its byte in the code page is, for the
// Cyrillic and the Western tables.
TEST_F(CharsetTest, Utf8AsciiLanguageLettersFollowTheCodePage) {
  for (uint32_t lcid : {1049u, 1033u, 1031u}) {
    auto charset = Built(lcid, 0, true);
    for (int b = 0; b < 0x80; ++b) {
      const char one[5] = {static_cast<char>(b)};
      const bool expected =
          b == '\'' || charset->letters()[filtration::utf8_char_to_byte(one, charset->code_page())] != 0;
      EXPECT_EQ(expected, charset->IsLanguageLetter(one, 1)) << b << " lcid " << lcid;
    }
  }
}

// --- Stop words -------------------------------------------------------------------------------

TEST_F(CharsetTest, EveryBuiltInStopWordIsFoundInBothModes) {
  for (bool utf8 : {false, true}) {
    for (uint32_t lcid : kLcids) {
      SCOPED_TRACE(testing::Message() << lcid << (utf8 ? " utf-8" : " single-byte"));
      auto charset = Built(lcid, 0, utf8);
      StopWords stop(allocator_.record(), charset.get());
      ASSERT_EQ(0, stop.Build());
      const filtration::WordList list = filtration::BuiltInStopWords(lcid);
      EXPECT_EQ(list.count, stop.Count());
      for (size_t i = 0; i < list.count; ++i) {
        const std::string word = stop.Word(static_cast<uint32_t>(i + 1));
        EXPECT_EQ(StopWords::kStopWord, stop.Lookup(word.data(), word.size())) << word;
      }
      // A word with a digit is no word of any language.
      EXPECT_EQ(StopWords::kNotOfLanguage, stop.Lookup("th3", 3));
      EXPECT_EQ(StopWords::kNotOfLanguage, stop.Lookup("2024", 4));
      EXPECT_EQ(StopWords::kNotOfLanguage, stop.Lookup("", 0));
    }
  }
}

// Stop words are the basis of language detection: on real texts the dictionary of the text's
// language counts the most hits, in both modes.
TEST_F(CharsetTest, StopWordsTellTheLanguageOfRealTexts) {
  const struct {
    uint32_t lcid;
    const char* path;
  } corpora[] = {
      {1049, "/usr/share/games/fortunes/ru/2001.03"},
      {1033, "/usr/share/games/fortunes/fortunes"},
      {1031, "/usr/share/games/fortunes/de/kuchen"},
      {1034, "/usr/share/games/fortunes/es/amistad.fortunes"},
      {1036, "/usr/share/man/fr/man1/ls.1.gz"},
  };
  for (bool utf8 : {false, true}) {
    std::map<uint32_t, std::unique_ptr<CCharSetFS>> charsets;
    std::map<uint32_t, std::unique_ptr<StopWords>> dictionaries;
    for (uint32_t lcid : kLcids) {
      charsets[lcid] = Built(lcid, 0, utf8);
      dictionaries[lcid] = std::make_unique<StopWords>(allocator_.record(), charsets[lcid].get());
      ASSERT_EQ(0, dictionaries[lcid]->Build());
    }
    for (const auto& corpus : corpora) {
      SCOPED_TRACE(testing::Message() << corpus.path << (utf8 ? " utf-8" : " single-byte"));
      const std::string text = ReadCorpus(corpus.path);
      ASSERT_GT(text.size(), 4000u) << "missing test material " << corpus.path;
      std::map<uint32_t, int> hits;
      int words = 0;
      for (const auto& word : Words(text)) {
        ++words;
        for (uint32_t lcid : kLcids) {
          const std::string token =
              utf8 ? EncodeUtf8(word) : ToCodePage(word, charsets[lcid]->code_page());
          if (dictionaries[lcid]->Lookup(token.data(), token.size()) == StopWords::kStopWord) {
            ++hits[lcid];
          }
        }
      }
      for (uint32_t lcid : kLcids) {
        if (lcid != corpus.lcid) {
          EXPECT_GT(hits[corpus.lcid], hits[lcid]) << lcid;
        }
      }
      EXPECT_GT(hits[corpus.lcid] * 20, words);
    }
  }
}

// --- Stored charsets and stop words -----------------------------------------------------------

TEST_F(CharsetTest, SavedInBothByteOrdersAndOpenedInBothModes) {
  for (bool big_endian : {false, true}) {
    for (bool utf8 : {false, true}) {
      for (uint32_t lcid : {1049u, 1036u}) {
        SCOPED_TRACE(testing::Message() << lcid << (big_endian ? " big" : " little")
                                        << (utf8 ? " utf-8" : ""));
        auto built = Built(lcid, 0, utf8);
        StopWords stop(allocator_.record(), built.get());
        ASSERT_EQ(0, stop.Build());
        StorageFixture fixture;
        ASSERT_NE(nullptr, fixture.Create());
        ASSERT_EQ(0, built->Save(fixture.get(), kCharsetSection, big_endian));
        ASSERT_EQ(0, stop.Save(fixture.get(), kStopSection));
        EXPECT_EQ(CCharSetFS::kMagic, built->header()[0]);
        EXPECT_EQ(lcid, built->header()[6]);

        // The stored header is big-endian whatever the tables.
        const Bytes head = StorageFixture::Contents(fixture.get(), kCharsetSection);
        ASSERT_EQ(36u, head.size());
        EXPECT_EQ((Bytes{0x0F, 0x03, 0x2A, 0x12}), Bytes(head.begin(), head.begin() + 4));
        const uint32_t flags = (uint32_t{head[22]} << 8) | head[23];
        EXPECT_EQ((big_endian ? 0x8000u : 0u) | (utf8 ? 0x4000u : 0u), flags);
        const Bytes classes = StorageFixture::Contents(fixture.get(), kCharsetSection + 1);
        ASSERT_EQ(1024u, classes.size());
        const uint8_t* a = &classes[4 * 'A'];
        const uint32_t a_bits =
            big_endian ? (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (a[2] << 8) | a[3]
                       : (uint32_t{a[3]} << 24) | (uint32_t{a[2]} << 16) | (a[1] << 8) | a[0];
        EXPECT_EQ(0x40081u, a_bits);

        for (Reopen how : {Reopen::kReadWrite, Reopen::kMapped, Reopen::kMemory}) {
          SCOPED_TRACE(filtration_test::ReopenName(how));
          ASSERT_NE(nullptr, fixture.Reopen(how));
          for (auto mode : {CCharSetFS::OpenMode::kUpdate, CCharSetFS::OpenMode::kReadOnly}) {
            auto opened = Make();
            ASSERT_EQ(0, opened->Open(fixture.get(), kCharsetSection, mode));
            ExpectSameTables(*built, *opened);
            EXPECT_EQ(0, std::memcmp(built->header(), opened->header(), 36));
            StopWords loaded(allocator_.record(), opened.get());
            ASSERT_EQ(0, loaded.Load(fixture.get(), kStopSection));
            ASSERT_EQ(stop.Count(), loaded.Count());
            for (uint32_t n = 1; n <= stop.Count(); ++n) {
              EXPECT_STREQ(stop.Word(n), loaded.Word(n));
            }
            const std::string word = stop.Word(1);
            EXPECT_EQ(StopWords::kStopWord, loaded.Lookup(word.data(), word.size()));
          }
        }
        // A copy is a charset of its own.
        auto copy = Make();
        ASSERT_EQ(0, copy->CopyFrom(*built));
        ExpectSameTables(*built, *copy);
      }
    }
  }
}

TEST_F(CharsetTest, ChangedOptionsSurviveTheStore) {
  auto built = Built(1033, filtration::kCsOptionApostropheIsPunct);
  StorageFixture fixture;
  ASSERT_NE(nullptr, fixture.Create());
  ASSERT_EQ(0, built->Save(fixture.get(), kCharsetSection, true));
  ASSERT_NE(nullptr, fixture.Reopen(Reopen::kMapped));
  auto opened = Make();
  ASSERT_EQ(0, opened->Open(fixture.get(), kCharsetSection, CCharSetFS::OpenMode::kReadOnly));
  EXPECT_EQ(filtration::kCsOptionApostropheIsPunct, opened->options());
  EXPECT_EQ(0x10u, opened->classes()[0x27]);
}

// Stored sections arrive with updates: every damage is refused with its code and nothing is
// read outside a section.
TEST_F(CharsetTest, DamagedSectionsAreRefused) {
  auto built = Built(1049);
  StopWords stop(allocator_.record(), built.get());
  ASSERT_EQ(0, stop.Build());
  ScriptFold fold(allocator_.record());
  fold.UseBuiltIn();

  auto set_be32 = [](Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  const struct {
    const char* name;
    std::function<void(fstorage*)> damage;
    int charset, stop_words, fold_tables;
    bool word_set;
  } cases[] = {
      {"intact", [](fstorage*) {}, 0, 0, 0, true},
      {"bad magic",
       [&](fstorage* s) {
         Bytes h = StorageFixture::Contents(s, kCharsetSection);
         h[0] ^= 0xFF;
         StorageFixture::Put(s, kCharsetSection, h);
       },
       -101, 0, 0, true},
      {"version of the little-endian form",
       [&](fstorage* s) {
         Bytes h = StorageFixture::Contents(s, kCharsetSection);
         set_be32(h, 4, 2);
         StorageFixture::Put(s, kCharsetSection, h);
       },
       -101, 0, 0, true},
      {"version of the big-endian form",
       [&](fstorage* s) {
         Bytes h = StorageFixture::Contents(s, kCharsetSection);
         set_be32(h, 20, 0x8000);
         set_be32(h, 12, 7);
         StorageFixture::Put(s, kCharsetSection, h);
       },
       -101, 0, 0, true},
      {"short header",
       [&](fstorage* s) {
         Bytes h = StorageFixture::Contents(s, kCharsetSection);
         h.resize(35);
         StorageFixture::Put(s, kCharsetSection, h);
       },
       -104, 0, 0, true},
      {"no header", [&](fstorage* s) { fstorage_remove_section(s, kCharsetSection); }, -104, 0,
       0, true},
      {"short class table",
       [&](fstorage* s) { StorageFixture::Put(s, kCharsetSection + 1, Bytes(1023, 0)); }, -104, 0,
       0, true},
      {"short order table",
       [&](fstorage* s) { StorageFixture::Put(s, kCharsetSection + 6, Bytes(511, 0)); }, -104, 0,
       0, true},
      {"no fold table", [&](fstorage* s) { fstorage_remove_section(s, kCharsetSection + 4); },
       -104, 0, 0, true},
      {"unterminated stop list",
       [&](fstorage* s) {
         Bytes list = StorageFixture::Contents(s, kStopSection);
         list.pop_back();
         StorageFixture::Put(s, kStopSection, list);
       },
       0, -104, 0, true},
      {"stop list cut inside a word",
       [&](fstorage* s) { StorageFixture::Put(s, kStopSection, Bytes{'a', 0, 'b', 'c'}); }, 0,
       -104, 0, true},
      {"empty stop section", [&](fstorage* s) { StorageFixture::Put(s, kStopSection, Bytes{}); },
       0, -104, 0, true},
      {"short script table",
       [&](fstorage* s) { StorageFixture::Put(s, kFoldBase + 2, Bytes(255, 0)); }, 0, 0, -104,
       true},
      {"no script table", [&](fstorage* s) { fstorage_remove_section(s, kFoldBase + 3); }, 0, 0,
       -104, true},
      {"word-set count past its data",
       [&](fstorage* s) {
         Bytes set = StorageFixture::Contents(s, kSlotBase + 0x30);
         set[4] = 0xFF;
         StorageFixture::Put(s, kSlotBase + 0x30, set);
       },
       0, 0, 0, false},
      {"word-set entry cut",
       [&](fstorage* s) {
         Bytes set = StorageFixture::Contents(s, kSlotBase + 0x30);
         set.resize(set.size() - 3);
         StorageFixture::Put(s, kSlotBase + 0x30, set);
       },
       0, 0, 0, false},
  };
  LogCapture quiet(ZAQ_LOG_QUIET);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StorageFixture fixture;
    ASSERT_NE(nullptr, fixture.Create());
    ASSERT_EQ(0, built->Save(fixture.get(), kCharsetSection, false));
    ASSERT_EQ(0, stop.Save(fixture.get(), kStopSection));
    ASSERT_EQ(0, fold.Save(fixture.get(), kFoldBase));
    {
      std::unique_ptr<__pat_tree, void (*)(__pat_tree*)> set(pat_tree_create(nullptr),
                                                             pat_tree_destroy);
      for (const char* w : {"one", "two", "three"}) pat_tree_append(set.get(), w);
      ASSERT_EQ(0, pat_tree_fs_save(set.get(), fixture.get(), kSlotBase + 0x30));
    }
    c.damage(fixture.get());
    ASSERT_NE(nullptr, fixture.Reopen(Reopen::kMapped));

    for (auto mode : {CCharSetFS::OpenMode::kUpdate, CCharSetFS::OpenMode::kReadOnly}) {
      auto opened = Make();
      EXPECT_EQ(c.charset, opened->Open(fixture.get(), kCharsetSection, mode));
      EXPECT_EQ(c.charset == 0, opened->IsSetUp());
    }
    StopWords loaded(allocator_.record(), built.get());
    EXPECT_EQ(c.stop_words, loaded.Load(fixture.get(), kStopSection));
    for (bool copy : {false, true}) {
      ScriptFold opened(allocator_.record());
      EXPECT_EQ(c.fold_tables, opened.Open(fixture.get(), kFoldBase, copy));
      EXPECT_EQ(c.fold_tables == 0, opened.IsLoaded());
    }
    __pat_tree* set = pat_tree_fs_open_ro(allocator_.record(), fixture.get(), kSlotBase + 0x30);
    EXPECT_EQ(c.word_set, set != nullptr);
    pat_tree_destroy(set);
  }
}

// --- Script fold ------------------------------------------------------------------------------

TEST_F(CharsetTest, FoldsMixedScriptWords) {
  ScriptFold fold(allocator_.record());
  fold.UseBuiltIn();
  const struct {
    const char* word;       // UTF-8
    bool default_latin;
    const char* folded;     // UTF-8, null when the word is left alone
  } cases[] = {
      {"мoлоко", false, "молоко"},        // Latin o inside a Russian word
      {"пpивет", false, "привет"},        // Latin p
      {"amazоn", false, "amazon"},        // Cyrillic о inside a Latin word
      {"pаypal", false, nullptr},         // no letter of one script only
      {"pаypal", true, "paypal"},
      {"viаgrа", false, "viagra"},
      {"h0me", false, "hOme"},            // the digit 0 looks like O
      {"сосо", false, nullptr},           // look-alike letters only
      {"сосо", true, "coco"},
      {"ТОР", true, "TOP"},
      {"ТОР", false, nullptr},
      {"молоко", false, nullptr},         // one script, nothing to change
      {"milk", false, nullptr},
      {"2024", true, nullptr},            // digits only
      {"ёлка", false, "елка"},            // Ё and ё fold to Е and е
      {"ёлкa", false, "елка"},            // Ё folds to Е when the word goes Cyrillic
      {"вoдка", false, "водка"},
      {"дoм", true, "дом"},               // Cyrillic-only letters decide over the default
  };
  txmorph_interface* txmorph = TxMorph::Interface();
  ASSERT_NE(nullptr, txmorph);
  for (bool utf8 : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.word << (c.default_latin ? " default latin" : "")
                                      << (utf8 ? " utf-8" : " windows-1251"));
      const std::u32string word = DecodeUtf8(c.word);
      const std::string input = utf8 ? std::string(c.word)
                                     : ToCodePage(word, TXM_CHARSET_WINDOWS_1251);
      char out[64];
      size_t length = 0;
      const int r = fold.Fold(input.data(), input.size(), c.default_latin,
                              utf8 ? txmorph : nullptr, out, sizeof out, &length);
      if (c.folded == nullptr) {
        EXPECT_EQ(ScriptFold::kLeftAlone, r);
        continue;
      }
      ASSERT_EQ(ScriptFold::kFolded, r);
      const std::string expected =
          utf8 ? std::string(c.folded) : ToCodePage(DecodeUtf8(c.folded), TXM_CHARSET_WINDOWS_1251);
      EXPECT_EQ(expected, std::string(out, length));
      EXPECT_EQ('\0', out[length]);
    }
  }
  // A word longer than the output room is cut, never written past it.
  char small[4];
  size_t length = 0;
  const std::string long_word = ToCodePage(DecodeUtf8("пpивет"), TXM_CHARSET_WINDOWS_1251);
  EXPECT_EQ(ScriptFold::kFolded, fold.Fold(long_word.data(), long_word.size(), false, nullptr,
                                           small, sizeof small, &length));
  EXPECT_EQ(3u, length);
  ScriptFold unloaded(allocator_.record());
  EXPECT_EQ(filtration::kLpBadArgument,
            unloaded.Fold("x", 1, false, nullptr, small, sizeof small, &length));
}

}  // namespace
