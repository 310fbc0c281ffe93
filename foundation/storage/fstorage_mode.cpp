// The image library's connect form: a storage mode in place of the file permission, which is
// fixed at 0644.
#include "foundation/storage/fstorage.h"

int fstorage_connect_with_mode(fstorage* storage, const char16_t* path, uint32_t open_flags,
                               uint32_t storage_mode, const uint32_t* project_id) {
  if (storage_mode != FSTORAGE_MODE_READ && storage_mode != FSTORAGE_MODE_READWRITE) {
    if (storage != nullptr) storage->last_error = FSTORAGE_ERROR_INVALID_MODE;
    return FSTORAGE_ERROR_INVALID_MODE;
  }
  const int result = fstorage_connect(storage, path, open_flags, 0644, project_id);
  // Read mode keeps the sections from being changed or saved.
  if (result == FSTORAGE_OK && storage_mode == FSTORAGE_MODE_READ) storage->mode = FSTORAGE_MODE_READ;
  return result;
}
