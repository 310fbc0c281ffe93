// The catalogue: the tree of categories documents are classified into, its two stored
// sections ("CCC1" with the catalogue's name, "CAT1" with the category records), its
// navigation and editing, and the merge of one catalogue into another that the database
// merge uses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/storage/fstorage.h"
#include "zaq/allocator.h"
#include "zaq/filtration.h"

// Called with each new category; the result goes into its user word, 0 refuses the category.
using cf_category_create_hook = uint64_t (*)(cf_category* category, void* user);
// Called with (category, user word) when a category is destroyed.
using cf_category_destroy_hook = void (*)(cf_category* category, uint64_t user_word,
                                          void* user);

struct cf_category {
  cf_catalogue* catalogue;
  uint16_t id;
  char* name;
  char* text;
  uint32_t flags;  // bit 0 hidden
  uint32_t limit;
  uint32_t threshold_percent;
  cf_term_attributes default_terms;
  uint16_t next_sibling_id;
  uint16_t first_child_id;
  uint16_t parent_id;  // computed, never stored
  uint64_t user_word;  // the create hook's result, or the category's work index
  const ZAQAllocator* allocator;
  uint32_t order_key;  // computed, never stored: the position in the result order
};

constexpr uint32_t kCatalogueReadOnly = 0x1;

struct cf_catalogue {
  char* name;
  uint64_t capacity;
  uint64_t count;
  cf_category** items;  // ascending id
  uint16_t root_id;
  uint32_t flags;
  cf_category_create_hook create_hook;
  cf_category_destroy_hook destroy_hook;
  void* hook_user;
  const ZAQAllocator* allocator;
  bool order_ready;  // the categories' order keys describe the current tree
};

namespace filtration {

constexpr uint32_t kCatalogueNameSection = 0x1400010;
constexpr uint32_t kCatalogueSection = 0x1400011;
constexpr uint16_t kMaxCategoryId = 65535;
constexpr size_t kMaxCategoryBytes = 10000;
// The conflict message of a merge: the catalogue's kind and the compile sub-code.
constexpr uint32_t kCompileCodeWarning = 9;
constexpr uint32_t kCompileKindCatalogue = 2;
constexpr int32_t kCompileConflictingCategory = 2;

}  // namespace filtration

// Storage.
cf_catalogue* cf_catalogue_create(const ZAQAllocator* allocator, const char* name);
cf_catalogue* cf_catalogue_open(const ZAQAllocator* allocator, fstorage* storage,
                                int read_only);
int cf_catalogue_save(cf_catalogue* catalogue, fstorage* storage);
int cf_catalogue_destroy(cf_catalogue* catalogue);
void cf_catalogue_set_hooks(cf_catalogue* catalogue, cf_category_create_hook create,
                            cf_category_destroy_hook destroy, void* user);

// Lookup and navigation.
cf_category* cf_catalogue_find(const cf_catalogue* catalogue, uint16_t id);
cf_category* cf_catalogue_root(const cf_catalogue* catalogue);
cf_category* cf_category_parent(const cf_category* category);
cf_category* cf_category_next(const cf_category* category);
cf_category* cf_category_first_child(const cf_category* category);
const char* cf_category_name(const cf_category* category);
// Result order, depth first over parent links with siblings by name (then id): every
// category's order key, from 1. Computed when the catalogue is opened or merged into, and
// again here after an edit; 0 when it cannot be (no memory).
int cf_catalogue_compute_order(cf_catalogue* catalogue);
const char* cf_category_text(const cf_category* category);
uint16_t cf_category_id(const cf_category* category);
int cf_category_flag(const cf_category* category);
int cf_category_param(const cf_category* category);
int cf_category_threshold(const cf_category* category);

// Editing.
void cf_category_default_attrs(cf_category_attrs* attrs);
cf_category* cf_catalogue_add_top(cf_catalogue* catalogue, const cf_category_attrs* attrs);
cf_category* cf_category_add_child(cf_category* category, const cf_category_attrs* attrs);
cf_category* cf_category_add_sibling(cf_category* category, const cf_category_attrs* attrs);
cf_category* cf_category_find_by_name(const cf_category* category, const char* name);
int cf_category_set_text(cf_category* category, const char* text);

// Pairs {source id, destination id} of a merge.
struct cf_category_id_pair {
  uint16_t source;
  uint16_t destination;
};
struct cf_category_id_map {
  cf_category_id_pair* items;
  uint64_t count;
  uint64_t capacity;
  bool sorted;
  const ZAQAllocator* allocator;
};
void cf_id_map_init(cf_category_id_map* map, const ZAQAllocator* allocator);
void cf_id_map_free(cf_category_id_map* map);
// 0, or -1 on no memory.
int cf_id_map_add(cf_category_id_map* map, uint16_t source, uint16_t destination);
void cf_id_map_sort(cf_category_id_map* map);
// The destination id of a source id, 0 when unknown.
uint16_t cf_id_map_lookup(const cf_category_id_map* map, uint16_t source);

// Merges src into dst: 0, or -1 (no memory, a failed add, or the reporter's callback
// answered non-zero to a conflict). map and reporter may be null.
int cf_catalogue_merge(cf_catalogue* dst, const cf_catalogue* src, cf_category_id_map* map,
                       cf_compile_error* reporter);
