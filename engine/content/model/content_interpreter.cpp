/*
 * Feeds message bytes to a MIME parser, wraps the resulting MIME entities in content entities as
 * they are reached, and runs interpretation steps on them. Each step records a done bit on its
 * entity, so steps can be requested repeatedly and in combination, and clearing the bits makes
 * them run again. Body steps send the decoded body through the filtration plug-in's extractor,
 * keep its text and URL marks in the entity's pool, and hand both to the content filter. URLs are
 * then gathered over the whole tree into flat lists for iteration. Some results, such as part
 * names and charset numbers, are cached for good only after the last chunk has been put, since
 * fields can still grow before that.
 */
#include "engine/content/model/content_interpreter.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "engine/mime/data_url.h"
#include "engine/mime/decoded_words.h"
#include "engine/mime/issue_list.h"
#include "engine/mime/mime_entity.h"
#include "engine/mime/transfer_decoders.h"
#include "engine/mime/url_finder.h"
#include "foundation/charset/ascii_text.h"
#include "foundation/charset/convert.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/loader/loader.h"

ZAQ_SOURCE_VERSION("engine/content/model/content_interpreter.cpp", 1);

namespace {

struct CharsetRow {
  const char* name;
  int number;
};
// Names are compared without case. The numbers end up in the low bits of the extractor flags, and
// IsWideCharset sorts them into two groups, so a new row for a multi-byte charset needs a look
// there too.
constexpr CharsetRow kCharsets[] = {
    {"windows-1252", 5},    {"windows-1251", 4},   {"iso-8859-5", 16},  {"iso-8859_5", 16},
    {"cyrillic", 16},       {"koi8-r", 13},        {"koi8", 13},        {"csKOI8R", 13},
    {"x-mac-cyrillic", 11}, {"ibm866", 12},        {"cp866", 12},       {"cp819", 5},
    {"iso_8859-1", 5},      {"us-ascii", 5},       {"ascii", 5},        {"us", 5},
    {"cp367", 5},           {"ibm367", 5},         {"gb2312", 24},      {"big5", 33},
    {"utf-8", 22},          {"UTF-16BE", 101},     {"UTF-16LE", 102},   {"UTF-32BE", 103},
    {"UTF-32LE", 104},      {"Shift_JIS", 105},    {"SJIS", 105},       {"X-SJIS", 105},
    {"ISO-2022-JP", 25},    {"ISO-2022-CN", 107},  {"ISO-2022-KR", 108}, {"GB18030", 109},
    {"EUC-JP", 110},        {"EUC-KR", 111},       {"ISO-8859-2", 15},  {"ISO-8859-6", 17},
    {"ISO-8859-7", 18},     {"ISO-8859-8", 19},    {"windows-1256", 31}, {"ISO-8859-9", 20},
    {"windows-874", 112},   {"unicode-1-1-utf-7", 21}, {"utf-7", 21},
};
// The count is pinned, so adding or dropping a row needs this number changed with it.
static_assert(sizeof(kCharsets) / sizeof(kCharsets[0]) == 43);

// Charsets the extractor treats as multi-byte.
bool IsWideCharset(int n) {
  // The numbers 2 and 32 have no row in kCharsets, but get_charset_id can also return numbers that
  // come from the txmorph plug-in.
  return n == 2 || n == 21 || n == 22 || n == 24 || n == 25 || n == 32 || n == 33 ||
         (n >= 101 && n <= 105) || (n >= 107 && n <= 111);
}

// These bits include kUrlPassFlags (0x80000), so the first pass over a body shares that bit with
// the URL passes.
constexpr uint32_t kFirstPassFlags = 0x2A0000;
// A body pass sets exactly one of the wide and narrow flags, chosen by IsWideCharset.
constexpr uint32_t kWideFlag = 0x40000;
constexpr uint32_t kNarrowFlag = 0x10000;
constexpr uint32_t kHtmlFlag = 0x800000;
constexpr uint32_t kUrlPassFlags = 0x80000;
// 0x7D keeps plain (1), HTML (4), RTF (8), Word (0x20) and PDF (0x40), and drops Excel,
// PowerPoint, PKCS7 and archives, whose bits start at 0x80. A zip, 0x400, therefore gives 0 under
// this mask.
constexpr int kProcessableBits = 0x7D;

// Both bits must be set in a mark's code for it to count as a URL mark.
constexpr uint16_t kMarkUrlBits = 0x1 | 0x8;
// This is tested in a mark's code field, and kMarkLast in its flags field; the equal values are
// two separate bits.
constexpr uint16_t kMarkClose = 0x8000;
constexpr uint16_t kMarkLast = 0x8000;

// The scan demands more than this many bytes from a candidate on, so IsUuBegin can read its 10
// bytes without a bounds check.
constexpr uint64_t kUuMinimum = 17;

// URL spans by their start, the first one given for a start kept, read in ascending order:
// a list sorted once when read, instead of a tree node per span.
class SpanMap {
 public:
  // The end is exclusive: start 10 and end 30 cover 20 bytes.
  struct Span {
    uint64_t start;
    uint64_t end;
  };

  explicit SpanMap(const ZAQAllocator* allocator) : spans_(StdAllocator<Given>(allocator)) {}
  // Throws on no memory.
  void emplace(uint64_t start, uint64_t end) {
    // The order number is the position at which a span was given, and it decides which of two
    // spans with the same start is kept.
    spans_.push_back(Given{{start, end}, spans_.size()});
    // The list stays settled while starts strictly rise. An equal start also unsettles it, because
    // the duplicate has to be removed: 5, 9, 9 needs a pass, 5, 9, 12 does not.
    settled_ = spans_.size() < 2 ||
               (settled_ && spans_[spans_.size() - 2].span.start < start);
  }

 private:
  struct Given {
    Span span;
    uint64_t order;
  };

 public:
  // A bare pointer walk over the settled array. Adding a span can move the array, so the spans are
  // all added before the reading starts.
  class Iterator {
   public:
    explicit Iterator(const Given* at) : at_(at) {}
    const Span& operator*() const { return at_->span; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return at_ != other.at_; }

   private:
    const Given* at_;
  };

  // No settling is needed here, since dropping duplicates cannot empty a list.
  bool empty() const { return spans_.empty(); }
  // The size is taken after settling, so spans that share a start count once; CollectUrls and
  // StoreMarks size their arrays by it.
  uint64_t size() const { return Settled().size(); }
  Iterator begin() const { return Iterator(Settled().data()); }
  Iterator end() const { return Iterator(Settled().data() + spans_.size()); }

 private:

  // Ordering by start and then by order puts the first-given span in front of its duplicates,
  // which the unique step in Settled relies on.
  static bool Before(const Given& a, const Given& b) {
    return a.span.start != b.span.start ? a.span.start < b.span.start : a.order < b.order;
  }

  // The work is put off until the first read and done through mutable members, so reading a const
  // map may allocate and throw. The callers hold the map inside a try block for that reason.
  const std::vector<Given, StdAllocator<Given>>& Settled() const {
    if (!settled_) {
      // The spans come as one ordered run per extractor: two runs are merged, more sorted.
      const auto second = std::is_sorted_until(spans_.begin(), spans_.end(), Before);
      // With starts 10, 40 from the first extractor and 5, 40 from the second, the second run
      // begins at 5. Merging gives 5, 10, 40, 40, and the later 40 is then dropped.
      if (std::is_sorted(second, spans_.end(), Before)) {
        std::vector<Given, StdAllocator<Given>> merged(spans_.get_allocator());
        merged.reserve(spans_.size());
        std::merge(spans_.begin(), second, second, spans_.end(), std::back_inserter(merged), Before);
        spans_.swap(merged);
      } else {
        std::sort(spans_.begin(), spans_.end(), Before);
      }
      // unique keeps the first of each group of neighbours, so the list must be in Before order at
      // this point.
      spans_.erase(std::unique(spans_.begin(), spans_.end(),
                               [](const Given& a, const Given& b) {
                                 return a.span.start == b.span.start;
                               }),
                   spans_.end());
      settled_ = true;
    }
    return spans_;
  }

  mutable std::vector<Given, StdAllocator<Given>> spans_;
  mutable bool settled_ = true;
};

// Accepts "begin ", three octal digits and a blank, as in "begin 644 ". It reads p[0] to p[9], and
// the caller must make sure they exist.
bool IsUuBegin(const unsigned char* p) {
  if (memcmp(p, "begin ", 6) != 0) return false;
  for (int k = 6; k < 9; ++k) {
    if (p[k] < '0' || p[k] > '7') return false;
  }
  return p[9] == ' ';
}

// The end (past "end" and its line end) of the first "`" line followed by an "end" line
// whose "`" is at or after from; -1 when there is none.
class UuTerminators {
 public:
  UuTerminators(const unsigned char* text, uint64_t length) : text_(text), length_(length) {}
  // The scan resumes where it last stopped, so with rising values of from the whole text is walked
  // about once, however many candidates ask.
  int64_t NextAfter(uint64_t from) {
    // The terminator found earlier still serves while its "`" is not behind from.
    if (found_ >= 0 && marker_ >= from) return found_;
    // Once the scan has reached the end without a match, no later offset can have one.
    if (exhausted_) return -1;
    for (uint64_t p = from > scanned_ ? from : scanned_; p < length_; ++p) {
      // The "`" must open a line, so the byte before it has to be a line end; one at offset 0 is
      // not accepted.
      if (text_[p] != '`' || p == 0 || (text_[p - 1] != '\n' && text_[p - 1] != '\r')) continue;
      uint64_t q = p + 1;
      if (q < length_ && text_[q] == '\r') ++q;
      if (q >= length_ || text_[q] != '\n') continue;
      ++q;
      // q is at most length_ here, so the subtraction cannot wrap.
      if (length_ - q < 3 || memcmp(text_ + q, "end", 3) != 0) continue;
      q += 3;
      // The line end after "end" is optional, so a block that closes the text without one still
      // counts. With the "`" at 100 and plain newlines, "end" starts at 102 and the result is 106.
      if (q < length_ && text_[q] == '\r') ++q;
      if (q < length_ && text_[q] == '\n') ++q;
      marker_ = p;
      found_ = static_cast<int64_t>(q);
      scanned_ = p + 1;
      return found_;
    }
    exhausted_ = true;
    return -1;
  }

 private:
  const unsigned char* text_;
  uint64_t length_;
  uint64_t scanned_ = 0;
  uint64_t marker_ = 0;
  int64_t found_ = -1;
  bool exhausted_ = false;
};

// The text a body's first pass hands on. While it repeats the body from its start it is only
// measured, since a plain part mostly extracts as itself; it is copied once it departs.
class PassText {
 public:
  // The body is borrowed and must outlive this object, since data() may point straight into it.
  PassText(const ZAQAllocator* allocator, const char* body, uint64_t length)
      : text_(allocator), body_(body), body_length_(length) {}

