/*
 * Implements the program's file operations with Linux system calls. Paths are converted from
 * UTF-16 with either separator to UTF-8 with slashes on their way to the kernel, and names read
 * back are converted the other way, with bytes that are not UTF-8 carried as escape units so that
 * they survive the round trip. The cause of a failed system call is left in errno, so cleanup that
 * could disturb it saves or sets errno afterwards. One process-wide hook can make writes,
 * truncations, syncs, renames and closes fail on demand.
 */
#include "foundation/platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "foundation/platform/clock.h"
#include "foundation/platform/utf.h"

namespace zaq::os {

namespace {

// Atomic because it may be set while other threads are doing file operations; null means that no
// faults are injected.
std::atomic<FileFaultHook> g_fault_hook{nullptr};

// 0 to go on; else errno is set and the operation fails.
int Fault(FileOp op, size_t* count = nullptr) {
  FileFaultHook hook = g_fault_hook.load();
  if (hook == nullptr) return 0;
  // Operations without a size still hand the hook a valid pointer. For writes the pointer is to
  // the real count, so a hook that changes it changes how much is written.
  size_t ignored = 0;
  int error = hook(op, count != nullptr ? count : &ignored);
  if (error != 0) errno = error;
  return error;
}

// Bytes 0x80 to 0xFF become the units 0xDC80 to 0xDCFF. These are low surrogates, which
// well-formed UTF-16 never holds alone, so they cannot be mistaken for real text.
constexpr char16_t kEscapedByteBase = 0xDC00;

}  // namespace

void SetFileFaultHook(FileFaultHook hook) { g_fault_hook = hook; }

std::string NativePath(std::u16string_view path) {
  std::string out;
  out.reserve(path.size());
  size_t i = 0;
  while (i < path.size()) {
    // Read before decoding, which moves i forward.
    const char16_t unit = path[i];
    bool valid = true;
    char32_t cp = ZAQDecodeNext(path.data(), path.size(), &i, &valid);
    // Undoes the escape of NameFromNative: a lone 0xDCE9 becomes the byte 0xE9 again.
    if (!valid && unit >= kEscapedByteBase + 0x80 && unit <= kEscapedByteBase + 0xFF) {
      out.push_back(static_cast<char>(unit - kEscapedByteBase));
      continue;
    }
    if (cp == '\\') cp = '/';
    char units[4];
    out.append(units, ZAQEncodeUtf8(cp, units));
  }
  return out;
}

std::u16string NameFromNative(std::string_view native) {
  std::u16string out;
  out.reserve(native.size());
  size_t i = 0;
  while (i < native.size()) {
    const size_t start = i;
    bool valid = true;
    char32_t cp = ZAQDecodeNext(native.data(), native.size(), &i, &valid);
    if (!valid) {
      // Each byte of the malformed stretch is escaped by itself, so NativePath can restore exactly
      // the same bytes.
      for (size_t k = start; k < i; ++k) {
        const auto byte = static_cast<unsigned char>(native[k]);
        out.push_back(static_cast<char16_t>(kEscapedByteBase + byte));
      }
      continue;
    }
    char16_t units[2];
    out.append(units, ZAQEncodeUtf16(cp, units));
  }
  return out;
}

// Null becomes the empty path, so functions without a null check of their own still give the
// kernel a valid string.
std::string NativePath(const char16_t* path) {
  return NativePath(std::u16string_view(path != nullptr ? path : u""));
}

namespace {
int OpenWithFlags(const char16_t* path, Access access, Creation creation, int extra);
}  // namespace

int OpenFile(const char16_t* path, Access access, Creation creation) {
  return OpenWithFlags(path, access, creation, 0);
}

// A symbolic link as the last component fails with ELOOP; links earlier in the path are still
// followed. With Access::kNone the link itself is opened, because that is what O_PATH together
// with O_NOFOLLOW does.
int OpenFileNoFollow(const char16_t* path, Access access, Creation creation) {
  return OpenWithFlags(path, access, creation, O_NOFOLLOW);
}

namespace {
int OpenWithFlags(const char16_t* path, Access access, Creation creation, int extra) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  int flags = O_CLOEXEC | extra;
  switch (access) {
    // O_PATH yields a descriptor that names the file and works with fstat, but reads and writes on
    // it fail.
    case Access::kNone: flags |= O_PATH; break;
    case Access::kRead: flags |= O_RDONLY; break;
    case Access::kWrite: flags |= O_WRONLY; break;
    case Access::kReadWrite: flags |= O_RDWR; break;
  }
  // Creation has no effect with kNone, since the kernel ignores the creation flags beside O_PATH.
  if (access != Access::kNone) {
    switch (creation) {
      case Creation::kOpenExisting: break;
      case Creation::kOpenAlways: flags |= O_CREAT; break;
      case Creation::kTruncateExisting: flags |= O_TRUNC; break;
      case Creation::kCreateAlways: flags |= O_CREAT | O_TRUNC; break;
      // O_EXCL makes the existence check and the creation one step; a taken name fails with
      // EEXIST.
      case Creation::kCreateNew: flags |= O_CREAT | O_EXCL; break;
    }
  }
  std::string native = NativePath(path);
  int fd;
  do {
    fd = ::open(native.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    struct stat st {};
    // Directories open fine on Linux but are no files to read or write.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      // Set after the close, which could overwrite it.
      errno = EISDIR;
      return -1;
    }
  }
  return fd;
}
}  // namespace

