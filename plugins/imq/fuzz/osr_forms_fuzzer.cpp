// Any bytes read as a stored segment-list buffer and as a segment text, then written back.
#include <cstdint>
#include <string>

#include "foundation/core/log.h"
#include "plugins/imq/osr/segment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZAQLogSetCallback(nullptr);
  OSR::SegmentListArray lists;
  TEString<char> text;
  if (valFromBuf(nullptr, data, size, &lists) == 0) {
    for (const OSR::SegmentList& list : lists) valToString(list, &text);
  }
  const std::string copy(reinterpret_cast<const char*>(data), size);
  if (valFromString(nullptr, copy.c_str(), &lists) == 0) {
    for (const OSR::SegmentList& list : lists) valToString(list, &text);
  }
  return 0;
}
