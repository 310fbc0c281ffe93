/*
 * Opens a term base held in storage sections and finds its terms in an analysed document by
 * running a trie with cross-references over the word ids. Open checks the sections and keeps
 * pointers into them, so the storage must keep that data in place until Close. Walk splits the
 * document into subject and body, Pass moves up to three cursors through the index word by word,
 * Step and Report hand each term found to the matcher, and the matcher scores at the end. A memo
 * of silent steps and a filter over the roots' keys spare most lookups. A compact base has no
 * index and serves Enumerate alone, which lists the terms as text.
 */
#include "plugins/filtration/terms/terms_reader.h"

#include <algorithm>
#include <type_traits>

#include "foundation/codec/byte_order.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "plugins/filtration/terms/terms_matcher.h"

namespace filtration::terms {

namespace {

// A node starts with its entry count, a reference to the terms that end at it and a
// cross-reference, four bytes each. The entries follow, a key and a reference of four bytes each,
// in ascending order of key.
constexpr uint64_t kNodeFixed = 12;
// A term starts with its word count and id word, with the attributes from byte 8 on. Its words
// follow from byte 16, four bytes each.
constexpr uint64_t kTermFixed = 16;
constexpr uint64_t kWordBufferStart = 512;
constexpr uint64_t kEnumerateBufferStart = 2000;
// A cross-reference chain longer than the longest term goes round in a loop.
constexpr int kMaxChain = kMaxTermWords;

// The data of a section, or null when it is missing or cannot be read.
bool LoadSection(fstorage* storage, uint32_t id, const uint8_t** data, uint64_t* size) {
  fstorage_section* section = fstorage_get_section(storage, id);
  if (section == nullptr) return false;
  const uint8_t* bytes = fstorage_section_data(section);
  *size = fstorage_section_size(section);
  // An empty section may have null data. It then gets a pointer to a static byte, so that the
  // pointer is not null after a successful load and size 0 still keeps readers from using it.
  if (bytes == nullptr && *size != 0) return false;
  static const uint8_t kEmpty[1] = {0};
  *data = bytes != nullptr ? bytes : kEmpty;
  return true;
}

// Grows a text buffer to hold at least need bytes.
bool Reserve(const ZAQAllocator* allocator, char** buffer, uint64_t* size, uint64_t need) {
  // The size grows to exactly need, without slack. When the allocation fails, the buffer and its
  // size keep their old values, so the caller can still free it.
  if (*buffer != nullptr && *size >= need) return true;
  char* grown = static_cast<char*>(ZAQRealloc(allocator, *buffer, need));
  if (grown == nullptr) return false;
  *buffer = grown;
  *size = need;
  return true;
}

}  // namespace

uint32_t document_view::FirstId(uint64_t position) const {
  // Past the last word the result is an id with all bits set, which WordsText also refuses as a
  // word.
  if (position >= words) return 0xFFFFFFFFu;
  return document->id_data()[document->entry_data()[position].first_id];
}

FltTermsBaseRO::FltTermsBaseRO(const ZAQAllocator* allocator)
    : allocator_(ZAQResolveAllocator(allocator)) {}

FltTermsBaseRO::~FltTermsBaseRO() {
  // Close goes first because it writes to the memo's slots, which are freed below.
  Close();
  ZAQFree(allocator_, urls_);
  ZAQFree(allocator_, word_);
  ZAQFree(allocator_, memo_);
}

void FltTermsBaseRO::Close() {
  // The memo's keys and values are offsets in the index of the base being closed and would send
  // the cursors of the next base to wrong nodes. The memo, URL and word buffers keep their storage
  // for the next open.
  ForgetMemo();
  processor_ = nullptr;
  header_ = terms_header{};
  roots_ = index_ = sets_ = terms_ = Section{};
  separators_ = nullptr;
  status_ = kClosed;
}

int FltTermsBaseRO::Open(cf_lingproc* processor, fstorage* storage) {
  TermsBusy busy(&busy_);
  // The former base is closed before anything is checked, and the members are set only after the
  // last check, so a failed open leaves the reader closed and never half filled.
  Close();
  if (processor == nullptr) return kBadArgument;
  // A clone is open when its primary is.
  if (storage == nullptr ||
      (storage->owner != nullptr ? storage->owner : storage)->mode == FSTORAGE_MODE_NONE) {
    return kWrongMode;
  }
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  if (!LoadSection(storage, kHeaderSection, &data, &size) || size < sizeof(terms_header)) {
    return kStorageError;
  }
  terms_header header;
  std::memcpy(&header, data, sizeof header);
  if (header.magic != kMagic) return kBadFormat;
  const bool compact = header.compact != 0;
  // The compact flag decides which of the two version fields counts; the other one is not looked
  // at.
  if (compact ? header.compact_version != kCompactVersion : header.full_version != kFullVersion) {
    return kBadFormat;
  }
  Section roots, index, sets, terms;
  // A compact base needs just the header and the terms. Its other sections stay empty and its
  // separator table null, which is why Walk refuses it.
  if (!compact && (!LoadSection(storage, kRootsSection, &roots.data, &roots.size) ||
                   !LoadSection(storage, kIndexSection, &index.data, &index.size) ||
                   !LoadSection(storage, kSetsSection, &sets.data, &sets.size))) {
    return kStorageError;
  }
  if (!LoadSection(storage, kTermsSection, &terms.data, &terms.size)) return kStorageError;
  const uint8_t* separators = nullptr;
  if (!compact) {
    if (!LoadSection(storage, kSeparatorSection, &separators, &size) ||
        size < kSeparatorTableSize) {
      return kStorageError;
    }
    // Every root lies inside the roots section with all its entries.
    for (int k = 0; k < kRootCount; ++k) {
      // The roots are checked once here, so MakeRootFilter and FindInRoot can ignore the result of
      // Node. The nodes of the index are checked each time a step reaches them.
      uint32_t count = 0;
      if (header.root_offsets[k] > roots.size || !Node(roots, header.root_offsets[k], &count)) {
        return kBadFormat;
      }
    }
  }
  header_ = header;
  roots_ = roots;
  index_ = index;
  sets_ = sets;
  terms_ = terms;
  separators_ = separators;
  processor_ = processor;
  status_ = compact ? kOpenCompact : kOpenFull;
  if (!compact) MakeRootFilter();
  return 0;
}

// Builds a bit set over the keys of all roots. It may say yes to a key that no root holds, when
// two hashes share a bit, but never no to one that a root does hold; Pass relies on this to skip
// words.
void FltTermsBaseRO::MakeRootFilter() {
  std::memset(root_filter_, 0, sizeof root_filter_);
  for (int k = 0; k < kRootCount; ++k) {
    uint32_t count = 0;
    Node(roots_, header_.root_offsets[k], &count);  // checked at open
    const uint8_t* entries = roots_.data + header_.root_offsets[k] + kNodeFixed;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t key = zaq::ReadLE32(entries + 8 * size_t{i});
      // The top ten bits of the hash choose the word and the low six the bit in it: hash
      // 0x00C00041 sets bit 1 of word 3.
      const uint32_t hash = RootFilterHash(key);
      root_filter_[hash >> 22] |= uint64_t{1} << (hash & 63);
    }
  }
}

