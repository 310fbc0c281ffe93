// The linguistic processor on real prose of its five languages: tokens, detected languages,
// stemmed word ids and their texts in UTF-8 and single-byte mode, saved and opened in every
// mode, and the damage a stored processor may carry.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/tests/tracking_allocator.h"
#include "plugins/filtration/extract/single_byte.h"
#include "plugins/filtration/linguistic/charset.h"
#include "plugins/filtration/linguistic/lingproc.h"
#include "plugins/filtration/linguistic/lp_module.h"
#include "plugins/filtration/linguistic/utf8_convert.h"
#include "plugins/filtration/tests/storage_fixture.h"
#include "plugins/filtration/tests/txmorph_context.h"

namespace {

using filtration_test::Bytes;
using filtration_test::Reopen;
using filtration_test::StorageFixture;
using filtration_test::TxMorph;

constexpr uint32_t kBase = 0x15A0000;
constexpr int32_t kAll[] = {kLpAllLanguages};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Data(const std::string& name) {
  const std::string text = ReadFile(std::string(FILTRATION_TEST_DATA_DIR) + "/" + name);
  EXPECT_FALSE(text.empty()) << "missing test material " << name;
  return text;
}

struct Corpus {
  uint32_t lcid;
  const char* utf8;
  const char* single_byte;
  int32_t code_page;
};
constexpr Corpus kCorpora[] = {
    {1049, "prose_ru.txt", "prose_ru.cp1251", TXM_CHARSET_WINDOWS_1251},
    {1031, "prose_de.txt", "prose_de.cp1252", TXM_CHARSET_WINDOWS_1252},
    {1034, "prose_es.txt", "prose_es.cp1252", TXM_CHARSET_WINDOWS_1252},
    {1033, "prose_en.txt", "prose_en.cp1252", TXM_CHARSET_WINDOWS_1252},
    {1036, "prose_fr.txt", "prose_fr.cp1252", TXM_CHARSET_WINDOWS_1252},
};

// The ids of each token of a processed document.
struct Processed {
  int code = 0;
  uint32_t primary = 0, secondary = 0;
  std::vector<std::vector<uint32_t>> tokens;
  std::vector<lp_mark_range> marks;
};

class LingProcTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (cf_lingproc* p : processors_) lp_destroy(p);
    processors_.clear();
    EXPECT_EQ(0u, allocator_.live());
  }

  cf_lingproc* Keep(cf_lingproc* p) {
    if (p != nullptr) processors_.push_back(p);
    return p;
  }
  void Drop(cf_lingproc* p) {
    std::erase(processors_, p);
    lp_destroy(p);
  }

  cf_lingproc* Created(bool utf8, uint32_t flags = 0x7900, bool cjk = false,
                       const int32_t* lcids = kAll, uint64_t token_length = 0,
                       int32_t default_lcid = 0, int32_t options = 0) {
    lp_settings settings;
    lp_init_default_config(&settings);
    settings.flags = flags;
    cf_lingproc* p = Keep(cf_lingproc_create(allocator_.record(), TxMorph::Context(), &settings));
    if (p == nullptr) return nullptr;
    lp_create_config config{};
    config.module_selection = 2;
    config.charset_options = options;
    config.default_lcid = default_lcid;
    config.utf8 = utf8;
    config.cjk_split = cjk;
    config.max_token_length = token_length;
    EXPECT_EQ(0, lp_create(p, &config, lcids));
    return p;
  }

  cf_lingproc* Opened(fstorage* storage, int mode, int* error = nullptr) {
    return Keep(lp_open(allocator_.record(), TxMorph::Context(), storage, mode, error));
  }

  // A processor made over English prose, saved into the fixture and opened read-only from it.
  cf_lingproc* ReadOnlyOverSavedProse(StorageFixture& fixture) {
    EXPECT_NE(nullptr, fixture.Create());
    cf_lingproc* made = Created(true);
    Process(made, Data("prose_en.txt"));
    EXPECT_EQ(0, lp_save(made, fixture.get(), false, false));
    Drop(made);
    return Opened(fixture.Reopen(Reopen::kMemory), kLpReadOnly);
  }

  Processed Process(cf_lingproc* p, const std::string& text, uint32_t primary = 0,
              uint32_t secondary = 0) {
    lp_document document(allocator_.record());
    lp_result result(allocator_.record());
    Processed run;
    EXPECT_EQ(0, lp_document_add(&document, text.data(), static_cast<int64_t>(text.size()),
                                 true));
    document.primary_lcid = primary;
    document.secondary_lcid = secondary;
    run.code = lp_process(p, &document, &result);
    run.primary = result.primary_lcid;
    run.secondary = result.secondary_lcid;
    for (uint64_t t = 0; t < result.entries.count(); ++t) {
      const lp_token_entry& e = result.entry_data()[t];
      run.tokens.emplace_back(result.id_data() + e.first_id,
                              result.id_data() + e.first_id + e.id_count);
    }
    run.marks.assign(result.marks.begin(), result.marks.end());
    return run;
  }

  static std::string Text(cf_lingproc* p, uint32_t id) {
    char out[1100];
    const int n = lp_id_to_text(p, id, out, sizeof out);
    return n > 0 ? std::string(out, static_cast<size_t>(n)) : std::string();
  }

  // Ids of one word in the slots of a list; the common dictionary answers when they do not.
  static std::vector<uint32_t> Lookup(cf_lingproc* p, const std::string& word, uint32_t lcid) {
    uint32_t ids[16];
    const int32_t lcids[] = {static_cast<int32_t>(lcid), 0};
    const int n = lp_word_lookup(p, ids, 16, word.data(), static_cast<int64_t>(word.size()),
                                 lcids);
    EXPECT_GE(n, 0) << word;
    return std::vector<uint32_t>(ids, ids + std::max(0, std::min(n, 16)));
  }

  TrackingAllocator allocator_;
  std::vector<cf_lingproc*> processors_;
};

// A UTF-8 text in a single-byte code page.
std::string InCodePage(const std::string& utf8, int32_t page) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    uint32_t cp = static_cast<uint8_t>(utf8[i]);
    const size_t n = cp < 0x80 ? 1 : cp < 0xE0 ? 2 : 3;
    if (n == 2) cp = (cp & 0x1F) << 6 | (static_cast<uint8_t>(utf8[i + 1]) & 0x3F);
    if (n == 3) {
      cp = (cp & 0x0F) << 12 | (static_cast<uint8_t>(utf8[i + 1]) & 0x3F) << 6 |
           (static_cast<uint8_t>(utf8[i + 2]) & 0x3F);
    }
    out.push_back(static_cast<char>(filtration::codepoint_to_byte(cp, page)));
    i += n;
  }
  return out;
}

uint32_t Stem(uint32_t id) { return id & 0x3FFFF; }
uint32_t Ending(uint32_t id) { return (id >> 18) & 0xFF; }
uint32_t Case(uint32_t id) { return (id >> 26) & 3; }
uint32_t Tag(uint32_t id) { return id >> 28; }

// --- Stemming ---------------------------------------------------------------------------------

