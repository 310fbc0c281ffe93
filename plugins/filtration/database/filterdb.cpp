/*
 * Builds, opens, saves and closes a filtration database: one object that ties a linguistic
 * processor, a signature database, a catalogue, a terms base and a sample store to a storage. A
 * new database gets empty parts and writes them out in filterdb_save, while the four opens share
 * OpenParts to load stored ones. The object starts zero-filled, so a constructor that fails
 * halfway can hand it to filterdb_close, which copes with parts that were never made. The
 * ownership flag decides whether closing the database also closes and destroys the storage. The
 * linguistic processor is made before the signatures and the terms base, which are given it, and
 * is destroyed after them.
 */
#include "plugins/filtration/database/filterdb.h"

#include <cstring>

#include "foundation/core/log.h"
#include "foundation/core/memory.h"

using namespace filtration;

namespace {

constexpr const char* kOpenFs = "filterdb_open_ro_check_fs";
constexpr uint64_t kTermsWriteBuffer = 512000;

// The resolved allocator is kept in the object, because filterdb_close needs the same one to free
// it. Null tells that the allocation failed.
filterdb* NewDatabase(const ZAQAllocator* allocator, LoaderContext* context) {
  allocator = ZAQResolveAllocator(allocator);
  auto* db = static_cast<filterdb*>(ZAQMalloc(allocator, sizeof(filterdb)));
  if (db == nullptr) return nullptr;
  std::memset(db, 0, sizeof *db);
  db->allocator = allocator;
  db->context = context;
  return db;
}

// Why an open failed: the text logged, with the operation's name when it is given.
struct Failure {
  // It also steers what OpenParts reports: with a prefix, a missing configuration section is
  // logged with the storage's error code, while a configuration that fails to load or has the
  // wrong mode returns false without a message.
  const char* prefix;  // null: the text alone
  void Log(const char* text) const {
    if (prefix != nullptr) {
      ZAQLogError(u"%hs: %hs", prefix, text);
    } else {
      ZAQLogError(u"%hs", text);
    }
  }
};

// The parts of a stored database. lp_mode: 2 read-only, 4 dictionaries only (merge).
bool OpenParts(filterdb* db, int lp_mode, bool require_final, bool require_samples,
               const Failure* failure) {
  // The caller sets db->storage and, for a storage of its own, the ownership flag beforehand. On
  // false the parts opened so far stay in db, and the caller releases them through filterdb_close.
  // A null failure keeps this function's own messages out of the log.
  fstorage* storage = db->storage;
  fstorage_section* section = fstorage_get_section(storage, kFilterDbConfigSection);
  if (section == nullptr) {
    if (failure != nullptr && failure->prefix != nullptr) {
      const int code = storage->last_error;
      ZAQLogError(u"%hs error: fstorage_find_section error. Section id=%X error code=%d(%hs).",
                  kOpenFs, kFilterDbConfigSection, code, fstorage_error_code_text(code));
    } else if (failure != nullptr) {
      failure->Log("fstorage_find_section failed");
    }
    return false;
  }
  filterdb_config config{};
  if (filterdb_config_load(section, &config) != 0) {
    if (failure != nullptr && failure->prefix == nullptr) failure->Log("filterdb_config_load failed");
    return false;
  }
  // Only the read-only opens ask for a final database; the merge opens take one in whatever mode
  // it was saved.
  if (require_final && config.work_mode != kWorkModeFinal) {
    if (failure != nullptr && failure->prefix == nullptr) failure->Log("invalid base mode");
    return false;
  }
  // Whether the storage is ours is the open's to say, not the stored configuration's.
  db->flags = (config.flags & ~kFilterDbOwnsStorage) | (db->flags & kFilterDbOwnsStorage);
  db->duplicate_threshold = config.duplicate_threshold;
  db->document_size_limit = config.document_size_limit;
  // Comes first because the signatures and the terms base below are opened with this processor.
  db->linguistic = lp_open(db->allocator, db->context, storage, lp_mode);
  if (db->linguistic == nullptr) {
    if (failure != nullptr) failure->Log("lp_open_ro failed");
    return false;
  }
  db->signatures = sigdb_open(db->allocator, db->context, storage, kSigReadOnly, db->linguistic);
  if (db->signatures == nullptr) {
    if (failure != nullptr) failure->Log("sigdb_open failed");
    return false;
  }
  db->catalogue = cf_catalogue_open(db->allocator, storage, 1);
  if (db->catalogue == nullptr) {
    if (failure != nullptr) failure->Log("cf_catalogue_open failed");
    return false;
  }
  // The short circuit matters: the base is opened from the storage only once its creation has
  // succeeded.
  if (wuq_terms_base_create(db->allocator, &db->terms) != 0 ||
      wuq_terms_base_open_fs(db->terms, db->linguistic, storage) != 0) {
    wuq_terms_base_destroy(&db->terms);
    if (failure != nullptr) failure->Log("wuq_terms_base_open_fs failed");
    return false;
  }
  db->samples = samples_db_load(db->allocator, storage);
  // A missing sample store is tolerated, leaving db->samples null, unless the caller requires it,
  // as the merge from memory does.
  if (require_samples && db->samples == nullptr) return false;
  return true;
}

// The storage returned belongs to the caller. On failure, a null path included, a storage already
// created is destroyed here, so null leaves nothing to release.
fstorage* ConnectShared(const ZAQAllocator* allocator, const char16_t* path, const Failure* f) {
  fstorage* storage = fstorage_create(allocator);
  if (storage == nullptr) {
    if (f != nullptr) f->Log("fstorage_create failed");
    return nullptr;
  }
  const uint32_t project = kFilterDbProjectId;
  if (path == nullptr || fstorage_connect_shared(storage, path, &project) != FSTORAGE_OK) {
    if (f != nullptr) f->Log("fstorage_connect_shared failed");
    fstorage_destroy(storage);
    return nullptr;
  }
  return storage;
}

}  // namespace

