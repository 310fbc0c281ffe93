// The named objects of zaq/named_objects.h over POSIX: the per-user folder, shared-memory
// regions, named mutexes on open-file-description locks, and the command channel. Everything
// is opened without following links and refused unless it belongs to the caller's user with
// no group or other bits, since another user could otherwise feed forged bases. Calls that
// fail return -1 (or false) with errno set: EINVAL for a bad name, EPERM for an object of the
// wrong owner or mode, ENOENT for a missing one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zaq::os {

// The folder for a setting value; null or empty gives /dev/shm/zaq-<euid>.
std::string NamedObjectFolder(const char* setting);

// Letters, digits and "._-" only, not empty, not "." or "..", at most kMaxNameLength.
bool IsValidObjectName(std::string_view name);

// A descriptor of the folder, made (0700) when missing and create is set, or -1.
int OpenNamedObjectFolder(const std::string& folder, bool create);

// The file names of the folder, sorted.
int ListNamedObjects(const std::string& folder, std::vector<std::string>* names);

// Removes one object file (name with its suffix); the mappings of it stay valid.
int RemoveNamedObject(const std::string& folder, std::string_view file_name);

// A mapped region: the 8-byte size header at base, the payload after it, and the object's
// descriptor, kept for reading and writing past the mapping. A mapping opened for reading
// only has neither a writable descriptor nor writable pages.
struct SharedMapping {
  uint8_t* base = nullptr;
  size_t length = 0;
  int fd = -1;
  bool writable = false;
};

// Makes or opens <name>.shm (0600), grows it to hold the payload (never shrinks it), maps the
// header and payload shared and writes the size header.
int CreateSharedObject(const std::string& folder, std::string_view name, uint64_t payload,
                       SharedMapping* out);
// Copy bytes to or from payload offset `offset`; EINVAL past the payload. They go through the
// descriptor, which maps no page here: writing fills the page cache without a fault and a
// cleared page for each, and a reader that looks at a few headers of a large region does not
// have the kernel map the pages around each. The mapping sees the same bytes.
// Writing to a mapping opened for reading only fails with EBADF.
int WriteSharedObject(const SharedMapping& mapping, uint64_t offset, const void* data,
                      size_t length);
int ReadSharedObject(const SharedMapping& mapping, uint64_t offset, void* out, size_t length);
// Maps an existing <name>.shm by its size header; EBADMSG when the file is shorter than the
// header says or has no header. Readers open it with writable false: the object is then
// opened and mapped for reading only, so that a stray store faults instead of changing what
// every other process reads.
int OpenSharedObject(const std::string& folder, std::string_view name, SharedMapping* out,
                     bool writable = true);
// Unmaps and closes the descriptor.
void UnmapSharedObject(SharedMapping* mapping);

// Named mutexes, <name>.lock. Create holds a shared lock on byte 1 for the descriptor's life;
// Open succeeds only while some creator still holds it, so a dead creator reads as absent.
int CreateNamedMutex(const std::string& folder, std::string_view name);
int OpenNamedMutex(const std::string& folder, std::string_view name);
constexpr int kMutexTaken = 0;
constexpr int kMutexAbandoned = 1;  // taken; the previous holder died holding it
constexpr int kMutexTimeout = 2;
// An exclusive lock on byte 0; 0xFFFFFFFF waits without limit.
int LockNamedMutex(int fd, uint32_t timeout_ms);
int UnlockNamedMutex(int fd);
void CloseNamedMutex(int fd);

// The command channel: a Unix datagram socket in the folder, owner-only.
struct SenderCredentials {
  int32_t pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
};
// The receiving end, bound to <folder>/command.sock with the kernel's sender credentials on.
int BindCommandSocket(const std::string& folder);
// A sending end, or -1.
int OpenCommandSender();
// One datagram; never waits. The bytes sent or -1.
int64_t SendCommandDatagram(int fd, const std::string& folder, const void* data, size_t size);
// One waiting datagram (-1 with EAGAIN when none), cut to capacity, its sender in *who.
int64_t ReceiveCommandDatagram(int fd, void* buffer, size_t capacity, SenderCredentials* who);

}  // namespace zaq::os