TEST_F(LingProcTest, StemmingCasesInBothModes) {
  for (bool utf8 : {true, false}) {
    SCOPED_TRACE(utf8 ? "utf-8" : "single-byte");
    cf_lingproc* p = Created(utf8, 0);
    ASSERT_NE(nullptr, p);
    const auto text = [&](const char* utf8_text, int32_t page) {
      return utf8 ? std::string(utf8_text) : InCodePage(utf8_text, page);
    };
    const struct {
      uint32_t lcid;
      const char* word;
      const char* stem_of;  // shares the stem of this word; null: its own
      uint32_t ending;      // 0 none, 255 "$"
      uint32_t case_class;
      const char* back;  // the text of its id
    } cases[] = {
        {1033, "working", nullptr, 9, 1, "working"},
        {1033, "works", "working", 10, 1, "works"},
        {1033, "worked", "working", 4, 1, "worked"},
        {1033, "access", nullptr, 0, 1, "access"},
        {1033, "cats", nullptr, 10, 1, "cats"},
        {1033, "Apple", nullptr, 3, 3, "Apple"},
        {1033, "IBM", nullptr, 0, 2, "IBM"},
        {1033, "iphone", nullptr, 3, 1, "iphone"},
        {1033, "Paris$", nullptr, 255, 3, "Paris$"},
        {1033, "is", nullptr, 0, 1, "is"},
        {1033, "es", nullptr, 0, 1, "es"},
        {1031, "die", nullptr, 0, 1, "die"},
        {1031, "Kuchen", nullptr, 3, 3, "Kuchen"},
        {1049, "книга", nullptr, 1, 1, "книга"},
        {1049, "книгам", "книга", 2, 1, "книгам"},
        {1049, "книгами", "книга", 3, 1, "книгами"},
        {1049, "книгах", "книга", 6, 1, "книгах"},
        {1049, "альбом", nullptr, 0, 1, "альбом"},
        {1049, "Москва$", nullptr, 255, 3, "Москва$"},
    };
    std::map<std::string, uint32_t> ids;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.word);
      const int32_t page = c.lcid == 1049 ? 4 : 5;
      const auto got = Lookup(p, text(c.word, page), c.lcid);
      ASSERT_EQ(1u, got.size());
      const uint32_t id = got[0];
      ids[c.word] = id;
      EXPECT_EQ(lp_language_tag(p, c.lcid), Tag(id));
      EXPECT_EQ(c.ending, Ending(id));
      EXPECT_EQ(c.case_class, Case(id));
      if (c.stem_of != nullptr) {
        EXPECT_EQ(Stem(ids[c.stem_of]), Stem(id));
      }
      EXPECT_EQ(text(c.back, page), Text(p, id));
    }
    // The stem of the inflected forms is the bare word.
    EXPECT_EQ("work", Text(p, Stem(ids["working"]) | lp_language_tag(p, 1033) << 28));
    EXPECT_EQ(text("книг", 4), Text(p, Stem(ids["книга"]) | lp_language_tag(p, 1049) << 28));
    EXPECT_EQ("cat", Text(p, Stem(ids["cats"]) | lp_language_tag(p, 1033) << 28));

    // Numbers and symbols: their own modules, in front of every dictionary.
    uint32_t out[128];
    EXPECT_EQ(1, lp_module_lookup(p, 2, out, "123", 3));
    EXPECT_EQ(2u << 28 | 123, out[0]);
    EXPECT_EQ("123", Text(p, out[0]));
    EXPECT_EQ(1, lp_module_lookup(p, 2, out, "67108863", -1));
    EXPECT_EQ(0, lp_module_lookup(p, 2, out, "67108864", -1));
    EXPECT_EQ(0, lp_module_lookup(p, 2, out, std::string(64, '1').c_str(), 64));
    EXPECT_EQ(0, lp_module_lookup(p, 2, out, "12a", 3));
    EXPECT_EQ(1, lp_module_lookup(p, 1, out, "!", 1));
    EXPECT_EQ(1u << 28 | '!', out[0]);
    EXPECT_EQ("!", Text(p, out[0]));
    EXPECT_EQ(0, lp_module_lookup(p, 1, out, "!!", 2));
    EXPECT_EQ(0, lp_module_lookup(p, 1, out, "a", 1));
    // A word of a digit and letters is no word of any language: only the common list has it.
    const auto mixed = Lookup(p, "abc1", 1033);
    ASSERT_EQ(1u, mixed.size());
    EXPECT_EQ(0u, Tag(mixed[0]));
    uint32_t common[4];
    ASSERT_EQ(1, lp_word_lookup(p, common, 4, "Abc1", 4, kAll));
    EXPECT_EQ(0u, Tag(common[0]));
    EXPECT_EQ(3u, Case(common[0]));
    EXPECT_EQ("Abc1", Text(p, common[0]));
    // Ids without a module.
    EXPECT_EQ(-34, lp_id_to_text(p, 14u << 28 | 5, reinterpret_cast<char*>(out), 16));
    EXPECT_EQ(0, lp_id_to_text(p, 0, reinterpret_cast<char*>(out), 16));
  }
}