// --- Records ----------------------------------------------------------------------------------

bool FltTermsBaseRO::Node(const Section& section, uint64_t offset, uint32_t* count) const {
  // Subtracting from the size, rather than adding to the offset, keeps a huge offset or count from
  // wrapping round. With a section of 100 bytes and offset 20, 68 bytes are left after the fixed
  // part, so a count of up to 8 is accepted.
  if (offset > section.size || section.size - offset < kNodeFixed) return false;
  *count = zaq::ReadLE32(section.data + offset);
  return (section.size - offset - kNodeFixed) / 8 >= *count;
}

bool FltTermsBaseRO::Find(const Section& section, uint64_t offset, uint32_t count, uint32_t key,
                          tidx_ref* reference) const {
  // A binary search that needs the entries in ascending order of key, and an offset and count that
  // Node has already accepted, as nothing is checked against the section here.
  const uint8_t* entries = section.data + offset + kNodeFixed;
  uint32_t lo = 0, hi = count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const uint32_t k = zaq::ReadLE32(entries + 8 * size_t{mid});
    if (k < key) {
      lo = mid + 1;
    } else if (k > key) {
      hi = mid;
    } else {
      *reference = zaq::ReadLE32(entries + 8 * size_t{mid} + 4);
      return true;
    }
  }
  return false;
}

