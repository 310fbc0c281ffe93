// Lenient Base64 decoding of serialised records.
#pragma once

#include <cstddef>
#include <cstdint>

// Decodes the standard alphabet until the first "=", the first character outside the
// alphabet, or length characters. A final group of 2 or 3 characters gives 1 or 2 bytes; a
// single leftover character gives nothing. output must hold 3 bytes per 4 characters read
// (a partial group counting as a whole one); Base64DecodedSizeBound gives that size.
uint64_t Base64Decode(const char* text, size_t length, unsigned char* output);

inline size_t Base64DecodedSizeBound(size_t length) { return (length + 3) / 4 * 3; }