// The modules on their own: look-up-only leaves an unknown word out and the dictionary as it
// was; enumerate, reset and close; what the symbol and number modules count.
TEST_F(LingProcTest, ModulesOnTheirOwn) {
  filtration::CCharSetFS charset(allocator_.record(), nullptr);
  ASSERT_EQ(0, charset.Create(1033, 0, false));
  void* module = nullptr;
  const filtration::lp_module_config config{filtration::kModuleLanguage, 1033, 5, 3, 0, -1};
  ASSERT_EQ(0, filtration::kDictionaryModule.init(allocator_.record(), &module, &charset,
                                                  &config));
  const auto& ops = filtration::kDictionaryModule;
  uint32_t id = 0;
  EXPECT_EQ(0, ops.lookup(&module, &id, 1, "walking", -1, filtration::kLookupOnly));
  EXPECT_EQ(0u, ops.count(module));
  EXPECT_EQ(1, ops.lookup(&module, &id, 1, "walking", -1, 0));
  EXPECT_EQ(1u, ops.count(module));
  uint32_t again = 0;
  EXPECT_EQ(1, ops.lookup(&module, &again, 1, "walks", -1, filtration::kLookupOnly));
  EXPECT_EQ(Stem(id), Stem(again));
  EXPECT_EQ(1u, ops.count(module));
  // Counting without room writes nothing.
  EXPECT_EQ(1, ops.lookup(&module, nullptr, 0, "walked", -1, 0));
  // A text too long for a word, and a word with a letter outside the language.
  EXPECT_EQ(0, ops.lookup(&module, &id, 1, std::string(1023, 'a').c_str(), 1023, 0));
  EXPECT_EQ(0, ops.lookup(&module, &id, 1, "caf\xE9", 4, 0));
  // The wrong charset for the configuration.
  void* other = nullptr;
  const filtration::lp_module_config russian{filtration::kModuleLanguage, 1049, 4, 4, 0, -1};
  EXPECT_EQ(-22, ops.init(allocator_.record(), &other, &charset, &russian));
  EXPECT_EQ(nullptr, other);
  // Enumerate walks the stems with the tag, and stops at the first non-zero answer.
  EXPECT_EQ(1, ops.lookup(&module, &id, 1, "talking", -1, 0));
  std::vector<uint32_t> walked;
  const auto collect = [](uint32_t stem, void* user) {
    static_cast<std::vector<uint32_t>*>(user)->push_back(stem);
    return 0;
  };
  EXPECT_EQ(0, ops.enumerate(&module, collect, &walked));
  EXPECT_EQ((std::vector<uint32_t>{3u << 28 | 1, 3u << 28 | 2}), walked);
  EXPECT_EQ(7, ops.enumerate(&module, [](uint32_t, void*) { return 7; }, nullptr));
  EXPECT_EQ(2, ops.info(module)->kind);
  EXPECT_EQ(3u, ops.info(module)->tag);
  // Reset drops the words; close releases the stores and the instance stays.
  EXPECT_EQ(0, ops.reset(&module));
  EXPECT_EQ(0u, ops.count(module));
  EXPECT_EQ(0, ops.close(&module));
  EXPECT_EQ(-100, ops.lookup(&module, &id, 1, "walking", -1, 0));
  EXPECT_EQ(-100, ops.reset(&module));
  ops.destroy(&module);
  EXPECT_EQ(nullptr, module);

  // The symbol and number modules: what they count and walk.
  void* symbols = nullptr;
  void* numbers = nullptr;
  const filtration::lp_module_config symbol_config{filtration::kModuleSymbols, 0, 5, 1, 0, -1};
  filtration::lp_module_config number_config{filtration::kModuleNumbers, 0, 5, 0, 0, -1};
  EXPECT_EQ(-22, filtration::kNumberModule.init(allocator_.record(), &numbers, &charset,
                                                &number_config));
  number_config.tag = 2;
  ASSERT_EQ(0, filtration::kNumberModule.init(allocator_.record(), &numbers, &charset,
                                              &number_config));
  ASSERT_EQ(0, filtration::kSymbolModule.init(allocator_.record(), &symbols, &charset,
                                              &symbol_config));
  uint64_t punctuation = 0;
  for (int b = 0; b < 256; ++b) punctuation += (charset.classes()[b] & filtration::kCsPunct) != 0;
  EXPECT_EQ(punctuation, filtration::kSymbolModule.count(symbols));
  walked.clear();
  EXPECT_EQ(0, filtration::kSymbolModule.enumerate(&symbols, collect, &walked));
  EXPECT_EQ(punctuation, walked.size());
  EXPECT_EQ(0x4000000u, filtration::kNumberModule.count(numbers));
  char digits[4];
  EXPECT_EQ(3, filtration::kNumberModule.id_to_text(&numbers, 2u << 28 | 123, digits, 4));
  EXPECT_STREQ("123", digits);
  EXPECT_EQ(5, filtration::kNumberModule.id_to_text(&numbers, 2u << 28 | 12345, digits, 4));
  EXPECT_STREQ("", digits);
  filtration::kSymbolModule.destroy(&symbols);
  filtration::kNumberModule.destroy(&numbers);
}

// The chain's flags: the first language only, the common list as well, and a count that
// exceeds the room given.
TEST_F(LingProcTest, ChainFlagsChooseTheModulesAsked) {
  cf_lingproc* p = Created(true, 0);
  uint32_t ids[8];
  const auto count = [&](uint32_t flags, const char* word, const int32_t* lcids) {
    lp_set_flags(p, flags);
    return lp_word_lookup(p, ids, 8, word, -1, lcids);
  };
  const int32_t none[] = {0};
  const int32_t english_german[] = {1033, 1031, 0};
  // English, German, French and Spanish take a word of plain letters; Russian does not.
  EXPECT_EQ(4, count(0, "tests", kAll));
  EXPECT_EQ(3u, Tag(ids[0]));
  EXPECT_EQ(1, count(kLpFirstLanguageOnly, "tests", kAll));
  EXPECT_EQ(5, count(kLpAlsoCommon, "tests", kAll));
  EXPECT_EQ(0u, Tag(ids[4]));
  EXPECT_EQ(2, count(0, "tests", english_german));
  EXPECT_EQ(1, count(0, "tests", none));
  EXPECT_EQ(0u, Tag(ids[0]));
  // Symbols and numbers end the chain before any dictionary.
  EXPECT_EQ(1, count(kLpAlsoCommon, "7", kAll));
  EXPECT_EQ(2u, Tag(ids[0]));
  // Room for one id: the others are counted, not written.
  lp_set_flags(p, 0);
  uint32_t one[2] = {0, 0xDEAD};
  EXPECT_EQ(4, lp_word_lookup(p, one, 1, "tests", -1, kAll));
  EXPECT_EQ(0xDEADu, one[1]);
  EXPECT_EQ(-22, lp_word_lookup(p, one, 1, nullptr, 0, kAll));
}

// The chain writes a word once for every dictionary that writes it alike, though they refuse
// different letters (digits, letters of other languages): what it gives is what each
// dictionary gives when asked alone, in slot order and the common list last, in a created
// processor and in a read-only run of one opened over it.
TEST_F(LingProcTest, ChainAnswersAsEachDictionaryAlone) {
  const char* const words[] = {"cats",
                               "CATS",
                               "Running",
                               "running$",
                               "abc1",
                               "x2y",
                               "caf\u00e9",
                               "\u00c9COLE",
                               "Stra\u00dfe",
                               "ni\u00f1o",
                               "na\u00efve",
                               "l'\u00e9cole",
                               "e-mail",
                               "co\u00adop",
                               "MiXeD",
                               "\u043a\u043e\u0448\u043a\u0438",
                               "\u041a\u043e\u0448\u043a\u0438",
                               "\u043c\u043e\u043b\u043e\u043a\u043e$",
                               "ca\u0442"};
  for (bool utf8 : {true, false}) {
    SCOPED_TRACE(utf8 ? "utf-8" : "single-byte");
    const auto bytes = [&](const std::string& w) {
      if (utf8) return w;
      const bool cyrillic =
          w.find("\xD0") != std::string::npos || w.find("\xD1") != std::string::npos;
      return InCodePage(w, cyrillic ? TXM_CHARSET_WINDOWS_1251 : TXM_CHARSET_WINDOWS_1252);
    };
    StorageFixture fixture(allocator_.record());
    ASSERT_NE(nullptr, fixture.Create());
    cf_lingproc* made = Created(utf8, kLpAlsoCommon);
    uint32_t lcids[8];
    const int slots = lp_languages(made, lcids, 8);
    ASSERT_GT(slots, 1);
    // Each dictionary asked alone, after the chain: the words the chain added are found.
    const auto alone = [&](cf_lingproc* p, const std::string& w) {
      std::vector<uint32_t> ids;
      uint32_t out[128];
      for (int i = 0; i <= slots; ++i) {
        const uint32_t tag = i < slots ? lp_language_tag(p, lcids[i]) : 0;
        if (i < slots && (lcids[i] == 0 || tag == 0)) continue;
        const int n = lp_module_lookup(p, tag, out, w.data(), static_cast<int64_t>(w.size()));
        EXPECT_GE(n, 0) << w;
        ids.insert(ids.end(), out, out + std::max(0, n));
      }
      return ids;
    };
    std::string text;
    for (const char* w : words) {
      const std::string b = bytes(w);
      text += b + " ";
      uint32_t ids[16];
      const int n = lp_word_lookup(made, ids, 16, b.data(), static_cast<int64_t>(b.size()), kAll);
      ASSERT_GE(n, 0) << w;
      EXPECT_EQ(alone(made, b), std::vector<uint32_t>(ids, ids + std::min(n, 16))) << w;
    }
    ASSERT_EQ(0, lp_save(made, fixture.get(), false, false));
    Drop(made);
    cf_lingproc* read = Opened(fixture.Reopen(Reopen::kMemory), kLpReadOnly);
    ASSERT_NE(nullptr, read);
    lp_set_flags(read, kLpAlsoCommon);
    // New words of a read-only run: the same text twice, then words the save never saw.
    for (const std::string& run :
         {text, text + bytes("dogs Hunde \u0441\u043e\u0431\u0430\u043a\u0438 42x")}) {
      lp_document document(allocator_.record());
      lp_result result(allocator_.record());
      ASSERT_EQ(0, lp_document_add(&document, run.data(), static_cast<int64_t>(run.size()), true));
      ASSERT_EQ(0, lp_process(read, &document, &result));
      ASSERT_EQ(document.tokens.size(), result.entries.count());
      for (uint64_t t = 0; t < result.entries.count(); ++t) {
        const lp_token& token = document.tokens[t];
        const std::string w(token.text, token.length);
        const lp_token_entry& e = result.entry_data()[t];
        const std::vector<uint32_t> got(result.id_data() + e.first_id,
                                        result.id_data() + e.first_id + e.id_count);
        // Symbols and numbers answer before any dictionary.
        uint32_t symbol[128];
        if ((w[0] >= '0' && w[0] <= '9') ||
            lp_module_lookup(read, 1, symbol, w.data(), static_cast<int64_t>(w.size())) > 0) {
          continue;
        }
        EXPECT_EQ(alone(read, w), got) << w;
      }
    }
  }
}

