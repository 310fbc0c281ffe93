// The catalogue's two sections made of arbitrary bytes: opened, walked through every link,
// edited, saved and opened again, which must stay within the sections and never loop.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/platform/utf.h"
#include "foundation/storage/fstorage.h"
#include "plugins/filtration/catalogue/catalogue.h"

namespace {

// A memory image cannot be written to: one scratch file per process, open for writing, whose
// sections each input replaces.
fstorage* Scratch(const char* name) {
  const std::string path = "/tmp/zaq_catalogue_fuzzer_" + std::to_string(getpid()) + name;
  fstorage* storage = fstorage_create(ZAQDefaultAllocator());
  const uint32_t project = 2;
  if (storage != nullptr &&
      fstorage_connect(storage, ZAQToUtf16(path).c_str(), 770, 420, &project) != 0) {
    fstorage_destroy(storage);
    storage = nullptr;
  }
  std::remove(path.c_str());
  return storage;
}

void Empty(fstorage* storage) {
  fstorage_remove_section(storage, filtration::kCatalogueNameSection);
  fstorage_remove_section(storage, filtration::kCatalogueSection);
}

void Walk(cf_catalogue* catalogue) {
  for (uint64_t i = 0; i < catalogue->count; ++i) {
    cf_category* c = catalogue->items[i];
    (void)cf_category_parent(c);
    (void)cf_category_next(c);
    (void)cf_category_first_child(c);
    (void)cf_category_find_by_name(c, "a");
  }
  // Chains end: the open refuses loops.
  uint64_t steps = 0;
  for (cf_category* c = cf_catalogue_root(catalogue); c != nullptr; c = cf_category_next(c)) {
    if (++steps > catalogue->count) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZAQLogSetThreshold(ZAQ_LOG_QUIET);
  const ZAQAllocator* allocator = ZAQDefaultAllocator();
  static fstorage* storage = Scratch("a");
  static fstorage* second = Scratch("b");
  if (storage == nullptr || second == nullptr) __builtin_trap();
  Empty(storage);
  Empty(second);
  // The first two bytes split the input into the name section and the records section.
  size_t split = size >= 2 ? (data[0] | size_t{data[1]} << 8) : 0;
  const uint8_t* rest = data + (size >= 2 ? 2 : size);
  const size_t rest_size = size >= 2 ? size - 2 : 0;
  if (split > rest_size) split = rest_size;
  fstorage_section* names = fstorage_section_create(storage, filtration::kCatalogueNameSection);
  fstorage_section* records = fstorage_section_create(storage, filtration::kCatalogueSection);
  if (names != nullptr) fstorage_section_set_data(names, rest, split);
  if (records != nullptr) fstorage_section_set_data(records, rest + split, rest_size - split);

  if (cf_catalogue* catalogue = cf_catalogue_open(allocator, storage, 0)) {
    Walk(catalogue);
    cf_category_attrs attrs;
    cf_category_default_attrs(&attrs);
    attrs.name = "a";
    if (cf_category* c = cf_catalogue_add_top(catalogue, &attrs)) {
      (void)cf_category_add_child(c, &attrs);
      (void)cf_category_set_text(c, "b");
    }
    cf_catalogue* copy = cf_catalogue_create(allocator, nullptr);
    if (copy != nullptr) {
      cf_category_id_map map;
      cf_id_map_init(&map, allocator);
      (void)cf_catalogue_merge(copy, catalogue, &map, nullptr);
      cf_id_map_free(&map);
      cf_catalogue_destroy(copy);
    }
    if (cf_catalogue_save(catalogue, second) == 0) {
      cf_catalogue* again = cf_catalogue_open(allocator, second, 1);
      if (again == nullptr || again->count != catalogue->count) __builtin_trap();
      cf_catalogue_destroy(again);
    }
    cf_catalogue_destroy(catalogue);
  }
  return 0;
}
