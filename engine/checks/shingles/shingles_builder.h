// The shingles of a message's text parts: for each qualifying part a long set and, when the
// long one falls short of the caller's threshold, a short set that fills the room, both made
// by the shingles kernel over the part's saved filtration text.
#pragma once

#include <cstdint>

#include "engine/content/model/content_interpreter.h"
#include "engine/content/shingles.h"
#include "zaq/interface.h"
#include "zaq/interpreter_api.h"

// One item per text part; the first five fields are the names the rules see.
struct KWY2_shingles {
  shingles sh;                // long set
  shingles shs;               // short set; all zero when the part has none
  int64_t request_query_num;  // the hash-lookup request that carries the item
  int64_t request_hash_num;   // the item's position in that request
  uint8_t visible;            // 1 for the message's main text part
  IContentEntity* entity;
  hashes_res_t* reply;        // the item's answer in a reply block, or null
  int32_t selected;
};

static_assert(offsetof(KWY2_shingles, shs) == 88);
static_assert(offsetof(KWY2_shingles, request_query_num) == 176);
static_assert(offsetof(KWY2_shingles, visible) == 192);
static_assert(offsetof(KWY2_shingles, entity) == 200);
static_assert(sizeof(KWY2_shingles) == 224);

// The threshold value that asks for short shingles only.
constexpr uint64_t kShortShinglesOnly = ~0ull;

class KWYShinglesBuilder : public AbstractInterfaceImpl {
 public:
  KWYShinglesBuilder(const ZAQAllocator* allocator, LoaderContext* context);
  ~KWYShinglesBuilder() override;
  KWYShinglesBuilder(const KWYShinglesBuilder&) = delete;
  KWYShinglesBuilder& operator=(const KWYShinglesBuilder&) = delete;

  // The message to shingle; the owner keeps it alive while building.
  void SetContentInterpreter(ContentInterpreter* interpreter) { interpreter_ = interpreter; }

  // Appends the items of the message: 22 without an interpreter, else 0 whatever the
  // single parts gave. A non-zero level replaces the builder's.
  int MakeShinglesFromMIME(uint16_t level, uint64_t threshold);

  KWY2_shingles* items() const { return items_; }
  uint64_t count() const { return count_; }
  uint64_t capacity() const { return capacity_; }
  uint16_t level() const { return level_; }

 private:
  void PrepareParts();
  void MakeShinglesFromEntity(ContentEntity* entity, bool visible, uint64_t threshold);
  // Room for one more item; false (logged) when the array cannot grow.
  bool Reserve();

  ContentInterpreter* interpreter_ = nullptr;
  txmorph_interface* txmorph_ = nullptr;
  uint64_t capacity_ = 0;
  uint64_t count_ = 0;
  uint16_t level_ = 0;
  KWY2_shingles* items_ = nullptr;
};