// Words that mix Latin and Cyrillic look-alikes are folded into one script before the
// language modules see them; the single-byte Russian dictionary folds ё into е.
TEST_F(LingProcTest, MixedScriptWordsAndFoldedLetters) {
  for (bool utf8 : {true, false}) {
    SCOPED_TRACE(utf8 ? "utf-8" : "single-byte");
    cf_lingproc* p = Created(utf8, 0);
    const auto word = [&](const char* w) {
      return utf8 ? std::string(w) : InCodePage(w, TXM_CHARSET_WINDOWS_1251);
    };
    const auto id = [&](const char* w, uint32_t flags, uint32_t lcid) {
      lp_set_flags(p, flags);
      const auto got = Lookup(p, word(w), lcid);
      return got.empty() ? 0u : got[0];
    };
    // молоко with a Latin o; Latin "cat" with a Cyrillic а.
    const uint32_t milk = id("молоко", 0, 1049);
    EXPECT_EQ(4u, Tag(milk));
    EXPECT_EQ(milk, id("мoлоко", kLpFoldScripts, 1049));
    EXPECT_EQ(0u, Tag(id("мoлоко", 0, 1049)));  // only the common list takes it unfolded
    EXPECT_EQ(id("cat", 0, 1033), id("cаt", kLpFoldScripts, 1033));
    // Look-alike letters only: left alone, unless folding to Latin is asked for.
    EXPECT_EQ(id("сор", 0, 1049), id("сор", kLpFoldScripts, 1049));
    EXPECT_EQ(id("cop", 0, 1033), id("сор", kLpFoldScripts | kLpFoldToLatin, 1033));
    if (!utf8) {
      EXPECT_EQ(Stem(id("ёлка", 0, 1049)), Stem(id("елка", 0, 1049)));
    }
  }
}

// --- Tokens -----------------------------------------------------------------------------------

TEST_F(LingProcTest, TokensOfWordsPunctuationAndLongWords) {
  for (bool utf8 : {true, false}) {
    SCOPED_TRACE(utf8 ? "utf-8" : "single-byte");
    cf_lingproc* p = Created(utf8, 0);
    const std::string long_word(2000, 'x');
    const Processed run = Process(p, "Don't stop, " + long_word + " 42!\t\n end");
    ASSERT_EQ(0, run.code);
    // Don't | stop | , | xxx... | 42 | ! | end
    ASSERT_EQ(7u, run.tokens.size());
    EXPECT_EQ("Don't", Text(p, run.tokens[0].back()));
    EXPECT_EQ(1u << 28 | ',', run.tokens[2][0]);
    EXPECT_EQ(2u << 28 | 42, run.tokens[4][0]);
    // The long word is cut to 1023 bytes, which no dictionary takes.
    EXPECT_EQ(std::vector<uint32_t>{0}, run.tokens[3]);
  }
  // At most the maximum words of tokens are taken.
  cf_lingproc* few = Created(false, 0);
  lp_set_max_words(few, 3);
  EXPECT_EQ(3u, Process(few, "one two three four five").tokens.size());
  // A shorter maximum token length cuts words into dictionary size.
  cf_lingproc* p = Created(true, 0, false, kAll, 5);
  const Processed run = Process(p, "abcdefghij k");
  ASSERT_EQ(2u, run.tokens.size());
  EXPECT_EQ("abcde", Text(p, run.tokens[0].back()));
  // A cut that would split a character keeps it out, also after a run of ASCII letters.
  const Processed split = Process(p, "abcd\xC3\xA9" "fg k");
  ASSERT_EQ(2u, split.tokens.size());
  EXPECT_EQ("abcd", Text(p, split.tokens[0].back()));
}

TEST_F(LingProcTest, CjkSplitMakesOneTokenPerIdeograph) {
  const std::string text = ReadFile("/usr/lib/python3.11/test/cjkencodings/gb2312-utf8.txt");
  ASSERT_GT(text.size(), 200u) << "missing test material";
  cf_lingproc* split = Created(true, 0, true);
  cf_lingproc* whole = Created(true, 0, false);
  EXPECT_NE(0u, lp_flags(split) & kLpSplitCjk);
  const Processed a = Process(split, text);
  const Processed b = Process(whole, text);
  ASSERT_EQ(0, a.code);
  ASSERT_EQ(0, b.code);
  EXPECT_GT(a.tokens.size(), b.tokens.size() * 3);
  // Every ideograph of the text is a token of its own.
  size_t ideographs = 0;
  for (const auto& ids : a.tokens) {
    const std::string t = Text(split, ids.back());
    if (t.size() == 3 && static_cast<uint8_t>(t[0]) >= 0xE4 && static_cast<uint8_t>(t[0]) <= 0xE9) {
      ++ideographs;
    }
  }
  EXPECT_GT(ideographs, 100u);
  // A Latin word right before an ideograph ends there; kana are word characters.
  const Processed mixed = Process(split, "Python\xE8\xAF\xAD\xE8\xA8\x80 \xE3\x83\x86\xE3\x82\xAD");
  ASSERT_EQ(4u, mixed.tokens.size());
  EXPECT_EQ("Python", Text(split, mixed.tokens[0].back()));
  EXPECT_EQ("\xE8\xAF\xAD", Text(split, mixed.tokens[1].back()));
  EXPECT_EQ("\xE3\x83\x86\xE3\x82\xAD", Text(split, mixed.tokens[3].back()));
}

