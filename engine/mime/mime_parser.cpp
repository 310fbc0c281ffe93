#include "engine/mime/mime_parser.h"

#include <cstdint>
#include <cstring>

#include "foundation/core/errors.h"
#include "foundation/core/memory.h"
#include "zaq/errors.h"

namespace {

constexpr int kBytesPerKb = 1024;
// Room before and after a delimiter text: a CR LF on each side.
constexpr int kLineEndRoom = 4;
static_assert(MimeStreamReader::kMaxBoundaryText + 4 + MimeStreamReader::kMaxBoundaryPadding +
                      kLineEndRoom <
                  MimeStreamReader::kCarrySize,
              "an undecided delimiter always fits the carry");

// 1 with *after set, 0 when no line end starts at pos, -1 when the bytes run out first. A CR
// that ends the stream is a line end of its own.
int LineEndAt(const unsigned char* s, int n, int pos, bool stream_end, int* after) {
  if (pos >= n) return stream_end ? 0 : -1;
  if (s[pos] == '\n') {
    *after = pos + 1;
    return 1;
  }
  if (s[pos] != '\r') return 0;
  if (pos + 1 >= n) {
    if (!stream_end) return -1;
    *after = pos + 1;
    return 1;
  }
  *after = s[pos + 1] == '\n' ? pos + 2 : pos + 1;
  return 1;
}

}  // namespace

MimeStreamReader::MimeStreamReader(const ZAQAllocator* allocator)
    : allocator_(ZAQResolveAllocator(allocator)), issues_(allocator_) {
  if (push_delimiter(nullptr, HEADERS_END, 0) == 0) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
}

MimeStreamReader::~MimeStreamReader() {
  while (stack_ != nullptr) pop_delimiters(stack_);
}

int MimeStreamReader::on_data(const unsigned char*, int) { return 0; }
int MimeStreamReader::on_headers_end(MimeDelimiter*) { return 0; }
int MimeStreamReader::on_boundary(MimeDelimiter*) { return 0; }
int MimeStreamReader::on_close_boundary(MimeDelimiter*) { return 0; }
int MimeStreamReader::finish() { return 0; }

int MimeStreamReader::push_delimiter(const char* text, int kind, int flags) {
  // The text's copy follows the entry in its block.
  const size_t n = text != nullptr ? std::strlen(text) : 0;
  if (n > INT32_MAX - 1) return 0;
  const size_t size = sizeof(MimeDelimiter) + (text != nullptr ? n + 1 : 0);
  auto* d = static_cast<MimeDelimiter*>(ZAQMalloc(allocator_, size));
  if (d == nullptr) return 0;
  d->kind = kind;
  d->flags = flags;
  d->text = nullptr;
  d->length = 0;
  if (text != nullptr) {
    d->text = reinterpret_cast<char*>(d + 1);
    std::memcpy(d->text, text, n + 1);
    d->length = static_cast<int>(n);
  }
  d->older = stack_;
  d->newer = nullptr;
  if (stack_ != nullptr) stack_->newer = d;
  stack_ = d;
  return 1;
}

void MimeStreamReader::pop_delimiters(MimeDelimiter* entry) {
  if (entry == nullptr) return;
  for (;;) {
    MimeDelimiter* d = stack_;
    if (d == nullptr) return;
    stack_ = d->older;
    if (stack_ != nullptr) stack_->newer = nullptr;
    ZAQFree(allocator_, d);
    if (d == entry) return;
  }
}

MimeStreamReader::MatchResult MimeStreamReader::MatchEntry(const MimeDelimiter* d,
                                                           const unsigned char* s, int n, int pos,
                                                           bool stream_end, int* end) const {
  int p = pos;
  int after = 0;
  if (d->kind == HEADERS_END) {
    const int needed = at_line_start_ != 0 ? 1 : 2;
    for (int i = 0; i < needed; ++i) {
      const int r = LineEndAt(s, n, p, stream_end, &after);
      if (r < 0) return kUndecided;
      if (r == 0) return kNoMatch;
      p = after;
    }
    *end = p;
    return kMatch;
  }
  const int r = LineEndAt(s, n, p, stream_end, &after);
  if (r < 0) return kUndecided;
  if (r == 1) {
    p = after;
  } else if (at_line_start_ == 0) {
    return kNoMatch;
  }
  for (int i = 0; i < d->length; ++i, ++p) {
    if (p >= n) return stream_end ? kNoMatch : kUndecided;
    if (s[p] != static_cast<unsigned char>(d->text[i])) return kNoMatch;
  }
  if ((d->flags & kMimeLineEndAfter) == 0) {
    *end = p;
    return kMatch;
  }
  // Transport padding (RFC 2046): blanks and tabs between the boundary and its line end.
  for (int pad = 0; p < n && (s[p] == ' ' || s[p] == '\t'); ++p) {
    if (++pad > kMaxBoundaryPadding) return kNoMatch;
  }
  if (p >= n && stream_end) {
    // A boundary line that ends the stream needs no line end of its own.
    *end = p;
    return kMatch;
  }
  const int t = LineEndAt(s, n, p, stream_end, &after);
  if (t < 0) return kUndecided;
  if (t == 0) return kNoMatch;
  *end = after;
  return kMatch;
}

