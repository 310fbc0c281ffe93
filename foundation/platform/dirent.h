// Directory reading with the dirent contract over wide paths. Entries come sorted by name
// (UTF-16 unit order), "." and ".." included, so that listings are the same on every system.
// Failures give null with errno set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zaq {

constexpr size_t kDirentNameSize = 260;

struct dirent {
  uint32_t d_ino;  // always 0
  uint16_t d_namlen;
  char16_t d_name[kDirentNameSize];
};

struct DIR {
  std::vector<std::u16string> names;  // read at the first readdir
  dirent entry;
  int64_t handle;    // -1 while no listing is open
  int32_t position;  // 0 before the first entry, n after the n-th, -1 after the end
  std::u16string path;
};

// errno: EFAULT null path, ENOTDIR empty path or not a directory, ENOENT missing, ENOMEM.
DIR* opendir(const char16_t* path);
dirent* readdir(DIR* stream);
int closedir(DIR* stream);

}  // namespace zaq
