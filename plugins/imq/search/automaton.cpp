/*
 * Keeps sequences of shapes in a prefix tree and counts how often they occur in a list of query
 * terms, in order but with gaps allowed. Each state holds one term and a map from sequence id to a
 * flag that is true where that sequence ends, so a walk for one id follows the children that carry
 * it. Open loads a serialized tree, while AddSequencesFromBuffer takes flat shape records and
 * derives distances and angles before inserting. Match feeds terms to Step, which advances the
 * live paths of a MatchResult, collects finished ones and starts new ones. The IMQ13 machine has
 * its own insertion and advance, which also compare lengths and turn angles.
 */
#include "plugins/imq/search/automaton.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/storage/fstorage.h"
#include "foundation/codec/byte_order.h"

namespace imq {
namespace {

constexpr double kEpsilon = 1e-10;
constexpr double kPi = 3.14159265358979323846;

}  // namespace

int64_t shape_t::Serialize(void* buffer) {
  auto* p = static_cast<uint8_t*>(buffer);
  zaq::WriteLE32(p, static_cast<uint32_t>(x));
  zaq::WriteLE32(p + 4, static_cast<uint32_t>(y));
  zaq::WriteLE32(p + 8, static_cast<uint32_t>(lexem_id));
  return 12;
}

int64_t shape_t::Deserialize(const void* buffer) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  x = static_cast<int32_t>(zaq::ReadLE32(p));
  y = static_cast<int32_t>(zaq::ReadLE32(p + 4));
  lexem_id = static_cast<int32_t>(zaq::ReadLE32(p + 8));
  return 12;
}

// The double travels as its 64-bit pattern in little-endian order, so a round trip restores the
// length bit for bit.
int64_t distance_t::Serialize(void* buffer) {
  auto* p = static_cast<uint8_t*>(buffer);
  uint64_t bits = 0;
  std::memcpy(&bits, &length, 8);
  zaq::WriteLE64(p, bits);
  zaq::WriteLE32(p + 8, static_cast<uint32_t>(angle));
  return 12;
}

int64_t distance_t::Deserialize(const void* buffer) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  const uint64_t bits = zaq::ReadLE64(p);
  std::memcpy(&length, &bits, 8);
  angle = static_cast<int32_t>(zaq::ReadLE32(p + 8));
  return 12;
}

int64_t term_part_t::Serialize(void* buffer) {
  auto* p = static_cast<uint8_t*>(buffer);
  shape.Serialize(p);
  distance.Serialize(p + 12);
  return 24;
}

int64_t term_part_t::Deserialize(const void* buffer) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  shape.Deserialize(p);
  distance.Deserialize(p + 12);
  return 24;
}

// Orders by lexem_id, then x, then y, all descending. Equal terms compare false both ways, as a
// strict ordering for std::stable_sort requires.
bool TermBefore(const term_part_t& a, const term_part_t& b) {
  if (a.shape.lexem_id != b.shape.lexem_id) return a.shape.lexem_id > b.shape.lexem_id;
  if (a.shape.x != b.shape.x) return a.shape.x > b.shape.x;
  return a.shape.y > b.shape.y;
}

void SortTerms(TermList* terms) { std::stable_sort(terms->begin(), terms->end(), TermBefore); }

