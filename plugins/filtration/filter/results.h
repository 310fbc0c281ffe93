// Per-category bookkeeping of a content filter: the work list with one record per category,
// the decision that turns a check's scores into positive and negative categories with a
// reason and a rate, and the array operations that merge, sort, filter, copy and free result
// lists for the engine.
#pragma once

#include <cstdint>

#include "plugins/filtration/catalogue/catalogue.h"
#include "zaq/allocator.h"
#include "zaq/filtration.h"

namespace filtration {

// Category record states.
constexpr uint32_t kResultUntouched = 0;
constexpr uint32_t kResultTouched = 1;
constexpr uint32_t kResultPositive = 2;
constexpr uint32_t kResultNegative = 3;

// Reasons of a positive decision.
constexpr int32_t kReasonSignature = 1;
constexpr int32_t kReasonStrict = 2;
constexpr int32_t kReasonLimit = 3;

constexpr int32_t kMaxRate = 95;

// The rate curve over a category's limit.
double RateCurve(int64_t limit);
// The integer part of total / (K(limit) x limit) x 100 plus a bias, at most 95; 0 for a
// limit of 0 or below.
int32_t RateOf(double total, int64_t limit, double bias);

// The catalogue the stamp of a sort orders by: the content filter's database's.
const cf_catalogue* StampCatalogue(const void* stamp);

}  // namespace filtration

// Null when memory runs out or the catalogue's links reach a category twice.
cf_work_list* work_list_create(const ZAQAllocator* allocator, cf_catalogue* catalogue);
void work_list_free(cf_work_list* list);
// 0, or -1 without list or items.
int work_list_reset(cf_work_list* list);
// The record of a category, or null.
cf_category_result* work_list_record(cf_work_list* list, const cf_category* category);
// Decides every touched record: 0, or -1 without list.
int work_list_decide(cf_work_list* list);

int FreeResults(cf_result_container* results);
uint64_t CompactResults(cf_result_container* results);
uint64_t FilterWeakResults(cf_result_container* results);
void SortResults(const void* stamp, cf_result_container* results);
cf_result_container* CopyResults(const cf_result_container* results);
// 0, or -1 (a category missing from the catalogue, or no memory).
int MergeCheckResult(cf_work_list* work_list, cf_check_result* result, int mode);
void SortCategoryHits(const void* stamp, cf_check_result* result);
// 1 when the weight reaches the threshold of the category and of every ancestor.
int CheckCategoryWeight(const cf_catalogue* catalogue, const cf_category_weight* record);
