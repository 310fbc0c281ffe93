// The library's interface object. Its operations work only on their arguments, so one object
// serves every caller; each operation keeps exceptions inside the library (Guarded).
#pragma once

#include "zaq/filtration.h"

namespace filtration {

// Implements the library's abstract interface as a stateless front that callers use through
// CFLibraryInterface. Its operations fall into families that pass handles along: the compile calls
// and filterdb_create build databases, filter_open and filter_open_fs give the filter that
// checking and category lookup need, and the result operations rework what checks produce. Handles
// are owned outside this object, so each has to be ended through its matching close, free or
// destroy operation. As every operation is marked override, a signature that drifts from the base
// stops the build.
class FiltrationInterface final : public CFLibraryInterface {
 public:
  using CFLibraryInterface::CFLibraryInterface;
  // The class adds no fields, so there is nothing of its own to release. Filters, databases and
  // results opened through the object are not closed here.
  ~FiltrationInterface() override = default;

  // Returns 100 when an exception interrupts the build; other values come from the compiler.
  uint32_t cfdata_compile(const ZAQAllocator* allocator, LoaderContext* context, fstorage* storage,
                          const cf_build_options* options, cf_compile_error* error,
                          const cf_source_buffer* sources, int count) override;
  // ignored keeps its place only to match the base signature; its value is never read.
  uint32_t CompileToFile(const ZAQAllocator* allocator, LoaderContext* context,
                         const char16_t* path, const cf_build_options* options,
                         cf_compile_error* error, void* ignored, const cf_source_buffer* sources,
                         int count) override;
  uint32_t CompileFilesToFile(const ZAQAllocator* allocator, LoaderContext* context,
                              const char16_t* path, const cf_build_options* options,
                              cf_compile_error* error, void* ignored, const cf_source_file* sources,
                              int count) override;
  content_filter* filter_open(const ZAQAllocator* allocator, LoaderContext* context,
                              const char16_t* path) override;
  // Takes a storage that is already at hand where filter_open takes a path; both give null on an
  // exception.
  content_filter* filter_open_fs(const ZAQAllocator* allocator, LoaderContext* context,
                                 fstorage* storage) override;
  bool IsFilterDbStorage(fstorage* storage) override;
  bool HasFilterOption4000(content_filter* filter) override;
  // A null return can follow an exception, so it does not by itself tell what state the passed
  // result is in.
  cf_check_result* filter_check(content_filter* filter, const cf_document* subject,
                                const cf_document* body, cf_check_result* result,
                                int merge_mode) override;
  int filter_close(content_filter* filter) override;
  void FreeCheckResult(cf_check_result* result) override;
  int MakeFUZChecksums(content_filter* filter, const char* subject, uint64_t subject_length,
                       const char* body, uint64_t body_length, int flags, void* output,
                       uint64_t capacity) override;
  // Null for a filter that is not live or has no database, so test the answer before walking to
  // children or siblings.
  cf_category* GetRootCategory(content_filter* filter) override;
  cf_category* GetCategoryById(content_filter* filter, uint16_t id) override;
  cf_category* GetParentCategory(cf_category* category) override;
  cf_category* GetNextCategory(cf_category* category) override;
  cf_category* GetFirstChildCategory(cf_category* category) override;
  const char* GetCategoryName(cf_category* category) override;
  const char* GetCategoryText(cf_category* category) override;
  uint16_t GetCategoryId(cf_category* category) override;
  int GetCategoryFlag(cf_category* category) override;
  int GetCategoryParam(cf_category* category) override;
  int GetCategoryThreshold(cf_category* category) override;
  filterdb* filterdb_create(const ZAQAllocator* allocator, LoaderContext* context,
                            const cf_filterdb_options* options, fstorage* storage) override;
  // Does not close the database; filterdb_close is a separate step.
  int filterdb_save(filterdb* database, int work_mode) override;
  int filterdb_close(filterdb* database) override;
  void GetDefaultFilterDbOptions(cf_filterdb_options* options) override;
  cf_category* AddTopCategory(cf_catalogue* catalogue, const cf_category_attrs* attrs) override;
  cf_category* AddChildCategory(cf_category* category, const cf_category_attrs* attrs) override;
  cf_category* AddSiblingCategory(cf_category* category, const cf_category_attrs* attrs) override;
  cf_category* FindCategoryByName(cf_category* category, const char* name) override;
  cf_category* GetCatalogueRoot(cf_catalogue* catalogue) override;
  int SetCategoryText(cf_category* category, const char* text) override;
  cf_category* GetFirstChildCategory2(cf_category* category) override;
  void GetDefaultCategoryAttrs(cf_category_attrs* attrs) override;
  // Sets the sink for later runs and does nothing for null.
  void SetExtractorOption(cf_text_extractor* extractor, cf_text_sink sink) override;
  // Ends the extractor even when the run fails, so use it for the last or only run.
  int16_t RunAndDestroyExtractor(cf_text_extractor* extractor, const char* data,
                                 uint64_t length) override;
  // Leaves the extractor alive and returns the run's status unchanged, including kTeAllRead and
  // kTeNothingToRun, which the call above turns into kTeOk.
  int16_t RunExtractor(cf_text_extractor* extractor, const char* data, uint64_t length) override;
  cf_text_extractor* CreateExtractor(const ZAQAllocator* allocator, LoaderContext* context,
                                     uint32_t flags, uint32_t kinds, uint64_t user_value,
                                     cf_html_features_slot* features) override;
  // Needs a non-null extractor, unlike the two run operations.
  uint32_t GetExtractorKind(cf_text_extractor* extractor) override;
  cf_matched_terms* GetMatchedTerms(cf_terms_base* terms) override;
  void SortMatchedTerms(cf_matched_terms* list) override;
  void FreeMatchedTerms(cf_matched_terms* list) override;
  int AddTerm(cf_terms_base* terms, const cf_term_attributes* attributes,
              const char* text) override;
  const char* GetErrorText(int code) override;
  const char* GetCompileMessageText(int sub_code) override;
  // size is the room in buffer. With a size of at least 1, buffer is emptied before formatting
  // begins, so old text in it is lost.
  char16_t* FormatCompileError(const cf_compile_message* message, char16_t* buffer, int size,
                               int include_file_name) override;
  int FreeResults(cf_result_container* results) override;
  uint64_t CompactResults(cf_result_container* results) override;
  uint64_t FilterWeakResults(cf_result_container* results) override;
  void SortResults(const void* stamp, cf_result_container* results) override;
  // Takes a non-const pointer although the free function it calls accepts a const one.
  cf_result_container* CopyResults(cf_result_container* results) override;
  int MergeCheckResult(cf_work_list* work_list, cf_check_result* result, int mode) override;
  void SortCategoryHits(const void* stamp, cf_check_result* result) override;
  cf_signature_hits* CopySignatureHits(cf_signature_hits* hits) override;
  void FreeSignatureHits(cf_signature_hits* hits) override;
  // Takes the filter itself, whereas the free function of this name wants a catalogue; the
  // implementation makes the step between them.
  int CheckCategoryWeight(content_filter* filter, const cf_category_weight* record) override;
  int LemmatizeText(const ZAQAllocator* allocator, LoaderContext* context, const char* text,
                    char** out_text, uint64_t* out_length, bool alternative_forms, bool fold_ids,
                    bool utf8_mode, int lcid, uint8_t option) override;
  // The text comes back through out_text and the return value is a status, so check the status
  // before using the pointer.
  int LookupById(cf_sample_store* store, uint16_t key, const char** out_text) override;
  // Gives 0 when the lookup throws.
  uint32_t LanguageToLCID(const char* language) override;
};

}  // namespace filtration
