// A content entity: one part of a message as the checks, the rules and the host see it. It
// wraps a MIME entity or stands alone for a piece the content interpreter cut out of a part
// (a uuencoded block, the text around it, a multipart's preamble or epilogue), holds what the
// interpretation steps compute in a memory pool of its own, and links into the entity tree.
#pragma once

#include <cstdint>

#include "engine/content/model/archive.h"
#include "foundation/core/memory.h"
#include "foundation/mpool/mpool.h"
#include "zaq/filtration.h"
#include "zaq/html_features.h"
#include "zaq/loader.h"

class MimeEntity;
class ContentInterpreter;

// Kind flags.
constexpr uint32_t kEntityHeader8Bit = 0x8;
constexpr uint32_t kEntityBody8Bit = 0x10;
constexpr uint32_t kEntityBodyFromKoi8 = 0x20;
constexpr uint32_t kEntityUudecoded = 0x40;
constexpr uint32_t kEntityPreamble = 0x80;
constexpr uint32_t kEntityEpilogue = 0x100;

// Type code of a text part that the uuencode scan split.
constexpr int kTypeSplitText = 10;

// File classes of a file name's extension (and parse classes).
constexpr int kClassPlain = 1;
constexpr int kClassHtml = 4;
constexpr int kClassRtf = 8;
constexpr int kClassWord = 0x20;
constexpr int kClassPdf = 0x40;
constexpr int kClassExcel = 0x80;
constexpr int kClassPowerPoint = 0x100;
constexpr int kClassPkcs7 = 0x200;
constexpr int kClassArchive = 0x400;

// The class of an extension (without the dot, any case); 0 when the table has none.
int FileClassOfExtension(const char* extension, uint64_t length);

// The view the rules and the check context hand around; slots fixed.
class IContentEntity {
 public:
  virtual ~IContentEntity() = default;                                      // 0
  virtual const char* get_original_headers(uint64_t* length) = 0;           // 1
  virtual const unsigned char* get_original_body(uint64_t* length) = 0;     // 2
  virtual const char* get_cf_body(uint64_t* length) = 0;                    // 3
  virtual const char* get_saved_cf_body(uint64_t* length) = 0;              // 4
};

namespace Features {
class IDataUrlFeatures;
}

struct EntityText {
  const char* data = nullptr;
  uint64_t length = 0;
};

class ContentEntity : public IContentEntity {
 public:
  // Throws ZAQErrorException(3) when the pool cannot be made.
  ContentEntity(const ZAQAllocator* allocator, LoaderContext* context);
  ~ContentEntity() override;
  ContentEntity(const ContentEntity&) = delete;
  ContentEntity& operator=(const ContentEntity&) = delete;

  const char* get_original_headers(uint64_t* length) override;
  const unsigned char* get_original_body(uint64_t* length) override;
  const char* get_cf_body(uint64_t* length) override;
  const char* get_saved_cf_body(uint64_t* length) override;

  virtual uint32_t get_done_steps() { return done_steps_; }                 // 5
  virtual uint32_t get_kind_flags() { return kind_flags_; }                 // 6
  virtual int* get_type_code() { return &type_code_; }                      // 7
  virtual int* get_subtype_code() { return &subtype_code_; }                // 8
  virtual const char* get_subject_text(uint64_t* length);                   // 9
  virtual const cf_span* get_subject_marks(uint64_t* count);                // 10
  virtual const cf_span* get_cf_body_marks(uint64_t* count);                // 11
  virtual const char* get_url(uint64_t index, uint64_t* length);            // 12
  virtual const char* get_body_text(uint64_t* length);                      // 13
  virtual const unsigned char* get_plain_body(uint64_t* length);            // 14
  virtual MimeEntity* get_mime_entity() { return mime_entity_; }            // 15
  virtual cf_check_result* get_cf_result() { return cf_result_; }           // 16
  virtual cf_result_container* get_cf_results() { return cf_results_; }     // 17
  virtual cf_matched_terms* get_matched_terms() { return matched_terms_; }  // 18
  virtual void* get_matched_term_items();                                   // 19
  virtual cf_signature_hits* get_category_hits() { return category_hits_; } // 20
  virtual int get_file_class() { return file_class_; }                      // 21
  virtual int get_parse_class() { return parse_class_; }                    // 22

  // Copies into the pool with a NUL after length bytes; 3 (logged, text null) on no room.
  int set_header_text(const char* bytes, uint64_t length);
  int set_body_text(const char* bytes, uint64_t length);
  int set_subject(const char* bytes, uint64_t length);
  int set_file_name(const char* bytes, uint64_t length);
  int set_raw_data(const unsigned char* bytes, uint64_t length);

  // The previous record is freed through the filtration interface.
  void set_cf_result(cf_check_result* result);
  void set_matched_terms(cf_matched_terms* list);
  void set_category_hits(cf_signature_hits* hits);

  mime::Attachment* get_attachment();
  int compute_file_class();
  void apply_default_content_type();