// The storage stays the caller's: the ownership flag is not set, so neither a failure here nor a
// later filterdb_close closes it. Nothing is written to it here; that is left to filterdb_save.
filterdb* filterdb_create(const ZAQAllocator* allocator, LoaderContext* context,
                          const cf_filterdb_options* options, fstorage* storage) {
  filterdb* db = NewDatabase(allocator, context);
  if (db == nullptr) return nullptr;
  // Declared outside the branch because options may point to it until the end of the function.
  cf_filterdb_options defaults;
  if (options == nullptr) {
    GetDefaultFilterDbOptions(&defaults);
    options = &defaults;
  }
  db->document_size_limit = options->document_size_limit;
  db->duplicate_threshold = options->duplicate_threshold;
  db->storage = storage;
  auto fail = [&] {
    filterdb_close(db);
    return nullptr;
  };
  if (storage == nullptr) return fail();
  db->linguistic = lp_create_from_settings(
      &options->linguistic, cf_lingproc_create(db->allocator, context, &options->linguistic));
  if (db->linguistic == nullptr) return fail();
  db->signatures = sigdb_create(db->allocator, context, &options->signatures, db->linguistic);
  if (db->signatures == nullptr) return fail();
  db->catalogue = cf_catalogue_create(db->allocator, options->catalogue_name);
  if (db->catalogue == nullptr) return fail();
  if (wuq_terms_base_create_writable(db->allocator, &db->terms, db->linguistic) != 0) {
    return fail();
  }
  db->samples = samples_db_create(db->allocator);
  if (db->samples == nullptr) return fail();
  // Only the languages the compiled terms and samples use are saved.
  lp_clear_used(db->linguistic);
  return db;
}

filterdb* filterdb_open_ro_check(const ZAQAllocator* allocator, LoaderContext* context,
                                 const char16_t* path) {
  const Failure failure{nullptr};
  filterdb* db = NewDatabase(allocator, context);
  if (db == nullptr) {
    failure.Log("result malloc failed");
    return nullptr;
  }
  db->storage = ConnectShared(db->allocator, path, &failure);
  // Set before OpenParts, which carries this bit over, and before the failure path, where
  // filterdb_close needs it to release the storage. With a null storage the flag has no effect.
  db->flags |= kFilterDbOwnsStorage;
  if (db->storage == nullptr || !OpenParts(db, kLpReadOnly, true, false, &failure)) {
    filterdb_close(db);
    return nullptr;
  }
  return db;
}

// Works on a storage the caller has already connected and keeps: the ownership flag stays clear,
// so the storage outlives the database, on failure too.
filterdb* filterdb_open_ro_check_fs(const ZAQAllocator* allocator, LoaderContext* context,
                                    fstorage* storage) {
  const Failure failure{kOpenFs};
  filterdb* db = NewDatabase(allocator, context);
  if (db == nullptr) {
    ZAQLogError(u"No memory to create filterdb object");
    return nullptr;
  }
  if (storage == nullptr) {
    ZAQLogError(u"%hs error: invalid argument", kOpenFs);
    filterdb_close(db);
    return nullptr;
  }
  db->storage = storage;
  if (!OpenParts(db, kLpReadOnly, true, false, &failure)) {
    filterdb_close(db);
    return nullptr;
  }
  return db;
}

// Opens a source for merging: dictionaries only, any work mode, samples optional. No Failure is
// passed, so the helpers here add no messages of their own.
filterdb* filterdb_open_merge(const ZAQAllocator* allocator, LoaderContext* context,
                              const char16_t* path) {
  filterdb* db = NewDatabase(allocator, context);
  if (db == nullptr) return nullptr;
  db->storage = ConnectShared(db->allocator, path, nullptr);
  db->flags |= kFilterDbOwnsStorage;
  if (db->storage == nullptr || !OpenParts(db, kLpDictionariesOnly, false, false, nullptr)) {
    filterdb_close(db);
    return nullptr;
  }
  return db;
}

