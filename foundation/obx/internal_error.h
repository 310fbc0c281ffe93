// The framework's internal error: a NULL object or a reference count of 0 where an object is
// required. Windows raises a system exception there; here it is an error-level log line, once
// per place, and the caller goes on with its failure result.
#pragma once

#include <atomic>

namespace obx {

constexpr unsigned kInternalErrorCode = 0x42849FD0;

void ReportInternalError(const char* file, int line);

}  // namespace obx

#define OBX_INTERNAL_ERROR()                                           \
  do {                                                                 \
    static std::atomic<bool> obx_internal_error_reported{false};       \
    if (!obx_internal_error_reported.exchange(true))                   \
      ::obx::ReportInternalError(__FILE__, __LINE__);                  \
  } while (false)
