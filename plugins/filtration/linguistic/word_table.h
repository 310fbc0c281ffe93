// Words found by their text in one open-addressing table. An entry holds a word kept
// elsewhere (its first byte and its length), the word's hash and a non-zero value; a search
// compares hashes and lengths before bytes, so it never reads past a stored word. Emptying
// the table only starts a new generation: its storage stays, so that a table refilled run
// after run allocates nothing once it has grown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "plugins/filtration/linguistic/lp_module.h"
#include "zaq/allocator.h"

namespace filtration {

class WordTable {
 public:
  explicit WordTable(const ZAQAllocator* allocator);
  WordTable(const WordTable&) = delete;
  WordTable& operator=(const WordTable&) = delete;
  ~WordTable();

  static uint64_t Hash(const char* word, size_t length) { return HashBytes(word, length); }

  // The value of the word, 0 when absent.
  uint32_t Find(const char* word, size_t length, uint64_t hash) const {
    if (count_ == 0) return 0;
    const Entry* e = Slot(word, length, hash);
    return Live(*e) ? e->value : 0;
  }
  // Where the word is or would go: a search and an insert of the same word with one probe
  // sequence. The place is valid until the table next changes.
  struct Place {
    uint32_t value;  // 0: absent
    uint64_t at;
  };
  Place Locate(const char* word, size_t length, uint64_t hash) const {
    if (capacity_ == 0) return Place{0, 0};
    const Entry* e = Slot(word, length, hash);
    return Place{Live(*e) ? e->value : 0, static_cast<uint64_t>(e - entries_)};
  }
  // Add of a word that Locate just did not find at place, with the table unchanged since.
  bool AddAt(const Place& place, const char* word, size_t length, uint64_t hash, uint32_t value) {
    // Add refuses what AddAt would, and grows an empty table.
    if (2 * (count_ + 1) > capacity_ || value == 0 || length > UINT32_MAX) {
      return Add(word, length, hash, value);
    }
    entries_[place.at] = Entry{word, hash, static_cast<uint32_t>(length), value, generation_};
    ++count_;
    return true;
  }
  // AddAt of a value other than 0 and a word of at most UINT32_MAX bytes, which the caller
  // knows: only the room is asked.
  bool AddNewAt(const Place& place, const char* word, size_t length, uint64_t hash,
                uint32_t value) {
    if (2 * (count_ + 1) > capacity_) return Add(word, length, hash, value);
    entries_[place.at] = Entry{word, hash, static_cast<uint32_t>(length), value, generation_};
    ++count_;
    return true;
  }
  // Put of a word that stays through Clear (the words that last from run to run). Only
  // before any other word is in, so that no word that Clear drops lies on the probe path of
  // one that stays.
  bool Keep(const char* word, size_t length, uint64_t hash, uint32_t value);
  // Gives the word its value (not 0), adding it when new; the word's bytes must stay where
  // they are as long as the table holds it. False on no memory, the table unchanged.
  bool Put(const char* word, size_t length, uint64_t hash, uint32_t value);
  // Put of a word that Find did not find, with the table unchanged since: the same entry,
  // without comparing words again.
  bool Add(const char* word, size_t length, uint64_t hash, uint32_t value) {
    if (value == 0 || length > UINT32_MAX) return false;
    // At most half full, so that a search soon meets a free entry.
    if (2 * (count_ + 1) > capacity_ && !Grow()) return false;
    const uint64_t mask = capacity_ - 1;
    uint64_t at = hash & mask;
    while (Live(entries_[at])) at = (at + 1) & mask;
    entries_[at] = Entry{word, hash, static_cast<uint32_t>(length), value, generation_};
    ++count_;
    return true;
  }
  // Empties the table of all but the kept words and keeps its storage.
  void Clear();
  // Empties the table and gives its storage back.
  void Release();

  uint64_t size() const { return count_; }
  uint64_t kept() const { return kept_; }
  bool empty() const { return count_ == 0; }

 private:
  struct Entry {
    const char* word;
    uint64_t hash;
    uint32_t length;
    uint32_t value;
    uint32_t generation;  // live when it is the table's, or kKept
  };
  static constexpr uint32_t kKept = UINT32_MAX;
  bool Live(const Entry& e) const { return e.generation == generation_ || e.generation == kKept; }

  // Inline: every token of every message asks a table or two.
  const Entry* Slot(const char* word, size_t length, uint64_t hash) const {
    const uint64_t mask = capacity_ - 1;
    for (uint64_t at = hash & mask;; at = (at + 1) & mask) {
      const Entry* e = entries_ + at;
      if (!Live(*e)) return e;
      if (e->hash == hash && e->length == length && Same(e->word, word, length)) return e;
    }
  }
  // Words are short: a loop is cheaper than a call.
  static bool Same(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  bool Grow();

  const ZAQAllocator* allocator_;
  Entry* entries_ = nullptr;
  uint64_t capacity_ = 0;  // a power of two
  uint64_t count_ = 0;  // the kept words included
  uint64_t kept_ = 0;
  uint32_t generation_ = 1;  // never kKept
};

}  // namespace filtration