TEST_F(LingProcTest, RepeatedWordsShareIdsAndGrowTheDictionaryOnce) {
  cf_lingproc* p = Created(true, 0x100);
  const int64_t before = lp_dictionary_count(p, lp_language_tag(p, 1033));
  const Processed run = Process(p, "the zebras and the zebras", 1033, 0);
  ASSERT_EQ(5u, run.tokens.size());
  EXPECT_EQ(run.tokens[1], run.tokens[4]);
  EXPECT_EQ(run.tokens[0], run.tokens[3]);
  EXPECT_EQ(before + 3, lp_dictionary_count(p, lp_language_tag(p, 1033)));
}

// --- Languages --------------------------------------------------------------------------------

TEST_F(LingProcTest, DetectsTheLanguagesOfRealProse) {
  for (bool utf8 : {true, false}) {
    SCOPED_TRACE(utf8 ? "utf-8" : "single-byte");
    cf_lingproc* p = Created(utf8);
    for (const Corpus& c : kCorpora) {
      SCOPED_TRACE(c.utf8);
      const Processed run = Process(p, Data(utf8 ? c.utf8 : c.single_byte));
      ASSERT_EQ(0, run.code);
      EXPECT_EQ(c.lcid, run.primary);
    }
    // English and French together, more English than French: both, in that order.
    const std::string en = Data(utf8 ? "prose_en.txt" : "prose_en.cp1252");
    const std::string fr = Data(utf8 ? "prose_fr.txt" : "prose_fr.cp1252");
    const Processed mixed = Process(p, en + fr.substr(0, fr.size() / 2));
    EXPECT_EQ(1033u, mixed.primary);
    EXPECT_EQ(1036u, mixed.secondary);
    // No stop word of any language.
    const Processed none = Process(p, "12345 67 ++ zzzq xqxq");
    EXPECT_EQ(1049u, none.primary);
    EXPECT_EQ(1033u, none.secondary);
    // A caller's pair is kept.
    const Processed given = Process(p, en, 1031, 1034);
    EXPECT_EQ(1031u, given.primary);
    EXPECT_EQ(1034u, given.secondary);
  }
  // Without detection the result takes the document's own pair.
  cf_lingproc* plain = Created(true, 0);
  const Processed run = Process(plain, Data("prose_de.txt"));
  EXPECT_EQ(0u, run.primary);
  EXPECT_EQ(0u, run.secondary);
}

// Every occurrence of a stop word counts, whatever its letter case, not every distinct text.
TEST_F(LingProcTest, RepeatedStopWordsCountEveryTime) {
  const struct {
    const char* text;
    uint32_t primary;
    uint32_t secondary;
  } cases[] = {
      {"the and der der der", 1031, 1033},
      {"Der der DER the and", 1031, 1033},
      {"the the der", 1033, 1031},
      {"der the and der the", 1033, 1031},
  };
  for (bool utf8 : {true, false}) {
    SCOPED_TRACE(utf8 ? "utf-8" : "single-byte");
    cf_lingproc* p = Created(utf8);
    for (const auto& c : cases) {
      const Processed run = Process(p, c.text);
      ASSERT_EQ(0, run.code);
      EXPECT_EQ(c.primary, run.primary) << c.text;
      EXPECT_EQ(c.secondary, run.secondary) << c.text;
    }
  }
}

// A UTF-8 stop word counts in every form that lowers to it: upper case at its ends and inside,
// ASCII or not.
TEST_F(LingProcTest, Utf8StopWordsCountInEveryCase) {
  cf_lingproc* p = Created(true);
  const struct {
    const char* text;
    uint32_t primary;
    uint32_t secondary;
  } cases[] = {
      {"und THE The", 1033, 1031},
      {"the H\xC3\x84TTE h\xC3\xA4ttE", 1031, 1033},
      {"the JEMAND jemanD", 1031, 1033},
      {"und DON'T Don't", 1033, 1031},
  };
  for (const auto& c : cases) {
    const Processed run = Process(p, c.text);
    ASSERT_EQ(0, run.code);
    EXPECT_EQ(c.primary, run.primary) << c.text;
    EXPECT_EQ(c.secondary, run.secondary) << c.text;
  }
}

// Stored stop-word lists count as they are: a word on two lists is a hit for both, and a
// listed word with a character that is no letter of its language is a hit for none.
TEST_F(LingProcTest, StoredStopWordsCountForEveryListThatHoldsThem) {
  for (bool utf8 : {true, false}) {
    SCOPED_TRACE(utf8 ? "utf-8" : "single-byte");
    StorageFixture fixture(allocator_.record());
    ASSERT_NE(nullptr, fixture.Create());
    cf_lingproc* made = Created(utf8);
    ASSERT_EQ(0, lp_save(made, fixture.get(), false, false));
    Drop(made);
    fstorage* storage = fixture.Reopen(Reopen::kReadWrite);
    ASSERT_NE(nullptr, storage);
    const char english[] = "und\0x1y\0the\0internationalized\0";
    StorageFixture::Put(storage, kBase + 0x210, Bytes(english, english + sizeof english));
    const struct {
      const char* text;
      uint32_t primary;
      uint32_t secondary;
    } cases[] = {
        {"und Haus und Hof", 1033, 1031},  // as many hits: the first slot leads
        {"Die und", 1031, 1033},
        {"The x1y", 1033, 0},
        {"x1y x1y x1y", 1049, 1033},  // no hit at all
        {"INTERNATIONALIZED internationalized die", 1033, 1031},
    };
    for (int mode : {kLpReadOnly, kLpUpdate}) {
      cf_lingproc* p = Opened(storage, mode);
      ASSERT_NE(nullptr, p) << mode;
      for (const auto& c : cases) {
        const Processed run = Process(p, c.text);
        ASSERT_EQ(0, run.code);
        EXPECT_EQ(c.primary, run.primary) << c.text << " mode " << mode;
        EXPECT_EQ(c.secondary, run.secondary) << c.text << " mode " << mode;
      }
      Drop(p);
    }
  }
}

