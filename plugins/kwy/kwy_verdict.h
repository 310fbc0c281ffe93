// Verdict words and the version-2 packet size helper.
#pragma once

#include <cstdint>

namespace kwy {

// 1 for kind 1 to 4 with a level of 1 to 100, else 0.
int32_t IsValidVerdict(uint32_t verdict);
// The kind's text with the level; the buffer untouched for another kind.
char* VerdictToText(uint32_t verdict, char* buffer, int32_t size);
// Adds a set of hash_count hashes to *size (0 starts at 64): 1 when it fits 512 bytes, else 0
// and *size back to 0.
int32_t Kwy2AddSetToPacketSize(int32_t* size, uint32_t hash_count);

}  // namespace kwy
