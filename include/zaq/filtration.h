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
struct cf_sample_store;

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

// The 8-byte attribute block of a term; also a category's default term attributes.
struct cf_term_attributes {
  uint16_t category_id;  // 0: no category
  uint16_t flags;        // caps 0-2, morph 4-5, where 8-11, strict 0x1000, suppl 0x2000
  uint16_t lcid;
  uint8_t mask;          // attributes given explicitly in the source
  uint8_t weight;        // 1 to 255
};

// Term flags.
constexpr uint16_t kCfTermCapsMask = 0x0007;
constexpr uint16_t kCfTermMorphMask = 0x0030;
constexpr uint16_t kCfTermWhereBody = 0x0100;
constexpr uint16_t kCfTermWhereSubject = 0x0200;
constexpr uint16_t kCfTermWhereUrl = 0x0400;
constexpr uint16_t kCfTermWhereEverywhere = 0x0F00;
constexpr uint16_t kCfTermStrict = 0x1000;
constexpr uint16_t kCfTermSupplementary = 0x2000;

// The linguistic processor's creation settings.
struct lp_settings {
  int32_t module_selection;
  int32_t charset_options;
  uint64_t max_tokens;
  uint32_t flags;
};

// The signature database's configuration; zero counts and doubles below 0.001 take defaults.
struct sigdb_config {
  uint32_t flags;
  uint32_t min_words;
  uint32_t window;
  double power;
  double spread;
  double third_factor;
  double tolerance1;
  double tolerance2;
  uint32_t junk_mask;
};

// Input of filterdb_create; GetDefaultFilterDbOptions fills the defaults.
struct cf_filterdb_options {
  uint64_t document_size_limit;
  double duplicate_threshold;
  lp_settings linguistic;
  sigdb_config signatures;
  const char* catalogue_name;
  const char* catalogue_id_tag;  // read by no operation of the library
};

// Input of the category add operations; GetDefaultCategoryAttrs fills the defaults.
struct cf_category_attrs {
  const char* name;
  const char* text;
  uint32_t flags;
  uint32_t limit;
  uint32_t threshold_percent;
  cf_term_attributes default_terms;
};

// Build options; a null pointer means {0, 10000.0}.
struct cf_build_options {
  uint32_t flags;
  double duplicate_threshold;  // used with flag 0x04
};

constexpr uint32_t kCfBuildEditable = 0x01;
constexpr uint32_t kCfBuildFlag10000 = 0x02;
constexpr uint32_t kCfBuildOwnThreshold = 0x04;
constexpr uint32_t kCfBuildAddToFile = 0x08;
constexpr uint32_t kCfBuildUtf8 = 0x10;
constexpr uint32_t kCfBuildKeepSampleTexts = 0x20;
constexpr uint32_t kCfBuildLinguisticFlag10000 = 0x40;

// Source kinds of a build.
constexpr int32_t kCfSourceXml = 0;
constexpr int32_t kCfSourceCompiled = 1;

// One in-memory source of a build.
struct cf_source_buffer {
  const void* data;
  uint64_t length;
  int32_t kind;
  void* user;  // the caller's; the library does not read it
};

// One source file of a build.
struct cf_source_file {
  const char16_t* path;
  int32_t kind;
  void* user;
};

// A build message: an error copied into the record, or a warning handed to its callback.
struct cf_compile_message {
  uint32_t code;
  uint32_t kind;  // 0 none, 1 system, 2 catalogue, 3 signatures, 4 terms, 5 unpacking, 6 XML
                  // compiler, 7 XML parser
  int32_t detail;
  uint32_t line;
  uint32_t column;
  char16_t file_name[512];
  char text[512];
};

struct cf_compile_error;
using cf_compile_message_fn = int (*)(cf_compile_error* record, const cf_compile_message* message);
using cf_compile_file_start_fn = void (*)(cf_compile_error* record, const char16_t* path);
using cf_compile_progress_fn = void (*)(cf_compile_error* record, int percent);
using cf_compile_cancel_fn = int (*)(cf_compile_error* record);

// The build's error record; the caller allocates and zeroes it.
struct cf_compile_error {
  void* user;
  cf_compile_message message;
  uint64_t source_index;
  uint64_t size;
  uint64_t position;
  cf_compile_message_fn on_message;  // nonzero makes the warning an error
  cf_compile_file_start_fn on_file_start;
  cf_compile_progress_fn on_progress;
  cf_compile_cancel_fn on_cancel;  // nonzero stops a merge
};