// The UTF-8 and the single-byte form of one text give ids whose texts are the same words.
// The single-byte processor reads the text in the code page of its default language, and
// both take the document's language as given. Only single-byte dictionaries fold ё into е,
// so the Russian text is given with е throughout.
TEST_F(LingProcTest, Utf8AndSingleByteRunsAgreeWordForWord) {
  txmorph_interface* txmorph = TxMorph::Interface();
  ASSERT_NE(nullptr, txmorph);
  for (const Corpus& c : kCorpora) {
    SCOPED_TRACE(c.utf8);
    const auto lcid = static_cast<int32_t>(c.lcid);
    cf_lingproc* u = Created(true, 0x200, false, kAll, 0, lcid, 1);
    cf_lingproc* s = Created(false, 0x200, false, kAll, 0, lcid, 1);
    std::string utf8 = Data(c.utf8);
    std::string single = Data(c.single_byte);
    if (c.lcid == 1049) {
      for (size_t i = 0; (i = utf8.find("\xD1\x91", i)) != std::string::npos;) {
        utf8.replace(i, 2, "\xD0\xB5");
      }
      for (size_t i = 0; (i = utf8.find("\xD0\x81", i)) != std::string::npos;) {
        utf8.replace(i, 2, "\xD0\x95");
      }
      for (char& ch : single) {
        if (ch == '\xB8') ch = '\xE5';
        if (ch == '\xA8') ch = '\xC5';
      }
    }
    const Processed a = Process(u, utf8, c.lcid);
    const Processed b = Process(s, single, c.lcid);
    ASSERT_EQ(0, a.code);
    ASSERT_EQ(0, b.code);
    EXPECT_EQ(a.primary, b.primary);
    ASSERT_EQ(a.tokens.size(), b.tokens.size());
    size_t compared = 0;
    for (size_t t = 0; t < a.tokens.size(); ++t) {
      ASSERT_EQ(a.tokens[t].size(), b.tokens[t].size()) << t;
      for (size_t k = 0; k < a.tokens[t].size(); ++k) {
        const uint32_t ida = a.tokens[t][k];
        const uint32_t idb = b.tokens[t][k];
        ASSERT_EQ(Tag(ida), Tag(idb));
        if (Tag(ida) < 3) continue;  // symbols, numbers and the common list
        const std::string single = Text(s, idb);
        char converted[2048];
        const size_t n = filtration::ConvertToUtf8(txmorph, single.data(), single.size(),
                                                   c.code_page, converted, sizeof converted);
        EXPECT_EQ(Text(u, ida), std::string(converted, n)) << t;
        EXPECT_EQ(Ending(ida), Ending(idb));
        ++compared;
      }
    }
    EXPECT_GT(compared, 300u);
    Drop(u);
    Drop(s);
  }
}

// --- Stored processors ------------------------------------------------------------------------

TEST_F(LingProcTest, SavedInBothByteOrdersAndOpenedInEveryMode) {
  for (bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
    StorageFixture fixture(allocator_.record());
    ASSERT_NE(nullptr, fixture.Create());
    cf_lingproc* made = Created(true);
    lp_set_max_words(made, 4000);
    std::vector<std::string> texts;
    std::vector<Processed> runs;
    for (const Corpus& c : kCorpora) {
      texts.push_back(Data(c.utf8));
      runs.push_back(Process(made, texts.back()));
    }
    ASSERT_EQ(0, lp_save(made, fixture.get(), big_endian, false));
    std::map<uint32_t, std::string> words;
    for (const Processed& run : runs) {
      for (const auto& ids : run.tokens) {
        for (uint32_t id : ids) words[id] = Text(made, id);
      }
    }
    Drop(made);

    for (auto [mode, how] : {std::pair{kLpReadOnly, Reopen::kMemory},
                             std::pair{kLpUpdate, Reopen::kReadWrite},
                             std::pair{kLpDictionariesOnly, Reopen::kReadOnly}}) {
      SCOPED_TRACE(mode);
      fstorage* storage = fixture.Reopen(how);
      ASSERT_NE(nullptr, storage);
      int error = 1;
      cf_lingproc* p = Opened(storage, mode, &error);
      ASSERT_EQ(0, error);
      ASSERT_NE(nullptr, p);
      EXPECT_EQ(mode, lp_state(p));
      EXPECT_NE(0u, lp_flags(p) & kLpUtf8);
      EXPECT_EQ(4000u, lp_max_words(p));
      for (const auto& [id, text] : words) EXPECT_EQ(text, Text(p, id)) << std::hex << id;
      if (mode == kLpDictionariesOnly) {
        EXPECT_EQ(-100, Process(p, texts[0]).code);
      } else {
        for (size_t i = 0; i < texts.size(); ++i) {
          const Processed again = Process(p, texts[i]);
          EXPECT_EQ(runs[i].tokens, again.tokens) << i;
          EXPECT_EQ(runs[i].primary, again.primary);
        }
      }
      if (mode == kLpUpdate) {
        // Saved again over its own sections, it still knows every word.
        EXPECT_EQ(0, lp_save(p, storage, big_endian, false));
        for (const auto& [id, text] : words) EXPECT_EQ(text, Text(p, id));
      } else {
        EXPECT_EQ(-100, lp_save(p, storage, big_endian, false));
      }
      Drop(p);
    }
    // A storage mapped read-only opens for update but takes no save.
    fstorage* mapped = fixture.Reopen(Reopen::kMapped);
    ASSERT_NE(nullptr, mapped);
    cf_lingproc* p = Opened(mapped, kLpUpdate);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(-100, lp_save(p, mapped, big_endian, false));
    Drop(p);
  }
}

TEST_F(LingProcTest, UsedOnlySaveKeepsTheLanguagesAskedFor) {
  StorageFixture fixture(allocator_.record());
  ASSERT_NE(nullptr, fixture.Create());
  cf_lingproc* made = Created(false, 0);
  lp_clear_used(made);
  const auto german = Lookup(made, "Kuchen", 1031);
  ASSERT_EQ(1u, german.size());
  ASSERT_EQ(0, lp_save(made, fixture.get(), false, true));
  fstorage* storage = fixture.Reopen(Reopen::kMemory);
  for (int mode : {kLpReadOnly, kLpUpdate}) {
    int error = 0;
    EXPECT_EQ(nullptr, Opened(storage, mode, &error));
    EXPECT_EQ(-34, error);
  }
  cf_lingproc* p = Opened(storage, kLpDictionariesOnly);
  ASSERT_NE(nullptr, p);
  uint32_t lcids[6];
  ASSERT_EQ(1, lp_languages(p, lcids, 6));
  EXPECT_EQ(1031u, lcids[0]);
  EXPECT_EQ("Kuchen", Text(p, german[0]));
  // The languages it has can still be opened read-only on their own.
  cf_lingproc* ro = Keep(cf_lingproc_create(allocator_.record(), TxMorph::Context(), nullptr));
  const int32_t only[] = {1031, 0};
  EXPECT_EQ(0, lp_open_mode(ro, storage, kLpReadOnly, only));
  Drop(ro);
  Drop(p);
}

TEST_F(LingProcTest, SecondModuleSelectionsFail) {
  for (int32_t selection : {0, 3}) {
    cf_lingproc* p = Keep(cf_lingproc_create(allocator_.record(), nullptr, nullptr));
    lp_create_config config{};
    config.module_selection = selection;
    EXPECT_EQ(-1, lp_create(p, &config, kAll));
    EXPECT_EQ(kLpClosed, lp_state(p));
    uint32_t id;
    EXPECT_EQ(-100, lp_word_lookup(p, &id, 1, "word", 4, kAll));
  }
  lp_settings settings;
  lp_init_default_config(&settings);
  settings.flags = 0x3900;
  cf_lingproc* p = cf_lingproc_create(allocator_.record(), nullptr, &settings);
  EXPECT_EQ(p, lp_create_from_settings(&settings, p));
  Keep(p);
  EXPECT_EQ(kLpCreated, lp_state(p));
  EXPECT_EQ(5, lp_languages(p, nullptr, 0));
  settings.module_selection = 3;
  EXPECT_EQ(nullptr,
            lp_create_from_settings(&settings, cf_lingproc_create(allocator_.record(), nullptr,
                                                                  &settings)));
}

