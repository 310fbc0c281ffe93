#include "foundation/platform/timeofday.h"

#include <cerrno>

#include "foundation/platform/clock.h"

namespace zaq {

int32_t gettimeofday(int32_t* seconds, int32_t* microseconds) {
  if (seconds == nullptr || microseconds == nullptr) return EFAULT;
  const uint64_t epoch = ZAQUnixSecondsToFileTime(0);
  const uint64_t difference = ZAQGetSystemTimeAsFileTime() - epoch;
  const uint64_t whole_seconds = difference / 10000000ULL;
  *seconds = static_cast<int32_t>(whole_seconds);
  *microseconds = static_cast<int32_t>(difference / 10 - whole_seconds * 1000000ULL);
  return 0;
}

}  // namespace zaq
