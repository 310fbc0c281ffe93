// A scriptable stand-in for the content filtration library's interface object: each operation
// the content model calls has a hook; without one it answers as the library does for an empty
// filter (null, 0), except that FreeCheckResult frees the record as the library does. Every
// call is counted by operation name.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "zaq/filtration.h"

namespace doubles {

class FiltrationDouble : public CFLibraryInterface {
 public:
  FiltrationDouble(const ZAQAllocator* allocator, LoaderContext* context)
      : CFLibraryInterface(allocator, context) {}
  ~FiltrationDouble() override = default;

  // Hooks, by operation.
  std::function<uint32_t(const ZAQAllocator*, LoaderContext*, fstorage*, const cf_build_options*,
                         cf_compile_error*, const cf_source_buffer*, int)>
      on_cfdata_compile;
  std::function<cf_check_result*(content_filter*, const cf_document*, const cf_document*,
                                 cf_check_result*, int)>
      on_filter_check;
  std::function<cf_text_extractor*(const ZAQAllocator*, LoaderContext*, uint32_t, uint32_t,
                                   uint64_t, cf_html_features_slot*)>
      on_create_extractor;
  std::function<int16_t(cf_text_extractor*, const char*, uint64_t)> on_run_extractor;
  std::function<int16_t(cf_text_extractor*, const char*, uint64_t)> on_run_and_destroy;
  std::function<void(cf_text_extractor*, cf_text_sink)> on_set_extractor_option;
  std::function<uint32_t(cf_text_extractor*)> on_get_extractor_kind;
  std::function<cf_matched_terms*(cf_terms_base*)> on_get_matched_terms;
  std::function<void(cf_matched_terms*)> on_free_matched_terms;
  std::function<void(cf_matched_terms*)> on_sort_matched_terms;
  std::function<cf_signature_hits*(cf_signature_hits*)> on_copy_signature_hits;
  std::function<void(cf_signature_hits*)> on_free_signature_hits;
  std::function<int(cf_work_list*, cf_check_result*, int)> on_merge_check_result;
  std::function<void(const void*, cf_check_result*)> on_sort_category_hits;
  std::function<int(cf_result_container*)> on_free_results;
  std::function<int(content_filter*, const cf_category_weight*)> on_check_category_weight;
  std::function<int(cf_sample_store*, uint16_t, const char**)> on_lookup_by_id;
  std::function<int(content_filter*, const char*, uint64_t, const char*, uint64_t, int, void*,
                    uint64_t)>
      on_make_fuz_checksums;

  // A catalogue that every filter shares: categories by id, in the order added, each under
  // its parent (0: top level). A null text makes a category without one.
  void AddCategory(uint16_t id, uint16_t parent, const char* name, const char* text);

  int Calls(const std::string& operation) const {
    std::lock_guard<std::mutex> lock(calls_mutex_);
    auto it = calls_.find(operation);
    return it == calls_.end() ? 0 : it->second;
  }
  void ResetCalls() {
    std::lock_guard<std::mutex> lock(calls_mutex_);
    calls_.clear();
  }

  // A zeroed check result on the allocator, as filter_check makes one; items are added with
  // AddHit. Null on no memory.
  static cf_check_result* MakeResult(const ZAQAllocator* allocator);
  static bool AddHit(cf_check_result* result, uint16_t category_id, double score);

