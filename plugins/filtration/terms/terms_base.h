// The terms base object: one writer, one reader and one matcher with the storage they work on,
// behind the small C-style surface the database, the content check, the compiler, the merge
// and the library's term operations use.
#pragma once

#include <cstdint>

#include "foundation/storage/fstorage.h"
#include "plugins/filtration/catalogue/catalogue.h"
#include "plugins/filtration/linguistic/lingproc.h"
#include "plugins/filtration/terms/terms_matcher.h"
#include "plugins/filtration/terms/terms_reader.h"
#include "plugins/filtration/terms/terms_writer.h"
#include "zaq/allocator.h"
#include "zaq/filtration.h"

// The handle the library's interface names cf_terms_base.
struct cf_terms_base {
  explicit cf_terms_base(const ZAQAllocator* allocator)
      : allocator(allocator), writer(allocator), reader(allocator), matcher(allocator) {}

  const ZAQAllocator* allocator;
  fstorage* storage = nullptr;
  bool owns_storage = false;
  bool close_pending = false;
  filtration::terms::FltTermsBaseWR writer;
  filtration::terms::FltTermsBaseRO reader;
  filtration::terms::FltTermsMatcher matcher;
  int status = 0;
  int busy = 0;
};
using wuq_terms_base = cf_terms_base;

namespace filtration::terms {

enum TermsBaseStatus { kBaseEmpty = 0, kBaseWritable = 1, kBaseReadOnly = 2, kBaseFailed = 3 };

// What an enumeration hands each term to.
struct terms_merge_context {
  terms_receiver receiver;
  void* user;
};

}  // namespace filtration::terms

// 0; -22 no place; -100 the place already holds an object; -12 no memory.
int wuq_terms_base_create(const ZAQAllocator* allocator, wuq_terms_base** place);
// Resets and frees the object and clears the place.
void wuq_terms_base_destroy(wuq_terms_base** place);
// Create, then start writing; on failure the place is left empty.
int wuq_terms_base_create_writable(const ZAQAllocator* allocator, wuq_terms_base** place,
                                   cf_lingproc* processor);
int wuq_terms_base_start_writing(wuq_terms_base* base, cf_lingproc* processor);
// Opens the stored base of a storage, which stays the caller's: 0 or the reader's code.
int wuq_terms_base_open_fs(wuq_terms_base* base, cf_lingproc* processor, fstorage* storage);
// Gives a writable base without storage the storage to save into: 0 or -100.
int wuq_terms_base_attach_fs(wuq_terms_base* base, fstorage* storage, bool owns);
int wuq_terms_base_enumerate(wuq_terms_base* base,
                             const filtration::terms::terms_merge_context* context);
int wuq_terms_base_save_fs(wuq_terms_base* base,
                           const filtration::terms::terms_save_options* options);
// The number of category hits of the walk, the first min(number, capacity) copied; or a
// negative code.
int64_t wuq_terms_base_check(wuq_terms_base* base, filtration::terms::terms_category_hit* hits,
                             uint64_t capacity, const lp_result* document,
                             const cf_catalogue* catalogue);
// -22 without object; the object is destroyed and the place cleared.
int wuq_terms_base_close(wuq_terms_base** place);
void wuq_terms_base_reset(wuq_terms_base* base);
int wuq_terms_base_add(wuq_terms_base* base, const cf_term_attributes* attributes,
                       const char* text);

// The library's term operations.
cf_matched_terms* wuq_terms_base_get_matched_terms(wuq_terms_base* base);
void wuq_terms_base_sort_matched_terms(cf_matched_terms* list);
void wuq_terms_base_free_matched_terms(cf_matched_terms* list);
