/*
 * Converts between Unix seconds and 100 ns units by shifting the epoch and scaling by 10,000,000,
 * and reads the real-time and monotonic clocks.
 */
#include "foundation/platform/clock.h"

#include <ctime>

uint64_t ZAQGetSystemTimeAsFileTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return (static_cast<uint64_t>(ts.tv_sec) + kZAQFileTimeEpochOffsetSeconds) * 10000000ULL +
         static_cast<uint64_t>(ts.tv_nsec) / 100;
}

uint64_t ZAQUnixSecondsToFileTime(int64_t seconds) {
  return static_cast<uint64_t>(seconds + static_cast<int64_t>(kZAQFileTimeEpochOffsetSeconds)) *
         10000000ULL;
}

int64_t ZAQFileTimeToUnixSeconds(uint64_t filetime) {
  // Dividing first rounds toward 1601, not toward 1970: half a second before 1970 gives -1.
  return static_cast<int64_t>(filetime / 10000000ULL) -
         static_cast<int64_t>(kZAQFileTimeEpochOffsetSeconds);
}

uint64_t ZAQGetTickCount64() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000000ULL;
}

uint32_t ZAQGetTickCount() { return static_cast<uint32_t>(ZAQGetTickCount64()); }
