#include "adapter/quarantine/rw_lock.h"

#include <cerrno>
#include <new>

#include "foundation/obx/internal_error.h"

// A broken contract is reported once per place; the operation goes on.
#define ZAQ_CONTRACT(condition)     \
  do {                              \
    if (!(condition)) OBX_INTERNAL_ERROR(); \
  } while (false)

namespace zaq_adapter {
namespace {

constexpr int32_t kSemaphoreMaximum = 0x7FFFFFFF;

struct ErrorRow {
  uint32_t win32;
  obx::result_t result;
};

constexpr ErrorRow kErrorTable[] = {
    {0, 0},
    {1, 0x80000042},     {50, 0x80000042},
    {2, 0x80010102},
    {3, 0x80010103},     {53, 0x80010103},    {267, 0x80010103},
    {5, 0x80000045},
    {6, 0x80010101},
    {8, 0x80000041},
    {21, 0x80000063},
    {24, 0x8000005C},
    {31, 0x8000004B},
    {32, 0x80010104},    {33, 0x80010104},
    {80, 0x80010105},    {183, 0x80010105},
    {87, 0x80000046},    {160, 0x80000046},
    {111, 0x80000044},   {122, 0x80000044},   {234, 0x80000044},
    {112, 0x80000062},
    {123, 0x80010109},
    {126, 0x80010112},
    {127, 0x80010107},
    {637, 0x80010113},
    {1168, 0x8000004C},
    {1347, 0x80010110},
    {1413, 0x8000005E},
    {1450, 0x8000006C},
    {1460, 0x80000221},
    {14001, 0x80010108},
};

}  // namespace

obx::result_t Win32ErrorToResult(uint32_t code) {
  for (const ErrorRow& row : kErrorTable) {
    if (row.win32 == code) return row.result;
  }
  return 0x80010100;
}

uint32_t ErrnoToWin32(int error_number) {
  switch (error_number) {
    case 0: return 0;
    case ENOSYS: return 1;
    case ENOENT: return 2;
    case ENOTDIR: return 267;
    case EPERM:
    case EACCES:
    case EISDIR:
    case ELOOP: return 5;  // a link or a folder where a file is wanted
    case EBADF: return 6;
    case ENOMEM: return 8;
    case EMFILE:
    case ENFILE: return 4;
    case EBUSY:
    case ETXTBSY: return 32;
    case EAGAIN: return 33;
    case EEXIST: return 80;
    case EINVAL: return 87;
    case EFBIG:
    case EOVERFLOW: return 223;
    case ENOSPC:
    case EDQUOT: return 112;
    case ENAMETOOLONG: return 206;
    case EROFS: return 19;
    case EIO: return 1117;
    case ETIMEDOUT: return 1460;
    default: return 31;  // a device not functioning: no closer meaning
  }
}

obx::result_t LastErrorResult() { return Win32ErrorToResult(ErrnoToWin32(errno)); }

obx::result_t CreateSemaphoreHandle(SemaphoreHandle* place) {
  ZAQ_CONTRACT(*place == nullptr);
  SemaphoreHandle made = new (std::nothrow) zaq::os::Semaphore(0, kSemaphoreMaximum);
  if (made == nullptr) return Win32ErrorToResult(8);
  *place = made;
  return 0;
}

void CloseSemaphoreHandle(SemaphoreHandle* place) {
  delete *place;
  *place = nullptr;
}

obx::result_t OpenFileHandle(int* place, const char16_t* path, zaq::os::Access access,
                             zaq::os::Creation creation) {
  ZAQ_CONTRACT(*place == kInvalidFile);
  *place = zaq::os::OpenFileNoFollow(path, access, creation);
  return *place == kInvalidFile ? LastErrorResult() : 0;
}

void CloseFileHandle(int* place) {
  if (*place == kInvalidFile) return;
  const int r = zaq::os::CloseFile(*place);
  *place = kInvalidFile;
  ZAQ_CONTRACT(r == 0 || LastErrorResult() == 0);
}

obx::result_t RWLock::Init() {
  ZAQ_CONTRACT(readers_ == nullptr);
  {
    std::lock_guard<std::mutex> hold(section_);
    waiting_readers_ = 0;
    waiting_writers_ = 0;
    count_ = 0;
    owner_ = kNoOwner;
  }
  obx::result_t r = CreateSemaphoreHandle(&readers_);
  if (r != 0) return r;
  r = CreateSemaphoreHandle(&writers_);
  if (r != 0) {
    CloseSemaphoreHandle(&readers_);
    return r;
  }
  return 0;
}

bool RWLock::AcquireShared() {
  std::lock_guard<std::mutex> hold(section_);
  if (waiting_writers_ == 0 && count_ != -1) {
    ++count_;
    return false;
  }
  ++waiting_readers_;
  return true;
}

bool RWLock::AcquireExclusive() {
  std::lock_guard<std::mutex> hold(section_);
  ZAQ_CONTRACT(readers_ != nullptr);
  if (count_ == 0) {
    count_ = -1;
    return false;
  }
  const bool first_writer = waiting_writers_ == 0;
  ++waiting_writers_;
  if (count_ > 0 && first_writer) owner_ = zaq::os::CurrentThreadId();
  return true;
}

uint32_t RWLock::Release() {
  SemaphoreHandle wake = nullptr;
  int32_t wakes = 0;
  {
    std::lock_guard<std::mutex> hold(section_);
    ZAQ_CONTRACT(readers_ != nullptr);
    ZAQ_CONTRACT(count_ != 0);
    if (count_ > 0) {
      --count_;
    } else if (count_ == -1) {
      count_ = 0;
      owner_ = kNoOwner;
    }
    if (count_ == 0) {
      // The new holder's count is set here, before it wakes.
      if (waiting_writers_ > 0) {
        count_ = -1;
        --waiting_writers_;
        wake = writers_;
        wakes = 1;
      } else if (waiting_readers_ > 0) {
        count_ = waiting_readers_;
        wakes = waiting_readers_;
        waiting_readers_ = 0;
        wake = readers_;
      }
    }
  }
  if (wake != nullptr && wakes > 0) wake->Release(wakes);
  return 0;
}

bool RWLock::Close() {
  ZAQ_CONTRACT(readers_ != nullptr);
  CloseSemaphoreHandle(&readers_);
  CloseSemaphoreHandle(&writers_);
  std::lock_guard<std::mutex> hold(section_);
  return count_ != 0;
}

void RWLock::Destroy() {
  if (readers_ != nullptr) CloseSemaphoreHandle(&readers_);
  if (writers_ != nullptr) CloseSemaphoreHandle(&writers_);
}

void RWLock::LockShared() {
  if (AcquireShared()) readers_->Wait();
}

void RWLock::LockExclusive() {
  if (AcquireExclusive()) writers_->Wait();
}

int32_t RWLock::count() const {
  std::lock_guard<std::mutex> hold(section_);
  return count_;
}

int32_t RWLock::waiting_readers() const {
  std::lock_guard<std::mutex> hold(section_);
  return waiting_readers_;
}

int32_t RWLock::waiting_writers() const {
  std::lock_guard<std::mutex> hold(section_);
  return waiting_writers_;
}

uint64_t RWLock::owner() const {
  std::lock_guard<std::mutex> hold(section_);
  return owner_;
}

}  // namespace zaq_adapter