  // -12 on no memory.
  int16_t Add(const char* text, uint64_t length) {
    if (!copied_) {
      // matched_ stays within body_length_, so the subtraction cannot wrap. Equal pieces just move
      // the mark forward and copy nothing.
      if (length <= body_length_ - matched_ && memcmp(body_ + matched_, text, length) == 0) {
        matched_ += length;
        return 0;
      }
      // There is no way back to measuring. For the body "abcdef" and the pieces "abc" and "xyz",
      // the matched "abc" is copied first and "xyz" follows, which gives "abcxyz".
      copied_ = true;
      // Room for the text of an ordinary part at once; a large part's text grows as it is
      // extracted, since reserving for its body (or twice it, for a widening conversion)
      // held several times the text.
      constexpr uint64_t kTextReserve = 64 * 1024;
      if (!text_.Reserve(static_cast<int64_t>(std::min(body_length_, kTextReserve))) ||
          (matched_ > 0 && text_.Append(body_, static_cast<int64_t>(matched_)) != 0)) {
        // The failure is remembered as well as returned, so the body pass can report it as no
        // memory whatever status the extractor's run gives.
        no_memory_ = true;
        return -12;
      }
    }
    if (text_.Append(text, static_cast<int64_t>(length)) != 0) {
      no_memory_ = true;
      return -12;
    }
    return 0;
  }
  // Before any copy this is the body itself, which may go on past size(); use the two together.
  const char* data() const { return copied_ ? text_.c_str() : body_; }
  uint64_t size() const { return copied_ ? static_cast<uint64_t>(text_.size()) : matched_; }
  // The text is the whole body, byte for byte.
  bool is_body() const { return !copied_ && matched_ == body_length_; }
  bool no_memory() const { return no_memory_; }

 private:
  TEStringA text_;
  const char* body_;
  uint64_t body_length_;
  // The number of leading body bytes the output has repeated so far.
  uint64_t matched_ = 0;
  bool copied_ = false;
  bool no_memory_ = false;
};

// The callback through which an extractor delivers its text. The extractor's user value carries
// the PassText given to ExtractorPass; the URL passes give null, so their text is dropped.
int16_t AppendToOutput(cf_text_extractor* extractor, const char* text, uint64_t length) {
  const cf_text_extractor_head* head = CfExtractorHead(extractor);
  auto* out = reinterpret_cast<PassText*>(static_cast<uintptr_t>(head->user_value));
  if (out == nullptr || length == 0) return 0;
  if (out->Add(text, length) != 0) {
    ZAQ_ERROR_INDICATION_LINE(24);
    return -12;
  }
  return 0;
}

bool RunFailed(int16_t status) {
  // These three statuses are negative but no failure; zero and positive ones are fine as well.
  return status < 0 && status != kCfExtractorNothingChanged && status != kCfExtractorPartial &&
         status != kCfExtractorNothingToRun;
}

// URL spans of an extractor's marks. The walk ends at the last-record bit or at the count
// of records the extractor reports, whichever comes first, so a missing last bit never
// makes it read past the array.
int CollectSpans(const cf_text_extractor* extractor, uint64_t text_length, SpanMap& map) {
  const cf_extractor_mark* marks = CfExtractorHead(extractor)->marks;
  // No mark array means no URLs, which is not an error.
  if (marks == nullptr) return 0;
  const uint64_t cap = CfExtractorHead(extractor)->mark_count;
  bool open = false;
  uint64_t start = 0;
  try {
    for (uint64_t i = 0; i < cap; ++i) {
      // Fields read one by one: the records are packed.
      const uint16_t code = marks[i].code;
      const uint16_t flags = marks[i].flags;
      const uint64_t position = marks[i].position;
      // Positions are offsets into the extracted text, which is why they are checked against its
      // length and not the body's.
      if ((code & kMarkUrlBits) == kMarkUrlBits) {
        if ((code & kMarkClose) == 0) {
          // A second opening mark before a close keeps the first start: open at 10, open at 14,
          // close at 30 gives one span from 10 to 30. A close with nothing open is ignored.
          if (!open) {
            open = true;
            start = position;
          }
        } else if (open) {
          open = false;
          // A span outside the text or turned round is no URL.
          if (position > start && position <= text_length) map.emplace(start, position);
        }
      }
      // The bit is tested after the record has been handled, so the last record still counts.
      if ((flags & kMarkLast) != 0) break;
    }
  } catch (...) {
    ZAQ_ERROR_INDICATION();
    return ZAQ_ERROR_NO_MEMORY;
  }
  return 0;
}

}  // namespace


namespace {

// These helpers expect e to be in no list, because they overwrite its parent and sibling links.
void LinkFirst(ContentEntity* parent, ContentEntity* e) {
  e->set_parent(parent);
  e->set_next_sibling(parent->first_child());
  parent->set_first_child(e);
}

// The new entity takes the parent of node and goes in front of its later siblings, so nothing
// behind node is lost.
void LinkAfter(ContentEntity* node, ContentEntity* e) {
  e->set_parent(node->parent());
  e->set_next_sibling(node->next_sibling());
  node->set_next_sibling(e);
}

// This walks the whole child list; a loop that adds many pieces should remember its last one and
// use LinkAfter.
void AppendChild(ContentEntity* parent, ContentEntity* e) {
  ContentEntity* last = parent->first_child();
  if (last == nullptr) {
    LinkFirst(parent, e);
    return;
  }
  while (last->next_sibling() != nullptr) last = last->next_sibling();
  LinkAfter(last, e);
}

// owner_data holds the content entity made for a MIME entity, or null while there is none. The
// wrapping methods set it and destroy_entity_tree clears it.
ContentEntity* FromOwner(MimeEntity* m) { return static_cast<ContentEntity*>(m->owner_data); }

}  // namespace

// Returns 0 for a null or unknown name. The caller can then try another source, as get_charset_id
// does with the plug-in.
int InterpreterCharsetId(const char* name, size_t length) {
  if (name == nullptr) return 0;
  for (const CharsetRow& row : kCharsets) {
    if (strlen(row.name) == length && strncasecmp(row.name, name, length) == 0) return row.number;
  }
  return 0;
}

ContentInterpreter::ContentInterpreter(const ZAQAllocator* allocator, LoaderContext* context,
                                       content_filter* filter)
    : allocator_(ZAQResolveAllocator(allocator)),
      context_(context),
      txmorph_(FindInterfaceAs<txmorph_interface>(context, kInterfaceIdTxMorph)),
      parser_(allocator_),
      filter_(filter),
      filtration_(FindInterfaceAs<CFLibraryInterface>(context, kFiltrationInterfaceId)),
      url_texts_(StdAllocator<const char*>(allocator_)),
      distinct_indexes_(StdAllocator<uint64_t>(allocator_)),
      url_lengths_(StdAllocator<uint64_t>(allocator_)) {
  // Without the filtration interface no category record is made, and the allocation can fail too,
  // so its users test it for null.
  if (filtration_ != nullptr) {
    category_record_ = static_cast<cf_check_result*>(ZAQCalloc(allocator_, sizeof(cf_check_result)));
    // The record names the allocator for its items array, which ClearCategoryItems frees with it.
    if (category_record_ != nullptr) category_record_->allocator = allocator_;
  }
  features_factory_ = Features::CreateFormatFeaturesFactory(allocator_);
}

ContentInterpreter::~ContentInterpreter() {
  // The items have to go while the record that points to them still exists.
  ClearCategoryItems();
  // The root's siblings (parts after a repeated boundary line) go with it.
  while (root_ != nullptr) {
    ContentEntity* next = root_->next_sibling();
    // The MIME entities belong to parser_, a member that is destroyed after this body, so their
    // owner_data can still be cleared here.
    destroy_entity_tree(root_);
    root_ = next;
  }
  ZAQFree(allocator_, category_record_);
  ZAQDelete(allocator_, span_finder_);
  if (features_factory_.object != nullptr) {
    ZAQDelete(features_factory_.allocator, features_factory_.object);
  }
}

void ContentInterpreter::ClearCategoryItems() {
  if (category_record_ == nullptr) return;
  // The array is freed when a capacity is recorded for it; the fields are cleared in either case,
  // so the record starts over empty.
  if (category_record_->items != nullptr && category_record_->capacity != 0) {
    ZAQFree(category_record_->allocator, category_record_->items);
  }
  category_record_->items = nullptr;
  category_record_->capacity = 0;
  category_record_->count = 0;
  category_record_->status = 0;
}

// Children go before their entity. The siblings of the given entity and its parent's links are
// left alone, so the caller has to see to those.
void ContentInterpreter::destroy_entity_tree(ContentEntity* entity) {
  if (entity == nullptr) return;
  ContentEntity* child = entity->first_child();
  while (child != nullptr) {
    // The link is read first, because the child is gone after the next call.
    ContentEntity* next = child->next_sibling();
    destroy_entity_tree(child);
    child = next;
  }
  // The MIME entity lives on in the parser; with the pointer cleared it counts as unwrapped and
  // does not lead to freed memory.
  if (entity->get_mime_entity() != nullptr) entity->get_mime_entity()->owner_data = nullptr;
  ZAQDelete(allocator_, entity);
}

// Wraps a MIME entity. The result is not linked to anything; the caller puts it into the tree and
// sets owner_data.
ContentEntity* ContentInterpreter::create_content_entity(MimeEntity* m) {
  ContentEntity* e = nullptr;
  try {
    e = new (allocator_) ContentEntity(allocator_, context_);
  } catch (const ZAQErrorException& error) {
    ZAQLogError(u"%hs: ZAQErrorException: %hs", "ContentInterpreter::create_content_entity",
                error.name());
    return nullptr;
  }
  // This comes before the two calls below, since the default type and the file class are both
  // derived from the MIME entity.
  e->set_mime_entity(m);
  if (m != nullptr) {
    e->set_codes(m->get_content_type()->type_code, m->get_content_type()->subtype_code);
  }
  e->apply_default_content_type();
  e->compute_file_class();
  return e;
}

// Makes an entity with no MIME part. The bytes are copied into its pool, so the caller may reuse
// or free its own buffer right away, as ScanUuencode does.
ContentEntity* ContentInterpreter::create_content_entity(const unsigned char* data,
                                                         uint64_t length, int type,
                                                         int subtype) {
  ContentEntity* e = nullptr;
  try {
    e = new (allocator_) ContentEntity(allocator_, context_);
  } catch (...) {
    ZAQ_ERROR_INDICATION_LINE(1195);
    return nullptr;
  }
  if (e->set_raw_data(data, length) != 0) {
    ZAQ_ERROR_INDICATION_LINE(1201);
    ZAQDelete(allocator_, e);
    return nullptr;
  }
  e->set_codes(type, subtype);
  return e;
}

