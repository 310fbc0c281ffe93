// Word sets from bytes: load, look every word up both ways, and round-trip through a builder.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "foundation/wordset/bswords.h"
#include "foundation/wordset/pat_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ZAQAllocator* allocator = ZAQDefaultAllocator();
  try {
    wuq::BSWords words(allocator);
    words.Load(data, size);
    wuq::BSWordsBuilder builder(allocator);
    for (uint64_t id = 1; id <= words.Count(); ++id) {
      const char* word = words.Word(id);
      if (word == nullptr) continue;
      if (words.Find(word) != id) __builtin_trap();
      builder.Add(word);
    }
    std::vector<uint8_t> out(builder.DataSize());
    builder.Save(out.data(), out.size());
    wuq::BSWords again(allocator);
    again.Load(out.data(), out.size());
    if (again.Count() != builder.Count()) __builtin_trap();
  } catch (const std::exception&) {
    // Refused input.
  }
  pat_tree_t tree = pat_tree_create_ro(allocator, data, size);
  if (tree != nullptr) {
    (void)pat_tree_append(tree, "fuzz");
    pat_tree_destroy(tree);
  }
  return 0;
}