// Reads the term record at an offset. An alias keeps its own offset, id word and attributes and
// takes only its words from the record it points to. The words are not copied: the view points
// into the terms section.
int FltTermsBaseRO::Term(uint32_t offset, term_view* out) const {
  auto record = [&](uint64_t at, uint32_t* n) {
    // A record needs at least one word and at most kMaxTermWords, all of them inside the section.
    if (at > terms_.size || terms_.size - at < kTermFixed) return false;
    *n = zaq::ReadLE32(terms_.data + at);
    return *n >= 1 && *n <= kMaxTermWords && (terms_.size - at - kTermFixed) / 4 >= *n;
  };
  uint32_t n = 0;
  if (!record(offset, &n)) return kStructureError;
  const uint8_t* p = terms_.data + offset;
  out->offset = offset;
  out->id_word = zaq::ReadLE32(p + 4);
  std::memcpy(&out->attributes, p + 8, sizeof(cf_term_attributes));
  out->word_count = n;
  out->words = p + kTermFixed;
  if ((out->id_word & kAliasRecord) == 0) return 0;
  // An alias has one word, the offset of a record that is not an alias itself.
  const uint32_t target = zaq::ReadLE32(p + kTermFixed);
  if (n != 1 || !record(target, &n)) return kStructureError;
  if ((zaq::ReadLE32(terms_.data + target + 4) & kAliasRecord) != 0) return kStructureError;
  out->word_count = n;
  out->words = terms_.data + target + kTermFixed;
  return 0;
}

// Hands over the term, or each term of the set, that a reference names. A structure error in the
// middle of a set leaves the terms before it with the matcher.
int FltTermsBaseRO::Report(FltTermsMatcher* matcher, const document_view& view,
                           tidx_ref reference, uint64_t raw, uint16_t zone) {
  if (reference == 0) return 0;
  // Tells Pass that this step had something to report and must not be remembered: a remembered
  // step is replayed without coming here, and its later occurrences would be lost.
  reported_ = true;
  term_view term;
  if (tidx_is_term_ref(reference)) {
    if (Term(tidx_ref_value(reference), &term) != 0) return kStructureError;
    // A candidate that cannot be kept for lack of memory is dropped.
    matcher->AddCandidate(term, view.sequence, raw, zone);
    return 0;
  }
  if (!tidx_is_set_ref(reference)) return kStructureError;
  const uint64_t at = tidx_ref_value(reference);
  // A set is a count followed by that many term offsets, four bytes each.
  if (at > sets_.size || sets_.size - at < 4) return kStructureError;
  const uint32_t m = zaq::ReadLE32(sets_.data + at);
  if ((sets_.size - at - 4) / 4 < m) return kStructureError;
  for (uint32_t i = 0; i < m; ++i) {
    if (Term(zaq::ReadLE32(sets_.data + at + 4 + 4 * size_t{i}), &term) != 0) return kStructureError;
    matcher->AddCandidate(term, view.sequence, raw, zone);
  }
  return 0;
}

// --- The walk ---------------------------------------------------------------------------------

void FltTermsBaseRO::ForgetMemo() {
  if (memo_ == nullptr) return;
  for (uint64_t i = 0; i < kMemoSlots; ++i) memo_[i].from = kFreeSlot;
}

void FltTermsBaseRO::PrepareMemo() {
  if (memo_ != nullptr) return;
  memo_ = static_cast<MemoSlot*>(ZAQMalloc(allocator_, kMemoSlots * sizeof(MemoSlot)));
  // When the allocation failed, the memo stays null and the walk goes on without it: it finds the
  // same terms, with more searching. The next walk tries again.
  ForgetMemo();
}

inline const FltTermsBaseRO::MemoSlot* FltTermsBaseRO::Recall(uint64_t from) const {
  if (memo_ == nullptr) return nullptr;
  // The memo is made of pairs of slots. The high bits of the product choose the pair, and a step
  // can lie in either slot of it.
  const MemoSlot* set = memo_ + ((from * 0x9E3779B97F4A7C15u) >> kMemoShift) * 2;
  if (set[0].from == from) return &set[0];
  if (set[1].from == from) return &set[1];
  return nullptr;
}

void FltTermsBaseRO::Remember(uint64_t from, uint32_t value, uint32_t found) {
  if (memo_ == nullptr) return;
  MemoSlot* set = memo_ + ((from * 0x9E3779B97F4A7C15u) >> kMemoShift) * 2;
  // A step already in the pair is not stored twice, since the copy would push out the other entry
  // for nothing.
  if (set[0].from == from || set[1].from == from) return;
  // The newer entry goes first; the older one moves to the second way.
  set[1] = set[0];
  set[0] = MemoSlot{from, value, found};
}

