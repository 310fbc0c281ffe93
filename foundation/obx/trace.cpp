/*
 * Writes one message into a buffer borrowed from the tracer and passes it on with its level.
 * TraceText knows the length and sizes the buffer beforehand; TraceFormat learns it only by
 * formatting, so on overflow it returns the buffer and asks for one twice as large.
 */
#include "foundation/obx/trace.h"

#include <cstdarg>
#include <cstring>

#include "foundation/platform/format.h"

namespace obx {

result_t TraceText(ITracer* tracer, uint32_t level, const char16_t* text, size_t length) {
  if (tracer == nullptr) return errors::kInvalidArgument;
  if (text == nullptr) length = 0;
  size_t bytes = kTraceFirstBufferBytes;
  while (bytes < (length + 1) * sizeof(char16_t) && bytes < kTraceMaxBufferBytes) bytes *= 2;
  // One unit is kept for the terminator: 512 bytes hold 255 characters, and a text of 256 needs
  // 514 bytes and so takes 1024.
  size_t units = bytes / sizeof(char16_t) - 1;
  if (length > units) length = units;
  char16_t* buffer = nullptr;
  result_t r = tracer->GetBuffer(bytes, &buffer);
  if (Failed(r)) return r;
  if (buffer == nullptr) return errors::kUnexpected;
  if (length != 0) std::memcpy(buffer, text, length * sizeof(char16_t));
  buffer[length] = 0;
  return tracer->Trace(level, buffer);
}

result_t TraceFormat(ITracer* tracer, uint32_t level, const char16_t* format, ...) {
  if (tracer == nullptr || format == nullptr) return errors::kInvalidArgument;
  for (size_t bytes = kTraceFirstBufferBytes;; bytes *= 2) {
    char16_t* buffer = nullptr;
    result_t r = tracer->GetBuffer(bytes, &buffer);
    if (Failed(r)) return r;
    if (buffer == nullptr) return errors::kUnexpected;
    size_t units = bytes / sizeof(char16_t) - 1;
    // Formatting consumes the argument list, so each round starts it afresh.
    va_list args;
    va_start(args, format);
    int written = ZAQFormatBoundedV(buffer, units, format, args);
    va_end(args);
    if (written >= 0 || bytes >= kTraceMaxBufferBytes) {
      buffer[written >= 0 ? static_cast<size_t>(written) : units] = 0;
      return tracer->Trace(level, buffer);
    }
    tracer->ReleaseBuffer(buffer);
  }
}

}  // namespace obx
