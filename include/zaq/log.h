// The log callback that the host hands to every library through the loader context.
#pragma once

#include <cstdint>

extern "C" {
// level, NUL-terminated UTF-16 text, its length in code units. Called from any thread.
typedef void (*ZAQLogCallback)(uint32_t level, const char16_t* text, uint32_t length);
}

enum ZAQLogLevel : int32_t {
  ZAQ_LOG_QUIET = 0,
  ZAQ_LOG_CRITICAL = 1,
  ZAQ_LOG_ERROR = 2,
  ZAQ_LOG_WARNING = 3,
  ZAQ_LOG_NOTICE = 4,
  ZAQ_LOG_INFO = 5,
  ZAQ_LOG_DEBUG = 6,
  ZAQ_LOG_FLOOD = 7,
};