// Per-category bookkeeping of a content filter.
struct cf_category_result {
  uint16_t category_id;
  int32_t limit;
  double signature_threshold;
  int32_t last_strict_count;
  uint32_t strict_count_sum;
  double last_score;
  double last_supplementary_score;
  double supplementary_sum;
  double total;
  double signature_score;
  double signature_weight;
  int32_t rate;
  uint32_t state;   // 0 untouched, 1 touched, 2 positive, 3 negative
  int32_t reason;   // 1 signature, 2 strict term, 3 total above the limit
  const void* stamp;
};

// The work list of a content filter, and the result container of the array operations.
struct cf_work_list {
  cf_category_result* items;
  uint64_t count;
  uint64_t capacity;
  cf_catalogue* catalogue;
  const ZAQAllocator* allocator;
};
using cf_result_container = cf_work_list;

// One category's best sample match.
struct cf_signature_hit {
  uint64_t category_id;  // 16 bits used
  double similarity;
  uint64_t sample_index;
  const uint8_t* sample_id;  // 16 bytes inside the open database
};

struct cf_signature_hits {
  uint64_t capacity;
  uint64_t count;
  cf_signature_hit* items;  // ascending category id, one per category
  const ZAQAllocator* allocator;
};

// What the terms matcher learnt of the document as a whole.
struct cf_document_summary {
  uint64_t walked_positions;
  uint32_t primary_lcid;
  uint32_t secondary_lcid;
};

// One matched term; its text is the record's and freed through allocator.
struct cf_matched_term {
  cf_term_attributes attributes;
  char* text;  // the term's words, space separated
  uint64_t occurrences;
  double weight;
  uint64_t last_position;  // raw position of the last word of the representative occurrence
  uint64_t word_count;
  const ZAQAllocator* allocator;
};

struct cf_matched_terms {
  cf_document_summary summary;
  cf_matched_term* items;
  uint64_t count;
  uint64_t capacity;
  const ZAQAllocator* allocator;
};

}  // extern "C"

static_assert(sizeof(cf_term_attributes) == 8);
static_assert(offsetof(cf_term_attributes, flags) == 2 && offsetof(cf_term_attributes, lcid) == 4 &&
              offsetof(cf_term_attributes, mask) == 6 && offsetof(cf_term_attributes, weight) == 7);
static_assert(sizeof(lp_settings) == 24 && offsetof(lp_settings, max_tokens) == 8 &&
              offsetof(lp_settings, flags) == 16);
static_assert(sizeof(sigdb_config) == 64 && offsetof(sigdb_config, power) == 16 &&
              offsetof(sigdb_config, tolerance2) == 48 && offsetof(sigdb_config, junk_mask) == 56);
static_assert(sizeof(cf_filterdb_options) == 120);
static_assert(offsetof(cf_filterdb_options, duplicate_threshold) == 8 &&
              offsetof(cf_filterdb_options, linguistic) == 16 &&
              offsetof(cf_filterdb_options, signatures) == 40 &&
              offsetof(cf_filterdb_options, catalogue_name) == 104 &&
              offsetof(cf_filterdb_options, catalogue_id_tag) == 112);
static_assert(sizeof(cf_category_attrs) == 40);
static_assert(offsetof(cf_category_attrs, flags) == 16 &&
              offsetof(cf_category_attrs, limit) == 20 &&
              offsetof(cf_category_attrs, threshold_percent) == 24 &&
              offsetof(cf_category_attrs, default_terms) == 28);
static_assert(sizeof(cf_build_options) == 16 &&
              offsetof(cf_build_options, duplicate_threshold) == 8);
static_assert(sizeof(cf_source_buffer) == 32 && offsetof(cf_source_buffer, length) == 8 &&
              offsetof(cf_source_buffer, kind) == 16 && offsetof(cf_source_buffer, user) == 24);
static_assert(sizeof(cf_source_file) == 24 && offsetof(cf_source_file, kind) == 8 &&
              offsetof(cf_source_file, user) == 16);
static_assert(sizeof(cf_compile_message) == 1556);
static_assert(offsetof(cf_compile_message, detail) == 8 &&
              offsetof(cf_compile_message, line) == 12 &&
              offsetof(cf_compile_message, column) == 16 &&
              offsetof(cf_compile_message, file_name) == 20 &&
              offsetof(cf_compile_message, text) == 1044);
