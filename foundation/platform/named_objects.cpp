#include "foundation/platform/named_objects.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "foundation/codec/byte_order.h"
#include "zaq/named_objects.h"

namespace zaq::os {

namespace {

// The object belongs to us and nobody else may touch it.
bool OwnedPrivately(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

int CloseKeepingErrno(int fd) {
  int saved = errno;
  ::close(fd);
  errno = saved;
  return -1;
}

std::string FileName(std::string_view name, const char* suffix) {
  std::string file(name);
  file += suffix;
  return file;
}

// Opens <folder>/<file> with flags, checked as an object of ours; -1 otherwise.
int OpenObjectFile(const std::string& folder, std::string_view name, const char* suffix,
                   int flags) {
  if (!IsValidObjectName(name)) {
    errno = EINVAL;
    return -1;
  }
  int dir = OpenNamedObjectFolder(folder, (flags & O_CREAT) != 0);
  if (dir < 0) return -1;
  std::string file = FileName(name, suffix);
  int fd = ::openat(dir, file.c_str(), flags | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(zaq::named::kObjectMode));
  CloseKeepingErrno(dir);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return CloseKeepingErrno(fd);
  if (!S_ISREG(st.st_mode) || !OwnedPrivately(st)) {
    errno = EPERM;
    return CloseKeepingErrno(fd);
  }
  return fd;
}

int SetRangeLock(int fd, short type, off_t start, bool wait) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = 1;
  int rc;
  do {
    rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

int64_t NowMs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool CommandSocketPath(const std::string& folder, struct sockaddr_un* address) {
  std::string path = folder + "/" + zaq::named::kCommandSocketName;
  if (path.size() >= sizeof(address->sun_path)) return false;
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

std::string NamedObjectFolder(const char* setting) {
  if (setting != nullptr && setting[0] != '\0') return setting;
  return std::string(zaq::named::kDefaultFolderPrefix) + std::to_string(::geteuid());
}

bool IsValidObjectName(std::string_view name) {
  if (name.empty() || name.size() > zaq::named::kMaxNameLength || name == "." || name == "..") {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr(zaq::named::kNameExtraCharacters, c) != nullptr;
  });
}

int OpenNamedObjectFolder(const std::string& folder, bool create) {
  if (folder.empty()) {
    errno = EINVAL;
    return -1;
  }
  if (create && ::mkdir(folder.c_str(), static_cast<mode_t>(zaq::named::kFolderMode)) != 0 &&
      errno != EEXIST) {
    return -1;
  }
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return CloseKeepingErrno(fd);
  if (!S_ISDIR(st.st_mode) || !OwnedPrivately(st)) {
    errno = EPERM;
    return CloseKeepingErrno(fd);
  }
  return fd;
}

int ListNamedObjects(const std::string& folder, std::vector<std::string>* names) {
  if (names == nullptr) {
    errno = EINVAL;
    return -1;
  }
  names->clear();
  int fd = OpenNamedObjectFolder(folder, false);
  if (fd < 0) return -1;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) return CloseKeepingErrno(fd);
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names->emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names->begin(), names->end());
  return 0;
}

int RemoveNamedObject(const std::string& folder, std::string_view file_name) {
  if (file_name.empty() || file_name.find('/') != std::string_view::npos || file_name == "." ||
      file_name == "..") {
    errno = EINVAL;
    return -1;
  }
  int dir = OpenNamedObjectFolder(folder, false);
  if (dir < 0) return -1;
  int rc = ::unlinkat(dir, std::string(file_name).c_str(), 0);
  int saved = errno;
  ::close(dir);
  errno = saved;
  return rc;
}

int CreateSharedObject(const std::string& folder, std::string_view name, uint64_t payload,
                       SharedMapping* out) {
  if (out == nullptr ||
      payload > std::numeric_limits<size_t>::max() - zaq::named::kRegionHeaderSize ||
      payload > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - 8) {
    errno = EINVAL;
    return -1;
  }
  int fd = OpenObjectFile(folder, name, zaq::named::kRegionSuffix, O_RDWR | O_CREAT);
  if (fd < 0) return -1;
  const size_t length = static_cast<size_t>(payload) + zaq::named::kRegionHeaderSize;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return CloseKeepingErrno(fd);
  if (static_cast<uint64_t>(st.st_size) < length &&
      ::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    return CloseKeepingErrno(fd);
  }
  void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return CloseKeepingErrno(fd);
  out->base = static_cast<uint8_t*>(base);
  out->length = length;
  out->fd = fd;
  out->writable = true;
  zaq::WriteLE64(out->base, payload);
  return 0;
}

namespace {

bool InPayload(const SharedMapping& mapping, uint64_t offset, size_t length) {
  constexpr size_t kHeader = zaq::named::kRegionHeaderSize;
  if (mapping.base == nullptr || mapping.length < kHeader ||
      offset > mapping.length - kHeader || length > mapping.length - kHeader - offset) {
    errno = EINVAL;
    return false;
  }
  return true;
}

// pread or pwrite of all `length` bytes at payload offset `offset`.
template <typename Bytes, typename Call>
int Transfer(int fd, Bytes* bytes, size_t length, uint64_t offset, Call call) {
  off_t at = static_cast<off_t>(zaq::named::kRegionHeaderSize + offset);
  while (length != 0) {
    const ssize_t done = call(fd, bytes, length, at);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      // The file was cut below its header's size by someone else.
      if (done == 0) errno = EIO;
      return -1;
    }
    bytes += done;
    at += done;
    length -= static_cast<size_t>(done);
  }
  return 0;
}

}  // namespace

int WriteSharedObject(const SharedMapping& mapping, uint64_t offset, const void* data,
                      size_t length) {
  if (!InPayload(mapping, offset, length)) return -1;
  if (!mapping.writable) {
    errno = EBADF;
    return -1;
  }
  if (length == 0) return 0;
  if (mapping.fd < 0) {
    std::memcpy(mapping.base + zaq::named::kRegionHeaderSize + offset, data, length);
    return 0;
  }
  return Transfer(mapping.fd, static_cast<const uint8_t*>(data), length, offset,
                  [](int fd, const uint8_t* b, size_t n, off_t at) { return ::pwrite(fd, b, n, at); });
}

int ReadSharedObject(const SharedMapping& mapping, uint64_t offset, void* out, size_t length) {
  if (!InPayload(mapping, offset, length)) return -1;
  if (length == 0) return 0;
  if (mapping.fd < 0) {
    std::memcpy(out, mapping.base + zaq::named::kRegionHeaderSize + offset, length);
    return 0;
  }
  return Transfer(mapping.fd, static_cast<uint8_t*>(out), length, offset,
                  [](int fd, uint8_t* b, size_t n, off_t at) { return ::pread(fd, b, n, at); });
}

int OpenSharedObject(const std::string& folder, std::string_view name, SharedMapping* out,
                     bool writable) {
  if (out == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int fd = OpenObjectFile(folder, name, zaq::named::kRegionSuffix, writable ? O_RDWR : O_RDONLY);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return CloseKeepingErrno(fd);
  uint8_t header[zaq::named::kRegionHeaderSize];
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  if (file_size < sizeof(header) ||
      ::pread(fd, header, sizeof(header), 0) != static_cast<ssize_t>(sizeof(header))) {
    errno = EBADMSG;
    return CloseKeepingErrno(fd);
  }
  const uint64_t payload = zaq::ReadLE64(header);
  if (payload > file_size - sizeof(header)) {
    errno = EBADMSG;
    return CloseKeepingErrno(fd);
  }
  const size_t length = static_cast<size_t>(payload) + sizeof(header);
  void* base =
      ::mmap(nullptr, length, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return CloseKeepingErrno(fd);
  out->base = static_cast<uint8_t*>(base);
  out->length = length;
  out->fd = fd;
  out->writable = writable;
  return 0;
}

void UnmapSharedObject(SharedMapping* mapping) {
  if (mapping == nullptr) return;
  if (mapping->fd >= 0) ::close(mapping->fd);
  mapping->fd = -1;
  mapping->writable = false;
  if (mapping->base == nullptr) return;
  ::munmap(mapping->base, mapping->length);
  mapping->base = nullptr;
  mapping->length = 0;
}

int CreateNamedMutex(const std::string& folder, std::string_view name) {
  int fd = OpenObjectFile(folder, name, zaq::named::kMutexSuffix, O_RDWR | O_CREAT);
  if (fd < 0) return -1;
  if (SetRangeLock(fd, F_RDLCK, 1, true) != 0) return CloseKeepingErrno(fd);
  return fd;
}

int OpenNamedMutex(const std::string& folder, std::string_view name) {
  int fd = OpenObjectFile(folder, name, zaq::named::kMutexSuffix, O_RDWR);
  if (fd < 0) return -1;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 1;
  probe.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return CloseKeepingErrno(fd);
  if (probe.l_type == F_UNLCK) {
    // The file outlived its creator.
    errno = ENOENT;
    return CloseKeepingErrno(fd);
  }
  return fd;
}

int LockNamedMutex(int fd, uint32_t timeout_ms) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  if (timeout_ms == 0xFFFFFFFFu) {
    if (SetRangeLock(fd, F_WRLCK, 0, true) != 0) return -1;
  } else {
    const int64_t deadline = NowMs() + timeout_ms;
    while (SetRangeLock(fd, F_WRLCK, 0, false) != 0) {
      if (errno != EAGAIN && errno != EACCES) return -1;
      if (NowMs() >= deadline) return kMutexTimeout;
      struct timespec pause {0, 1000000};
      ::nanosleep(&pause, nullptr);
    }
  }
  // Byte 0 of the file is 1 while a holder has the lock: finding it set means the holder
  // died without unlocking.
  uint8_t held = 0;
  const bool abandoned = ::pread(fd, &held, 1, 0) == 1 && held != 0;
  const uint8_t mark = 1;
  if (::pwrite(fd, &mark, 1, 0) != 1) {
    int saved = errno;
    SetRangeLock(fd, F_UNLCK, 0, false);
    errno = saved;
    return -1;
  }
  return abandoned ? kMutexAbandoned : kMutexTaken;
}

int UnlockNamedMutex(int fd) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  const uint8_t mark = 0;
  if (::pwrite(fd, &mark, 1, 0) != 1) return -1;
  return SetRangeLock(fd, F_UNLCK, 0, false);
}

void CloseNamedMutex(int fd) {
  if (fd >= 0) ::close(fd);
}

int BindCommandSocket(const std::string& folder) {
  int dir = OpenNamedObjectFolder(folder, true);
  if (dir < 0) return -1;
  struct sockaddr_un address {};
  if (!CommandSocketPath(folder, &address)) {
    ::close(dir);
    errno = ENAMETOOLONG;
    return -1;
  }
  // A socket file left by a dead receiver is ours to replace; anything else is refused.
  struct stat st {};
  if (::fstatat(dir, zaq::named::kCommandSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
      ::close(dir);
      errno = EPERM;
      return -1;
    }
    ::unlinkat(dir, zaq::named::kCommandSocketName, 0);
  }
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return CloseKeepingErrno(dir);
  int on = 1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::fchmodat(dir, zaq::named::kCommandSocketName,
                 static_cast<mode_t>(zaq::named::kObjectMode), 0) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
    CloseKeepingErrno(dir);
    return CloseKeepingErrno(fd);
  }
  ::close(dir);
  return fd;
}

int OpenCommandSender() { return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

int64_t SendCommandDatagram(int fd, const std::string& folder, const void* data, size_t size) {
  struct sockaddr_un address {};
  if (!CommandSocketPath(folder, &address)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // The folder must be ours: a receiver planted by another user gets nothing.
  int dir = OpenNamedObjectFolder(folder, false);
  if (dir < 0) return -1;
  ::close(dir);
  ssize_t sent;
  do {
    sent = ::sendto(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (sent < 0 && errno == EINTR);
  return sent;
}

int64_t ReceiveCommandDatagram(int fd, void* buffer, size_t capacity, SenderCredentials* who) {
  struct iovec part {buffer, capacity};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))];
  struct msghdr message {};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  ssize_t got;
  do {
    got = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return -1;
  if (who != nullptr) {
    *who = SenderCredentials{};
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
         c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
          c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
        struct ucred credentials {};
        std::memcpy(&credentials, CMSG_DATA(c), sizeof(credentials));
        who->pid = credentials.pid;
        who->uid = credentials.uid;
        who->gid = credentials.gid;
      }
    }
  }
  return got;
}

}  // namespace zaq::os
