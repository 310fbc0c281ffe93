// The shingle set record: 32-bit hashes of groups of consecutive words and the normalised
// text they were made from. The engine makes and frees it; the host adapter reads the values
// of the sets a check built.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zaq/txmorph_text.h"

extern "C" {

struct shingle {
  uint32_t hv;
  chunk_ref* chunk;  // the first reference of the shingle's word list
};

struct shingles {
  shingle* sarr;
  int32_t num_alloc;
  int32_t num;
  int32_t num_max;   // caller's: 0 no limit
  int32_t type;      // caller's: 1 full set, 2 short set
  uint16_t version;  // caller's: 0 to 3, 0 meaning 3
  normalized_text nt;
  uint32_t flags;    // caller's bit 0x1; the kernel sets 0x2
  uint32_t cks;      // the caller's
};

}  // extern "C"

static_assert(sizeof(shingle) == 16 && offsetof(shingle, chunk) == 8);
static_assert(offsetof(shingles, num_alloc) == 8);
static_assert(offsetof(shingles, num) == 12);
static_assert(offsetof(shingles, num_max) == 16);
static_assert(offsetof(shingles, type) == 20);
static_assert(offsetof(shingles, version) == 24);
static_assert(offsetof(shingles, nt) == 32);
static_assert(offsetof(shingles, flags) == 80);
static_assert(offsetof(shingles, cks) == 84);
static_assert(sizeof(shingles) == 88);

// flags bits.
constexpr uint32_t kShinglesSkipNormalize = 0x1;
constexpr uint32_t kShinglesTruncated = 0x2;  // num_max stopped the kernel with words left
