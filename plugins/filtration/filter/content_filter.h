// The content filter: classifies documents against one read-only filtration database. It keeps
// the buffers of a check from check to check (they only grow) and runs the check: the document
// lemmatised, scored against the samples and the terms, the scores carried up the category
// tree, every touched category decided and the positive ones returned.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plugins/filtration/database/filterdb.h"
#include "plugins/filtration/terms/terms_matcher.h"
#include "zaq/filtration.h"

namespace filtration {
constexpr uint32_t kContentFilterLiveTag = 0xFE1215EC;
constexpr uint64_t kCheckCounterLimit = 200;
constexpr uint64_t kTermBufferStart = 256;

// Statuses of a check result.
constexpr int32_t kCheckDone = 0;
constexpr int32_t kCheckNotAFilter = 1;
constexpr int32_t kCheckSignaturesFailed = 2;
constexpr int32_t kCheckUnknownCategory = 3;
constexpr int32_t kCheckFailed = 5;
}  // namespace filtration

// The leading fields are the ones the engine reads (cf_content_filter_head).
struct content_filter {
  const ZAQAllocator* allocator;
  LoaderContext* context;
  uint32_t live_tag;
  filterdb* database;
  uint64_t check_counter;
  cf_work_list* work_list;
  cf_signature_hits* signature_hits;
  // Category term hits of the last check.
  filtration::terms::terms_category_hit* terms_result;
  uint64_t terms_result_count;
  uint64_t terms_result_capacity;
  // Matched terms of the last check and the document summary (first record only).
  cf_matched_term* terms_found;
  cf_document_summary* info_array;
  uint64_t terms_found_count;
  uint64_t terms_found_capacity;
  uint64_t counter_limit;
};
static_assert(offsetof(content_filter, live_tag) == offsetof(cf_content_filter_head, live_tag) &&
              offsetof(content_filter, database) == offsetof(cf_content_filter_head, database) &&
              offsetof(content_filter, check_counter) ==
                  offsetof(cf_content_filter_head, check_counter) &&
              offsetof(content_filter, work_list) == offsetof(cf_content_filter_head, work_list) &&
              offsetof(content_filter, signature_hits) ==
                  offsetof(cf_content_filter_head, signature_hits));

content_filter* filter_open(const ZAQAllocator* allocator, LoaderContext* context,
                            const char16_t* path);
content_filter* filter_open_fs(const ZAQAllocator* allocator, LoaderContext* context,
                               fstorage* storage);
cf_check_result* filter_check(content_filter* filter, const cf_document* subject,
                              const cf_document* body, cf_check_result* result, int merge_mode);
int filter_close(content_filter* filter);
void FreeCheckResult(cf_check_result* result);
// Whether the pointer is a content filter still open.
bool IsLiveFilter(const content_filter* filter);
// Whether the filter's database keeps its texts in UTF-8 (its processor's flag 0x4000).
bool HasFilterOption4000(const content_filter* filter);
