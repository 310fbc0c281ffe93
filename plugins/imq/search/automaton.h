// The automaton of the type-13 signatures: every stored signature is a path of terms {point,
// lexem id, edge to the next term, turn angle} from the root; a query follows the stored paths
// whose lexem ids agree and whose edges and turns agree within a tolerance in percent. A
// serialised automaton is stored data: it is read without recursion and every count and
// offset is checked against the bytes it came in.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "foundation/core/memory.h"
#include "plugins/imq/search/serializable.h"
#include "zaq/imq.h"

namespace imq {

struct shape_t : ISerialize {
  shape_t() = default;
  shape_t(int32_t x_, int32_t y_, int32_t lexem) : x(x_), y(y_), lexem_id(lexem) {}
  shape_t(const shape_t&) = default;
  shape_t& operator=(const shape_t&) = default;
  int64_t Serialize(void* buffer) override;
  int64_t Deserialize(const void* buffer) override;
  int64_t SerializedSize() override { return 12; }
  bool IsValid() override { return x != 0 && y != 0 && lexem_id != 0; }
  bool SameClass(const shape_t& other) const { return lexem_id == other.lexem_id; }

  int32_t x = 0;
  int32_t y = 0;
  int32_t lexem_id = 0;
};

struct distance_t : ISerialize {
  distance_t() = default;
  distance_t(double l, int32_t a) : length(l), angle(a) {}
  distance_t(const distance_t&) = default;
  distance_t& operator=(const distance_t&) = default;
  int64_t Serialize(void* buffer) override;
  int64_t Deserialize(const void* buffer) override;
  int64_t SerializedSize() override { return 12; }
  bool IsValid() override { return length != -1.0 && angle != -1; }

  double length = -1.0;
  int32_t angle = -1;
};

struct term_part_t : ISerialize {
  term_part_t() = default;
  term_part_t(const shape_t& s, const distance_t& d) : shape(s), distance(d) {}
  term_part_t(const term_part_t&) = default;
  term_part_t& operator=(const term_part_t&) = default;
  int64_t Serialize(void* buffer) override;
  int64_t Deserialize(const void* buffer) override;
  int64_t SerializedSize() override { return 24; }
  bool IsValid() override { return shape.IsValid() || distance.IsValid(); }
  bool SameClass(const term_part_t& other) const { return shape.SameClass(other.shape); }

  shape_t shape;
  distance_t distance;
};

using TermList = std::vector<term_part_t, StdAllocator<term_part_t>>;

// The term order of queries and compiled signatures: descending lexem id, then x, then y.
bool TermBefore(const term_part_t& a, const term_part_t& b);
void SortTerms(TermList* terms);

// {length = |n - c|, angle = turn at c in whole degrees}; false when c coincides with p or n.
bool ShapeMetric(const shape_t& p, const shape_t& c, const shape_t& n, distance_t* out);
// Every term's distance over the list taken as a closed ring.
void ComputeRingDistances(TermList* terms);

class AbstractState : public ISerialize {
 public:
  using Children = std::vector<AbstractState*, StdAllocator<AbstractState*>>;
  using Ids = std::map<uint32_t, bool, std::less<uint32_t>, StdAllocator<std::pair<const uint32_t, bool>>>;
  static constexpr uint64_t kFixedSize = 40;

  explicit AbstractState(const ZAQAllocator* allocator);
  ~AbstractState() override;
  AbstractState(const AbstractState&) = delete;
  AbstractState& operator=(const AbstractState&) = delete;

  int64_t Serialize(void* buffer) override;
  // A record without its size cannot be checked: use Read.
  int64_t Deserialize(const void*) override { return -1; }
  int64_t SerializedSize() override;
  bool IsValid() override { return term.IsValid() || !ids.empty(); }
  // Destroys the children (without recursion) and empties ids.
  virtual void Clear();
  virtual bool SameClass(const term_part_t& query) const { return term.SameClass(query); }

  // Rebuilds the tree from the record at data; the record's size, or 0 for a damaged one (the
  // state is then empty). No memory throws ZAQErrorException(3).
  uint64_t Read(const uint8_t* data, uint64_t size);
  // A new child with a copy of the term, appended; throws ZAQErrorException(3).
  AbstractState* AddChild(const term_part_t& child_term);
  uint64_t StateCount() const;

  Children children;
  term_part_t term;
  Ids ids;

 private:
  uint64_t HeaderSize() const { return kFixedSize + 5 * ids.size() + 8 * children.size(); }

