#include "plugins/filtration/database/filterdb_update.h"

#include <cerrno>
#include <cstring>

#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/platform/fs.h"

using namespace filtration;

namespace {

constexpr uint32_t kOpenReadOnly = 0;
constexpr uint32_t kOpenCreateReadWrite = 0x302;
constexpr uint32_t kNewFileMode = 0644;

void DropStorage(fstorage* storage) {
  if (storage == nullptr) return;
  fstorage_close(storage);
  fstorage_destroy(storage);
}

struct TermsCopy {
  wuq_terms_base* target;
  bool failed;
};

int CopyTerm(const cf_term_attributes* attributes, const char* text, void* user) {
  auto* copy = static_cast<TermsCopy*>(user);
  if (wuq_terms_base_add(copy->target, attributes, text) < 0) {
    copy->failed = true;
    return 1;
  }
  return 0;
}

// The stored terms into a new writable base: 0 or -1.
int RefillTerms(filterdb* db, fstorage* old_storage) {
  wuq_terms_base* stored = nullptr;
  if (wuq_terms_base_create(db->allocator, &stored) != 0) return -1;
  int r = wuq_terms_base_open_fs(stored, db->linguistic, old_storage);
  if (r == 0) r = wuq_terms_base_create_writable(db->allocator, &db->terms, db->linguistic);
  if (r == 0) {
    TermsCopy copy{db->terms, false};
    const terms::terms_merge_context context{CopyTerm, &copy};
    r = wuq_terms_base_enumerate(stored, &context);
    if (copy.failed) r = -1;
  }
  wuq_terms_base_destroy(&stored);
  return r == 0 ? 0 : -1;
}

}  // namespace

filterdb* filterdb_open_update(const ZAQAllocator* allocator, LoaderContext* context,
                               const char16_t* path, filterdb_update* update) {
  if (path == nullptr || update == nullptr) return nullptr;
  allocator = ZAQResolveAllocator(allocator);
  update->path = path;
  update->new_path = update->path + u".update";
  const uint32_t project = kFilterDbProjectId;
  update->old_storage = fstorage_create(allocator);
  if (update->old_storage == nullptr ||
      fstorage_connect_with_mode(update->old_storage, path, kOpenReadOnly, FSTORAGE_MODE_READ,
                                 &project) != FSTORAGE_OK) {
    ZAQLogError(u"filterdb_open_update: the database file cannot be opened");
    fstorage_destroy(update->old_storage);
    update->old_storage = nullptr;
    return nullptr;
  }
  fstorage* old_storage = update->old_storage;
  auto* db = static_cast<filterdb*>(ZAQCalloc(allocator, sizeof(filterdb)));
  fstorage* storage = nullptr;
  auto fail = [&](const char* text) -> filterdb* {
    ZAQLogError(u"filterdb_open_update: %hs", text);
    if (db != nullptr) {
      db->storage = nullptr;
      db->flags &= ~kFilterDbOwnsStorage;
      filterdb_close(db);
    }
    DropStorage(storage);
    zaq::os::RemoveFile(update->new_path.c_str());
    DropStorage(update->old_storage);
    update->old_storage = nullptr;
    return nullptr;
  };
  if (db == nullptr) return fail("no memory");
  db->allocator = allocator;
  db->context = context;
  filterdb_config config{};
  fstorage_section* section = fstorage_get_section(old_storage, kFilterDbConfigSection);
  if (section == nullptr || filterdb_config_load(section, &config) != 0) {
    return fail("no configuration");
  }
  if (config.work_mode != kWorkModeFinal) return fail("the database is not final");
  db->flags = config.flags & ~kFilterDbOwnsStorage;
  db->duplicate_threshold = config.duplicate_threshold;
  db->document_size_limit = config.document_size_limit;
  db->linguistic = lp_open(allocator, context, old_storage, kLpUpdate);
  if (db->linguistic == nullptr) return fail("lp_open failed");
  db->signatures = sigdb_open(allocator, context, old_storage, kSigWritable, db->linguistic);
  if (db->signatures == nullptr) return fail("sigdb_open failed");
  db->catalogue = cf_catalogue_open(allocator, old_storage, 0);
  if (db->catalogue == nullptr) return fail("cf_catalogue_open failed");
  if (RefillTerms(db, old_storage) != 0) return fail("the stored terms cannot be read");
  db->samples = (db->flags & kFilterDbKeepSampleTexts) != 0 ? samples_db_load(allocator, old_storage)
                                                            : nullptr;
  if (db->samples == nullptr) db->samples = samples_db_create(allocator);
  if (db->samples == nullptr) return fail("no memory");

  if (zaq::os::RemoveFile(update->new_path.c_str()) != 0 && errno != ENOENT) {
    return fail("the new file's place is taken");
  }
  storage = fstorage_create(allocator);
  if (storage == nullptr ||
      fstorage_connect(storage, update->new_path.c_str(), kOpenCreateReadWrite, kNewFileMode,
                       &project) != FSTORAGE_OK) {
    return fail("the new file cannot be created");
  }
  db->storage = storage;
  db->flags |= kFilterDbOwnsStorage;
  return db;
}

int filterdb_close_update(filterdb* database, filterdb_update* update, bool commit) {
  if (update == nullptr) return filterdb_close(database);
  int result = filterdb_close(database);
  int error = result != 0 ? EIO : 0;
  DropStorage(update->old_storage);
  update->old_storage = nullptr;
  if (commit && result == 0) {
    const int fd = zaq::os::OpenFile(update->new_path.c_str(), zaq::os::Access::kRead,
                                     zaq::os::Creation::kOpenExisting);
    if (fd < 0 || zaq::os::SyncFile(fd) != 0 ||
        zaq::os::RenameFile(update->new_path.c_str(), update->path.c_str()) != 0) {
      error = errno;
      result = -1;
    } else if (zaq::os::SyncParentDirectory(update->path.c_str()) != 0) {
      ZAQLogWarning(u"filterdb_close_update: the folder could not be synchronised");
    }
    if (fd >= 0) zaq::os::CloseFile(fd);
  }
  if (!commit || result != 0) zaq::os::RemoveFile(update->new_path.c_str());
  errno = error;
  return result;
}