static_assert(sizeof(cf_compile_error) == 1624);
static_assert(offsetof(cf_compile_error, message) == 8 &&
              offsetof(cf_compile_error, source_index) == 1568 &&
              offsetof(cf_compile_error, size) == 1576 &&
              offsetof(cf_compile_error, position) == 1584 &&
              offsetof(cf_compile_error, on_message) == 1592 &&
              offsetof(cf_compile_error, on_cancel) == 1616);
static_assert(sizeof(cf_category_result) == 96);
static_assert(offsetof(cf_category_result, limit) == 4 &&
              offsetof(cf_category_result, signature_threshold) == 8 &&
              offsetof(cf_category_result, last_strict_count) == 16 &&
              offsetof(cf_category_result, strict_count_sum) == 20 &&
              offsetof(cf_category_result, last_score) == 24 &&
              offsetof(cf_category_result, total) == 48 &&
              offsetof(cf_category_result, signature_weight) == 64 &&
              offsetof(cf_category_result, rate) == 72 &&
              offsetof(cf_category_result, state) == 76 &&
              offsetof(cf_category_result, reason) == 80 &&
              offsetof(cf_category_result, stamp) == 88);
static_assert(sizeof(cf_work_list) == 40 && offsetof(cf_work_list, count) == 8 &&
              offsetof(cf_work_list, capacity) == 16 && offsetof(cf_work_list, catalogue) == 24 &&
              offsetof(cf_work_list, allocator) == 32);
static_assert(sizeof(cf_signature_hit) == 32 && offsetof(cf_signature_hit, similarity) == 8 &&
              offsetof(cf_signature_hit, sample_index) == 16 &&
              offsetof(cf_signature_hit, sample_id) == 24);
static_assert(sizeof(cf_signature_hits) == 32 && offsetof(cf_signature_hits, count) == 8 &&
              offsetof(cf_signature_hits, items) == 16 &&
              offsetof(cf_signature_hits, allocator) == 24);
static_assert(sizeof(cf_document_summary) == 16 &&
              offsetof(cf_document_summary, primary_lcid) == 8 &&
              offsetof(cf_document_summary, secondary_lcid) == 12);
static_assert(sizeof(cf_matched_term) == 56);
static_assert(offsetof(cf_matched_term, text) == 8 &&
              offsetof(cf_matched_term, occurrences) == 16 &&
              offsetof(cf_matched_term, weight) == 24 &&
              offsetof(cf_matched_term, last_position) == 32 &&
              offsetof(cf_matched_term, word_count) == 40 &&
              offsetof(cf_matched_term, allocator) == 48);
static_assert(sizeof(cf_matched_terms) == 48 && offsetof(cf_matched_terms, items) == 16 &&
              offsetof(cf_matched_terms, count) == 24 &&
              offsetof(cf_matched_terms, capacity) == 32 &&
              offsetof(cf_matched_terms, allocator) == 40);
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

// The database object as a whole: the engine and the content filter reach its parts through
// these fields.
struct cf_filterdb_head {
  fstorage* storage;
  void* linguistic_holder;
  void* signature_database;
  void* spare;
  cf_catalogue* catalogue;
  cf_terms_base* terms;
  cf_sample_store* samples;  // what LookupById takes
  uint32_t flags;
  double duplicate_threshold;
  uint64_t document_size_limit;
  const ZAQAllocator* allocator;
  LoaderContext* context;
};

}  // extern "C"

static_assert(offsetof(cf_content_filter_head, database) == 24);
static_assert(offsetof(cf_content_filter_head, work_list) == 40);
static_assert(offsetof(cf_content_filter_head, signature_hits) == 48);
static_assert(offsetof(cf_filterdb_head, terms) == 40);
static_assert(offsetof(cf_filterdb_head, samples) == 48 &&
              offsetof(cf_filterdb_head, flags) == 56 &&
              offsetof(cf_filterdb_head, duplicate_threshold) == 64 &&
              offsetof(cf_filterdb_head, document_size_limit) == 72 &&
              offsetof(cf_filterdb_head, allocator) == 80 &&
              offsetof(cf_filterdb_head, context) == 88);
static_assert(sizeof(cf_filterdb_head) == 96);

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
