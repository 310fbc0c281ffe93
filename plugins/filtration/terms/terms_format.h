// The records of the terms base, shared by its writer, its saving and its reader: word keys,
// references, term records, term sets, index nodes, the separator table, the header and the
// section ids of both stored forms.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zaq/filtration.h"

namespace filtration::terms {

// --- Word ids -------------------------------------------------------------------------------

constexpr uint32_t kTagShift = 28;
constexpr uint32_t kTagSymbols = 1;
constexpr uint32_t kCaseMask = 0x0C000000;
constexpr uint32_t kEndingMask = 0x03FC0000;
constexpr uint32_t kFirstEndingTag = 0x30000000;  // tags 3 to 15 carry an ending field
constexpr int kRootCount = 16;

inline uint32_t LexTag(uint32_t id) { return id >> kTagShift; }

// The id without its letter-case class and, for tags 3 to 15, its ending field.
inline uint32_t LexKey(uint32_t id) {
  if (id >= kFirstEndingTag) id &= ~kEndingMask;
  return id & ~kCaseMask;
}
// The id without its ending field; the case class stays.
inline uint32_t LexWithoutEnding(uint32_t id) {
  return id >= kFirstEndingTag ? id & ~kEndingMask : id;
}

// --- References -----------------------------------------------------------------------------

using tidx_ref = uint32_t;
constexpr tidx_ref kRefValueMask = 0x0FFFFFFF;
constexpr tidx_ref kRefIndex = 0x10000000;
constexpr tidx_ref kRefTerm = 0x20000000;
constexpr tidx_ref kRefSet = 0x40000000;
constexpr tidx_ref kRefTypeMask = 0xF0000000;

inline uint32_t tidx_ref_value(tidx_ref r) { return r & kRefValueMask; }
inline bool tidx_is_index_ref(tidx_ref r) { return (r & kRefTypeMask) == kRefIndex; }
inline bool tidx_is_term_ref(tidx_ref r) { return (r & kRefTypeMask) == kRefTerm; }
inline bool tidx_is_set_ref(tidx_ref r) { return (r & kRefTypeMask) == kRefSet; }
inline bool tidx_is_final_ref(tidx_ref r) { return tidx_is_term_ref(r) || tidx_is_set_ref(r); }
inline tidx_ref tidx_make_ref(tidx_ref type, uint32_t value) { return type | (value & kRefValueMask); }

// --- Term records ---------------------------------------------------------------------------

constexpr uint32_t kTermIdMask = 0x00FFFFFF;
constexpr uint32_t kMaxTermId = 0xFFFFFF;
constexpr uint32_t kSingleForm = 0x10000000;
constexpr uint32_t kSecondaryForm = 0x20000000;
constexpr uint32_t kAliasRecord = 0x40000000;
constexpr uint32_t kMaxTermWords = 255;

// The fixed part of a term record in the full form; the word ids follow.
struct term_record_head {
  uint32_t word_count;
  uint32_t id_word;
  cf_term_attributes attributes;
};
static_assert(sizeof(term_record_head) == 16);

// The fixed part of a term record in memory (the writer's rows): id word and attributes.
struct term_row_head {
  uint32_t id_word;
  cf_term_attributes attributes;
};
static_assert(sizeof(term_row_head) == 12);

// --- Index nodes ----------------------------------------------------------------------------

struct index_entry {
  uint32_t key;
  tidx_ref reference;
};
static_assert(sizeof(index_entry) == 8);

// The fixed part of an index node in memory: the terms ending here and the cross reference.
struct index_row_head {
  tidx_ref terms;
  tidx_ref cross;
};
static_assert(sizeof(index_row_head) == 8);

// The fixed part of an index node in the full form: the entry count comes first.
struct index_node_head {
  uint32_t entry_count;
  tidx_ref terms;
  tidx_ref cross;
};
static_assert(sizeof(index_node_head) == 12);

constexpr size_t kRootAlignment = 32;

// --- Term flags -----------------------------------------------------------------------------

constexpr uint16_t kCapsAny = 0;
constexpr uint16_t kMorphNone = 0x00;
constexpr uint16_t kMorphAny = 0x30;
constexpr uint16_t kWhereMask = 0x0F00;

inline uint16_t Caps(const cf_term_attributes& a) { return a.flags & kCfTermCapsMask; }
inline uint16_t Morph(const cf_term_attributes& a) { return a.flags & kCfTermMorphMask; }
inline uint16_t Where(const cf_term_attributes& a) { return a.flags & kWhereMask; }
inline bool Strict(const cf_term_attributes& a) { return (a.flags & kCfTermStrict) != 0; }
inline bool Supplementary(const cf_term_attributes& a) {
  return (a.flags & kCfTermSupplementary) != 0;
}

// --- Separator table ------------------------------------------------------------------------

constexpr size_t kSeparatorTableSize = 256;

// 1 for the codes that separate words, 0 for the rest.
inline constexpr uint8_t kSeparatorCodes[] = {
    34,  39,  40,  41,  44,  45,  46,  47,  58,  59,  60,  62,  91,  92,  93,  123, 125,
    127, 130, 132, 133, 134, 135, 139, 146, 147, 148, 149, 150, 151, 152, 153, 155, 160,
    166, 167, 169, 171, 172, 173, 174, 176, 177, 182, 183, 185, 187};

struct SeparatorTable {
  uint8_t flags[kSeparatorTableSize];
};

constexpr SeparatorTable MakeSeparatorTable() {
  SeparatorTable t{};
  for (int c = 0; c <= 32; ++c) t.flags[c] = 1;
  for (uint8_t c : kSeparatorCodes) t.flags[c] = 1;
  return t;
}
inline constexpr SeparatorTable kSeparatorTable = MakeSeparatorTable();

// A token skipped when a term is built and when a document is walked.
inline bool IsIgnoredToken(uint32_t id, const uint8_t* separators) {
  if (LexTag(id) != kTagSymbols) return false;
  const uint32_t low = id & 0xFFFF;
  return low > 255 || separators[low] != 0;
}

// --- Header and sections --------------------------------------------------------------------

constexpr uint32_t kMagic = 0x67AD01B5;
constexpr uint32_t kFullVersion = 1;
constexpr uint32_t kCompactVersion = 1;

#pragma pack(push, 1)
struct terms_header {
  uint32_t magic;
  uint32_t full_version;
  uint32_t full_one;
  uint32_t compact_version;
  uint32_t compact_one;
  uint8_t compact;
  uint8_t second_save_flag;
  uint8_t zero[2];
  uint64_t alignment;
  uint64_t root_offsets[kRootCount];
  uint64_t index_nodes;
  uint64_t term_sets;
  uint64_t term_records;
  uint64_t terms_added;
};
#pragma pack(pop)
static_assert(sizeof(terms_header) == 192);
static_assert(offsetof(terms_header, compact) == 20 && offsetof(terms_header, alignment) == 24 &&
              offsetof(terms_header, root_offsets) == 32 &&
              offsetof(terms_header, index_nodes) == 160 &&
              offsetof(terms_header, terms_added) == 184);

constexpr uint32_t kHeaderSection = 0x1400020;
constexpr uint32_t kRootsSection = 0x1400021;
constexpr uint32_t kIndexSection = 0x1400022;
constexpr uint32_t kSetsSection = 0x1400023;
constexpr uint32_t kTermsSection = 0x1400024;
constexpr uint32_t kSeparatorSection = 0x1400025;

// A record of the compact terms section: byte count, id word, attributes, then the words.
constexpr size_t kCompactRecordFixed = 13;

// --- Codes ----------------------------------------------------------------------------------

constexpr int kTermEmpty = 1;
constexpr int kTermBadMorph = 2;
constexpr int kTermDuplicate = 3;
constexpr int kTermDuplicateOtherWeight = 4;
constexpr int kTermConflict = 5;
constexpr int kBreakIteration = -4;
constexpr int kNoMemory = -12;
constexpr int kStructureError = -14;
constexpr int kBadArgument = -22;
constexpr int kOutOfRange = -34;
constexpr int kEmptyDataset = -35;
constexpr int kWrongMode = -100;
constexpr int kBadFormat = -101;
constexpr int kBadMorph = -102;
constexpr int kLingprocError = -103;
constexpr int kStorageError = -104;

// The text of a code of the terms module.
const char* TermsCodeText(int code);

// Raises an object's busy counter for the time of one operation.
struct TermsBusy {
  explicit TermsBusy(int* counter) : counter_(counter) { ++*counter_; }
  TermsBusy(const TermsBusy&) = delete;
  TermsBusy& operator=(const TermsBusy&) = delete;
  ~TermsBusy() { --*counter_; }
  int* counter_;
};

}  // namespace filtration::terms
