// The time of day as seconds and microseconds since 1970-01-01 UTC, from the system clock.
#pragma once

#include <cstdint>

namespace zaq {

// 0, or a system error code (EFAULT for a null output).
int32_t gettimeofday(int32_t* seconds, int32_t* microseconds);

}  // namespace zaq
