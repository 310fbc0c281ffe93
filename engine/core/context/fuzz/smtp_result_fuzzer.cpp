// The SMTP result text comes from the host's SMTP front end: any bytes of any length.
#include <cstddef>
#include <cstdint>

#include "engine/core/context/smtp_result.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZAQSMTPResult* result = nullptr;
  const uint32_t code =
      ZAQSMTPResultDeserialize(nullptr, reinterpret_cast<const char*>(data), size, &result);
  if (code == 0) {
    uint32_t set = 0;
    for (uint32_t i = 0; i < kSMTPResultFlagCount; ++i) set += ZAQSMTPResultFlag(result, i);
    (void)set;
    ZAQSMTPResultFree(result);
  } else if (result != nullptr) {
    __builtin_trap();
  }
  return 0;
}
