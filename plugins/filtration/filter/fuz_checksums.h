// Checksums of a document's content words for the cloud hash-lookup service: kind 4 follows
// the order of the words, kind 5 which words occur how often. Other installations make the
// same digests from the same text, so the bytes hashed are fixed to the last blank.
#pragma once

#include <cstdint>

#include "plugins/filtration/filter/content_filter.h"

namespace filtration {
constexpr uint8_t kChecksumWordSequence = 4;
constexpr uint8_t kChecksumWordFrequency = 5;
constexpr uint64_t kChecksumRecordSize = 17;  // kind, then the MD5 digest
}  // namespace filtration

// The number of 17-byte records written (0, 1 or 2), or -1.
int MakeFUZChecksums(content_filter* filter, const char* subject, uint64_t subject_length,
                     const char* body, uint64_t body_length, int flags, void* output,
                     uint64_t capacity);