// Because the file must be new, the mode 0600 holds from its first moment; an existing file fails
// with EEXIST and is not reused with its old mode.
int CreateOwnerOnlyFile(const char16_t* path) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  std::string native = NativePath(path);
  int fd;
  do {
    fd = ::open(native.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int CloseFile(int fd) {
  // Not retried on EINTR: Linux has released the descriptor by then, and a second close could hit
  // one that another thread has just received.
  int r = ::close(fd);
  // The hook runs after the real close, so an injected failure does not leak the descriptor.
  if (r == 0 && Fault(FileOp::kClose) != 0) return -1;
  return r;
}

// May return fewer bytes than asked, and 0 at the end of the file, so a caller that needs them all
// must loop.
int64_t ReadSome(int fd, void* buffer, size_t count) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

int64_t WriteSome(int fd, const void* buffer, size_t count) {
  if (Fault(FileOp::kWrite, &count) != 0) return -1;
  ssize_t n;
  do {
    n = ::write(fd, buffer, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

int64_t ReadAt(int fd, uint64_t offset, void* buffer, size_t count) {
  // off_t is signed, so a larger offset would turn negative in the cast.
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  ssize_t n;
  do {
    n = ::pread(fd, buffer, count, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n;
}

int64_t WriteAt(int fd, uint64_t offset, const void* buffer, size_t count) {
  if (Fault(FileOp::kWrite, &count) != 0) return -1;
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  ssize_t n;
  do {
    // Leaves the descriptor's own file position alone, unlike WriteSome.
    n = ::pwrite(fd, buffer, count, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n;
}

int64_t SeekFile(int fd, int64_t offset, int whence) {
  int w;
  // Spelled out so that other values fail here; Linux gives some of them meanings of their own,
  // such as SEEK_DATA.
  switch (whence) {
    case 0: w = SEEK_SET; break;
    case 1: w = SEEK_CUR; break;
    case 2: w = SEEK_END; break;
    default: errno = EINVAL; return -1;
  }
  return ::lseek(fd, static_cast<off_t>(offset), w);
}

// A size above the present one extends the file with zero bytes.
int TruncateFile(int fd, uint64_t size) {
  if (size > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  if (Fault(FileOp::kTruncate) != 0) return -1;
  int r;
  do {
    r = ::ftruncate(fd, static_cast<off_t>(size));
  } while (r < 0 && errno == EINTR);
  return r;
}

int SyncFile(int fd) {
  if (Fault(FileOp::kSync) != 0) return -1;
  return ::fsync(fd);
}

int64_t FileSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  return st.st_size;
}

// Offset and length 0 cover the whole file. The result is ignored because this is only a hint.
void AdviseAccess(int fd, AccessHint hint) {
  ::posix_fadvise(fd, 0, 0,
                  hint == AccessHint::kRandom ? POSIX_FADV_RANDOM : POSIX_FADV_SEQUENTIAL);
}

namespace {

// Open-file-description locks belong to the open file, not to the process: two separate opens in
// one process exclude each other, and closing one of them does not drop the other's lock. The lock
// is advisory, so it binds only those who ask for it.
int SetFirstByteLock(int fd, short type, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;  // required for open-file-description locks
  int r;
  do {
    r = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  } while (r < 0 && errno == EINTR && wait);
  // A held lock may be reported under either code; LockFirstByteWithin tests for EAGAIN alone.
  if (r < 0 && errno == EACCES) errno = EAGAIN;
  return r;
}

}  // namespace

// An exclusive lock needs a descriptor open for writing, a shared one a descriptor open for
// reading.
int LockFirstByte(int fd, bool exclusive) {
  return SetFirstByteLock(fd, exclusive ? F_WRLCK : F_RDLCK, true);
}

int TryLockFirstByte(int fd, bool exclusive) {
  return SetFirstByteLock(fd, exclusive ? F_WRLCK : F_RDLCK, false);
}

int LockFirstByteWithin(int fd, bool exclusive, uint32_t wait_ms) {
  const short type = exclusive ? F_WRLCK : F_RDLCK;
  const uint64_t deadline = ZAQGetTickCount64() + wait_ms;
  // The kernel's wait has no time limit: poll, backing off up to 20 ms between tries.
  uint32_t pause_ms = 1;
  for (;;) {
    // Tried before the clock is checked, so a wait of 0 still makes one attempt.
    if (SetFirstByteLock(fd, type, false) == 0) return 0;
    if (errno != EAGAIN) return -1;
    const uint64_t now = ZAQGetTickCount64();
    if (now >= deadline) {
      errno = ETIMEDOUT;
      return -1;
    }
    const uint64_t left = deadline - now;
    // The sleep is cut to the time left, so the last attempt comes at about the deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms < left ? pause_ms : left));
    if (pause_ms < 20) pause_ms *= 2;
  }
}

int UnlockFirstByte(int fd) { return SetFirstByteLock(fd, F_UNLCK, false); }

// Device and inode together identify a file, so this tells whether the path still leads to the
// open file or has since been given to another.
bool SameFile(int fd, const char16_t* path) {
  struct stat open_file {};
  struct stat named {};
  if (path == nullptr || ::fstat(fd, &open_file) != 0 ||
      ::stat(NativePath(path).c_str(), &named) != 0) {
    return false;
  }
  return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

bool IsReadOnly(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) == O_RDONLY;
}

int OpenTrustedFile(const char16_t* path) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
  int fd = ::open(NativePath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  // Checked on the descriptor, not the path, so the file examined is the one returned. It must be
  // a regular file of the effective user or root that group and others cannot write: mode 0644
  // passes, 0664 does not.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & 022) == 0) {
    return fd;
  }
  ::close(fd);
  errno = EPERM;
  return -1;
}

int RemoveUnusedFile(const char16_t* path) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  std::string native = NativePath(path);
  // Opened for writing although nothing is written, because the exclusive lock requires it.
  int fd = ::open(native.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  // Stays -1 unless every test passes. The lock is only tried, so a file locked elsewhere is left
  // alone, and the name is compared last because it may have been given to another file between
  // the open and the lock.
  int r = -1;
  // The lock is held while the name goes, so a writer that still has it open keeps it.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      SetFirstByteLock(fd, F_WRLCK, false) == 0 && SameFile(fd, path)) {
    r = ::unlink(native.c_str());
  }
  int saved = errno;
  ::close(fd);
  errno = saved;
  return r;
}

bool PathExists(const char16_t* path) {
  if (path == nullptr) return false;
  struct stat st {};
  // stat follows links, so a link whose target is gone counts as missing.
  return ::stat(NativePath(path).c_str(), &st) == 0;
}

bool IsDirectory(const char16_t* path, bool* exists) {
  struct stat st {};
  // Any failure of stat reports the path as not existing, a denied permission included.
  bool ok = path != nullptr && ::stat(NativePath(path).c_str(), &st) == 0;
  if (exists != nullptr) *exists = ok;
  return ok && S_ISDIR(st.st_mode);
}

EntryKind GetEntryKind(const char16_t* path) {
  if (path == nullptr) return EntryKind::kMissing;
  std::string native = NativePath(path);
  struct stat st {};
  // lstat looks at the entry itself, so links to directories can be told apart from real
  // directories. A link to a file, or to nothing, ends up as kFile.
  if (::lstat(native.c_str(), &st) != 0) return EntryKind::kMissing;
  if (S_ISDIR(st.st_mode)) return EntryKind::kDirectory;
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    if (::stat(native.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
      return EntryKind::kLinkToDirectory;
    }
  }
  return EntryKind::kFile;
}

int FileMode(const char16_t* path) {
  struct stat st {};
  if (path == nullptr || ::stat(NativePath(path).c_str(), &st) != 0) return -1;
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644 becomes
  // 0644.
  return static_cast<int>(st.st_mode & 07777);
}

// Unlike the mode given at creation, this one is not narrowed by the umask.
int SetFileMode(int fd, int mode) { return ::fchmod(fd, static_cast<mode_t>(mode)); }

int RemoveFile(const char16_t* path) { return ::unlink(NativePath(path).c_str()); }

int RenameFile(const char16_t* from, const char16_t* to) {
  if (Fault(FileOp::kRename) != 0) return -1;
  // An existing target is replaced in one step; both names must be on the same file system.
  return ::rename(NativePath(from).c_str(), NativePath(to).c_str());
}

// Unlike RenameFile this cannot replace anything: an existing target fails with EEXIST. On success
// both names lead to the same file.
int LinkNewName(const char16_t* from, const char16_t* to) {
  if (from == nullptr || to == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return ::link(NativePath(from).c_str(), NativePath(to).c_str());
}

bool IsPlainFile(const char16_t* path) {
  if (path == nullptr) return false;
  struct stat st {};
  return ::lstat(NativePath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Syncing a file does not ensure that its directory entry reaches the disk, so a creation or
// rename is durable only after this.
int SyncParentDirectory(const char16_t* path) {
  std::string native = NativePath(path);
  size_t slash = native.find_last_of('/');
  // a/b/c gives a/b, /c gives the root, and a bare c gives the current directory.
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : native.substr(0, slash));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int r = ::fsync(fd);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return r;
}

int CreateUniqueFile(const char16_t* prefix, std::u16string* name) {
  if (prefix == nullptr || name == nullptr) {
    errno = EFAULT;
    return -1;
  }
  static constexpr char16_t kLetters[] =
      u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device source;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::u16string candidate(prefix);
    // 62 is the number of characters in kLetters and must change with it.
    for (int i = 0; i < 6; ++i) candidate.push_back(kLetters[source() % 62]);
    int fd = ::open(NativePath(candidate).c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      *name = std::move(candidate);
      return fd;
    }
    // Only a taken name is worth another try; any other error would come back with every
    // candidate.
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// The pages start out zeroed. A size of 0 fails and gives null.
void* MapAnonymous(size_t size) {
  void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return view == MAP_FAILED ? nullptr : view;
}

// Writes to a shared mapping reach the file. The file must already be long enough, because
// touching a page wholly past its end raises SIGBUS. The mapping outlives the closing of fd.
void* MapFile(int fd, size_t size, bool writable) {
  void* view = ::mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED,
                      fd, 0);
  return view == MAP_FAILED ? nullptr : view;
}

int ProtectReadOnly(void* view, size_t size) { return ::mprotect(view, size, PROT_READ); }

int Unmap(void* view, size_t size) { return ::munmap(view, size); }

std::u16string AbsolutePath(const char16_t* path) {
  std::string native = NativePath(path);
  if (native.empty()) return {};
  // Only the working directory is put in front; dot components and links stay unresolved. An empty
  // result means an empty path or an unreadable working directory.
  if (native[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof(cwd)) == nullptr) return {};
    std::string base(cwd);
    // The root already ends with a slash, so a under it becomes /a and not //a.
    if (base.empty() || base.back() != '/') base.push_back('/');
    native = base + native;
  }
  return NameFromNative(native);
}

int ListDirectory(const char16_t* path, std::vector<std::u16string>* names) {
  DIR* dir = ::opendir(NativePath(path).c_str());
  if (dir == nullptr) return -1;
  // Cleared only once the directory is open, so a failed open leaves the caller's list as it was.
  names->clear();
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    names->push_back(NameFromNative(entry->d_name));
    // readdir returns null both at the end and on failure, and only errno tells them apart, so
    // whatever the conversion or the push left there is wiped before the next call.
    errno = 0;
  }
  int saved = errno;
  ::closedir(dir);
  errno = saved;
  return saved == 0 ? 0 : -1;
}

// Makes the last component only, and an existing one fails with EEXIST. The umask narrows the
// mode.
int MakeDirectory(const char16_t* path) { return ::mkdir(NativePath(path).c_str(), 0777); }

}  // namespace zaq::os
