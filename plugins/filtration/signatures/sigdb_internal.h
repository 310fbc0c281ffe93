// The signature database object and the pieces its two sources share: growable arrays
// through the database's allocator, the stop dictionary, the sample index tree and the
// unaligned record accessors of the sections used in place.
#pragma once

#include <cstdint>
#include <cstring>

#include "foundation/core/memory.h"
#include "plugins/filtration/signatures/sigdb.h"

namespace filtration {

// A growable array of trivially copyable records.
template <typename T>
struct SigArray {
  T* data = nullptr;
  uint64_t count = 0;
  uint64_t capacity = 0;

  bool Reserve(const ZAQAllocator* allocator, uint64_t n) {
    if (n <= capacity) return true;
    if (n > (uint64_t{1} << 40) / sizeof(T)) return false;
    auto* grown = static_cast<T*>(ZAQRealloc(allocator, data, n * sizeof(T)));
    if (grown == nullptr) return false;
    data = grown;
    capacity = n;
    return true;
  }
  // Grows by step records at a time.
  bool Push(const ZAQAllocator* allocator, const T& value, uint64_t step) {
    if (count == capacity && !Reserve(allocator, capacity + step)) return false;
    data[count++] = value;
    return true;
  }
  void Free(const ZAQAllocator* allocator) {
    ZAQFree(allocator, data);
    data = nullptr;
    count = capacity = 0;
  }
};

// Records of the native sections, read and written through memcpy: a section need not be
// aligned.
constexpr uint64_t kIndexRecordSize = 20;
constexpr uint64_t kPostingSize = 16;
constexpr uint64_t kDocinfoSize = 64;

struct IndexRecord {
  uint32_t id;
  uint64_t first;
  uint64_t count;
};
struct Posting {
  uint64_t sample;
  uint64_t occurrences;
};

inline IndexRecord ReadIndexRecord(const uint8_t* records, uint64_t i) {
  IndexRecord r;
  const uint8_t* p = records + i * kIndexRecordSize;
  std::memcpy(&r.id, p, 4);
  std::memcpy(&r.first, p + 4, 8);
  std::memcpy(&r.count, p + 12, 8);
  return r;
}
inline void WriteIndexRecord(uint8_t* p, const IndexRecord& r) {
  std::memcpy(p, &r.id, 4);
  std::memcpy(p + 4, &r.first, 8);
  std::memcpy(p + 12, &r.count, 8);
}
inline Posting ReadPosting(const uint8_t* postings, uint64_t i) {
  Posting r;
  std::memcpy(&r, postings + i * kPostingSize, sizeof r);
  return r;
}

// The stop dictionary: word ids in descending order of fold(id), then of the id without bits
// 26 and 27, then of the id.
struct StopDictionary {
  uint32_t* ids = nullptr;
  uint64_t capacity = 0;
  uint64_t count = 0;
  uint64_t sorted = 0;
  bool borrowed = false;
  // A bit per hash of the sorted part's ids without bits 26 and 27: a clear bit answers the
  // membership test without the search. Made wherever the sorted part is.
  uint64_t filter[1024] = {};
  // The sorted part's ids without bits 26 and 27 in an open-addressing table, which answers
  // as the search does while that part is in the dictionary order (a damaged section's may
  // not be). Slot mask 0: not in use. Free slots hold 0; whether 0 is held is kept aside.
  uint32_t table[8192] = {};
  uint32_t table_mask = 0;
  uint64_t table_distance = 0;  // of the id farthest from its first slot
  bool table_zero = false;
};

// The sample index tree: an AVL tree keyed by word id (folded or exact), each node holding
// the postings of the samples added since the open, in ascending sample index.
struct TreeNode {
  uint32_t key;
  int32_t left;
  int32_t right;
  int8_t balance;
  uint64_t count;
  uint64_t capacity;
  Posting* postings;
};

constexpr uint64_t kTreeBlock = 1024;

struct SampleTree {
  TreeNode** blocks = nullptr;
  uint64_t block_count = 0;
  uint64_t nodes = 0;
  int32_t root = -1;
  bool exact = false;