// --- Damaged storage --------------------------------------------------------------------------

TEST_F(LingProcTest, DamagedSectionsAreRefusedWithTheirCodes) {
  StorageFixture fixture(allocator_.record());
  ASSERT_NE(nullptr, fixture.Create());
  cf_lingproc* made = Created(false, 0);
  (void)Lookup(made, "walking", 1033);
  ASSERT_EQ(0, lp_save(made, fixture.get(), false, false));
  Drop(made);
  fstorage* storage = fixture.Reopen(Reopen::kReadWrite);
  ASSERT_NE(nullptr, storage);
  const Bytes header = StorageFixture::Contents(storage, kBase);
  ASSERT_EQ(62u, header.size());

  const uint32_t english = kBase + 0x200;
  const auto with = [&](size_t at, std::initializer_list<uint8_t> bytes) {
    Bytes b = header;
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<ptrdiff_t>(at));
    return b;
  };
  const auto with2 = [&](size_t at, std::initializer_list<uint8_t> bytes, size_t at2,
                         std::initializer_list<uint8_t> bytes2) {
    Bytes b = with(at, bytes);
    std::copy(bytes2.begin(), bytes2.end(), b.begin() + static_cast<ptrdiff_t>(at2));
    return b;
  };
  std::string many;
  for (int i = 0; i < 255; ++i) many += std::string(1, 'a' + i % 26) + std::to_string(i) + '\0';
  many += '\0';
  const struct {
    const char* name;
    uint32_t section;
    Bytes bytes;
    int code;
  } cases[] = {
      {"magic", kBase, with(0, {0xB0, 0x01, 0x38, 0x97}), -101},
      {"version", kBase, with(4, {0, 0, 0, 3}), -101},
      {"big-endian version", kBase, with2(12, {0, 0, 0, 3}, 20, {0, 0, 0x80, 0}), -101},
      {"token length 1024", kBase, with(40, {0, 0, 4, 0}), -101},
      {"LCID list past its section", kBase, with(48, {0, 7}), -104},
      {"LCID list longer than the section", kBase, Bytes(header.begin(), header.end() - 2),
       -104},
      {"short header", kBase, Bytes(header.begin(), header.begin() + 49), -104},
      {"unterminated endings", english + 0x31, Bytes{'s', 0, 'e', 'd'}, -104},
      {"endings without their closing NUL", english + 0x31, Bytes{'s', 0, 'e', 'd', 0}, -104},
      {"255 endings", english + 0x31, Bytes(many.begin(), many.end()), -101},
      {"repeated ending", english + 0x31, Bytes{'s', 0, 'e', 'd', 0, 's', 0, 0}, -101},
      {"dictionary magic", english + 0x30, Bytes(64, 0), -101},
      {"damaged dictionary words", english + 0x33, Bytes{'B', 'S', 'W', '1', 9, 0, 0, 0}, -104},
      {"damaged exceptions", english + 0x32, Bytes{'X', 'S', 'W', '1'}, -104},
      {"charset magic", english + 0x20, Bytes(36, 0), -101},
      {"short class table", english + 0x21, Bytes(1000, 0), -104},
      {"short stop words", english + 0x10, Bytes{'a', 'b'}, -104},
      {"short fold table", kBase + 2, Bytes(255, 0), -104},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes good = StorageFixture::Contents(storage, c.section);
    StorageFixture::Put(storage, c.section, c.bytes);
    for (int mode : {kLpReadOnly, kLpUpdate}) {
      int error = 0;
      EXPECT_EQ(nullptr, Opened(storage, mode, &error)) << mode;
      EXPECT_EQ(c.code, error) << mode;
    }
    StorageFixture::Put(storage, c.section, good);
  }
  // The repaired storage opens again.
  int error = 1;
  cf_lingproc* repaired = Opened(storage, kLpReadOnly, &error);
  EXPECT_NE(nullptr, repaired);
  EXPECT_EQ(0, error);
  Drop(repaired);
  EXPECT_EQ(nullptr, lp_open_ro(allocator_.record(), nullptr, nullptr));
}

// --- No memory --------------------------------------------------------------------------------

// Allocations refused one after another while a processor is made, and while it processes a
// document: a clear code every time, and nothing left behind.
TEST_F(LingProcTest, RefusedAllocationsGiveCodesAndLeaveNothing) {
  const std::string text = Data("prose_de.txt").substr(0, 1500);
  std::set<int> codes;
  for (int n = 0; n < 4000; n += 13) {
    SCOPED_TRACE(n);
    allocator_.FailAfter(n);
    lp_settings settings;
    lp_init_default_config(&settings);
    cf_lingproc* p = cf_lingproc_create(allocator_.record(), TxMorph::Context(), &settings);
    int r = -12;
    if (p != nullptr) {
      lp_create_config config{};
      config.module_selection = 2;
      config.utf8 = true;
      r = lp_create(p, &config, kAll);
    }
    if (r == 0) {
      lp_document document(allocator_.record());
      lp_result result(allocator_.record());
      r = lp_document_reset(&document, text.c_str());
      if (r == 0) r = lp_process(p, &document, &result);
    }
    allocator_.FailAfter(-1);
    codes.insert(r);
    EXPECT_TRUE(r == 0 || r == -1 || r == -12 || r == -14) << r;
    lp_destroy(p);
    EXPECT_EQ(0u, allocator_.live());
  }
  EXPECT_TRUE(codes.count(0));
  EXPECT_TRUE(codes.count(-12));
}

// --- A long read-only stream ------------------------------------------------------------------

TEST_F(LingProcTest, ReadOnlyStreamOfUnseenWordsKeepsItsMemoryFlat) {
  StorageFixture fixture(allocator_.record());
  cf_lingproc* p = ReadOnlyOverSavedProse(fixture);
  ASSERT_NE(nullptr, p);
  const int64_t stored = lp_dictionary_count(p, 0);
  ASSERT_GT(stored, 100);

  std::mt19937 random(7);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::uniform_int_distribution<int> size(3, 12);
  lp_document document(allocator_.record());
  lp_result result(allocator_.record());
  size_t live_after_warmup = 0;
  for (int doc = 0; doc < 120; ++doc) {
    std::string text;
    for (int w = 0; w < 400; ++w) {
      for (int k = size(random); k > 0; --k) text.push_back(static_cast<char>(letter(random)));
      text.push_back(' ');
    }
    ASSERT_EQ(0, lp_document_reset(&document, text.c_str()));
    ASSERT_EQ(0, lp_process(p, &document, &result));
    ASSERT_EQ(400u, result.entries.count());
    // Within a document the appended words are there; they go at the next run.
    EXPECT_GT(lp_dictionary_count(p, 0), stored);
    if (doc == 10) live_after_warmup = allocator_.live();
    if (doc > 10) {
      EXPECT_LE(allocator_.live(), live_after_warmup + 50) << doc;
    }
  }
  // A word of the run gives its text back, and the next run numbers its words afresh.
  ASSERT_EQ(0, lp_document_reset(&document, "qqzzxw"));
  ASSERT_EQ(0, lp_process(p, &document, &result));
  const uint32_t unseen = result.id_data()[result.entry_data()[0].first_id];
  EXPECT_EQ("qqzzxw", Text(p, unseen));
  ASSERT_EQ(0, lp_document_reset(&document, "wwxyzq qqzzxw"));
  ASSERT_EQ(0, lp_process(p, &document, &result));
  EXPECT_EQ(unseen, result.id_data()[result.entry_data()[0].first_id]);
  EXPECT_EQ("wwxyzq", Text(p, unseen));
  // The stored words stay.
  ASSERT_EQ(0, lp_document_reset(&document, "the"));
  ASSERT_EQ(0, lp_process(p, &document, &result));
  EXPECT_EQ(stored + 0, lp_dictionary_count(p, 0));
  Drop(p);
}

