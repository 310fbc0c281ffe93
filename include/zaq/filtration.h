// The content filtration library's interface object and the records that cross it: what the
// engine's content model, its checks and the filtration library compile against. Callers
// index the operations by slot, so the order below is fixed: 0 destructor, 1 GetAllocator,
// 2 SetLogLevel (from the bases), then 3 to 61.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zaq/allocator.h"
#include "zaq/html_features.h"
#include "zaq/interface.h"
#include "zaq/loader.h"
#include "zaq/text_extractor.h"

constexpr uint64_t kFiltrationInterfaceId = 105020000u;
static_assert(kFiltrationInterfaceId == kInterfaceIdFiltration);

// Handles the library hands out; their layouts are the library's own.
struct content_filter;
struct filterdb;
struct fstorage;
struct cf_category;
struct cf_catalogue;
struct cf_terms_base;
struct cf_result_container;
struct cf_work_list;
struct cf_signature_hits;
struct cf_matched_terms;
struct cf_sample_store;
struct cf_build_options;
struct cf_compile_error;
struct cf_compile_message;
struct cf_source_buffer;
struct cf_source_file;
struct cf_filterdb_options;
struct cf_category_attrs;
struct cf_term_attributes;

extern "C" {

// Span kind of a URL in a cf_document's span list.
constexpr uint16_t kCfSpanUrl = 9;

#pragma pack(push, 1)
// A typed piece of a document's text. The engine writes its URL marks here as a signed 32-bit
// kind 9 (the same bytes as kind 9 with flags 0).
struct cf_span {
  uint16_t kind;
  uint16_t flags;
  uint64_t offset;
  uint64_t length;
};
#pragma pack(pop)

// One text given to filter_check; a null text or length 0 means absent.
struct cf_document {
  const char* text;
  uint64_t length;
  const cf_span* spans;
  uint64_t span_count;
};

// One positive category of a check.
struct cf_category_hit {
  uint16_t category_id;
  int32_t reason;
  double score;
  int32_t rate;
  const void* stamp;  // written by SortCategoryHits
};

// The result of filter_check; the items and the record are freed through allocator.
struct cf_check_result {
  cf_category_hit* items;
  uint64_t capacity;
  uint64_t count;
  int32_t language;
  int32_t second_language;
  int32_t status;
  const ZAQAllocator* allocator;
};

// The record of CheckCategoryWeight.
struct cf_category_weight {
  uint16_t category_id;
  double weight;
};

}  // extern "C"

static_assert(sizeof(cf_span) == 20);
static_assert(offsetof(cf_span, offset) == 4 && offsetof(cf_span, length) == 12);
static_assert(sizeof(cf_document) == 32);
static_assert(offsetof(cf_document, length) == 8 && offsetof(cf_document, spans) == 16 &&
              offsetof(cf_document, span_count) == 24);
static_assert(sizeof(cf_category_hit) == 32);
static_assert(offsetof(cf_category_hit, reason) == 4 && offsetof(cf_category_hit, score) == 8 &&
              offsetof(cf_category_hit, rate) == 16 && offsetof(cf_category_hit, stamp) == 24);
static_assert(sizeof(cf_check_result) == 48);
static_assert(offsetof(cf_check_result, capacity) == 8 &&
              offsetof(cf_check_result, count) == 16 &&
              offsetof(cf_check_result, language) == 24 &&
              offsetof(cf_check_result, second_language) == 28 &&
              offsetof(cf_check_result, status) == 32 &&
              offsetof(cf_check_result, allocator) == 40);

extern "C" {

// The leading fields of the library's content filter and database that the engine reads
// after a check; the rest of each object is the library's own.
struct cf_content_filter_head {
  const ZAQAllocator* allocator;
  LoaderContext* context;
  uint32_t live_tag;
  filterdb* database;
  uint64_t check_counter;
  cf_work_list* work_list;
  cf_signature_hits* signature_hits;
};

struct cf_filterdb_head {
  fstorage* storage;
  void* linguistic_holder;
  void* signature_database;
  void* spare;
  cf_catalogue* catalogue;
  cf_terms_base* terms;
};

}  // extern "C"

