// The SMTP result record: 128 flags that the host's SMTP front end found, handed over in the
// envelope as Base64 of {MD5 of the flag bytes; 16 flag bytes}.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zaq/allocator.h"

constexpr size_t kSMTPResultFlagBytes = 16;
constexpr uint32_t kSMTPResultFlagCount = 128;
constexpr size_t kSMTPResultMinText = 16;
constexpr size_t kSMTPResultMaxText = 44;

// Allocated through the record it names.
struct ZAQSMTPResult {
  const ZAQAllocator* allocator;
  uint8_t flags[kSMTPResultFlagBytes];
};

// 0 with *out set; 1 for a bad argument, a length outside 16 to 44 or a failed checksum; 3
// when the record cannot be allocated. A null allocator means the library's default.
uint32_t ZAQSMTPResultDeserialize(const ZAQAllocator* allocator, const char* text, size_t length,
                                  ZAQSMTPResult** out);
// Frees the record through its allocator; a record without one is left alone and logged.
void ZAQSMTPResultFree(ZAQSMTPResult* result);

// Flag i (0 to 127): bit i % 8 of byte i / 8; false beyond 127.
inline bool ZAQSMTPResultFlag(const ZAQSMTPResult* result, uint32_t i) {
  return i < kSMTPResultFlagCount && ((result->flags[i / 8] >> (i % 8)) & 1) != 0;
}
