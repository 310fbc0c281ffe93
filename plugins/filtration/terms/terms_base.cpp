/*
 * Ties a writer, a reader and a matcher to one object whose status gates adding, saving and
 * enumerating. A new object is empty; starting to write or opening a storage resets it first, then
 * leaves it writable or read-only, or failed when that step fails. A writable base takes terms and
 * saves them into the storage attached to it. A check has the reader walk a document into the
 * matcher, whose results stay in the object until the matched-terms list is built from them.
 */
#include "plugins/filtration/terms/terms_base.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <tuple>

#include "foundation/core/log.h"
#include "foundation/core/memory.h"

using namespace filtration::terms;

namespace {

// A borrowed storage is merely forgotten. Both fields are cleared even when the destruction fails,
// so an owned storage is never destroyed twice.
void ReleaseStorage(wuq_terms_base* base, int* result) {
  if (base->storage != nullptr && base->owns_storage &&
      fstorage_destroy(base->storage) != FSTORAGE_OK && result != nullptr) {
    *result = kStorageError;
  }
  base->storage = nullptr;
  base->owns_storage = false;
}

// Letter case aside; a record without text goes after those with one, so that the order
// stays a strict one for the sort.
int CompareText(const char* a, const char* b) {
  // A lone null gives 1 or -1 and goes last; two nulls give 0, which leaves the order to the
  // attributes.
  if (a == nullptr || b == nullptr) return (a == nullptr) - (b == nullptr);
  for (;; ++a, ++b) {
    const unsigned char x = static_cast<unsigned char>(*a);
    const unsigned char y = static_cast<unsigned char>(*b);
    // Only ASCII capitals are folded: 'B' (66) becomes 98 and equals 'b', while bytes from 128 up
    // compare by value.
    const int fx = x >= 'A' && x <= 'Z' ? x + 32 : x;
    const int fy = y >= 'A' && y <= 'Z' ? y + 32 : y;
    if (fx != fy) return fx < fy ? -1 : 1;
    if (x == 0) return 0;
  }
}

bool MatchedBefore(const cf_matched_term& x, const cf_matched_term& y) {
  if (const int c = CompareText(x.text, y.text); c != 0) return c < 0;
  const cf_term_attributes& a = x.attributes;
  const cf_term_attributes& b = y.attributes;
  auto key = [](const cf_term_attributes& t) {
    const uint32_t morph_last = Morph(t) == kMorphNone ? 1 : 0;
    return std::make_tuple(t.category_id, Where(t), Strict(t), Supplementary(t), morph_last,
                           Caps(t), t.weight);
  };
  return key(a) < key(b);
}

void FreeList(cf_matched_terms* list) {
  // Runs to the capacity, not the count: a list given up half-filled still has count 0 but already
  // owns texts. Records not reached hold a null text from the zeroing.
  for (uint64_t i = 0; i < list->capacity; ++i) {
    cf_matched_term& record = list->items[i];
    if (record.text != nullptr) {
      ZAQFree(record.allocator != nullptr ? record.allocator : list->allocator, record.text);
    }
  }
  ZAQFree(list->allocator, list->items);
  ZAQFree(list->allocator, list);
}

}  // namespace

int wuq_terms_base_create(const ZAQAllocator* allocator, wuq_terms_base** place) {
  if (place == nullptr) return kBadArgument;
  // Overwriting an occupied place would lose its object, so callers must set the place to null
  // first.
  if (*place != nullptr) return kWrongMode;
  allocator = ZAQResolveAllocator(allocator);
  void* memory = ZAQMalloc(allocator, sizeof(wuq_terms_base));
  if (memory == nullptr) return kNoMemory;
  *place = new (memory) wuq_terms_base(allocator);
  return 0;
}

void wuq_terms_base_reset(wuq_terms_base* base) {
  if (base == nullptr) return;
  ReleaseStorage(base, nullptr);
  base->close_pending = false;
  base->writer.Reset();
  base->reader.Close();
  base->matcher.Reset();
  base->status = kBaseEmpty;
}

void wuq_terms_base_destroy(wuq_terms_base** place) {
  if (place == nullptr || *place == nullptr) return;
  wuq_terms_base* base = *place;
  wuq_terms_base_reset(base);
  // Copied out because the member cannot be read once the destructor has run.
  const ZAQAllocator* allocator = base->allocator;
  base->~wuq_terms_base();
  ZAQFree(allocator, base);
  *place = nullptr;
}

int wuq_terms_base_start_writing(wuq_terms_base* base, cf_lingproc* processor) {
  if (base == nullptr) return kBadArgument;
  TermsBusy busy(&base->busy);
  // Tested before the reset, which would otherwise clear the writer under its open streams. The
  // refusal leaves the base as it was.
  if (base->writer.pending_streams() != 0) return kWrongMode;
  wuq_terms_base_reset(base);
  if (const int r = base->writer.Init(base, processor); r != 0) {
    base->status = kBaseFailed;
    return r;
  }
  base->status = kBaseWritable;
  return 0;
}

int wuq_terms_base_create_writable(const ZAQAllocator* allocator, wuq_terms_base** place,
                                   cf_lingproc* processor) {
  if (processor == nullptr) return kBadArgument;
  if (const int r = wuq_terms_base_create(allocator, place); r != 0) return r;
  if (const int r = wuq_terms_base_start_writing(*place, processor); r != 0) {
    wuq_terms_base_destroy(place);
    return r;
  }
  return 0;
}

