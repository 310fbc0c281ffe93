/*
 * Holds one message part for the checks: its texts, URL lists and marks live in a memory pool of
 * the entity's own, while records made by the filtration plug-in are freed through that plug-in.
 * The body comes from the MIME entity when there is one, and from a copied raw block otherwise, so
 * callers read both kinds the same way. Getters hand out pointers with a separate length and keep
 * ownership, so what they return ends with the entity or with the MIME entity behind it. The file
 * class and the attachment are worked out on request from the MIME fields and the stored file
 * name.
 */
#include "engine/content/model/content_entity.h"

#include <cctype>
#include <cstring>
#include <string>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/content/html_features.h"
#include "engine/mime/mime_entity.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/loader/loader.h"

ZAQ_SOURCE_VERSION("engine/content/model/content_entity.cpp", 1);

namespace {

// Most parts keep a few short texts in their pool; the first chunk with the pool's record
// stays within the allocator's small sizes. Every block is written before it is read (texts,
// URL and mark arrays, the HTML features' objects), so no chunk is zeroed.
constexpr size_t kFirstChunk = 896;
constexpr const char kPoolName[] = "ContentEntity::mpool";

struct ClassRow {
  const char* extension;
  int file_class;
};
// The rows are searched from the top and compared without case. An extension with no row gives
// class 0, which compute_file_class stores as "no known class".
constexpr ClassRow kClassTable[] = {
    {"rtf", kClassRtf},   {"pdf", kClassPdf},       {"html", kClassHtml},
    {"htm", kClassHtml},  {"shtml", kClassHtml},    {"phtml", kClassHtml},
    {"xml", kClassHtml},  {"sgml", kClassHtml},     {"txt", kClassPlain},
    {"doc", kClassWord},  {"ppt", kClassPowerPoint}, {"p7m", kClassPkcs7},
    {"p7c", kClassPkcs7}, {"p7s", kClassPkcs7},     {"zip", kClassArchive},
    {"arj", kClassArchive}, {"rar", kClassArchive}, {"tar", kClassArchive},
    {"bz2", kClassArchive}, {"gz", kClassArchive},  {"tgz", kClassArchive},
};

// These three adapt the pool to the allocator interface, with the pool itself as ctx, so objects
// such as the HTML features can be built inside it.
void* PoolAlloc(void* ctx, size_t size) { return mpool_alloc(static_cast<mpool*>(ctx), size); }
void* PoolRealloc(void* ctx, void* block, size_t size) {
  return mpool_realloc(static_cast<mpool*>(ctx), block, size);
}
void PoolFree(void* ctx, void* block) { mpool_free(static_cast<mpool*>(ctx), block); }

// A decoded parameter value of a field, or null.
const unsigned char* Param(ParametrizedField* field, const char* name, int* length) {
  *length = 0;
  const unsigned char* value = field->get_param_decoded(length, name, nullptr);
  // An empty value counts as absent, so compute_file_class goes on to the next field instead of
  // settling for an empty name.
  if (value == nullptr || *length <= 0) return nullptr;
  return value;
}

}  // namespace

int FileClassOfExtension(const char* extension, uint64_t length) {
  for (const ClassRow& row : kClassTable) {
    // The lengths must agree first, so "htm" cannot match the row "html", and the extension needs
    // no NUL after it.
    if (strlen(row.extension) == length && strncasecmp(row.extension, extension, length) == 0) {
      return row.file_class;
    }
  }
  return 0;
}