  void set_mime_entity(MimeEntity* m) { mime_entity_ = m; }
  void set_codes(int type, int subtype) {
    type_code_ = type;
    subtype_code_ = subtype;
  }
  void add_kind_flags(uint32_t flags) { kind_flags_ |= flags; }
  void add_done_steps(uint32_t steps) { done_steps_ |= steps; }
  void clear_done_steps(uint32_t steps) { done_steps_ &= ~steps; }
  void set_parse_class(int value) { parse_class_ = value; }
  const EntityText& file_name() const { return file_name_; }
  uint64_t url_count() const { return url_count_; }

  ContentEntity* first_child() const { return first_child_; }
  ContentEntity* next_sibling() const { return next_sibling_; }
  ContentEntity* parent() const { return parent_; }
  void set_first_child(ContentEntity* e) { first_child_ = e; }
  void set_next_sibling(ContentEntity* e) { next_sibling_ = e; }
  void set_parent(ContentEntity* e) { parent_ = e; }

  Features::IHtmlFeatures* html_features() const { return html_features_; }
  Features::IDataUrlFeatures* data_url_features() const { return data_url_features_; }
  mpool* pool() const { return pool_; }
  const ZAQAllocator* pool_allocator() const { return &pool_allocator_; }
  CFLibraryInterface* filtration() const { return filtration_; }

  static bool has_8bit_bytes(const unsigned char* bytes, uint64_t length);
  static bool is_blank(const unsigned char* bytes, uint64_t length);

 private:
  friend class ContentInterpreter;
  int CopyText(EntityText* target, const void* bytes, uint64_t length, int line);

  uint32_t kind_flags_ = 0;
  uint32_t done_steps_ = 0;
  int type_code_ = 0;
  int subtype_code_ = 0;
  EntityText header_text_;
  const char** urls_ = nullptr;
  uint64_t* url_lengths_ = nullptr;
  uint64_t url_count_ = 0;
  // Where the last body pass put its URLs, so that a new pass replaces them.
  uint64_t body_url_begin_ = 0;
  uint64_t body_url_count_ = 0;
  EntityText body_text_;
  EntityText raw_data_;
  int charset_ = 0;
  EntityText subject_;
  cf_span* subject_marks_ = nullptr;
  uint64_t subject_mark_count_ = 0;
  EntityText cf_subject_;
  EntityText file_name_;
  // The subject and file name have been read from the MIME entity (whose fields do not
  // change), and whether it has a Subject field: a step asked again after a filtration
  // reset takes them as they are.
  bool names_read_ = false;
  bool has_subject_field_ = false;
  // The URLs the subject's pass collected (their copies in the pool): the same subject gives
  // the same ones, so a step asked again after a filtration reset takes them.
  bool subject_urls_kept_ = false;
  const char** subject_urls_ = nullptr;
  uint64_t* subject_url_lengths_ = nullptr;
  uint64_t subject_url_count_ = 0;
  EntityText cf_body_;
  cf_span* cf_body_marks_ = nullptr;
  uint64_t cf_body_mark_count_ = 0;
  EntityText saved_cf_body_;
  // What the last completed body pass started from, and how many URL spans it found: a pass
  // asked again from the same start (after a filtration reset) takes its text, marks and
  // features instead of extracting the body anew.
  struct BodyPassStart {
    bool valid = false;
    const unsigned char* body = nullptr;
    uint64_t length = 0;
    int type_code = 0;
    int subtype_code = 0;
    uint32_t flags = 0;
    uint32_t kinds = 0;
    uint64_t spans = 0;
    bool operator==(const BodyPassStart&) const = default;
  };
  BodyPassStart body_pass_;
  // The URLs that pass collected (their copies in the pool), when it could keep the list.
  bool body_pass_urls_kept_ = false;
  const char** body_pass_urls_ = nullptr;
  uint64_t* body_pass_url_lengths_ = nullptr;
  uint64_t body_pass_url_count_ = 0;
  int file_class_ = 0;
  int parse_class_ = -1;
  // The charset number the interpreter found for the part; -1 until it looked.
  int charset_id_ = -1;
  mpool* pool_ = nullptr;
  ContentEntity* first_child_ = nullptr;
  ContentEntity* next_sibling_ = nullptr;
  ContentEntity* parent_ = nullptr;
  MimeEntity* mime_entity_ = nullptr;
  cf_check_result* cf_result_ = nullptr;
  cf_result_container* cf_results_ = nullptr;
  cf_matched_terms* matched_terms_ = nullptr;
  cf_signature_hits* category_hits_ = nullptr;
  ZAQAllocator pool_allocator_{};
  LoaderContext* context_ = nullptr;
  CFLibraryInterface* filtration_ = nullptr;
  ZAQHeld<mime::Attachment> attachment_;
  Features::IHtmlFeatures* html_features_ = nullptr;
  Features::IDataUrlFeatures* data_url_features_ = nullptr;
  const ZAQAllocator* allocator_;
};