MimeStreamReader::MatchResult MimeStreamReader::Match(const unsigned char* s, int n, int pos,
                                                      bool stream_end, int* end,
                                                      MimeDelimiter** which) const {
  if (stack_ == nullptr || delimiters_off_ != 0) return kNoMatch;
  if (at_line_start_ == 0 && s[pos] != '\r' && s[pos] != '\n') return kNoMatch;
  // Boundary texts start with "-": where none can start, only header ends are tried.
  bool boundary_possible = true;
  int after = 0;
  const int line_end = LineEndAt(s, n, pos, stream_end, &after);
  if (line_end >= 0) {
    const int text_start = line_end == 1 ? after : pos;
    if (text_start < n && s[text_start] != '-') boundary_possible = false;
  }
  for (MimeDelimiter* d = stack_; d != nullptr; d = d->older) {
    if (!boundary_possible && d->kind != HEADERS_END) continue;
    const MatchResult r = MatchEntry(d, s, n, pos, stream_end, end);
    if (r == kNoMatch) continue;
    *which = d;
    return r;
  }
  return kNoMatch;
}

bool MimeStreamReader::Deliver(const unsigned char* data, int size, int64_t offset) {
  if (size <= 0) return true;
  data_offset_ = offset;
  return on_data(data, size) != 0;
}

bool MimeStreamReader::Raise(MimeDelimiter* d, int64_t start, int64_t end) {
  match_start_ = start;
  match_end_ = end;
  data_offset_ = start;  // an empty header block starts where its blank line does
  at_line_start_ = (d->kind == HEADERS_END || (d->flags & kMimeLineEndAfter) != 0) ? 1 : 0;
  switch (d->kind) {
    case HEADERS_END:
      return on_headers_end(d) != 0;
    case BOUNDARY:
      on_boundary(d);
      return true;
    default:
      on_close_boundary(d);
      return true;
  }
}

