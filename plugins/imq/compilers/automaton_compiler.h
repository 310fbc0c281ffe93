// The compiler of type-13 signature texts ("[list,x,y]" entries) into an automaton update
// section, with the lexem ids of a classifier trie that it may share with the type-12
// compiler.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zaq/imq.h"

namespace imq {

// Section 0x5B0017, with the given lexem trie or one of its own; null without allocator.
IMQCompiler* CreateAutomatonCompiler(const ZAQAllocator* allocator, void* classifier);

struct TermEntry {
  std::string list;  // the segment list text
  uint32_t x;
  uint32_t y;
};
// The "[list,x,y]" entries of a text in order: 0, or 16 for an entry without its two numbers
// or with an empty list text (nothing is kept then).
int ReadTermEntries(const char* text, size_t length, std::vector<TermEntry>* out);

}  // namespace imq
