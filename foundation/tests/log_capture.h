// Test fixture: routes the library's log to a vector for the lifetime of the object.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "foundation/core/log.h"

struct CapturedLine {
  uint32_t level;
  std::u16string text;
  uint32_t length;
};

class LogCapture {
 public:
  explicit LogCapture(int32_t threshold = ZAQ_LOG_WARNING)
      : saved_threshold_(ZAQLogGetThreshold()), saved_callback_(ZAQLogGetCallback()) {
    Instance() = this;
    ZAQLogSetThreshold(threshold);
    ZAQLogSetCallback(&LogCapture::Sink);
  }
  ~LogCapture() {
    ZAQLogSetCallback(saved_callback_);
    ZAQLogSetThreshold(saved_threshold_);
    Instance() = nullptr;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedLine> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  static LogCapture*& Instance() {
    static LogCapture* instance = nullptr;
    return instance;
  }
  static void Sink(uint32_t level, const char16_t* text, uint32_t length) {
    LogCapture* self = Instance();
    if (self == nullptr) return;
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back({level, std::u16string(text), length});
  }

  int32_t saved_threshold_;
  ZAQLogCallback saved_callback_;
  std::mutex mutex_;
  std::vector<CapturedLine> lines_;
};