int wuq_terms_base_open_fs(wuq_terms_base* base, cf_lingproc* processor, fstorage* storage) {
  if (base == nullptr) return kBadArgument;
  TermsBusy busy(&base->busy);
  if (base->writer.pending_streams() != 0) return kWrongMode;
  wuq_terms_base_reset(base);
  if (const int r = base->reader.Open(processor, storage); r != 0) {
    base->status = kBaseFailed;
    return r;
  }
  // Stored only after the reader has opened, so a failed base holds no storage.
  base->storage = storage;
  base->owns_storage = false;
  base->status = kBaseReadOnly;
  return 0;
}

int wuq_terms_base_attach_fs(wuq_terms_base* base, fstorage* storage, bool owns) {
  if (base == nullptr || storage == nullptr) return kBadArgument;
  // A second storage is refused rather than swapped in, which would lose an owned first one. A
  // refused call stores nothing, so the storage remains the caller's to dispose of.
  if (base->status != kBaseWritable || base->storage != nullptr) return kWrongMode;
  base->storage = storage;
  base->owns_storage = owns;
  return 0;
}

int wuq_terms_base_enumerate(wuq_terms_base* base, const terms_merge_context* context) {
  if (base == nullptr || context == nullptr) return kBadArgument;
  TermsBusy busy(&base->busy);
  if (base->status != kBaseReadOnly) return kWrongMode;
  const int r = base->reader.Enumerate(context->receiver, context->user);
  if (r != 0) base->status = kBaseFailed;
  return r;
}

int wuq_terms_base_save_fs(wuq_terms_base* base, const terms_save_options* options) {
  if (base == nullptr) return kBadArgument;
  TermsBusy busy(&base->busy);
  if (base->status != kBaseWritable || base->storage == nullptr) return kWrongMode;
  int r = base->writer.PrepareSave(base->storage, options);
  if (r != 0) base->status = kBaseFailed;
  // An owned storage is given up whether or not the save worked, and the save's error outranks the
  // one from the destruction. A borrowed storage stays attached.
  if (base->owns_storage) {
    int released = 0;
    ReleaseStorage(base, &released);
    if (r == 0) r = released;
  }
  return r;
}

int64_t wuq_terms_base_check(wuq_terms_base* base, terms_category_hit* hits, uint64_t capacity,
                             const lp_result* document, const cf_catalogue* catalogue) {
  if (base == nullptr || document == nullptr) return kBadArgument;
  TermsBusy busy(&base->busy);
  // The catalogue is lent for this walk alone: the matcher needs it to settle overlaps, and
  // clearing it afterwards, on failure too, keeps no pointer to the caller's object.
  base->matcher.set_catalogue(catalogue);
  const int r = base->reader.Walk(&base->matcher, document);
  base->matcher.set_catalogue(nullptr);
  if (r != 0) return r;
  return static_cast<int64_t>(base->matcher.GetCategoryHits(hits, capacity));
}

// Streams are synchronous, so nothing can still be pending when a close comes: the object
// always goes at once.
int wuq_terms_base_close(wuq_terms_base** place) {
  if (place == nullptr || *place == nullptr) return kBadArgument;
  wuq_terms_base_destroy(place);
  return 0;
}

int wuq_terms_base_add(wuq_terms_base* base, const cf_term_attributes* attributes,
                       const char* text) {
  if (base == nullptr || text == nullptr) return kBadArgument;
  TermsBusy busy(&base->busy);
  if (base->status != kBaseWritable) return kWrongMode;
  return base->writer.Add(attributes, text);
}

cf_matched_terms* wuq_terms_base_get_matched_terms(wuq_terms_base* base) {
  if (base == nullptr) return nullptr;
  TermsBusy busy(&base->busy);
  const ZAQAllocator* allocator = base->allocator;
  const uint64_t count = base->matcher.matched_count();
  auto* list = static_cast<cf_matched_terms*>(ZAQMalloc(allocator, sizeof(cf_matched_terms)));
  if (list == nullptr) return nullptr;
  std::memset(list, 0, sizeof *list);
  list->allocator = allocator;
  if (count != 0) {
    const uint64_t bytes = count * sizeof(cf_matched_term);
    list->items = static_cast<cf_matched_term*>(ZAQMalloc(allocator, bytes));
    if (list->items == nullptr) {
      ZAQFree(allocator, list);
      return nullptr;
    }
    std::memset(list->items, 0, bytes);
  }
  // Set before the matcher fills the records, because FreeList relies on it to find the texts made
  // before a failure.
  list->capacity = count;
  const int64_t n = base->matcher.GetMatchedTerms(&list->summary, list->items, count);
  if (n < 0) {
    FreeList(list);
    return nullptr;
  }
  // The matcher returns how many entries it has, not how many it copied, hence the limit to the
  // records allocated.
  list->count = std::min<uint64_t>(static_cast<uint64_t>(n), count);
  return list;
}

void wuq_terms_base_sort_matched_terms(cf_matched_terms* list) {
  if (list == nullptr || list->items == nullptr) return;
  // The sort is not stable: records equal in text and in all compared attributes may come out in
  // either order.
  std::sort(list->items, list->items + list->count, MatchedBefore);
}

void wuq_terms_base_free_matched_terms(cf_matched_terms* list) {
  if (list != nullptr) FreeList(list);
}
