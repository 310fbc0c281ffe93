#include "plugins/filtration/linguistic/pat_tree_fs.h"

#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/wordset/pat_tree_guard.h"

namespace {

using wuq::MakeSharedWordSet;

fstorage_section* TakeSection(fstorage* storage, uint32_t section_id) {
  fstorage_section* section = fstorage_get_section(storage, section_id);
  if (section == nullptr) section = fstorage_section_create(storage, section_id);
  if (section == nullptr) throw std::runtime_error("cannot get fstorage section");
  return section;
}

// The stored words in id order, then the appended ones: the whole set as one builder.
std::shared_ptr<wuq::BSWordsBuilder> WholeSet(pat_tree_t tree) {
  auto whole = MakeSharedWordSet<wuq::BSWordsBuilder>(tree->allocator);
  const uint64_t stored = tree->reader->Count();
  for (uint64_t id = 1; id <= stored; ++id) {
    const char* word = tree->reader->Word(id);
    if (word == nullptr || whole->Add(word) != id) throw std::runtime_error("data corrupted");
  }
  for (uint64_t id = 1; id <= tree->builder->Count(); ++id) {
    const char* word = tree->builder->Word(id);
    if (word == nullptr || whole->Add(word) != stored + id) {
      throw std::runtime_error("data corrupted");
    }
  }
  return whole;
}

}  // namespace

pat_tree_t pat_tree_fs_open_ro(const ZAQAllocator* allocator, fstorage* storage,
                               uint32_t section_id) {
  return wuq::GuardedWordSetCall<pat_tree_t>("pat_tree_fs_open_ro", nullptr, [&]() -> pat_tree_t {
    wuq::CheckWordSetArgument(allocator != nullptr && storage != nullptr && section_id != 0);
    fstorage_section* section = TakeSection(storage, section_id);
    const uint64_t size = fstorage_section_size(section);
    if (size == 0) return pat_tree_create(allocator);
    const uint8_t* data = fstorage_section_data(section);
    if (data == nullptr) throw std::runtime_error("cannot get fstorage section");
    return pat_tree_create_ro(allocator, data, fstorage_section_size(section));
  });
}

int pat_tree_fs_save(pat_tree_t tree, fstorage* storage, uint32_t section_id) {
  return wuq::GuardedWordSetCall<int>("pat_tree_fs_save", -1, [&] {
    wuq::CheckWordSetArgument(tree != nullptr && tree->reader && tree->builder &&
                              storage != nullptr && section_id != 0);
    const ZAQAllocator* allocator = tree->allocator;
    const bool has_stored = tree->reader->Count() != 0;
    std::shared_ptr<wuq::BSWordsBuilder> set = has_stored ? WholeSet(tree) : tree->builder;
    const uint64_t size = set->DataSize();
    std::vector<uint8_t, StdAllocator<uint8_t>> buffer(size, 0, StdAllocator<uint8_t>(allocator));
    set->Save(buffer.data(), size);
    // Made before the section changes, so that nothing can fail between the change and the
    // tree's switch to the new data.
    std::shared_ptr<wuq::BSWords> reader;
    std::shared_ptr<wuq::BSWordsBuilder> builder;
    if (has_stored) {
      reader = MakeSharedWordSet<wuq::BSWords>(allocator);
      builder = MakeSharedWordSet<wuq::BSWordsBuilder>(allocator);
    }
    fstorage_section* section = TakeSection(storage, section_id);
    if (fstorage_section_set_data(section, buffer.data(), size) != FSTORAGE_OK) {
      throw std::runtime_error("cannot copy fstorage data");
    }
    if (has_stored) {
      // The stored words may have lived in the section just replaced: read them anew.
      try {
        reader->Load(fstorage_section_data(section), size);
      } catch (...) {
        tree->reader = MakeSharedWordSet<wuq::BSWords>(allocator);
        tree->builder = std::move(set);
        throw;
      }
      tree->reader = std::move(reader);
      tree->builder = std::move(builder);
    }
    return 0;
  });
}

const char* pts_find_id(pat_tree_t tree, uint64_t id) {
  return wuq::GuardedWordSetCall<const char*>("pts_find_id", nullptr, [&]() -> const char* {
    wuq::CheckWordSetArgument(tree != nullptr && tree->reader && tree->builder);
    const uint64_t stored = tree->reader->Count();
    if (id == 0) return nullptr;
    return id <= stored ? tree->reader->Word(id) : tree->builder->Word(id - stored);
  });
}

uint64_t pts_items_count(pat_tree_t tree) {
  return wuq::GuardedWordSetCall<uint64_t>("pts_items_count", 0, [&]() -> uint64_t {
    wuq::CheckWordSetArgument(tree != nullptr && tree->reader && tree->builder);
    return tree->reader->Count() + tree->builder->Count();
  });
}
