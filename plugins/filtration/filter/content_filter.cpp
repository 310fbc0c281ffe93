#include "plugins/filtration/filter/content_filter.h"

#include <cstring>

#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "plugins/filtration/document/document_intake.h"
#include "plugins/filtration/filter/results.h"

using namespace filtration;
namespace t = filtration::terms;

namespace {

// Grows an array of records to a capacity, the added records zeroed: false on no memory.
template <typename T>
bool GrowTo(const ZAQAllocator* allocator, T** array, uint64_t old_capacity, uint64_t capacity) {
  T* grown = static_cast<T*>(ZAQRealloc(allocator, *array, capacity * sizeof(T)));
  if (grown == nullptr) return false;
  std::memset(static_cast<void*>(grown + old_capacity), 0, (capacity - old_capacity) * sizeof(T));
  *array = grown;
  return true;
}

uint64_t Headroom(uint64_t need) { return (need / 128 + 5) * 128; }

void FreeFoundTexts(content_filter* f) {
  for (uint64_t i = 0; i < f->terms_found_count && i < f->terms_found_capacity; ++i) {
    cf_matched_term& m = f->terms_found[i];
    if (m.text != nullptr) {
      ZAQFree(m.allocator != nullptr ? m.allocator : f->allocator, m.text);
      m.text = nullptr;
    }
  }
  f->terms_found_count = 0;
}

content_filter* Open(const ZAQAllocator* allocator, LoaderContext* context, const char16_t* path,
                     fstorage* storage, bool by_storage) {
  allocator = ZAQResolveAllocator(allocator);
  const char* name = "filter_open_fs";
  auto log = [&](const char* plain, const char* formatted) {
    if (by_storage) {
      ZAQLogError(u"%hs: %hs", name, formatted);
    } else {
      ZAQLogError(u"%hs", plain);
    }
  };
  auto* f = static_cast<content_filter*>(ZAQMalloc(allocator, sizeof(content_filter)));
  if (f == nullptr) {
    if (by_storage) ZAQLogError(u"%hs: no memory to create content_filter object", name);
    return nullptr;
  }
  std::memset(f, 0, sizeof *f);
  f->allocator = allocator;
  f->context = context;
  f->live_tag = kContentFilterLiveTag;
  f->database = by_storage ? filterdb_open_ro_check_fs(allocator, context, storage)
                           : filterdb_open_ro_check(allocator, context, path);
  if (f->database == nullptr) {
    log("filterdb_open_ro_check failed", "filterdb_open_ro_check_fs failed");
    filter_close(f);
    return nullptr;
  }
  f->work_list = work_list_create(allocator, f->database->catalogue);
  if (f->work_list == nullptr) {
    log("work_list_create failed", "work_list_create failed");
    filter_close(f);
    return nullptr;
  }
  f->counter_limit = kCheckCounterLimit;
  f->terms_result_capacity = kTermBufferStart;
  f->terms_result = static_cast<t::terms_category_hit*>(
      ZAQMalloc(allocator, kTermBufferStart * sizeof(t::terms_category_hit)));
  if (f->terms_result == nullptr) {
    log("terms_result.array malloc failed", "no memory to create result terms array");
    filter_close(f);
    return nullptr;
  }
  std::memset(f->terms_result, 0, kTermBufferStart * sizeof(t::terms_category_hit));
  f->terms_found_capacity = kTermBufferStart;
  f->terms_found = static_cast<cf_matched_term*>(
      ZAQMalloc(allocator, kTermBufferStart * sizeof(cf_matched_term)));
  f->info_array = static_cast<cf_document_summary*>(
      ZAQMalloc(allocator, kTermBufferStart * sizeof(cf_document_summary)));
  if (f->terms_found == nullptr || f->info_array == nullptr) {
    log("terms_found.array | terms_found.info_array malloc failed",
        "no memory to create found terms array");
    filter_close(f);
    return nullptr;
  }
  std::memset(f->terms_found, 0, kTermBufferStart * sizeof(cf_matched_term));
  std::memset(f->info_array, 0, kTermBufferStart * sizeof(cf_document_summary));
  return f;
}

// Carries one score up a category's ancestors; false when one has no record.
template <typename Add>
bool ForAncestors(content_filter* f, cf_category* category, Add&& add) {
  uint64_t steps = 0;
  for (cf_category* c = cf_category_parent(category); c != nullptr; c = cf_category_parent(c)) {
    if (++steps > f->work_list->count) return false;
    cf_category_result* r = work_list_record(f->work_list, c);
    if (r == nullptr) return false;
    add(r);
  }
  return true;
}

// The signature step: 0, or the status that ends the check.
int32_t SignatureStep(content_filter* f, const lp_result& words, cf_fingerprint** fingerprint) {
  filterdb* db = f->database;
  if (f->signature_hits != nullptr) f->signature_hits->count = 0;
  if (db->signatures == nullptr) return kCheckDone;
  *fingerprint = sigdb_fingerprint(db->signatures, &words, 0);
  if (*fingerprint == nullptr) return kCheckDone;
  cf_signature_hits* hits = sigdb_lookup(db->signatures, *fingerprint, f->signature_hits);
  f->signature_hits = hits;
  if (hits == nullptr) return kCheckSignaturesFailed;
  for (uint64_t i = 0; i < hits->count; ++i) {
    const cf_signature_hit& hit = hits->items[i];
    cf_category* c = hit.category_id <= 0xFFFF
                         ? cf_catalogue_find(db->catalogue, static_cast<uint16_t>(hit.category_id))
                         : nullptr;
    cf_category_result* r = work_list_record(f->work_list, c);
    if (r == nullptr) return kCheckUnknownCategory;
    r->signature_weight = hit.similarity;
    r->signature_score = hit.similarity;
    r->state = kResultTouched;
    const bool ok = ForAncestors(f, c, [&](cf_category_result* a) {
      if (hit.similarity > a->signature_score) a->signature_score = hit.similarity;
      a->state = kResultTouched;
    });
    if (!ok) return kCheckUnknownCategory;
  }
  return kCheckDone;
}

// The terms step and the matched terms: 0, or the status that ends the check.
int32_t TermsStep(content_filter* f, const lp_result& words) {
  filterdb* db = f->database;
  f->terms_result_count = 0;
  int64_t n = wuq_terms_base_check(db->terms, f->terms_result, f->terms_result_capacity, &words,
                                   db->catalogue);
  if (n > static_cast<int64_t>(f->terms_result_capacity)) {
    const uint64_t capacity = Headroom(static_cast<uint64_t>(n));
    if (!GrowTo(f->allocator, &f->terms_result, f->terms_result_capacity, capacity)) {
      return kCheckFailed;
    }
    f->terms_result_capacity = capacity;
    n = wuq_terms_base_check(db->terms, f->terms_result, f->terms_result_capacity, &words,
                             db->catalogue);
  }
  if (n < 0) return kCheckFailed;

  FreeFoundTexts(f);
  if (db->terms == nullptr) return kCheckFailed;
  auto ask = [&] {
    t::TermsBusy busy(&db->terms->busy);
    return db->terms->matcher.GetMatchedTerms(f->info_array, f->terms_found,
                                              f->terms_found_capacity);
  };
  int64_t m = ask();
  if (m > static_cast<int64_t>(f->terms_found_capacity)) {
    const uint64_t capacity = Headroom(static_cast<uint64_t>(m));
    f->terms_found_count = f->terms_found_capacity;  // their texts go with the next request
    if (!GrowTo(f->allocator, &f->terms_found, f->terms_found_capacity, capacity) ||
        !GrowTo(f->allocator, &f->info_array, f->terms_found_capacity, capacity)) {
      return kCheckFailed;
    }
    f->terms_found_capacity = capacity;
    m = ask();
  }
  if (m < 0) return kCheckFailed;
  f->terms_found_count = static_cast<uint64_t>(m);
  f->terms_result_count = static_cast<uint64_t>(n);

  for (uint64_t i = 0; i < f->terms_result_count; ++i) {
    const t::terms_category_hit& hit = f->terms_result[i];
    cf_category* c = cf_catalogue_find(db->catalogue, hit.category_id);
    cf_category_result* r = work_list_record(f->work_list, c);
    if (r == nullptr) return kCheckUnknownCategory;
    r->last_strict_count = hit.strict_count;
    r->last_score = hit.score;
    r->last_supplementary_score = hit.supplementary;
    r->total += hit.score;
    r->supplementary_sum += hit.supplementary;
    r->strict_count_sum += static_cast<uint32_t>(hit.strict_count);
    r->state = kResultTouched;
    const bool ok = ForAncestors(f, c, [&](cf_category_result* a) {
      a->total += hit.score;
      a->supplementary_sum += hit.supplementary;
      a->strict_count_sum += static_cast<uint32_t>(hit.strict_count);
      a->state = kResultTouched;
    });
    if (!ok) return kCheckUnknownCategory;
  }
  return kCheckDone;
}

}  // namespace