  uint32_t cfdata_compile(const ZAQAllocator*, LoaderContext*, fstorage*,
                          const cf_build_options*, cf_compile_error*, const cf_source_buffer*,
                          int) override;
  uint32_t CompileToFile(const ZAQAllocator*, LoaderContext*, const char16_t*,
                         const cf_build_options*, cf_compile_error*, void*,
                         const cf_source_buffer*, int) override;
  uint32_t CompileFilesToFile(const ZAQAllocator*, LoaderContext*, const char16_t*,
                              const cf_build_options*, cf_compile_error*, void*,
                              const cf_source_file*, int) override;
  content_filter* filter_open(const ZAQAllocator*, LoaderContext*, const char16_t*) override;
  content_filter* filter_open_fs(const ZAQAllocator*, LoaderContext*, fstorage*) override;
  bool IsFilterDbStorage(fstorage*) override;
  bool HasFilterOption4000(content_filter*) override;
  cf_check_result* filter_check(content_filter* filter, const cf_document* subject,
                                const cf_document* body, cf_check_result* result,
                                int merge_mode) override;
  int filter_close(content_filter*) override;
  void FreeCheckResult(cf_check_result* result) override;
  int MakeFUZChecksums(content_filter*, const char*, uint64_t, const char*, uint64_t, int,
                       void*, uint64_t) override;
  cf_category* GetRootCategory(content_filter*) override;
  cf_category* GetCategoryById(content_filter*, uint16_t) override;
  cf_category* GetParentCategory(cf_category*) override;
  cf_category* GetNextCategory(cf_category*) override;
  cf_category* GetFirstChildCategory(cf_category*) override;
  const char* GetCategoryName(cf_category*) override;
  const char* GetCategoryText(cf_category*) override;
  uint16_t GetCategoryId(cf_category*) override;
  int GetCategoryFlag(cf_category*) override;
  int GetCategoryParam(cf_category*) override;
  int GetCategoryThreshold(cf_category*) override;
  filterdb* filterdb_create(const ZAQAllocator*, LoaderContext*, const cf_filterdb_options*,
                            fstorage*) override;
  int filterdb_save(filterdb*, int) override;
  int filterdb_close(filterdb*) override;
  void GetDefaultFilterDbOptions(cf_filterdb_options*) override;
  cf_category* AddTopCategory(cf_catalogue*, const cf_category_attrs*) override;
  cf_category* AddChildCategory(cf_category*, const cf_category_attrs*) override;
  cf_category* AddSiblingCategory(cf_category*, const cf_category_attrs*) override;
  cf_category* FindCategoryByName(cf_category*, const char*) override;
  cf_category* GetCatalogueRoot(cf_catalogue*) override;
  int SetCategoryText(cf_category*, const char*) override;
  cf_category* GetFirstChildCategory2(cf_category*) override;
  void GetDefaultCategoryAttrs(cf_category_attrs*) override;
  void SetExtractorOption(cf_text_extractor* extractor, cf_text_sink sink) override;
  int16_t RunAndDestroyExtractor(cf_text_extractor* extractor, const char* data,
                                 uint64_t length) override;
  int16_t RunExtractor(cf_text_extractor* extractor, const char* data,
                       uint64_t length) override;
  cf_text_extractor* CreateExtractor(const ZAQAllocator* allocator, LoaderContext* context,
                                     uint32_t flags, uint32_t kinds, uint64_t user_value,
                                     cf_html_features_slot* features) override;
  uint32_t GetExtractorKind(cf_text_extractor* extractor) override;
  cf_matched_terms* GetMatchedTerms(cf_terms_base* terms) override;
  void SortMatchedTerms(cf_matched_terms* list) override;
  void FreeMatchedTerms(cf_matched_terms* list) override;
  int AddTerm(cf_terms_base*, const cf_term_attributes*, const char*) override;
  const char* GetErrorText(int) override;
  const char* GetCompileMessageText(int) override;
  char16_t* FormatCompileError(const cf_compile_message*, char16_t* buffer, int, int) override;
  int FreeResults(cf_result_container* results) override;
  uint64_t CompactResults(cf_result_container*) override;
  uint64_t FilterWeakResults(cf_result_container*) override;
  void SortResults(const void*, cf_result_container*) override;
  cf_result_container* CopyResults(cf_result_container*) override;
  int MergeCheckResult(cf_work_list* work_list, cf_check_result* result, int mode) override;
  void SortCategoryHits(const void* stamp, cf_check_result* result) override;
  cf_signature_hits* CopySignatureHits(cf_signature_hits* hits) override;
  void FreeSignatureHits(cf_signature_hits* hits) override;
  int CheckCategoryWeight(content_filter*, const cf_category_weight*) override;
  int LemmatizeText(const ZAQAllocator*, LoaderContext*, const char*, char**, uint64_t*, bool,
                    bool, bool, int, uint8_t) override;
  int LookupById(cf_sample_store* store, uint16_t key, const char** out_text) override;
  uint32_t LanguageToLCID(const char*) override;

 private:
  // The loadable stand-in shares this object between the host's threads.
  void Count(const char* operation) {
    std::lock_guard<std::mutex> lock(calls_mutex_);
    ++calls_[operation];
  }
  mutable std::mutex calls_mutex_;
  std::map<std::string, int> calls_;

  struct Category {
    uint16_t id;
    std::string name;
    std::string text;
    bool has_text;
    Category* parent;
    Category* first_child = nullptr;
    Category* next = nullptr;
  };
  Category* Find(uint16_t id);
  std::deque<Category> categories_;
  Category* first_top_ = nullptr;
};

// Registers a double under the filtration interface id of the context (made with the
// context's allocator, destroyed with the context) and returns it; null when it cannot.
FiltrationDouble* RegisterFiltrationDouble(LoaderContext* context);

// Scripts an extractor that hands its input to the sink unchanged (no marks, no charset
// conversion), so that subjects and texts reach the rules as the message has them.
void ScriptPassThrough(FiltrationDouble* cf);
// The same, marking every "http://" address up to the next blank, quote, angle bracket or
// line end as a URL.
void ScriptUrlMarks(FiltrationDouble* cf);

}  // namespace doubles
