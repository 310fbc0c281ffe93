// The transport's exceptions: code 31 and a message; an interrupt is the stop flag seen in
// the middle of a request.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/core/errors.h"

namespace ostrel {

class OstrelException : public ZAQErrorException {
 public:
  enum : int32_t { kKindException = 1, kKindInterrupt = 3 };

  explicit OstrelException(std::string message)
      : ZAQErrorException(31), m_message(std::move(message)) {}
  const char* name() const override { return what(); }
  virtual const char* what() const noexcept { return m_message.c_str(); }
  virtual int32_t kind() const { return kKindException; }

 private:
  std::string m_message;
};

class OstrelInterrupt : public OstrelException {
 public:
  using OstrelException::OstrelException;
  int32_t kind() const override { return kKindInterrupt; }
};

// "assertion <condition> at <place>".
[[noreturn]] inline void ThrowAssertion(const char* condition, const char* place) {
  throw OstrelException(std::string("assertion ") + condition + " at " + place);
}

}  // namespace ostrel
