/*
 * Keeps the counter in a function-local static, so it exists before its first use.
 */
#include "foundation/obx/object.h"

namespace obx {

std::atomic<long>& LiveObjectCounter() {
  static std::atomic<long> counter{0};
  return counter;
}

}  // namespace obx
