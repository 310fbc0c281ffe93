// The word lists the linguistic processor ships per language: stop words (language
// detection), inflectional endings (an ending's number is its position, from 1) and the
// words that keep their endings. Held in the language's single-byte code page: windows-1251
// for 1049, ISO-8859-1 for 1031, 1033, 1034 and 1036.
#pragma once

#include <cstddef>
#include <cstdint>

namespace filtration {

struct WordList {
  const char* const* words;
  size_t count;
};

// Empty lists for any other LCID.
WordList BuiltInStopWords(uint32_t lcid);
WordList BuiltInEndings(uint32_t lcid);
WordList BuiltInExceptions(uint32_t lcid);

}  // namespace filtration
