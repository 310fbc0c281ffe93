// The stop-word dictionary of a language slot, the basis of language detection: the words
// numbered from 1 in insertion order, searched exactly from their first character.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/storage/fstorage.h"
#include "plugins/filtration/linguistic/charset.h"
#include "plugins/filtration/linguistic/string_tree.h"

namespace filtration {

class StopWords {
 public:
  // The results of Lookup.
  static constexpr int kNotOfLanguage = 0;
  static constexpr int kNotStopWord = 1;
  static constexpr int kStopWord = 2;

  // The charset decides which tokens are words of the language; it must outlive this.
  StopWords(const ZAQAllocator* allocator, const CCharSet* charset);
  StopWords(const StopWords&) = delete;
  StopWords& operator=(const StopWords&) = delete;
  ~StopWords();

  // The built-in list of the charset's LCID, converted to UTF-8 in UTF-8 mode: 0; -12 no
  // memory; -22 without a set-up charset; -14 when a word cannot be converted.
  int Build();
  // From a section of NUL-terminated words closed by one more NUL: 0; -104 for a missing
  // section or a list that does not end inside it; -12 no memory.
  int Load(fstorage* storage, uint32_t section);
  // 0; -104 when the section cannot be made or written; -12 no memory.
  int Save(fstorage* storage, uint32_t section) const;

  // 0 added or known; -12 no memory (or no number left).
  int Add(const char* word);
  // A lower-cased token: 0 when some character is no word character of the language, else
  // 2 for a stop word and 1 for another word.
  int Lookup(const char* token, size_t length) const;
  // Whether every character of a lower-cased token is a word character and a soft hyphen
  // or a letter of the language: what Lookup asks before it searches the words.
  bool IsOfLanguage(const char* token, size_t length) const;
  uint32_t Count() const;
  // The length in bytes of the longest word; no longer token can be a stop word.
  uint64_t LongestWord() const { return tree_ != nullptr ? tree_->LongestLength() : 0; }
  const char* Word(uint32_t number) const;

 private:
  bool EnsureTree();

  const ZAQAllocator* allocator_;
  const CCharSet* charset_;
  StringTree* tree_ = nullptr;
};

}  // namespace filtration
