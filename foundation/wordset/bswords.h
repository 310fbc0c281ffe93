// Word sets: distinct NUL-terminated byte strings numbered 1, 2, 3 ... BSWords reads the
// serialised form "BSW1" without copying the words; BSWordsBuilder grows a set word by word
// and writes that form. Failures are standard exceptions (invalid argument, out of range,
// runtime error, bad allocation); a failed load or save leaves the set as it was.
//
// "BSW1" (little-endian, unaligned): magic "BSW1", uint64 count, then count entries of
// {word bytes, NUL, uint64 id}, written in bytewise word order; ids are 1 ... count.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "foundation/core/memory.h"

namespace wuq {

constexpr char kBSWordsMagic[4] = {'B', 'S', 'W', '1'};
constexpr uint64_t kBSWordsHeaderSize = 12;
// The smallest entry: an empty word's NUL and its id.
constexpr uint64_t kBSWordsMinEntrySize = 9;

// Bytes compared as unsigned values, a shorter word before its extensions.
struct BSWordLess {
  bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) < 0; }
};

class BSWords {
 public:
  explicit BSWords(const ZAQAllocator* allocator);
  BSWords(const BSWords&) = delete;
  BSWords& operator=(const BSWords&) = delete;
  virtual ~BSWords();

  // Reads the serialised form; the words point into buffer, which must outlive the set.
  virtual void Load(const void* buffer, uint64_t size);
  virtual uint64_t Count() const;
  // 0 when absent (also for a null word).
  virtual uint64_t Find(const char* word) const;
  // Null for 0, an id above Count, or an id no entry named.
  virtual const char* Word(uint64_t id) const;

  const ZAQAllocator* allocator() const { return allocator_; }

 protected:
  using WordVector = std::vector<const char*, StdAllocator<const char*>>;
  using WordMap = std::map<const char*, uint64_t, BSWordLess,
                           StdAllocator<std::pair<const char* const, uint64_t>>>;

  const ZAQAllocator* allocator_;
  WordVector words_;
  WordMap ids_;
};

class BSWordsBuilder : public BSWords {
 public:
  explicit BSWordsBuilder(const ZAQAllocator* allocator) : BSWords(allocator) {}
  ~BSWordsBuilder() override;

  // A builder is filled by Add only: "unsupported method".
  void Load(const void* buffer, uint64_t size) override;
  // The id of an equal word, else a copy of the word gets id Count() + 1.
  virtual uint64_t Add(const char* word);
  virtual uint64_t DataSize() const;
  // Writes the serialised form; "out-of-range error" when the next piece does not fit (the
  // bytes written before it stay).
  virtual void Save(void* buffer, uint64_t size) const;
};

}  // namespace wuq
