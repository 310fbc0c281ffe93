// The store of sample texts: the source text of each sample under its u16 sample index, kept
// when a database is built with its texts so that the engine can show what a signature hit
// matched. Texts read from the section stay in the loaded section; added texts are copies.
#pragma once

#include <cstdint>

#include "foundation/storage/fstorage.h"
#include "zaq/allocator.h"

namespace filtration {

constexpr uint32_t kSampleTextsSection = 0x1400060;

constexpr int kSampleTextOk = 0;
constexpr int kSampleTextBadArgument = 1;
constexpr int kSampleTextNotFound = 2;
constexpr int kSampleTextNoMemory = 3;
constexpr int kSampleTextNotWritable = 9;

constexpr int kSampleTextBuckets = 16;

}  // namespace filtration

struct cf_sample_text_entry {
  uint16_t key;
  const char* text;
  uint32_t length;
  bool owned;
  cf_sample_text_entry* next;
};

struct cf_sample_store {
  cf_sample_text_entry* buckets[filtration::kSampleTextBuckets];
  uint64_t count;
  const ZAQAllocator* allocator;
};

cf_sample_store* samples_db_create(const ZAQAllocator* allocator);
// The store of a storage's sample-text section; null when it is missing or damaged (every text
// must lie inside the section with its terminating 0 byte).
cf_sample_store* samples_db_load(const ZAQAllocator* allocator, fstorage* storage);
// Copies the text under the key, replacing an earlier one: 0, 1 bad arguments, 3 no memory.
int samples_db_add(cf_sample_store* store, uint16_t key, const char* text, uint64_t length);
// 0, 1 bad arguments, 3 no memory, 9 the storage is not writable or the section not made.
int samples_db_save_fs(cf_sample_store* store, fstorage* storage);
void samples_db_destroy(cf_sample_store* store);
// 0 and the text; 1 for a null store or out pointer; 2 for an empty store or an absent key.
int samples_db_lookup(const cf_sample_store* store, uint16_t key, const char** out_text);
