/*
 * Turns a Base64 text into a record of 16 flag bytes once the MD5 in front of them agrees, and
 * frees such records. Decoding goes into a local buffer and the record is allocated last, so no
 * refusal has anything to give back.
 */
#include "engine/core/context/smtp_result.h"

#include <cstring>

#include "foundation/codec/base64.h"
#include "foundation/codec/md5.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"

namespace {

bool DigestMatches(const unsigned char* expected, const unsigned char* data, uint32_t length) {
  unsigned char digest[kMD5DigestSize];
  MD5Digest(data, length, digest);
  return std::memcmp(digest, expected, kMD5DigestSize) == 0;
}

}  // namespace

uint32_t ZAQSMTPResultDeserialize(const ZAQAllocator* allocator, const char* text, size_t length,
                                  ZAQSMTPResult** out) {
  if (out == nullptr) return 1;
  *out = nullptr;
  // Also bounds the decoded size: 44 characters give at most 33 bytes, which is what the local
  // buffer holds.
  if (length < kSMTPResultMinText || length > kSMTPResultMaxText) {
    ZAQLogError(u"ZAQSMTPResultDeserialize: unsupported base64 buffer size");
    return 1;
  }
  if (text == nullptr) return 1;

  // 44 characters without padding give 33 bytes; the record keeps 32, the 33rd is ignored.
  unsigned char decoded[(kSMTPResultMaxText + 3) / 4 * 3] = {};
  static_assert(sizeof(decoded) >= 33);
  Base64Decode(text, length, decoded);

  const unsigned char* digest = decoded;
  const unsigned char* flags = decoded + kMD5DigestSize;
  bool matched = false;
  // The digest may cover only a leading part of the flags: 16, 8, 4, 2 and 1 bytes are tried in
  // turn.
  for (uint32_t n = 16; n >= 1 && !matched; n /= 2) matched = DigestMatches(digest, flags, n);
  if (!matched) {
    // Last try, without trailing zero bytes: flags ending at byte 2 are hashed over 3 bytes, and
    // all-zero flags over none.
    uint32_t trimmed = kSMTPResultFlagBytes;
    while (trimmed > 0 && flags[trimmed - 1] == 0) --trimmed;
    matched = DigestMatches(digest, flags, trimmed);
  }
  if (!matched) {
    ZAQLogError(u"ZAQSMTPResultDeserialize: checksum verification failure");
    return 1;
  }

  const ZAQAllocator* record = ZAQResolveAllocator(allocator);
  auto* result = static_cast<ZAQSMTPResult*>(ZAQMalloc(record, sizeof(ZAQSMTPResult)));
  if (result == nullptr) return 3;
  // The resolved allocator is kept, not the argument, which may be null; ZAQSMTPResultFree refuses
  // a record without one.
  result->allocator = record;
  std::memcpy(result->flags, flags, kSMTPResultFlagBytes);
  *out = result;
  return 0;
}

void ZAQSMTPResultFree(ZAQSMTPResult* result) {
  if (result == nullptr) return;
  if (result->allocator == nullptr) {
    ZAQLogError(u"ZAQSMTPResultFree: wrong object: %p", static_cast<void*>(result));
    return;
  }
  ZAQFree(result->allocator, result);
}
