/*
 * Turns the term occurrences found in one document into category scores and a list of matched
 * terms. A walk begins by clearing the earlier results, adds a candidate per occurrence and ends
 * with the scoring. Scoring drops candidates whose zone, word form or letter case does not fit,
 * settles overlaps through the category tree, merges the survivors by term and weighs them per
 * category. The results stay until the next walk or reset. Term texts are made on request from the
 * reader, which must therefore still be open in its full form.
 */
#include "plugins/filtration/terms/terms_matcher.h"

#include <algorithm>
#include <cstring>

#include "foundation/core/log.h"

namespace filtration::terms {

namespace {

constexpr uint16_t kCapsNative = 1;
constexpr uint16_t kCapsFirst = 2;
constexpr uint16_t kCapsWord = 3;
constexpr uint16_t kCapsAll = 4;
constexpr uint16_t kCapsNo = 5;
// Values of the two id bits under kCaseMask once shifted down: 0x08000000 gives 2, upper case.
constexpr uint32_t kCaseNone = 0;
constexpr uint32_t kCaseLower = 1;
constexpr uint32_t kCaseUpper = 2;
constexpr uint32_t kCaseCapitalised = 3;
constexpr uint32_t kSwallowFlag = 0x10;
constexpr uint64_t kTextStart = 512;

struct Point {
  double x;
  double y;
};

// Linear between neighbouring points and constant outside them; needs at least one point and
// ascending x. For a length of 400 the kLength points 300 and 500 give 1.5 + 0.5 / 200 * 100 =
// 1.75.
double Interpolate(const Point* points, size_t n, double x) {
  if (x <= points[0].x) return points[0].y;
  for (size_t i = 0; i + 1 < n; ++i) {
    if (x < points[i + 1].x) {
      return points[i].y +
             (points[i + 1].y - points[i].y) / (points[i + 1].x - points[i].x) * (x - points[i].x);
    }
  }
  return points[n - 1].y;
}

// The length factor is a divisor, so the same matches weigh less in a longer document; the other
// two factors multiply.
constexpr Point kLength[] = {{100, 1.0}, {300, 1.5}, {500, 2.0}, {1000, 3.0}, {5000, 4.0}};
constexpr Point kOccurrences[] = {{1, 1.0}, {2, 1.2}, {3, 1.5}, {4, 1.8}, {5, 2.0},
                                  {6, 2.1}, {7, 2.2}, {8, 2.3}, {9, 2.4}, {10, 2.5}};
constexpr Point kWords[] = {{1, 0.7}, {2, 1.5}, {3, 2.0}, {4, 2.4},
                            {5, 2.7}, {6, 2.9}, {7, 3.0}};

bool IsSymbol(uint32_t id) { return LexTag(id) == kTagSymbols; }
uint32_t CaseOf(uint32_t id) { return (id & kCaseMask) >> 26; }

// Whether one document token passes a caps mode for the term word.
bool CasePasses(uint16_t mode, uint32_t term_word, uint32_t token) {
  const bool symbol = IsSymbol(token);
  const uint32_t d = CaseOf(token);
  switch (mode) {
    case kCapsNative: {
      if (IsSymbol(term_word)) return symbol || d == kCaseNone;
      switch (CaseOf(term_word)) {
        // All capitals also satisfy a lower-case or capitalised term word: a term word "word"
        // takes "word" and "WORD" but not "Word".
        case kCaseLower: return !symbol && (d == kCaseLower || d == kCaseUpper);
        case kCaseCapitalised: return !symbol && (d == kCaseCapitalised || d == kCaseUpper);
        case kCaseUpper: return !symbol && d == kCaseUpper;
        default: return symbol || d == kCaseNone;
      }
    }
    case kCapsWord: return symbol || d == kCaseCapitalised || d == kCaseNone;
    case kCapsAll: return symbol || d == kCaseUpper || d == kCaseNone;
    case kCapsNo: return symbol || d == kCaseLower || d == kCaseNone;
    // Takes in kCapsAny. kCapsFirst would also pass here unchecked, so Accepted replaces it with a
    // rule for each word beforehand.
    default: return true;
  }
}

}  // namespace

double TermsLengthFactor(double x) { return Interpolate(kLength, std::size(kLength), x); }
double TermsOccurrenceFactor(double x) {
  return Interpolate(kOccurrences, std::size(kOccurrences), x);
}
double TermsWordsFactor(double x) { return Interpolate(kWords, std::size(kWords), x); }

// The lists are built from allocator_, so the class must declare it before them: members are
// initialised in declaration order.
FltTermsMatcher::FltTermsMatcher(const ZAQAllocator* allocator)
    : allocator_(ZAQResolveAllocator(allocator)),
      candidates_(allocator_),
      entries_(allocator_),
      hits_(allocator_),
      chain_a_(allocator_),
      chain_b_(allocator_),
      active_(allocator_),
      order_(allocator_),
      groups_(allocator_) {}

void FltTermsMatcher::Reset() {
  candidates_.Release();
  entries_.Release();
  hits_.Release();
  chain_a_.Release();
  chain_b_.Release();
  active_.Release();
  order_.Release();
  groups_.Release();
  summary_ = cf_document_summary{};
  catalogue_ = nullptr;
  reader_ = nullptr;
  walked_ = false;
}

// Leaves the catalogue alone, since it is set before the walk. The working lists need no clearing
// here because the scoring clears them itself.
void FltTermsMatcher::BeginWalk(FltTermsBaseRO* reader) {
  candidates_.Clear();
  entries_.Clear();
  hits_.Clear();
  summary_ = cf_document_summary{};
  reader_ = reader;
  walked_ = true;
}

int FltTermsMatcher::AddCandidate(const term_view& term, uint64_t sequence, uint64_t raw,
                                  uint16_t zone) {
  // The sort keys name a candidate in 24 bits: a walk keeps at most that many.
  if (candidates_.count() == kMaxCandidates) return kNoMemory;
  // The end is exclusive and the start is left to Score: a three-word term whose last word is at
  // sequence 9 gets end 10 and later start 7.
  const Candidate c{term, 0, sequence + 1, raw, zone, false};
  return candidates_.Push(c) ? 0 : kNoMemory;
}

bool FltTermsMatcher::Accepted(const Candidate& c, const document_view& view) const {
  const cf_term_attributes& a = c.term.attributes;
  if ((c.zone & Where(a) & kWhereMask) == 0) return false;
  // A term without morphology counts only through a record marked as its single form.
  if (Morph(a) == kMorphNone && (c.term.id_word & kSingleForm) == 0) return false;
  const uint16_t mode = Caps(a);
  if (mode == kCapsAny) return true;
  // Compares backwards from the last word's token. Both indices are signed so that they can step
  // below 0 and end the loop.
  int64_t i = static_cast<int64_t>(c.term.word_count) - 1;
  int64_t j = static_cast<int64_t>(c.raw);
  for (; i >= 0 && j >= 0; --j) {
    const uint32_t token = view.FirstId(static_cast<uint64_t>(j));
    // Ignored tokens are no words of the term: stepping over them without moving i keeps words and
    // tokens paired, as with a comma between two words.
    if (token != 0xFFFFFFFFu && IsIgnoredToken(token, view.separators)) continue;
    const uint32_t word = c.term.word(static_cast<uint32_t>(i));
    uint16_t rule = mode;
    // Asks for a capitalised first word and lower case in the rest.
    if (mode == kCapsFirst) rule = i == 0 ? kCapsWord : kCapsNo;
    if (!CasePasses(rule, word, token)) return false;
    --i;
  }
  return true;
}

int FltTermsMatcher::Chain(uint16_t category, TermsList<uint16_t>* chain) {
  chain->Clear();
  // Category 0 is no category: it has no ancestors to share.
  uint16_t id = category;
  // A chain longer than the catalogue must repeat a category, so this bound ends a loop of parents
  // with an error instead of running on.
  const uint64_t limit = catalogue_->count + 1;
  while (id != 0) {
    const cf_category* c = cf_catalogue_find(catalogue_, id);
    if (c == nullptr || chain->count() == limit) {
      ZAQLogError(u"FltTermsMatcher::Score: internal error: category %u not in the catalogue",
                  static_cast<uint32_t>(id));
      return kStructureError;
    }
    if (!chain->Push(id)) return kNoMemory;
    id = c->parent_id;
  }
  // Root first, so that two chains share their common ancestors as a prefix.
  std::reverse(chain->begin(), chain->end());
  return 0;
}

int FltTermsMatcher::Swallows(uint16_t a, uint16_t b, bool* holds) {
  *holds = true;
  // Without a catalogue every covering candidate swallows the covered one.
  if (catalogue_ == nullptr) return 0;
  if (const int r = Chain(a, &chain_a_); r != 0) return r;
  if (const int r = Chain(b, &chain_b_); r != 0) return r;
  uint64_t common = 0;
  while (common < chain_a_.count() && common < chain_b_.count() &&
         chain_a_[common] == chain_b_[common]) {
    ++common;
  }
  if (common == 0) {
    *holds = false;
    return 0;
  }
  // The deepest shared category decides: for chains 1, 4, 9 and 1, 4, 7 it is 4. Two terms of one
  // category are ruled by that category's own flag.
  const cf_category* deepest = cf_catalogue_find(catalogue_, chain_a_[common - 1]);
  *holds = deepest != nullptr && (deepest->flags & kSwallowFlag) != 0;
  return 0;
}

int FltTermsMatcher::SameSpan(Candidate* a, Candidate* b) {
  if (a->term.term_id() == b->term.term_id()) {
    // Occurrences of one term never both stay, whatever the catalogue says. The earlier candidate
    // b goes if it is a secondary form, otherwise a goes.
    if ((b->term.id_word & kSecondaryForm) != 0) {
      b->removed = true;
    } else {
      a->removed = true;
    }
    return 0;
  }
  bool holds = false;
  if (const int r = Swallows(a->term.attributes.category_id, b->term.attributes.category_id,
                             &holds);
      r != 0 || !holds) {
    return r;
  }
  const cf_term_attributes& x = a->term.attributes;
  const cf_term_attributes& y = b->term.attributes;
  const bool x_all = Where(x) == kCfTermWhereEverywhere;
  const bool y_all = Where(y) == kCfTermWhereEverywhere;
  // From here the more specific term wins: first the one limited to certain zones, then the one
  // without morphology, then the one with the stricter caps mode. Equal caps modes leave both in
  // play.
  if (x_all != y_all) {
    (x_all ? a : b)->removed = true;
    return 0;
  }
  const bool x_none = Morph(x) == kMorphNone;
  const bool y_none = Morph(y) == kMorphNone;
  if (x_none != y_none) {
    (x_none ? b : a)->removed = true;
    return 0;
  }
  if (Caps(x) == Caps(y)) return 0;
  if (Caps(x) == kCapsAny) {
    a->removed = true;
  } else if (Caps(y) == kCapsAny) {
    b->removed = true;
  } else if (Caps(x) == kCapsNative) {
    a->removed = true;
  } else {
    b->removed = true;
  }
  return 0;
}

int FltTermsMatcher::Score(const document_view& view) {
  TermsBusy busy(&busy_);
  summary_.walked_positions = view.sequence;
  summary_.primary_lcid = view.primary_lcid;
  summary_.secondary_lcid = view.secondary_lcid;

  // The sorts order packed keys whose low 24 bits name the candidate, not the records.
  order_.Clear();
  for (uint64_t i = 0; i < candidates_.count(); ++i) {
    Candidate& c = candidates_[i];
    // The test keeps the unsigned subtraction from wrapping when the end is smaller than the word
    // count.
    c.start = c.end > c.term.word_count ? c.end - c.term.word_count : 0;
    c.removed = !Accepted(c, view);
    if (c.removed) continue;
    // By start, then end (the span is at most 255), then term id, then arrival.
    const SpanKey key{c.start, (c.end - c.start) << 48 | uint64_t{c.term.term_id()} << 24 | i};
    // Start 7, end 10, term id 5 and index 2 give a rest of 3 << 48 | 5 << 24 | 2. The index makes
    // each key unique, so the unstable sort still has one outcome.
    if (!order_.Push(key)) return kNoMemory;
  }
  std::sort(order_.begin(), order_.end(), [](const SpanKey& x, const SpanKey& y) {
    return x.start != y.start ? x.start < y.start : x.rest < y.rest;
  });

  // Overlaps. Of the earlier candidates a candidate can only meet those that reach past its
  // start: the others neither cover it nor lie inside it. The ones still in play are kept in
  // order, so the comparisons run as over the whole window of overlapping occurrences.
  active_.Clear();
  for (const SpanKey& key : order_) {
    const uint64_t ci = key.rest & kIndexMask;
    Candidate& c = candidates_[ci];
    uint64_t kept = 0;
    for (uint64_t k = 0; k < active_.count(); ++k) {
      const Candidate& d = candidates_[active_[k]];
      // Ends are exclusive, so spans 3 to 5 and 5 to 7 do not meet. Starts ascend, so a candidate
      // dropped here cannot meet a later one either.
      if (!d.removed && d.end > c.start) active_[kept++] = active_[k];
    }
    active_.Truncate(kept);
    for (uint64_t k = 0; k < active_.count(); ++k) {
      Candidate& d = candidates_[active_[k]];
      if (d.removed) continue;
      int r = 0;
      bool holds = false;
      if (c.start == d.start && c.end == d.end) {
        r = SameSpan(&c, &d);
      } else if (c.start <= d.start && c.end >= d.end) {
        // With starts ascending, this means equal starts and a longer c. Spans that overlap only
        // in part, such as 3 to 6 and 5 to 8, reach no branch and both stay.
        r = Swallows(c.term.attributes.category_id, d.term.attributes.category_id, &holds);
        if (r == 0 && holds) d.removed = true;
      } else if (d.start <= c.start && d.end >= c.end) {
        r = Swallows(c.term.attributes.category_id, d.term.attributes.category_id, &holds);
        if (r == 0 && holds) c.removed = true;
      }
      if (r != 0) return r;
    }
    if (!c.removed && !active_.Push(ci)) return kNoMemory;
  }

  // By category, then term id: one entry per surviving term.
  groups_.Clear();
  for (uint64_t i = 0; i < candidates_.count(); ++i) {
    const Candidate& c = candidates_[i];
    if (c.removed) continue;
    const uint64_t key =
        uint64_t{c.term.attributes.category_id} << 48 | uint64_t{c.term.term_id()} << 24 | i;
    if (!groups_.Push(key)) return kNoMemory;
  }
  std::sort(groups_.begin(), groups_.end());
  // A shifted key has at most 40 bits, so this value equals none and the first key always opens an
  // entry.
  uint64_t previous = ~uint64_t{0};
  for (const uint64_t key : groups_) {
    const Candidate& c = candidates_[key & kIndexMask];
    if ((key >> 24) != previous) {
      // The index in the key's low bits makes the earliest added surviving occurrence supply the
      // position and word count.
      if (!entries_.Push(Entry{c.term, 1, 0.0, c.raw, c.end - c.start})) return kNoMemory;
      previous = key >> 24;
    } else {
      ++entries_[entries_.count() - 1].occurrences;
    }
  }

  const double h = TermsLengthFactor(static_cast<double>(summary_.walked_positions));
  terms_category_hit* hit = nullptr;
  for (Entry& e : entries_) {
    const cf_term_attributes& a = e.term.attributes;
    // Entries come sorted by category, so a change of id opens the next hit. Category 0 sorts
    // first and opens none; its entries keep weight 0.
    if (hit == nullptr ? a.category_id != 0 : a.category_id != hit->category_id) {
      if (!hits_.Push(terms_category_hit{0, 0.0, 0.0, a.category_id})) return kNoMemory;
      hit = &hits_[hits_.count() - 1];
    }
    if (hit == nullptr) continue;
    // Two occurrences of a three-word term of weight 10 give 1.2 * 2.0 * 10 = 24; in a document of
    // 1000 positions h is 3, leaving 8.
    const double w = TermsOccurrenceFactor(static_cast<double>(e.occurrences)) *
                     TermsWordsFactor(static_cast<double>(e.word_count)) * a.weight;
    if (Supplementary(a)) {
      hit->supplementary += w;
    } else {
      hit->score += w;
    }
    e.weight = w / h;
    // Counts distinct strict terms, not their occurrences.
    if (Strict(a)) ++hit->strict_count;
  }
  for (terms_category_hit& x : hits_) {
    x.score /= h;
    x.supplementary /= h;
  }
  return 0;
}

uint64_t FltTermsMatcher::GetCategoryHits(terms_category_hit* buffer, uint64_t capacity) const {
  const uint64_t n = std::min(capacity, hits_.count());
  if (buffer != nullptr && n != 0) std::memcpy(buffer, hits_.begin(), n * sizeof *buffer);
  return hits_.count();
}

int64_t FltTermsMatcher::GetMatchedTerms(cf_document_summary* summary, cf_matched_term* records,
                                         uint64_t capacity) {
  if (!walked_ || reader_ == nullptr || reader_->status() != FltTermsBaseRO::kOpenFull) {
    return kWrongMode;
  }
  TermsBusy busy(&busy_);
  if (summary != nullptr) *summary = summary_;
  const uint64_t n = records == nullptr ? 0 : std::min(capacity, entries_.count());
  for (uint64_t i = 0; i < n; ++i) {
    cf_matched_term& record = records[i];
    const Entry& e = entries_[i];
    // Frees what an earlier call left, so the caller must pass records that are zeroed or already
    // filled by this method.
    if (record.text != nullptr) {
      ZAQFree(record.allocator != nullptr ? record.allocator : allocator_, record.text);
      record.text = nullptr;
    }
    record.attributes = e.term.attributes;
    record.occurrences = e.occurrences;
    record.weight = e.weight;
    record.last_position = e.raw;
    record.word_count = e.word_count;
    record.allocator = allocator_;
    char* text = static_cast<char*>(ZAQMalloc(allocator_, kTextStart));
    if (text == nullptr) return kNoMemory;
    uint64_t size = kTextStart;
    // The text goes into the record only once complete. On failure the records already filled keep
    // theirs for the caller to free.
    if (const int r = reader_->TermText(e.term, &text, &size); r != 0) {
      ZAQFree(allocator_, text);
      return r;
    }
    record.text = text;
  }
  return static_cast<int64_t>(entries_.count());
}

int64_t FltTermsMatcher::GetMatchedTerms(cf_document_summary* summary, cf_matched_term* records,
                                         uint64_t capacity, SharedTexts* texts) {
  if (!walked_ || reader_ == nullptr || reader_->status() != FltTermsBaseRO::kOpenFull) {
    return kWrongMode;
  }
  TermsBusy busy(&busy_);
  if (summary != nullptr) *summary = summary_;
  const uint64_t n = records == nullptr ? 0 : std::min(capacity, entries_.count());
  // Filling restarts at the front of the shared storage, so texts handed out by an earlier call
  // with it are overwritten.
  uint64_t used = 0;
  for (uint64_t i = 0; i < n; ++i) {
    cf_matched_term& record = records[i];
    const Entry& e = entries_[i];
    record.attributes = e.term.attributes;
    record.occurrences = e.occurrences;
    record.weight = e.weight;
    record.last_position = e.raw;
    record.word_count = e.word_count;
    // The null allocator goes with a text that is part of the shared storage and must not be freed
    // by itself.
    record.allocator = nullptr;
    record.text = nullptr;
    if (const int r = reader_->TermText(e.term, &texts->scratch, &texts->scratch_size); r != 0) {
      return r;
    }
    const uint64_t length = std::strlen(texts->scratch) + 1;
    if (used + length > texts->size) {
      // At least doubles, to keep reallocations few: size 512 with 500 used and 30 more needed
      // grows to 1024.
      const uint64_t size = std::max({used + length, 2 * texts->size, kTextStart});
      auto* grown = static_cast<char*>(ZAQRealloc(allocator_, texts->texts, size));
      if (grown == nullptr) return kNoMemory;
      texts->texts = grown;
      texts->size = size;
    }
    std::memcpy(texts->texts + used, texts->scratch, length);
    used += length;
  }
  // The storage may have moved while it grew: the texts are pointed at once all are in.
  const char* at = texts->texts;
  // The texts lie end to end in record order, so stepping past each terminator finds the next one.
  for (uint64_t i = 0; i < n; ++i) {
    records[i].text = const_cast<char*>(at);
    at += std::strlen(at) + 1;
  }
  return static_cast<int64_t>(entries_.count());
}

// The text pointers of records filled from this storage are invalid afterwards.
void FltTermsMatcher::ReleaseTexts(SharedTexts* texts) const {
  ZAQFree(allocator_, texts->texts);
  ZAQFree(allocator_, texts->scratch);
  *texts = SharedTexts{};
}

}  // namespace filtration::terms
