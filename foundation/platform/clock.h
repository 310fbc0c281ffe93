// Windows clocks over POSIX: FILETIME (100 ns units since 1601-01-01 UTC) from the real-time
// clock, and the millisecond tick count from the monotonic clock (time limits use the latter).
#pragma once

#include <cstdint>

// Seconds between 1601-01-01 and 1970-01-01.
constexpr uint64_t kZAQFileTimeEpochOffsetSeconds = 11644473600ULL;

uint64_t ZAQGetSystemTimeAsFileTime();
uint64_t ZAQUnixSecondsToFileTime(int64_t seconds);
// Seconds since 1970 of a FILETIME; times before 1970 give negative values.
int64_t ZAQFileTimeToUnixSeconds(uint64_t filetime);

// Milliseconds of the monotonic clock; the 32-bit form wraps like GetTickCount.
uint64_t ZAQGetTickCount64();
uint32_t ZAQGetTickCount();
