/*
 * Builds a terms base in memory: arrays of growable rows, and over them an index from word keys to
 * terms. Adding a term turns its text into word ids, walks a sorted tree of keys from the root row
 * picked by the first word's tag, compares the term with those already ending at the same place,
 * and then stores its record. The index receives the row number before the record exists, so that
 * record must be the next row added to the terms array. Tree places hold typed references made of
 * row numbers, not pointers, because row blocks can move when they grow. Duplicates and conflicts
 * come back as positive codes, failures as negative ones.
 */
#include "plugins/filtration/terms/terms_writer.h"

#include <algorithm>
#include <cstring>

#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "plugins/filtration/linguistic/lp_module.h"

namespace filtration::terms {

// Several codes share one text, such as kTermBadMorph and kBadMorph, so the text alone does not
// identify the code. The results are string literals and must not be freed.
const char* TermsCodeText(int code) {
  switch (code) {
    case 0: return "ok";
    case kTermEmpty: return "term is empty";
    case kTermBadMorph: return "invalid morph results";
    case kTermDuplicate:
    case kTermDuplicateOtherWeight: return "duplicate term";
    case kTermConflict: return "conflict";
    case kBreakIteration: return "break iteration";
    case kNoMemory: return "not enough memory";
    case kBadArgument: return "invalid argument";
    case kOutOfRange: return "data is out of range";
    case kEmptyDataset: return "dataset is empty";
    case kWrongMode: return "invalid operation for current mode";
    case kBadFormat: return "invalid data format";
    case kBadMorph: return "invalid morph results";
    case kLingprocError: return "error using lingproc";
    case kStorageError: return "error using fstorage";
    default: return "unknown";
  }
}

// --- FltTermsArray ----------------------------------------------------------------------------

FltTermsArray::FltTermsArray(const ZAQAllocator* allocator, size_t header_size,
                             size_t element_size)
    : allocator_(ZAQResolveAllocator(allocator)),
      header_size_(header_size),
      element_size_(element_size) {}

// The row blocks go first because their only pointers live in objs_. The insert statistics restart
// as well, so the next rows are sized as in a new array; the header and element sizes stay.
void FltTermsArray::Clear() {
  for (uint32_t i = 0; i < used_; ++i) ZAQFree(allocator_, objs_[i].block);
  ZAQFree(allocator_, objs_);
  objs_ = nullptr;
  used_ = table_capacity_ = 0;
  inserted_total_ = inserts_ = 0;
}

// The guard sits right behind the last used element, not at the end of the capacity, so its place
// depends on the stored count. It has to be rewritten after each change of the count.
void FltTermsArray::WriteGuard(uint32_t row) {
  const Row& r = objs_[row];
  uint32_t count;
  std::memcpy(&count, r.block, 4);
  uint8_t* guard = r.block + 4 + header_size_ + size_t{count} * element_size_;
  const uint64_t words[2] = {kGuardMagic, row};
  std::memcpy(guard, words, kGuardSize);
}

// The guard is looked for where the current count puts it, so a damaged count shows up as well as
// an overrun. The row number in the second word tells apart blocks that were swapped between rows.
bool FltTermsArray::GuardIntact(uint32_t row) const {
  if (row >= used_) return false;
  const uint8_t* guard = objs_[row].block + 4 + header_size_ + size_t{Count(row)} * element_size_;
  uint64_t words[2];
  std::memcpy(words, guard, kGuardSize);
  return words[0] == kGuardMagic && words[1] == row;
}

// A row that does not exist counts as empty, the same answer as for a real row without elements;
// callers that care must check against rows().
uint32_t FltTermsArray::Count(uint32_t row) const {
  if (row >= used_) return 0;
  uint32_t count;
  std::memcpy(&count, objs_[row].block, 4);
  return count;
}

// The pointer leads into the row's block, so an Insert into the same row can invalidate it. Adding
// rows moves only the table of Row entries and leaves the blocks where they are.
void* FltTermsArray::Header(uint32_t row) const {
  return row < used_ ? objs_[row].block + 4 : nullptr;
}

void* FltTermsArray::Elements(uint32_t row) const {
  return row < used_ ? objs_[row].block + 4 + header_size_ : nullptr;
}

// The header is copied and the row starts with no elements. *row is written only on success.
int FltTermsArray::AddRow(const void* header, uint32_t* row) {
  if (used_ == UINT32_MAX) return kOutOfRange;
  if (used_ == table_capacity_) {
    const uint32_t capacity = table_capacity_ == 0 ? 1 : table_capacity_ * 2;
    // The result goes into a local first, so objs_ and table_capacity_ keep their old values when
    // the allocation fails.
    auto* objs = static_cast<Row*>(ZAQRealloc(allocator_, objs_, sizeof(Row) * capacity));
    if (objs == nullptr) return kNoMemory;
    objs_ = objs;
    table_capacity_ = capacity;
  }
  // inserted_total_ sums the row length after each insert, so this is the mean of those lengths.
  // Three single appends to one row give 1 + 2 + 3 = 6 over 3 inserts, an average of 2, and the
  // next row starts with room for 3 elements. The + 1 keeps the capacity above zero, and the cap
  // keeps a few long rows from making each new row huge.
  const uint64_t average = inserts_ == 0 ? 0 : inserted_total_ / inserts_;
  const uint32_t capacity = static_cast<uint32_t>(std::min<uint64_t>(average + 1, 1u << 20));
  auto* block = static_cast<uint8_t*>(ZAQMalloc(allocator_, BlockSize(capacity)));
  if (block == nullptr) return kNoMemory;
  std::memset(block, 0, 4);
  if (header_size_ != 0) std::memcpy(block + 4, header, header_size_);
  objs_[used_] = Row{block, capacity, 0};
  *row = used_++;
  // The guard is placed from the stored count and objs_, so the zero count and the table entry
  // must both be in place before this call.
  WriteGuard(*row);
  return 0;
}

// Capacity doubles until it fits: with room for 3 and a need of 7 it goes 3, 6, 12. The doubling
// runs in 64 bits so that passing UINT32_MAX is noticed instead of wrapping. On failure the row
// keeps its block and capacity.
bool FltTermsArray::Grow(uint32_t row, uint64_t need) {
  Row& r = objs_[row];
  if (need <= r.capacity) return true;
  uint64_t capacity = std::max<uint32_t>(r.capacity, 1);
  while (capacity < need) capacity *= 2;
  if (capacity > UINT32_MAX) return false;
  auto* block = static_cast<uint8_t*>(
      ZAQRealloc(allocator_, r.block, BlockSize(static_cast<uint32_t>(capacity))));
  if (block == nullptr) return false;
  r.block = block;
  r.capacity = static_cast<uint32_t>(capacity);
  return true;
}

// Position may equal the count, which appends. All checks and the growth come before the first
// write, so a failed insert leaves the elements as they were. The elements must not point into the
// same row, since growing can move its block.
int FltTermsArray::Insert(uint32_t row, uint32_t position, const void* elements, uint32_t n) {
  if (row >= used_) return kBadArgument;
  const uint32_t count = Count(row);
  if (position > count) return kBadArgument;
  if (uint64_t{count} + n > UINT32_MAX) return kOutOfRange;
  if (!Grow(row, uint64_t{count} + n)) return kNoMemory;
  // Taken only after Grow, which may have moved the block.
  uint8_t* base = static_cast<uint8_t*>(Elements(row));
  // Opening the gap overwrites the old guard, which is why it is written again once the new count
  // is stored. The ranges can overlap, so this has to be memmove.
  std::memmove(base + size_t{position + n} * element_size_, base + size_t{position} * element_size_,
               size_t{count - position} * element_size_);
  std::memcpy(base + size_t{position} * element_size_, elements, size_t{n} * element_size_);
  const uint32_t grown = count + n;
  std::memcpy(objs_[row].block, &grown, 4);
  WriteGuard(row);
  inserted_total_ += grown;
  ++inserts_;
  return 0;
}

// For a row that does not exist Count gives 0, and Insert then rejects the row itself.
int FltTermsArray::Append(uint32_t row, const void* element) {
  return Insert(row, Count(row), element, 1);
}

// --- FltTermsBaseWR ---------------------------------------------------------------------------

namespace {

constexpr const char* kInit = "FltTermsBaseWR::Init";
constexpr const char* kAdd = "FltTermsBaseWR::Add";
constexpr const char* kAddToIndex = "FltTermsBaseWR::AddToIndex";
constexpr const char* kAddNewTermRef = "FltTermsBaseWR::AddNewTermRef";

constexpr uint32_t kProcessorSet = 0xE00;
constexpr uint32_t kProcessorCleared = 0x100;

// The processor's option word for the time of one term.
struct FlagsFor {
  // Saves the whole option word and puts it back on destruction, so each early return in Lemmatize
  // leaves the processor with the options it had before.
  FlagsFor(cf_lingproc* processor) : processor_(processor), saved_(lp_flags(processor)) {
    lp_set_flags(processor_, (saved_ | kProcessorSet) & ~kProcessorCleared);
  }
  ~FlagsFor() { lp_set_flags(processor_, saved_); }
  cf_lingproc* processor_;
  uint32_t saved_;
};

// Word ids are compared with their endings removed, position by position, so two forms that differ
// only in the ending count as the same word.
bool SameWords(const uint32_t* a, uint32_t na, const uint32_t* b, uint32_t nb) {
  if (na != nb) return false;
  for (uint32_t i = 0; i < na; ++i) {
    if (LexWithoutEnding(a[i]) != LexWithoutEnding(b[i])) return false;
  }
  return true;
}

// 0 agree, +2 the new one is everywhere (any) and the old not, -2 the reverse, 1 otherwise.
int Relation(uint16_t n, uint16_t e, uint16_t all) {
  if (n == e) return 0;
  if (n == all) return 2;
  if (e == all) return -2;
  return 1;
}

}  // namespace

// The two readings of one term, filled in parallel: a word with a single id has it in both arrays.
// Words with ids {7} and {8, 9} give primary 7 8 and secondary 7 9, and two_form is set.
struct FltTermsBaseWR::Lemmas {
  uint32_t primary[kMaxTermWords];
  uint32_t secondary[kMaxTermWords];
  uint32_t count = 0;
  bool two_form = false;
};

// roots_ and m_index_ share one row layout, which lets AddToIndex walk both through a single array
// pointer. sets_ has no header, so its rows may be added with a null one.
FltTermsBaseWR::FltTermsBaseWR(const ZAQAllocator* allocator)
    : allocator_(ZAQResolveAllocator(allocator)),
      roots_(allocator_, sizeof(index_row_head), sizeof(index_entry)),
      m_index_(allocator_, sizeof(index_row_head), sizeof(index_entry)),
      sets_(allocator_, 0, sizeof(uint32_t)),
      terms_(allocator_, sizeof(term_row_head), sizeof(uint32_t)) {}

FltTermsBaseWR::~FltTermsBaseWR() { Reset(); }

// The language ids are not touched here and carry over into the next base. The status returns to
// kEmpty, in which Add refuses terms until Init succeeds.
void FltTermsBaseWR::Reset() {
  roots_.Clear();
  m_index_.Clear();
  sets_.Clear();
  terms_.Clear();
  ZAQFree(allocator_, write_buffer_);
  write_buffer_ = nullptr;
  write_buffer_size_ = 0;
  owner_ = nullptr;
  processor_ = nullptr;
  separators_ = nullptr;
  alignment_ = 0;
  pending_streams_ = 0;
  terms_added_ = 0;
  status_ = kEmpty;
}

// Refused while streams are pending, before anything of the old base is dropped. After that check
// the old base is gone even if Init then fails.
int FltTermsBaseWR::Init(void* owner, cf_lingproc* processor) {
  TermsBusy busy(&busy_);
  if (pending_streams_ != 0) {
    ZAQLogError(u"%hs: wrong mode", kInit);
    return kWrongMode;
  }
  Reset();
  owner_ = owner;
  if (processor == nullptr) {
    ZAQLogError(u"%hs: null params", kInit);
    return kBadArgument;
  }
  processor_ = processor;
  const index_row_head empty{0, 0};
  // One empty root row for each possible first-word tag, added in order so that the row number
  // equals the tag AddToIndex looks up.
  for (int k = 0; k < kRootCount; ++k) {
    uint32_t row = 0;
    if (const int r = roots_.AddRow(&empty, &row); r != 0) {
      ZAQLogError(u"%hs: error (%i) adding term to index", kInit, r);
      return r;
    }
  }
  // Set only once all the roots exist; an earlier return leaves kEmpty, so Add cannot run on a
  // partial set of roots.
  status_ = kBuilding;
  separators_ = kSeparatorTable.flags;
  return 0;
}

// Returns the number of words kept, which may be 0, or a negative code. A single bad token rejects
// the whole text, and out may then be partly filled.
int FltTermsBaseWR::Lemmatize(const cf_term_attributes& attributes, const char* text,
                              Lemmas* out) {
  if (lp_state(processor_) == kLpClosed) return kBadMorph;
  FlagsFor flags(processor_);
  // The languages are members, so a kMorphNone term is processed with the ones left by earlier
  // terms. The four listed languages set only the primary one; any other lcid sets the pair 1049
  // and 1033.
  if (Morph(attributes) != kMorphNone) {
    switch (attributes.lcid) {
      case 1031:
      case 1033:
      case 1034:
      case 1036:
        primary_lcid_ = attributes.lcid;
        break;
      default:
        primary_lcid_ = 1049;
        secondary_lcid_ = 1033;
    }
  }
  lp_document document(allocator_);
  lp_result result(allocator_);
  if (lp_document_add(&document, text, -1, false) != 0) return kNoMemory;
  document.primary_lcid = primary_lcid_;
  document.secondary_lcid = secondary_lcid_;
  if (lp_process(processor_, &document, &result) != 0) return kBadMorph;
  const uint32_t* ids = result.id_data();
  for (uint64_t t = 0; t < result.entries.count(); ++t) {
    const lp_token_entry& entry = result.entry_data()[t];
    const uint32_t* alternatives = ids + entry.first_id;
    const uint16_t count = entry.id_count;
    // A token must have one or two ids, none of them 0. Later checks overwrite earlier results, so
    // the code returned is that of the last check that failed.
    int code = (count == 0 || count > 2) ? kBadMorph : 0;
    for (uint16_t a = 0; a < count; ++a) {
      if (alternatives[a] == 0) code = kBadMorph;
      if (alternatives[a] == 0xFFFFFFFFu) code = kLingprocError;
    }
    if (count == 2) {
      // Two forms are a language dictionary's stem and another module's reading.
      const int first = lp_module_kind(processor_, LexTag(alternatives[0]));
      const int second = lp_module_kind(processor_, LexTag(alternatives[1]));
      if (first != kModuleLanguage || second < 0 || second == kModuleLanguage) code = kBadMorph;
    }
    if (code != 0) return code;
    // Skipped tokens take no slot, so a text made up only of them ends with a count of 0, which
    // Add reports as kTermEmpty. The test comes after the error checks, so a bad token is still
    // reported.
    if (IsIgnoredToken(alternatives[0], separators_)) continue;
    // A term of exactly kMaxTermWords words still fits; the next word that is not ignored fails
    // here.
    if (out->count == kMaxTermWords) return kOutOfRange;
    out->primary[out->count] = alternatives[0];
    out->secondary[out->count] = alternatives[count - 1];
    ++out->count;
    if (count == 2) out->two_form = true;
  }
  return static_cast<int>(out->count);
}

// Stores the primary reading and, for a two-form term, the secondary one as a second record under
// the same id. A conflict is only a warning: the term is stored and the code returned at the end.
// Duplicates return early, without a record for the form that matched.
int FltTermsBaseWR::Add(const cf_term_attributes* attributes, const char* text) {
  TermsBusy busy(&busy_);
  if (attributes == nullptr || text == nullptr) {
    ZAQLogError(u"%hs: null params", kAdd);
    return kBadArgument;
  }
  if (status_ != kBuilding) {
    ZAQLogError(u"%hs: wrong status (%i)", kAdd, status_);
    return kWrongMode;
  }
  // Ids start at 1 and rise only when a primary form is stored, so a rejected term leaves its
  // number to the next one. They are not row numbers: a two-form first term takes rows 0 and 1,
  // and the second term gets id 2 at row 2.
  const uint64_t id = terms_added_ + 1;
  if (id > kMaxTermId) {
    ZAQLogError(u"%hs: term id (%u) is too large", kAdd, static_cast<uint32_t>(id));
    return kOutOfRange;
  }
  uint32_t id_word = static_cast<uint32_t>(id);
  Lemmas lemmas;
  const int n = Lemmatize(*attributes, text, &lemmas);
  // The negative code becomes a positive warning, so a text without usable morphology does not
  // read as a failure of the base.
  if (n == kBadMorph) return kTermBadMorph;
  if (n < 0) {
    ZAQLogError(u"%hs: error (%i) lemmatizing term", kAdd, n);
    return n;
  }
  if (n == 0) {
    ZAQLogWarning(u"%hs: term is empty", kAdd);
    return kTermEmpty;
  }
  if (!lemmas.two_form) id_word |= kSingleForm;
  const uint32_t count = lemmas.count;

  term_row_head head{id_word, *attributes};
  int64_t alias = -1;
  int conflict_primary = 0;
  // terms_.rows() is the row StoreRecord will create next. No other row may be added to terms_
  // between the two calls, or the index would refer to the wrong record.
  int r = AddToIndex(lemmas.primary, count, head, terms_.rows(), &alias, &conflict_primary);
  if (r < 0) {
    ZAQLogError(u"%hs: error (%i) adding term to index", kAdd, r);
    return r;
  }
  if (r > 0) return r;
  if ((r = StoreRecord(lemmas.primary, count, id_word, *attributes, alias)) != 0) {
    ZAQLogError(u"%hs: error (%i) adding term to terms storage", kAdd, r);
    return r;
  }
  ++terms_added_;

  int conflict_secondary = 0;
  // The primary form is stored and counted by now, so both records share the id, and a duplicate
  // reported for the secondary form leaves the primary in place.
  if (lemmas.two_form) {
    head.id_word = id_word | kSecondaryForm;
    r = AddToIndex(lemmas.secondary, count, head, terms_.rows(), &alias, &conflict_secondary);
    if (r < 0) {
      ZAQLogError(u"%hs: error (%i) adding term to index", kAdd, r);
      return r;
    }
    if (r > 0) return r;
    if ((r = StoreRecord(lemmas.secondary, count, head.id_word, *attributes, alias)) != 0) {
      ZAQLogError(u"%hs: error (%i) adding term", kAdd, r);
      return r;
    }
  }
  // The primary form's conflict has priority; the secondary one is reported only if the primary
  // had none.
  return conflict_primary != 0 ? conflict_primary : conflict_secondary;
}

// With an alias row the record's single element is the row that owns the words, and kAliasRecord
// marks it as such. Otherwise the elements are the word ids themselves.
int FltTermsBaseWR::StoreRecord(const uint32_t* ids, uint32_t n, uint32_t id_word,
                                const cf_term_attributes& attributes, int64_t alias_row) {
  uint32_t row = 0;
  if (alias_row >= 0) {
    const term_row_head head{id_word | kAliasRecord, attributes};
    const uint32_t target = static_cast<uint32_t>(alias_row);
    int r = terms_.AddRow(&head, &row);
    return r != 0 ? r : terms_.Insert(row, 0, &target, 1);
  }
  const term_row_head head{id_word, attributes};
  int r = terms_.AddRow(&head, &row);
  return r != 0 ? r : terms_.Insert(row, 0, ids, n);
}

// One step is enough, because Attach resolves an alias before handing out its target and so an
// alias never points to another alias. The pointer is into terms_ and lasts only while that row's
// block stays put.
const uint32_t* FltTermsBaseWR::Words(uint32_t row, uint32_t* n) const {
  const auto* head = static_cast<const term_row_head*>(terms_.Header(row));
  if (head == nullptr) {
    *n = 0;
    return nullptr;
  }
  if ((head->id_word & kAliasRecord) != 0 && terms_.Count(row) == 1) {
    row = *static_cast<const uint32_t*>(terms_.Elements(row));
  }
  *n = terms_.Count(row);
  return static_cast<const uint32_t*>(terms_.Elements(row));
}

// Rates a new term against the stored one at row: 0 if they can live side by side, otherwise a
// duplicate or conflict code. Place, morphology and capitals each yield a relation, and strength
// compares strictness, supplementary status and weight. Terms of different categories never clash.
int FltTermsBaseWR::Compare(const uint32_t* ids, uint32_t n, const term_row_head& head,
                            uint32_t row) const {
  const auto* old_head = static_cast<const term_row_head*>(terms_.Header(row));
  if (old_head == nullptr) return 0;
  const cf_term_attributes& a = head.attributes;
  const cf_term_attributes& e = old_head->attributes;
  if (a.category_id != e.category_id) return 0;
  const int where = Relation(Where(a), Where(e), kCfTermWhereEverywhere);
  const int morph = Relation(Morph(a), Morph(e), kMorphAny);
  int caps;
  if (Caps(a) == kCapsAny) {
    caps = Caps(e) == kCapsAny ? 0 : 2;
  } else if (Caps(e) == kCapsAny) {
    caps = -2;
  } else if (Caps(a) != Caps(e)) {
    caps = 1;
  } else {
    // Both want the same specific capitals, so the ids themselves decide; sharing a place in the
    // index only shows that the keys match.
    uint32_t old_n = 0;
    const uint32_t* old_words = Words(row, &old_n);
    caps = SameWords(ids, n, old_words, old_n) ? 0 : 1;
  }
  // The three relations count as one direction only if all are equal. A new term that is wider in
  // all three gives 2, 2, 2 and so 2, while 2, 2, 0 gives 1, which ends as no clash.
  const int combined = (where == morph && morph == caps) ? where : 1;
  int strength;
  // Strictness is tested first and outweighs the rest: a strict supplementary term against one
  // that is neither gives 2. Weight matters only when the two terms are equal in both properties.
  if (Strict(a) && !Strict(e)) {
    strength = 2;
  } else if (Strict(e) && !Strict(a)) {
    strength = -2;
  } else if (Supplementary(a) && !Supplementary(e)) {
    strength = -2;
  } else if (Supplementary(e) && !Supplementary(a)) {
    strength = 2;
  } else {
    strength = a.weight != e.weight ? 1 : 0;
  }
  if (combined == 0) {
    if (strength == 0) return kTermDuplicate;
    if (strength == 1) return kTermDuplicateOtherWeight;
    return kTermConflict;
  }
  // The old term is wider in every respect and equally strong, so the new one adds nothing and
  // counts as a duplicate, although the weights are equal. The reverse case below is a conflict,
  // because the new term takes in the old one.
  if (strength == 0 && combined == -2) return kTermDuplicateOtherWeight;
  if (strength == 0 && combined == 2) return kTermConflict;
  return 0;
}

// Works out the reference a place holds once row is added. With rows 4, 9 and 12 arriving in turn,
// an empty place becomes a term reference to 4, then a set {4, 9}, and then the same set with 12
// appended. The new row is always last, which Attach relies on.
int FltTermsBaseWR::AddNewTermRef(tidx_ref current, uint32_t row, tidx_ref* out) {
  // The type shares the word with the value, so a row number that reaches into the type bits would
  // change the kind of reference.
  if ((row & kRefTypeMask) != 0) {
    ZAQLogError(u"%hs: reference has wrong type", kAddNewTermRef);
    return kBadArgument;
  }
  if (current == 0) {
    *out = tidx_make_ref(kRefTerm, row);
    return 0;
  }
  if (tidx_is_term_ref(current)) {
    uint32_t set = 0;
    const uint32_t old_row = tidx_ref_value(current);
    if (const int r = sets_.AddRow(nullptr, &set); r != 0) {
      ZAQLogError(u"%hs: error (%i) adding term set", kAddNewTermRef, r);
      return r;
    }
    if (const int r = sets_.Append(set, &old_row); r != 0) {
      ZAQLogError(u"%hs: error (%i) appending old element to set", kAddNewTermRef, r);
      return r;
    }
    if (const int r = sets_.Append(set, &row); r != 0) {
      ZAQLogError(u"%hs: error (%i) appending new element to set", kAddNewTermRef, r);
      return r;
    }
    *out = tidx_make_ref(kRefSet, set);
    return 0;
  }
  if (tidx_is_set_ref(current)) {
    const uint32_t set = tidx_ref_value(current);
    if (set >= sets_.rows()) {
      ZAQLogError(u"%hs: wrong reference type", kAddNewTermRef);
      return kStructureError;
    }
    if (const int r = sets_.Append(set, &row); r != 0) {
      ZAQLogError(u"%hs: error (%i) appending element to term sets", kAddNewTermRef, r);
      return r;
    }
    *out = current;
    return 0;
  }
  ZAQLogError(u"%hs: wrong reference type", kAddNewTermRef);
  return kStructureError;
}

// Place is an inner node's own terms or an entry's final reference. It stays valid throughout,
// since only sets_ changes here and not the index rows. A duplicate returns before anything is
// modified.
int FltTermsBaseWR::Attach(tidx_ref* place, const uint32_t* ids, uint32_t n,
                           const term_row_head& head, uint32_t row, int64_t* alias_row,
                           int* conflict) {
  const tidx_ref current = *place;
  if (tidx_is_term_ref(current)) {
    const int outcome = Compare(ids, n, head, tidx_ref_value(current));
    if (outcome == kTermDuplicate || outcome == kTermDuplicateOtherWeight) return outcome;
    *conflict = outcome;
  } else if (tidx_is_set_ref(current)) {
    const uint32_t set = tidx_ref_value(current);
    const auto* members = static_cast<const uint32_t*>(sets_.Elements(set));
    for (uint32_t i = 0; i < sets_.Count(set); ++i) {
      const int outcome = Compare(ids, n, head, members[i]);
      if (outcome == kTermDuplicate || outcome == kTermDuplicateOtherWeight) return outcome;
      // The first conflict found is kept, but the loop goes on because a later member may still be
      // a duplicate, which rejects the term.
      if (*conflict == 0) *conflict = outcome;
    }
  }
  tidx_ref combined = 0;
  if (const int r = AddNewTermRef(current, row, &combined); r != 0) {
    ZAQLogError(u"%hs: error (%i) inserting term reference", kAddToIndex, r);
    return r;
  }
  *place = combined;
  if (!tidx_is_set_ref(combined) || Morph(head.attributes) != kMorphAny) return 0;
  // A morph-any term whose words another term already has shares that term's words.
  const uint32_t set = tidx_ref_value(combined);
  // Fetched again, as the append may have moved the set's block. The last member is the new row
  // itself and is left out: its record is not in terms_ yet.
  const auto* members = static_cast<const uint32_t*>(sets_.Elements(set));
  const uint32_t earlier = sets_.Count(set) - 1;
  for (uint32_t i = 0; i < earlier; ++i) {
    const auto* member = static_cast<const term_row_head*>(terms_.Header(members[i]));
    if (member == nullptr || (member->id_word & kSecondaryForm) != 0) continue;
    uint32_t member_n = 0;
    const uint32_t* member_words = Words(members[i], &member_n);
    if (member_n != n || Where(member->attributes) != Where(head.attributes)) continue;
    // With specific capitals on either side the ids must match, not just the index place, because
    // the alias would take over the other term's words.
    if ((Caps(member->attributes) != kCapsAny || Caps(head.attributes) != kCapsAny) &&
        !SameWords(ids, n, member_words, member_n)) {
      continue;
    }
    uint32_t target = members[i];
    // Following an existing alias to its target keeps every alias one step away from the record
    // that holds the words.
    if ((member->id_word & kAliasRecord) != 0) {
      target = *static_cast<const uint32_t*>(terms_.Elements(members[i]));
    }
    *alias_row = target;
    break;
  }
  return 0;
}

// Walks the tree as far as the words are known, then attaches the term there or extends the tree.
// Entries in a row are sorted by key and unique. Returns 0, a positive duplicate code with the
// index unchanged, or a negative code.
int FltTermsBaseWR::AddToIndex(const uint32_t* ids, uint32_t n, const term_row_head& head,
                               uint32_t row, int64_t* alias_row, int* conflict) {
  *alias_row = -1;
  *conflict = 0;
  if (n == 0) {
    ZAQLogError(u"%hs: cannot add null term", kAddToIndex);
    return kEmptyDataset;
  }
  const uint32_t tag = LexTag(ids[0]);
  if (tag >= roots_.rows()) {
    ZAQLogError(u"%hs: root index is null", kAddToIndex);
    return kStructureError;
  }
  FltTermsArray* array = &roots_;
  uint32_t node = tag;
  uint32_t i = 0;
  uint32_t position = 0;
  index_entry* final_entry = nullptr;  // the found final entry the extension starts from
  for (; i < n; ++i) {
    const uint32_t key = LexKey(ids[i]);
    auto* entries = static_cast<index_entry*>(array->Elements(node));
    const uint32_t count = array->Count(node);
    index_entry* end = entries + count;
    // The search also yields the insertion point, so a missing key can go in at position without
    // breaking the sort order the next search needs.
    index_entry* at = std::lower_bound(
        entries, end, key, [](const index_entry& e, uint32_t k) { return e.key < k; });
    position = static_cast<uint32_t>(at - entries);
    if (at == end || at->key != key) break;
    const tidx_ref reference = at->reference;
    if (tidx_is_index_ref(reference)) {
      const uint32_t child = tidx_ref_value(reference);
      if (child >= m_index_.rows()) {
        ZAQLogError(u"%hs: index %u for term with LEXID %u is null", kAddToIndex, child, ids[i]);
        return kStructureError;
      }
      array = &m_index_;
      node = child;
      if (i + 1 == n) {
        // Longer terms continue from this word, so a term ending here is kept in the node's header
        // and not in the entry, whose reference already leads to the node.
        auto* own = static_cast<index_row_head*>(m_index_.Header(node));
        return Attach(&own->terms, ids, n, head, row, alias_row, conflict);
      }
      continue;
    }
    if (!tidx_is_final_ref(reference)) {
      ZAQLogError(u"%hs: bad reference type for term with LEXID %u", kAddToIndex, ids[i]);
      return kStructureError;
    }
    if (i + 1 == n) return Attach(&at->reference, ids, n, head, row, alias_row, conflict);
    // A stored term ends at this word but the new one goes on. At least one word follows, so the
    // loop below runs and uses this entry at once.
    final_entry = at;
    break;
  }
  // Extend: the words from i on are new, or word i ends at a final entry that now goes on.
  for (uint32_t j = i; j + 1 < n; ++j) {
    uint32_t child = 0;
    const index_row_head fresh{0, 0};
    if (const int r = m_index_.AddRow(&fresh, &child); r != 0) {
      ZAQLogError(u"%hs: error (%i) adding term to index", kAddToIndex, r);
      return r;
    }
    if (final_entry != nullptr) {
      // The old reference has to move into the child before the entry is overwritten. The entry
      // pointer survived AddRow because that call can move the row table but not existing blocks.
      static_cast<index_row_head*>(m_index_.Header(child))->terms = final_entry->reference;
      final_entry->reference = tidx_make_ref(kRefIndex, child);
      final_entry = nullptr;
    } else {
      const index_entry entry{LexKey(ids[j]), tidx_make_ref(kRefIndex, child)};
      if (const int r = array->Insert(node, position, &entry, 1); r != 0) {
        ZAQLogError(u"%hs: error (%i) inserting element to index", kAddToIndex, r);
        return r;
      }
    }
    array = &m_index_;
    node = child;
    // The child is new and empty, so its first entry goes to the front.
    position = 0;
  }
  // The last word has no node of its own: its entry refers straight to the term. If only this word
  // was missing, the loop did not run and position is still the one found by the search.
  const index_entry last{LexKey(ids[n - 1]), tidx_make_ref(kRefTerm, row)};
  if (const int r = array->Insert(node, position, &last, 1); r != 0) {
    ZAQLogError(u"%hs: error (%i) inserting element to index", kAddToIndex, r);
    return r;
  }
  return 0;
}

}  // namespace filtration::terms
