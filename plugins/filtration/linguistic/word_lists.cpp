/*
 * Maps a language's LCID to its built-in word lists. The arrays come from the included .inc file,
 * one table row ties three of them to a language, and each public function picks one column of the
 * row found. The lists returned point to static arrays, so nobody frees them.
 */
#include "plugins/filtration/linguistic/word_lists.h"

#include <iterator>

#include "plugins/filtration/library/language.h"

namespace filtration {
namespace {

#include "plugins/filtration/linguistic/word_lists.inc"

// The count is deduced from the array, so it follows the .inc file by itself.
template <size_t N>
constexpr WordList ListOf(const char* const (&words)[N]) {
  return WordList{words, N};
}

struct LanguageLists {
  uint32_t lcid;
  WordList stop_words, endings, exceptions;
};

// The three lists of a row have the same type, so a swapped pair would still compile: keep the
// order of the fields.
constexpr LanguageLists kLists[] = {
    {kLcidGerman, ListOf(kStopWordsGerman), ListOf(kEndingsGerman), ListOf(kExceptionsGerman)},
    {kLcidEnglish, ListOf(kStopWordsEnglish), ListOf(kEndingsEnglish),
     ListOf(kExceptionsEnglish)},
    {kLcidSpanish, ListOf(kStopWordsSpanish), ListOf(kEndingsSpanish),
     ListOf(kExceptionsSpanish)},
    {kLcidFrench, ListOf(kStopWordsFrench), ListOf(kEndingsFrench), ListOf(kExceptionsFrench)},
    {kLcidRussian, ListOf(kStopWordsRussian), ListOf(kEndingsRussian),
     ListOf(kExceptionsRussian)},
};

// Ending numbers are kept in a byte of the word id.
static_assert(std::size(kEndingsSpanish) < 255);

// Null for an unknown language, which the callers turn into an empty list.
const LanguageLists* Find(uint32_t lcid) {
  for (const auto& lists : kLists) {
    if (lists.lcid == lcid) return &lists;
  }
  return nullptr;
}

}  // namespace

WordList BuiltInStopWords(uint32_t lcid) {
  const LanguageLists* lists = Find(lcid);
  return lists != nullptr ? lists->stop_words : WordList{nullptr, 0};
}

WordList BuiltInEndings(uint32_t lcid) {
  const LanguageLists* lists = Find(lcid);
  return lists != nullptr ? lists->endings : WordList{nullptr, 0};
}

WordList BuiltInExceptions(uint32_t lcid) {
  const LanguageLists* lists = Find(lcid);
  return lists != nullptr ? lists->exceptions : WordList{nullptr, 0};
}

}  // namespace filtration
