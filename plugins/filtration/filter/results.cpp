#include "plugins/filtration/filter/results.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "foundation/core/memory.h"

namespace filtration {

double RateCurve(int64_t n) {
  if (n <= 0) return 0.0;
  if (n == 1) return 5.0;
  if (n <= 30) return 5.0 - static_cast<double>(n - 1) * 0.034482758620689655;
  if (n <= 60) return 4.0 - static_cast<double>(n - 30) * 0.05;
  if (n <= 100) return 2.5 - static_cast<double>(n - 60) * 0.0125;
  if (n <= 200) return 1.5 - static_cast<double>(n - 200) * 0.005;
  return 1.5;
}

int32_t RateOf(double total, int64_t limit, double bias) {
  if (limit <= 0) return 0;
  const double rate = total / (RateCurve(limit) * static_cast<double>(limit)) * 100.0 + bias;
  if (!(rate < kMaxRate)) return std::isnan(rate) ? 0 : kMaxRate;
  return rate <= 0 ? 0 : static_cast<int32_t>(rate);
}

const cf_catalogue* StampCatalogue(const void* stamp) {
  if (stamp == nullptr) return nullptr;
  const cf_content_filter_head* filter = CfFilterHead(static_cast<const content_filter*>(stamp));
  if (filter->database == nullptr) return nullptr;
  return CfFilterDbHead(filter->database)->catalogue;
}

}  // namespace filtration

using namespace filtration;

