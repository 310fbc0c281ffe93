// The filtration database: one sectioned storage holding the configuration, the linguistic
// processor, the signature database, the catalogue, the terms base and the sample texts, and
// the object that ties them together. The check side opens it read-only; the build side
// creates it, fills it and saves it final or editable.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/storage/fstorage.h"
#include "plugins/filtration/catalogue/catalogue.h"
#include "plugins/filtration/database/filterdb_config.h"
#include "plugins/filtration/linguistic/lingproc.h"
#include "plugins/filtration/signatures/sample_texts.h"
#include "plugins/filtration/signatures/sigdb.h"
#include "plugins/filtration/terms/terms_base.h"
#include "zaq/filtration.h"

// The fields in the order the engine and the content filter read them (cf_filterdb_head).
struct filterdb {
  fstorage* storage;
  cf_lingproc* linguistic;  // the processor's holder: its first member is the processor
  sigdb* signatures;
  void* spare;              // kept for the shared order; always null
  cf_catalogue* catalogue;
  cf_terms_base* terms;
  cf_sample_store* samples;
  uint32_t flags;
  double duplicate_threshold;
  uint64_t document_size_limit;
  const ZAQAllocator* allocator;
  LoaderContext* context;
};
static_assert(sizeof(filterdb) == sizeof(cf_filterdb_head));
static_assert(offsetof(filterdb, linguistic) == offsetof(cf_filterdb_head, linguistic_holder) &&
              offsetof(filterdb, signatures) == offsetof(cf_filterdb_head, signature_database) &&
              offsetof(filterdb, catalogue) == offsetof(cf_filterdb_head, catalogue) &&
              offsetof(filterdb, terms) == offsetof(cf_filterdb_head, terms) &&
              offsetof(filterdb, samples) == offsetof(cf_filterdb_head, samples) &&
              offsetof(filterdb, flags) == offsetof(cf_filterdb_head, flags) &&
              offsetof(filterdb, duplicate_threshold) ==
                  offsetof(cf_filterdb_head, duplicate_threshold) &&
              offsetof(filterdb, document_size_limit) ==
                  offsetof(cf_filterdb_head, document_size_limit) &&
              offsetof(filterdb, allocator) == offsetof(cf_filterdb_head, allocator) &&
              offsetof(filterdb, context) == offsetof(cf_filterdb_head, context));

namespace filtration {
// The project id of the files the library connects.
constexpr uint32_t kFilterDbProjectId = 2;
}  // namespace filtration

// An empty, editable database over a storage open for writing, which stays the caller's.
filterdb* filterdb_create(const ZAQAllocator* allocator, LoaderContext* context,
                          const cf_filterdb_options* options, fstorage* storage);
// A final database read-only from a file (owned) or over the caller's storage.
filterdb* filterdb_open_ro_check(const ZAQAllocator* allocator, LoaderContext* context,
                                 const char16_t* path);
filterdb* filterdb_open_ro_check_fs(const ZAQAllocator* allocator, LoaderContext* context,
                                    fstorage* storage);
// A database of either work mode to merge from, from a file or a memory image (owned).
filterdb* filterdb_open_merge(const ZAQAllocator* allocator, LoaderContext* context,
                              const char16_t* path);
filterdb* filterdb_open_merge_memory(const ZAQAllocator* allocator, LoaderContext* context,
                                     const void* data, uint64_t length);
// Work mode 1 final, 0 editable: 0 or -1.
int filterdb_save(filterdb* database, int work_mode);
// Null gives 0; 0 or -1.
int filterdb_close(filterdb* database);
