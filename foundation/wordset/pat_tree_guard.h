// What the C-style word-set functions share, here and in the libraries that add their own:
// word sets held by allocator-bound shared pointers, and a guard that logs a word set's
// exception as "<function>: <text>" and returns the function's failure value.
#pragma once

#include <exception>
#include <memory>
#include <stdexcept>

#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"

namespace wuq {

template <typename T>
std::shared_ptr<T> MakeSharedWordSet(const ZAQAllocator* allocator) {
  T* object = new (allocator) T(allocator);
  try {
    return std::shared_ptr<T>(
        object, [allocator](T* p) { ZAQDelete(allocator, p); }, StdAllocator<T>(allocator));
  } catch (...) {
    // shared_ptr has already run the deleter when its control block could not be made.
    throw ZAQBadAllocation();
  }
}

template <typename Result, typename Body>
Result GuardedWordSetCall(const char* name, Result failure, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    ZAQLogError(u"%hs: %hs", name, e.what());
  } catch (const ZAQErrorException&) {
    // Placement creation reports no memory with the library's own exception.
    ZAQLogError(u"%hs: %hs", name, ZAQBadAllocation().what());
  }
  return failure;
}

inline void CheckWordSetArgument(bool ok) {
  if (!ok) throw std::invalid_argument("invalid argument");
}

}  // namespace wuq
