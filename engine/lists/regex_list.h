// The lists of regular expressions: ZAQRegexListImpl keeps PCRE expressions as pattern records
// in the solid buffer, ZAQPhraseListImpl turns wildcard phrases into expressions and
// ZAQEMailListImpl keeps plain addresses and domains in a word set and batches wildcard
// patterns into alternations.
//
// Pattern record (little-endian): S, S compiled bytes, T, T study bytes, 16-bit weight, N, N
// bytes of expression text. The compiled bytes are written for the format's sake but never
// run: what is matched is compiled here, at Add or, for a loaded blob, from each record's text.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/lists/list_data.h"
#include "foundation/containers/unique_strings_buffer.h"
#include "foundation/core/memory.h"
#include "foundation/wordset/pat_tree.h"

struct real_pcre;
struct pcre_extra;

namespace lists {

constexpr int kRegexListOptions = 0x801;  // PCRE_CASELESS | PCRE_UTF8
constexpr unsigned long kRegexRecursionLimit = 500;

// A phrase with '*' and '?' wildcards as an expression that matches anywhere.
EngineString PhraseToRegex(const char* phrase, const ZAQAllocator* allocator);
// A wildcard address pattern as an expression; `non_space` makes the wildcards stand for
// non-space characters, `lower` lower-cases A to Z and lets a leading at sign match any user.
EngineString WildcardToRegex(const char* pattern, bool non_space, bool lower,
                             const ZAQAllocator* allocator);

class ZAQRegexListImpl : public ZAQListData {
 public:
  explicit ZAQRegexListImpl(const ZAQAllocator* allocator);
  ~ZAQRegexListImpl() override;

  uint32_t AfterSetSolidData() override;

  // 0 stored or present already; 1 null or empty, 2 does not compile, 3 no memory, 5 frozen,
  // 16 studying failed.
  uint32_t Add(const char* expression, uint16_t weight);
  // Slot 5. Runs every expression over the text; each match adds its weight to a 16-bit sum
  // and, with a collector, its expression text (or the searched text with `record_text`).
  // `found` is set when a non-zero threshold is reached, or with `record_text` on any match.
  // A text that is not UTF-8 matches nothing.
  virtual uint32_t Match(const char* text, uint64_t length, uint8_t* found, uint16_t threshold,
                         UniqueStringsBuffer* collector, uint8_t record_text);

  uint64_t ExpressionCount() const { return compiled_.size(); }

 protected:
  // The offset of the end-offset slot, reserving and setting it when the payload is empty.
  uint32_t MakeEndSlot();
  uint32_t EndOffset() const { return ReadU32(header().payload_offset); }
  // Whether the slot and the end offset it holds lie within the total size.
  bool EndOffsetValid() const;
  void DropCompiled();

 private:
  struct Compiled {
    real_pcre* code;
    pcre_extra* extra;
    uint32_t text;  // offset of the expression text
    uint32_t text_length;
    uint16_t weight;
    uint32_t compiled_size;  // as stored, for the log
    uint32_t study_size;
  };
  struct Record {
    uint32_t offset;
    uint32_t compiled_size;
    uint32_t study_size;
    uint16_t weight;
    uint32_t text;
    uint32_t text_length;
  };
  // Calls visit(record) for each record up to the end offset; 2 when one runs past it.
  template <typename Visit>
  uint32_t ForEachRecord(Visit&& visit) const;

  std::vector<Compiled, StdAllocator<Compiled>> compiled_;
};

class ZAQPhraseListImpl : public ZAQRegexListImpl {
 public:
  explicit ZAQPhraseListImpl(const ZAQAllocator* allocator) : ZAQRegexListImpl(allocator) {}

  uint32_t GetListType() const override { return kPhraseListType; }
  uint32_t BeforeGetSolidData() override;

  // Only the low 16 bits of the weight count; 1 when they are 0 or the phrase is null or empty.
  uint32_t Add(const char* phrase, uint32_t weight);
};

class ZAQEMailListImpl : public ZAQRegexListImpl {
 public:
  static constexpr uint64_t kAlternationLimit = 1000;
  static constexpr uint16_t kAlternationWeight = 100;

  // Throws ZAQErrorException(3) when the set of taken patterns cannot be made.
  explicit ZAQEMailListImpl(const ZAQAllocator* allocator);
  ~ZAQEMailListImpl() override;

  bool CanSetData() const override { return tree_ == nullptr; }
  uint32_t GetListType() const override { return kEMailListType; }
  uint32_t BeforeGetSolidData() override;
  uint32_t AfterSetSolidData() override;

  uint32_t Add(const char* pattern);
  // Plain patterns: the domain part from the at sign, then the whole address, both lowered.
  // Then the expressions over the address as given. May flush the pending alternation while
  // the list is not frozen; matches on several threads flush it once, the others wait for it.
  uint32_t Match(const char* address, uint8_t* found, UniqueStringsBuffer* collector);
  using ZAQRegexListImpl::Match;

  uint64_t PendingLength() const { return pending_.size(); }

 private:
  uint32_t Flush();
  // Flushes a pending alternation under the lock; 0 when there is none.
  uint32_t FlushPending();
  void DropTree();

  // A host may share a list it never exported between sessions: their first matches meet
  // at the flush, which alone writes to the list. Set while an alternation is pending.
  std::atomic<bool> has_pending_{false};
  std::mutex flush_lock_;
  EngineString pending_;
  uint64_t limit_ = kAlternationLimit;
  pat_tree_t tree_ = nullptr;
  UniqueStringsBuffer taken_;
};

}  // namespace lists
