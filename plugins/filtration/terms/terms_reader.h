// The terms base reader: a stored base used in place inside an open storage. It walks a
// lemmatised document through the keyword automaton and hands every term occurrence to the
// matcher, rebuilds a term's text from its word ids, and enumerates the stored terms.
//
// Stored bases arrive with updates and are merged, so nothing in the sections is trusted:
// every record is checked against its section before it is read, and damage gives -101, -104
// or -14, never a read outside a section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/codec/byte_order.h"
#include "foundation/storage/fstorage.h"
#include "plugins/filtration/linguistic/lingproc.h"
#include "plugins/filtration/terms/terms_format.h"
#include "zaq/allocator.h"
#include "zaq/filtration.h"

namespace filtration::terms {

class FltTermsMatcher;

// A term record found valid: its own id word and attributes, and the words it has (those of
// its target for an alias record), little-endian inside the terms section.
struct term_view {
  uint32_t offset;
  uint32_t id_word;
  cf_term_attributes attributes;
  uint32_t word_count;
  const uint8_t* words;

  uint32_t term_id() const { return id_word & kTermIdMask; }
  uint32_t word(uint32_t i) const { return zaq::ReadLE32(words + 4 * size_t{i}); }
};

// Zone kinds of a processed document's marks.
constexpr uint16_t kZoneBody = 1;
constexpr uint16_t kZoneSubject = 2;
constexpr uint16_t kZoneUrl = 9;

// One walk's view of the processed document.
struct document_view {
  const lp_result* document = nullptr;
  uint64_t words = 0;
  uint64_t sequence = 0;  // positions walked so far
  uint32_t primary_lcid = 0;
  uint32_t secondary_lcid = 0;
  bool russian_first = false;
  bool english_first = false;
  uint32_t primary_tag = 0;  // tag bits 28-31 of the languages' dictionaries
  uint32_t secondary_tag = 0;
  bool has_subject = false;
  bool has_body = false;
  uint64_t subject_first = 0, subject_end = 0;
  uint64_t body_first = 0, body_end = 0;
  const uint8_t* separators = nullptr;

  // The first alternative of a word as the processor gave it; -1 beyond the document.
  uint32_t FirstId(uint64_t position) const;
};

// Called by Enumerate with each term; non-zero stops the enumeration.
using terms_receiver = int (*)(const cf_term_attributes* attributes, const char* text,
                               void* user);

class FltTermsBaseRO {
 public:
  enum Status { kClosed = 0, kOpenFull = 1, kOpenCompact = 2 };

  explicit FltTermsBaseRO(const ZAQAllocator* allocator);
  FltTermsBaseRO(const FltTermsBaseRO&) = delete;
  FltTermsBaseRO& operator=(const FltTermsBaseRO&) = delete;
  ~FltTermsBaseRO();

  // 0, -22 (no processor), -100 (no open storage), -101 (not a terms base of this version,
  // roots outside their section) or -104 (a section missing or short).
  int Open(cf_lingproc* processor, fstorage* storage);
  void Close();

  // Walks the subject and the body zones and scores: 0 or a negative code.
  int Walk(FltTermsMatcher* matcher, const lp_result* document);
  // The term's words as text, space separated, into *buffer (grown as needed): 0, -103, -12.
  int TermText(const term_view& term, char** buffer, uint64_t* size);
  // Every stored term's attributes and text to the receiver: 0, -4, -12, -14, -100 or an
  // error of the text.
  int Enumerate(terms_receiver receiver, void* user);

  // The full-form record at an offset of the terms section: 0 or -14.
  int Term(uint32_t offset, term_view* out) const;

  int status() const { return status_; }
  const terms_header& header() const { return header_; }
  const uint8_t* separators() const { return separators_; }

 private:
  struct Section {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
  };
  struct Interval {
    uint64_t first;
    uint64_t end;
  };
  static constexpr uint32_t kRootState = 0xFFFFFFFF;

