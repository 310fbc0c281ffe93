#include "plugins/kwy/kwy2_map.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/platform/fs.h"
#include "plugins/kwy/kwy_map.h"

namespace kwy {

int32_t CheckMap2(const Kwy2Map& map) {
  if (map.magic != kMap2Magic) return -4;
  if (map.layout != kMap2Layout) return -5;
  if (map.server_count > static_cast<uint32_t>(kMap2Servers) ||
      map.current >= static_cast<int32_t>(map.server_count) || map.current < -1) {
    return -1;
  }
  return 0;
}

void ClearServerCounters(Kwy2ServerRecord* record) {
  record->sent = 0;
  record->replies = 0;
  record->retransmissions = 0;
  record->reserved3 = 0;
  record->no_replies = 0;
}

bool Map2View::Fail(int32_t status, const char* cause) {
  std::snprintf(state_->map_error, sizeof state_->map_error, "%s", cause);
  std::snprintf(state_->error, sizeof state_->error,
                "cannot map configuration file, status=%d, cause -- %s", status, cause);
  Close();
  return false;
}

bool Map2View::Open() {
  using namespace zaq::os;
  state_->map_view = nullptr;
  state_->map_pages = 0;
  state_->map_fd = -1;
  state_->file_mapping = nullptr;
  state_->map_error[0] = '\0';
  char cause[128];
  // The caller's path must end within its field.
  size_t length = 0;
  while (length < std::size(state_->map_path) && state_->map_path[length] != u'\0') ++length;
  const std::u16string path(state_->map_path, length);
  int fd = -1;
  if (length > 0 && length < std::size(state_->map_path)) {
    fd = OpenFile(path.c_str(), Access::kReadWrite, Creation::kOpenExisting);
  } else {
    errno = length == 0 ? ENOENT : ENAMETOOLONG;
  }
  if (fd < 0) {
    std::snprintf(cause, sizeof cause, "open failed: %d(%s)", errno, std::strerror(errno));
    return Fail(-2, cause);
  }
  state_->map_fd = fd;
  if (!Lock(false)) {
    std::snprintf(cause, sizeof cause, "open failed: %d(%s)", errno, std::strerror(errno));
    return Fail(-2, cause);
  }
  const int64_t size = FileSize(fd);
  if (size < 0) {
    char inner[72];
    std::snprintf(inner, sizeof inner, "fstat failed: %d(%s)", errno, std::strerror(errno));
    std::snprintf(cause, sizeof cause, "check_mapfile_size failed: %d, cause: %s", -2, inner);
    return Fail(-2, cause);
  }
  if (!Map2SizeIsValid(size)) {
    char inner[72];
    std::snprintf(inner, sizeof inner, "size validation failed: %lld,%u",
                  static_cast<long long>(size), kMap2MinSize);
    std::snprintf(cause, sizeof cause, "check_mapfile_size failed: %d, cause: %s", -3, inner);
    return Fail(-3, cause);
  }
  void* view = MapFile(fd, static_cast<size_t>(size), true);
  if (view == nullptr) return Fail(-1, "");
  state_->map_view = view;
  state_->map_pages = static_cast<int32_t>(size / kMap2PageSize);
  if (const int32_t status = CheckMap2(*map()); status != 0) return Fail(status, "");
  Unlock();
  return true;
}

void Map2View::Close() {
  if (state_->map_view != nullptr) {
    zaq::os::Unmap(state_->map_view, static_cast<size_t>(state_->map_pages) * kMap2PageSize);
  }
  state_->map_view = nullptr;
  state_->map_pages = 0;
  state_->file_mapping = nullptr;
  // Closing the descriptor drops its locks.
  if (state_->map_fd >= 0) zaq::os::CloseFile(state_->map_fd);
  state_->map_fd = -1;
}

bool Map2View::Lock(bool exclusive) { return DescriptorLock{state_->map_fd}.Lock(exclusive); }

void Map2View::Unlock() { DescriptorLock{state_->map_fd}.Unlock(); }

}  // namespace kwy
