// The type-13 automaton: edge and turn metrics, the tolerances of a match, paths and their
// bound, the update records, and the serialised state tree as stored data, in storages and files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/core/memory.h"
#include "foundation/platform/utf.h"
#include "foundation/storage/fstorage.h"
#include "foundation/tests/log_capture.h"
#include "plugins/imq/search/automaton.h"

namespace imq {
namespace {

using Bytes = std::vector<uint8_t>;

const ZAQAllocator* A() { return ZAQDefaultAllocator(); }

term_part_t Term(int32_t x, int32_t y, int32_t lexem, double length = -1.0, int32_t angle = -1) {
  return term_part_t(shape_t(x, y, lexem), distance_t(length, angle));
}

TermList Terms(std::initializer_list<term_part_t> terms) {
  TermList out{StdAllocator<term_part_t>(A())};
  out.insert(out.end(), terms.begin(), terms.end());
  return out;
}

distance_t Metric(shape_t p, shape_t c, shape_t n, bool* ok = nullptr) {
  distance_t d;
  const bool turned = ShapeMetric(p, c, n, &d);
  if (ok != nullptr) *ok = turned;
  return d;
}

void Put32(Bytes* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put64(Bytes* out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v));
  Put32(out, static_cast<uint32_t>(v >> 32));
}

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Update records {count; shapes}.
Bytes Records(const std::vector<std::vector<shape_t>>& sequences) {
  Bytes out;
  for (const auto& s : sequences) {
    Put32(&out, static_cast<uint32_t>(s.size()));
    for (const shape_t& shape : s) {
      Put32(&out, static_cast<uint32_t>(shape.x));
      Put32(&out, static_cast<uint32_t>(shape.y));
      Put32(&out, static_cast<uint32_t>(shape.lexem_id));
    }
  }
  return out;
}

TEST(ImqAutomaton, ShapeMetricTurnsAndLengths) {
  bool ok = false;
  distance_t d = Metric({0, 0, 1}, {10, 0, 1}, {30, 0, 1}, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(d.angle, 0);  // straight on
  EXPECT_DOUBLE_EQ(d.length, 20.0);
  d = Metric({0, 0, 1}, {10, 0, 1}, {4, 0, 1}, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(d.angle, 180);  // doubling back
  d = Metric({0, 0, 1}, {10, 0, 1}, {10, 7, 1}, &ok);
  EXPECT_EQ(d.angle, 90);
  d = Metric({0, 0, 1}, {10, 0, 1}, {10, 0, 1}, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(d.angle, 0);
  EXPECT_EQ(d.length, 0.0);
  d = Metric({10, 0, 1}, {10, 0, 1}, {13, 4, 1}, &ok);
  EXPECT_FALSE(ok);
  EXPECT_DOUBLE_EQ(d.length, 5.0);
  // Coordinates far beyond an image's stay exact.
  d = Metric({-2000000000, 0, 1}, {2000000000, 0, 1}, {2000000000, 2000000000, 1}, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(d.angle, 90);
  EXPECT_DOUBLE_EQ(d.length, 2e9);

  // A ring: every term gets the edge to the next and the turn at itself.
  TermList ring = Terms({Term(0, 0, 1), Term(10, 0, 1), Term(10, 10, 1), Term(0, 10, 1)});
  ComputeRingDistances(&ring);
  for (const auto& t : ring) {
    EXPECT_DOUBLE_EQ(t.distance.length, 10.0);
    EXPECT_EQ(t.distance.angle, 90);
  }
  TermList one = Terms({Term(5, 5, 1)});
  ComputeRingDistances(&one);
  EXPECT_EQ(one[0].distance.length, 0.0);
  EXPECT_EQ(one[0].distance.angle, 0);
}

TEST(ImqAutomaton, TermOrderAndRecords) {
  TermList terms = Terms({Term(1, 9, 2), Term(5, 1, 3), Term(5, 2, 3), Term(7, 7, 2)});
  SortTerms(&terms);
  const std::vector<std::vector<int>> expected = {{5, 2, 3}, {5, 1, 3}, {7, 7, 2}, {1, 9, 2}};
  for (size_t i = 0; i < terms.size(); ++i) {
    EXPECT_EQ((std::vector<int>{terms[i].shape.x, terms[i].shape.y, terms[i].shape.lexem_id}), expected[i]) << i;
  }
  term_part_t t = Term(-3, 4, 0x01020304, 2.5, 33);
  uint8_t bytes[24];
  EXPECT_EQ(t.Serialize(bytes), 24);
  EXPECT_EQ(bytes[0], 0xFD);
  EXPECT_EQ(bytes[8], 0x04);
  EXPECT_EQ(bytes[20], 33);
  term_part_t back;
  back.Deserialize(bytes);
  EXPECT_EQ(back.shape.x, -3);
  EXPECT_EQ(back.distance.length, 2.5);
  EXPECT_FALSE(term_part_t().IsValid());
  EXPECT_TRUE(Term(1, 1, 1).IsValid());
  EXPECT_FALSE(shape_t(0, 5, 5).IsValid());
}

// A stored two-term sequence whose first edge is 100: the query's first edge is tested for
// length only (a new path has no turn yet); completion shows one step later.
TEST(ImqAutomaton, LengthToleranceOfFivePercent) {
  const struct {
    int32_t x, y;
    bool hit;
  } cases[] = {{100, 0, true}, {95, 0, true}, {105, 0, true}, {105, 7, true},  // 105.23
               {105, 8, false},                                                 // 105.30
               {94, 10, false}, {94, 0, false}, {0, 0, false}};
  IMQ13FiniteMachine machine(A());
  machine.AddSequence(Terms({Term(0, 0, 7, 100.0, 0), Term(100, 0, 8, 100.0, 0)}));
  for (const auto& c : cases) {
    TermList query = Terms({Term(0, 0, 7), Term(c.x, c.y, 8), Term(1, 1, 9)});
    EXPECT_EQ(machine.MatchCount(query), c.hit ? 1u : 0u) << c.x << "," << c.y;
  }
  // Without the term after it the completion is never seen.
  EXPECT_EQ(machine.MatchCount(Terms({Term(0, 0, 7), Term(100, 0, 8)})), 0u);
}

// A query point for a wanted turn at (1000, 0) coming from (0, 0).
shape_t PointTurning(int angle) {
  for (int hundredth = 0; hundredth <= 18000; ++hundredth) {
    const double r = hundredth / 100.0 * 3.14159265358979323846 / 180.0;
    const shape_t n{1000 + static_cast<int32_t>(std::lround(1000 * std::cos(r))),
                    static_cast<int32_t>(std::lround(1000 * std::sin(r))), 3};
    if (Metric({0, 0, 1}, {1000, 0, 2}, n).angle == angle) return n;
  }
  ADD_FAILURE() << angle;
  return {};
}

TEST(ImqAutomaton, AngleToleranceGrowsWithTheAngle) {
  const struct {
    int query, stored;
    bool hit;
  } cases[] = {{10, 10, true},  {10, 11, false}, {19, 18, false}, {20, 19, true},  {20, 21, true},
               {30, 28, false}, {39, 38, true},  {39, 41, true}, {39, 42, false}, {171, 180, true}, {170, 180, false},
               {180, 171, true}, {0, 0, true}};
  for (const auto& c : cases) {
    const shape_t n = PointTurning(c.query);
    const double second = Metric({0, 0, 1}, {1000, 0, 2}, n).length;
    IMQ13FiniteMachine machine(A());
    machine.AddSequence(Terms({Term(0, 0, 1, 1000.0, 0), Term(1000, 0, 2, second, c.stored), Term(n.x, n.y, 3, 5.0, 0)}));
    MatchResult result(A());
    const uint64_t total =
        machine.Match(Terms({Term(0, 0, 1), Term(1000, 0, 2), Term(n.x, n.y, 3), Term(0, 0, 4)}), &result);
    EXPECT_EQ(total, c.hit ? 1u : 0u) << c.query << " against " << c.stored;
    if (c.hit) {
      ASSERT_EQ(result.hits.count(1), 1u);
      ASSERT_EQ(result.hits[1].lists.size(), 1u);
      EXPECT_EQ(result.hits[1].lists[0], (Positions{1, 2}));
    }
  }
}

TEST(ImqAutomaton, CoincidentPointsTestLengthOnly) {
  for (double stored : {0.0, 3.0}) {
    IMQ13FiniteMachine machine(A());
    machine.AddSequence(Terms({Term(0, 0, 1, 50.0, 0), Term(50, 0, 2, stored, 45), Term(50, 0, 3, 50.0, 0)}));
    const uint64_t total = machine.MatchCount(Terms({Term(0, 0, 1), Term(50, 0, 2), Term(50, 0, 3), Term(9, 9, 4)}));
    EXPECT_EQ(total, stored == 0.0 ? 1u : 0u) << stored;
  }
}

TEST(ImqAutomaton, SequencesShareStatesAndCompleteOncePerPath) {
  IMQ13FiniteMachine machine(A());
  EXPECT_EQ(machine.AddSequence(Terms({Term(1, 1, 5, 0.0, 0)})), 1);
  // Same first term: the state is reused; another length: a sibling.
  EXPECT_EQ(machine.AddSequence(Terms({Term(1, 1, 5, 0.0, 0), Term(2, 2, 6, 3.0, 0)})), 2);
  EXPECT_EQ(machine.AddSequence(Terms({Term(1, 1, 5, 1.0, 0)})), 3);
  const AbstractState& root = machine.root();
  ASSERT_EQ(root.children.size(), 2u);
  EXPECT_EQ(root.ids.size(), 3u);
  const AbstractState* shared = root.children[0];
  EXPECT_EQ(shared->ids.at(1), true);
  EXPECT_EQ(shared->ids.at(2), false);
  EXPECT_EQ(shared->ids.count(3), 0u);
  // The base machine reuses by lexem id alone.
  DeterminedFiniteMachine plain(A());
  plain.AddSequence(Terms({Term(1, 1, 5, 0.0, 0)}));
  plain.AddSequence(Terms({Term(1, 1, 5, 1.0, 9)}));
  EXPECT_EQ(plain.root().children.size(), 1u);

  // A one-term sequence completes only with a term after the one it matched.
  IMQ13FiniteMachine single(A());
  single.AddSequence(Terms({Term(1, 1, 5, 0.0, 0)}));
  EXPECT_EQ(single.MatchCount(Terms({Term(3, 3, 5)})), 0u);
  EXPECT_EQ(single.MatchCount(Terms({Term(3, 3, 5), Term(1, 2, 1)})), 1u);
  EXPECT_EQ(single.MatchCount(Terms({Term(3, 3, 5), Term(4, 4, 5), Term(1, 2, 1)})), 2u);
}

TEST(ImqAutomaton, UpdateRecords) {
  IMQ13FiniteMachine machine(A());
  LogCapture log(ZAQ_LOG_FLOOD);
  EXPECT_EQ(machine.AddSequencesFromBuffer(nullptr, 4), -1);
  const uint8_t none = 0;
  EXPECT_EQ(machine.AddSequencesFromBuffer(&none, 0), 0);
  // Count 0 takes an id that only the root names; a negative count counts as 0.
  Bytes records = Records({{}, {{0, 0, 4}, {30, 40, 4}}});
  Put32(&records, 0xFFFFFFFFu);
  EXPECT_EQ(machine.AddSequencesFromBuffer(records.data(), records.size()), 0);
  EXPECT_EQ(machine.counter(), 3);
  EXPECT_EQ(machine.root().ids.size(), 3u);
  ASSERT_EQ(machine.root().children.size(), 1u);
  const AbstractState* first = machine.root().children[0];
  EXPECT_DOUBLE_EQ(first->term.distance.length, 50.0);
  EXPECT_EQ(first->term.distance.angle, 180);
  EXPECT_EQ(first->ids.size(), 1u);
  const auto stored = machine.Sequences();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_TRUE(stored[0].shapes.empty());
  ASSERT_EQ(stored[1].shapes.size(), 2u);
  EXPECT_EQ(stored[1].shapes[1].y, 40);
  EXPECT_TRUE(stored[2].shapes.empty());
  Bytes written;
  WriteSequenceRecords(machine, &written);
  EXPECT_EQ(written, Records({{}, {{0, 0, 4}, {30, 40, 4}}, {}}));

  // A count past the end refuses the whole buffer.
  const struct {
    Bytes bytes;
  } damaged[] = {{Concat(Records({{{1, 1, 1}}}), {2, 0, 0, 0, 1, 2, 3})}, {Bytes{1, 0, 0}},
                 {Concat(Records({{}}), {0, 0, 0, 0x40})}};
  for (const auto& d : damaged) {
    EXPECT_EQ(machine.AddSequencesFromBuffer(d.bytes.data(), d.bytes.size()), -1);
    EXPECT_EQ(machine.counter(), 3);
  }
}

Bytes Serialized(DeterminedFiniteMachine& machine) {
  Bytes out(static_cast<size_t>(machine.SerializedSize()));
  EXPECT_EQ(machine.Serialize(out.data()), static_cast<int64_t>(out.size()));
  return out;
}

TEST(ImqAutomaton, SerialisedStateTree) {
  IMQ13FiniteMachine machine(A());
  machine.AddSequence(Terms({Term(1, 2, 3, 4.0, 5), Term(6, 7, 8, 9.0, 10)}));
  machine.AddSequence(Terms({Term(1, 2, 30, 4.0, 5)}));
  const Bytes bytes = Serialized(machine);
  // Root: 40 + 2 ids + 2 children; its children follow in order.
  const uint64_t root = 40 + 10 + 16;
  ASSERT_GT(bytes.size(), root);
  uint64_t value = 0;
  std::memcpy(&value, bytes.data() + 24, 8);
  EXPECT_EQ(value, 2u);
  EXPECT_EQ(bytes[32], 1);
  EXPECT_EQ(bytes[36], 0);
  std::memcpy(&value, bytes.data() + 42, 8);
  EXPECT_EQ(value, 2u);
  std::memcpy(&value, bytes.data() + 50, 8);
  EXPECT_EQ(value, root);
  std::memcpy(&value, bytes.data() + 58, 8);
  EXPECT_EQ(value, root + (40 + 5 + 8) + (40 + 5));
  EXPECT_EQ(bytes.size(), root + 53 + 45 + 45);

  IMQ13FiniteMachine read(A());
  EXPECT_FALSE(read.loaded());
  EXPECT_EQ(read.Open(bytes.data(), bytes.size()), bytes.size());
  EXPECT_TRUE(read.loaded());
  EXPECT_EQ(Serialized(read), bytes);
  EXPECT_EQ(read.root().StateCount(), 4u);
}

// Saved to a file and read back through a storage and through the file: the same answers.
TEST(ImqAutomaton, SavedMachineLoadsFromStorageAndFile) {
  IMQ13FiniteMachine machine(A());
  machine.AddSequence(Terms({Term(1, 2, 3, 4.0, 5), Term(6, 7, 8, 9.0, 10)}));
  machine.AddSequence(Terms({Term(1, 1, 5, 0.0, 0)}));
  const Bytes bytes = Serialized(machine);
  const TermList hit = Terms({Term(3, 3, 5), Term(1, 2, 1)});
  const TermList miss = Terms({Term(3, 3, 6), Term(1, 2, 1)});
  ASSERT_EQ(machine.MatchCount(hit), 1u);

  const std::string path = ::testing::TempDir() + "/imq_automaton_" + std::to_string(getpid()) + ".fs";
  std::remove(path.c_str());
  IMQ13FiniteMachine empty(A());
  EXPECT_EQ(empty.SaveToFile(path.c_str()), 0);  // nothing to write: no file
  EXPECT_EQ(empty.LoadFromFile(path.c_str()), 4);
  ASSERT_EQ(machine.SaveToFile(path.c_str()), 0);

  IMQ13FiniteMachine from_file(A());
  ASSERT_EQ(from_file.LoadFromFile(path.c_str()), 0);
  EXPECT_TRUE(from_file.loaded());
  EXPECT_EQ(Serialized(from_file), bytes);
  EXPECT_EQ(from_file.MatchCount(hit), 1u);
  EXPECT_EQ(from_file.MatchCount(miss), 0u);
  // A signature added after the load takes the id after the loaded ones: both answer alone.
  EXPECT_EQ(from_file.counter(), 2);
  EXPECT_EQ(from_file.AddSequence(Terms({Term(4, 4, 9, 0.0, 0)})), 3);
  MatchResult found(A());
  EXPECT_EQ(from_file.Match(Terms({Term(4, 4, 9), Term(3, 3, 5), Term(1, 2, 1)}), &found), 2u);
  EXPECT_EQ(found.hits.size(), 2u);
  EXPECT_EQ(found.hits.count(2), 1u);
  EXPECT_EQ(found.hits.count(3), 1u);
  EXPECT_EQ(from_file.MatchCount(hit), 1u);

  fstorage* storage = fstorage_create(A());
  ASSERT_EQ(fstorage_connect_with_mode(storage, ZAQToUtf16(path).c_str(), 0, FSTORAGE_MODE_READ, nullptr), 0);
  IMQ13FiniteMachine from_storage(A());
  ASSERT_EQ(from_storage.LoadFromStorage(storage), 0);
  EXPECT_EQ(Serialized(from_storage), bytes);
  IMQ13FiniteMachine elsewhere(A(), kImqSection13 + 1);
  EXPECT_EQ(elsewhere.LoadFromStorage(storage), 1);
  EXPECT_EQ(storage->last_error, -3);
  fstorage_destroy(storage);

  // A base's section holds the automaton after its 24-byte header; bytes that are no state
  // tree are refused.
  storage = fstorage_create(A());
  ASSERT_EQ(fstorage_connect_with_mode(storage, ZAQToUtf16(path).c_str(), 770, FSTORAGE_MODE_READWRITE, nullptr), 0);
  fstorage_section* section = fstorage_section_create(storage, kImqSection13);
  ASSERT_NE(section, nullptr);
  Bytes with_header = {0xAF, 0x76, 0x14, 0x19};
  with_header.resize(24);
  with_header.insert(with_header.end(), bytes.begin(), bytes.end());
  ASSERT_EQ(fstorage_section_set_data(section, with_header.data(), with_header.size()), 0);
  IMQ13FiniteMachine from_base(A());
  ASSERT_EQ(from_base.LoadFromStorage(storage), 0);
  EXPECT_EQ(Serialized(from_base), bytes);
  const Bytes cut(bytes.begin(), bytes.begin() + 30);
  ASSERT_EQ(fstorage_section_set_data(section, cut.data(), cut.size()), 0);
  IMQ13FiniteMachine damaged(A());
  EXPECT_EQ(damaged.LoadFromStorage(storage), 16);
  EXPECT_FALSE(damaged.loaded());
  fstorage_destroy(storage);
  std::remove(path.c_str());
}

// Damaged trees in buffers of their exact size: nothing is read outside, nothing is kept.
TEST(ImqAutomaton, DamagedTreesAreRefused) {
  IMQ13FiniteMachine machine(A());
  machine.AddSequence(Terms({Term(1, 2, 3, 4.0, 5), Term(6, 7, 8, 9.0, 10)}));
  const Bytes good = Serialized(machine);
  auto with = [&](size_t at, uint64_t v) {
    Bytes b = good;
    std::memcpy(b.data() + at, &v, 8);
    return b;
  };
  const uint64_t root = 40 + 5 + 8;
  const std::vector<Bytes> damaged = {
      with(root - 8, good.size()),          // child outside the data
      with(root - 8, good.size() - 39),     // child record cut short
      with(root - 8, root - 1),             // child inside its parent's header
      with(24, uint64_t{1} << 40),          // 2^40 ids
      with(root - 16, uint64_t{1} << 40),   // 2^40 children
      Bytes(good.begin(), good.end() - 1),  // the last record cut
      Bytes(39, 0),
  };
  for (size_t i = 0; i < damaged.size(); ++i) {
    std::vector<uint8_t> exact(damaged[i]);
    IMQ13FiniteMachine read(A());
    EXPECT_EQ(read.Open(exact.data(), exact.size()), 0u) << i;
    EXPECT_FALSE(read.loaded());
    EXPECT_EQ(read.root().StateCount(), 1u);
    EXPECT_TRUE(read.root().ids.empty());
  }
  // Three overlapping children: more states than the bytes can hold.
  Bytes overlapping(24, 0);
  Put64(&overlapping, 0);
  Put64(&overlapping, 3);
  for (uint64_t o : {64, 65, 66}) Put64(&overlapping, o);
  overlapping.resize(64 + 42, 0);
  IMQ13FiniteMachine read(A());
  EXPECT_EQ(read.Open(overlapping.data(), overlapping.size()), 0u);
}

// A chain of 100,000 states is built, written, read, matched and destroyed without recursion.
TEST(ImqAutomaton, DeepChainsNeedNoRecursion) {
  const int depth = 100000;
  TermList terms{StdAllocator<term_part_t>(A())};
  for (int i = 0; i < depth; ++i) terms.push_back(Term(i + 1, 1, 1, 1.0, 0));
  IMQ13FiniteMachine machine(A());
  machine.AddSequence(terms);
  const Bytes bytes = Serialized(machine);
  EXPECT_EQ(bytes.size(), uint64_t{depth} * 53 + 45);
  IMQ13FiniteMachine read(A());
  ASSERT_EQ(read.Open(bytes.data(), bytes.size()), bytes.size());
  EXPECT_EQ(read.root().StateCount(), uint64_t{depth} + 1);
  // The deepest child's offset moved past the end.
  Bytes cut = bytes;
  const uint64_t last = (uint64_t{depth} - 1) * 53 + 45;
  uint64_t outside = bytes.size();
  std::memcpy(cut.data() + last, &outside, 8);
  EXPECT_EQ(read.Open(cut.data(), cut.size()), 0u);
  EXPECT_EQ(read.root().StateCount(), 1u);
}

// Hundreds of alike terms against many sequences of them: the paths stop at the bound, with
// one warning.
TEST(ImqAutomaton, ActivePathsAreBounded) {
  IMQ13FiniteMachine machine(A());
  for (int s = 0; s < 40; ++s) {
    TermList terms{StdAllocator<term_part_t>(A())};
    for (int i = 0; i < 30; ++i) terms.push_back(Term(10 * (i + 1), 10 * (s + 1), 1));
    ComputeRingDistances(&terms);
    machine.AddSequence(terms);
  }
  TermList query{StdAllocator<term_part_t>(A())};
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 20; ++x) query.push_back(Term(10 * (x + 1), 10 * (y + 1), 1));
  }
  SortTerms(&query);
  LogCapture log(ZAQ_LOG_WARNING);
  MatchResult result(A());
  machine.Match(query, &result);
  EXPECT_TRUE(result.bounded);
  EXPECT_LE(result.paths.size(), DeterminedFiniteMachine::kMaxActivePaths);
  EXPECT_EQ(result.active, result.paths.size());
  EXPECT_LE(result.kept_lists, DeterminedFiniteMachine::kMaxActivePaths);
  int warnings = 0;
  for (const auto& line : log.lines()) warnings += line.text.find(u"IMQ13 search holds") != std::u16string::npos;
  EXPECT_EQ(warnings, 1);
}

// Beyond the bounds on query terms and on path advances a search ends with what it found.
TEST(ImqAutomaton, SearchWorkIsBounded) {
  // The one completion needs the term after the lexem-5 term: past the term bound it is lost.
  IMQ13FiniteMachine single(A());
  single.AddSequence(Terms({Term(1, 1, 5, 0.0, 0)}));
  for (const uint64_t pad : {DeterminedFiniteMachine::kMaxQueryTerms - 2, DeterminedFiniteMachine::kMaxQueryTerms - 1}) {
    TermList query{StdAllocator<term_part_t>(A())};
    query.assign(pad, Term(7, 7, 9));
    query.push_back(Term(3, 3, 5));
    query.push_back(Term(1, 2, 1));
    MatchResult result(A());
    EXPECT_EQ(single.Match(query, &result), pad + 2 <= DeterminedFiniteMachine::kMaxQueryTerms ? 1u : 0u) << pad;
    EXPECT_EQ(result.cut(), pad + 2 > DeterminedFiniteMachine::kMaxQueryTerms) << pad;
  }

  // Many like outlines against many like runs: the advances run out first.
  IMQ13FiniteMachine machine(A());
  for (int s = 0; s < 80; ++s) {
    TermList terms{StdAllocator<term_part_t>(A())};
    for (int i = 0; i < 30; ++i) terms.push_back(Term(10 * (i + 1), 10 * (s + 1), 1));
    ComputeRingDistances(&terms);
    machine.AddSequence(terms);
  }
  TermList query{StdAllocator<term_part_t>(A())};
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 40; ++x) query.push_back(Term(10 * (x + 1), 10 * (y + 1), 1));
  }
  SortTerms(&query);
  LogCapture log(ZAQ_LOG_WARNING);
  MatchResult result(A());
  machine.Match(query, &result);
  EXPECT_TRUE(result.exhausted);
  EXPECT_TRUE(result.cut());
  EXPECT_EQ(result.advances, DeterminedFiniteMachine::kMaxAdvances);
  EXPECT_LT(static_cast<size_t>(result.index), query.size());
  int warnings = 0;
  for (const auto& line : log.lines()) warnings += line.text.find(u"path advances") != std::u16string::npos;
  EXPECT_EQ(warnings, 1);
}

}  // namespace
}  // namespace imq
