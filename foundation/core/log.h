// Logging of one library: a level threshold, the host's callback, and the formatter that
// turns a wide format into one line of at most 4095 characters.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "zaq/log.h"

constexpr int32_t kZAQLogDefaultThreshold = ZAQ_LOG_WARNING;
constexpr size_t kZAQLogBufferSize = 4096;

// The library's threshold: a message is delivered when its level is at or below it.
int32_t ZAQLogGetThreshold();
void ZAQLogSetThreshold(int32_t level);

// The library's callback; null silences the library. Initially ZAQLogToConsole.
ZAQLogCallback ZAQLogGetCallback();
void ZAQLogSetCallback(ZAQLogCallback callback);

void ZAQLogV(int32_t level, const char16_t* format, va_list args);
void ZAQLog(int32_t level, const char16_t* format, ...);
void ZAQLogFlood(const char16_t* format, ...);
void ZAQLogDebug(const char16_t* format, ...);
void ZAQLogInfo(const char16_t* format, ...);
void ZAQLogWarning(const char16_t* format, ...);
void ZAQLogError(const char16_t* format, ...);

// True when a message at this level would be delivered; lets callers skip building arguments.
inline bool ZAQLogEnabled(int32_t level) { return level <= ZAQLogGetThreshold(); }

// The default callback: "<prefix><text>\r\n" on standard error, as UTF-8.
extern "C" void ZAQLogToConsole(uint32_t level, const char16_t* text, uint32_t length);