int ContentInterpreter::put_data(const unsigned char* data, uint64_t size, bool last) {
  // The parser counts in 32 bits; a larger chunk goes in pieces.
  constexpr uint64_t kChunk = 1u << 30;
  uint64_t done = 0;
  int answer = 1;
  // The body runs at least once, so an empty last chunk still tells the parser that the message
  // ends.
  do {
    // A chunk of 2.5 GiB goes as 1, 1 and 0.5 GiB, and the last of these alone carries the end
    // flag.
    const uint64_t n = size - done > kChunk ? kChunk : size - done;
    const bool final_piece = last && done + n == size;
    answer = parser_.put_data(data + done, static_cast<int>(n), final_piece ? 1 : 0);
    done += n;
  } while (answer == 1 && done < size);
  if (answer != 1) {
    ZAQLogError(u"%hs. Can't parse mime. Mimeparser reported for errors",
                "ContentInterpreter::put_data");
    parser_.issues().log_errors();
    // An answer other than 1 stops the feeding, and complete_ is not set by this call.
    return ZAQ_ERROR_INVALID_DATA;
  }
  // From here on the fields count as final, so get_subject and get_charset_id may keep what they
  // read.
  if (last) complete_ = true;
  return 0;
}

// The root is wrapped at the first request that finds one in the parser. Before that the answer is
// null, and a later call asks again.
ContentEntity* ContentInterpreter::get_root_entity() {
  if (root_ != nullptr) return root_;
  MimeEntity* m = parser_.get_root_entity();
  if (m == nullptr) return nullptr;
  root_ = create_content_entity(m);
  if (root_ != nullptr) m->owner_data = root_;
  return root_;
}

// This can run again while the message still grows: children that have an entity are passed over
// and new ones are linked behind them. On a failure the ones made so far stay linked, and the next
// call goes on from there.
bool ContentInterpreter::WrapMimeChildren(ContentEntity* p) {
  MimeEntity* m = p->get_mime_entity();
  if (m == nullptr) return true;
  // MIME children follow a leading preamble entity and keep their MIME order.
  ContentEntity* after = p->first_child();
  // Without a preamble, the first new child goes to the very front, ahead of an epilogue that may
  // be there already.
  if (after != nullptr && (after->get_kind_flags() & kEntityPreamble) == 0) after = nullptr;
  for (MimeEntity* c = m->get_first_child(); c != nullptr; c = c->get_next_sibling()) {
    if (c->owner_data != nullptr) {
      after = FromOwner(c);
      continue;
    }
    ContentEntity* e = create_content_entity(c);
    if (e == nullptr) return false;
    c->owner_data = e;
    if (after == nullptr) {
      LinkFirst(p, e);
    } else {
      LinkAfter(after, e);
    }
    after = e;
  }
  return true;
}

// Walks the tree in document order, wrapping MIME children on the way: for a root with A (holding
// A1 and A2) and B the order is root, A, A1, A2, B. A failed wrap also returns null, so the walk
// then ends early.
ContentEntity* ContentInterpreter::get_next_entity(ContentEntity* p) {
  if (p == nullptr) return nullptr;
  if (!WrapMimeChildren(p)) return nullptr;
  if (p->first_child() != nullptr) return p->first_child();
  // The entity's own sibling comes first, then that of each ancestor in turn.
  for (; p != nullptr; p = p->parent()) {
    // Entities at the top have no parent to wrap siblings for them, so it is done when the climb
    // gets there.
    if (p->parent() == nullptr && !WrapTopLevelSibling(p)) return nullptr;
    if (p->next_sibling() != nullptr) return p->next_sibling();
  }
  return nullptr;
}

// Parts after a repeated boundary line are siblings of the MIME root; they follow it at the
// top of the content tree.
bool ContentInterpreter::WrapTopLevelSibling(ContentEntity* p) {
  MimeEntity* m = p->get_mime_entity();
  if (m == nullptr || p->next_sibling() != nullptr) return true;
  MimeEntity* s = m->get_next_sibling();
  // A sibling that already has an owner is not wrapped a second time.
  if (s == nullptr || s->owner_data != nullptr) return true;
  ContentEntity* e = create_content_entity(s);
  if (e == nullptr) return false;
  s->owner_data = e;
  // The parent stays null, and that is how get_next_entity recognises the top level.
  p->set_next_sibling(e);
  return true;
}

// Tells whether the type mask lets this part's text be extracted. It also sets the parse class,
// and may change the type codes, which the body pass then reads, so that pass calls it first.
bool ContentInterpreter::is_entity_processable(ContentEntity* e) {
  if (e == nullptr) return false;
  // A part inside an unprocessable one is itself unprocessable, whatever its own type.
  if (e->parent() != nullptr && !is_entity_processable(e->parent())) return false;
  const int mask = type_mask_;
  switch (*e->get_type_code()) {
    case MIME_CODE_UNKNOWN:
      // An unknown type is changed for good and read as plain text from then on.
      e->set_codes(MIME_TYPE_TEXT, MIME_SUBTYPE_PLAIN);
      e->set_parse_class(kClassPlain);
      return (mask & kClassPlain) != 0;
    case MIME_TYPE_TEXT:
      if (*e->get_subtype_code() == MIME_SUBTYPE_PLAIN) {
        e->set_parse_class(kClassPlain);
        return (mask & kClassPlain) != 0;
      }
      if (*e->get_subtype_code() == MIME_SUBTYPE_HTML) {
        e->set_parse_class(kClassHtml);
        return (mask & kClassHtml) != 0;
      }
      e->set_parse_class(0);
      return false;
    case MIME_TYPE_MULTIPART:
    case MIME_TYPE_MESSAGE:
    case kTypeSplitText:
      // Containers pass without a look at the mask, since their children are judged one by one.
      // Their parse class is left as it was.
      return true;
    case MIME_TYPE_APPLICATION: {
      // A known extension outranks the declared subtype: an octet-stream named "a.pdf" is class
      // 0x40 and passes if the mask has that bit. One named "a.zip" is 0x400, which
      // kProcessableBits removes.
      const int file_class = e->compute_file_class();
      if (file_class != 0) {
        e->set_parse_class(file_class);
        return (file_class & mask & kProcessableBits) != 0;
      }
      switch (*e->get_subtype_code()) {
        case MIME_SUBTYPE_RTF:
          e->set_parse_class(kClassRtf);
          return (mask & kClassRtf) != 0;
        case MIME_SUBTYPE_PDF:
          e->set_parse_class(kClassPdf);
          return (mask & kClassPdf) != 0;
        case MIME_SUBTYPE_MSWORD:
          e->set_parse_class(kClassWord);
          return (mask & kClassWord) != 0;
        case MIME_SUBTYPE_EXCEL:
          e->set_parse_class(kClassExcel);
          // The class is recorded, but it lies outside kProcessableBits, so the answer is no
          // whatever the mask says.
          return false;
        case MIME_SUBTYPE_POWERPOINT:
          e->set_parse_class(kClassPowerPoint);
          return false;
        default:
          e->set_parse_class(0);
          return false;
      }
    }
    default:
      e->set_parse_class(0);
      return false;
  }
}