bool FltTermsBaseRO::FindInRoot(uint32_t key, tidx_ref* reference) {
  // kRootSearch takes the place of the cursor in the memo key. It must be a value that no cursor
  // takes, or Pass would read the reference stored here as a cursor.
  const uint64_t from = uint64_t{kRootSearch} << 32 | key;
  if (const MemoSlot* slot = Recall(from)) {
    *reference = slot->value;
    return slot->found != 0;
  }
  const uint64_t root = header_.root_offsets[LexTag(key)];
  uint32_t count = 0;
  Node(roots_, root, &count);  // checked at open
  tidx_ref found = 0;
  const bool hit = Find(roots_, root, count, key, &found);
  // Misses are remembered too, with found 0, so a key that only the filter lets through is
  // searched for once while its slot lasts.
  Remember(from, found, hit ? 1 : 0);
  *reference = found;
  return hit;
}

// Moves one cursor by one key. If its node has no entry for the key, the cross-references lead on
// to further nodes to try, and then to the root of the key's tag. Where the root has none either,
// the cursor goes back to the root state and nothing is reported.
int FltTermsBaseRO::Step(FltTermsMatcher* matcher, const document_view& view, uint32_t* cursor,
                         uint32_t key, uint64_t raw, uint16_t zone) {
  tidx_ref found = 0;
  bool hit = false;
  if (*cursor != kRootState) {
    uint32_t node = *cursor;
    uint32_t count = 0;
    if (!Node(index_, node, &count)) return kStructureError;
    hit = Find(index_, node, count, key, &found);
    for (int steps = 0; !hit; ++steps) {
      // A cross-reference of 0 ends the chain and lets the root be tried. One that points to its
      // own node also ends it, but sends the cursor straight to the root state. The step limit
      // stops a longer loop.
      const tidx_ref cross = zaq::ReadLE32(index_.data + node + 8);
      if (cross == 0) break;
      if (!tidx_is_index_ref(cross) || steps == kMaxChain) return kStructureError;
      if (tidx_ref_value(cross) == node) {
        *cursor = kRootState;
        return 0;
      }
      node = tidx_ref_value(cross);
      if (!Node(index_, node, &count)) return kStructureError;
      hit = Find(index_, node, count, key, &found);
    }
  }
  if (!hit && !FindInRoot(key, &found)) {
    *cursor = kRootState;
    return 0;
  }
  // A final reference names terms and no node to go on from, so the cursor returns to the root
  // state before they are reported.
  if (tidx_is_final_ref(found)) {
    *cursor = kRootState;
    return Report(matcher, view, found, raw, zone);
  }
  if (!tidx_is_index_ref(found)) return kStructureError;
  uint32_t node = tidx_ref_value(found);
  uint32_t count = 0;
  if (!Node(index_, node, &count)) return kStructureError;
  *cursor = node;
  // Terms that end at this word can hang on the nodes along the cross-references as well. If node
  // N refers to M and M to 0, the terms of N are reported and then those of M, while the cursor
  // stays at N.
  for (int steps = 0;; ++steps) {
    if (const int r = Report(matcher, view, zaq::ReadLE32(index_.data + node + 4), raw, zone); r != 0) {
      return r;
    }
    const tidx_ref cross = zaq::ReadLE32(index_.data + node + 8);
    if (cross == 0) return 0;
    if (!tidx_is_index_ref(cross) || steps == kMaxChain) return kStructureError;
    node = tidx_ref_value(cross);
    if (!Node(index_, node, &count)) return kStructureError;
  }
}

