// The catalogue's two sections made of arbitrary bytes: opened, walked through every link,
// edited, saved and opened again, which must stay within the sections and never loop.
#include <cstdint>
#include <cstring>

#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/files/mem_buffer.h"
#include "foundation/storage/fstorage.h"
#include "plugins/filtration/catalogue/catalogue.h"

namespace {

fstorage* MemoryStorage(const ZAQAllocator* allocator, MemBuffer** file) {
  static uint8_t nothing[1];
  fstorage* storage = fstorage_create(allocator);
  *file = MemBuffer::Create(allocator, nothing, 0);
  const uint32_t project = 2;
  if (storage == nullptr || *file == nullptr ||
      fstorage_connect_mmfile(storage, FSTORAGE_MODE_READWRITE, *file, &project) != 0) {
    fstorage_destroy(storage);
    return nullptr;
  }
  return storage;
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
  MemBuffer* file = nullptr;
  fstorage* storage = MemoryStorage(allocator, &file);
  if (storage == nullptr) {
    ZAQDelete(allocator, file);
    return 0;
  }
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
    MemBuffer* second_file = nullptr;
    if (fstorage* second = MemoryStorage(allocator, &second_file)) {
      if (cf_catalogue_save(catalogue, second) == 0) {
        cf_catalogue* again = cf_catalogue_open(allocator, second, 1);
        if (again == nullptr || again->count != catalogue->count) __builtin_trap();
        cf_catalogue_destroy(again);
      }
      fstorage_destroy(second);
    }
    ZAQDelete(allocator, second_file);
    cf_catalogue_destroy(catalogue);
  }
  fstorage_destroy(storage);
  ZAQDelete(allocator, file);
  return 0;
}
