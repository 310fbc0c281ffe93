// Trace messages through the host's tracer: written into a buffer the tracer hands out (512
// bytes first, doubled while the text does not fit) and handed back when complete.
#pragma once

#include <cstddef>

#include "zaq/obx/interfaces.h"

namespace obx {

constexpr size_t kTraceFirstBufferBytes = 512;
// A message longer than this is cut rather than doubling without end.
constexpr size_t kTraceMaxBufferBytes = size_t{1} << 24;

result_t TraceText(ITracer* tracer, uint32_t level, const char16_t* text, size_t length);
// The format follows the project's printf conventions (%s wide, %hs narrow).
result_t TraceFormat(ITracer* tracer, uint32_t level, const char16_t* format, ...);

}  // namespace obx
