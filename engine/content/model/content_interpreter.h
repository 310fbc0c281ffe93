// The per-message content model: owns the MIME parser of one message, wraps each MIME entity
// in a content entity when a walk first reaches it, and computes each entity's derived
// properties once, on request, through numbered interpretation steps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/content/html_features.h"
#include "engine/content/model/content_entity.h"
#include "engine/mime/mime_parser.h"
#include "foundation/core/memory.h"
#include "foundation/strings/testring.h"
#include "zaq/filtration.h"
#include "zaq/txmorph.h"

class DecWordsIterator;
class UrlFinder;

// Interpretation steps.
constexpr uint32_t kStepStructure = 0x1;
constexpr uint32_t kStepHeaders = 0x2;
constexpr uint32_t kStepMark = 0x4;
constexpr uint32_t kStepTextAndSubject = 0x8;
constexpr uint32_t kStepBodyText = 0x40;
constexpr uint32_t kStepFilterCheck = 0x80;
constexpr uint32_t kStepFilterTextOnce = 0x100;
constexpr uint32_t kStepSavedFilterText = 0x200;
constexpr uint32_t kStepFilterText = 0x400;
constexpr uint32_t kStepSubject = 0x800;

// txmorph charset numbers the interpreter names.
constexpr int kCharsetWindows1251 = 4;
constexpr int kCharsetKoi8r = 13;
constexpr int kCharsetUtf8 = 22;

// The interpreter's number of a charset name by its own table; 0 when unknown.
int InterpreterCharsetId(const char* name, size_t length);

class ContentInterpreter {
 public:
  ContentInterpreter(const ZAQAllocator* allocator, LoaderContext* context,
                     content_filter* filter);
  virtual ~ContentInterpreter();
  ContentInterpreter(const ContentInterpreter&) = delete;
  ContentInterpreter& operator=(const ContentInterpreter&) = delete;

  virtual int put_data(const unsigned char* data, uint64_t size, bool last);       // 1
  virtual ContentEntity* get_root_entity();                                         // 2
  virtual ContentEntity* get_next_entity(ContentEntity* entity);                    // 3
  virtual int interpret_entity(ContentEntity* entity, uint32_t steps);              // 4
  virtual bool is_entity_processable(ContentEntity* entity);                        // 5
  virtual int64_t get_parsed_size();                                                // 6
  virtual int64_t get_body_size();                                                  // 7
  virtual int64_t get_total_text_size();                                            // 8
  virtual uint64_t get_url_count();                                                 // 9
  virtual uint64_t get_unique_url_count();                                          // 10
  virtual void set_unique_urls_mode(bool distinct);                                 // 11
  virtual void set_urls_ready(bool ready);                                          // 12
  virtual const char* get_next_url(uint64_t* length);                               // 13
  virtual int reset_cf_state();                                                     // 14
  virtual ContentEntity* get_main_text_entity();                                    // 15
  virtual cf_check_result* get_cf_document() { return category_record_; }           // 16
  virtual void finish_cf_results();                                                 // 17
  virtual int get_charset_id(ContentEntity* entity);                                // 18
  virtual int interpret_mime_entity(ContentEntity* entity);                         // 19
  virtual int parse_cf_body_once(ContentEntity* entity);                            // 20
  virtual int get_subject(ContentEntity* entity);                                   // 21
  virtual int parse_cf_body_from_content_entity(ContentEntity* entity);             // 22
  virtual int parse_and_save_cf_body(ContentEntity* entity);                        // 23

  ContentEntity* create_content_entity(MimeEntity* m);
  ContentEntity* create_content_entity(const unsigned char* data, uint64_t length, int type,
                                       int subtype);
  void set_content_filter(content_filter* filter);
  int parse_data_urls(ContentEntity* entity, const Features::IHtmlFeaturesReader* reader);
  bool decode_words_to_utf8(const unsigned char* text, int length, DecWordsIterator* it,
                            TEStringA& out);
  bool convert_to_utf8(const unsigned char* text, int length, const char* charset,
                       TEStringA& out);
  int detect_charset(const unsigned char* text, int length);
  void destroy_entity_tree(ContentEntity* entity);

  // The type mask the filtration check context writes before a run.
  void set_type_mask(int32_t mask) { type_mask_ = mask; }
  int32_t type_mask() const { return type_mask_; }
  // The last chunk of the message has been put.
  bool complete() const { return complete_; }
  MimeParser& parser() { return parser_; }

 private:
  // Wraps the MIME children of p not yet wrapped and links them in MIME order.
  bool WrapMimeChildren(ContentEntity* p);
  bool WrapTopLevelSibling(ContentEntity* p);
  ContentEntity* FindMainTextEntity();
  int ScanUuencode(ContentEntity* e);
  int AddPreambleAndEpilogue(ContentEntity* e, MimeEntity* m);
  int HeadersStep(ContentEntity* e);
  int BodyStep(ContentEntity* e);
  int SubjectPass(ContentEntity* e, const char* subject, uint64_t length);
  int RepeatBodyPass(ContentEntity* e);
  void KeepBodyUrls(ContentEntity* e);
  void ReleaseBodyUrls(ContentEntity* e);
  int BuildUrlList();
  void EnsureUrls();
  void ClearCategoryItems();

  const ZAQAllocator* allocator_;
  LoaderContext* context_;
  txmorph_interface* txmorph_;
  MimeParser parser_;
  ContentEntity* root_ = nullptr;
  ContentEntity* main_text_ = nullptr;
  bool main_text_found_ = false;
  int32_t type_mask_ = -1;
  bool complete_ = false;
  content_filter* filter_;
  CFLibraryInterface* filtration_;
  cf_check_result* category_record_ = nullptr;
  uint64_t url_cursor_ = 0;
  bool distinct_mode_ = false;
  bool urls_ready_ = false;
  std::vector<const char*, StdAllocator<const char*>> url_texts_;
  std::vector<uint64_t, StdAllocator<uint64_t>> distinct_indexes_;
  std::vector<uint64_t, StdAllocator<uint64_t>> url_lengths_;
  Features::Held<Features::IFormatFeaturesFactory> features_factory_;
  // Reads the first URL of each span the extractors mark; made at the first span.
  UrlFinder* span_finder_ = nullptr;
};