// Measures the step from c to n and the turn at c between the directions p to c and c to n, in
// whole degrees rounded down. For p (0,0), c (3,0), n (3,4) the length is 4, the cosine 0 and the
// angle 90. If either step has no length there is no angle: the result is false and the angle 0,
// but the length is still filled in.
bool ShapeMetric(const shape_t& p, const shape_t& c, const shape_t& n, distance_t* out) {
  // Exact products of the integer differences (the 32-bit products of small coordinates).
  const double ax = static_cast<double>(int64_t{n.x} - c.x), ay = static_cast<double>(int64_t{n.y} - c.y);
  const double bx = static_cast<double>(int64_t{c.x} - p.x), by = static_cast<double>(int64_t{c.y} - p.y);
  const double a = std::sqrt(ax * ax + ay * ay);
  const double b = std::sqrt(bx * bx + by * by);
  out->length = a;
  if (a < kEpsilon || b < kEpsilon) {
    out->angle = 0;
    return false;
  }
  double cosine = (ax * bx + ay * by) / (a * b);
  // Rounding can push the quotient just past 1 or -1, where acos gives NaN and the conversion to
  // an integer is undefined.
  if (cosine > 0.9999999999) cosine = 1.0;
  if (cosine < -0.9999999999) cosine = -1.0;
  out->angle = static_cast<int32_t>(std::acos(cosine) * 180.0 / kPi);
  return true;
}

// Treats the list as closed: the first term's predecessor is the last term and the last term's
// successor is the first. With three terms, j = 0 uses terms 2 and 1. A single term is its own
// neighbour and gets length 0 and angle 0.
void ComputeRingDistances(TermList* terms) {
  const size_t k = terms->size();
  for (size_t j = 0; j < k; ++j) {
    const shape_t& p = (*terms)[(j + k - 1) % k].shape;
    const shape_t& n = (*terms)[(j + 1) % k].shape;
    distance_t d;
    ShapeMetric(p, (*terms)[j].shape, n, &d);
    (*terms)[j].distance = d;
  }
}

AbstractState::AbstractState(const ZAQAllocator* allocator)
    : children(StdAllocator<AbstractState*>(allocator)),
      ids(std::less<uint32_t>(), StdAllocator<std::pair<const uint32_t, bool>>(allocator)),
      allocator_(ZAQResolveAllocator(allocator)) {}

AbstractState::~AbstractState() { AbstractState::Clear(); }

// Frees all descendants and empties ids, but leaves this state's own term alone, so callers that
// need a blank root reset the term themselves.
void AbstractState::Clear() {
  // Leaves first, walking back up through the parent links: a deep chain needs no stack.
  AbstractState* current = this;
  while (true) {
    if (!current->children.empty()) {
      current = current->children.back();
      continue;
    }
    if (current == this) break;
    AbstractState* parent = current->parent_;
    parent->children.pop_back();
    // The state has no children left here, so the Clear in its destructor ends at once and does
    // not recurse.
    current->~AbstractState();
    ZAQFree(allocator_, current);
    current = parent;
  }
  ids.clear();
}