// Scans the carry followed by the chunk; 0 when the chunk fails.
int MimeStreamReader::Scan(const unsigned char* data, int size, bool stream_end) {
  const int64_t chunk_offset = received_;
  int pos = 0;   // next chunk position to try
  int from = 0;  // first chunk byte not yet delivered or matched
  int end = 0;
  MimeDelimiter* d = nullptr;

  if (carry_len_ > 0) {
    // The carry and the head of the chunk side by side; a match that starts in the carry
    // ends within kCarrySize bytes after it.
    unsigned char window[2 * kCarrySize];
    const int take = size < kCarrySize ? size : kCarrySize;
    std::memcpy(window, carry_, static_cast<size_t>(carry_len_));
    if (take > 0) std::memcpy(window + carry_len_, data, static_cast<size_t>(take));
    const int wn = carry_len_ + take;
    const bool wend = stream_end && take == size;
    const int64_t window_offset = chunk_offset - carry_len_;
    int p = 0;
    int wfrom = 0;
    while (p < carry_len_) {
      const MatchResult r = Match(window, wn, p, wend, &end, &d);
      if (r == kNoMatch) {
        at_line_start_ = 0;
        ++p;
        continue;
      }
      if (r == kUndecided && take < size) {
        // Cannot happen (a delimiter is shorter than the chunk head); treated as no match.
        at_line_start_ = 0;
        ++p;
        continue;
      }
      if (r == kUndecided) {
        // The whole chunk is part of the candidate: keep it all for the next chunk.
        if (!Deliver(window + wfrom, p - wfrom, window_offset + wfrom)) return 0;
        if (wn - p > kCarrySize) {
          issues_.add('C', "prebuf is FULL");
          return 0;
        }
        std::memmove(carry_, window + p, static_cast<size_t>(wn - p));
        carry_len_ = wn - p;
        return 1;
      }
      if (!Deliver(window + wfrom, p - wfrom, window_offset + wfrom)) return 0;
      wfrom = p;
      if (delimiters_off_ != 0) continue;  // the delivery ended matching: the bytes are data
      if (!Raise(d, window_offset + p, window_offset + end)) return 0;
      p = wfrom = end;
    }
    if (wfrom < carry_len_ && !Deliver(window + wfrom, carry_len_ - wfrom, window_offset + wfrom))
      return 0;
    pos = from = p - carry_len_;
    carry_len_ = 0;
  }

  // Next CR and LF at or after pos (size when none), each searched again only once passed,
  // so a chunk without CR costs one pass, not one per line.
  int next_cr = -1;
  int next_lf = -1;
  auto find = [&](int from_pos, char c) {
    const void* hit = std::memchr(data + from_pos, c, static_cast<size_t>(size - from_pos));
    return hit != nullptr ? static_cast<int>(static_cast<const unsigned char*>(hit) - data) : size;
  };
  while (pos < size) {
    // With no delimiter left nothing can match again: the rest is data.
    if (stack_ == nullptr || delimiters_off_ != 0) break;
    if (at_line_start_ == 0) {
      // Only a CR or LF can start a delimiter.
      if (next_cr < pos) next_cr = find(pos, '\r');
      if (next_lf < pos) next_lf = find(pos, '\n');
      pos = next_cr < next_lf ? next_cr : next_lf;
      if (pos >= size) break;
      // Every delimiter goes on after its line end with another line end or a "-": a line
      // that starts otherwise is text, whatever the stack holds.
      // The LF of such a CR LF is passed with it: it is followed by the same byte.
      if (data[pos] == '\n' || pos + 1 < size) {
        const int next = data[pos] == '\r' && data[pos + 1] == '\n' ? pos + 2 : pos + 1;
        if (next < size && data[next] != '\r' && data[next] != '\n' && data[next] != '-') {
          pos = next;
          continue;
        }
      }
    }
    const MatchResult r = Match(data, size, pos, stream_end, &end, &d);
    if (r == kNoMatch) {
      at_line_start_ = 0;
      ++pos;
      continue;
    }
    if (!Deliver(data + from, pos - from, chunk_offset + from)) return 0;
    from = pos;
    if (delimiters_off_ != 0) continue;  // the delivery ended matching: the bytes are data
    if (r == kUndecided) {
      if (size - pos > kCarrySize) {
        issues_.add('C', "prebuf is FULL");
        return 0;
      }
      std::memcpy(carry_, data + pos, static_cast<size_t>(size - pos));
      carry_len_ = size - pos;
      return 1;
    }
    if (!Raise(d, chunk_offset + pos, chunk_offset + end)) return 0;
    pos = from = end;
  }
  return Deliver(data + from, size - from, chunk_offset + from) ? 1 : 0;
}

// Once, when bytes past the cap are dropped (not when the message ends at the cap).
void MimeStreamReader::CapIssue() {
  if (cap_issue_added_) return;
  cap_issue_added_ = true;
  issues_.add('W', "message of %d KB or more, the rest is not parsed", cap_kb_);
}

int MimeStreamReader::put_data(const unsigned char* data, int size, int last) {
  if (size < 0 || (size > 0 && data == nullptr)) return 0;
  if (stopped_ != 0) {
    if (limited_ == 0) return 0;
    // Past the size cap the message is counted, not read; that is no failure.
    received_ += size;
    if (size > 0) CapIssue();
    return 1;
  }
  // The parse ends exactly at the cap, whatever the chunks, so the tree and the issues do
  // not depend on how the message was cut.
  const int64_t cap = static_cast<int64_t>(cap_kb_) * kBytesPerKb;
  const int take = received_ + size >= cap ? static_cast<int>(cap - received_) : size;
  const bool at_cap = take < size || received_ + size >= cap;
  if (last != 0 || at_cap) stopped_ = 1;
  if (Scan(data, take, last != 0 || at_cap) == 0) {
    stopped_ = 1;  // a failed parse takes no more chunks, as a whole read would not
    return 0;
  }
  received_ += size;
  if (at_cap && last == 0) limited_ = 1;
  if (take < size) CapIssue();
  if (stopped_ != 0) finish();
  return 1;
}

// The parser.