// Gathers what the walk needs from the document: its languages with their tags, the bounds of the
// subject and body, and the URL intervals sorted by start. Marks of other kinds are ignored.
int FltTermsBaseRO::BuildView(const lp_result* document, document_view* view) {
  view->document = document;
  view->words = document->entries.count();
  view->primary_lcid = document->primary_lcid;
  view->secondary_lcid = document->secondary_lcid;
  view->russian_first = view->primary_lcid == 1049 && view->secondary_lcid == 1033;
  view->english_first = view->primary_lcid == 1033 && view->secondary_lcid == 1049;
  // A language that is not set gets tag 0. No alternative is taken for it, because Pass puts those
  // of tag 0 under d before it compares tags.
  auto tag_of = [&](uint32_t lcid) {
    return lcid == 0 ? 0u : lp_language_tag(processor_, lcid) << kTagShift;
  };
  view->primary_tag = tag_of(view->primary_lcid);
  view->secondary_tag = tag_of(view->secondary_lcid);
  view->separators = separators_;
  url_count_ = 0;
  for (const lp_mark_range& mark : document->marks) {
    const uint16_t kind = mark.kind;
    const uint64_t first = mark.first_token;
    const uint64_t count = mark.token_count;
    // The end stops at the largest value instead of wrapping round to a position before the start.
    const uint64_t end = count > UINT64_MAX - first ? UINT64_MAX : first + count;
    if (kind == kZoneSubject) {
      if (view->has_subject) return kStructureError;
      view->has_subject = true;
      view->subject_first = first;
      view->subject_end = end;
    } else if (kind == kZoneBody) {
      if (view->has_body) return kStructureError;
      view->has_body = true;
      view->body_first = first;
      view->body_end = end;
    } else if (kind == kZoneUrl) {
      if (url_count_ == url_capacity_) {
        const uint64_t capacity = url_capacity_ == 0 ? 16 : url_capacity_ * 2;
        auto* grown =
            static_cast<Interval*>(ZAQRealloc(allocator_, urls_, sizeof(Interval) * capacity));
        if (grown == nullptr) return kNoMemory;
        urls_ = grown;
        url_capacity_ = capacity;
      }
      urls_[url_count_++] = Interval{first, end};
    }
  }
  // The subject must start at word 0 and the body exactly where the subject ends, so the two
  // passes never cover a word twice and positions only grow. This is tested before the bounds are
  // cut to the document: in one of 10 words, a subject ending at 12 and a body starting at 15
  // would both become 10 and seem to meet.
  if (view->has_subject && view->subject_first != 0) return kStructureError;
  if (view->has_subject && view->has_body && view->body_first != view->subject_end) {
    return kStructureError;
  }
  view->subject_end = std::min(view->subject_end, view->words);
  view->body_first = std::min(view->body_first, view->words);
  view->body_end = std::min(view->body_end, view->words);
  std::sort(urls_, urls_ + url_count_,
            [](const Interval& a, const Interval& b) { return a.first < b.first; });
  return 0;
}