// The new state belongs to this one and uses the same allocator, which Clear relies on when it
// frees descendants. If the child cannot be linked, it is destroyed before the error is thrown, so
// nothing leaks.
AbstractState* AbstractState::AddChild(const term_part_t& child_term) {
  void* block = ZAQMalloc(allocator_, sizeof(AbstractState));
  if (block == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  auto* child = new (block) AbstractState(allocator_);
  child->term = child_term;
  child->parent_ = this;
  try {
    children.push_back(child);
  } catch (const std::bad_alloc&) {
    child->~AbstractState();
    ZAQFree(allocator_, block);
    throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  }
  return child;
}

uint64_t AbstractState::StateCount() const {
  uint64_t count = 0;
  std::vector<const AbstractState*> stack{this};
  while (!stack.empty()) {
    const AbstractState* s = stack.back();
    stack.pop_back();
    ++count;
    stack.insert(stack.end(), s->children.begin(), s->children.end());
  }
  return count;
}

// Leaves the subtree size in size_ of every state it visits. Serialize reads those values to place
// the children, so this has to run after the last change to the tree.
int64_t AbstractState::SerializedSize() {
  // Post-order without recursion: a state's size once its children's are known.
  std::vector<std::pair<AbstractState*, size_t>> stack{{this, 0}};
  while (!stack.empty()) {
    auto& [state, next] = stack.back();
    if (next < state->children.size()) {
      // The index is advanced before emplace_back, which may move the stack's storage and leave
      // state and next dangling. The loop then fetches them afresh.
      AbstractState* child = state->children[next++];
      stack.emplace_back(child, 0);
      continue;
    }
    uint64_t size = state->HeaderSize();
    for (const AbstractState* child : state->children) size += child->size_;
    state->size_ = size;
    stack.pop_back();
  }
  return static_cast<int64_t>(size_);
}

// Writes a record as term (24 bytes), id count (8), ids with end flags (5 each), child count (8)
// and child offsets (8 each), followed by the children's subtrees. One id and two children make 24
// + 8 + 5 + 8 + 16 = 61 bytes before the first child. The buffer must hold SerializedSize() bytes,
// as no capacity is passed in.
int64_t AbstractState::Serialize(void* buffer) {
  if (buffer == nullptr) return 0;
  const int64_t total = SerializedSize();
  auto* out = static_cast<uint8_t*>(buffer);
  std::vector<std::pair<AbstractState*, uint64_t>> stack{{this, 0}};
  while (!stack.empty()) {
    auto [state, at] = stack.back();
    stack.pop_back();
    uint8_t* p = out + at;
    state->term.Serialize(p);
    zaq::WriteLE64(p + 24, state->ids.size());
    uint64_t used = 32;
    for (const auto& [id, ends] : state->ids) {
      zaq::WriteLE32(p + used, id);
      p[used + 4] = ends ? 1 : 0;
      used += 5;
    }
    zaq::WriteLE64(p + used, state->children.size());
    used += 8;
    uint64_t child_at = state->HeaderSize();
    for (AbstractState* child : state->children) {
      zaq::WriteLE64(p + used, child_at);
      used += 8;
      // The offset stored in the record counts from the parent's start, while the stack keeps the
      // position from the start of the buffer.
      stack.emplace_back(child, at + child_at);
      child_at += child->size_;
    }
  }
  return total;
}

// Replaces the tree with the one in data and returns the end of the furthest record header, or 0
// for malformed input. A success is never 0, because the root header alone counts. On failure ids
// and children are emptied.
uint64_t AbstractState::Read(const uint8_t* data, uint64_t size) {
  Clear();
  term = term_part_t();
  if (data == nullptr || size < kFixedSize) return 0;
  // Every record takes at least kFixedSize bytes and records do not overlap: more states than
  // that means children shared between parents.
  const uint64_t budget = size / kFixedSize;
  // The root counts as the first state against the budget.
  uint64_t made = 1;
  uint64_t extent = 0;
  try {
    std::vector<std::pair<AbstractState*, uint64_t>> stack{{this, 0}};
    while (!stack.empty()) {
      auto [state, start] = stack.back();
      stack.pop_back();
      if (start > size || size - start < kFixedSize) {
        Clear();
        return 0;
      }
      const uint8_t* p = data + start;
      const uint64_t room = size - start - kFixedSize;
      state->term.Deserialize(p);
      const uint64_t n = zaq::ReadLE64(p + 24);
      // Dividing the room, not multiplying n, keeps a huge count from overflowing the check.
      if (n > room / 5) {
        Clear();
        return 0;
      }
      uint64_t used = 32;
      for (uint64_t i = 0; i < n; ++i, used += 5) state->ids[zaq::ReadLE32(p + used)] = p[used + 4] != 0;
      const uint64_t m = zaq::ReadLE64(p + used);
      used += 8;
      // The children's offsets must fit in the bytes left after the ids, and the total must stay
      // within the budget: with a budget of 10 and 4 states made, at most 6 children pass. The min
      // keeps the subtraction from wrapping.
      if (m > (room - 5 * n) / 8 || m > budget - std::min(made, budget)) {
        Clear();
        return 0;
      }
      made += m;
      const uint64_t header = kFixedSize + 5 * n + 8 * m;
      extent = std::max(extent, start + header);
      uint64_t previous = 0;
      for (uint64_t k = 0; k < m; ++k, used += 8) {
        // Since an offset is at least the header size, a child starts after its parent and no
        // record can lead back to itself. The comparison with size - start comes before the
        // subtraction that would otherwise wrap.
        const uint64_t offset = zaq::ReadLE64(p + used);
        // Children lie after their parent's header, in order, inside the data.
        if (offset < header || offset <= previous || offset > size - start || size - start - offset < kFixedSize) {
          Clear();
          return 0;
        }
        previous = offset;
        stack.emplace_back(state->AddChild(term_part_t()), start + offset);
      }
    }
  } catch (const std::bad_alloc&) {
    Clear();
    throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  } catch (...) {
    Clear();
    throw;
  }
  return extent;
}

DeterminedFiniteMachine::DeterminedFiniteMachine(const ZAQAllocator* allocator, uint32_t section_id)
    : Serializable<SimpleSerializableClass>(ZAQResolveAllocator(allocator), section_id), root_(allocator) {}

void DeterminedFiniteMachine::Reset() {
  root_.Clear();
  root_.term = term_part_t();
  counter_ = 0;
  loaded_ = false;
}

uint64_t DeterminedFiniteMachine::Open(const void* buffer, uint64_t size) {
  Reset();
  const uint64_t read = root_.Read(static_cast<const uint8_t*>(buffer), size);
  loaded_ = read != 0;
  // New signatures take ids after every loaded one.
  uint32_t highest = 0;
  try {
    std::vector<const AbstractState*> stack{&root_};
    while (!stack.empty()) {
      const AbstractState* state = stack.back();
      stack.pop_back();
      // The map is ordered by id, so its last key is the greatest.
      if (!state->ids.empty()) highest = std::max(highest, state->ids.rbegin()->first);
      stack.insert(stack.end(), state->children.begin(), state->children.end());
    }
  } catch (const std::bad_alloc&) {
    Reset();
    throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  }
  // With a highest loaded id of 7 the next sequence gets 8. A value capped at INT32_MAX makes
  // AddSequence refuse further sequences.
  counter_ = static_cast<int32_t>(std::min<uint32_t>(highest, INT32_MAX));
  return read;
}

int DeterminedFiniteMachine::LoadFromSection(fstorage_section* section) {
  if (section == nullptr) {
    ZAQLogError(u"Wrong fstorage section pointer specified");
    return 1;
  }
  try {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    StructureBytes(section, &data, &size);
    if (Open(data, size) != 0) return 0;
  } catch (const ZAQErrorException&) {
  }
  // Reached both when the data yields no tree and when Open or StructureBytes throws a
  // ZAQErrorException, so callers see 16 for either.
  ZAQLogError(u"Internal error occured");
  return 16;
}

// Follows existing children while SameClass accepts them and branches where none does. Adding A B
// C as id 1 and A B D as id 2 shares the states A and B, with ids 1 and 2 both false there, and
// sets the flag in C for 1 and in D for 2. Returns the id, or -1 once the counter is used up.
int32_t DeterminedFiniteMachine::AddSequence(const TermList& terms) {
  if (counter_ == INT32_MAX) return -1;
  const auto id = static_cast<uint32_t>(++counter_);
  // The root lists every id, which lets Sequences report a sequence without terms.
  root_.ids[id] = false;
  AbstractState* current = &root_;
  for (size_t i = 0; i < terms.size(); ++i) {
    AbstractState* next = nullptr;
    for (AbstractState* child : current->children) {
      if (child->SameClass(terms[i])) {
        next = child;
        break;
      }
    }
    current = next != nullptr ? next : current->AddChild(terms[i]);
    current->ids[id] = i + 1 == terms.size();
  }
  return static_cast<int32_t>(id);
}

// Adds a path unless the limit on live paths is reached, and warns about that once per result. The
// push may move the storage of paths, so references into it must not be used after this call.
bool DeterminedFiniteMachine::AddPath(MatchResult* result, MatchPath&& path) const {
  if (result->active >= kMaxActivePaths) {
    if (!result->bounded) {
      ZAQLogWarning(u"IMQ13 search holds %u paths: no more paths are followed", static_cast<unsigned>(kMaxActivePaths));
      result->bounded = true;
    }
    return false;
  }
  result->paths.push_back(std::move(path));
  ++result->active;
  return true;
}

// A term that fits no child carrying the path's id leaves the path where it is, which is how
// unrelated query terms between two matches are skipped.
void DeterminedFiniteMachine::Advance(const term_part_t& term, MatchResult* result, size_t index) {
  MatchPath& path = result->paths[index];
  for (const AbstractState* child : path.state->children) {
    if (child->SameClass(term) && child->ids.count(path.id) != 0) {
      path.state = child;
      path.prev_prev = path.prev;
      path.prev = term;
      path.positions.push_back(result->index);
      return;
    }
  }
}

// Handles one query term in a fixed order: advance the old paths, drop the finished ones, then
// start new paths at the first-level states. Paths appended on the way are first advanced and
// tested for completion on the next step.
void DeterminedFiniteMachine::Step(const term_part_t& term, MatchResult* result) {
  // Only the paths of the step's beginning advance: a copy made now would repeat its
  // parent's advance with the same term, and copy itself again, without end.
  const size_t limit = result->paths.size();
  bool removed = false;
  for (size_t i = 0; i < limit; ++i) {
    if (result->paths[i].removed) continue;
    if (result->advances >= kMaxAdvances) {
      if (!result->exhausted) {
        ZAQLogWarning(u"IMQ13 search made %u path advances: the search ends",
                      static_cast<unsigned>(kMaxAdvances));
      }
      result->exhausted = true;
      // Leaves only the loop, so paths already finished in this step are still erased below.
      break;
    }
    ++result->advances;
    Advance(term, result, i);
    // Taken only after Advance, which may append to paths and move its storage.
    MatchPath& path = result->paths[i];
    const auto found = path.state->ids.find(path.id);
    if (found == path.state->ids.end() || !found->second) continue;
    Completions& hit = result->hits[path.id];
    ++hit.count;
    // Completions beyond the limit are still counted; only their position lists are dropped.
    if (result->kept_lists < kMaxActivePaths) {
      hit.lists.push_back(std::move(path.positions));
      ++result->kept_lists;
    }
    // Erasing waits until the loop is over, so the indices up to limit stay valid.
    path.removed = true;
    removed = true;
    --result->active;
  }
  if (removed) {
    auto& paths = result->paths;
    paths.erase(std::remove_if(paths.begin(), paths.end(), [](const MatchPath& p) { return p.removed; }), paths.end());
  }
  if (result->exhausted) return;
  // All fitting children are visited, since the IMQ13 insertion can create siblings of the same
  // class.
  for (const AbstractState* child : root_.children) {
    if (!child->SameClass(term)) continue;
    for (const auto& entry : child->ids) {
      MatchPath path;
      path.id = entry.first;
      path.state = child;
      path.prev = term;
      // With both earlier terms equal, the first ShapeMetric of the path finds no turn, so IMQ13
      // checks only the length there.
      path.prev_prev = term;
      path.positions = Positions(StdAllocator<int32_t>(GetAllocator()));
      if (!AddPath(result, std::move(path))) return;
    }
  }
}

// Index, paths and hits live in the result, so another call with the same result continues the
// search and returns the total so far.
uint64_t DeterminedFiniteMachine::Match(const TermList& query, MatchResult* result) {
  for (const term_part_t& term : query) {
    if (result->exhausted) break;
    if (static_cast<uint64_t>(result->index) >= kMaxQueryTerms) {
      ZAQLogWarning(u"IMQ13 search read %u query terms: the rest are left", static_cast<unsigned>(kMaxQueryTerms));
      result->terms_cut = true;
      break;
    }
    Step(term, result);
    ++result->index;
  }
  uint64_t total = 0;
  for (const auto& hit : result->hits) total += hit.second.count;
  return total;
}

uint64_t DeterminedFiniteMachine::MatchCount(const TermList& query) {
  MatchResult result(GetAllocator());
  return Match(query, &result);
}

// A record is a 32-bit count followed by 12 bytes per shape, so 3 shapes take 4 + 36 = 40 bytes.
// Because of the checking pass, a malformed buffer adds nothing at all.
int DeterminedFiniteMachine::AddSequencesFromBuffer(const uint8_t* buffer, uint64_t size) {
  if (buffer == nullptr) {
    ZAQLogError(u"Wrong buffer specified");
    return -1;
  }
  if (size == 0) {
    ZAQLogInfo(u"Buffer size 0. Aborting deserialization");
    return 0;
  }
  // Every record is checked before the first is added.
  for (uint64_t at = 0; at < size;) {
    if (size - at < 4) {
      ZAQLogError(u"IMQ13 update record runs past its end");
      return -1;
    }
    // A negative count is taken as 0, so the record is just its 4 bytes. Both passes must treat it
    // alike to stay in step.
    const int32_t count = std::max<int32_t>(0, static_cast<int32_t>(zaq::ReadLE32(buffer + at)));
    at += 4;
    if (static_cast<uint64_t>(count) > (size - at) / 12) {
      ZAQLogError(u"IMQ13 update record runs past its end");
      return -1;
    }
    at += uint64_t{12} * static_cast<uint64_t>(count);
  }
  TermList terms{StdAllocator<term_part_t>(GetAllocator())};
  for (uint64_t at = 0; at < size;) {
    const int32_t count = std::max<int32_t>(0, static_cast<int32_t>(zaq::ReadLE32(buffer + at)));
    at += 4;
    terms.clear();
    for (int32_t i = 0; i < count; ++i, at += 12) {
      term_part_t term;
      term.shape.Deserialize(buffer + at);
      terms.push_back(term);
    }
    // Records carry shapes only. The distances have to be set before insertion, because the states
    // store them.
    ComputeRingDistances(&terms);
    AddSequence(terms);
  }
  return 0;
}

// Rebuilds each sequence from the tree, in ascending id order. The shapes are those stored in the
// states, so a shared state yields the term of the sequence that created it.
std::vector<DeterminedFiniteMachine::Stored> DeterminedFiniteMachine::Sequences() const {
  std::map<uint32_t, std::vector<shape_t>> found;
  for (const auto& entry : root_.ids) found[entry.first];
  std::vector<shape_t> path;
  std::vector<std::pair<const AbstractState*, size_t>> stack;
  for (const AbstractState* child : root_.children) stack.emplace_back(child, 0);
  while (!stack.empty()) {
    auto [state, depth] = stack.back();
    stack.pop_back();
    // A subtree is finished before its next sibling is popped, so the first depth entries are this
    // state's ancestors and the resize cuts off what a deeper branch left.
    path.resize(depth + 1);
    path[depth] = state->term.shape;
    for (const auto& [id, ends] : state->ids) {
      if (ends) found[id] = path;
    }
    for (const AbstractState* child : state->children) stack.emplace_back(child, depth + 1);
  }
  std::vector<Stored> out;
  out.reserve(found.size());
  for (auto& [id, shapes] : found) out.push_back(Stored{id, std::move(shapes)});
  return out;
}

// Appends records in the layout AddSequencesFromBuffer reads. Ids are not written, so reading them
// back assigns new ones in this order.
void WriteSequenceRecords(const DeterminedFiniteMachine& machine, std::vector<uint8_t>* out) {
  for (const auto& stored : machine.Sequences()) {
    const size_t at = out->size();
    out->resize(at + 4 + 12 * stored.shapes.size());
    zaq::WriteLE32(out->data() + at, static_cast<uint32_t>(stored.shapes.size()));
    for (size_t i = 0; i < stored.shapes.size(); ++i) {
      shape_t shape = stored.shapes[i];
      shape.Serialize(out->data() + at + 4 + 12 * i);
    }
  }
}

IMQ13FiniteMachine::IMQ13FiniteMachine(const ZAQAllocator* allocator, uint32_t section_id)
    : DeterminedFiniteMachine(allocator, section_id) {}

// Shares a state only if its stored angle is equal and its length agrees within kEpsilon, because
// Advance compares query terms with these values. Only the first child of the same class is
// considered; if it differs, a sibling is added.
int32_t IMQ13FiniteMachine::AddSequence(const TermList& terms) {
  if (counter_ == INT32_MAX) return -1;
  const auto id = static_cast<uint32_t>(++counter_);
  root_.ids[id] = false;
  AbstractState* current = &root_;
  for (size_t i = 0; i < terms.size(); ++i) {
    const term_part_t& term = terms[i];
    AbstractState* same = nullptr;
    for (AbstractState* child : current->children) {
      if (child->SameClass(term)) {
        same = child;
        break;
      }
    }
    const bool reuse = same != nullptr && same->term.distance.angle == term.distance.angle &&
                       std::fabs(same->term.distance.length - term.distance.length) < kEpsilon;
    current = reuse ? same : current->AddChild(term);
    current->ids[id] = i + 1 == terms.size();
  }
  return static_cast<int32_t>(id);
}

// The current state stores the length to the next term and the turn on the way there, so they are
// compared with the step from path.prev to the new term. The path moves only if a child carries
// its id and both values are within tolerance.
void IMQ13FiniteMachine::Advance(const term_part_t& term, MatchResult* result, size_t index) {
  const MatchPath& path = result->paths[index];
  const AbstractState* state = path.state;
  const AbstractState* candidate = nullptr;
  for (const AbstractState* child : state->children) {
    if (child->SameClass(term) && child->ids.count(path.id) != 0) {
      candidate = child;
      break;
    }
  }
  if (candidate == nullptr) return;
  distance_t seen;
  const bool turned = ShapeMetric(path.prev_prev.shape, path.prev.shape, term.shape, &seen);
  const double stored_length = state->term.distance.length;
  const int64_t stored_angle = state->term.distance.angle;
  const double tolerance = TolerancePercent;
  // The allowance is a percentage of the larger length: 100 against 90 passes when
  // TolerancePercent is 10 or more. The negated form also rejects NaN.
  if (!(std::fabs(stored_length - seen.length) <=
        tolerance * std::max(stored_length, seen.length) / 100.0 + kEpsilon)) {
    return;
  }
  auto advanced = [&](MatchPath& p) {
    p.state = candidate;
    p.prev_prev = p.prev;
    p.prev = term;
    p.positions.push_back(result->index);
  };
  if (turned) {
    const int64_t angle = seen.angle;
    // Integer division rounds the bound down: at 7 percent, angles 90 and 84 give 630 / 100 = 6,
    // which just admits their difference of 6.
    const int64_t bound = int64_t{TolerancePercent} * std::max(stored_angle, angle) / 100;
    const int64_t difference = stored_angle > angle ? stored_angle - angle : angle - stored_angle;
    if (!(static_cast<double>(difference) <= static_cast<double>(bound) + kEpsilon)) return;
    // An inexact angle leaves a copy behind at the old state, so that a later term can still be
    // tried there. An exact one needs no such copy.
    if (stored_angle != angle) {
      MatchPath copy = path;
      AddPath(result, std::move(copy));
    }
    // Indexed again because AddPath may have moved the storage that path refers to.
    advanced(result->paths[index]);
    return;
  }
  // Fewer than two distinct earlier points: the path waits, a copy goes on.
  MatchPath copy = path;
  advanced(copy);
  // If the limit refuses the copy, the original still waits at its old state.
  AddPath(result, std::move(copy));
}

}  // namespace imq