namespace {

// A category's ancestors are reached through parent ids; a chain longer than the catalogue
// goes round in a loop.
template <typename Visit>
bool ForEachAncestor(const cf_catalogue* catalogue, const cf_category* category, Visit&& visit) {
  uint64_t steps = 0;
  for (const cf_category* c = cf_category_parent(category); c != nullptr;
       c = cf_category_parent(c)) {
    if (++steps > catalogue->count) return false;
    if (!visit(c)) return false;
  }
  return true;
}

// Depth first, siblings by name: each category's order key, computed once per catalogue.
// A category the catalogue does not hold comes first.
class CategoryOrder {
 public:
  explicit CategoryOrder(const cf_catalogue* catalogue) : catalogue_(catalogue) {
    // Keys are made when a catalogue is opened or merged; an edited one is keyed again here.
    if (catalogue_ != nullptr && !catalogue_->order_ready &&
        cf_catalogue_compute_order(const_cast<cf_catalogue*>(catalogue_)) == 0) {
      catalogue_ = nullptr;
    }
  }
  int Compare(uint16_t a, uint16_t b) const {
    const uint32_t x = KeyOf(a), y = KeyOf(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }

 private:
  uint32_t KeyOf(uint16_t id) const {
    const cf_category* c = catalogue_ != nullptr ? cf_catalogue_find(catalogue_, id) : nullptr;
    return c != nullptr ? c->order_key : 0;
  }

  const cf_catalogue* catalogue_;
};

}  // namespace

// --- The work list ----------------------------------------------------------------------------

cf_work_list* work_list_create(const ZAQAllocator* allocator, cf_catalogue* catalogue) {
  allocator = ZAQResolveAllocator(allocator);
  auto* list = static_cast<cf_work_list*>(ZAQMalloc(allocator, sizeof(cf_work_list)));
  if (list == nullptr) return nullptr;
  *list = cf_work_list{nullptr, 0, 0, catalogue, allocator};
  if (catalogue == nullptr || catalogue->root_id == 0) return list;
  auto fail = [&] {
    work_list_free(list);
    return nullptr;
  };
  // Work indices of an earlier list over this catalogue are forgotten.
  for (uint64_t i = 0; i < catalogue->count; ++i) catalogue->items[i]->user_word = 0;
  // Depth first over first-child and next-sibling links, without recursion.
  std::vector<cf_category*> pending{cf_catalogue_root(catalogue)};
  while (!pending.empty()) {
    cf_category* c = pending.back();
    pending.pop_back();
    for (; c != nullptr; c = cf_category_next(c)) {
      if (c->user_word != 0) return fail();
      if (list->count == list->capacity) {
        const uint64_t capacity = list->capacity + 64;
        auto* items = static_cast<cf_category_result*>(
            ZAQRealloc(allocator, list->items, capacity * sizeof(cf_category_result)));
        if (items == nullptr) return fail();
        list->items = items;
        list->capacity = capacity;
      }
      cf_category_result& r = list->items[list->count++];
      r = cf_category_result{};
      r.category_id = c->id;
      r.limit = static_cast<int32_t>(c->limit);
      r.signature_threshold = c->threshold_percent / 100.0;
      c->user_word = list->count;
      if (cf_category* child = cf_category_first_child(c)) pending.push_back(child);
    }
  }
  std::sort(list->items, list->items + list->count,
            [](const cf_category_result& a, const cf_category_result& b) {
              return a.category_id < b.category_id;
            });
  for (uint64_t i = 0; i < list->count; ++i) {
    cf_catalogue_find(catalogue, list->items[i].category_id)->user_word = i + 1;
  }
  return list;
}

void work_list_free(cf_work_list* list) {
  if (list == nullptr) return;
  ZAQFree(list->allocator, list->items);
  ZAQFree(list->allocator, list);
}

int work_list_reset(cf_work_list* list) {
  if (list == nullptr || (list->items == nullptr && list->count != 0)) return -1;
  for (uint64_t i = 0; i < list->count; ++i) {
    cf_category_result& r = list->items[i];
    cf_category_result kept{};
    kept.category_id = r.category_id;
    kept.limit = r.limit;
    kept.signature_threshold = r.signature_threshold;
    r = kept;
  }
  return 0;
}

cf_category_result* work_list_record(cf_work_list* list, const cf_category* category) {
  if (list == nullptr || category == nullptr) return nullptr;
  const uint64_t index = category->user_word;
  if (index < 1 || index > list->count) return nullptr;
  cf_category_result* r = &list->items[index - 1];
  return r->category_id == category->id ? r : nullptr;
}

namespace {

// Whether a record still waits for its decision.
bool Undecided(const cf_category_result* r) {
  return r != nullptr && r->state != kResultPositive && r->state != kResultNegative;
}

void DecideOne(cf_work_list* list, cf_category* category, cf_category_result* r) {
  const cf_category_result* parent = work_list_record(list, cf_category_parent(category));
  if (parent != nullptr && parent->state == kResultNegative) {
    r->state = kResultNegative;
  } else {
    if (parent != nullptr) r->total += r->supplementary_sum;
    if (r->signature_score >= r->signature_threshold) {
      r->state = kResultPositive;
      r->reason = kReasonSignature;
    } else if (r->strict_count_sum > 0) {
      r->state = kResultPositive;
      r->reason = kReasonStrict;
    } else if (r->total > static_cast<double>(r->limit)) {
      r->state = kResultPositive;
      r->reason = kReasonLimit;
    } else {
      r->state = kResultNegative;
    }
  }
  r->rate = RateOf(r->total, r->limit, 1e-10);
}

// A category after its ancestors: each round decides the topmost one still undecided.
void Decide(cf_work_list* list, cf_category* category) {
  for (uint64_t round = 0; round <= list->count; ++round) {
    cf_category_result* own = work_list_record(list, category);
    if (!Undecided(own)) return;
    cf_category* top = category;
    cf_category_result* top_record = own;
    uint64_t steps = 0;
    for (cf_category* c = cf_category_parent(category); c != nullptr && steps <= list->count;
         c = cf_category_parent(c), ++steps) {
      cf_category_result* r = work_list_record(list, c);
      if (!Undecided(r)) break;
      top = c;
      top_record = r;
    }
    DecideOne(list, top, top_record);
  }
}

}  // namespace

int work_list_decide(cf_work_list* list) {
  if (list == nullptr) return -1;
  for (uint64_t i = 0; i < list->count; ++i) {
    if (list->items[i].state != kResultTouched || list->catalogue == nullptr) continue;
    cf_category* c = cf_catalogue_find(list->catalogue, list->items[i].category_id);
    if (c != nullptr) Decide(list, c);
  }
  return 0;
}

// --- Result arrays ----------------------------------------------------------------------------

int FreeResults(cf_result_container* results) {
  if (results == nullptr) return 0;
  const ZAQAllocator* allocator = ZAQResolveAllocator(results->allocator);
  ZAQFree(allocator, results->items);
  ZAQFree(allocator, results);
  return 0;
}

uint64_t CompactResults(cf_result_container* results) {
  if (results == nullptr || results->items == nullptr) return 0;
  uint64_t kept = 0;
  for (uint64_t i = 0; i < results->count; ++i) {
    if (results->items[i].state != kResultUntouched) results->items[kept++] = results->items[i];
  }
  results->count = kept;
  return kept;
}

uint64_t FilterWeakResults(cf_result_container* results) {
  if (results == nullptr || results->items == nullptr) return 0;
  auto weak = [](const cf_category_result& r) {
    return r.signature_score < 0.7 && r.signature_weight < 0.7 && r.strict_count_sum == 0 &&
           r.last_strict_count == 0 && r.total == 0.0 && r.last_score == 0.0 &&
           r.supplementary_sum == 0.0 && r.last_supplementary_score == 0.0;
  };
  uint64_t kept = 0;
  for (uint64_t i = 0; i < results->count; ++i) {
    if (!weak(results->items[i])) results->items[kept++] = results->items[i];
  }
  results->count = kept;
  return kept;
}

void SortResults(const void* stamp, cf_result_container* results) {
  if (results == nullptr || results->items == nullptr) return;
  for (uint64_t i = 0; i < results->count; ++i) results->items[i].stamp = stamp;
  CategoryOrder order(StampCatalogue(stamp));
  std::sort(results->items, results->items + results->count,
            [&](const cf_category_result& a, const cf_category_result& b) {
              if (a.state != b.state) return a.state < b.state;
              return order.Compare(a.category_id, b.category_id) < 0;
            });
}

void SortCategoryHits(const void* stamp, cf_check_result* result) {
  if (result == nullptr || result->items == nullptr) return;
  for (uint64_t i = 0; i < result->count; ++i) result->items[i].stamp = stamp;
  CategoryOrder order(StampCatalogue(stamp));
  std::sort(result->items, result->items + result->count,
            [&](const cf_category_hit& a, const cf_category_hit& b) {
              return order.Compare(a.category_id, b.category_id) < 0;
            });
}

cf_result_container* CopyResults(const cf_result_container* results) {
  if (results == nullptr) return nullptr;
  const ZAQAllocator* allocator = ZAQResolveAllocator(results->allocator);
  auto* copy = static_cast<cf_result_container*>(ZAQMalloc(allocator, sizeof(cf_result_container)));
  if (copy == nullptr) return nullptr;
  *copy = cf_result_container{nullptr, results->count, results->count, results->catalogue,
                              results->allocator};
  if (results->count != 0 && results->items != nullptr) {
    const uint64_t bytes = results->count * sizeof(cf_category_result);
    copy->items = static_cast<cf_category_result*>(ZAQMalloc(allocator, bytes));
    if (copy->items == nullptr) {
      ZAQFree(allocator, copy);
      return nullptr;
    }
    std::memcpy(copy->items, results->items, bytes);
  } else {
    copy->count = copy->capacity = 0;
  }
  return copy;
}

int MergeCheckResult(cf_work_list* w, cf_check_result* h, int mode) {
  if (w == nullptr || h == nullptr) return -1;
  if (w->count == 0) return 0;
  // Which records a result shows: positive and not hidden.
  // The state first: most records are not positive, and their category need not be found.
  auto reportable = [&](const cf_category_result& r) {
    return r.state == kResultPositive &&
           (cf_catalogue_find(w->catalogue, r.category_id)->flags & 1) == 0;
  };
  uint64_t n = 0;
  uint64_t cursor = 0;
  const bool merging = h->count != 0 && mode != 0;
  for (uint64_t i = 0; i < w->count; ++i) {
    const cf_category_result& r = w->items[i];
    const cf_category* c =
        w->catalogue != nullptr ? cf_catalogue_find(w->catalogue, r.category_id) : nullptr;
    if (c == nullptr) return -1;
    if (r.state != kResultPositive || (c->flags & 1) != 0) continue;
    if (merging) {
      while (cursor < h->count && h->items[cursor].category_id < r.category_id) ++cursor;
      if (cursor < h->count && h->items[cursor].category_id == r.category_id) continue;
    }
    ++n;
  }
  if (mode == 0) h->count = 0;
  // The items are freed through the result's allocator: they grow through it too.
  const ZAQAllocator* allocator =
      ZAQResolveAllocator(h->allocator != nullptr ? h->allocator : w->allocator);
  if (h->count + n > h->capacity) {
    const uint64_t capacity = ((h->count + n) / 16 + 1) * 16;
    auto* items = static_cast<cf_category_hit*>(
        ZAQRealloc(allocator, h->items, capacity * sizeof(cf_category_hit)));
    if (items == nullptr) return -1;
    h->items = items;
    h->capacity = capacity;
    if (h->allocator == nullptr) h->allocator = allocator;
  }
  auto hit_of = [](const cf_category_result& r) {
    return cf_category_hit{r.category_id, r.reason, r.total, r.rate, nullptr};
  };
  if (h->count == 0) {
    for (uint64_t i = 0; i < w->count; ++i) {
      if (reportable(w->items[i])) h->items[h->count++] = hit_of(w->items[i]);
    }
    return 0;
  }
  uint64_t write = h->count + n;  // one past the write position
  uint64_t k = h->count;
  for (uint64_t i = w->count; i-- > 0;) {
    const cf_category_result& r = w->items[i];
    if (!reportable(r)) continue;
    while (k > 0 && h->items[k - 1].category_id > r.category_id) h->items[--write] = h->items[--k];
    if (k > 0 && h->items[k - 1].category_id == r.category_id) {
      cf_category_hit hit = h->items[--k];
      hit.reason = std::max(hit.reason, r.reason);
      hit.score = mode == 1 ? r.total + hit.score : std::max(r.total, hit.score);
      hit.rate = RateOf(hit.score, r.limit, 0.0);
      h->items[--write] = hit;
    } else {
      h->items[--write] = hit_of(r);
    }
  }
  h->count += n;
  return 0;
}

int CheckCategoryWeight(const cf_catalogue* catalogue, const cf_category_weight* record) {
  if (catalogue == nullptr || record == nullptr) return 0;
  const cf_category* c = cf_catalogue_find(catalogue, record->category_id);
  if (c == nullptr) return 0;
  const double weight = record->weight;
  if (!(weight >= c->threshold_percent / 100.0)) return 0;
  return ForEachAncestor(catalogue, c, [&](const cf_category* a) {
           return weight >= a->threshold_percent / 100.0;
         })
             ? 1
             : 0;
}
