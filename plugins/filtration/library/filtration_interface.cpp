// Operations whose subsystems are not part of the library yet answer as an empty library
// does: no object, 0, -1 or a refusal status.
#include "plugins/filtration/library/filtration_interface.h"

#include "plugins/filtration/extract/extractor.h"
#include "plugins/filtration/catalogue/catalogue.h"
#include "plugins/filtration/compiler/build_drivers.h"
#include "plugins/filtration/compiler/compile_texts.h"
#include "plugins/filtration/database/filterdb.h"
#include "plugins/filtration/database/filterdb_config.h"
#include "plugins/filtration/filter/content_filter.h"
#include "plugins/filtration/filter/fuz_checksums.h"
#include "plugins/filtration/filter/lemmatize.h"
#include "plugins/filtration/filter/results.h"
#include "plugins/filtration/linguistic/lingproc.h"
#include "plugins/filtration/library/guarded.h"
#include "plugins/filtration/library/language.h"
#include "plugins/filtration/signatures/sample_texts.h"
#include "plugins/filtration/signatures/sigdb.h"
#include "plugins/filtration/terms/terms_base.h"

namespace filtration {
namespace {

// Adapts the library's interface object to the free functions that do the work, holding no state
// between calls. Building, checking, database, extraction, term and result operations run their
// body through Guarded, whose second argument is the answer given when that body throws; category
// readers and a few one-line operations call straight through. Filter handles are tested with
// IsLiveFilter before their database is read here. An extractor goes from CreateExtractor through
// SetExtractorOption and a run to RunAndDestroyExtractor, which ends its life. Where a member
// shares its name with a free function, the leading :: is what reaches the free one.
constexpr uint32_t kBuildInternal = 100;
// Typed int16_t like the extractor statuses it is returned beside. Only RunAndDestroyExtractor
// uses it, for a null pointer; RunExtractor answers the same case with kTeNotReady.
constexpr int16_t kExtractorBadArgument = -22;  // no extractor of this library
// AddTerm's answer when the insertion throws, so a caller cannot tell a thrown exception from any
// other -22 that the term base itself may return.
constexpr int kTermsBadArgument = -22;

// Makes buffer a valid empty string and hands the same pointer back, so the call can stand as a
// fallback argument. A null buffer or a size of 0 or below is returned untouched, since there is
// no room even for the terminator.
char16_t* EmptyText(char16_t* buffer, int size) {
  if (buffer != nullptr && size > 0) buffer[0] = u'\0';
  return buffer;
}

}  // namespace

// The member hides the free function of the same name inside the class, so :: is required to reach
// it. The lambda captures by reference, which holds because Guarded runs it before returning its
// result.
uint32_t FiltrationInterface::cfdata_compile(const ZAQAllocator* allocator, LoaderContext* context,
                                             fstorage* storage, const cf_build_options* options,
                                             cf_compile_error* error,
                                             const cf_source_buffer* sources, int count) {
  return Guarded("cfdata_compile", kBuildInternal, [&] {
    return ::cfdata_compile(allocator, context, storage, options, error, sources, count);
  });
}
// The unnamed pointer is part of the interface's signature but is dropped here: eight arguments
// arrive and seven are forwarded. A value passed there has no effect on the build.
uint32_t FiltrationInterface::CompileToFile(const ZAQAllocator* allocator, LoaderContext* context,
                                            const char16_t* path, const cf_build_options* options,
                                            cf_compile_error* error, void*,
                                            const cf_source_buffer* sources, int count) {
  return Guarded("CompileToFile", kBuildInternal, [&] {
    return ::CompileToFile(allocator, context, path, options, error, sources, count);
  });
}
// Differs from CompileToFile only in its sources, which are cf_source_file entries instead of
// cf_source_buffer ones. count must match the length of the sources array, as it is forwarded
// unchecked.
uint32_t FiltrationInterface::CompileFilesToFile(const ZAQAllocator* allocator,
                                                 LoaderContext* context, const char16_t* path,
                                                 const cf_build_options* options,
                                                 cf_compile_error* error, void*,
                                                 const cf_source_file* sources, int count) {
  return Guarded("CompileFilesToFile", kBuildInternal, [&] {
    return ::CompileFilesToFile(allocator, context, path, options, error, sources, count);
  });
}
// The cast gives the fallback the pointer type that the body returns. An exception while opening
// therefore reaches the caller as null, and no filter handle exists to close.
content_filter* FiltrationInterface::filter_open(const ZAQAllocator* allocator,
                                                 LoaderContext* context, const char16_t* path) {
  return Guarded("filter_open", static_cast<content_filter*>(nullptr),
                 [&] { return ::filter_open(allocator, context, path); });
}
content_filter* FiltrationInterface::filter_open_fs(const ZAQAllocator* allocator,
                                                    LoaderContext* context, fstorage* storage) {
  return Guarded("filter_open_fs", static_cast<content_filter*>(nullptr),
                 [&] { return ::filter_open_fs(allocator, context, storage); });
}
// An exception while probing the storage counts as "not a filter database", so a false answer
// covers both a different storage and one that could not be examined.
bool FiltrationInterface::IsFilterDbStorage(fstorage* storage) {
  return Guarded("IsFilterDbStorage", false, [&] { return ::IsFilterDbStorage(storage); });
}
// Runs without Guarded, so unlike its neighbours it has no fallback answer for an exception.
bool FiltrationInterface::HasFilterOption4000(content_filter* filter) {
  return ::HasFilterOption4000(filter);
}
// Null is the answer to an exception even when the caller passed its own result in, so keep that
// pointer separately and do not overwrite it with the return value before testing it.
cf_check_result* FiltrationInterface::filter_check(content_filter* filter,
                                                   const cf_document* subject,
                                                   const cf_document* body,
                                                   cf_check_result* result, int merge_mode) {
  return Guarded("filter_check", static_cast<cf_check_result*>(nullptr),
                 [&] { return ::filter_check(filter, subject, body, result, merge_mode); });
}
// An exception during the close still yields 0, whereas filterdb_close yields -1. Code that treats
// 0 as success should not read it as proof that every closing step ran.
int FiltrationInterface::filter_close(content_filter* filter) {
  return Guarded("filter_close", 0, [&] { return ::filter_close(filter); });
}
void FiltrationInterface::FreeCheckResult(cf_check_result* result) {
  GuardedVoid("FreeCheckResult", [&] { ::FreeCheckResult(result); });
}
// Both texts travel with explicit lengths, and capacity bounds output. The -1 fallback says
// nothing about how much of output was written before an exception.
int FiltrationInterface::MakeFUZChecksums(content_filter* filter, const char* subject,
                                          uint64_t subject_length, const char* body,
                                          uint64_t body_length, int flags, void* output,
                                          uint64_t capacity) {
  return Guarded("MakeFUZChecksums", -1, [&] {
    return ::MakeFUZChecksums(filter, subject, subject_length, body, body_length, flags, output,
                              capacity);
  });
}
cf_category* FiltrationInterface::GetRootCategory(content_filter* filter) {
  // The order matters: the handle is tested before it is dereferenced, and || stops at the first
  // failure, so filter->database is not read for a handle that IsLiveFilter rejects.
  if (!IsLiveFilter(filter) || filter->database == nullptr) return nullptr;
  return cf_catalogue_root(filter->database->catalogue);
}
// Null has several meanings here: a handle that is not live, a filter without a database, or
// whatever the catalogue lookup answers for an id it does not hold.
cf_category* FiltrationInterface::GetCategoryById(content_filter* filter, uint16_t id) {
  if (!IsLiveFilter(filter) || filter->database == nullptr) return nullptr;
  return cf_catalogue_find(filter->database->catalogue, id);
}
// This and the following category readers work on the category alone, without a filter to test for
// liveness. The pointer must therefore still belong to a catalogue that exists.
cf_category* FiltrationInterface::GetParentCategory(cf_category* category) {
  return cf_category_parent(category);
}
cf_category* FiltrationInterface::GetNextCategory(cf_category* category) {
  return cf_category_next(category);
}
cf_category* FiltrationInterface::GetFirstChildCategory(cf_category* category) {
  return cf_category_first_child(category);
}
const char* FiltrationInterface::GetCategoryName(cf_category* category) {
  return cf_category_name(category);
}
const char* FiltrationInterface::GetCategoryText(cf_category* category) {
  return cf_category_text(category);
}
uint16_t FiltrationInterface::GetCategoryId(cf_category* category) {
  return cf_category_id(category);
}
int FiltrationInterface::GetCategoryFlag(cf_category* category) {
  return cf_category_flag(category);
}
int FiltrationInterface::GetCategoryParam(cf_category* category) {
  return cf_category_param(category);
}
int FiltrationInterface::GetCategoryThreshold(cf_category* category) {
  return cf_category_threshold(category);
}
filterdb* FiltrationInterface::filterdb_create(const ZAQAllocator* allocator,
                                               LoaderContext* context,
                                               const cf_filterdb_options* options,
                                               fstorage* storage) {
  return Guarded("filterdb_create", static_cast<filterdb*>(nullptr),
                 [&] { return ::filterdb_create(allocator, context, options, storage); });
}
// work_mode is forwarded as it is. Saving and closing are separate operations, and both turn an
// exception into -1.
int FiltrationInterface::filterdb_save(filterdb* database, int work_mode) {
  return Guarded("filterdb_save", -1, [&] { return ::filterdb_save(database, work_mode); });
}
int FiltrationInterface::filterdb_close(filterdb* database) {
  return Guarded("filterdb_close", -1, [&] { return ::filterdb_close(database); });
}
void FiltrationInterface::GetDefaultFilterDbOptions(cf_filterdb_options* options) {
  ::GetDefaultFilterDbOptions(options);
}
// Adding to a catalogue is guarded while reading one is not. A null return means no new category
// is available to hang children or siblings on.
cf_category* FiltrationInterface::AddTopCategory(cf_catalogue* catalogue,
                                                 const cf_category_attrs* attrs) {
  return Guarded("AddTopCategory", static_cast<cf_category*>(nullptr),
                 [&] { return cf_catalogue_add_top(catalogue, attrs); });
}
cf_category* FiltrationInterface::AddChildCategory(cf_category* category,
                                                   const cf_category_attrs* attrs) {
  return Guarded("AddChildCategory", static_cast<cf_category*>(nullptr),
                 [&] { return cf_category_add_child(category, attrs); });
}
cf_category* FiltrationInterface::AddSiblingCategory(cf_category* category,
                                                     const cf_category_attrs* attrs) {
  return Guarded("AddSiblingCategory", static_cast<cf_category*>(nullptr),
                 [&] { return cf_category_add_sibling(category, attrs); });
}
cf_category* FiltrationInterface::FindCategoryByName(cf_category* category, const char* name) {
  return cf_category_find_by_name(category, name);
}
cf_category* FiltrationInterface::GetCatalogueRoot(cf_catalogue* catalogue) {
  return cf_catalogue_root(catalogue);
}
// Returns the catalogue function's own status directly; there is no fallback value to distinguish
// from it.
int FiltrationInterface::SetCategoryText(cf_category* category, const char* text) {
  return cf_category_set_text(category, text);
}
// Gives the same result as GetFirstChildCategory, since both call cf_category_first_child. Both
// entries are kept because the interface declares each of them.
cf_category* FiltrationInterface::GetFirstChildCategory2(cf_category* category) {
  return cf_category_first_child(category);
}
void FiltrationInterface::GetDefaultCategoryAttrs(cf_category_attrs* attrs) {
  cf_category_default_attrs(attrs);
}
// Replaces the extractor's current sink by a plain field write, so it has to happen before the run
// whose text the new sink should receive. A null extractor is ignored without any signal to the
// caller.
void FiltrationInterface::SetExtractorOption(cf_text_extractor* extractor, cf_text_sink sink) {
  if (extractor != nullptr) extractor->sink = sink;
}
// Takes over the extractor: once this returns, the pointer must not be run, configured or
// destroyed again, whatever the status. With null there is nothing to end and the call stops at
// once.
int16_t FiltrationInterface::RunAndDestroyExtractor(cf_text_extractor* extractor,
                                                    const char* data, uint64_t length) {
  if (extractor == nullptr) return kExtractorBadArgument;
  // The run has its own Guarded call, so an exception becomes kTeException and control still
  // arrives at the destruction below. One guard around both steps would skip the destruction when
  // the run throws.
  int16_t status = Guarded("RunAndDestroyExtractor", kTeException,
                           [&] { return RunTextExtractor(extractor, data, length); });
  // Status is already stored, so an exception during destruction cannot replace the outcome of the
  // run.
  GuardedVoid("RunAndDestroyExtractor", [&] { DestroyTextExtractor(extractor); });
  // Two run outcomes count as success for a one-shot caller: a run that ends with kTeAllRead is
  // reported as kTeOk, while kTeException passes through unchanged. RunExtractor does not fold
  // them, so its callers must expect the raw codes.
  if (status == kTeAllRead || status == kTeNothingToRun) status = kTeOk;
  return status;
}
int16_t FiltrationInterface::RunExtractor(cf_text_extractor* extractor, const char* data,
                                          uint64_t length) {
  if (extractor == nullptr) return kTeNotReady;
  return Guarded("RunExtractor", kTeException,
                 [&] { return RunTextExtractor(extractor, data, length); });
}
// On an exception the caller gets null, which RunExtractor, RunAndDestroyExtractor and
// SetExtractorOption all tolerate but GetExtractorKind does not.
cf_text_extractor* FiltrationInterface::CreateExtractor(const ZAQAllocator* allocator,
                                                        LoaderContext* context, uint32_t flags,
                                                        uint32_t kinds, uint64_t user_value,
                                                        cf_html_features_slot* features) {
  return Guarded("CreateExtractor", static_cast<cf_text_extractor*>(nullptr), [&] {
    return CreateTextExtractor(allocator, context, flags, kinds, user_value, features);
  });
}
// Reads the field directly, so the caller must pass an extractor that exists and has not been
// through RunAndDestroyExtractor.
uint32_t FiltrationInterface::GetExtractorKind(cf_text_extractor* extractor) {
  return extractor->kind;
}
cf_matched_terms* FiltrationInterface::GetMatchedTerms(cf_terms_base* terms) {
  return Guarded("GetMatchedTerms", static_cast<cf_matched_terms*>(nullptr),
                 [&] { return wuq_terms_base_get_matched_terms(terms); });
}
void FiltrationInterface::SortMatchedTerms(cf_matched_terms* list) {
  GuardedVoid("SortMatchedTerms", [&] { wuq_terms_base_sort_matched_terms(list); });
}
void FiltrationInterface::FreeMatchedTerms(cf_matched_terms* list) {
  GuardedVoid("FreeMatchedTerms", [&] { wuq_terms_base_free_matched_terms(list); });
}
// The fallback is a negative int rather than 0, which keeps a thrown insertion distinct from a
// zero return.
int FiltrationInterface::AddTerm(cf_terms_base* terms, const cf_term_attributes* attributes,
                                 const char* text) {
  return Guarded("AddTerm", kTermsBadArgument,
                 [&] { return wuq_terms_base_add(terms, attributes, text); });
}
const char* FiltrationInterface::GetErrorText(int code) { return cf_build_error_text(code); }
const char* FiltrationInterface::GetCompileMessageText(int sub_code) {
  return cf_compile_message_text(sub_code);
}
char16_t* FiltrationInterface::FormatCompileError(const cf_compile_message* message,
                                                  char16_t* buffer, int size,
                                                  int include_file_name) {
  // Arguments are evaluated before the call, so EmptyText clears the buffer before formatting
  // starts. If formatting throws before writing anything, the caller gets its own buffer back
  // holding an empty string. The int flag becomes a bool here: 0 leaves the file name out, and 1
  // or -1 both ask for it.
  return Guarded("FormatCompileError", EmptyText(buffer, size), [&] {
    return cf_format_compile_error(message, buffer, size, include_file_name != 0);
  });
}
int FiltrationInterface::FreeResults(cf_result_container* results) {
  return Guarded("FreeResults", 0, [&] { return ::FreeResults(results); });
}
// The fallback is spelled uint64_t{0} to match the 64-bit result of the body. A 0 may thus also
// mean that compacting was cut short by an exception.
uint64_t FiltrationInterface::CompactResults(cf_result_container* results) {
  return Guarded("CompactResults", uint64_t{0}, [&] { return ::CompactResults(results); });
}
uint64_t FiltrationInterface::FilterWeakResults(cf_result_container* results) {
  return Guarded("FilterWeakResults", uint64_t{0}, [&] { return ::FilterWeakResults(results); });
}
// The stamp is an untyped pointer from which the sort finds its catalogue. A content filter serves
// as one, as CheckCategoryWeight shows by passing its filter to StampCatalogue.
void FiltrationInterface::SortResults(const void* stamp, cf_result_container* results) {
  GuardedVoid("SortResults", [&] { ::SortResults(stamp, results); });
}
cf_result_container* FiltrationInterface::CopyResults(cf_result_container* results) {
  return Guarded("CopyResults", static_cast<cf_result_container*>(nullptr),
                 [&] { return ::CopyResults(results); });
}
// The fallback equals the merge's own failure value, so one test for -1 covers a missing category,
// lack of memory and an exception.
int FiltrationInterface::MergeCheckResult(cf_work_list* work_list, cf_check_result* result,
                                          int mode) {
  return Guarded("MergeCheckResult", -1,
                 [&] { return ::MergeCheckResult(work_list, result, mode); });
}
void FiltrationInterface::SortCategoryHits(const void* stamp, cf_check_result* result) {
  GuardedVoid("SortCategoryHits", [&] { ::SortCategoryHits(stamp, result); });
}
cf_signature_hits* FiltrationInterface::CopySignatureHits(cf_signature_hits* hits) {
  return Guarded("CopySignatureHits", static_cast<cf_signature_hits*>(nullptr),
                 [&] { return cf_signature_hits_copy(hits); });
}
void FiltrationInterface::FreeSignatureHits(cf_signature_hits* hits) {
  GuardedVoid("FreeSignatureHits", [&] { cf_signature_hits_free(hits); });
}
int FiltrationInterface::CheckCategoryWeight(content_filter* filter,
                                             const cf_category_weight* record) {
  // StampCatalogue is called inside the lambda, so an exception while finding the filter's
  // catalogue is also answered with 0, the same as a weight that misses a threshold.
  return Guarded("CheckCategoryWeight", 0,
                 [&] { return ::CheckCategoryWeight(StampCatalogue(filter), record); });
}
// An exception gives 1, not the -1 used by several neighbours, so a caller that tests only for
// negative values would miss it.
int FiltrationInterface::LemmatizeText(const ZAQAllocator* allocator, LoaderContext* context,
                                       const char* text, char** out_text, uint64_t* out_length,
                                       bool alternative_forms, bool fold_ids, bool utf8_mode,
                                       int lcid, uint8_t option) {
  return Guarded("LemmatizeText", 1, [&] {
    return cf_lemmatize_text(allocator, context, text, out_text, out_length, alternative_forms,
                             fold_ids, utf8_mode, lcid, option);
  });
}
// An exception is reported with the sample store's bad-argument code, so that code does not prove
// the key or the store was wrong.
int FiltrationInterface::LookupById(cf_sample_store* store, uint16_t key, const char** out_text) {
  return Guarded("LookupById", kSampleTextBadArgument,
                 [&] { return samples_db_lookup(store, key, out_text); });
}
// The member and the free function differ in the case of their last letters, so no :: is needed to
// avoid the member calling itself.
uint32_t FiltrationInterface::LanguageToLCID(const char* language) {
  return Guarded("LanguageToLCID", 0u, [&] { return LanguageToLcid(language); });
}
}  // namespace filtration
