// Shingles: 32-bit hashes of groups of consecutive words of a text, the group ends chosen by
// a CRC-16 of each word, so that near-duplicate texts share most of their values wherever
// the shared words stand. The values are compared with those of other installations, so the
// grouping and both checksums are fixed to the bit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zaq/allocator.h"
#include "zaq/loader.h"
#include "zaq/shingles.h"
#include "zaq/txmorph.h"
#include "zaq/txmorph_text.h"

// The number of shingles made; 0 when the normaliser failed; -1 for a bad type or version,
// no plug-in, no normalised text, or no memory for the shingle array. type, version, num_max
// and flags are the caller's; free the record with shingles_free whatever the result.
int shingles_make(const ZAQAllocator* allocator, const LoaderContext* context, const char* text,
                  int length, shingles* record);
// The same with the plug-in's interface given directly (null: none).
int shingles_make(const ZAQAllocator* allocator, txmorph_interface* txmorph, const char* text,
                  int length, shingles* record);

void shingles_free(const ZAQAllocator* allocator, shingles* record);
// A copy of from with storage of its own on the allocator (word references moved along with
// the chunk pool), so that both records are freed each on its own. False, with to cleared,
// when memory runs out.
bool shingles_copy(const ZAQAllocator* allocator, const shingles* from, shingles* to);
void normalized_text_free(const ZAQAllocator* allocator, normalized_text* text);

// 0 (the same values) to 100000 (nothing shared); looks at the first 100 shingles.
uint64_t shingles_distance(const shingles* record, const int* values, int count);

// CRC-16/CCITT-FALSE of a word and the shingle register (reflected 0xEDB88320, started at
// 0xFFFFFFFF, not inverted at the end).
uint16_t shingles_crc16(const char* data, size_t length);
uint32_t shingles_crc32_update(uint32_t crc, const char* data, size_t length);