// A run refused memory part way leaves the run's words in step with their ids: the next run
// numbers its words afresh and gives each its own text back.
TEST_F(LingProcTest, ReadOnlyRunRefusedMemoryKeepsWordsAndIdsInStep) {
  StorageFixture fixture(allocator_.record());
  cf_lingproc* p = ReadOnlyOverSavedProse(fixture);
  ASSERT_NE(nullptr, p);
  std::string unseen;
  for (int w = 0; w < 300; ++w) unseen += "zq" + std::to_string(w * 7919) + "x ";
  lp_document document(allocator_.record());
  lp_result result(allocator_.record());
  ASSERT_EQ(0, lp_document_reset(&document, unseen.c_str()));
  for (int n = 0; n < 400; n += 7) {
    SCOPED_TRACE(n);
    allocator_.FailAfter(n);
    const int r = lp_process(p, &document, &result);
    allocator_.FailAfter(-1);
    EXPECT_TRUE(r == 0 || r == -12) << r;
    lp_document again(allocator_.record());
    ASSERT_EQ(0, lp_document_reset(&again, "qqzzxw wwxyzq qqzzxw"));
    ASSERT_EQ(0, lp_process(p, &again, &result));
    ASSERT_EQ(3u, result.entries.count());
    const uint32_t first = result.id_data()[result.entry_data()[0].first_id];
    const uint32_t second = result.id_data()[result.entry_data()[1].first_id];
    EXPECT_EQ(first, result.id_data()[result.entry_data()[2].first_id]);
    EXPECT_NE(first, second);
    EXPECT_EQ("qqzzxw", Text(p, first));
    EXPECT_EQ("wwxyzq", Text(p, second));
  }
  Drop(p);
}

}  // namespace

namespace {

// A read-only run drops what a lookup between runs appended to a dictionary that the run
// before did not ask.
TEST_F(LingProcTest, ReadOnlyRunDropsWhatALookupAppended) {
  StorageFixture fixture(allocator_.record());
  cf_lingproc* p = ReadOnlyOverSavedProse(fixture);
  ASSERT_NE(nullptr, p);
  const uint32_t english = lp_language_tag(p, 1033);
  lp_document document(allocator_.record());
  lp_result result(allocator_.record());
  const auto german_run = [&] {
    ASSERT_EQ(0, lp_document_reset(&document, "und der nicht ist"));
    ASSERT_EQ(0, lp_process(p, &document, &result));
    ASSERT_EQ(1031u, result.primary_lcid);
    ASSERT_EQ(0u, result.secondary_lcid);
  };
  german_run();
  const int64_t held = lp_dictionary_count(p, english);
  const int32_t lcids[] = {1033, 0};
  uint32_t ids[8];
  ASSERT_GT(lp_word_lookup(p, ids, 8, "zqxwvunseen", -1, lcids), 0);
  ASSERT_GT(lp_dictionary_count(p, english), held);
  german_run();
  EXPECT_EQ(held, lp_dictionary_count(p, english));
  Drop(p);
}

// Long unseen words probe the held index through a short stored word at the end of its block:
// the comparison stays within both words.
TEST_F(LingProcTest, LookupsOfLongWordsStayInsideShortHeldWords) {
  StorageFixture fixture(allocator_.record());
  ASSERT_NE(nullptr, fixture.Create());
  cf_lingproc* made = Created(true);
  Process(made, "ab");
  ASSERT_EQ(0, lp_save(made, fixture.get(), false, false));
  Drop(made);
  cf_lingproc* p = Opened(fixture.Reopen(Reopen::kMemory), kLpReadOnly);
  ASSERT_NE(nullptr, p);
  std::string text;
  for (int w = 0; w < 2000; ++w) text += "ab" + std::to_string(w) + "longerword ";
  lp_document document(allocator_.record());
  lp_result result(allocator_.record());
  ASSERT_EQ(0, lp_document_reset(&document, text.c_str()));
  ASSERT_EQ(0, lp_process(p, &document, &result));
  EXPECT_EQ(2000u, result.entries.count());
  ASSERT_EQ(0, lp_document_reset(&document, "ab"));
  ASSERT_EQ(0, lp_process(p, &document, &result));
  EXPECT_EQ("ab", Text(p, result.id_data()[result.entry_data()[0].first_id]));
  Drop(p);
}

// The words a read-only run meets give their texts back whatever their length and wherever
// their text blocks end, in every letter case; a word holding a NUL gives the text before it.
TEST_F(LingProcTest, ReadOnlyRunWordsGiveTheirTextsBack) {
  StorageFixture fixture(allocator_.record());
  cf_lingproc* p = ReadOnlyOverSavedProse(fixture);
  ASSERT_NE(nullptr, p);
  std::mt19937 random(3);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::vector<std::string> words;
  std::string text;
  // Lengths around every multiple of 8 up to 41, over several 4096-byte blocks.
  for (int w = 0; w < 900; ++w) {
    std::string word = "qz";
    for (int k = w % 40; k > 0; --k) word.push_back(static_cast<char>(letter(random)));
    if (w % 3 == 1) word[0] = 'Q';
    if (w % 3 == 2) {
      for (char& c : word) c = static_cast<char>(c - 32);
    }
    words.push_back(word);
    text += word + " ";
  }
  lp_document document(allocator_.record());
  lp_result result(allocator_.record());
  ASSERT_EQ(0, lp_document_reset(&document, text.c_str()));
  ASSERT_EQ(0, lp_process(p, &document, &result));
  ASSERT_EQ(words.size(), result.entries.count());
  for (size_t t = 0; t < words.size(); ++t) {
    const lp_token_entry& e = result.entry_data()[t];
    ASSERT_GT(e.id_count, 0u) << words[t];
    for (uint16_t k = 0; k < e.id_count; ++k) {
      EXPECT_EQ(words[t], Text(p, result.id_data()[e.first_id + k])) << t;
    }
  }
  for (const std::string& word : {std::string("ab\0cdefgh", 9), std::string("abcdefghij\0k", 12),
                                  std::string("abcdefg\0", 8)}) {
    const std::vector<uint32_t> ids = Lookup(p, word, 1033);
    ASSERT_FALSE(ids.empty());
    for (uint32_t id : ids) EXPECT_EQ(std::string(word.c_str()), Text(p, id));
  }
  Drop(p);
}

}  // namespace
