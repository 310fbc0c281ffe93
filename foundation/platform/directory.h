// Directory trees: a depth-first walk, the files of a tree by name suffix, and recursive
// directory creation. Paths are wide and may use '\' or '/'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/platform/dirent.h"
#include "foundation/strings/testring.h"
#include "zaq/allocator.h"

// Walks a tree depth first: the contents of a subdirectory come right after the entries of
// its parent read before it. Symbolic links to directories are not followed (a link loop
// would never end).
class DirectoryIterator {
 public:
  // Both are required (ZAQErrorException 1); a directory that cannot be opened throws 4.
  DirectoryIterator(const ZAQAllocator* allocator, const char16_t* path);
  virtual ~DirectoryIterator() = default;

  // The next file's full path; an empty path once the walk is over. Throws 4 when a
  // subdirectory cannot be opened, 3 on no memory.
  void Next(TEString<char16_t>& path);

  // directory, a backslash unless it already ends with a separator, name.
  const ZAQAllocator* allocator() const { return allocator_; }

  static uint32_t Assign(TEString<char16_t>& out, const TEString<char16_t>& directory,
                         const char16_t* name);

  class IteratorImpl;

 private:
  const ZAQAllocator* allocator_;
  std::shared_ptr<IteratorImpl> impl_;
};

class DirectoryIterator::IteratorImpl {
 public:
  struct DirStruct {
    DirStruct(const ZAQAllocator* allocator, const char16_t* path);
    ~DirStruct();
    DirStruct(const DirStruct&) = delete;
    DirStruct& operator=(const DirStruct&) = delete;

    const ZAQAllocator* allocator;
    TEString<char16_t> path;
    zaq::DIR* stream = nullptr;
  };

  explicit IteratorImpl(const ZAQAllocator* allocator) : allocator_(allocator) {}
  void Open(const char16_t* path);  // puts the directory at the front
  void Next(TEString<char16_t>& path);

 private:
  const ZAQAllocator* allocator_;
  std::vector<std::shared_ptr<DirStruct>> open_;  // the back is the directory being read
};

// The files under path whose full path ends with suffix (all with a null suffix), in walk
// order: *count and a null-terminated array of copies, both freed by the caller through the
// allocator (*array stays null when nothing matched). 0, 1 for a null path, 3, or the code of
// a failure of the walk; never throws.
uint32_t get_directory_file_list(const ZAQAllocator* allocator, const char16_t* path,
                                 size_t* count, char16_t*** array, const char16_t* suffix);

// Creates path and every missing parent. 0 (also when the directory exists), 3, or 5 when it
// cannot be made.
uint32_t MakeDirectoryPath(const ZAQAllocator* allocator, const char16_t* path);
