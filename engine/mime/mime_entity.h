// One node of the MIME tree: its raw header bytes and fields, the three structured fields,
// the Received fields, the body (decoded in place on demand), preamble and epilogue, and the
// header syntax checker through which the parser feeds header bytes.
#pragma once

#include <climits>
#include <cstdint>
#include <cstdio>

#include "engine/mime/decoded_words.h"
#include "engine/mime/field_list.h"
#include "engine/mime/received_field.h"
#include "engine/mime/structured_fields.h"
#include "zaq/allocator.h"

class MimeIssueList;

enum MimeEntityState : int {
  MIME_ENTITY_NONE = 0,
  MIME_ENTITY_ERROR = 1,
  MIME_ENTITY_HEADERS_PARSED = 2,
  MIME_ENTITY_PARSED = 3,
};

constexpr int kMaxReceivedFields = 256;

// An owned, NUL-terminated byte buffer.
struct MimeBuffer {
  char* data = nullptr;
  int length = 0;
  int capacity = 0;
};

class MimeEntity {
 public:
  class ReceivedIterator {
   public:
    explicit ReceivedIterator(MimeReceivedField* const* fields) : fields_(fields) {}
    MimeReceivedField* next();
    MimeReceivedField* get() const;
    void reset() { index_ = 0; }

   private:
    MimeReceivedField* const* fields_;
    int index_ = 0;
  };

  explicit MimeEntity(const ZAQAllocator* allocator);
  virtual ~MimeEntity();
  MimeEntity(const MimeEntity&) = delete;
  MimeEntity& operator=(const MimeEntity&) = delete;

  virtual const char* get_header(const char* name, int n);
  virtual const char* get_header_at(const char** value, int index);
  virtual const unsigned char* get_header_decoded(int* length, const char* name,
                                                  DecWordsIterator* it, int n);
  virtual const char* get_header_decoded_at(int* length, const unsigned char** value,
                                            DecWordsIterator* it, int index);
  virtual const char* get_prolog(int* length);
  virtual const char* get_epilog(int* length);
  virtual MimeContentType* get_content_type() { return &content_type_; }
  virtual MimeContentDisposition* get_content_disposition() { return &content_disposition_; }
  virtual unsigned char* decode_body(int* length);
  virtual MimeEntity* get_first_child() { return first_child; }
  virtual MimeEntity* get_next_sibling() { return next_sibling; }
  virtual MimeEntity* get_parent() { return parent; }
  virtual int get_orig_body_length();
  virtual void set_state(int state) { state_ = state; }
  virtual int get_state() { return state_; }
  virtual int get_headers_size() { return headers_size_; }
  virtual int dump(FILE* out);
  virtual DecWordsIterator* new_dec_words_iterator(const ZAQAllocator* allocator);

  // Used by the parser and the header checker.
  int append_raw_headers(const char* bytes, int n);
  int append_body(const char* bytes, int n);
  // Gives back the room past the header block once it is complete.
  void fit_raw_headers();
  // Throw ZAQErrorException 3 when the buffer cannot grow.
  void append_prolog(const char* bytes, int n);
  void append_epilog(const char* bytes, int n);
  // Takes ownership; a field past the 256th is destroyed.
  void add_received(MimeReceivedField* field);
  void add_headers_size(int n) {
    headers_size_ = n > INT_MAX - headers_size_ ? INT_MAX : headers_size_ + n;
  }

  MimeCte* get_cte() { return &cte_; }
  MimeFieldList& fields() { return fields_; }
  DecodedWordsStore& decoded() { return decoded_; }
  const MimeBuffer& raw_headers() const { return raw_headers_; }
  // The undecoded body while body_decoded() is false.
  const MimeBuffer& body() const { return body_; }
  bool body_decoded() const { return body_decoded_ != 0; }
  int received_count() const { return received_count_; }
  MimeReceivedField* const* received_fields() const { return received_; }
  const ZAQAllocator* allocator() const { return allocator_; }

  MimeEntity* first_child = nullptr;
  MimeEntity* next_sibling = nullptr;
  MimeEntity* parent = nullptr;
  void* owner_data = nullptr;

  // Stream offsets: where the header block starts, where the body starts (after the blank
  // line), and where the entity ends (its closing boundary line, or the end of the stream);
  // -1 until known.
  int64_t headers_offset = -1;
  int64_t body_offset = -1;
  int64_t end_offset = -1;
  // Depth in the tree (0 for the root).
  int depth = 0;
  // A composite entity past the nesting limit: its content is kept as its body.
  bool composite_as_leaf = false;

 private:
  const unsigned char* Decoded(int* length, const char* raw, int entry, DecWordsIterator* it);

  const ZAQAllocator* allocator_;
  MimeBuffer raw_headers_;
  MimeFieldList fields_;
  DecodedWordsStore decoded_;
  MimeContentType content_type_;
  MimeContentDisposition content_disposition_;
  MimeCte cte_;
  // received_capacity_ slots and a null one after them, allocated with the first field.
  MimeReceivedField** received_ = nullptr;
  int received_count_ = 0;
  int received_capacity_ = 0;
  int body_decoded_ = 0;
  MimeBuffer body_;
  int orig_body_length_ = 0;
  int headers_size_ = 0;
  int state_ = MIME_ENTITY_NONE;
  MimeBuffer preamble_;
  MimeBuffer epilogue_;
};

// Splits a header block into fields as its bytes arrive, applying the folding rules and
// recording syntax issues; at the end of the block parses the special fields.
class HeaderSyntaxChecker {
 public:
  HeaderSyntaxChecker(const ZAQAllocator* allocator, MimeIssueList* issues);
  ~HeaderSyntaxChecker();
  HeaderSyntaxChecker(const HeaderSyntaxChecker&) = delete;
  HeaderSyntaxChecker& operator=(const HeaderSyntaxChecker&) = delete;

  int feed(const char* bytes, int n, MimeEntity* entity);
  int finish_block(MimeEntity* entity);
  void reset();

 private:
  // Start a field or go on with its name: each takes the bytes at i that it can settle and
  // gives the index of the last one.
  int Start(const char* bytes, int i, int n, MimeEntity* entity);
  static constexpr int kMaxPieces = 16;
  bool TakeFolded(const char* bytes, int i, int name_end, int line_end, int next, int n,
                  MimeEntity* entity, int* resume);
  int TakeName(const char* bytes, int i, int n);
  void Clear();
  void Commit(MimeEntity* entity);
  void Append(MimeBuffer* b, unsigned char c);
  void AppendRun(MimeBuffer* b, const char* bytes, int n);
  void AppendRunGrowing(MimeBuffer* b, const char* bytes, int n);
  const char* Text(const MimeBuffer& b) const { return b.data != nullptr ? b.data : ""; }

  // Grows a name or value buffer, moving it out of the checker's own room when it outgrows it.
  bool GrowText(MimeBuffer* b, long long needed);
  bool Own(const MimeBuffer& b) const { return b.data == name_room_ || b.data == value_room_; }

  const ZAQAllocator* allocator_;
  MimeIssueList* issues_;
  DecodeWorkspace workspace_;
  int state_ = 0;
  // The usual name and value fit the checker's own room, so most messages need no block for
  // them.
  char name_room_[64] = {};
  char value_room_[256] = {};
  MimeBuffer name_{name_room_, 0, sizeof name_room_};
  MimeBuffer value_{value_room_, 0, sizeof value_room_};
  int pending_ = 0;
};
