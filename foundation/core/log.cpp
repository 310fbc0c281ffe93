#include "foundation/core/log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/platform/format.h"
#include "foundation/platform/utf.h"

namespace {

// Per-library state: every deliverable links its own copy of the foundation.
std::atomic<int32_t> g_threshold{kZAQLogDefaultThreshold};
std::atomic<ZAQLogCallback> g_callback{&ZAQLogToConsole};

const char* const kPrefixes[] = {"[quiet] ",  "[crit] ", "[error] ", "[warning] ",
                                 "[notice] ", "[info] ", "[debug] ", "[flood] "};

// A sink that throws (a host's, or a console write under memory pressure) loses the message,
// never the caller's work: logging sits on the error paths of every check.
void Deliver(ZAQLogCallback callback, uint32_t level, const char16_t* text, uint32_t length) noexcept {
  try {
    callback(level, text, length);
  } catch (...) {
  }
}

}  // namespace

int32_t ZAQLogGetThreshold() { return g_threshold.load(std::memory_order_relaxed); }

void ZAQLogSetThreshold(int32_t level) { g_threshold.store(level, std::memory_order_relaxed); }

ZAQLogCallback ZAQLogGetCallback() { return g_callback.load(std::memory_order_relaxed); }

void ZAQLogSetCallback(ZAQLogCallback callback) {
  g_callback.store(callback, std::memory_order_relaxed);
}

void ZAQLogV(int32_t level, const char16_t* format, va_list args) {
  if (level > ZAQLogGetThreshold()) return;
  char16_t buffer[kZAQLogBufferSize] = {};
  int r = ZAQFormatBoundedV(buffer, kZAQLogBufferSize - 1, format, args);
  ZAQLogCallback callback = ZAQLogGetCallback();
  if (r >= 0 && r <= static_cast<int>(kZAQLogBufferSize - 1)) {
    if (callback != nullptr) Deliver(callback, static_cast<uint32_t>(level), buffer, static_cast<uint32_t>(r));
    return;
  }
  char16_t replacement[kZAQLogBufferSize] = {};
  ZAQFormatBounded(replacement, kZAQLogBufferSize - 1,
                   u"_vsntprintf cannot format message. Loglevel = %d. MaxBufSize = %d. Message "
                   u"length = %d. Message begins with: %s",
                   level, static_cast<int>(kZAQLogBufferSize), r, buffer);
  if (callback != nullptr) {
    int32_t delivered = level <= ZAQ_LOG_WARNING ? level : ZAQ_LOG_WARNING;
    Deliver(callback, static_cast<uint32_t>(delivered), replacement, static_cast<uint32_t>(kZAQLogBufferSize));
  }
}

void ZAQLog(int32_t level, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  ZAQLogV(level, format, args);
  va_end(args);
}

#define ZAQ_DEFINE_LOG_FRONT(name, level)    \
  void name(const char16_t* format, ...) {   \
    if (level > ZAQLogGetThreshold()) return; \
    va_list args;                            \
    va_start(args, format);                  \
    ZAQLogV(level, format, args);            \
    va_end(args);                            \
  }

ZAQ_DEFINE_LOG_FRONT(ZAQLogFlood, ZAQ_LOG_FLOOD)
ZAQ_DEFINE_LOG_FRONT(ZAQLogDebug, ZAQ_LOG_DEBUG)
ZAQ_DEFINE_LOG_FRONT(ZAQLogInfo, ZAQ_LOG_INFO)
ZAQ_DEFINE_LOG_FRONT(ZAQLogWarning, ZAQ_LOG_WARNING)
ZAQ_DEFINE_LOG_FRONT(ZAQLogError, ZAQ_LOG_ERROR)

// Writes from a stack buffer: the sink also reports memory exhaustion, so it must not allocate
// (nor throw). Text longer than one log buffer is cut.
extern "C" void ZAQLogToConsole(uint32_t level, const char16_t* text, uint32_t /*length*/) {
  const char* prefix = level < 8 ? kPrefixes[level] : "[log???] ";
  // Three UTF-8 bytes per UTF-16 unit at most (a pair of surrogates gives four).
  char line[16 + 3 * kZAQLogBufferSize + 2];
  size_t used = std::strlen(prefix);
  std::memcpy(line, prefix, used);
  if (text != nullptr) {
    const size_t units = std::char_traits<char16_t>::length(text);
    const size_t length = units < kZAQLogBufferSize ? units : kZAQLogBufferSize;
    size_t index = 0;
    while (index < length) {
      char encoded[4];
      const size_t n = ZAQEncodeUtf8(ZAQDecodeNext(text, length, &index), encoded);
      std::memcpy(line + used, encoded, n);
      used += n;
    }
  }
  line[used++] = '\r';
  line[used++] = '\n';
  std::fwrite(line, 1, used, stderr);
}
