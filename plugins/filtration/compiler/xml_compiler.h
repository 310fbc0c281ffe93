// The compiler of the XML source format: expat reads a source document (a file or a text in
// memory) and the files it refers to, and what the document names goes into the database under
// construction: categories into the catalogue, terms into the terms base, samples into the
// signature database and, when asked, their texts into the sample-text store.
#pragma once

#include <cstdint>

#include "plugins/filtration/catalogue/catalogue.h"
#include "plugins/filtration/linguistic/lingproc.h"
#include "plugins/filtration/signatures/sample_texts.h"
#include "plugins/filtration/signatures/sigdb.h"
#include "plugins/filtration/terms/terms_base.h"
#include "zaq/allocator.h"
#include "zaq/filtration.h"
#include "zaq/loader.h"

namespace filtration {

// The namespace every element of the format is in.
inline constexpr char kCompileNamespace[] = "http://zaq.example.org/cfx/1.0/";
static_assert(sizeof kCompileNamespace - 1 == 31);

// Database flags the compiler reads.
constexpr uint32_t kDbFlagCheckDuplicates = 0x4;
constexpr uint32_t kDbFlagKeepSampleTexts = 0x40000;

// Codes of a build (texts by GetErrorText).
constexpr uint32_t kBuildOk = 0;
constexpr uint32_t kBuildNotImplemented = 1;
constexpr uint32_t kBuildBadArgument = 2;
constexpr uint32_t kBuildCannotCreate = 3;
constexpr uint32_t kBuildCannotOpen = 4;
constexpr uint32_t kBuildCannotRead = 5;
constexpr uint32_t kBuildCannotSave = 6;
constexpr uint32_t kBuildNoMemory = 7;
constexpr uint32_t kBuildFailed = 8;
constexpr uint32_t kBuildInvalidData = 9;
constexpr uint32_t kBuildExportProhibited = 10;
constexpr uint32_t kBuildInternal = 100;

// Kinds of a build message.
constexpr uint32_t kKindNone = 0;
constexpr uint32_t kKindSystem = 1;
constexpr uint32_t kKindCatalogue = 2;
constexpr uint32_t kKindSignatures = 3;
constexpr uint32_t kKindTerms = 4;
constexpr uint32_t kKindUnpacking = 5;
constexpr uint32_t kKindXmlCompiler = 6;
constexpr uint32_t kKindXmlParser = 7;

// Sub-codes of the XML compiler: negative errors, positive warnings.
constexpr int32_t kCompileEncodingError = -9;
constexpr int32_t kCompileMissingText = -8;
constexpr int32_t kCompileRepeatedCategory = -7;
constexpr int32_t kCompileMissingCategoryId = -6;
constexpr int32_t kCompileInvalidReference = -5;
constexpr int32_t kCompileInvalidValue = -4;
constexpr int32_t kCompileInvalidAttribute = -3;
constexpr int32_t kCompileUnexpectedTag = -2;
constexpr int32_t kCompileUnknownTag = -1;
constexpr int32_t kCompileEmptyCategory = 1;
constexpr int32_t kCompileDuplicatedTerms = 3;
constexpr int32_t kCompileEmptyTerm = 4;
constexpr int32_t kCompileInvalidTermText = 5;
constexpr int32_t kCompileConflictingTerm = 6;
constexpr int32_t kCompileUnsupportedFormat = 8;
constexpr int32_t kCompileOtherTermWarning = 10;

}  // namespace filtration

// The attributes a sample is added with; also a category's sample defaults.
struct cf_sample_attrs {
  int32_t type;  // 0 outlook plain text, 3 XML, 5 plain text
  uint8_t id[16];
  char encoding[40];
  uint8_t base64;
  uint8_t subject_base64;
  uint8_t body_base64;
  uint8_t compressed;
  int32_t language;
  int32_t secondary_language;
};

// What the compiler keeps per category while a build runs (the category's user word).
struct cf_category_compile_record {
  int32_t terms_mark;
  int32_t id_mark;
  cf_sample_attrs sample_defaults;
  uint16_t content_mark;
};

// The parts of the database under construction the compiler adds to.
struct cf_compile_target {
  const ZAQAllocator* allocator;
  LoaderContext* context;
  cf_lingproc* linguistic;
  sigdb* signatures;
  cf_catalogue* catalogue;
  cf_terms_base* terms;
  cf_sample_store* samples;
  uint32_t flags;  // database flags
  double duplicate_threshold;
  uint64_t document_size_limit;
};

// Gives every category of the catalogue created from now on a zero-filled compile record,
// freed with the category; categories already there get theirs when the compiler meets them.
void cf_compile_install_hooks(cf_catalogue* catalogue);

// 0 or a build code; the record (may be null) tells the first error.
uint32_t cf_compile_xml_file(const cf_compile_target* target, const char16_t* path,
                             cf_compile_error* record, bool utf8);
uint32_t cf_compile_xml_text(const cf_compile_target* target, const cf_source_buffer* source,
                             cf_compile_error* record, bool utf8);

// The text of a terms base result the compiler logs.
const char* cf_terms_result_text(int result);