  TreeNode& Node(int32_t i) const {
    return blocks[static_cast<uint64_t>(i) / kTreeBlock][static_cast<uint64_t>(i) % kTreeBlock];
  }
};

// Per-sample state of the lookup, valid for the lookup whose generation it carries.
// Kept small: every posting of a lookup touches one.
struct LookupSlot {
  uint32_t generation;
  uint32_t loaded;
  double accumulator;
};
// Read from the sample only when it has placeholders (the lookup changes them) or at the
// end, for the tolerance tests.
struct LookupState {
  uint64_t words;
  uint64_t distinct;
  uint64_t placeholders_left;
  double norm;
};

// count ^ power for the small counts that nearly every posting has.
constexpr uint64_t kPowerTableSize = 1024;

// A word entry of the fingerprint work buffer. The merge of distinct entries notes in group
// the merged entry it went to.
struct WordEntry {
  uint32_t id;
  uint32_t group;
  uint64_t occurrences;
  uint64_t position;
};

// Hash table slots that belong to the run whose generation they carry; the others are free,
// so a table is cleared only when it grows or the generations run out.
struct WordClassSlot {
  uint32_t id;
  uint32_t generation;
  uint32_t word_class;
};
struct DistinctSlot {
  uint32_t key;  // the id as compared
  uint32_t generation;
  uint32_t entry;
};

}  // namespace filtration

struct sigdb {
  const ZAQAllocator* allocator;
  LoaderContext* context;
  uint32_t mode;
  sigdb_config config;
  cf_lingproc* processor;
  filtration::StopDictionary stop;
  filtration::SampleTree tree;
  uint64_t added;
  // Index records and postings: in place in the loaded sections, or owned (portable form).
  const uint8_t* index;
  uint64_t index_count;
  uint32_t index_owned;
  const uint8_t* postings;
  uint64_t posting_count;
  uint32_t postings_owned;
  // Samples: capacity 0 means they point into the loaded section.
  uint8_t* samples;
  uint64_t sample_count;
  uint64_t sample_capacity;
  // Fingerprint work buffer, and the scratch of the word sequence and the distinct entries.
  filtration::SigArray<filtration::WordEntry> work;
  filtration::SigArray<filtration::WordEntry> spare;
  filtration::SigArray<filtration::WordClassSlot> classes;
  filtration::SigArray<filtration::DistinctSlot> distinct;
  uint32_t classes_generation;
  uint32_t distinct_generation;
  filtration::SigArray<uint64_t> sort_keys;
  // Lookup work: one slot per sample, the samples having placeholders, the touched samples.
  filtration::SigArray<filtration::LookupSlot> slots;
  filtration::SigArray<filtration::LookupState> states;
  filtration::SigArray<uint64_t> placeholder_samples;
  // What the tolerance tests read of every sample, packed; made with the placeholder list.
  filtration::SigArray<filtration::LookupState> summaries;
  bool placeholders_known;
  filtration::SigArray<uint64_t> touched;
  // Per category id: the lookup's generation and the position of its hit.
  filtration::SigArray<uint64_t> category_marks;
  uint32_t generation;
  double power_table[filtration::kPowerTableSize];
  double power_of_table;  // the power the table was made for
  char text[512];
};

namespace filtration {

// Word ids compared the way the database is configured.
inline uint32_t CompareKey(const sigdb* db, uint32_t id) {
  return (db->config.flags & kSigExactIds) ? id : FoldWordId(id);
}

inline sigdb_docinfo SampleAt(const sigdb* db, uint64_t i) {
  sigdb_docinfo d;
  std::memcpy(&d, db->samples + i * kDocinfoSize, sizeof d);
  return d;
}

// The loaded index record of a key, or -1.
int64_t FindIndexRecord(const sigdb* db, uint32_t key);
// The tree node of a key, or null.
const TreeNode* FindTreeNode(const sigdb* db, uint32_t key);
// Adds a posting under an id: false on no memory.
bool TreeAdd(sigdb* db, uint32_t id, uint64_t sample, uint64_t occurrences);

bool StopContains(const StopDictionary& stop, uint32_t id);
// Makes the filter of the sorted part.
void StopFilter(StopDictionary* stop);
bool StopAdd(sigdb* db, const uint32_t* ids, uint64_t count);
bool StopNormalise(sigdb* db);

// The word sequence of a word list into the work buffer, in word order: false when the buffer
// cannot grow or the content words are fewer than the minimum (the buffer and the counts
// then need not hold the whole sequence).
bool WordSequence(sigdb* db, const lp_result* words, uint64_t* counted, uint64_t* placeholders);
// The distinct entries of the work buffer as the word sequence left it (in word order): numbers
// first, then by occurrences descending and first position. Their number D; r distinct numbers
// and s number occurrences.
uint64_t DistinctEntries(sigdb* db, uint64_t* numbers, uint64_t* number_occurrences);

// Frees the work tables a long document grew beyond what the next one usually needs.
void ReleaseLongWorkTables(sigdb* db);

// Fills the stop dictionary of a new database with the default stop words.
bool FillDefaultStopWords(sigdb* db);
// The number of default stop words.
uint64_t DefaultStopWordCount();
// Makes the samples array owned, with room for one more: false on no memory.
bool GrowSamples(sigdb* db);

}  // namespace filtration