filterdb* filterdb_open_merge_memory(const ZAQAllocator* allocator, LoaderContext* context,
                                     const void* data, uint64_t length) {
  filterdb* db = NewDatabase(allocator, context);
  if (db == nullptr) return nullptr;
  db->storage = fstorage_create(db->allocator);
  db->flags |= kFilterDbOwnsStorage;
  const uint32_t project = kFilterDbProjectId;
  if (db->storage != nullptr &&
      fstorage_connect_memory_shared(db->storage, data, length, &project) != FSTORAGE_OK) {
    ZAQLogError(u"fstorage_connect_memory_shared: sub_error_code");
    // A storage that did not connect is destroyed at once and the pointer cleared; otherwise
    // filterdb_close, seeing the ownership flag, would close and destroy it a second time.
    fstorage_destroy(db->storage);
    db->storage = nullptr;
  }
  if (db->storage == nullptr || !OpenParts(db, kLpDictionariesOnly, false, true, nullptr)) {
    filterdb_close(db);
    return nullptr;
  }
  return db;
}

// Returns 0, or -1 at the first step that fails. The parts are put into the storage one after
// another, and fstorage_append runs only when all of them have succeeded.
int filterdb_save(filterdb* db, int work_mode) {
  if (db == nullptr || db->storage == nullptr) return -1;
  fstorage* storage = db->storage;
  auto fail = [](const char* text) {
    ZAQLogError(u"%hs", text);
    return -1;
  };
  // An existing configuration section is reused, so one is created only when the storage has none.
  fstorage_section* section = fstorage_get_section(storage, kFilterDbConfigSection);
  if (section == nullptr) section = fstorage_section_create(storage, kFilterDbConfigSection);
  if (section == nullptr) return fail("fstorage_section_create failed");
  // The ownership bit describes this object in memory, not the data, so it is masked out of the
  // stored flags.
  const filterdb_config config{static_cast<uint32_t>(work_mode), kFilterDbFormat,
                               db->flags & ~kFilterDbOwnsStorage, db->duplicate_threshold,
                               db->document_size_limit};
  if (filterdb_config_save(section, &config) != 0) return fail("filterdb_config_save failed");
  if (cf_catalogue_save(db->catalogue, storage) != 0) return fail("cf_catalogue_save failed");
  // One choice drives three parts: an editable save passes 1 to the terms options, the portable
  // form to the signatures and true twice to lp_save; any other mode passes 0, the native form and
  // false.
  const bool editable = work_mode == static_cast<int>(kWorkModeEditable);
  const terms::terms_save_options options{editable ? 1u : 0u, 0, 0, kTermsWriteBuffer};
  // The terms base must be writable and not yet bound to a storage; the checks stop the chain
  // before anything is attached or saved.
  if (db->terms == nullptr || db->terms->status != terms::kBaseWritable ||
      db->terms->storage != nullptr || wuq_terms_base_attach_fs(db->terms, storage, false) != 0 ||
      wuq_terms_base_save_fs(db->terms, &options) != 0) {
    return fail("wuq_terms_base_save_fs failed");
  }
  if (sigdb_save(db->signatures, storage, editable ? kSigFormPortable : kSigFormNative) != 0) {
    return fail("sigdb_save failed");
  }
  if (db->linguistic == nullptr || lp_save(db->linguistic, storage, editable, editable) != 0) {
    return fail("lp_save failed");
  }
  if ((db->flags & kFilterDbKeepSampleTexts) != 0 && samples_db_save_fs(db->samples, storage) != 0) {
    return fail("samples_db_save_fs failed");
  }
  if (fstorage_append(storage) != FSTORAGE_OK) return fail("Error while appending fstorage");
  return 0;
}

// A failing step turns the result to -1 but does not stop the rest, so the object is gone whatever
// is returned and must not be used or closed again. Null is accepted and gives 0.
int filterdb_close(filterdb* db) {
  if (db == nullptr) return 0;
  int result = 0;
  if (db->spare != nullptr) {
    // A block {allocator, second block}: both go through that allocator.
    void** block = static_cast<void**>(db->spare);
    const auto* allocator = static_cast<const ZAQAllocator*>(block[0]);
    // The second block goes first, since its address is held in the block freed next.
    ZAQFree(allocator, block[1]);
    ZAQFree(allocator, block);
  }
  if (db->terms != nullptr && wuq_terms_base_close(&db->terms) != 0) result = -1;
  // The terms base and the signature database read through the processor: it goes last.
  if (db->catalogue != nullptr && cf_catalogue_destroy(db->catalogue) != 0) result = -1;
  if (sigdb_destroy(db->signatures) != 0) result = -1;
  samples_db_destroy(db->samples);
  lp_destroy(db->linguistic);
  // The storage goes after the parts that were opened from it. A borrowed one is left as it is.
  if ((db->flags & kFilterDbOwnsStorage) != 0 && db->storage != nullptr) {
    if (fstorage_close(db->storage) != FSTORAGE_OK) {
      ZAQLogError(u"fstorage_close failed");
      result = -1;
    }
    if (fstorage_destroy(db->storage) != FSTORAGE_OK) {
      ZAQLogError(u"fstorage_destroy failed");
      result = -1;
    }
  }
  // Copied out because the next line wipes the field that holds it.
  const ZAQAllocator* allocator = db->allocator;
  std::memset(db, 0, sizeof *db);
  ZAQFree(allocator, db);
  return result;
}