// Runs the requested steps that are not done yet, in the fixed order of this body and not in the
// order of the bits. A failing step returns at once without its done bit, so a later request tries
// it again.
int ContentInterpreter::interpret_entity(ContentEntity* e, uint32_t steps) {
  if (e == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  int code = 0;
  if ((steps & kStepStructure) != 0 && (e->get_done_steps() & kStepStructure) == 0) {
    MimeEntity* m = e->get_mime_entity();
    if (m != nullptr && is_entity_processable(e)) {
      const MimeContentType* type = m->get_content_type();
      const int cte = m->get_cte()->code;
      // A transfer encoding that is decoded anyway, or one declared as 8bit, is not searched for
      // uuencoded blocks; the other text parts without a subtype or with plain are.
      if ((type->type_code == 0 || type->type_code == MIME_TYPE_TEXT) &&
          (type->subtype_code == 0 || type->subtype_code == MIME_SUBTYPE_PLAIN) &&
          cte != MIME_CTE_8BIT && cte != MIME_CTE_QUOTED_PRINTABLE && cte != MIME_CTE_BASE64 &&
          cte != MIME_CTE_UUENCODE) {
        code = ScanUuencode(e);
      } else if (type->type_code == MIME_TYPE_MULTIPART) {
        code = AddPreambleAndEpilogue(e, m);
      }
      if (code != 0) {
        ZAQ_ERROR_INDICATION();
        return code;
      }
    }
    // The bit is set even when there was nothing to split or the part is not processable, so the
    // scan is not repeated.
    e->add_done_steps(kStepStructure);
  }
  if ((steps & kStepHeaders) != 0 && (e->get_done_steps() & kStepHeaders) == 0) {
    if ((code = HeadersStep(e)) != 0) {
      ZAQ_ERROR_INDICATION();
      return code;
    }
    e->add_done_steps(kStepHeaders);
  }
  // This step has no work of its own; it just leaves its bit.
  if ((steps & kStepMark) != 0) e->add_done_steps(kStepMark);
  if ((steps & kStepTextAndSubject) != 0 && (e->get_done_steps() & kStepTextAndSubject) == 0) {
    // The nested call runs the two steps through the table below, the filter text before the
    // subject.
    if ((code = interpret_entity(e, kStepFilterText | kStepSubject)) != 0) {
      ZAQ_ERROR_INDICATION();
      return code;
    }
    e->add_done_steps(kStepTextAndSubject);
  }
  if ((steps & kStepBodyText) != 0 && (e->get_done_steps() & kStepBodyText) == 0) {
    if ((code = BodyStep(e)) != 0) {
      ZAQ_ERROR_INDICATION();
      return code;
    }
    e->add_done_steps(kStepBodyText);
  }
  // Each method here sets its own done bit. The broader ones come first: the filter check runs the
  // subject and body steps itself, and the later rows then find their bits set and are skipped.
  const struct {
    uint32_t bit;
    int (ContentInterpreter::*run)(ContentEntity*);
  } passes[] = {
      {kStepFilterCheck, &ContentInterpreter::interpret_mime_entity},
      {kStepFilterTextOnce, &ContentInterpreter::parse_cf_body_once},
      {kStepSavedFilterText, &ContentInterpreter::parse_and_save_cf_body},
      {kStepFilterText, &ContentInterpreter::parse_cf_body_from_content_entity},
      {kStepSubject, &ContentInterpreter::get_subject},
  };
  for (const auto& pass : passes) {
    if ((steps & pass.bit) == 0 || (e->get_done_steps() & pass.bit) != 0) continue;
    if ((code = (this->*pass.run)(e)) != 0) {
      ZAQ_ERROR_INDICATION();
      return code;
    }
  }
  return 0;
}

// Splits a text into child entities: the decoded blocks and the text between them. For "Hi", a
// block and "Bye" there are three children in that order. A text without a decodable block gets
// none and keeps its type.
int ContentInterpreter::ScanUuencode(ContentEntity* e) {
  uint64_t n = 0;
  const unsigned char* t = e->get_original_body(&n);
  if (t == nullptr || n <= kUuMinimum || n > INT32_MAX) return 0;
  UuTerminators terminators(t, n);
  unsigned char* buffer = nullptr;
  char name[256];
  // Linear without a budget: a failed candidate costs the decoder only its own data lines,
  // which end at the next "begin" line at the latest, and a decoded block is passed over.
  ContentEntity* head = nullptr;
  ContentEntity* tail = nullptr;
  bool failed = false;
  // The pieces first form a detached list from head to tail, so the tree is not touched until all
  // of them exist.
  auto add = [&](const unsigned char* bytes, uint64_t length, uint32_t kind) {
    ContentEntity* piece = create_content_entity(bytes, length, MIME_TYPE_TEXT, MIME_SUBTYPE_PLAIN);
    if (piece == nullptr) {
      failed = true;
      return;
    }
    piece->add_kind_flags(kind);
    if (tail == nullptr) {
      head = piece;
    } else {
      tail->set_next_sibling(piece);
    }
    tail = piece;
  };
  uint64_t piece_start = 0;
  bool found = false;
  uint64_t p = 0;
  // More than kUuMinimum bytes must remain, which keeps both the memchr length positive and the
  // reads of IsUuBegin inside the text.
  while (p + kUuMinimum < n && !failed) {
    // Only a "b" can start a "begin" line: the next one is found in one step.
    const void* b = memchr(t + p, 'b', n - kUuMinimum - p);
    if (b == nullptr) break;
    p = static_cast<uint64_t>(static_cast<const unsigned char*>(b) - t);
    if (!IsUuBegin(t + p)) {
      ++p;
      continue;
    }
    const int64_t block_end = terminators.NextAfter(p);
    if (block_end < 0) break;  // no terminator left: nothing further can decode
    // The decoder gets the bytes up to the end of the terminator and no more, so it cannot run on
    // into a later part of the text.
    const uint64_t extent = static_cast<uint64_t>(block_end) - p;
    if (buffer == nullptr) {
      // One buffer serves all blocks, as each piece copies its bytes out of it; a text without a
      // candidate allocates none.
      buffer = static_cast<unsigned char*>(ZAQMalloc(allocator_, n + 4));
      if (buffer == nullptr) {
        failed = true;
        break;
      }
    }
    name[0] = '\0';
    const unsigned char* end = nullptr;
    const int decoded = mime_uudecode(buffer, static_cast<int>(n + 4), t + p, &end, name,
                                      sizeof name, static_cast<int>(extent));
    // The candidate was no real block. The search goes on one byte further, and its text stays
    // part of the current piece.
    if (decoded <= 0 || end == nullptr) {
      ++p;
      continue;
    }
    // Blank text between two blocks makes no child of its own.
    if (piece_start < p && !ContentEntity::is_blank(t + piece_start, p - piece_start)) {
      add(t + piece_start, p - piece_start, 0);
    }
    add(buffer, static_cast<uint64_t>(decoded), kEntityUudecoded);
    found = true;
    // Both the search and the next text piece start right behind the decoded block.
    p = piece_start = static_cast<uint64_t>(end - t);
  }
  // Without a found block the text is not split, so no piece is made from what remains.
  if (!failed && found && piece_start < n && !ContentEntity::is_blank(t + piece_start, n - piece_start)) {
    add(t + piece_start, n - piece_start, 0);
  }
  ZAQFree(allocator_, buffer);
  if (failed) {
    // Nothing half-made stays in the tree, so a later request starts clean.
    while (head != nullptr) {
      ContentEntity* next = head->next_sibling();
      ZAQDelete(allocator_, head);
      head = next;
    }
    return ZAQ_ERROR_NO_MEMORY;
  }
  // Linked after the last child found once, so many pieces cost no walk each.
  ContentEntity* last = e->first_child();
  while (last != nullptr && last->next_sibling() != nullptr) last = last->next_sibling();
  for (ContentEntity* piece = head; piece != nullptr;) {
    // The link of the detached list is saved and cleared before the piece gets its place among the
    // children.
    ContentEntity* next = piece->next_sibling();
    piece->set_next_sibling(nullptr);
    if (last == nullptr) {
      LinkFirst(e, piece);
    } else {
      LinkAfter(last, piece);
    }
    last = piece;
    piece = next;
  }
  // The new type marks the part as a container, which is_entity_processable lets through so that
  // its children can be processed.
  if (found) e->set_codes(kTypeSplitText, *e->get_subtype_code());
  return 0;
}

int ContentInterpreter::AddPreambleAndEpilogue(ContentEntity* e, MimeEntity* m) {
  int length = 0;
  const char* text = m->get_prolog(&length);
  ContentEntity* preamble = nullptr;
  // A blank or missing preamble makes no entity; the epilogue is treated the same way.
  if (text != nullptr && length > 0 &&
      !ContentEntity::is_blank(reinterpret_cast<const unsigned char*>(text), length)) {
    preamble = create_content_entity(reinterpret_cast<const unsigned char*>(text), length,
                                     MIME_TYPE_TEXT, MIME_SUBTYPE_PLAIN);
    // Both entities are made before either is linked, so a failure leaves the tree as it was and
    // the step can be repeated.
    if (preamble == nullptr) return ZAQ_ERROR_NO_MEMORY;
    preamble->add_kind_flags(kEntityPreamble);
  }
  text = m->get_epilog(&length);
  ContentEntity* epilogue = nullptr;
  if (text != nullptr && length > 0 &&
      !ContentEntity::is_blank(reinterpret_cast<const unsigned char*>(text), length)) {
    epilogue = create_content_entity(reinterpret_cast<const unsigned char*>(text), length,
                                     MIME_TYPE_TEXT, MIME_SUBTYPE_PLAIN);
    if (epilogue == nullptr) {
      ZAQDelete(allocator_, preamble);
      return ZAQ_ERROR_NO_MEMORY;
    }
    epilogue->add_kind_flags(kEntityEpilogue);
  }
  // Document order: the preamble before the parts, the epilogue after them.
  if (preamble != nullptr) LinkFirst(e, preamble);
  // MIME children wrapped later still land in front of the epilogue, because WrapMimeChildren
  // inserts them at the front or behind the preamble.
  if (epilogue != nullptr) AppendChild(e, epilogue);
  return 0;
}

int ContentInterpreter::HeadersStep(ContentEntity* e) {
  MimeEntity* m = e->get_mime_entity();
  if (m == nullptr) return 0;
  const MimeBuffer& raw = m->raw_headers();
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data);
  const uint64_t length = raw.length > 0 ? static_cast<uint64_t>(raw.length) : 0;
  if ((e->get_kind_flags() & kEntityHeader8Bit) == 0 && ContentEntity::has_8bit_bytes(bytes, length)) {
    e->add_kind_flags(kEntityHeader8Bit);
  }
  if ((e->get_kind_flags() & kEntityHeader8Bit) == 0) {
    // Pure 7-bit headers need no conversion, so the text points into the MIME entity's buffer and
    // is valid as long as that is.
    e->header_text_ = EntityText{raw.data, length};
    return 0;
  }
  TEStringA source(allocator_);
  source.Borrow(raw.data, static_cast<int64_t>(length));
  TEStringA out(allocator_);
  // Raw 8-bit headers carry no charset label here and are read as KOI8-R. The result is copied
  // into the pool afterwards, since out ends with this method.
  if (!ConvertCharsetLenient(context_, source, kCharsetKoi8r, out, kCharsetUtf8)) {
    return ZAQ_ERROR_NO_MEMORY;
  }
  return e->set_header_text(out.c_str(), static_cast<uint64_t>(out.size()));
}

int ContentInterpreter::BodyStep(ContentEntity* e) {
  uint64_t length = 0;
  const unsigned char* text = e->get_original_body(&length);
  int number = e->charset_;
  if (MimeEntity* m = e->get_mime_entity()) {
    const char* charset = m->get_content_type()->get_charset();
    // The part's own label alone is looked at, not those of its parents as in get_charset_id; 0
    // means no label.
    number = charset != nullptr && *charset != '\0' ? CPname2i(context_, charset) : 0;
  }
  if ((e->get_kind_flags() & kEntityBody8Bit) == 0 && ContentEntity::has_8bit_bytes(text, length)) {
    e->add_kind_flags(kEntityBody8Bit);
  }
  // UTF-8 and pure 7-bit bodies are used as they are, without a copy, so the text lives as long as
  // the body it points to.
  if (number == kCharsetUtf8 || (e->get_kind_flags() & kEntityBody8Bit) == 0 || text == nullptr) {
    e->body_text_ = EntityText{reinterpret_cast<const char*>(text), text != nullptr ? length : 0};
    return 0;
  }
  TEStringA source(allocator_);
  source.Borrow(reinterpret_cast<const char*>(text), static_cast<int64_t>(length));
  TEStringA out(allocator_);
  // The preset value makes a failed conversion that reports nothing count as an error. An explicit
  // 0 is what leads to the KOI8-R attempt below.
  uint32_t error = ZAQ_ERROR_INTERNAL;
  if (!ConvertCharset(context_, source, number != 0 ? number : kCharsetKoi8r, out, kCharsetUtf8,
                      false, &error)) {
    if (error != 0) return static_cast<int>(error);
    // This bit records that the label did not serve and the text was read as KOI8-R instead.
    e->add_kind_flags(kEntityBodyFromKoi8);
    if (!ConvertCharsetLenient(context_, source, kCharsetKoi8r, out, kCharsetUtf8)) {
      return ZAQ_ERROR_NO_MEMORY;
    }
  }
  return e->set_body_text(out.c_str(), static_cast<uint64_t>(out.size()));
}

// Asks the txmorph plug-in for the charset of the bytes. The result is 0 when the plug-in is
// missing, the text is empty or nothing was detected.
int ContentInterpreter::detect_charset(const unsigned char* text, int length) {
  if (txmorph_ == nullptr || text == nullptr || length <= 0) return 0;
  txmorph_convert_request request;
  txmorph_->init_request(&request);
  request.flags = 0x0E;
  request.src = reinterpret_cast<const char*>(text);
  request.src_len = static_cast<uint64_t>(length);
  // It starts as 0, so a request that fails without writing an answer counts as not detected.
  txmorph_charset_id detected{};
  request.src_charset_id_out = &detected;
  txmorph_->convert(&request);
  txmorph_->free_request(&request);
  return static_cast<int>(detected);
}