  int BuildView(const lp_result* document, document_view* view);
  int Pass(FltTermsMatcher* matcher, document_view* view, uint64_t first, uint64_t end,
           uint16_t pass_bit);
  // One transition from a cursor (an index node's offset or the root state).
  int Step(FltTermsMatcher* matcher, const document_view& view, uint32_t* cursor, uint32_t key,
           uint64_t raw, uint16_t zone);
  int Report(FltTermsMatcher* matcher, const document_view& view, tidx_ref reference,
             uint64_t raw, uint16_t zone);
  // The entry count of the node at an offset when its whole record lies in the section.
  bool Node(const Section& section, uint64_t offset, uint32_t* count) const;
  bool Find(const Section& section, uint64_t offset, uint32_t count, uint32_t key,
            tidx_ref* reference) const;
  // A bit per hash of the keys of all roots, made at open: a clear bit tells that a step from
  // the root state with the key finds nothing, without the search. Most words start no term.
  // The hash leaves out the bits that a key of some tag lacks (case and ending), so that an
  // id is tested as it stands, whatever its tag.
  static constexpr uint64_t kRootFilterBits = uint64_t{1} << 16;
  static constexpr uint32_t kRootFilterKeyBits = ~(kCaseMask | kEndingMask);
  // The word of a key's bit comes from the hash's top bits and the bit from its low six, so
  // that one shift finds the word and the shift by the hash itself finds the bit.
  static uint32_t RootFilterHash(uint32_t key) { return (key & kRootFilterKeyBits) * 0x9E3779B1u; }
  // The key's filter word shifted so that its bit is bit 0; the bits above it are noise.
  uint64_t RootFilterWord(uint32_t key) const {
    const uint32_t hash = RootFilterHash(key);
    return root_filter_[hash >> 22] >> (hash & 63);
  }
  void MakeRootFilter();
  bool RootMayHold(uint32_t key) const { return (RootFilterWord(key) & 1) != 0; }
  // The entry of a key in the root of its tag.
  bool FindInRoot(uint32_t key, tidx_ref* reference);
  // What the walk learns of the base, kept while it stays open: root entries by key, and
  // the cursor that a step from a cursor with a key ends in when it reports nothing. Words
  // come again, and most steps are of that kind. Two-way sets of a fixed number of slots;
  // a full set gives up its older entry, so the memo never grows.
  struct MemoSlot {
    uint64_t from;   // cursor << 32 | key, kRootSearch << 32 | key, or kFreeSlot
    uint32_t value;  // the cursor, or the root entry's reference
    uint32_t found;  // for a root entry: whether the root has the key
  };
  static constexpr uint32_t kRootSearch = 0xFFFFFFFE;
  // No cursor and key give it: keys never have their case bits set.
  static constexpr uint64_t kFreeSlot = ~uint64_t{0};
  static constexpr uint64_t kMemoSlots = 2048;
  static constexpr int kMemoShift = 64 - __builtin_ctzll(kMemoSlots / 2);
  const MemoSlot* Recall(uint64_t from) const;
  void Remember(uint64_t from, uint32_t value, uint32_t found);
  // The memo made when the first walk needs it; without memory the walk goes without.
  void PrepareMemo();
  void ForgetMemo();
  int WordsText(const uint32_t* words, uint32_t n, char** buffer, uint64_t* size);
  int EnumerateFull(terms_receiver receiver, void* user, char** text, uint64_t* size);
  int EnumerateCompact(terms_receiver receiver, void* user, char** text, uint64_t* size);

  const ZAQAllocator* allocator_;
  cf_lingproc* processor_ = nullptr;
  terms_header header_{};
  Section roots_, index_, sets_, terms_;
  const uint8_t* separators_ = nullptr;
  int status_ = kClosed;
  int busy_ = 0;
  // Growing buffers of the walk and of term texts.
  Interval* urls_ = nullptr;
  uint64_t url_capacity_ = 0;
  uint64_t url_count_ = 0;
  char* word_ = nullptr;
  uint64_t word_size_ = 0;
  MemoSlot* memo_ = nullptr;  // kMemoSlots slots once made
  uint64_t root_filter_[kRootFilterBits / 64] = {};
  bool reported_ = false;  // a step reported candidates
};

}  // namespace filtration::terms