MimeParser::MimeParser(const ZAQAllocator* allocator)
    : MimeStreamReader(allocator), checker_(allocator_, &issues_) {
  root_ = NewEntity();
  root_->headers_offset = 0;
  current_ = root_;
}

MimeParser::~MimeParser() { destroy_tree(root_); }

MimeEntity* MimeParser::NewEntity() {
  auto* e = new (allocator_) MimeEntity(allocator_);
  ++entities_;
  return e;
}

MimeEntity* MimeParser::StartPart() {
  MimeEntity* e = NewEntity();
  e->headers_offset = data_offset_;
  if (state_ == MIME_STATE_FIRST_PART) {
    e->parent = current_;
    current_->first_child = e;
  } else {
    e->parent = current_->parent;
    current_->next_sibling = e;
  }
  e->depth = e->parent != nullptr ? e->parent->depth + 1 : 0;
  current_ = e;
  state_ = MIME_STATE_ENTITY;
  return e;
}

// Past the entity limit the rest of the stream, headers and all, is the body of one last
// part without fields (so text/plain), so that nothing after the limit is hidden from the
// rules; no delimiter is looked for any more.
void MimeParser::TakeRestAsOnePart() {
  issues_.add('E', "too many MIME entities, at most %d; the rest is one part", kMaxEntities);
  MimeEntity* e = StartPart();
  e->body_offset = e->headers_offset;
  e->set_state(MIME_ENTITY_HEADERS_PARSED);
  checker_.reset();
  delimiters_off_ = 1;
}

void MimeParser::destroy_tree(MimeEntity* entity) {
  if (entity == nullptr) return;
  // Iterative, so a deep tree cannot exhaust the stack.
  MimeEntity* const stop = entity->parent;
  MimeEntity* e = entity;
  while (e != nullptr && e != stop) {
    if (e->first_child != nullptr) {
      MimeEntity* child = e->first_child;
      e->first_child = nullptr;
      e = child;
      continue;
    }
    MimeEntity* next = e->next_sibling != nullptr ? e->next_sibling : e->parent;
    if (e == root_) root_ = nullptr;
    if (e == current_) current_ = nullptr;
    ZAQDelete(allocator_, e);
    e = next;
  }
  if (stop != nullptr) stop->first_child = nullptr;
}

int MimeParser::on_data(const unsigned char* data, int size) {
  switch (state_) {
    case MIME_STATE_PREAMBLE:
      if (current_ != nullptr && current_ == root_)
        root_->append_prolog(reinterpret_cast<const char*>(data), size);
      return 1;
    case MIME_STATE_EPILOGUE:
      if (current_ != nullptr && current_ == root_)
        root_->append_epilog(reinterpret_cast<const char*>(data), size);
      return 1;
    case MIME_STATE_FIRST_PART:
    case MIME_STATE_NEXT_PART: {
      if (current_ == nullptr) {
        issues_.add('C', "Current entity in a wrong state");
        return 0;
      }
      if (entities_ >= kMaxEntities) {
        TakeRestAsOnePart();
        break;
      }
      StartPart();
      break;
    }
    default:
      break;
  }
  if (data == nullptr || size <= 0) return 1;
  if (delimiters_off_ == 0 && stack_ != nullptr && stack_->kind == HEADERS_END) {
    if (current_ != nullptr && current_->get_state() == MIME_ENTITY_NONE) {
      checker_.feed(reinterpret_cast<const char*>(data), size, current_);
      return 1;
    }
    issues_.add('C',
                "handling header while the current entity either in a wrong state or not exist");
    return 0;
  }
  if (current_ == nullptr || current_->get_state() != MIME_ENTITY_HEADERS_PARSED) {
    issues_.add(
        'C', "handling message body while the current entity either in a wrong state or not exist");
    return 0;
  }
  const int type = current_->get_content_type()->type_code;
  if ((type == MIME_TYPE_MULTIPART || type == MIME_TYPE_MESSAGE) && !current_->composite_as_leaf) {
    issues_.add('C', "handling message body while the current entity has composite content type");
    return 0;
  }
  return current_->append_body(reinterpret_cast<const char*>(data), size);
}

