#include "tests/doubles/filtration_double.h"

#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"

namespace doubles {

cf_check_result* FiltrationDouble::MakeResult(const ZAQAllocator* allocator) {
  auto* result = static_cast<cf_check_result*>(ZAQCalloc(allocator, sizeof(cf_check_result)));
  if (result != nullptr) result->allocator = allocator;
  return result;
}

bool FiltrationDouble::AddHit(cf_check_result* result, uint16_t category_id, double score) {
  if (result->count == result->capacity) {
    const uint64_t capacity = result->capacity == 0 ? 4 : result->capacity * 2;
    void* grown = ZAQRealloc(result->allocator, result->items, capacity * sizeof(cf_category_hit));
    if (grown == nullptr) return false;
    result->items = static_cast<cf_category_hit*>(grown);
    result->capacity = capacity;
  }
  result->items[result->count++] = cf_category_hit{category_id, 3, score, 0, nullptr};
  return true;
}

uint32_t FiltrationDouble::cfdata_compile(const ZAQAllocator* allocator, LoaderContext* context,
                                          fstorage* storage, const cf_build_options* options,
                                          cf_compile_error* error, const cf_source_buffer* sources,
                                          int count) {
  Count("cfdata_compile");
  if (on_cfdata_compile) return on_cfdata_compile(allocator, context, storage, options, error, sources, count);
  return 1;
}
uint32_t FiltrationDouble::CompileToFile(const ZAQAllocator*, LoaderContext*, const char16_t*,
                                         const cf_build_options*, cf_compile_error*, void*,
                                         const cf_source_buffer*, int) {
  Count("CompileToFile");
  return 1;
}
uint32_t FiltrationDouble::CompileFilesToFile(const ZAQAllocator*, LoaderContext*,
                                              const char16_t*, const cf_build_options*,
                                              cf_compile_error*, void*, const cf_source_file*,
                                              int) {
  Count("CompileFilesToFile");
  return 1;
}
content_filter* FiltrationDouble::filter_open(const ZAQAllocator*, LoaderContext*,
                                              const char16_t*) {
  Count("filter_open");
  return nullptr;
}
content_filter* FiltrationDouble::filter_open_fs(const ZAQAllocator*, LoaderContext*,
                                                 fstorage*) {
  Count("filter_open_fs");
  return nullptr;
}
bool FiltrationDouble::IsFilterDbStorage(fstorage*) {
  Count("IsFilterDbStorage");
  return false;
}
bool FiltrationDouble::HasFilterOption4000(content_filter*) {
  Count("HasFilterOption4000");
  return false;
}
cf_check_result* FiltrationDouble::filter_check(content_filter* filter,
                                                const cf_document* subject,
                                                const cf_document* body,
                                                cf_check_result* result, int merge_mode) {
  Count("filter_check");
  if (on_filter_check) return on_filter_check(filter, subject, body, result, merge_mode);
  return nullptr;
}
int FiltrationDouble::filter_close(content_filter*) {
  Count("filter_close");
  return 0;
}
void FiltrationDouble::FreeCheckResult(cf_check_result* result) {
  Count("FreeCheckResult");
  if (result == nullptr) return;
  ZAQFree(result->allocator, result->items);
  ZAQFree(result->allocator, result);
}
int FiltrationDouble::MakeFUZChecksums(content_filter* filter, const char* subject,
                                       uint64_t subject_length, const char* body,
                                       uint64_t body_length, int flags, void* output,
                                       uint64_t capacity) {
  Count("MakeFUZChecksums");
  if (on_make_fuz_checksums) {
    return on_make_fuz_checksums(filter, subject, subject_length, body, body_length, flags,
                                 output, capacity);
  }
  return -1;
}
namespace {
template <typename C>
cf_category* Handle(C* c) {
  return reinterpret_cast<cf_category*>(c);
}
}  // namespace

void FiltrationDouble::AddCategory(uint16_t id, uint16_t parent, const char* name,
                                   const char* text) {
  Category* up = parent != 0 ? Find(parent) : nullptr;
  categories_.push_back(Category{id, name, text != nullptr ? text : "", text != nullptr, up});
  Category* c = &categories_.back();
  Category** link = up != nullptr ? &up->first_child : &first_top_;
  while (*link != nullptr) link = &(*link)->next;
  *link = c;
}
FiltrationDouble::Category* FiltrationDouble::Find(uint16_t id) {
  for (Category& c : categories_) {
    if (c.id == id) return &c;
  }
  return nullptr;
}
cf_category* FiltrationDouble::GetRootCategory(content_filter*) {
  Count("GetRootCategory");
  return Handle(first_top_);
}
cf_category* FiltrationDouble::GetCategoryById(content_filter*, uint16_t id) {
  Count("GetCategoryById");
  return Handle(Find(id));
}
cf_category* FiltrationDouble::GetParentCategory(cf_category* c) {
  Count("GetParentCategory");
  return c != nullptr ? Handle(reinterpret_cast<Category*>(c)->parent) : nullptr;
}
cf_category* FiltrationDouble::GetNextCategory(cf_category* c) {
  Count("GetNextCategory");
  return c != nullptr ? Handle(reinterpret_cast<Category*>(c)->next) : nullptr;
}
cf_category* FiltrationDouble::GetFirstChildCategory(cf_category* c) {
  Count("GetFirstChildCategory");
  return c != nullptr ? Handle(reinterpret_cast<Category*>(c)->first_child) : nullptr;
}
const char* FiltrationDouble::GetCategoryName(cf_category* c) {
  Count("GetCategoryName");
  return c != nullptr ? reinterpret_cast<Category*>(c)->name.c_str() : nullptr;
}
const char* FiltrationDouble::GetCategoryText(cf_category* c) {
  Count("GetCategoryText");
  auto* k = reinterpret_cast<Category*>(c);
  return k != nullptr && k->has_text ? k->text.c_str() : nullptr;
}
uint16_t FiltrationDouble::GetCategoryId(cf_category* c) {
  Count("GetCategoryId");
  return c != nullptr ? reinterpret_cast<Category*>(c)->id : 0;
}
int FiltrationDouble::GetCategoryFlag(cf_category*) {
  Count("GetCategoryFlag");
  return -1;
}
int FiltrationDouble::GetCategoryParam(cf_category*) {
  Count("GetCategoryParam");
  return -1;
}
int FiltrationDouble::GetCategoryThreshold(cf_category*) {
  Count("GetCategoryThreshold");
  return -1;
}
filterdb* FiltrationDouble::filterdb_create(const ZAQAllocator*, LoaderContext*,
                                            const cf_filterdb_options*, fstorage*) {
  Count("filterdb_create");
  return nullptr;
}
int FiltrationDouble::filterdb_save(filterdb*, int) {
  Count("filterdb_save");
  return -1;
}
int FiltrationDouble::filterdb_close(filterdb*) {
  Count("filterdb_close");
  return -1;
}
void FiltrationDouble::GetDefaultFilterDbOptions(cf_filterdb_options*) {
  Count("GetDefaultFilterDbOptions");
}
cf_category* FiltrationDouble::AddTopCategory(cf_catalogue*, const cf_category_attrs*) {
  Count("AddTopCategory");
  return nullptr;
}
cf_category* FiltrationDouble::AddChildCategory(cf_category*, const cf_category_attrs*) {
  Count("AddChildCategory");
  return nullptr;
}
cf_category* FiltrationDouble::AddSiblingCategory(cf_category*, const cf_category_attrs*) {
  Count("AddSiblingCategory");
  return nullptr;
}
cf_category* FiltrationDouble::FindCategoryByName(cf_category*, const char*) {
  Count("FindCategoryByName");
  return nullptr;
}
cf_category* FiltrationDouble::GetCatalogueRoot(cf_catalogue*) {
  Count("GetCatalogueRoot");
  return nullptr;
}
int FiltrationDouble::SetCategoryText(cf_category*, const char*) {
  Count("SetCategoryText");
  return -1;
}
cf_category* FiltrationDouble::GetFirstChildCategory2(cf_category*) {
  Count("GetFirstChildCategory2");
  return nullptr;
}
void FiltrationDouble::GetDefaultCategoryAttrs(cf_category_attrs*) {
  Count("GetDefaultCategoryAttrs");
}
void FiltrationDouble::SetExtractorOption(cf_text_extractor* extractor, cf_text_sink sink) {
  Count("SetExtractorOption");
  if (on_set_extractor_option) on_set_extractor_option(extractor, sink);
}
int16_t FiltrationDouble::RunAndDestroyExtractor(cf_text_extractor* extractor,
                                                 const char* data, uint64_t length) {
  Count("RunAndDestroyExtractor");
  if (on_run_and_destroy) return on_run_and_destroy(extractor, data, length);
  return extractor == nullptr ? -22 : 0;
}
int16_t FiltrationDouble::RunExtractor(cf_text_extractor* extractor, const char* data,
                                       uint64_t length) {
  Count("RunExtractor");
  if (on_run_extractor) return on_run_extractor(extractor, data, length);
  return kCfExtractorNothingToRun;
}
cf_text_extractor* FiltrationDouble::CreateExtractor(const ZAQAllocator* allocator,
                                                     LoaderContext* context, uint32_t flags,
                                                     uint32_t kinds, uint64_t user_value,
                                                     cf_html_features_slot* features) {
  Count("CreateExtractor");
  if (on_create_extractor) {
    return on_create_extractor(allocator, context, flags, kinds, user_value, features);
  }
  return nullptr;
}
uint32_t FiltrationDouble::GetExtractorKind(cf_text_extractor* extractor) {
  Count("GetExtractorKind");
  if (on_get_extractor_kind) return on_get_extractor_kind(extractor);
  return 0;
}
cf_matched_terms* FiltrationDouble::GetMatchedTerms(cf_terms_base* terms) {
  Count("GetMatchedTerms");
  if (on_get_matched_terms) return on_get_matched_terms(terms);
  return nullptr;
}
void FiltrationDouble::SortMatchedTerms(cf_matched_terms* list) {
  Count("SortMatchedTerms");
  if (on_sort_matched_terms) on_sort_matched_terms(list);
}
void FiltrationDouble::FreeMatchedTerms(cf_matched_terms* list) {
  Count("FreeMatchedTerms");
  if (on_free_matched_terms) on_free_matched_terms(list);
}
int FiltrationDouble::AddTerm(cf_terms_base*, const cf_term_attributes*, const char*) {
  Count("AddTerm");
  return -22;
}
const char* FiltrationDouble::GetErrorText(int) {
  Count("GetErrorText");
  return "";
}
const char* FiltrationDouble::GetCompileMessageText(int) {
  Count("GetCompileMessageText");
  return nullptr;
}
char16_t* FiltrationDouble::FormatCompileError(const cf_compile_message*, char16_t* buffer, int,
                                               int) {
  Count("FormatCompileError");
  return buffer;
}
int FiltrationDouble::FreeResults(cf_result_container* results) {
  Count("FreeResults");
  if (on_free_results) return on_free_results(results);
  return 0;
}
uint64_t FiltrationDouble::CompactResults(cf_result_container*) {
  Count("CompactResults");
  return 0;
}
uint64_t FiltrationDouble::FilterWeakResults(cf_result_container*) {
  Count("FilterWeakResults");
  return 0;
}
void FiltrationDouble::SortResults(const void*, cf_result_container*) { Count("SortResults"); }
cf_result_container* FiltrationDouble::CopyResults(cf_result_container*) {
  Count("CopyResults");
  return nullptr;
}
int FiltrationDouble::MergeCheckResult(cf_work_list* work_list, cf_check_result* result,
                                       int mode) {
  Count("MergeCheckResult");
  if (on_merge_check_result) return on_merge_check_result(work_list, result, mode);
  return 0;
}
void FiltrationDouble::SortCategoryHits(const void* stamp, cf_check_result* result) {
  Count("SortCategoryHits");
  if (on_sort_category_hits) {
    on_sort_category_hits(stamp, result);
    return;
  }
  if (result == nullptr) return;
  for (uint64_t i = 0; i < result->count; ++i) result->items[i].stamp = stamp;
}
cf_signature_hits* FiltrationDouble::CopySignatureHits(cf_signature_hits* hits) {
  Count("CopySignatureHits");
  if (on_copy_signature_hits) return on_copy_signature_hits(hits);
  return nullptr;
}
void FiltrationDouble::FreeSignatureHits(cf_signature_hits* hits) {
  Count("FreeSignatureHits");
  if (on_free_signature_hits) on_free_signature_hits(hits);
}
int FiltrationDouble::CheckCategoryWeight(content_filter* filter,
                                          const cf_category_weight* record) {
  Count("CheckCategoryWeight");
  if (on_check_category_weight) return on_check_category_weight(filter, record);
  return 0;
}
int FiltrationDouble::LemmatizeText(const ZAQAllocator*, LoaderContext*, const char*,
                                    char** out_text, uint64_t* out_length, bool, bool, bool,
                                    int, uint8_t) {
  Count("LemmatizeText");
  if (out_text != nullptr) *out_text = nullptr;
  if (out_length != nullptr) *out_length = 0;
  return 1;
}
int FiltrationDouble::LookupById(cf_sample_store* store, uint16_t key, const char** out_text) {
  Count("LookupById");
  if (on_lookup_by_id) return on_lookup_by_id(store, key, out_text);
  return 2;
}
uint32_t FiltrationDouble::LanguageToLCID(const char*) {
  Count("LanguageToLCID");
  return 0;
}

FiltrationDouble* RegisterFiltrationDouble(LoaderContext* context) {
  if (!RegisterInterface<FiltrationDouble>(context, kLibraryIdFiltration, kFiltrationInterfaceId)) {
    return nullptr;
  }
  return dynamic_cast<FiltrationDouble*>(FindInterface(context, kFiltrationInterfaceId));
}

namespace {

struct PassThrough {
  cf_text_extractor_head head;
  cf_text_sink sink = nullptr;
  std::vector<cf_extractor_mark> marks;
};

}  // namespace

void ScriptPassThrough(FiltrationDouble* cf) {
  cf->on_create_extractor = [](const ZAQAllocator*, LoaderContext*, uint32_t, uint32_t,
                               uint64_t user_value, cf_html_features_slot*) {
    auto* x = new PassThrough;
    x->head = cf_text_extractor_head{user_value, nullptr, 0};
    return reinterpret_cast<cf_text_extractor*>(x);
  };
  cf->on_set_extractor_option = [](cf_text_extractor* e, cf_text_sink sink) {
    reinterpret_cast<PassThrough*>(e)->sink = sink;
  };
  cf->on_run_extractor = [](cf_text_extractor* e, const char* data, uint64_t length) -> int16_t {
    auto* x = reinterpret_cast<PassThrough*>(e);
    return x->sink != nullptr ? x->sink(e, data, length) : 0;
  };
  cf->on_run_and_destroy = [](cf_text_extractor* e, const char*, uint64_t) -> int16_t {
    delete reinterpret_cast<PassThrough*>(e);
    return 0;
  };
}

void ScriptUrlMarks(FiltrationDouble* cf) {
  ScriptPassThrough(cf);
  cf->on_run_extractor = [](cf_text_extractor* e, const char* data, uint64_t length) -> int16_t {
    auto* x = reinterpret_cast<PassThrough*>(e);
    const std::string text(data, length);
    x->marks.clear();
    for (size_t at = text.find("http://"); at != std::string::npos; at = text.find("http://", at + 1)) {
      size_t end = text.find_first_of(" \t\r\n<>\"", at);
      if (end == std::string::npos) end = text.size();
      x->marks.push_back({0x9, 0, at});
      x->marks.push_back({0x9 | 0x8000, 0, end});
    }
    if (!x->marks.empty()) x->marks.back().flags |= 0x8000;
    x->head.marks = x->marks.empty() ? nullptr : x->marks.data();
    x->head.mark_count = x->marks.size();
    return x->sink != nullptr ? x->sink(e, data, length) : 0;
  };
}

}  // namespace doubles
