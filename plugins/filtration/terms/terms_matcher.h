// The terms matcher: turns the term occurrences a document walk reports into category scores
// and matched terms. Occurrences are filtered by zone, morphology and letter case; overlapping
// ones are resolved (a longer term swallows those inside it where the catalogue allows it, and
// of two terms on the same words the more specific wins); what remains is counted per term,
// weighted by occurrences, length and the term's weight, and normalised by document length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "foundation/core/memory.h"
#include "plugins/filtration/catalogue/catalogue.h"
#include "plugins/filtration/terms/terms_reader.h"
#include "zaq/allocator.h"
#include "zaq/filtration.h"

namespace filtration::terms {

// A growing array of plain records over an allocator; it keeps its storage when emptied.
template <typename T>
class TermsList {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  explicit TermsList(const ZAQAllocator* allocator) : allocator_(allocator) {}
  TermsList(const TermsList&) = delete;
  TermsList& operator=(const TermsList&) = delete;
  ~TermsList() { ZAQFree(allocator_, data_); }

  bool Push(const T& value) {
    if (count_ == capacity_) {
      const uint64_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
      auto* grown = static_cast<T*>(ZAQRealloc(allocator_, data_, sizeof(T) * capacity));
      if (grown == nullptr) return false;
      data_ = grown;
      capacity_ = capacity;
    }
    data_[count_++] = value;
    return true;
  }
  void Clear() { count_ = 0; }
  void Release() {
    ZAQFree(allocator_, data_);
    data_ = nullptr;
    count_ = capacity_ = 0;
  }
  T* begin() { return data_; }
  T* end() { return data_ + count_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + count_; }
  T& operator[](uint64_t i) { return data_[i]; }
  const T& operator[](uint64_t i) const { return data_[i]; }
  uint64_t count() const { return count_; }
  void Truncate(uint64_t count) { count_ = count < count_ ? count : count_; }

 private:
  const ZAQAllocator* allocator_;
  T* data_ = nullptr;
  uint64_t count_ = 0;
  uint64_t capacity_ = 0;
};

// One category's result of a walk, as the content filter reads it.
struct terms_category_hit {
  int32_t strict_count;
  double score;
  double supplementary;
  uint16_t category_id;
};
static_assert(sizeof(terms_category_hit) == 32 && offsetof(terms_category_hit, score) == 8 &&
              offsetof(terms_category_hit, supplementary) == 16 &&
              offsetof(terms_category_hit, category_id) == 24);

// The piecewise-linear tables of the weighting.
double TermsLengthFactor(double walked_positions);
double TermsOccurrenceFactor(double occurrences);
double TermsWordsFactor(double words);

class FltTermsMatcher {
 public:
  explicit FltTermsMatcher(const ZAQAllocator* allocator);
  FltTermsMatcher(const FltTermsMatcher&) = delete;
  FltTermsMatcher& operator=(const FltTermsMatcher&) = delete;

  // Forgets the last walk and gives the lists' storage back.
  void Reset();
  // Empties the lists for a walk by this reader.
  void BeginWalk(FltTermsBaseRO* reader);
  // One occurrence ending at a walked position: 0 or -12.
  int AddCandidate(const term_view& term, uint64_t sequence, uint64_t raw, uint16_t zone);
  // 0, -12 or -14.
  int Score(const document_view& view);

  // The number of hits; the first min(number, capacity) are copied.
  uint64_t GetCategoryHits(terms_category_hit* buffer, uint64_t capacity) const;
  // The number of matched terms, -100 (no walk, or its reader closed or compact), -12 or a
  // text error; fills the summary when given and the first min(number, capacity) records.
  int64_t GetMatchedTerms(cf_document_summary* summary, cf_matched_term* records,
                          uint64_t capacity);

  // Storage a caller keeps for the texts of its matched terms from walk to walk: the texts lie
  // end to end in texts, and scratch takes one at a time. Both only grow; zeroed means empty.
  struct SharedTexts {
    char* texts;
    uint64_t size;
    char* scratch;
    uint64_t scratch_size;
  };
  // As above, but the records' texts point into the caller's storage and own nothing (their
  // allocator is null); the earlier texts of the records are not freed.
  int64_t GetMatchedTerms(cf_document_summary* summary, cf_matched_term* records,
                          uint64_t capacity, SharedTexts* texts);
  void ReleaseTexts(SharedTexts* texts) const;

  void set_catalogue(const cf_catalogue* catalogue) { catalogue_ = catalogue; }
  uint64_t candidate_count() const { return candidates_.count(); }
  uint64_t matched_count() const { return entries_.count(); }
  const cf_document_summary& summary() const { return summary_; }

 private:
  struct Candidate {
    term_view term;
    uint64_t start;
    uint64_t end;
    uint64_t raw;
    uint16_t zone;
    bool removed;
  };
  struct SpanKey {
    uint64_t start;
    uint64_t rest;  // span, term id, candidate
  };
  static constexpr uint64_t kMaxCandidates = uint64_t{1} << 24;
  static constexpr uint64_t kIndexMask = kMaxCandidates - 1;
  struct Entry {
    term_view term;
    uint64_t occurrences;
    double weight;
    uint64_t raw;
    uint64_t word_count;
  };

  bool Accepted(const Candidate& c, const document_view& view) const;
  // Whether a longer term of one category may swallow a term of the other: 0, -12 or -14.
  int Swallows(uint16_t a, uint16_t b, bool* holds);
  int Chain(uint16_t category, TermsList<uint16_t>* chain);
  // The same-span rule for the later candidate a and the earlier b.
  int SameSpan(Candidate* a, Candidate* b);

  const ZAQAllocator* allocator_;
  TermsList<Candidate> candidates_;
  TermsList<Entry> entries_;
  TermsList<terms_category_hit> hits_;
  TermsList<uint16_t> chain_a_;
  TermsList<uint16_t> chain_b_;
  TermsList<uint64_t> active_;  // earlier candidates that may overlap the current one
  TermsList<SpanKey> order_;
  TermsList<uint64_t> groups_;
  cf_document_summary summary_{};
  const cf_catalogue* catalogue_ = nullptr;
  FltTermsBaseRO* reader_ = nullptr;
  bool walked_ = false;
  int busy_ = 0;
};

}  // namespace filtration::terms