int MimeParser::on_headers_end(MimeDelimiter* delimiter) {
  if (current_ == nullptr) return 0;
  if ((state_ == MIME_STATE_FIRST_PART || state_ == MIME_STATE_NEXT_PART) &&
      on_data(nullptr, 0) == 0)
    return 0;
  if (delimiters_off_ != 0) return 1;  // past the entity limit
  MimeEntity* e = current_;
  // An entity already closed (a boundary inside its header block) keeps its state.
  if (e->get_state() == MIME_ENTITY_NONE) {
    e->set_state(checker_.finish_block(e) != 0 ? MIME_ENTITY_HEADERS_PARSED : MIME_ENTITY_ERROR);
  }
  checker_.reset();
  e->body_offset = match_end_;
  if (delimiter != nullptr && delimiter->kind == HEADERS_END) pop_delimiters(delimiter);
  // RFC 2046 5.1.5: a part of a digest without a Content-Type is an encapsulated message.
  MimeContentType* parent_type = e->parent != nullptr ? e->parent->get_content_type() : nullptr;
  if (parent_type != nullptr && parent_type->type_code == MIME_TYPE_MULTIPART &&
      parent_type->subtype_code == MIME_SUBTYPE_DIGEST &&
      e->get_state() == MIME_ENTITY_HEADERS_PARSED && e->get_header("content-type", 0) == nullptr) {
    e->get_content_type()->parse("message/rfc822", -1);
  }

  const int type = e->get_content_type()->type_code;
  if (type != MIME_TYPE_MULTIPART && type != MIME_TYPE_MESSAGE) return 1;
  if (e->depth >= kMaxNestingDepth) {
    if (!depth_warned_)
      issues_.add('W', "nesting deeper than %d levels, the content is kept as body",
                  kMaxNestingDepth);
    depth_warned_ = true;
    e->composite_as_leaf = true;
    return 1;
  }
  if (type == MIME_TYPE_MESSAGE) {
    if (entities_ >= kMaxEntities) {
      // The encapsulated message stays the body of its part.
      issues_.add('E', "too many MIME entities, at most %d; the rest is one part", kMaxEntities);
      e->composite_as_leaf = true;
      return 1;
    }
    MimeEntity* child = NewEntity();
    child->parent = e;
    child->depth = e->depth + 1;
    child->headers_offset = match_end_;
    e->first_child = child;
    current_ = child;
    if (push_delimiter(nullptr, HEADERS_END, 0) == 0) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    state_ = MIME_STATE_ENTITY;
    return 1;
  }
  const char* boundary = e->get_content_type()->get_boundary();
  if (boundary != nullptr) {
    char text[kMaxBoundaryText + 5];
    std::snprintf(text, sizeof text, "--%.*s--", kMaxBoundaryText, boundary);
    if (push_delimiter(text, CLOSE_BOUNDARY, kMimeLineEndAfter) == 0)
      throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    text[std::strlen(text) - 2] = 0;
    if (push_delimiter(text, BOUNDARY, kMimeLineEndAfter) == 0)
      throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  } else {
    issues_.add('E', "boundary parameter not found for multipart message");
  }
  state_ = MIME_STATE_PREAMBLE;
  return 1;
}

// A boundary inside an open header block ends that block: its fields are stored and the
// checker starts clean for the next part.
void MimeParser::CloseOpenHeaderBlock() {
  if (current_ == nullptr || current_->get_state() != MIME_ENTITY_NONE) return;
  current_->set_state(checker_.finish_block(current_) != 0 ? MIME_ENTITY_HEADERS_PARSED
                                                           : MIME_ENTITY_ERROR);
  checker_.reset();
}

int MimeParser::on_boundary(MimeDelimiter* delimiter) {
  if (delimiter == nullptr) return 0;
  if (state_ == MIME_STATE_ENTITY) CloseOpenHeaderBlock();
  for (MimeDelimiter* d = delimiter->newer; d != nullptr; d = d->newer) {
    if (d->kind == BOUNDARY || d->kind == CLOSE_BOUNDARY)
      issues_.add('W', "outer level boundary found, boundary %s not found", d->text);
  }
  if (delimiter->newer != nullptr) pop_delimiters(delimiter->newer);
  if (push_delimiter(nullptr, HEADERS_END, 0) == 0) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  if (state_ == MIME_STATE_PREAMBLE) {
    state_ = MIME_STATE_FIRST_PART;
    return 1;
  }
  if (state_ == MIME_STATE_FIRST_PART) {
    // A boundary line right after the first: the part between them is empty, but a part,
    // so the multipart keeps its place and the parts after it stay its children.
    if (on_data(nullptr, 0) == 0) return 0;
    if (delimiters_off_ != 0) return 1;  // past the entity limit
    CloseOpenHeaderBlock();
  }
  state_ = MIME_STATE_NEXT_PART;
  char name[kMaxBoundaryText + 1];
  name[0] = 0;
  if (delimiter->length > 2) std::snprintf(name, sizeof name, "%s", delimiter->text + 2);
  while (current_ != nullptr) {
    current_->set_state(MIME_ENTITY_PARSED);
    if (current_->end_offset < 0) current_->end_offset = match_start_;
    MimeEntity* p = current_->parent;
    if (p == nullptr) break;
    const char* owner = p->get_content_type()->get_boundary();
    if (owner != nullptr && std::strcmp(owner, name) == 0) break;
    current_ = p;
  }
  return 1;
}