ContentEntity::ContentEntity(const ZAQAllocator* allocator, LoaderContext* context)
    : context_(context), allocator_(ZAQResolveAllocator(allocator)) {
  pool_ = mpool_create_unzeroed(allocator_, kFirstChunk, kPoolName);
  if (pool_ == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  // Whatever is made through this allocator lies in pool_ and must be destroyed before the pool
  // is.
  pool_allocator_ = ZAQAllocator{PoolAlloc, PoolRealloc, PoolFree, pool_};
  // This may be null when the interface is not found, so the setters and the destructor test it
  // before use.
  filtration_ = FindInterfaceAs<CFLibraryInterface>(context, kFiltrationInterfaceId);
}

ContentEntity::~ContentEntity() {
  if (filtration_ != nullptr) {
    // These records belong to the plug-in's allocator, not to the pool, so destroying the pool
    // would not release them.
    if (cf_result_ != nullptr) filtration_->FreeCheckResult(cf_result_);
    if (cf_results_ != nullptr) filtration_->FreeResults(cf_results_);
    if (category_hits_ != nullptr) filtration_->FreeSignatureHits(category_hits_);
    if (matched_terms_ != nullptr) filtration_->FreeMatchedTerms(matched_terms_);
  }
  // Its destructor runs before the pool goes, so whatever it holds is released too.
  ZAQDelete(&pool_allocator_, html_features_);
  mpool_destroy(pool_);
  ZAQDelete(allocator_, data_url_features_);
  ZAQDeleteHeld(attachment_);
}

const char* ContentEntity::get_original_headers(uint64_t* length) {
  if (length != nullptr) *length = header_text_.length;
  return header_text_.data;
}

const unsigned char* ContentEntity::get_original_body(uint64_t* length) {
  if (mime_entity_ != nullptr) {
    int n = 0;
    const unsigned char* body = mime_entity_->decode_body(&n);
    // A null body or a count of zero or less is reported as length 0, which keeps a negative int
    // from turning into a huge unsigned length.
    if (length != nullptr) *length = body != nullptr && n > 0 ? static_cast<uint64_t>(n) : 0;
    return body;
  }
  if (length != nullptr) *length = raw_data_.length;
  return reinterpret_cast<const unsigned char*>(raw_data_.data);
}

const char* ContentEntity::get_cf_body(uint64_t* length) {
  if (length != nullptr) *length = cf_body_.length;
  return cf_body_.data;
}

const char* ContentEntity::get_saved_cf_body(uint64_t* length) {
  if (length != nullptr) *length = saved_cf_body_.length;
  return saved_cf_body_.data;
}

const char* ContentEntity::get_subject_text(uint64_t* length) {
  if (length != nullptr) *length = subject_.length;
  return subject_.data;
}

const cf_span* ContentEntity::get_subject_marks(uint64_t* count) {
  if (count != nullptr) *count = subject_mark_count_;
  return subject_marks_;
}

const cf_span* ContentEntity::get_cf_body_marks(uint64_t* count) {
  if (count != nullptr) *count = cf_body_mark_count_;
  return cf_body_marks_;
}

const char* ContentEntity::get_url(uint64_t index, uint64_t* length) {
  if (index >= url_count_) {
    if (length != nullptr) *length = 0;
    return nullptr;
  }
  if (length != nullptr) *length = url_lengths_[index];
  return urls_[index];
}

const char* ContentEntity::get_body_text(uint64_t* length) {
  if (length != nullptr) *length = body_text_.length;
  return body_text_.data;
}

const unsigned char* ContentEntity::get_plain_body(uint64_t* length) {
  static const unsigned char kEmpty[1] = {0};
  if (length != nullptr) *length = 0;
  // An entity without a MIME part answers with an empty, non-null text, whereas a MIME part of
  // another subtype answers null. Callers can tell the two apart though both give length 0.
  if (mime_entity_ == nullptr) return kEmpty;
  // The subtype is read from the MIME field, not from subtype_code_, so codes changed later by
  // set_codes do not affect this answer.
  if (mime_entity_->get_content_type()->subtype_code != MIME_SUBTYPE_PLAIN) return nullptr;
  int n = 0;
  const unsigned char* body = mime_entity_->decode_body(&n);
  if (length != nullptr && body != nullptr && n > 0) *length = static_cast<uint64_t>(n);
  return body;
}

void* ContentEntity::get_matched_term_items() {
  return matched_terms_ != nullptr ? matched_terms_->items : nullptr;
}

int ContentEntity::CopyText(EntityText* target, const void* bytes, uint64_t length, int line) {
  // A length of SIZE_MAX would wrap length + 1 to 0, so it is refused like a failed allocation. An
  // earlier text of the target is not given back here; it stays in the pool until the entity goes.
  char* copy = length < SIZE_MAX ? static_cast<char*>(mpool_alloc(pool_, length + 1)) : nullptr;
  if (copy == nullptr) {
    ZAQLogError(u"ZAQ_ERROR_INDICATION at %s:%d", zaq_source_version_text, line);
    *target = EntityText{};
    return ZAQ_ERROR_NO_MEMORY;
  }
  // memcpy must not be given a null source even for no bytes, so an empty text skips it and still
  // ends up as a non-null "".
  if (length != 0) memcpy(copy, bytes, length);
  copy[length] = '\0';
  *target = EntityText{copy, length};
  return 0;
}

int ContentEntity::set_header_text(const char* bytes, uint64_t length) {
  return CopyText(&header_text_, bytes, length, __LINE__);
}
int ContentEntity::set_body_text(const char* bytes, uint64_t length) {
  return CopyText(&body_text_, bytes, length, __LINE__);
}
int ContentEntity::set_subject(const char* bytes, uint64_t length) {
  return CopyText(&subject_, bytes, length, __LINE__);
}
int ContentEntity::set_file_name(const char* bytes, uint64_t length) {
  return CopyText(&file_name_, bytes, length, __LINE__);
}
int ContentEntity::set_raw_data(const unsigned char* bytes, uint64_t length) {
  // New raw bytes carry no known charset. With 0, the interpreter's BodyStep reads a body with
  // 8-bit bytes as KOI8-R.
  charset_ = 0;
  return CopyText(&raw_data_, bytes, length, __LINE__);
}

void ContentEntity::set_cf_result(cf_check_result* result) {
  // The entity takes the record over. Setting the same pointer again must not free it, or the
  // entity would keep a dangling one.
  if (cf_result_ != nullptr && cf_result_ != result && filtration_ != nullptr) {
    filtration_->FreeCheckResult(cf_result_);
  }
  cf_result_ = result;
}

void ContentEntity::set_matched_terms(cf_matched_terms* list) {
  if (matched_terms_ != nullptr && matched_terms_ != list && filtration_ != nullptr) {
    filtration_->FreeMatchedTerms(matched_terms_);
  }
  matched_terms_ = list;
}

void ContentEntity::set_category_hits(cf_signature_hits* hits) {
  // Null is a valid new value: it drops the earlier hits and leaves none.
  if (category_hits_ != nullptr && category_hits_ != hits && filtration_ != nullptr) {
    filtration_->FreeSignatureHits(category_hits_);
  }
  category_hits_ = hits;
}

mime::Attachment* ContentEntity::get_attachment() {
  // The attachment is built once and then reused. Until a file name is set, which the
  // interpreter's subject step does, or without a MIME entity, the answer is null and a later call
  // tries again.
  if (attachment_.object != nullptr || file_name_.data == nullptr || mime_entity_ == nullptr) {
    return attachment_.object;
  }
  int n = 0;
  const unsigned char* body = mime_entity_->decode_body(&n);
  if (body == nullptr) return nullptr;
  mime::Attachment* made = nullptr;
  try {
    // The object comes from the entity's base allocator, not from the pool, so the holder records
    // that allocator for the later delete.
    made = new (allocator_) mime::Attachment(body, n > 0 ? static_cast<uint64_t>(n) : 0,
                                             std::string(file_name_.data, file_name_.length));
  } catch (...) {
    ZAQ_ERROR_INDICATION();
    return nullptr;
  }
  ZAQDeleteHeld(attachment_);
  attachment_ = ZAQHeld<mime::Attachment>{made, allocator_};
  return made;
}

int ContentEntity::compute_file_class() {
  if (mime_entity_ == nullptr) return file_class_;
  int length = 0;
  // The disposition's parameters are asked before the content type's, and "filename" before
  // "name"; the first non-empty value wins.
  const unsigned char* name = Param(mime_entity_->get_content_disposition(), "filename", &length);
  if (name == nullptr) name = Param(mime_entity_->get_content_disposition(), "name", &length);
  if (name == nullptr) name = Param(mime_entity_->get_content_type(), "filename", &length);
  if (name == nullptr) name = Param(mime_entity_->get_content_type(), "name", &length);
  if (name == nullptr) return file_class_;
  // The last dot counts, so "report.final.PDF" gives "PDF" and kClassPdf. A name without a dot
  // leaves the class found earlier as it was.
  const void* dot = memrchr(name, '.', static_cast<size_t>(length));
  if (dot == nullptr) return file_class_;
  const char* extension = static_cast<const char*>(dot) + 1;
  // For "a.zip" the length is 5 and the extension starts at 2, which leaves 3. A name ending in a
  // dot leaves 0 and clears the class.
  const uint64_t extension_length =
      static_cast<uint64_t>(reinterpret_cast<const char*>(name) + length - extension);
  file_class_ = extension_length == 0 ? 0 : FileClassOfExtension(extension, extension_length);
  return file_class_;
}

void ContentEntity::apply_default_content_type() {
  // No type, or a field without a type readers can parse (empty, invalid): RFC 2045 makes
  // both text/plain, so the body is read like any text.
  if (type_code_ == 0 && mime_entity_ != nullptr) {
    type_code_ = MIME_TYPE_TEXT;
    subtype_code_ = MIME_SUBTYPE_PLAIN;
  }
  // This covers a text type whose subtype is 0 as well, also for an entity without a MIME part.
  if (type_code_ == MIME_TYPE_TEXT && subtype_code_ == 0) subtype_code_ = MIME_SUBTYPE_PLAIN;
}

bool ContentEntity::has_8bit_bytes(const unsigned char* bytes, uint64_t length) {
  if (bytes == nullptr) return false;
  // The index runs on through all the loops, each taking what the one before left: with SSE2, 45
  // bytes go as 32, then 8, then 5 single ones.
  uint64_t i = 0;
#if defined(__SSE2__)
  // Thirty-two bytes a step: the high bits of both halves at once.
  for (; i + 32 <= length; i += 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i + 16));
    // movemask gathers the top bit of each byte, and the OR lets one test cover both halves.
    if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) return true;
  }
#endif
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    // memcpy reads the word at any alignment; the mask picks the top bit of each of its 8 bytes,
    // whatever the byte order.
    memcpy(&word, bytes + i, sizeof word);
    if ((word & 0x8080808080808080ull) != 0) return true;
  }
  for (; i < length; ++i) {
    if (bytes[i] >= 0x80) return true;
  }
  return false;
}

// An empty text counts as blank, so callers that skip blank pieces skip empty ones too.
bool ContentEntity::is_blank(const unsigned char* bytes, uint64_t length) {
  for (uint64_t i = 0; i < length; ++i) {
    if (isspace(bytes[i]) == 0) return false;
  }
  return true;
}
