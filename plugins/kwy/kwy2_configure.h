// Writing a version-2 configuration into "kwy2.map": the two pair readers, the keys, and the
// merge of the server list by endpoint under the file's lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zaq/allocator.h"

namespace kwy {

constexpr int kMaxKwy2Pairs = 128;

struct Kwy2Pair {
  char key[1024];    // at most 1023 characters
  char value[1024];  // empty for a key without a value
};

// The text form: blanks and line ends before a pair and "#" lines skipped; the key runs to the
// first blank, the value is the rest of its line without any blanks. At most 128 pairs; the
// count.
int ReadKwy2TextPairs(const char* text, size_t length, Kwy2Pair* pairs);
// The file form: the lines of ForEachConfigLine, blanks inside the value kept.
int ReadKwy2FilePairs(const char* text, size_t length, Kwy2Pair* pairs);

// The server count, or -2 no pair, -3 the map cannot be opened or created, -4 not locked,
// -5 not mapped, -1 not sized. The allocator record (default when null) holds the pairs.
int32_t ConfigureKwy2FromText(const ZAQAllocator* const* allocator, const char* text,
                              int32_t length, const char16_t* map_path);
int32_t ConfigureKwy2FromFile(const ZAQAllocator* const* allocator,
                              const char16_t* configuration_file, const char16_t* map_path);

}  // namespace kwy
