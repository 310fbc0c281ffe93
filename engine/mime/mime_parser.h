// The streaming MIME parser: a delimiter scanner that finds the blank lines ending header
// blocks and the boundary lines of multiparts in a message arriving in chunks of any size,
// and the parser that builds the entity tree from its events.
#pragma once

#include <cstdint>
#include <cstdio>

#include "engine/mime/issue_list.h"
#include "engine/mime/mime_entity.h"
#include "engine/mime/received_field.h"
#include "zaq/allocator.h"

enum MimeDelimiterKind : int {
  HEADERS_END = 1,
  BOUNDARY = 2,
  CLOSE_BOUNDARY = 3,
};

constexpr int kMimeLineEndAfter = 1;

struct MimeDelimiter {
  int kind;
  char* text;  // null, or in the entry's own block
  int length;
  int flags;
  MimeDelimiter* older;
  MimeDelimiter* newer;
};

class MimeStreamReader {
 public:
  static constexpr int kCarrySize = 1088;
  static constexpr int kDefaultCapKb = 51200;
  // Longest boundary that is matched (longer ones are cut): as long as a header line can
  // carry (RFC 5322), so no boundary a reader honours leaves its parts as preamble text.
  static constexpr int kMaxBoundaryText = 998;
  // Blanks and tabs after a boundary text that still leave the line a boundary (transport
  // padding); a line with more is text, so that no candidate outgrows the carry.
  static constexpr int kMaxBoundaryPadding = 64;

  explicit MimeStreamReader(const ZAQAllocator* allocator);
  virtual ~MimeStreamReader();
  MimeStreamReader(const MimeStreamReader&) = delete;
  MimeStreamReader& operator=(const MimeStreamReader&) = delete;

  // 1 when the chunk was taken, 0 when the reader is stopped or parsing failed.
  virtual int put_data(const unsigned char* data, int size, int last);
  virtual int on_data(const unsigned char* data, int size);
  virtual int on_headers_end(MimeDelimiter* delimiter);
  virtual int on_boundary(MimeDelimiter* delimiter);
  virtual int on_close_boundary(MimeDelimiter* delimiter);
  virtual int finish();

  int push_delimiter(const char* text, int kind, int flags);
  void pop_delimiters(MimeDelimiter* entry);

  MimeIssueList& issues() { return issues_; }
  // Bytes handed to put_data so far.
  int received() const { return received_ > INT32_MAX ? INT32_MAX : static_cast<int>(received_); }
  bool stopped() const { return stopped_ != 0; }
  // The size cap stopped the parse: later chunks are counted and dropped.
  bool limited() const { return limited_ != 0; }
  int64_t stream_size() const { return received_; }

 protected:
  const ZAQAllocator* allocator_;
  MimeIssueList issues_;
  MimeDelimiter* stack_ = nullptr;
  int cap_kb_ = kDefaultCapKb;
  int stopped_ = 0;
  int limited_ = 0;
  // Set by an event handler: nothing matches any more, every later byte is data.
  int delimiters_off_ = 0;
  // Stream offsets of the bytes being delivered and of the last match.
  int64_t data_offset_ = 0;
  int64_t match_start_ = -1;
  int64_t match_end_ = -1;

 private:
  enum MatchResult { kNoMatch, kMatch, kUndecided };
  MatchResult Match(const unsigned char* s, int n, int pos, bool stream_end, int* end,
                    MimeDelimiter** which) const;
  MatchResult MatchEntry(const MimeDelimiter* d, const unsigned char* s, int n, int pos,
                         bool stream_end, int* end) const;
  // Delivers, raises the event of a match: false when the chunk fails.
  bool Deliver(const unsigned char* data, int size, int64_t offset);
  bool Raise(MimeDelimiter* d, int64_t start, int64_t end);
  int Scan(const unsigned char* data, int size, bool stream_end);
  void CapIssue();
  bool cap_issue_added_ = false;

  int carry_len_ = 0;
  int at_line_start_ = 0;
  int64_t received_ = 0;
  unsigned char carry_[kCarrySize];
};

enum MimeParserState : int {
  MIME_STATE_ENTITY = 0,
  MIME_STATE_PREAMBLE = 1,
  MIME_STATE_FIRST_PART = 2,
  MIME_STATE_NEXT_PART = 3,
  MIME_STATE_EPILOGUE = 4,
};

class MimeParser : public MimeStreamReader {
 public:
  // Deeper composite entities keep their content as their body.
  static constexpr int kMaxNestingDepth = 64;
  // Entities of one message; past them the rest of the stream is the body of one more part.
  static constexpr int kMaxEntities = 10000;

  explicit MimeParser(const ZAQAllocator* allocator);
  ~MimeParser() override;

  int on_data(const unsigned char* data, int size) override;
  int on_headers_end(MimeDelimiter* delimiter) override;
  int on_boundary(MimeDelimiter* delimiter) override;
  int on_close_boundary(MimeDelimiter* delimiter) override;
  int finish() override;
  virtual MimeEntity* get_root_entity();
  virtual int count_entities(int type, int disposition);
  virtual int count_issues(char severity);
  virtual void dump(FILE* out);
  virtual void print_issues(FILE* out);

  int get_received_ips(ReceivedIp* out, int max);
  // A new iterator (global operator new; the caller deletes it).
  MimeEntity::ReceivedIterator* getReceivedIterator();
  void destroy_tree(MimeEntity* entity);

  int state() const { return state_; }

 private:
  MimeEntity* NewEntity();
  // Links a new part at the current place of the tree and makes it current.
  MimeEntity* StartPart();
  void TakeRestAsOnePart();
  void CloseOpenHeaderBlock();
  int entities_ = 0;
  bool depth_warned_ = false;  // once per message, so the list keeps room for other issues
  int state_ = MIME_STATE_ENTITY;
  MimeEntity* root_ = nullptr;
  MimeEntity* current_ = nullptr;
  HeaderSyntaxChecker checker_;
};

// Depth-first walk in document order that descends only into multipart and message entities
// (and never into one kept as a leaf); calls visit(entity, level). A root without a parent
// brings its siblings along: a repeated boundary line makes the parts after it siblings of
// the parser's root.
template <typename Visit>
void WalkMimeTree(MimeEntity* root, Visit visit) {
  const bool with_siblings = root != nullptr && root->parent == nullptr;
  MimeEntity* e = root;
  int level = 0;
  while (e != nullptr) {
    visit(e, level);
    const int type = e->get_content_type()->type_code;
    const bool composite =
        (type == MIME_TYPE_MULTIPART || type == MIME_TYPE_MESSAGE) && !e->composite_as_leaf;
    if (composite && e->first_child != nullptr) {
      e = e->first_child;
      ++level;
      continue;
    }
    for (;;) {
      if (e == root && !with_siblings) return;
      if (e->next_sibling != nullptr) {
        e = e->next_sibling;
        break;
      }
      if (level == 0 || e->parent == nullptr) return;
      e = e->parent;
      --level;
    }
  }
}