// Appends to out and does not replace it, so decode_words_to_utf8 can build one text from several
// calls. An empty input succeeds and adds nothing.
bool ContentInterpreter::convert_to_utf8(const unsigned char* text, int length,
                                         const char* charset, TEStringA& out) {
  if (length <= 0) return true;
  // ASCII is neither UTF-8 with non-ASCII characters nor anything the detector finds: only
  // its label can ask for a conversion, and a label that keeps ASCII (or none) leaves it.
  const bool ascii = txmorph_ != nullptr &&
                     IsAsciiThatStays(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
  // Bytes no charset labels are UTF-8 when they are valid UTF-8, as for the rules' header reads.
  int number = charset == nullptr && !ascii
                   ? UnlabelledCharset(reinterpret_cast<const char*>(text),
                                       static_cast<size_t>(length), 0)
                   : 0;
  // For text that is not plain ASCII, detection comes before the label: the label is asked only
  // when the detector answers 0.
  if (number == 0 && !ascii) number = detect_charset(text, length);
  if (number == 0 && charset != nullptr) number = CPname2i(context_, charset);
  // Such bytes are the same in UTF-8, so they go over unconverted.
  if (ascii && (number == 0 || CharsetKeepsAscii(number))) {
    return out.Append(reinterpret_cast<const char*>(text), length) == 0;
  }
  TEStringA source(allocator_);
  source.Borrow(reinterpret_cast<const char*>(text), length);
  TEStringA converted(allocator_);
  // When the chosen charset cannot be converted, windows-1251 is tried before giving up.
  if (!ConvertCharsetLenient(context_, source, number, converted, kCharsetUtf8) &&
      !ConvertCharsetLenient(context_, source, kCharsetWindows1251, converted, kCharsetUtf8)) {
    return false;
  }
  return out.Append(converted.c_str(), converted.size()) == 0;
}

bool ContentInterpreter::decode_words_to_utf8(const unsigned char* text, int length,
                                              DecWordsIterator* it, TEStringA& out) {
  // Without encoded words the whole value is converted as one unlabelled text.
  if (it == nullptr || it->GetCount() <= 0) {
    if (!convert_to_utf8(text, length, nullptr, out)) {
      ZAQ_ERROR_INDICATION();
      return false;
    }
    return true;
  }
  int position = 0;
  int word_length = 0;
  const char* charset = nullptr;
  // Each word is converted with its own charset and the stretches between as unlabelled text. With
  // 12 bytes and one word at 4 of length 6, the pieces are 0 to 3, 4 to 9 and 10 to 11.
  for (int offset = it->First(&word_length, &charset); offset >= 0;
       offset = it->Next(&word_length, &charset)) {
    // Words out of order or past the text are not trusted.
    if (offset < position || word_length < 0 || offset > length - word_length) break;
    if (offset > position && !convert_to_utf8(text + position, offset - position, nullptr, out)) {
      ZAQ_ERROR_INDICATION();
      return false;
    }
    if (!convert_to_utf8(text + offset, word_length, charset, out)) {
      ZAQ_ERROR_INDICATION();
      return false;
    }
    position = offset + word_length;
  }
  // This is the text after the last word, and also everything left when the loop stopped at a bad
  // offset.
  if (position < length && !convert_to_utf8(text + position, length - position, nullptr, out)) {
    ZAQ_ERROR_INDICATION();
    return false;
  }
  return true;
}

// Reads the subject and the file name into the entity and collects the subject's URLs. The file
// name matters later: get_attachment needs it, and the filter check uses it in place of a subject.
int ContentInterpreter::get_subject(ContentEntity* e) {
  if ((e->get_done_steps() & kStepSubject) != 0) return 0;
  // Set only after a read of the complete message, so the stored texts are final and just the URL
  // pass has to be repeated.
  if (e->names_read_) {
    // Only the URLs of the subject went with the reset.
    if (e->has_subject_field_) {
      e->cf_subject_ = e->subject_;
      if (filtration_ != nullptr && e->subject_.length > 0) {
        const int code = SubjectPass(e, e->subject_.data, e->subject_.length);
        if (code != 0) return code;
      }
    }
    e->add_done_steps(kStepSubject);
    return 0;
  }
  if (MimeEntity* m = e->get_mime_entity()) {
    DecWordsIterator it;
    int length = 0;
    const unsigned char* value = m->get_header_decoded(&length, "subject", &it, 0);
    e->has_subject_field_ = value != nullptr;
    if (value != nullptr) {
      TEStringA utf8(allocator_);
      // The value is turned into UTF-8 here, so the extractor and the filter both see the subject
      // in one encoding.
      if (!decode_words_to_utf8(value, length, &it, utf8)) return ZAQ_ERROR_NO_MEMORY;
      // The parser's value keeps the blank after the colon; the subject does not.
      int64_t skip = 0;
      while (skip < utf8.size() && (utf8.c_str()[skip] == ' ' || utf8.c_str()[skip] == '\t')) ++skip;
      if (utf8.size() > 0) {
        const int code = e->set_subject(utf8.c_str() + skip, static_cast<uint64_t>(utf8.size() - skip));
        if (code != 0) return code;
      } else {
        // A conversion that gave nothing leaves the parser's own bytes as the subject; they are
        // not copied and belong to the MIME entity.
        e->subject_ = EntityText{reinterpret_cast<const char*>(value),
                                 length > 0 ? static_cast<uint64_t>(length) : 0};
      }
      e->cf_subject_ = e->subject_;
      // URLs of the subject need the plug-in's extractor; a subject read again (before the
      // last chunk it may have grown) is passed again.
      e->subject_urls_kept_ = false;
      if (filtration_ != nullptr && e->subject_.length > 0) {
        const int code = SubjectPass(e, e->subject_.data, e->subject_.length);
        if (code != 0) return code;
      }
    }
    const unsigned char* name = nullptr;
    const int disposition = m->get_content_disposition()->code;
    DecWordsIterator name_words;
    // The disposition's parameters count for attachment and inline only; otherwise, or when they
    // give no name, the content type is asked.
    if (disposition == MIME_DISPOSITION_ATTACHMENT || disposition == MIME_DISPOSITION_INLINE) {
      name = m->get_content_disposition()->get_param_decoded(&length, "filename", &name_words);
      if (name == nullptr) {
        name = m->get_content_disposition()->get_param_decoded(&length, "name", &name_words);
      }
    }
    if (name == nullptr) {
      name = m->get_content_type()->get_param_decoded(&length, "filename", &name_words);
    }
    if (name == nullptr) name = m->get_content_type()->get_param_decoded(&length, "name", &name_words);
    if (name != nullptr) {
      TEStringA utf8(allocator_);
      if (!decode_words_to_utf8(name, length, &name_words, utf8)) return ZAQ_ERROR_NO_MEMORY;
      // The converted name is copied into the pool; when the conversion gave nothing, the parser's
      // value is pointed to instead.
      if (utf8.size() > 0) {
        const int code = e->set_file_name(utf8.c_str(), static_cast<uint64_t>(utf8.size()));
        if (code != 0) return code;
      } else {
        e->file_name_ = EntityText{reinterpret_cast<const char*>(name),
                                   length > 0 ? static_cast<uint64_t>(length) : 0};
      }
    }
    // Fields read before the last chunk was put may not be all there is.
    e->names_read_ = complete_;
  }
  e->add_done_steps(kStepSubject);
  return 0;
}

int ContentInterpreter::get_charset_id(ContentEntity* e) {
  if (e == nullptr) return 0;
  // The fields of a whole message no longer change: its parts' numbers are looked up once.
  if (complete_ && e->charset_id_ >= 0) return e->charset_id_;
  int found = 0;
  // Climbs from the part towards the root and takes the first label that resolves to a number. A
  // label unknown to both sources does not stop the climb.
  for (MimeEntity* m = e->get_mime_entity(); m != nullptr; m = m->get_parent()) {
    const char* charset = m->get_content_type()->get_charset();
    if (charset != nullptr && *charset != '\0') {
      int number = InterpreterCharsetId(charset, strlen(charset));
      // Labels the short table lacks ("iso-8859-1", "latin1", "iso-8859-15"...) are the
      // plug-in's: unknown, the part would be read as windows-1251.
      if (number == 0 && txmorph_ != nullptr) number = txmorph_->charset_id(charset);
      if (number != 0) {
        found = number;
        break;
      }
    }
  }
  // A 0 is kept too and means that no label was found, since -1 is the value for "not looked yet".
  if (complete_) e->charset_id_ = found;
  return found;
}

int64_t ContentInterpreter::get_parsed_size() { return parser_.received(); }

// Everything received less the root's headers, so it grows while data comes in. It is 0 until the
// root exists.
int64_t ContentInterpreter::get_body_size() {
  ContentEntity* root = get_root_entity();
  if (root == nullptr || root->get_mime_entity() == nullptr) return 0;
  return get_parsed_size() - root->get_mime_entity()->get_headers_size();
}

ContentEntity* ContentInterpreter::get_main_text_entity() {
  // Found once per message: each part's filtration check asks for it.
  if (!main_text_found_) {
    main_text_ = FindMainTextEntity();
    // Without a root the answer is not final, so the next call searches again.
    main_text_found_ = get_root_entity() != nullptr;
  }
  return main_text_;
}

// Picks the part the message subject is checked with: the first non-blank HTML part that is no
// attachment, or else the first non-blank MIME part, whatever its type.
ContentEntity* ContentInterpreter::FindMainTextEntity() {
  ContentEntity* root = get_root_entity();
  if (root == nullptr) return nullptr;
  for (ContentEntity* e = root; e != nullptr; e = get_next_entity(e)) {
    // Preambles and epilogues have to be in the tree before the search, or they could not serve as
    // candidates.
    if (*e->get_type_code() == MIME_TYPE_MULTIPART) interpret_entity(e, kStepStructure);
  }
  // A message with a single entity needs no choice, even if its body is blank.
  if (get_next_entity(root) == nullptr) return root;
  ContentEntity* candidate = nullptr;
  for (ContentEntity* e = root; e != nullptr; e = get_next_entity(e)) {
    if (*e->get_type_code() == MIME_TYPE_MULTIPART) continue;
    uint64_t length = 0;
    const unsigned char* body = e->get_original_body(&length);
    if (body == nullptr || ContentEntity::is_blank(body, length)) continue;
    MimeEntity* m = e->get_mime_entity();
    if (*e->get_type_code() == MIME_TYPE_TEXT && *e->get_subtype_code() == MIME_SUBTYPE_HTML &&
        (m == nullptr || m->get_content_disposition()->code != MIME_DISPOSITION_ATTACHMENT)) {
      return e;
    }
    // A cut-out piece such as a preamble gives way to any later candidate, so it stays the answer
    // only when no MIME part has text.
    if (candidate == nullptr || candidate->get_mime_entity() == nullptr) candidate = e;
  }
  return candidate;
}

int64_t ContentInterpreter::get_total_text_size() {
  ContentEntity* root = get_root_entity();
  // All parts are split first, so that the summing walk below sees the finished tree.
  for (ContentEntity* e = root; e != nullptr; e = get_next_entity(e)) {
    interpret_entity(e, kStepStructure);
  }
  int64_t sum = 0;
  int64_t fallback = 0;
  bool text_part = false;
  for (ContentEntity* e = root; e != nullptr; e = get_next_entity(e)) {
    if ((e->get_kind_flags() & kEntityPreamble) != 0) {
      uint64_t length = 0;
      e->get_original_body(&length);
      // The preamble is measured in bytes and kept aside, because it is not part of the sum.
      fallback = static_cast<int64_t>(length);
      continue;
    }
    // Other entities without a MIME part, such as uuencoded pieces, add nothing to the sum.
    if (e->get_mime_entity() == nullptr) continue;
    if (*e->get_type_code() != MIME_TYPE_MULTIPART) text_part = true;
    if (interpret_entity(e, kStepSavedFilterText) != 0) {
      ZAQ_ERROR_INDICATION_LINE(992);
      return 0;
    }
    uint64_t length = 0;
    const char* saved = e->get_saved_cf_body(&length);
    if (saved != nullptr && length > 0 && txmorph_ != nullptr) {
      // Characters are counted, not bytes: a Cyrillic word of 6 letters takes 12 bytes in UTF-8
      // and adds 6.
      sum += txmorph_->utf8_count_chars(saved, length);
    }
  }
  // The preamble stands in only when the sum is 0 and there is nothing but multiparts: a preamble
  // of 120 bytes then gives 120, while a message with an empty text part gives 0.
  return sum != 0 || text_part ? sum : fallback;
}

namespace {

// Copies the first URL the finder sees in each span into the pool and appends it to the
// entity's list; 3 on no memory. The finder is made at the first use and serves every later
// one (each starts with no spans).
int CollectUrls(ContentEntity* e, const char* text, const SpanMap& map, UrlFinder** finder_slot,
                const ZAQAllocator* allocator, const char*** urls, uint64_t** lengths,
                uint64_t* count) {
  if (map.empty()) return 0;
  // Each span adds one URL at most, so this many slots are enough even if some go unused.
  const uint64_t total = *count + map.size();
  mpool* pool = e->pool();
  // Fresh arrays are made and the old entries copied over, since the pool holds the old arrays at
  // their exact size. The old ones stay in the pool unused.
  auto* new_urls = static_cast<const char**>(mpool_alloc(pool, total * sizeof(char*)));
  auto* new_lengths = static_cast<uint64_t*>(mpool_alloc(pool, total * sizeof(uint64_t)));
  if (new_urls == nullptr || new_lengths == nullptr) return ZAQ_ERROR_NO_MEMORY;
  for (uint64_t i = 0; i < *count; ++i) {
    new_urls[i] = (*urls)[i];
    new_lengths[i] = (*lengths)[i];
  }
  // The caller's pointers and count change only at the very end, so a failure on the way leaves
  // its list as it was.
  uint64_t n = *count;
  try {
    if (*finder_slot == nullptr) *finder_slot = new (allocator) UrlFinder(allocator, 1);
    UrlFinder& finder = **finder_slot;
    finder.ClearSpans();
    for (const auto& [start, end] : map) {
      // The finder's span list goes on growing through the loop, so the first URL of this range is
      // the entry at the old size.
      const uint64_t before = finder.spans().size();
      finder.Find(text + start, static_cast<size_t>(end - start));
      if (finder.spans().size() == before) continue;
      const UrlSpan& span = finder.spans()[before];
      const uint64_t length = static_cast<uint64_t>(span.end - span.start);
      char* copy = static_cast<char*>(mpool_alloc(pool, length + 1));
      if (copy == nullptr) return ZAQ_ERROR_NO_MEMORY;
      // The finder's offsets are relative to the range it was given: with start 100 and a find
      // from 4 to 30, the 26 bytes at 104 are copied.
      memcpy(copy, text + start + span.start, length);
      copy[length] = '\0';
      new_urls[n] = copy;
      new_lengths[n] = length;
      ++n;
    }
  } catch (const ZAQErrorException& error) {
    // Other exceptions pass through to the callers, which turn them into a no-memory code.
    return error.code();
  }
  *urls = new_urls;
  *lengths = new_lengths;
  *count = n;
  return 0;
}

// Appends count URLs (texts in the pool already) to the entity's list; 3 on no memory.
int AppendUrls(ContentEntity* e, const char* const* texts, const uint64_t* lengths,
               uint64_t count, const char*** urls, uint64_t** url_lengths, uint64_t* url_count) {
  if (count == 0) return 0;
  // The list is rebuilt in new arrays of the exact size, but the URL texts are shared with the
  // source and not copied again.
  const uint64_t total = *url_count + count;
  mpool* pool = e->pool();
  auto* new_urls = static_cast<const char**>(mpool_alloc(pool, total * sizeof(char*)));
  auto* new_lengths = static_cast<uint64_t*>(mpool_alloc(pool, total * sizeof(uint64_t)));
  if (new_urls == nullptr || new_lengths == nullptr) return ZAQ_ERROR_NO_MEMORY;
  for (uint64_t i = 0; i < *url_count; ++i) {
    new_urls[i] = (*urls)[i];
    new_lengths[i] = (*url_lengths)[i];
  }
  for (uint64_t i = 0; i < count; ++i) {
    new_urls[*url_count + i] = texts[i];
    new_lengths[*url_count + i] = lengths[i];
  }
  *urls = new_urls;
  *url_lengths = new_lengths;
  *url_count = total;
  return 0;
}

int StoreMarks(mpool* pool, const SpanMap& map, cf_span** marks, uint64_t* count) {
  // With no spans the outputs are left untouched, so marks stored by an earlier pass remain.
  if (map.empty()) return 0;
  auto* array = static_cast<cf_span*>(mpool_alloc(pool, map.size() * sizeof(cf_span)));
  if (array == nullptr) return ZAQ_ERROR_NO_MEMORY;
  uint64_t i = 0;
  // Spans are stored as offset and length, not as two ends: 10 to 30 becomes offset 10, length 20.
  for (const auto& [start, end] : map) array[i++] = cf_span{kCfSpanUrl, 0, start, end - start};
  *marks = array;
  *count = i;
  return 0;
}

}  // namespace

// One extractor over one text: created, run, its spans collected, destroyed in every case.
class ExtractorPass {
 public:
  // Creation may fail without an exception; Run then reports it. The output may be null, in which
  // case the pass yields just marks.
  ExtractorPass(CFLibraryInterface* cf, const ZAQAllocator* allocator, LoaderContext* context,
                uint32_t flags, uint32_t kinds, PassText* output, cf_html_features_slot* slot)
      : cf_(cf) {
    // The output's address travels as an integer and comes back as the extractor's user value in
    // AppendToOutput, so the PassText must outlive the pass.
    extractor_ = cf->CreateExtractor(allocator, context, flags, kinds,
                                     static_cast<uint64_t>(reinterpret_cast<uintptr_t>(output)),
                                     slot);
  }
  ~ExtractorPass() {
    // Running with no text is this interface's way to release the extractor.
    if (extractor_ != nullptr) cf_->RunAndDestroyExtractor(extractor_, nullptr, 0);
  }
  // A copy would destroy the same extractor twice.
  ExtractorPass(const ExtractorPass&) = delete;
  ExtractorPass& operator=(const ExtractorPass&) = delete;

  // 16 when there is no extractor, 12 when the run fails.
  int Run(const char* text, uint64_t length) {
    if (extractor_ == nullptr) {
      ZAQ_ERROR_INDICATION();
      return ZAQ_ERROR_INTERNAL;
    }
    // The callback has to be in place before the run, because the text is delivered during it.
    cf_->SetExtractorOption(extractor_, &AppendToOutput);
    if (RunFailed(cf_->RunExtractor(extractor_, text != nullptr ? text : "", length))) {
      ZAQ_ERROR_INDICATION();
      return ZAQ_ERROR_CF;
    }
    return 0;
  }
  // The marks belong to the extractor, so spans must be collected from it before this object goes
  // out of scope.
  cf_text_extractor* get() const { return extractor_; }

 private:
  CFLibraryInterface* cf_;
  cf_text_extractor* extractor_ = nullptr;
};

// Finds the URLs of a subject, appends them to the entity's list, stores their marks and keeps a
// second list for a repeat.
int ContentInterpreter::SubjectPass(ContentEntity* e, const char* subject, uint64_t length) {
  if (e->subject_urls_kept_) {
    // The marks of the last pass are still the entity's.
    return AppendUrls(e, e->subject_urls_, e->subject_url_lengths_, e->subject_url_count_,
                      &e->urls_, &e->url_lengths_, &e->url_count_);
  }
  ExtractorPass pass(filtration_, allocator_, context_, kUrlPassFlags, 1, nullptr, nullptr);
  int code = pass.Run(subject, length);
  if (code != 0) return code;
  try {
    SpanMap map(allocator_);
    if ((code = CollectSpans(pass.get(), length, map)) != 0) return code;
    // The list may hold body URLs already, so the subject's own are those from this index on.
    const uint64_t before = e->url_count_;
    if ((code = CollectUrls(e, subject, map, &span_finder_, allocator_, &e->urls_, &e->url_lengths_,
                            &e->url_count_)) != 0) {
      return code;
    }
    if ((code = StoreMarks(e->pool(), map, &e->subject_marks_, &e->subject_mark_count_)) != 0) {
      return code;
    }
    const uint64_t n = e->url_count_ - before;
    if (n != 0) {
      auto* texts = static_cast<const char**>(mpool_alloc(e->pool(), n * sizeof(char*)));
      auto* lengths = static_cast<uint64_t*>(mpool_alloc(e->pool(), n * sizeof(uint64_t)));
      if (texts == nullptr || lengths == nullptr) return 0;  // a repeat runs the pass again
      // The list is copied because the entity's arrays change later: ReleaseBodyUrls moves entries
      // and reset_cf_state drops the arrays. The URL texts themselves are shared.
      memcpy(texts, e->urls_ + before, n * sizeof(char*));
      memcpy(lengths, e->url_lengths_ + before, n * sizeof(uint64_t));
      e->subject_urls_ = texts;
      e->subject_url_lengths_ = lengths;
    }
    e->subject_url_count_ = n;
    // Set last, so a pass that failed halfway is not taken for a finished one.
    e->subject_urls_kept_ = true;
    return 0;
  } catch (...) {
    ZAQ_ERROR_INDICATION();
    return ZAQ_ERROR_NO_MEMORY;
  }
}

// Extracts the text of a body for the filter, with its URLs, marks and HTML features. Everything
// it stores belongs to the entity, and the done bit is set only at the end of a full run.
int ContentInterpreter::parse_cf_body_from_content_entity(ContentEntity* e) {
  if ((e->get_done_steps() & kStepFilterText) != 0) return 0;
  // A part that is not processable is done without a text. The call also sets the parse class that
  // the kinds below are made of.
  if (!is_entity_processable(e)) {
    e->add_done_steps(kStepFilterText);
    return 0;
  }
  if (filtration_ == nullptr) {
    ZAQ_ERROR_INDICATION();
    return ZAQ_ERROR_CF;
  }
  uint64_t length = 0;
  const auto* body = reinterpret_cast<const char*>(e->get_original_body(&length));
  const int charset = get_charset_id(e);
  if (body == nullptr || length == 0) {
    e->add_done_steps(kStepFilterText);
    return 0;
  }
  PassText out(allocator_, body, length);
  const bool html = *e->get_type_code() == MIME_TYPE_TEXT && *e->get_subtype_code() == MIME_SUBTYPE_HTML;
  // The charset number sits in the low bits: HTML in UTF-8 (22, or 0x16) gives 0x16 | 0x40000 |
  // 0x800000 | 0x2A0000 = 0xAE0016.
  const uint32_t flags = static_cast<uint32_t>(charset) |
                         (IsWideCharset(charset) ? kWideFlag : kNarrowFlag) |
                         (html ? kHtmlFlag : 0) | kFirstPassFlags;
  // With -1 the part sets no limit and the type mask alone decides. A PDF, 0x40, leaves just that
  // bit, provided the type mask has it.
  const int part_mask = html ? kClassHtml : (e->get_parse_class() != 0 ? e->get_parse_class() : -1);
  const uint32_t kinds = static_cast<uint32_t>(type_mask_ & part_mask & kProcessableBits);
  ContentEntity::BodyPassStart start{true, reinterpret_cast<const unsigned char*>(body), length,
                                     *e->get_type_code(), *e->get_subtype_code(), flags, kinds, 0};
  // The span count is a result, not an input, so it is copied over to keep the comparison to what
  // the pass starts from.
  start.spans = e->body_pass_.spans;
  if (e->body_pass_ == start) return RepeatBodyPass(e);
  // The old results are about to be replaced, so a failure from here on must not leave them
  // looking repeatable.
  e->body_pass_.valid = false;
  // The slot hands the extractor the factory and the entity's pool allocator; the features it
  // builds come back in the same slot.
  cf_html_features_slot slot{features_factory_.object, e->pool_allocator(), nullptr,
                             e->pool_allocator()};
  try {
    SpanMap map(allocator_);
    int code = 0;
    {
      ExtractorPass first(filtration_, allocator_, context_, flags, kinds, &out, &slot);
      code = first.Run(body, length);
      // This overrides the run's own code, so an output that ran out of room is reported as no
      // memory.
      if (out.no_memory()) code = ZAQ_ERROR_NO_MEMORY;
      if (slot.features != nullptr) {
        // The part takes the features over even when the run failed.
        ZAQDelete(e->pool_allocator(), e->html_features_);
        e->html_features_ = slot.features;
      }
      if (code != 0) return code;
      if (slot.features != nullptr) {
        code = parse_data_urls(e, slot.features);
        if (code != 0) {
          ZAQLogError(u"%hs: can't parse data urls from html, error code: %d",
                      "ContentInterpreter::parse_data_urls", code);
          return code;
        }
      }
      // The extractor may find that a body is HTML whatever its label said; the entity then takes
      // that type for the steps that follow.
      if (filtration_->GetExtractorKind(first.get()) == kCfExtractorKindHtml) {
        e->set_codes(MIME_TYPE_TEXT, MIME_SUBTYPE_HTML);
      }
      if ((code = CollectSpans(first.get(), out.size(), map)) != 0) return code;
    }
    // The type is read again here, since the line above may have changed it.
    const bool plain = *e->get_type_code() == MIME_TYPE_TEXT && *e->get_subtype_code() == MIME_SUBTYPE_PLAIN;
    if (!plain) {
      // The second pass reads the extracted text, so it can also mark URLs that appear only once
      // the format is stripped. Its positions refer to the same text as those of the first, so
      // both sets go into one map.
      ExtractorPass second(filtration_, allocator_, context_, kUrlPassFlags, 1, nullptr, nullptr);
      if ((code = second.Run(out.data(), out.size())) != 0) return code;
      if ((code = CollectSpans(second.get(), out.size(), map)) != 0) return code;
    }
    // The earlier URLs are let go only now, when both extractions have succeeded.
    ReleaseBodyUrls(e);
    const uint64_t before = e->url_count_;
    if ((code = CollectUrls(e, out.data(), map, &span_finder_, allocator_, &e->urls_, &e->url_lengths_,
                            &e->url_count_)) != 0) {
      return code;
    }
    // Remembering the range lets the next pass replace these entries without touching the
    // subject's.
    e->body_url_begin_ = before;
    e->body_url_count_ = e->url_count_ - before;
    // The finder gives a repeat over the same text and spans the same URLs: they are kept.
    KeepBodyUrls(e);
    if (out.size() > 0 && out.is_body()) {
      // A plain text extracts as itself: the part's body, NUL-ended and kept as long as the
      // part, serves as its text without a second copy.
      e->cf_body_ = EntityText{body, length};
    } else if (out.size() > 0) {
      // The copy goes into a local first, so a failure does not wipe the text the entity has.
      EntityText copy;
      if ((code = e->CopyText(&copy, out.data(), out.size(), __LINE__)) != 0) {
        return code;
      }
      e->cf_body_ = copy;
    }
    if ((code = StoreMarks(e->pool(), map, &e->cf_body_marks_, &e->cf_body_mark_count_)) != 0) {
      return code;
    }
    // The pass counts as repeatable only from here, when text, marks and URLs have all been
    // stored.
    start.spans = map.size();
    e->body_pass_ = start;
  } catch (...) {
    ZAQ_ERROR_INDICATION();
    return ZAQ_ERROR_NO_MEMORY;
  }
  e->add_done_steps(kStepFilterText);
  return 0;
}

// The finder gives a repeat of a body pass, over the same text and spans, the same URLs: the
// pass keeps the list of its copies in the pool (without it a repeat finds them again).
void ContentInterpreter::KeepBodyUrls(ContentEntity* e) {
  const uint64_t n = e->body_url_count_;
  // Cleared first, so giving up for lack of memory leaves no half-made list marked as usable.
  e->body_pass_urls_kept_ = false;
  e->body_pass_url_count_ = 0;
  if (n != 0) {
    auto* texts = static_cast<const char**>(mpool_alloc(e->pool(), n * sizeof(char*)));
    auto* lengths = static_cast<uint64_t*>(mpool_alloc(e->pool(), n * sizeof(uint64_t)));
    if (texts == nullptr || lengths == nullptr) return;
    memcpy(texts, e->urls_ + e->body_url_begin_, n * sizeof(char*));
    memcpy(lengths, e->url_lengths_ + e->body_url_begin_, n * sizeof(uint64_t));
    e->body_pass_urls_ = texts;
    e->body_pass_url_lengths_ = lengths;
    e->body_pass_url_count_ = n;
  }
  // A pass that found no URL is kept as well: its empty list spares the repeat the search.
  e->body_pass_urls_kept_ = true;
}

// A body pass from the start of the last completed one: its text, marks and features are
// still the part's (a pass that finds no text or no URL leaves the earlier ones, and so does
// this), and so are the URLs it collected from them.
int ContentInterpreter::RepeatBodyPass(ContentEntity* e) {
  try {
    ReleaseBodyUrls(e);
    // Taken after the release, so it is the index at which the repeated URLs begin.
    const uint64_t before = e->url_count_;
    int code = 0;
    if (e->body_pass_urls_kept_) {
      code = AppendUrls(e, e->body_pass_urls_, e->body_pass_url_lengths_, e->body_pass_url_count_,
                        &e->urls_, &e->url_lengths_, &e->url_count_);
    } else {
      SpanMap map(allocator_);
      // A last pass without spans may have left the marks of an earlier one in place, so the
      // stored marks are read only when it had some.
      if (e->body_pass_.spans != 0) {
        for (uint64_t i = 0; i < e->cf_body_mark_count_; ++i) {
          // Fields read one by one: the records are packed.
          const uint64_t offset = e->cf_body_marks_[i].offset;
          const uint64_t length = e->cf_body_marks_[i].length;
          map.emplace(offset, offset + length);
        }
      }
      code = CollectUrls(e, e->cf_body_.data, map, &span_finder_, allocator_, &e->urls_, &e->url_lengths_,
                         &e->url_count_);
    }
    if (code != 0) return code;
    // The range is recorded anew, because the list may have been emptied or shifted since the last
    // pass.
    e->body_url_begin_ = before;
    e->body_url_count_ = e->url_count_ - before;
  } catch (...) {
    ZAQ_ERROR_INDICATION();
    return ZAQ_ERROR_NO_MEMORY;
  }
  e->add_done_steps(kStepFilterText);
  return 0;
}

// A new pass (after a filter change) replaces the URLs the earlier one found.
void ContentInterpreter::ReleaseBodyUrls(ContentEntity* e) {
  // The range is checked against the current count, so one that does not fit the list moves
  // nothing.
  if (e->body_url_count_ != 0 && e->body_url_begin_ + e->body_url_count_ <= e->url_count_) {
    // Entries behind the range close the gap from front to back, which suits the overlap. With 4
    // entries, begin 1 and count 2, entry 3 moves to 1 and 2 remain.
    for (uint64_t i = e->body_url_begin_ + e->body_url_count_; i < e->url_count_; ++i) {
      e->urls_[i - e->body_url_count_] = e->urls_[i];
      e->url_lengths_[i - e->body_url_count_] = e->url_lengths_[i];
    }
    e->url_count_ -= e->body_url_count_;
    e->body_url_count_ = 0;
  }
}

// Looks for data URLs in the attribute values of the HTML tags and gathers them in one features
// object for the entity.
int ContentInterpreter::parse_data_urls(ContentEntity* e,
                                        const Features::IHtmlFeaturesReader* reader) {
  if (e == nullptr || reader == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  Features::Held<Features::IDataUrlFeatures> made;
  try {
    wuq::DataURL_Parser parser(allocator_);
    const uint64_t tags = reader->GetTagsCount();
    for (uint64_t i = 0; i < tags; ++i) {
      const Features::ITagInfoReader* tag = reader->GetTag(i);
      if (tag == nullptr) break;
      const uint64_t attributes = tag->GetAttributesCount();
      for (uint64_t j = 0; j < attributes; ++j) {
        const Features::IAttributeInfoReader* attribute = tag->GetTagAttribute(j);
        if (attribute == nullptr) break;
        const char* value = attribute->GetValue();
        if (value == nullptr) continue;
        const char* end = value + strlen(value);
        if (!parser.FindDataUrl(value, end)) continue;
        // The object is made at the first find, so a part without data URLs has none to carry.
        if (made.object == nullptr) {
          made = features_factory_.object != nullptr
                     ? features_factory_.object->CreateDataUrlFeatures(allocator_)
                     : Features::Held<Features::IDataUrlFeatures>{};
          if (made.object == nullptr) {
            ZAQLogError(u"%hs: can't create data url features object",
                        "ContentInterpreter::parse_data_urls");
            return ZAQ_ERROR_NO_MEMORY;
          }
        }
        wuq::DataURL_RecordPtr record = parser.Parse(value, end);
        if (!record) {
          ZAQLogDebug(u"%hs: can't parse data url record", "ContentInterpreter::parse_data_urls");
          // One record that cannot be parsed does not fail the part; the next attribute is tried.
          continue;
        }
        // A record with neither data nor parameters has nothing to report.
        if (record->data.empty() && record->params.empty()) continue;
        const int code = made.object->AddDataUrl(record);
        if (code != 0) {
          ZAQDelete(made.allocator, made.object);
          return code;
        }
      }
    }
  } catch (...) {
    ZAQDelete(made.allocator, made.object);
    ZAQ_ERROR_INDICATION();
    return ZAQ_ERROR_NO_MEMORY;
  }
  // The entity's earlier object is replaced only when this run found something.
  if (made.object != nullptr) {
    ZAQDelete(allocator_, e->data_url_features_);
    e->data_url_features_ = made.object;
  }
  return 0;
}

// Runs the subject before the body, so on a fresh entity the subject's URLs come first in the
// list.
int ContentInterpreter::parse_cf_body_once(ContentEntity* e) {
  if ((e->get_done_steps() & kStepFilterTextOnce) != 0) return 0;
  int code = get_subject(e);
  if (code != 0) return code;
  if ((code = parse_cf_body_from_content_entity(e)) != 0) return code;
  e->add_done_steps(kStepFilterTextOnce);
  return 0;
}

int ContentInterpreter::parse_and_save_cf_body(ContentEntity* e) {
  const int code = parse_cf_body_from_content_entity(e);
  if (code != 0) return code;
  // The saved text shares the bytes of the filter text. An empty result leaves an earlier saved
  // text in place.
  if (e->cf_body_.data != nullptr && e->cf_body_.length > 0) e->saved_cf_body_ = e->cf_body_;
  e->add_done_steps(kStepSavedFilterText);
  return 0;
}

// Checks one part with the filter and stores the result, the matched terms and the signature hits
// on it. A part that is not processable just gets its subject and file name read and is marked
// done.
int ContentInterpreter::interpret_mime_entity(ContentEntity* e) {
  int code = get_subject(e);
  if (code != 0) return code;
  if (is_entity_processable(e)) {
    if (filtration_ == nullptr) {
      ZAQ_ERROR_INDICATION();
      return ZAQ_ERROR_CF;
    }
    if ((code = parse_cf_body_once(e)) != 0) return code;
    cf_document subject{};
    // The message subject is checked once, together with the main text; any other part has its own
    // file name checked in the subject's place.
    if (e == get_main_text_entity()) {
      ContentEntity* root = get_root_entity();
      // The message subject is read here even when no step asked for it yet.
      if ((code = get_subject(root)) != 0) return code;
      subject = cf_document{root->subject_.data, root->subject_.length, root->subject_marks_,
                            root->subject_mark_count_};
    } else {
      subject = cf_document{e->file_name_.data, e->file_name_.length, nullptr, 0};
    }
    const cf_document body{e->cf_body_.data, e->cf_body_.length, e->cf_body_marks_,
                           e->cf_body_mark_count_};
    // With neither a subject nor a body there is nothing to check, and the part gets no result.
    const bool checked =
        (subject.text != nullptr && subject.length > 0) || (body.text != nullptr && body.length > 0);
    if (checked) {
      cf_check_result* result = filtration_->filter_check(filter_, &subject, &body, nullptr, 0);
      if (result == nullptr) {
        ZAQ_ERROR_INDICATION_LINE(200);
        return ZAQ_ERROR_CF;
      }
      // The entity owns the result from here on and frees an earlier one.
      e->set_cf_result(result);
    }
    // The filter's work list and matched terms are those of its last check: an entity that was
    // not checked (a multipart without text) would take another entity's, or another
    // message's.
    if (filter_ != nullptr && checked) {
      const cf_content_filter_head* head = CfFilterHead(filter_);
      // The mode is 0 while the category record is still empty. After that it is 2 for a part
      // directly inside multipart/alternative and 1 for the others.
      int mode = 0;
      if (category_record_ != nullptr && category_record_->count != 0) {
        ContentEntity* parent = e->parent();
        mode = parent != nullptr && *parent->get_type_code() == MIME_TYPE_MULTIPART &&
                       *parent->get_subtype_code() == MIME_SUBTYPE_ALTERNATIVE
                   ? 2
                   : 1;
      }
      if (category_record_ != nullptr) {
        filtration_->MergeCheckResult(head->work_list, category_record_, mode);
      }
      cf_terms_base* terms =
          head->database != nullptr ? CfFilterDbHead(head->database)->terms : nullptr;
      cf_matched_terms* matched = filtration_->GetMatchedTerms(terms);
      if (matched == nullptr) {
        ZAQ_ERROR_INDICATION_LINE(223);
        return ZAQ_ERROR_CF;
      }
      e->set_matched_terms(matched);
      // Null hits also clear those of an earlier check.
      e->set_category_hits(head->signature_hits != nullptr
                               ? filtration_->CopySignatureHits(head->signature_hits)
                               : nullptr);
    }
  }
  e->add_done_steps(kStepFilterCheck);
  return 0;
}

// Puts the collected results into their final order, so it belongs after the parts have been
// checked. The category record over all parts is sorted last, and it may exist with no part having
// a result.
void ContentInterpreter::finish_cf_results() {
  if (filtration_ == nullptr) return;
  for (ContentEntity* e = get_root_entity(); e != nullptr; e = get_next_entity(e)) {
    if (e->get_cf_result() != nullptr) filtration_->SortCategoryHits(filter_, e->get_cf_result());
    if (e->get_cf_results() != nullptr) {
      filtration_->CompactResults(e->get_cf_results());
      // Weak results are dropped before the sort, so the sort has fewer entries to order.
      filtration_->FilterWeakResults(e->get_cf_results());
      filtration_->SortResults(filter_, e->get_cf_results());
    }
    if (e->get_matched_terms() != nullptr) filtration_->SortMatchedTerms(e->get_matched_terms());
  }
  if (category_record_ != nullptr) filtration_->SortCategoryHits(filter_, category_record_);
}

void ContentInterpreter::set_content_filter(content_filter* filter) {
  // The record sums up the checks made with the old filter and must not mix with those of the new
  // one.
  ClearCategoryItems();
  for (ContentEntity* e = get_root_entity(); e != nullptr; e = get_next_entity(e)) {
    e->clear_done_steps(kStepFilterCheck | kStepFilterTextOnce | kStepFilterText);
    // A new filter extracts anew; a reset under the same one takes the last pass's results.
    e->body_pass_.valid = false;
    e->subject_urls_kept_ = false;
  }
  filter_ = filter;
}

// Makes the parts without a check result go through the filter steps again; a part that has one
// keeps its steps and its URLs.
int ContentInterpreter::reset_cf_state() {
  for (ContentEntity* e = get_root_entity(); e != nullptr; e = get_next_entity(e)) {
    if (e->get_cf_result() != nullptr) continue;
    // The URLs go, so do the marks of the steps that collected them (the body pass and the
    // subject pass with the step that runs both): a rebuild collects them again.
    e->clear_done_steps(kStepFilterCheck | kStepFilterTextOnce | kStepSavedFilterText |
                        kStepFilterText | kStepTextAndSubject | kStepSubject);
    // Just the list is dropped. The URL texts and the kept lists stay in the pool, so SubjectPass
    // and RepeatBodyPass can restore it without a new extraction.
    e->urls_ = nullptr;
    e->url_lengths_ = nullptr;
    e->url_count_ = 0;
    e->body_url_begin_ = 0;
    e->body_url_count_ = 0;
  }
  return 0;
}

int ContentInterpreter::BuildUrlList() {
  url_texts_.clear();
  distinct_indexes_.clear();
  url_lengths_.clear();
  // Cleared before the walk, so a build that fails is started afresh by the next reader.
  urls_ready_ = false;
  try {
    // Distinct URLs by hash, so the count stays linear in the number of URLs.
    std::unordered_set<std::string_view, std::hash<std::string_view>,
                       std::equal_to<std::string_view>, StdAllocator<std::string_view>>
        seen(16, std::hash<std::string_view>(), std::equal_to<std::string_view>(),
             StdAllocator<std::string_view>(allocator_));
    for (ContentEntity* e = get_root_entity(); e != nullptr; e = get_next_entity(e)) {
      // The steps run before the walk moves on, so children split off by the structure step are
      // reached as well.
      const int code = interpret_entity(e, kStepStructure | kStepTextAndSubject);
      if (code != 0) {
        ZAQ_ERROR_INDICATION_LINE(1064);
        return code;
      }
      for (uint64_t j = 0; j < e->url_count(); ++j) {
        uint64_t length = 0;
        const char* url = e->get_url(j, &length);
        const uint64_t index = url_texts_.size();
        url_lengths_.push_back(length);
        // Indexes are stored, not texts: for the URLs a, b, a the full list has three entries and
        // the distinct one holds 0 and 1. The set's views point at texts in the entities' pools,
        // which outlast it.
        if (seen.insert(std::string_view(url, length)).second) distinct_indexes_.push_back(index);
        url_texts_.push_back(url);
      }
    }
  } catch (const ZAQErrorException&) {
    // Kept apart from the clause below, so the original error code survives.
    throw;
  } catch (...) {
    throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  }
  urls_ready_ = true;
  return 0;
}

// Each reader calls this first, so the parts are interpreted at the first question about URLs and
// not before.
void ContentInterpreter::EnsureUrls() {
  if (!urls_ready_) BuildUrlList();
}

uint64_t ContentInterpreter::get_url_count() {
  // This counts repeats too; get_unique_url_count leaves them out.
  EnsureUrls();
  return url_texts_.size();
}

uint64_t ContentInterpreter::get_unique_url_count() {
  EnsureUrls();
  return distinct_indexes_.size();
}

void ContentInterpreter::set_unique_urls_mode(bool distinct) {
  // The cursor counts positions in the list being read, and these mean something else in the other
  // list, so a change of mode starts over.
  url_cursor_ = 0;
  distinct_mode_ = distinct;
}

void ContentInterpreter::set_urls_ready(bool ready) {
  // Passing false makes the next read gather the URLs again, for instance after more data or a
  // reset.
  urls_ready_ = ready;
  url_cursor_ = 0;
}

const char* ContentInterpreter::get_next_url(uint64_t* length) {
  EnsureUrls();
  const uint64_t n = distinct_mode_ ? distinct_indexes_.size() : url_texts_.size();
  // At the end the length is left unwritten, so callers should go by the null.
  if (url_cursor_ >= n) return nullptr;
  // In distinct mode the cursor walks the index list, which leads to the first occurrence of each
  // URL in the full list.
  const uint64_t index = distinct_mode_ ? distinct_indexes_[url_cursor_] : url_cursor_;
  ++url_cursor_;
  if (length != nullptr) *length = url_lengths_[index];
  // The text lies in an entity's pool and ends with that entity; the caller must not free it.
  return url_texts_[index];
}
