// Every operation of the library's interface runs through Guarded: an exception never leaves
// the library; it is logged under the operation's name and the caller gets the operation's
// failure answer instead.
#pragma once

#include <exception>
#include <utility>

#include "foundation/core/errors.h"
#include "foundation/core/log.h"

namespace filtration {

template <typename Result, typename Body>
Result Guarded(const char* operation, Result failure, Body&& body) noexcept {
  return ZAQGuard(operation, std::forward<Body>(body), [&](ZAQCaught, int32_t) -> Result { return failure; });
}

template <typename Body>
void GuardedVoid(const char* operation, Body&& body) noexcept {
  Guarded(operation, 0, [&] {
    std::forward<Body>(body)();
    return 0;
  });
}

}  // namespace filtration