int FltTermsBaseRO::Pass(FltTermsMatcher* matcher, document_view* view, uint64_t first,
                         uint64_t end, uint16_t pass_bit) {
  const uint32_t* ids = view->document->id_data();
  const lp_token_entry* entries = view->document->entry_data();
  const bool secondary = view->secondary_lcid != 0;
  const uint32_t primary_tag = view->primary_tag, secondary_tag = view->secondary_tag;
  const bool russian_first = view->russian_first, english_first = view->english_first;
  const uint8_t* const separators = separators_;
  const MemoSlot* const memo = memo_;
  // The cursor any follows the keys of tag 0, while primary and second prefer the forms of the two
  // document languages and fall back to the same key as any. Without a secondary language, second
  // stays in the root state throughout.
  uint32_t any = kRootState, primary = kRootState, second = kRootState;
  // URL intervals sorted by start: those started by position p are urls_[0, url_next).
  uint64_t url_next = 0;
  // URLs may overlap, so the furthest end counts and not the last one: with 5 to 20 and 8 to 10,
  // position 12 is still inside a URL.
  uint64_t url_end = 0;  // the furthest end of the URLs started so far
  // A bound equal to first or end changes nothing within the range. With the subject at 0 to 10
  // and the body at 10 to 200, both passes use the one zone worked out for their first word.
  auto inside = [&](uint64_t bound) { return bound > first && bound < end; };
  // The subject and body zones change only at their bounds: one that lies inside the range
  // makes the zone be worked out at every position.
  const bool zone_changes =
      (view->has_subject && inside(view->subject_end)) ||
      (view->has_body && (inside(view->body_first) || inside(view->body_end)));
  auto zone_of = [&](uint64_t p) {
    uint16_t zone = pass_bit;
    if (view->has_body && p >= view->body_first && p < view->body_end) zone |= kCfTermWhereBody;
    if (view->has_subject && p < view->subject_end) zone |= kCfTermWhereSubject;
    return zone;
  };
  const uint16_t pass_zone = zone_of(first);
  // Only a step that is not remembered needs the zone: it is worked out then, the URLs
  // followed up to the position (positions only grow).
  auto zone_at = [&](uint64_t p) {
    uint16_t zone = zone_changes ? zone_of(p) : pass_zone;
    while (url_next < url_count_ && urls_[url_next].first <= p) {
      url_end = std::max(url_end, urls_[url_next].end);
      ++url_next;
    }
    if (url_end > p) zone |= kCfTermWhereUrl;
    return zone;
  };
  uint64_t sequence = view->sequence;
  // Most words start no term: with every cursor in the root state, a word none of whose
  // alternatives' keys is in the roots' filter leaves the cursors there and reports nothing,
  // whichever keys its steps would choose. A lone id may be a separator, which is skipped.
  // Such words are passed over from p on: the position of the first that may start a term,
  // or end. A key differs from its id only in bits the filter and the separator test leave
  // out. A word of several alternatives, none of them of tag 0, steps with key 0 as well:
  // when a root may hold key 0 (zero_starts), every such word takes its steps.
  // The words are walked by pointer and the sequence worked out at the end from the words
  // passed over and the ignored ones among them; the filter words' low bits are or-ed and
  // tested once. Words of two and of three alternatives are tested without the loop.
  auto pass_over = [&](uint64_t p, auto zero_starts) {
    const lp_token_entry* const start = entries + p;
    const lp_token_entry* const stop = entries + end;
    const lp_token_entry* e = start;
    uint64_t ignored = 0;
    for (; e != stop; ++e) {
      const uint32_t* alternatives = ids + e->first_id;
      const uint16_t n = e->id_count;
      uint64_t may_start = 0;
      if (n == 1) {
        if (IsIgnoredToken(alternatives[0], separators)) {
          ++ignored;
          continue;
        }
        may_start = RootFilterWord(alternatives[0]);
      } else if (zero_starts) {
        break;
      } else if (n == 2) {
        may_start = RootFilterWord(alternatives[0]) | RootFilterWord(alternatives[1]);
      } else if (n == 3) {
        may_start = RootFilterWord(alternatives[0]) | RootFilterWord(alternatives[1]) |
                    RootFilterWord(alternatives[2]);
      } else {
        for (uint16_t a = 0; a < n; ++a) may_start |= RootFilterWord(alternatives[a]);
      }
      if ((may_start & 1) != 0) break;
    }
    // Ignored words take no sequence number: from sequence 7, passing over 5 words of which 2 are
    // ignored gives 10.
    sequence += static_cast<uint64_t>(e - start) - ignored;
    return static_cast<uint64_t>(e - entries);
  };
  const bool zero_may_start = RootMayHold(0);
  for (uint64_t p = first; p < end; ++p) {
    // This needs kRootState to have every bit set: the three cursors and-ed together then equal it
    // only when each of them does.
    if ((any & primary & second) == kRootState) {
      p = zero_may_start ? pass_over(p, std::true_type{}) : pass_over(p, std::false_type{});
      // At the end of the range there is no word left to read at p.
      if (p == end) break;
    }
    const lp_token_entry& entry = entries[p];
    const uint32_t* alternatives = ids + entry.first_id;
    uint32_t d = 0, l = 0, m = 0;
    bool has_l = false, has_m = false;
    if (entry.id_count == 1) {
      d = LexKey(alternatives[0]);
    } else if (entry.id_count != 0) {
      // The key keeps the tag bits of its id: the ids are chosen first, their keys after.
      static_assert(((kCaseMask | kEndingMask) & 0xF0000000u) == 0);
      // When several alternatives carry the same tag, the last one wins. Those with the tag of
      // neither document language are left out.
      for (uint16_t a = 0; a < entry.id_count; ++a) {
        const uint32_t id = alternatives[a];
        const uint32_t tag_bits = id & 0xF0000000u;
        if (tag_bits == 0) {
          d = id;
        } else if (tag_bits == primary_tag) {
          l = id;
          has_l = true;
        } else if (tag_bits == secondary_tag) {
          m = id;
          has_m = true;
        }
      }
      d = LexKey(d);
      l = LexKey(l);
      m = LexKey(m);
      // In a document that is Russian first and English second, a word with only an English form
      // lends it to the primary cursor, so that cursor can pass through English words. The
      // English-first case below does the same for the second cursor.
      if (russian_first && !has_l && has_m) {
        l = m;
        has_l = true;
      }
      if (english_first && !has_m && has_l) {
        m = l;
        has_m = true;
      }
    }
    // An ignored token moves no cursor and takes no sequence number, so a term is found across the
    // separators between its words. The raw position p still counts it.
    if (IsIgnoredToken(d, separators)) continue;

    // A step depends only on the base, its cursor and its key: one that reported nothing
    // goes where it went before.
    auto step = [&](uint32_t* cursor, uint32_t key) {
      // No root holds the key, so Step would leave the cursor in the root state and report
      // nothing.
      if (*cursor == kRootState && !RootMayHold(key)) return 0;
      const uint64_t from = uint64_t{*cursor} << 32 | key;
      if (memo != nullptr) {
        const MemoSlot* set = memo + ((from * 0x9E3779B97F4A7C15u) >> kMemoShift) * 2;
        if (set[0].from == from) {
          *cursor = set[0].value;
          return 0;
        }
        if (set[1].from == from) {
          *cursor = set[1].value;
          return 0;
        }
      }
      reported_ = false;
      // Report reads the sequence from the view, so it has to be brought up to date before the
      // step.
      view->sequence = sequence;
      const int r = Step(matcher, *view, cursor, key, p, zone_at(p));
      // Failed steps and steps that reported are not stored; what goes into the memo is just where
      // a silent step left its cursor.
      if (r == 0 && !reported_) Remember(from, *cursor, 0);
      return r;
    };
    const uint32_t any_before = any;
    if (int r = step(&any, d); r != 0) return r;
    // From the same node and with the same key, primary would end where any has just gone. Copying
    // the cursor saves the step and keeps the same terms from being reported a second time.
    if (!has_l && primary == any_before) {
      primary = any;
    } else if (int r = step(&primary, has_l ? l : d); r != 0) {
      return r;
    }
    if (secondary) {
      if (!has_m && second == any_before) {
        second = any;
      } else if (int r = step(&second, has_m ? m : d); r != 0) {
        return r;
      }
    }
    ++sequence;
  }
  // The body pass goes on from this number, so the sequence runs on from the subject into the
  // body.
  view->sequence = sequence;
  return 0;
}

