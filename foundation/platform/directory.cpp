/*
 * Walks a directory tree depth first, one file per call, lists the files whose path ends in a
 * suffix, and creates directory paths. The iterator keeps a stack of open streams: Next reads from
 * the top one, pushes a subdirectory as soon as it meets it and pops a stream at its end, so an
 * empty path means the walk is over. get_directory_file_list drains the iterator, copies the
 * matches into a null-terminated array and turns exceptions into result codes. MakeDirectoryPath
 * works without the iterator.
 */
#include "foundation/platform/directory.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/platform/fs.h"

DirectoryIterator::IteratorImpl::DirStruct::DirStruct(const ZAQAllocator* a, const char16_t* p)
    : allocator(a), path(a, p) {
  stream = zaq::opendir(p);
  if (stream == nullptr) {
    // Saved first, because the calls that follow may change errno.
    int error = errno;
    ZAQLogError(u"Error opening directory %s , errno=(errno=%d) (%hs)", p, error,
                std::strerror(error));
    // The destructor does not run after a throw from the constructor, and there is no stream to
    // close.
    throw ZAQErrorException(ZAQ_ERROR_READ);
  }
}

DirectoryIterator::IteratorImpl::DirStruct::~DirStruct() {
  if (stream != nullptr) zaq::closedir(stream);
}

void DirectoryIterator::IteratorImpl::Open(const char16_t* path) {
  open_.push_back(std::allocate_shared<DirStruct>(StdAllocator<DirStruct>(allocator_),
                                                  allocator_, path));
}

uint32_t DirectoryIterator::Assign(TEString<char16_t>& out, const TEString<char16_t>& directory,
                                   const char16_t* name) {
  uint32_t r = out.Set(directory);
  if (r == 0) r = out.AddDirEnd();
  if (r == 0) r = out.Append(name);
  return r;
}

void DirectoryIterator::IteratorImpl::Next(TEString<char16_t>& path) {
  path.Clear();
  TEString<char16_t> full(allocator_);
  while (!open_.empty()) {
    DirStruct& current = *open_.back();
    zaq::dirent* entry = zaq::readdir(current.stream);
    if (entry == nullptr) {
      // Ends the lifetime of `current` and closes its stream, so the loop must start over. The
      // parent's stream then goes on after the entry that led here.
      open_.pop_back();
      continue;
    }
    // Without this test the walk would enter the same directory again and climb into its parent.
    if (std::u16string_view(entry->d_name) == u"." || std::u16string_view(entry->d_name) == u"..") {
      continue;
    }
    uint32_t r = Assign(full, current.path, entry->d_name);
    if (r != 0) throw ZAQErrorException(static_cast<int32_t>(r));
    switch (zaq::os::GetEntryKind(full.c_str())) {
      case zaq::os::EntryKind::kDirectory:
        Open(full.c_str());
        break;
      // Links to directories are skipped, so a link back to a parent can't make the walk run in
      // circles.
      case zaq::os::EntryKind::kLinkToDirectory:
      case zaq::os::EntryKind::kMissing:  // gone since the listing
        break;
      case zaq::os::EntryKind::kFile:
        path.Swap(full);
        return;
    }
  }
}

DirectoryIterator::DirectoryIterator(const ZAQAllocator* allocator, const char16_t* path)
    : allocator_(allocator) {
  if (allocator == nullptr || path == nullptr) throw ZAQErrorException(ZAQ_ERROR_INVALID_ARGUMENT);
  impl_ = std::allocate_shared<IteratorImpl>(StdAllocator<IteratorImpl>(allocator), allocator);
  impl_->Open(path);
}

void DirectoryIterator::Next(TEString<char16_t>& path) { impl_->Next(path); }

namespace {

// A null or empty suffix accepts every path. The comparison is exact, so ".TXT" does not match
// "a.txt".
bool EndsWith(const TEString<char16_t>& path, const char16_t* suffix) {
  if (suffix == nullptr) return true;
  const size_t n = std::char_traits<char16_t>::length(suffix);
  if (static_cast<size_t>(path.size()) < n) return false;
  return std::char_traits<char16_t>::compare(path.c_str() + path.size() - n, suffix, n) == 0;
}

void FreeList(const ZAQAllocator* allocator, char16_t** array) {
  if (array == nullptr) return;
  for (char16_t** p = array; *p != nullptr; ++p) ZAQFree(allocator, *p);
  ZAQFree(allocator, array);
}

}  // namespace

