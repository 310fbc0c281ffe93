// The C-style handle over a word-set reader and a builder. Ids number the reader's words
// first and the builder's after them. Each function logs the word set's exceptions as
// "<function>: <text>" and returns null, 0 or -1.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/wordset/bswords.h"

struct __pat_tree {
  const ZAQAllocator* allocator;
  std::shared_ptr<wuq::BSWords> reader;
  std::shared_ptr<wuq::BSWordsBuilder> builder;

  void Reset() {
    reader.reset();
    builder.reset();
  }
};

typedef __pat_tree* pat_tree_t;

pat_tree_t pat_tree_create(const ZAQAllocator* allocator);
// The reader points into buffer, which must outlive the handle.
pat_tree_t pat_tree_create_ro(const ZAQAllocator* allocator, const void* buffer, uint64_t size);
uint64_t pat_tree_lookup(pat_tree_t tree, const char* word);
uint64_t pat_tree_append(pat_tree_t tree, const char* word);
// The builder's words only.
uint64_t pat_tree_data_size(pat_tree_t tree);
int pat_tree_save(pat_tree_t tree, void* buffer, uint64_t size);
void pat_tree_destroy(pat_tree_t tree);
