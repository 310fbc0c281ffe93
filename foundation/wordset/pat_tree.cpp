#include "foundation/wordset/pat_tree.h"

#include <exception>
#include <stdexcept>

#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/wordset/pat_tree_guard.h"

namespace {

using wuq::MakeSharedWordSet;

pat_tree_t NewTree(const ZAQAllocator* allocator) {
  auto* tree = new (allocator) __pat_tree{allocator, nullptr, nullptr};
  try {
    tree->reader = MakeSharedWordSet<wuq::BSWords>(allocator);
    tree->builder = MakeSharedWordSet<wuq::BSWordsBuilder>(allocator);
  } catch (...) {
    ZAQDelete(allocator, tree);
    throw;
  }
  return tree;
}

}  // namespace

pat_tree_t pat_tree_create(const ZAQAllocator* allocator) {
  return wuq::GuardedWordSetCall<pat_tree_t>(
      "pat_tree_create", nullptr, [&] { return NewTree(ZAQResolveAllocator(allocator)); });
}

pat_tree_t pat_tree_create_ro(const ZAQAllocator* allocator, const void* buffer, uint64_t size) {
  return wuq::GuardedWordSetCall<pat_tree_t>("pat_tree_create_ro", nullptr, [&] {
    wuq::CheckWordSetArgument(allocator != nullptr && buffer != nullptr && size != 0);
    pat_tree_t tree = NewTree(allocator);
    try {
      tree->reader->Load(buffer, size);
    } catch (...) {
      ZAQDelete(allocator, tree);
      throw;
    }
    return tree;
  });
}

uint64_t pat_tree_lookup(pat_tree_t tree, const char* word) {
  return wuq::GuardedWordSetCall<uint64_t>("pat_tree_lookup", 0, [&]() -> uint64_t {
    wuq::CheckWordSetArgument(tree != nullptr && word != nullptr && tree->reader && tree->builder);
    if (uint64_t id = tree->reader->Find(word)) return id;
    uint64_t id = tree->builder->Find(word);
    return id == 0 ? 0 : tree->reader->Count() + id;
  });
}

uint64_t pat_tree_append(pat_tree_t tree, const char* word) {
  return wuq::GuardedWordSetCall<uint64_t>("pat_tree_append", 0, [&]() -> uint64_t {
    wuq::CheckWordSetArgument(tree != nullptr && word != nullptr && tree->reader && tree->builder);
    if (uint64_t id = tree->reader->Find(word)) return id;
    return tree->reader->Count() + tree->builder->Add(word);
  });
}

uint64_t pat_tree_data_size(pat_tree_t tree) {
  return wuq::GuardedWordSetCall<uint64_t>("pat_tree_data_size", 0, [&] {
    wuq::CheckWordSetArgument(tree != nullptr && tree->builder);
    return tree->builder->DataSize();
  });
}

int pat_tree_save(pat_tree_t tree, void* buffer, uint64_t size) {
  return wuq::GuardedWordSetCall<int>("pat_tree_save", -1, [&] {
    wuq::CheckWordSetArgument(tree != nullptr && tree->builder);
    tree->builder->Save(buffer, size);
    return 0;
  });
}

void pat_tree_destroy(pat_tree_t tree) {
  if (tree == nullptr) return;
  const ZAQAllocator* allocator = tree->allocator;
  tree->Reset();
  ZAQDelete(allocator, tree);
}