int MimeParser::on_close_boundary(MimeDelimiter* delimiter) {
  if (delimiter == nullptr) return 0;
  if (state_ == MIME_STATE_ENTITY) CloseOpenHeaderBlock();
  MimeDelimiter* open = delimiter->newer;
  // Right after the first boundary line no part is open yet: closing "open parts" then would
  // close the multipart itself and lose its place in the tree.
  if (state_ != MIME_STATE_FIRST_PART && delimiter->length >= 2 && open != nullptr &&
      open->kind == BOUNDARY &&
      open->length == delimiter->length - 2 &&
      std::memcmp(open->text, delimiter->text, static_cast<size_t>(open->length)) == 0) {
    on_boundary(open);
  }
  for (MimeDelimiter* d = delimiter->newer; d != nullptr; d = d->newer) {
    if ((d->kind == BOUNDARY || d->kind == CLOSE_BOUNDARY) && d->older != delimiter)
      issues_.add('W', "outer level boundary found, boundary %s not found", d->text);
  }
  pop_delimiters(delimiter);
  if (current_ == nullptr) return 0;
  if (state_ == MIME_STATE_FIRST_PART) {
    current_->set_state(MIME_ENTITY_PARSED);
    if (current_->end_offset < 0) current_->end_offset = match_end_;
  } else {
    current_ = current_->parent;
    if (current_ != nullptr) {
      current_->set_state(MIME_ENTITY_PARSED);
      if (current_->end_offset < 0) current_->end_offset = match_end_;
    }
  }
  state_ = MIME_STATE_EPILOGUE;
  return 1;
}

int MimeParser::finish() {
  // A header block cut off by the end of the stream still yields its fields.
  if (state_ == MIME_STATE_ENTITY) CloseOpenHeaderBlock();
  if (state_ == MIME_STATE_ENTITY && current_ != nullptr &&
      current_->get_state() == MIME_ENTITY_HEADERS_PARSED && current_->get_orig_body_length() > 0)
    current_->set_state(MIME_ENTITY_PARSED);
  const int64_t end = stream_size();
  WalkMimeTree(root_, [end](MimeEntity* e, int) {
    if (e->end_offset < 0) e->end_offset = end;
  });
  issues_.log();
  return 1;
}

MimeEntity* MimeParser::get_root_entity() {
  if (root_ != nullptr && root_->get_state() != MIME_ENTITY_PARSED && stopped_ != 0)
    root_->set_state(MIME_ENTITY_PARSED);
  return root_;
}

int MimeParser::count_entities(int type, int disposition) {
  int n = 0;
  WalkMimeTree(root_, [&](MimeEntity* e, int) {
    if ((type == 0 || e->get_content_type()->type_code == type) &&
        (disposition == 0 || e->get_content_disposition()->code == disposition))
      ++n;
  });
  return n;
}

int MimeParser::count_issues(char severity) {
  if (severity == 0) return issues_.count();
  if (severity >= 'a' && severity <= 'z') severity = static_cast<char>(severity - 'a' + 'A');
  return issues_.count(severity);
}

void MimeParser::dump(FILE* out) {
  if (out == nullptr) return;
  WalkMimeTree(root_, [out](MimeEntity* e, int level) {
    std::fprintf(out, "---> level = %d\n\n", level < 0 ? 0 : level);
    e->dump(out);
  });
}

void MimeParser::print_issues(FILE* out) { issues_.print(out); }

int MimeParser::get_received_ips(ReceivedIp* out, int max) {
  if (root_ == nullptr || out == nullptr) return 0;
  return rank_received_ips(root_->received_fields(), root_->received_count(), out, max);
}

MimeEntity::ReceivedIterator* MimeParser::getReceivedIterator() {
  return new MimeEntity::ReceivedIterator(root_ != nullptr ? root_->received_fields() : nullptr);
}
