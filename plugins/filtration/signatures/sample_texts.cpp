#include "plugins/filtration/signatures/sample_texts.h"

#include <cstring>
#include <new>

#include "foundation/codec/byte_order.h"
#include "foundation/core/memory.h"

using namespace filtration;

namespace {

cf_sample_text_entry* Find(const cf_sample_store* store, uint16_t key) {
  for (cf_sample_text_entry* e = store->buckets[key % kSampleTextBuckets]; e != nullptr;
       e = e->next) {
    if (e->key == key) return e;
  }
  return nullptr;
}

// Puts a text under a key (replacing and releasing an earlier one): false on no memory.
bool Put(cf_sample_store* store, uint16_t key, const char* text, uint32_t length, bool owned) {
  if (cf_sample_text_entry* e = Find(store, key)) {
    if (e->owned) ZAQFree(store->allocator, const_cast<char*>(e->text));
    e->text = text;
    e->length = length;
    e->owned = owned;
    return true;
  }
  auto* e = static_cast<cf_sample_text_entry*>(
      ZAQCalloc(store->allocator, sizeof(cf_sample_text_entry)));
  if (e == nullptr) return false;
  e->key = key;
  e->text = text;
  e->length = length;
  e->owned = owned;
  // Appended at the bucket's end: a save keeps the order of the adds.
  cf_sample_text_entry** tail = &store->buckets[key % kSampleTextBuckets];
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = e;
  ++store->count;
  return true;
}

}  // namespace

cf_sample_store* samples_db_create(const ZAQAllocator* allocator) {
  allocator = ZAQResolveAllocator(allocator);
  auto* store = static_cast<cf_sample_store*>(ZAQCalloc(allocator, sizeof(cf_sample_store)));
  if (store != nullptr) store->allocator = allocator;
  return store;
}

cf_sample_store* samples_db_load(const ZAQAllocator* allocator, fstorage* storage) {
  fstorage_section* section = fstorage_get_section(storage, kSampleTextsSection);
  if (section == nullptr) return nullptr;
  const uint64_t size = fstorage_section_size(section);
  const uint8_t* data = size > 0 ? fstorage_section_data(section) : nullptr;
  if (data == nullptr || size < 6 || zaq::ReadLE16(data) != 1) return nullptr;
  const uint32_t count = zaq::ReadLE32(data + 2);
  cf_sample_store* store = samples_db_create(allocator);
  if (store == nullptr) return nullptr;
  uint64_t pos = 6;
  for (uint32_t i = 0; i < count; ++i) {
    if (size - pos < 8) break;
    const uint32_t key = zaq::ReadLE32(data + pos);
    const uint32_t length = zaq::ReadLE32(data + pos + 4);
    pos += 8;
    // The text and its terminating 0 byte lie inside the section.
    if (key > 0xFFFF || length >= size - pos || data[pos + length] != 0) break;
    if (!Put(store, static_cast<uint16_t>(key), reinterpret_cast<const char*>(data + pos),
             length, false)) {
      break;
    }
    pos += uint64_t{length} + 1;
    if (i + 1 == count) return store;
  }
  if (count == 0) return store;
  samples_db_destroy(store);
  return nullptr;
}

int samples_db_add(cf_sample_store* store, uint16_t key, const char* text, uint64_t length) {
  if (store == nullptr || text == nullptr || length > 0xFFFFFFF0u) return kSampleTextBadArgument;
  auto* copy = static_cast<char*>(ZAQMalloc(store->allocator, length + 1));
  if (copy == nullptr) return kSampleTextNoMemory;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  if (!Put(store, key, copy, static_cast<uint32_t>(length), true)) {
    ZAQFree(store->allocator, copy);
    return kSampleTextNoMemory;
  }
  return kSampleTextOk;
}

int samples_db_save_fs(cf_sample_store* store, fstorage* storage) {
  if (store == nullptr || storage == nullptr) return kSampleTextBadArgument;
  const fstorage* primary = storage->owner != nullptr ? storage->owner : storage;
  if (primary->mode != FSTORAGE_MODE_READWRITE) return kSampleTextNotWritable;
  // Texts still in a loaded section become copies: the save may replace that section.
  for (cf_sample_text_entry* head : store->buckets) {
    for (cf_sample_text_entry* e = head; e != nullptr; e = e->next) {
      if (e->owned) continue;
      auto* copy = static_cast<char*>(ZAQMalloc(store->allocator, uint64_t{e->length} + 1));
      if (copy == nullptr) return kSampleTextNoMemory;
      std::memcpy(copy, e->text, e->length);
      copy[e->length] = '\0';
      e->text = copy;
      e->owned = true;
    }
  }
  // A 1000-byte buffer grown by each entry's size and 1000 more when needed.
  uint64_t capacity = 1000;
  auto* buffer = static_cast<uint8_t*>(ZAQMalloc(store->allocator, capacity));
  if (buffer == nullptr) return kSampleTextNoMemory;
  zaq::WriteLE16(buffer, 1);
  zaq::WriteLE32(buffer + 2, static_cast<uint32_t>(store->count));
  uint64_t used = 6;
  for (cf_sample_text_entry* head : store->buckets) {
    for (cf_sample_text_entry* e = head; e != nullptr; e = e->next) {
      const uint64_t need = 8 + uint64_t{e->length} + 1;
      if (capacity - used < need) {
        capacity += need + 1000;
        auto* grown = static_cast<uint8_t*>(ZAQRealloc(store->allocator, buffer, capacity));
        if (grown == nullptr) {
          ZAQFree(store->allocator, buffer);
          return kSampleTextNoMemory;
        }
        buffer = grown;
      }
      zaq::WriteLE32(buffer + used, e->key);
      zaq::WriteLE32(buffer + used + 4, e->length);
      std::memcpy(buffer + used + 8, e->text, e->length);
      buffer[used + 8 + e->length] = 0;
      used += need;
    }
  }
  fstorage_section* section = fstorage_get_section(storage, kSampleTextsSection);
  if (section == nullptr) section = fstorage_section_create(storage, kSampleTextsSection);
  const int r = section != nullptr && fstorage_section_set_data(section, buffer, used) == 0
                    ? kSampleTextOk
                    : kSampleTextNotWritable;
  ZAQFree(store->allocator, buffer);
  return r;
}

void samples_db_destroy(cf_sample_store* store) {
  if (store == nullptr) return;
  for (cf_sample_text_entry*& head : store->buckets) {
    while (head != nullptr) {
      cf_sample_text_entry* next = head->next;
      if (head->owned) ZAQFree(store->allocator, const_cast<char*>(head->text));
      ZAQFree(store->allocator, head);
      head = next;
    }
  }
  ZAQFree(store->allocator, store);
}

int samples_db_lookup(const cf_sample_store* store, uint16_t key, const char** out_text) {
  if (store == nullptr || out_text == nullptr) return kSampleTextBadArgument;
  const cf_sample_text_entry* e = store->count > 0 ? Find(store, key) : nullptr;
  if (e == nullptr) return kSampleTextNotFound;
  *out_text = e->text;
  return kSampleTextOk;
}