static_assert(offsetof(cf_content_filter_head, database) == 24);
static_assert(offsetof(cf_content_filter_head, work_list) == 40);
static_assert(offsetof(cf_content_filter_head, signature_hits) == 48);
static_assert(offsetof(cf_filterdb_head, terms) == 40);

inline const cf_content_filter_head* CfFilterHead(const content_filter* filter) {
  return reinterpret_cast<const cf_content_filter_head*>(filter);
}
inline const cf_filterdb_head* CfFilterDbHead(const filterdb* database) {
  return reinterpret_cast<const cf_filterdb_head*>(database);
}

// Extractor statuses the content model accepts as success.
constexpr int16_t kCfExtractorNothingChanged = -4;
constexpr int16_t kCfExtractorPartial = -6;
constexpr int16_t kCfExtractorNothingToRun = -35;
// The kind GetExtractorKind gives for HTML.
constexpr uint32_t kCfExtractorKindHtml = 4;

class CFLibraryInterface : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;
  ~CFLibraryInterface() override = default;

  virtual uint32_t cfdata_compile(const ZAQAllocator* allocator, LoaderContext* context,
                                  fstorage* storage, const cf_build_options* options,
                                  cf_compile_error* error, const cf_source_buffer* sources,
                                  int count) = 0;                                        // 3
  virtual uint32_t CompileToFile(const ZAQAllocator* allocator, LoaderContext* context,
                                 const char16_t* path, const cf_build_options* options,
                                 cf_compile_error* error, void* ignored,
                                 const cf_source_buffer* sources, int count) = 0;        // 4
  virtual uint32_t CompileFilesToFile(const ZAQAllocator* allocator, LoaderContext* context,
                                      const char16_t* path, const cf_build_options* options,
                                      cf_compile_error* error, void* ignored,
                                      const cf_source_file* sources, int count) = 0;     // 5
  virtual content_filter* filter_open(const ZAQAllocator* allocator, LoaderContext* context,
                                      const char16_t* path) = 0;                         // 6
  virtual content_filter* filter_open_fs(const ZAQAllocator* allocator,
                                         LoaderContext* context, fstorage* storage) = 0; // 7
  virtual bool IsFilterDbStorage(fstorage* storage) = 0;                                 // 8
  virtual bool HasFilterOption4000(content_filter* filter) = 0;                          // 9
  virtual cf_check_result* filter_check(content_filter* filter, const cf_document* subject,
                                        const cf_document* body, cf_check_result* result,
                                        int merge_mode) = 0;                             // 10
  virtual int filter_close(content_filter* filter) = 0;                                  // 11
  virtual void FreeCheckResult(cf_check_result* result) = 0;                             // 12
  virtual int MakeFUZChecksums(content_filter* filter, const char* subject,
                               uint64_t subject_length, const char* body, uint64_t body_length,
                               int flags, void* output, uint64_t capacity) = 0;          // 13
  virtual cf_category* GetRootCategory(content_filter* filter) = 0;                      // 14
  virtual cf_category* GetCategoryById(content_filter* filter, uint16_t id) = 0;         // 15
  virtual cf_category* GetParentCategory(cf_category* category) = 0;                     // 16
  virtual cf_category* GetNextCategory(cf_category* category) = 0;                       // 17
  virtual cf_category* GetFirstChildCategory(cf_category* category) = 0;                 // 18
  virtual const char* GetCategoryName(cf_category* category) = 0;                        // 19
  virtual const char* GetCategoryText(cf_category* category) = 0;                        // 20
  virtual uint16_t GetCategoryId(cf_category* category) = 0;                             // 21
  virtual int GetCategoryFlag(cf_category* category) = 0;                                // 22
  virtual int GetCategoryParam(cf_category* category) = 0;                               // 23
  virtual int GetCategoryThreshold(cf_category* category) = 0;                           // 24
  virtual filterdb* filterdb_create(const ZAQAllocator* allocator, LoaderContext* context,
                                    const cf_filterdb_options* options,
                                    fstorage* storage) = 0;                              // 25
  virtual int filterdb_save(filterdb* database, int work_mode) = 0;                      // 26
  virtual int filterdb_close(filterdb* database) = 0;                                    // 27
  virtual void GetDefaultFilterDbOptions(cf_filterdb_options* options) = 0;              // 28
  virtual cf_category* AddTopCategory(cf_catalogue* catalogue,
                                      const cf_category_attrs* attrs) = 0;               // 29
  virtual cf_category* AddChildCategory(cf_category* category,
                                        const cf_category_attrs* attrs) = 0;             // 30
  virtual cf_category* AddSiblingCategory(cf_category* category,
                                          const cf_category_attrs* attrs) = 0;           // 31
  virtual cf_category* FindCategoryByName(cf_category* category, const char* name) = 0;  // 32
  virtual cf_category* GetCatalogueRoot(cf_catalogue* catalogue) = 0;                    // 33
  virtual int SetCategoryText(cf_category* category, const char* text) = 0;              // 34
  virtual cf_category* GetFirstChildCategory2(cf_category* category) = 0;                // 35
  virtual void GetDefaultCategoryAttrs(cf_category_attrs* attrs) = 0;                    // 36
  virtual void SetExtractorOption(cf_text_extractor* extractor, cf_text_sink sink) = 0;  // 37
  virtual int16_t RunAndDestroyExtractor(cf_text_extractor* extractor, const char* data,
                                         uint64_t length) = 0;                           // 38
  virtual int16_t RunExtractor(cf_text_extractor* extractor, const char* data,
                               uint64_t length) = 0;                                     // 39
  virtual cf_text_extractor* CreateExtractor(const ZAQAllocator* allocator,
                                             LoaderContext* context, uint32_t flags,
                                             uint32_t kinds, uint64_t user_value,
                                             cf_html_features_slot* features) = 0;       // 40
  virtual uint32_t GetExtractorKind(cf_text_extractor* extractor) = 0;                   // 41
  virtual cf_matched_terms* GetMatchedTerms(cf_terms_base* terms) = 0;                   // 42
  virtual void SortMatchedTerms(cf_matched_terms* list) = 0;                             // 43
  virtual void FreeMatchedTerms(cf_matched_terms* list) = 0;                             // 44
  virtual int AddTerm(cf_terms_base* terms, const cf_term_attributes* attributes,
                      const char* text) = 0;                                             // 45
  virtual const char* GetErrorText(int code) = 0;                                        // 46
  virtual const char* GetCompileMessageText(int sub_code) = 0;                           // 47
  virtual char16_t* FormatCompileError(const cf_compile_message* message, char16_t* buffer,
                                       int size, int include_file_name) = 0;             // 48
  virtual int FreeResults(cf_result_container* results) = 0;                             // 49
  virtual uint64_t CompactResults(cf_result_container* results) = 0;                     // 50
  virtual uint64_t FilterWeakResults(cf_result_container* results) = 0;                  // 51
  virtual void SortResults(const void* stamp, cf_result_container* results) = 0;         // 52
  virtual cf_result_container* CopyResults(cf_result_container* results) = 0;            // 53
  virtual int MergeCheckResult(cf_work_list* work_list, cf_check_result* result,
                               int mode) = 0;                                            // 54
  virtual void SortCategoryHits(const void* stamp, cf_check_result* result) = 0;         // 55
  virtual cf_signature_hits* CopySignatureHits(cf_signature_hits* hits) = 0;             // 56
  virtual void FreeSignatureHits(cf_signature_hits* hits) = 0;                           // 57
  virtual int CheckCategoryWeight(content_filter* filter,
                                  const cf_category_weight* record) = 0;                 // 58
  virtual int LemmatizeText(const ZAQAllocator* allocator, LoaderContext* context,
                            const char* text, char** out_text, uint64_t* out_length,
                            bool alternative_forms, bool fold_ids, bool utf8_mode, int lcid,
                            uint8_t option) = 0;                                         // 59
  virtual int LookupById(cf_sample_store* store, uint16_t key, const char** out_text) = 0;  // 60
  virtual uint32_t LanguageToLCID(const char* language) = 0;                             // 61
};