int FltTermsBaseRO::Walk(FltTermsMatcher* matcher, const lp_result* document) {
  TermsBusy busy(&busy_);
  if (status_ != kOpenFull) return kWrongMode;
  if (matcher == nullptr || document == nullptr) return kBadArgument;
  // The matcher is emptied before the document is examined, so it holds nothing of an earlier walk
  // even if this one fails or the document has no words.
  matcher->BeginWalk(this);
  document_view view;
  if (const int r = BuildView(document, &view); r != 0) return r;
  if (view.words == 0) return 0;
  PrepareMemo();
  if (view.has_subject) {
    if (int r = Pass(matcher, &view, 0, view.subject_end, kCfTermWhereSubject); r != 0) return r;
  }
  // Words outside the subject and the body are not walked.
  if (view.has_body) {
    if (int r = Pass(matcher, &view, view.body_first, view.body_end, kCfTermWhereBody); r != 0) {
      return r;
    }
  }
  return matcher->Score(view);
}

// --- Texts ------------------------------------------------------------------------------------

int FltTermsBaseRO::WordsText(const uint32_t* words, uint32_t n, char** buffer,
                              uint64_t* size) {
  if (processor_ == nullptr || lp_state(processor_) == kLpClosed) return kLingprocError;
  // Room for the terminator is made first, so even a list of no words gives a valid empty string.
  if (!Reserve(allocator_, buffer, size, 2)) return kNoMemory;
  uint64_t length = 0;
  (*buffer)[0] = '\0';
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t id = words[i];
    if (id == 0 || id == 0xFFFFFFFFu) return kLingprocError;
    if (!Reserve(allocator_, &word_, &word_size_, kWordBufferStart)) return kNoMemory;
    int r = lp_id_to_text(processor_, id, word_, word_size_);
    // A result that does not fit the word buffer is taken as the length needed: the buffer grows
    // and the call is made once more. If it still does not fit, the text fails.
    if (r > 0 && static_cast<uint64_t>(r) >= word_size_) {
      if (!Reserve(allocator_, &word_, &word_size_, static_cast<uint64_t>(r) + 2)) {
        return kNoMemory;
      }
      r = lp_id_to_text(processor_, id, word_, word_size_);
    }
    if (r <= 0 || static_cast<uint64_t>(r) >= word_size_) return kLingprocError;
    const uint64_t word_length = std::strlen(word_);
    // The sum covers the text so far, a space before every word but the first, the new word and
    // two bytes more. For "red" followed by "wine" it is 3 + 1 + 4 + 2 = 10, and the text with its
    // terminator takes 9.
    const uint64_t need = length + (i != 0 ? 1 : 0) + word_length + 2;
    if (!Reserve(allocator_, buffer, size, need)) return kNoMemory;
    if (i != 0) (*buffer)[length++] = ' ';
    // The terminator is copied along with the word, so the buffer is a complete string after each
    // round.
    std::memcpy(*buffer + length, word_, word_length + 1);
    length += word_length;
  }
  return 0;
}

int FltTermsBaseRO::TermText(const term_view& term, char** buffer, uint64_t* size) {
  uint32_t words[kMaxTermWords];
  const uint32_t n = std::min<uint32_t>(term.word_count, kMaxTermWords);
  for (uint32_t i = 0; i < n; ++i) words[i] = term.word(i);
  return WordsText(words, n, buffer, size);
}

// --- Enumeration ------------------------------------------------------------------------------