uint32_t get_directory_file_list(const ZAQAllocator* allocator, const char16_t* path,
                                 size_t* count, char16_t*** array, const char16_t* suffix) {
  if (path == nullptr || count == nullptr || array == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  *count = 0;
  *array = nullptr;
  const char* fn = "get_directory_file_list";
  auto clear = [&]() {
    FreeList(allocator, *array);
    *array = nullptr;
    *count = 0;
  };
  try {
    std::vector<EngineWString, StdAllocator<EngineWString>> found{
        StdAllocator<EngineWString>(allocator)};
    DirectoryIterator walk(allocator, path);
    TEString<char16_t> file(allocator);
    for (walk.Next(file); !file.empty(); walk.Next(file)) {
      if (EndsWith(file, suffix)) {
        found.emplace_back(file.c_str(), static_cast<size_t>(file.size()),
                           StdAllocator<char16_t>(allocator));
      }
    }
    // No match is a success with a count of 0 and a null array, so the caller must not look for a
    // terminator then.
    if (found.empty()) return ZAQ_OK;
    *array = static_cast<char16_t**>(ZAQCalloc(allocator, (found.size() + 1) * sizeof(char16_t*)));
    if (*array == nullptr) return ZAQ_ERROR_NO_MEMORY;
    for (size_t i = 0; i < found.size(); ++i) {
      (*array)[i] = ZAQWcsdup(allocator, found[i].c_str());
      if ((*array)[i] == nullptr) {
        // The failed slot is itself null, so FreeList stops there: a failure at index 2 frees
        // strings 0 and 1 and then the array.
        clear();
        return ZAQ_ERROR_NO_MEMORY;
      }
    }
    *count = found.size();
    return ZAQ_OK;
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"%hs(%s). Exception caught:%hs(%d)", fn, path, e.name(), e.code());
    clear();
    return static_cast<uint32_t>(e.code());
  } catch (const std::exception& e) {
    ZAQLogError(u"%hs(%s). Std Exception caught:%hs", fn, path, e.what());
    clear();
    return ZAQ_ERROR_INTERNAL;
  } catch (...) {
    ZAQLogError(u"%hs(%s). Unknown exception caught", fn, path);
    clear();
    return ZAQ_ERROR_INTERNAL;
  }
}

uint32_t MakeDirectoryPath(const ZAQAllocator* allocator, const char16_t* path) {
  if (path == nullptr || path[0] == 0) return ZAQ_ERROR_WRITE;
  char16_t* copy = ZAQWcsdup(allocator, path);
  if (copy == nullptr) return ZAQ_ERROR_NO_MEMORY;
  size_t length = std::char_traits<char16_t>::length(copy);
  // Drops one trailing slash, so that the loop below does not make the last directory as a prefix.
  // The length test keeps "/" itself intact.
  if (length > 1 && copy[length - 1] == u'/') copy[--length] = 0;
  uint32_t result = ZAQ_OK;
  // The whole path is tried first, which is enough when the parent exists. Otherwise the prefixes
  // are made from the left: for "/a/b/c" the loop makes "/a" and "/a/b", and the call after it
  // makes the full path.
  if (zaq::os::MakeDirectory(copy) != 0) {
    // Starting at 1 skips a leading separator, which would otherwise leave an empty prefix.
    for (size_t i = 1; i < length && result == ZAQ_OK; ++i) {
      if (copy[i] != u'\\' && copy[i] != u'/') continue;
      const char16_t saved = copy[i];
      copy[i] = 0;
      // Prefixes that already exist fail too, and that is expected; only ENOENT, a missing parent,
      // ends the attempt.
      if (zaq::os::MakeDirectory(copy) != 0 && errno == ENOENT) result = ZAQ_ERROR_WRITE;
      // Put back before the next round, since later prefixes and the final call need the separator
      // in place.
      copy[i] = saved;
    }
    if (result == ZAQ_OK && zaq::os::MakeDirectory(copy) != 0 && errno == ENOENT) {
      result = ZAQ_ERROR_WRITE;
    }
  }
  // A step may fail for a reason other than an existing directory (a file in the way, no
  // permission): only a directory that is there now counts as made.
  if (result == ZAQ_OK && !zaq::os::IsDirectory(copy, nullptr)) result = ZAQ_ERROR_WRITE;
  ZAQFree(allocator, copy);
  return result;
}