  const ZAQAllocator* allocator_;
  AbstractState* parent_ = nullptr;
  uint64_t size_ = 0;  // while serialising
};

using Positions = std::vector<int32_t, StdAllocator<int32_t>>;

struct MatchPath {
  uint32_t id = 0;
  const AbstractState* state = nullptr;
  term_part_t prev;
  term_part_t prev_prev;
  Positions positions;
  bool removed = false;
};

struct Completions {
  uint64_t count = 0;
  // One list per completion, as long as the search's bound allows keeping them.
  std::vector<Positions, StdAllocator<Positions>> lists;
};

struct MatchResult {
  explicit MatchResult(const ZAQAllocator* allocator)
      : paths(StdAllocator<MatchPath>(allocator)),
        hits(std::less<uint32_t>(), StdAllocator<std::pair<const uint32_t, Completions>>(allocator)) {}
  std::vector<MatchPath, StdAllocator<MatchPath>> paths;
  int32_t index = 0;
  std::map<uint32_t, Completions, std::less<uint32_t>, StdAllocator<std::pair<const uint32_t, Completions>>> hits;
  // Paths not removed, and whether the bound was reached (warned once).
  uint64_t active = 0;
  uint64_t kept_lists = 0;
  bool bounded = false;
  // Path advances made; at the machine's bound the search ends with the hits it has.
  uint64_t advances = 0;
  bool exhausted = false;
  // Query terms past the machine's bound were left unread.
  bool terms_cut = false;
  // Some bound left part of the query unsearched.
  bool cut() const { return bounded || exhausted || terms_cut; }
};

class DeterminedFiniteMachine : public Serializable<SimpleSerializableClass> {
 public:
  // A search follows at most this many paths at a time; ordinary queries stay far below.
  static constexpr uint64_t kMaxActivePaths = 10000;
  // A search reads at most this many query terms and advances paths at most this many times
  // in all: a query of many like outlines against many like sequences otherwise costs
  // terms x paths. The completions found until then are the result.
  static constexpr uint64_t kMaxQueryTerms = 8192;
  static constexpr uint64_t kMaxAdvances = uint64_t{1} << 21;

  DeterminedFiniteMachine(const ZAQAllocator* allocator, uint32_t section_id = kImqSection13);
  ~DeterminedFiniteMachine() override = default;

  int64_t Serialize(void* buffer) override { return root_.Serialize(buffer); }
  int64_t Deserialize(const void*) override { return -1; }
  int64_t SerializedSize() override { return root_.SerializedSize(); }
  bool IsValid() override { return root_.IsValid(); }
  int LoadFromSection(fstorage_section* section) override;

  virtual int32_t AddSequence(const TermList& terms);
  // The query sorted; the total number of completions.
  virtual uint64_t Match(const TermList& query, MatchResult* result);
  virtual uint64_t MatchCount(const TermList& query);
  virtual void Step(const term_part_t& term, MatchResult* result);
  virtual void Advance(const term_part_t& term, MatchResult* result, size_t path);
  // Update records {i32 count; count shapes of 12 bytes}, each sequence added as given: 0; -1
  // without a buffer or when a count runs past the end (nothing of the buffer is added then).
  int AddSequencesFromBuffer(const uint8_t* buffer, uint64_t size);

  // Reads the automaton from a serialised root state: its size, or 0 when damaged (the
  // automaton is then empty). No memory throws ZAQErrorException(3).
  uint64_t Open(const void* buffer, uint64_t size);
  bool loaded() const { return loaded_; }
  void Reset();
  const AbstractState& root() const { return root_; }
  int32_t counter() const { return counter_; }

  // Every stored sequence by id (ids without a completing state are empty sequences), the
  // shapes in stored order.
  struct Stored {
    uint32_t id;
    std::vector<shape_t> shapes;
  };
  std::vector<Stored> Sequences() const;

 protected:
  // Adds a path or a copy unless the search holds its bound of paths.
  bool AddPath(MatchResult* result, MatchPath&& path) const;

  AbstractState root_;
  int32_t counter_ = 0;
  bool loaded_ = false;
};

class IMQ13FiniteMachine : public DeterminedFiniteMachine {
 public:
  IMQ13FiniteMachine(const ZAQAllocator* allocator, uint32_t section_id = kImqSection13);

  int32_t AddSequence(const TermList& terms) override;
  void Advance(const term_part_t& term, MatchResult* result, size_t path) override;

  int32_t TolerancePercent = 5;
};

// The update records of every sequence of the machine, in id order.
void WriteSequenceRecords(const DeterminedFiniteMachine& machine, std::vector<uint8_t>* out);

}  // namespace imq
