/*
 * Reads directories in the opendir, readdir, closedir style on top of the os functions. Opening
 * only checks the path and stores it; the first readdir fetches and sorts the whole listing, and
 * each later call hands out one name from it. The stream's position tells which of these stages a
 * call is in.
 */
#include "foundation/platform/dirent.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "foundation/platform/fs.h"

namespace zaq {

DIR* opendir(const char16_t* path) {
  errno = 0;
  if (path == nullptr) {
    errno = EFAULT;
    return nullptr;
  }
  if (path[0] == 0) {
    errno = ENOTDIR;
    return nullptr;
  }
  bool exists = false;
  bool directory = os::IsDirectory(path, &exists);
  if (!exists) {
    errno = ENOENT;
    return nullptr;
  }
  if (!directory) {
    errno = ENOTDIR;
    return nullptr;
  }
  DIR* stream = new (std::nothrow) DIR();
  if (stream == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  try {
    // Made absolute now because the listing is read later, when the working directory may have
    // changed.
    stream->path = os::AbsolutePath(path);
  } catch (...) {
    delete stream;
    errno = ENOMEM;
    return nullptr;
  }
  stream->handle = -1;
  stream->position = 0;
  return stream;
}

dirent* readdir(DIR* stream) {
  errno = 0;
  if (stream == nullptr) {
    errno = EFAULT;
    return nullptr;
  }
  // After the end or a failed listing, further calls return null with errno 0.
  if (stream->position < 0) return nullptr;
  if (stream->position == 0) {
    try {
      if (os::ListDirectory(stream->path.c_str(), &stream->names) != 0) {
        stream->position = -1;
        return nullptr;
      }
      std::sort(stream->names.begin(), stream->names.end());
    } catch (...) {
      stream->position = -1;
      errno = ENOMEM;
      return nullptr;
    }
    stream->handle = 0;
  }
  const size_t index = static_cast<size_t>(stream->position);
  if (index >= stream->names.size()) {
    // The end of the directory: errno stays 0.
    stream->names.clear();
    stream->handle = -1;
    stream->position = -1;
    return nullptr;
  }
  const std::u16string& name = stream->names[index];
  // Leaves room for the terminator: a name of 300 units is cut to 259.
  const size_t length = std::min(name.size(), kDirentNameSize - 1);
  std::copy(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(length), stream->entry.d_name);
  stream->entry.d_name[length] = 0;
  stream->entry.d_namlen = static_cast<uint16_t>(length);
  stream->entry.d_ino = 0;
  ++stream->position;
  // The entry lives in the stream: the next readdir overwrites it and closedir frees it.
  return &stream->entry;
}

int closedir(DIR* stream) {
  errno = 0;
  delete stream;
  return 0;
}

}  // namespace zaq
