#include "adapter/plugins/plugin_extraction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/platform/directory.h"
#include "foundation/platform/format.h"
#include "foundation/platform/syserror.h"
#include "foundation/platform/utf.h"
#include "zaq/errors.h"

namespace {

bool EndsInSeparator(const std::u16string& text) {
  return !text.empty() && (text.back() == u'\\' || text.back() == u'/');
}

std::u16string Join(const std::u16string& directory, const std::u16string& name) {
  if (directory.empty()) return name;
  return EndsInSeparator(directory) ? directory + name : directory + u'/' + name;
}

// The path as the system takes it: UTF-8, either separator as "/".
std::string OsPath(const std::u16string& path) {
  std::string narrow = ZAQToUtf8(path);
  std::replace(narrow.begin(), narrow.end(), '\\', '/');
  return narrow;
}

std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int r = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return r;
}

// A new file at path (whatever was there, a link too, removed first and never followed),
// holding the bytes, flushed to disk: 0 or an errno.
int WriteNewFile(const std::string& path, const void* data, size_t size, mode_t mode, bool* opened) {
  *opened = false;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  *opened = true;
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  int result = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (result == 0 && ::fsync(fd) != 0) result = errno;
  if (::close(fd) != 0 && result == 0) result = errno;
  return result;
}

std::string ErrorText(int error_number) { return ZAQToUtf8(ZAQSystemErrorText(error_number)); }

}  // namespace

namespace zaq_sqz {

void PrintfTracer::Trace(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  const std::u16string text = ZAQFormatV(format, args);
  va_end(args);
  std::printf("Error: %s\n", ZAQToUtf8(text).c_str());
  std::fflush(stdout);
}

int UnsqueezeToDirectory(const ZAQAllocator* allocator, const char16_t* squeezed_path,
                         const char16_t* output_directory, TTracer* tracer, int* error_number) {
  PrintfTracer printf_tracer;
  if (tracer == nullptr) tracer = &printf_tracer;
  if (error_number != nullptr) *error_number = 0;
  auto fail = [&](int e) {
    if (error_number != nullptr) *error_number = e;
    return 1;
  };
  FileList files(allocator);
  if (const int code = UnsqueezeFile(allocator, squeezed_path, files, tracer); code != 0) return code;
  std::u16string directory = output_directory != nullptr ? output_directory : u"";
  if (!directory.empty()) {
    if (!EndsInSeparator(directory)) directory += u'/';
    if (const uint32_t code = MakeDirectoryPath(allocator, directory.c_str()); code != 0) {
      const int e = errno;
      tracer->Trace(u"Failed to create output directory \"%s\" (%d) (errno = %d)", directory.c_str(),
                    static_cast<int>(code), e);
      return fail(e);
    }
  }
  const std::u16string temporary = directory + kUnsqueezeTemporaryName;
  const std::string path = OsPath(temporary);
  for (uint64_t i = 0; i < files.size(); ++i) {
    const FileEntry* record = files[i].get();
    if (record == nullptr || record->name.empty()) continue;
    bool opened = false;
    if (const int e = WriteNewFile(path, record->data.data(), static_cast<size_t>(record->data.size()), 0755,
                                   &opened);
        e != 0) {
      tracer->Trace(opened ? u"failed to save file \"%s\" (%hs) (errno=%d)" : u"failed to open file \"%s\" (%hs) (errno=%d)",
                    temporary.c_str(), ErrorText(e).c_str(), e);
      return fail(e);
    }
  }
  return 0;
}

void unsqueeze_via_remove_rename(const ZAQAllocator* allocator, const char16_t* squeezed_path,
                                 const char16_t* directory, const char16_t* library_name, TTracer* tracer) {
  static const char kName[] = "zaq_sqz::unsqueeze_via_remove_rename";
  if (allocator == nullptr || squeezed_path == nullptr || directory == nullptr || library_name == nullptr) {
    throw ZAQErrorException(ZAQ_ERROR_INVALID_ARGUMENT);
  }
  int error_number = 0;
  if (UnsqueezeToDirectory(allocator, squeezed_path, directory, tracer, &error_number) != 0) {
    if (error_number == EACCES) {
      ZAQLogError(u"%hs Can't extract %s, file possibly used by another process. Operation's result may become "
                  u"inconsistent. Release file and retry.",
                  kName, library_name);
    } else {
      ZAQLogError(u"%hs Can't extract plugin from (%s) to (%s/%s)", kName, squeezed_path, directory, library_name);
    }
    throw ZAQErrorException(ZAQ_ERROR_WRITE);
  }
  const std::u16string temporary = Join(directory, kUnsqueezeTemporaryName);
  const std::u16string target = Join(directory, library_name);
  // No removal first: the rename replaces the old library in one step.
  if (::rename(OsPath(temporary).c_str(), OsPath(target).c_str()) != 0) {
    const int e = errno;
    if (e == EEXIST) {
      ZAQLogInfo(u"%hs. Plugin (%s) already exists", kName, target.c_str());
      ::unlink(OsPath(temporary).c_str());
      return;
    }
    ZAQLogError(u"%hs. Can't rename plugin from (%s) to (%s). Error:%hs(%d)", kName, temporary.c_str(),
                target.c_str(), ErrorText(e).c_str(), e);
    throw ZAQErrorException(ZAQ_ERROR_WRITE);
  }
  SyncFolder(ParentOf(OsPath(target)));
}

}  // namespace zaq_sqz

namespace zaq_adapter {

int SyncDirectory(const std::u16string& directory) { return SyncFolder(OsPath(directory)); }

int MoveFileReplacing(const std::u16string& from, const std::u16string& to) {
  const std::string source = OsPath(from), target = OsPath(to);
  if (::rename(source.c_str(), target.c_str()) == 0) return SyncFolder(ParentOf(target));
  if (errno != EXDEV) return errno;
  // Another file system: a whole copy beside the target first.
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat info {};
  std::string bytes;
  int result = ::fstat(in, &info) == 0 ? 0 : errno;
  char buffer[65536];
  while (result == 0) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = errno;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(in);
  if (result != 0) return result;
  const std::string copy = target + "~zaqcopy";
  bool opened = false;
  result = WriteNewFile(copy, bytes.data(), bytes.size(), info.st_mode & 07777, &opened);
  if (result == 0 && ::rename(copy.c_str(), target.c_str()) != 0) result = errno;
  if (result != 0) {
    ::unlink(copy.c_str());
    return result;
  }
  SyncFolder(ParentOf(target));
  ::unlink(source.c_str());
  return 0;
}

}  // namespace zaq_adapter