bool IsLiveFilter(const content_filter* filter) {
  return filter != nullptr && filter->live_tag == kContentFilterLiveTag;
}

bool HasFilterOption4000(const content_filter* filter) {
  if (filter == nullptr) return false;
  const cf_content_filter_head* head = CfFilterHead(filter);
  if (head->database == nullptr) return false;
  const auto* holder =
      static_cast<const cf_lingproc*>(CfFilterDbHead(head->database)->linguistic_holder);
  if (holder == nullptr || holder->processor == nullptr) return false;
  return (lp_flags(holder) & kLpUtf8) != 0;
}

content_filter* filter_open(const ZAQAllocator* allocator, LoaderContext* context,
                            const char16_t* path) {
  return Open(allocator, context, path, nullptr, false);
}

content_filter* filter_open_fs(const ZAQAllocator* allocator, LoaderContext* context,
                               fstorage* storage) {
  return Open(allocator, context, nullptr, storage, true);
}

cf_check_result* filter_check(content_filter* f, const cf_document* subject,
                              const cf_document* body, cf_check_result* r, int merge_mode) {
  if (f == nullptr) {
    if (r != nullptr) r->status = kCheckNotAFilter;
    return r;
  }
  // A closed or foreign object: nothing of it is read past its tag, not even its allocator.
  const bool live = IsLiveFilter(f);
  const ZAQAllocator* allocator = live ? f->allocator : ZAQDefaultAllocator();
  if (r == nullptr) {
    r = static_cast<cf_check_result*>(ZAQMalloc(allocator, sizeof(cf_check_result)));
    if (r == nullptr) return nullptr;
    std::memset(r, 0, sizeof *r);
    r->allocator = allocator;
  }
  r->status = kCheckDone;
  if (!live) {
    r->status = kCheckNotAFilter;
    r->count = 0;
    r->language = r->second_language = 0;
    return r;
  }
  filterdb* db = f->database;
  cf_document_store store(allocator, db->document_size_limit);
  lp_result words(allocator);
  cf_fingerprint* fingerprint = nullptr;
  auto end = [&](int32_t status) {
    if (status != kCheckDone) {
      r->status = status;
      r->count = 0;
    }
  };
  if (cf_document_intake(&store, subject, body, true) != 0) {
    end(kCheckFailed);
  } else {
    work_list_reset(f->work_list);
    if (db->linguistic != nullptr && lp_state(db->linguistic) != kLpClosed) {
      lp_process(db->linguistic, &store.document, &words);
    }
    int32_t status = SignatureStep(f, words, &fingerprint);
    if (status == kCheckDone) status = TermsStep(f, words);
    if (status == kCheckDone) {
      work_list_decide(f->work_list);
      const int mode = merge_mode == 0 ? 0 : merge_mode == 2 ? 2 : 1;
      if (MergeCheckResult(f->work_list, r, mode) != 0) status = kCheckFailed;
    }
    end(status);
  }
  if (++f->check_counter >= f->counter_limit) f->check_counter = 0;
  if (fingerprint != nullptr) sigdb_free_fingerprint(db->signatures, fingerprint);
  r->language = static_cast<int32_t>(words.primary_lcid);
  r->second_language = static_cast<int32_t>(words.secondary_lcid);
  return r;
}

int filter_close(content_filter* f) {
  if (f == nullptr) return 0;
  f->live_tag = 0;
  work_list_free(f->work_list);
  ZAQFree(f->allocator, f->terms_result);
  if (f->terms_found != nullptr) FreeFoundTexts(f);
  ZAQFree(f->allocator, f->terms_found);
  ZAQFree(f->allocator, f->info_array);
  cf_signature_hits_free(f->signature_hits);
  filterdb_close(f->database);
  const ZAQAllocator* allocator = f->allocator;
  std::memset(f, 0, sizeof *f);
  ZAQFree(allocator, f);
  return 0;
}

void FreeCheckResult(cf_check_result* result) {
  if (result == nullptr) return;
  const ZAQAllocator* allocator = ZAQResolveAllocator(result->allocator);
  ZAQFree(allocator, result->items);
  ZAQFree(allocator, result);
}
