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
    if (callback != nullptr) callback(static_cast<uint32_t>(level), buffer, static_cast<uint32_t>(r));
    return;
  }
  char16_t replacement[kZAQLogBufferSize] = {};
  ZAQFormatBounded(replacement, kZAQLogBufferSize - 1,
                   u"_vsntprintf cannot format message. Loglevel = %d. MaxBufSize = %d. Message "
                   u"length = %d. Message begins with: %s",
                   level, static_cast<int>(kZAQLogBufferSize), r, buffer);
  if (callback != nullptr) {
    int32_t delivered = level <= ZAQ_LOG_WARNING ? level : ZAQ_LOG_WARNING;
    callback(static_cast<uint32_t>(delivered), replacement, static_cast<uint32_t>(kZAQLogBufferSize));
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

extern "C" void ZAQLogToConsole(uint32_t level, const char16_t* text, uint32_t /*length*/) {
  const char* prefix = level < 8 ? kPrefixes[level] : "[log???] ";
  std::string line = prefix;
  line += ZAQToUtf8(std::u16string_view(text != nullptr ? text : u""));
  line += "\r\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}
