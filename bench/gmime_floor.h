// The floor the engine's check is measured against: the same messages parsed and their leaf
// parts decoded by GMime, with no rules and no checks.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

// Messages per second over `repeat` passes of `messages` by `threads` threads. A message
// GMime refuses (one without a header, say) counts as done; `refused` says how many it
// refused in one pass.
double GMimeFloorRate(const std::vector<std::string>& messages, unsigned repeat, unsigned threads,
                      size_t* refused);

}  // namespace bench