int FltTermsBaseRO::EnumerateFull(terms_receiver receiver, void* user, char** text,
                                  uint64_t* size) {
  const uint64_t alignment = header_.alignment;
  uint64_t at = 0;
  while (at < terms_.size) {
    // Term takes a 32-bit offset, so one beyond the range of a reference is refused before the
    // cast.
    if (at > kRefValueMask) return kStructureError;
    term_view term;
    if (Term(static_cast<uint32_t>(at), &term) != 0) return kStructureError;
    // The length of a record follows from its own word count. For an alias, term.word_count is
    // that of its target and would lead to the wrong next record.
    const uint64_t own_words = zaq::ReadLE32(terms_.data + at);
    uint64_t next = at + kTermFixed + 4 * own_words;
    // Records start at multiples of the alignment. An alias at 64 ends at 64 + 16 + 4 = 84, and
    // with alignment 8 the next record is at 88. The last record may lack its padding, in which
    // case the walk stops at the end of the section.
    if (alignment != 0 && next % alignment != 0) {
      const uint64_t add = alignment - next % alignment;
      next = add > terms_.size - next ? terms_.size : next + add;
    }
    // Records marked as secondary forms are stepped over and not passed to the receiver.
    if ((term.id_word & kSecondaryForm) == 0) {
      if (const int r = TermText(term, text, size); r != 0) return r;
      if (receiver(&term.attributes, *text, user) != 0) return kBreakIteration;
    }
    at = next;
  }
  return 0;
}

// Compact records are packed without padding and big-endian: one byte of word count, the id word,
// the attributes field by field and then the words. Aliases take their words from the target, as
// in a full base.
int FltTermsBaseRO::EnumerateCompact(terms_receiver receiver, void* user, char** text,
                                     uint64_t* size) {
  auto record = [&](uint64_t at, uint32_t* n) {
    if (at > terms_.size || terms_.size - at < kCompactRecordFixed) return false;
    *n = terms_.data[at];
    return (terms_.size - at - kCompactRecordFixed) / 4 >= *n;
  };
  uint32_t words[kMaxTermWords];
  uint64_t at = 0;
  while (at < terms_.size) {
    uint32_t n = 0;
    if (!record(at, &n) || n == 0) return kStructureError;
    const uint8_t* p = terms_.data + at;
    uint32_t id_word = zaq::ReadBE32(p + 1);
    cf_term_attributes attributes;
    attributes.category_id = zaq::ReadBE16(p + 5);
    attributes.flags = zaq::ReadBE16(p + 7);
    attributes.lcid = zaq::ReadBE16(p + 9);
    attributes.mask = p[11];
    attributes.weight = p[12];
    const uint8_t* word_bytes = p + kCompactRecordFixed;
    uint32_t count = n;
    if ((id_word & kAliasRecord) != 0) {
      if (n != 1) return kStructureError;
      const uint32_t target = zaq::ReadBE32(word_bytes);
      if (!record(target, &count) || count == 0) return kStructureError;
      if ((zaq::ReadBE32(terms_.data + target + 1) & kAliasRecord) != 0) {
        return kStructureError;
      }
      word_bytes = terms_.data + target + kCompactRecordFixed;
      id_word &= ~kAliasRecord;
    }
    for (uint32_t i = 0; i < count; ++i) words[i] = zaq::ReadBE32(word_bytes + 4 * size_t{i});
    if ((id_word & kSecondaryForm) == 0) {
      if (const int r = WordsText(words, count, text, size); r != 0) return r;
      if (receiver(&attributes, *text, user) != 0) return kBreakIteration;
    }
    // The step uses n, the record's own count, and not count, which for an alias belongs to the
    // target.
    at += kCompactRecordFixed + 4 * uint64_t{n};
  }
  return 0;
}

// The text passed to the receiver lies in one buffer that the next term overwrites and that is
// freed at the end, so a receiver must copy what it wants to keep. Its nonzero result stops the
// listing with kBreakIteration.
int FltTermsBaseRO::Enumerate(terms_receiver receiver, void* user) {
  TermsBusy busy(&busy_);
  if (status_ != kOpenFull && status_ != kOpenCompact) return kWrongMode;
  if (receiver == nullptr) return kBadArgument;
  char* text = nullptr;
  uint64_t size = 0;
  if (!Reserve(allocator_, &text, &size, kEnumerateBufferStart)) return kNoMemory;
  const int r = status_ == kOpenFull ? EnumerateFull(receiver, user, &text, &size)
                                     : EnumerateCompact(receiver, user, &text, &size);
  ZAQFree(allocator_, text);
  return r;
}

}  // namespace filtration::terms
