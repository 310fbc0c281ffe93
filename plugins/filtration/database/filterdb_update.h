// Adding to an existing database file: the file is read, its parts are opened for writing and
// the build saves into a new file beside it, which replaces the old one only when everything
// succeeded. A failed build leaves the old file as it was, byte for byte.
#pragma once

#include <string>

#include "plugins/filtration/database/filterdb.h"

struct filterdb_update {
  fstorage* old_storage = nullptr;  // stays open: the signature database reads it in place
  std::u16string path;
  std::u16string new_path;
};

// The database to add to, its storage the new file; null on failure (nothing left behind).
// The old file must hold a final database.
filterdb* filterdb_open_update(const ZAQAllocator* allocator, LoaderContext* context,
                               const char16_t* path, filterdb_update* update);
// Closes the database; with commit the new file is made durable and replaces the old one,
// else it is removed. 0, or -1 with errno when the close or the replacement failed (the new
// file is then removed too).
int filterdb_close_update(filterdb* database, filterdb_update* update, bool commit);
