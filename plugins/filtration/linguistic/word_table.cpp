#include "plugins/filtration/linguistic/word_table.h"

#include <chrono>
#include <cstring>
#include <random>

#include "foundation/core/memory.h"

namespace filtration {

namespace {
constexpr uint64_t kFirstCapacity = 16;
}  // namespace

uint64_t MakeHashSeed() {
  uint64_t seed = 0;
  try {
    std::random_device device;
    seed = (uint64_t{device()} << 32) ^ device();
  } catch (...) {
  }
  // Without a random device the clock and an address still differ from run to run.
  if (seed == 0) {
    seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           reinterpret_cast<uintptr_t>(&seed);
  }
  return seed;
}

WordTable::WordTable(const ZAQAllocator* allocator)
    : allocator_(ZAQResolveAllocator(allocator)) {}

WordTable::~WordTable() { Release(); }

bool WordTable::Grow() {
  const uint64_t capacity = capacity_ == 0 ? kFirstCapacity : 2 * capacity_;
  if (capacity > SIZE_MAX / sizeof(Entry)) return false;
  auto* grown = static_cast<Entry*>(ZAQCalloc(allocator_, capacity * sizeof(Entry)));
  if (grown == nullptr) return false;
  // The live entries move to generation 1 of the new storage, the kept ones first: then no
  // entry that a later Clear drops comes before a kept one on its probe path.
  const uint64_t mask = capacity - 1;
  for (const bool kept : {true, false}) {
    for (uint64_t i = 0; i < capacity_; ++i) {
      const Entry& e = entries_[i];
      if (!Live(e) || (e.generation == kKept) != kept) continue;
      uint64_t at = e.hash & mask;
      while (grown[at].generation != 0) at = (at + 1) & mask;
      grown[at] = e;
      if (!kept) grown[at].generation = 1;
    }
  }
  ZAQFree(allocator_, entries_);
  entries_ = grown;
  capacity_ = capacity;
  generation_ = 1;
  return true;
}

bool WordTable::Keep(const char* word, size_t length, uint64_t hash, uint32_t value) {
  if (count_ != kept_) return false;
  if (!Put(word, length, hash, value)) return false;
  // Put added the word or gave a kept one its value.
  if (count_ != kept_) {
    auto* e = const_cast<Entry*>(Slot(word, length, hash));
    e->generation = kKept;
    kept_ = count_;
  }
  return true;
}

bool WordTable::Put(const char* word, size_t length, uint64_t hash, uint32_t value) {
  if (value == 0 || length > UINT32_MAX) return false;
  if (count_ > 0) {
    auto* e = const_cast<Entry*>(Slot(word, length, hash));
    if (Live(*e)) {
      e->value = value;
      return true;
    }
  }
  return Add(word, length, hash, value);
}

void WordTable::Clear() {
  count_ = kept_;
  if (++generation_ == kKept) {
    for (uint64_t i = 0; i < capacity_; ++i) {
      if (entries_[i].generation != kKept) entries_[i].generation = 0;
    }
    generation_ = 1;
  }
}

void WordTable::Release() {
  ZAQFree(allocator_, entries_);
  entries_ = nullptr;
  capacity_ = 0;
  count_ = 0;
  kept_ = 0;
  generation_ = 1;
}

}  // namespace filtration
