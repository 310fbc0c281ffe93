// Files, directories and memory images over POSIX, for the file objects and the directory
// helpers. Paths are wide (UTF-16) and may use '\' or '/'; they become UTF-8 with '/' here.
// Functions that can fail return -1 (or false) with errno set, like the calls they wrap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zaq::os {

// The UTF-8 form of a wide path with every backslash turned into a slash. A byte of a
// native name that is no UTF-8 comes back from NameFromNative as the lone surrogate
// U+DC00 + byte and goes out here as that byte again, so every name on disk can be reached.
std::string NativePath(const char16_t* path);
std::string NativePath(std::u16string_view path);
std::u16string NameFromNative(std::string_view native);

// Access of an opened file.
enum class Access { kNone, kRead, kWrite, kReadWrite };

enum class Creation {
  kOpenExisting,      // the file must exist
  kOpenAlways,        // created when missing
  kTruncateExisting,  // must exist; cut to 0
  kCreateAlways,      // created or cut to 0
  kCreateNew,         // must not exist yet
};

// A descriptor (close-on-exec) or -1. New files get mode 0666 less the umask.
int OpenFile(const char16_t* path, Access access, Creation creation);
// The same, failing (ELOOP) when the last component is a symbolic link.
int OpenFileNoFollow(const char16_t* path, Access access, Creation creation);
// Creates a file that must not exist yet, owner-only (0600), open for reading and writing; -1
// with EEXIST when it exists.
int CreateOwnerOnlyFile(const char16_t* path);
int CloseFile(int fd);

// One call each; the counts the kernel gives back, or -1.
int64_t ReadSome(int fd, void* buffer, size_t count);
int64_t WriteSome(int fd, const void* buffer, size_t count);
int64_t ReadAt(int fd, uint64_t offset, void* buffer, size_t count);
int64_t WriteAt(int fd, uint64_t offset, const void* buffer, size_t count);

// whence: 0 start, 1 current, 2 end. The new position or -1.
int64_t SeekFile(int fd, int64_t offset, int whence);
int TruncateFile(int fd, uint64_t size);
int SyncFile(int fd);
// Size of an open file, or -1.
int64_t FileSize(int fd);

enum class AccessHint { kRandom, kSequential };
void AdviseAccess(int fd, AccessHint hint);

// Byte-range lock on the first byte, held by the open file description: two descriptors of
// one process exclude each other like two processes do.
int LockFirstByte(int fd, bool exclusive);  // waits until granted
// Waits at most wait_ms; -1 with ETIMEDOUT when the time ran out.
int LockFirstByteWithin(int fd, bool exclusive, uint32_t wait_ms);
// 0 when granted, -1 with EAGAIN when another description holds a conflicting lock.
int TryLockFirstByte(int fd, bool exclusive);
int UnlockFirstByte(int fd);

// The path names the file open as fd (same device and inode).
bool SameFile(int fd, const char16_t* path);
// Access mode of an open descriptor is read-only.
bool IsReadOnly(int fd);
// Opens for reading a file that may set what a program trusts: the path itself (no link) is a
// regular file of this user or root that neither group nor others may write. Never waits
// (a FIFO is refused). A descriptor, or -1.
int OpenTrustedFile(const char16_t* path);

bool PathExists(const char16_t* path);
bool IsDirectory(const char16_t* path, bool* exists);
enum class EntryKind { kMissing, kFile, kDirectory, kLinkToDirectory };
// What a path names, without following a symbolic link to a directory.
EntryKind GetEntryKind(const char16_t* path);
// Permission bits of an existing file, or -1.
int FileMode(const char16_t* path);
int SetFileMode(int fd, int mode);
int RemoveFile(const char16_t* path);
// Replaces `to` atomically.
int RenameFile(const char16_t* from, const char16_t* to);
// Makes a rename or creation in the directory of `path` durable.
int SyncParentDirectory(const char16_t* path);
// Gives the file `from` the further name `to`, which must not exist yet (-1 with EEXIST);
// nothing is ever replaced.
int LinkNewName(const char16_t* from, const char16_t* to);
// The path itself (not a link's target) is a regular file.
bool IsPlainFile(const char16_t* path);

// Creates a new file named prefix + 6 unpredictable characters, exclusively, owner-only, open
// for reading and writing. The descriptor, or -1; *name receives the full wide name.
int CreateUniqueFile(const char16_t* prefix, std::u16string* name);

// Removes a left-over file: only a regular file (no link) owned by this user that no one holds
// a lock on. 0 when removed, else -1.
int RemoveUnusedFile(const char16_t* path);

// Test seam: called before each of these operations; a nonzero result makes the operation
// fail with that errno. Before a write, *count may be lowered to cut it short.
enum class FileOp { kWrite, kSync, kClose, kRename, kTruncate };
using FileFaultHook = int (*)(FileOp op, size_t* count);
void SetFileFaultHook(FileFaultHook hook);

// Private read-write anonymous memory; null on failure.
void* MapAnonymous(size_t size);
// The whole open file, shared with the file; null on failure.
void* MapFile(int fd, size_t size, bool writable);
int ProtectReadOnly(void* view, size_t size);
int Unmap(void* view, size_t size);

// Absolute form of a path (no symlinks resolved), wide; empty on failure.
std::u16string AbsolutePath(const char16_t* path);

// The names in a directory, "." and ".." included, in the order the system gives.
int ListDirectory(const char16_t* path, std::vector<std::u16string>* names);
// 0, or -1 with errno (EEXIST, ENOENT, ...).
int MakeDirectory(const char16_t* path);

}  // namespace zaq::os
