/*
 * Stores text-to-integer entries, duplicates included, in one block of buckets followed by a
 * bitmap of the buckets initialised so far. BucketOf turns a text into a bucket, where the
 * in-place entry is tried before the side array in slot order, so entries of equal text keep their
 * insertion order. Removal refills the in-place entry from the side array, so an in-place key of 0
 * means the bucket holds no entry. Side slots with key 0 are holes that searches skip. Without a
 * table, after Free or a failed Init, inserts and lookups fail.
 */
#include "foundation/containers/strings_hash.h"

#include <bit>
#include <cstring>

#include "foundation/core/errors.h"

namespace {

// Side array: capacity, used (one past the highest slot filled), live and four bytes of
// padding; then the slots {key, value}. Keys and values are often pointers to live blocks:
// on 8-byte boundaries, a leak checker (which reads aligned words only) sees them.
constexpr size_t kHeaderBytes = 4 * sizeof(int32_t);
constexpr size_t kSlotBytes = 2 * sizeof(uint64_t);
// Side arrays grow by a fixed step, to 8, 16, then 24 slots. The first one takes 16 + 8 * 16 = 144
// bytes.
constexpr int32_t kSlotStep = 8;

// The block is raw bytes, so fields are copied in and out with memcpy rather than read through a
// cast pointer.
int32_t GetField(const unsigned char* block, int index) {
  int32_t v;
  std::memcpy(&v, block + index * sizeof(int32_t), sizeof v);
  return v;
}
void SetField(unsigned char* block, int index, int32_t v) {
  std::memcpy(block + index * sizeof(int32_t), &v, sizeof v);
}
int32_t Capacity(const unsigned char* b) { return GetField(b, 0); }
int32_t Used(const unsigned char* b) { return GetField(b, 1); }
int32_t Live(const unsigned char* b) { return GetField(b, 2); }

uint64_t SlotKey(const unsigned char* b, int32_t slot) {
  uint64_t k;
  std::memcpy(&k, b + kHeaderBytes + slot * kSlotBytes, sizeof k);
  return k;
}
int64_t SlotValue(const unsigned char* b, int32_t slot) {
  int64_t v;
  std::memcpy(&v, b + kHeaderBytes + slot * kSlotBytes + sizeof(uint64_t), sizeof v);
  return v;
}
void SetSlot(unsigned char* b, int32_t slot, uint64_t key, int64_t value) {
  std::memcpy(b + kHeaderBytes + slot * kSlotBytes, &key, sizeof key);
  std::memcpy(b + kHeaderBytes + slot * kSlotBytes + sizeof(uint64_t), &value, sizeof value);
}

// n must be at most 4, where the last shift is 24. Building the value byte by byte gives the same
// hash on machines of either byte order; n of 0 gives 0.
uint32_t ReadLE32(const unsigned char* p, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

TrivialStringsHashKeysAccessor* TrivialStringsHashKeysAccessor::Instance() {
  // Built on the first call, so a table constructed during static initialisation can already use
  // it.
  static TrivialStringsHashKeysAccessor instance;
  return &instance;
}

// bits is capped at 30, so a request for 40 gives 2^30 buckets. The accessor is kept as a pointer
// and not deleted here, so it must outlive its use by the table.
StringsHash::StringsHash(const ZAQAllocator* allocator, uint32_t bits,
                         StringsHashKeysAccessor* accessor, CompareFunction compare,
                         HashFunction hash)
    : m_hash(hash),
      m_bits(bits > 30 ? 30 : bits),
      m_allocator(ZAQResolveAllocator(allocator)),
      m_accessor(accessor != nullptr ? accessor : TrivialStringsHashKeysAccessor::Instance()),
      m_compare(compare != nullptr ? compare : &std::strcmp) {
  Init();
}

StringsHash::~StringsHash() { Free(); }

namespace {

// Rounds up to whole words: 16 buckets need one word, 128 need two.
size_t FilledWords(uint32_t count) { return (static_cast<size_t>(count) + 63) / 64; }

}  // namespace

void StringsHash::Init() {
  // The old table goes first, so when the allocation below fails m_buckets is null, the state the
  // other methods test for.
  Free();
  const uint32_t count = 1u << m_bits;
  const size_t table_bytes = static_cast<size_t>(count) * sizeof(Bucket);
  const size_t map_bytes = FilledWords(count) * sizeof(uint64_t);
  auto* block = static_cast<unsigned char*>(ZAQMalloc(m_allocator, table_bytes + map_bytes));
  if (block == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  m_buckets = reinterpret_cast<Bucket*>(block);
  m_filled = reinterpret_cast<uint64_t*>(block + table_bytes);
  // Only the map is cleared. A bucket's contents are indeterminate until its bit is set, so they
  // must not be read before that.
  std::memset(m_filled, 0, map_bytes);
  m_bucket_count = count;
  m_mask = count - 1;
  // Leaves the top m_bits of a 32-bit hash: with 4 bits there are 16 buckets, the mask is 15 and
  // the shift 28.
  m_shift = 32 - m_bits;
}

StringsHash::Bucket& StringsHash::Touch(uint32_t bucket) {
  // Bucket 70 is bit 6 of word 1. The first touch zeroes the bucket, which gives later code a
  // valid key and overflow pointer to test.
  uint64_t& word = m_filled[bucket >> 6];
  const uint64_t bit = uint64_t{1} << (bucket & 63);
  if ((word & bit) == 0) {
    m_buckets[bucket] = Bucket{0, 0, nullptr};
    word |= bit;
  }
  return m_buckets[bucket];
}

uint32_t StringsHash::NextFilled(uint32_t from) const {
  if (from >= m_bucket_count) return m_bucket_count;
  size_t w = from >> 6;
  // Bits below the starting bucket are masked off in the first word only: from 70, the search
  // begins in word 1 with bits 0 to 5 cleared.
  uint64_t word = m_filled[w] & (~uint64_t{0} << (from & 63));
  const size_t words = FilledWords(m_bucket_count);
  while (word == 0) {
    if (++w == words) return m_bucket_count;
    word = m_filled[w];
  }
  const size_t bucket = w * 64 + static_cast<size_t>(std::countr_zero(word));
  return bucket < m_bucket_count ? static_cast<uint32_t>(bucket) : m_bucket_count;
}

void StringsHash::FreeOverflows() {
  if (m_buckets == nullptr) return;
  // The count ends the walk as soon as the last side array is freed, and a table without side
  // arrays skips it altogether.
  for (uint32_t i = NextFilled(0); i < m_bucket_count && m_overflows != 0;
       i = NextFilled(i + 1)) {
    if (m_buckets[i].overflow == nullptr) continue;
    ZAQFree(m_allocator, m_buckets[i].overflow);
    m_buckets[i].overflow = nullptr;
    --m_overflows;
  }
  m_overflows = 0;
}

void StringsHash::Reset() {
  // Emptied in place: an allocation here could fail and leave the hash without a table.
  if (m_buckets == nullptr) {
    Init();
    return;
  }
  // Must come before the map is cleared, since the map is how the side arrays are found.
  FreeOverflows();
  std::memset(m_filled, 0, FilledWords(m_bucket_count) * sizeof(uint64_t));
}

void StringsHash::Free() {
  FreeOverflows();
  if (m_buckets != nullptr) ZAQFree(m_allocator, m_buckets);
  m_buckets = nullptr;
  m_filled = nullptr;
  m_bucket_count = 0;
  m_mask = 0;
}

bool StringsHash::CopyFrom(const StringsHash& other) {
  // Emptiness is judged by the filled bits, not by entries: a bucket emptied through Remove keeps
  // its bit, and the copy is refused until Reset.
  if (m_buckets == nullptr || other.m_buckets == nullptr || m_bits != other.m_bits ||
      NextFilled(0) != m_bucket_count) {
    return false;
  }
  // Copied first, so that the walk below visits other's filled buckets. Until the walk reaches
  // them, those buckets still hold indeterminate contents.
  std::memcpy(m_filled, other.m_filled, FilledWords(m_bucket_count) * sizeof(uint64_t));
  for (uint32_t i = NextFilled(0); i < m_bucket_count; i = NextFilled(i + 1)) {
    const Bucket& from = other.m_buckets[i];
    // The pointer starts as null rather than other's block, so a failed allocation cannot lead
    // Reset to free memory that other owns.
    m_buckets[i] = Bucket{from.key, from.value, nullptr};
    if (from.overflow == nullptr) continue;
    const size_t bytes = kHeaderBytes + static_cast<size_t>(Capacity(from.overflow)) * kSlotBytes;
    auto* block = static_cast<unsigned char*>(ZAQMalloc(m_allocator, bytes));
    if (block == nullptr) {
      // The buckets after this one still hold no side array of their own.
      for (uint32_t j = NextFilled(i + 1); j < m_bucket_count; j = NextFilled(j + 1)) {
        m_buckets[j].overflow = nullptr;
      }
      Reset();
      return false;
    }
    std::memcpy(block, from.overflow, bytes);
    m_buckets[i].overflow = block;
    ++m_overflows;
  }
  return true;
}

bool StringsHash::AssignFrom(const StringsHash& other) {
  if (m_buckets == nullptr || other.m_buckets == nullptr || m_bits != other.m_bits) {
    if (m_buckets != nullptr) Reset();
    return false;
  }
  const size_t words = FilledWords(m_bucket_count);
  for (size_t w = 0; w < words; ++w) {
    const uint64_t mine = m_filled[w];
    const uint64_t theirs = other.m_filled[w];
    // Visits the buckets filled on either side, lowest bit first. If mine is 0101 and theirs 0110,
    // left is 0111: bucket 0 is emptied, 1 is newly filled and 2 is overwritten. The masks are
    // copies, because m_filled[w] changes during the loop.
    for (uint64_t left = mine | theirs; left != 0; left &= left - 1) {
      const int bit_index = std::countr_zero(left);
      const uint64_t bit = uint64_t{1} << bit_index;
      const size_t i = w * 64 + static_cast<size_t>(bit_index);
      // The overflow pointer may be read only when this table's own bit is set; otherwise the
      // bucket was not initialised.
      unsigned char* kept = (mine & bit) != 0 ? m_buckets[i].overflow : nullptr;
      if ((theirs & bit) == 0) {
        if (kept != nullptr) {
          ZAQFree(m_allocator, kept);
          --m_overflows;
        }
        m_filled[w] &= ~bit;
        continue;
      }
      const Bucket& from = other.m_buckets[i];
      unsigned char* block = nullptr;
      if (from.overflow != nullptr) {
        const size_t bytes = kHeaderBytes + static_cast<size_t>(Capacity(from.overflow)) * kSlotBytes;
        // The capacities must be equal because the whole block is copied, its capacity field
        // included.
        if (kept != nullptr && Capacity(kept) == Capacity(from.overflow)) {
          block = kept;
          kept = nullptr;
        } else {
          block = static_cast<unsigned char*>(ZAQMalloc(m_allocator, bytes));
          if (block == nullptr) {
            // Every filled bucket still owns what it points at: Reset frees them all.
            if ((mine & bit) == 0) m_buckets[i] = Bucket{0, 0, nullptr};
            m_filled[w] |= bit;
            Reset();
            return false;
          }
          ++m_overflows;
        }
        std::memcpy(block, from.overflow, bytes);
      }
      // Still set when other's bucket has no side array or one of another capacity, so the old
      // block is surplus now.
      if (kept != nullptr) {
        ZAQFree(m_allocator, kept);
        --m_overflows;
      }
      m_buckets[i] = Bucket{from.key, from.value, block};
      m_filled[w] |= bit;
    }
  }
  return true;
}

uint32_t StringsHash::BuiltinHash(const char* text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const size_t length = std::strlen(text);
  const size_t words = length / 4;
  // The one to three bytes after the last whole word start the seed, and each word is then XORed
  // in. For "abcdef" the tail is 0x6665 and the word 0x64636261, so the seed is 0x64630404.
  uint32_t seed = ReadLE32(p + words * 4, length % 4);
  for (size_t i = 0; i < words; ++i) seed ^= ReadLE32(p + i * 4, 4);
  uint32_t h = seed * 0x9CCF931Au;
  // The remainder alters a single value: 0xFFFFFFFF becomes 0.
  return h % 0xFFFFFFFFu;
}

uint32_t StringsHash::BucketOf(const char* text) const {
  // A supplied hash is used by its low bits, unlike the built-in one, whose multiplication mixes
  // best into the top bits. It should therefore vary in its low bits.
  if (m_hash != nullptr) return m_hash(text) & m_mask;
  // A 64-bit shift keeps a one-bucket table (shift 32) defined.
  return static_cast<uint32_t>(static_cast<uint64_t>(BuiltinHash(text)) >> m_shift) & m_mask;
}

bool StringsHash::Matches(uint64_t key, const char* text) const {
  // Empty entries and holes are turned away before the accessor is asked about them.
  if (key == 0) return false;
  const char* key_text = m_accessor->KeyText(static_cast<int64_t>(key));
  return key_text != nullptr && m_compare(key_text, text) == 0;
}

uint32_t StringsHash::Insert(const char* text, int64_t value) {
  if (m_buckets == nullptr || text == nullptr) return 0;
  return InsertIn(BucketOf(text), text, value);
}

uint32_t StringsHash::InsertIn(uint32_t bucket, const char* text, int64_t value) {
  if (m_buckets == nullptr || text == nullptr || bucket >= m_bucket_count) return 0;
  // Asked before Touch, so a refused text leaves the bucket unmarked.
  const int64_t handle = m_accessor->KeyHandle(text);
  // 0 marks an empty bucket and -1 a text the accessor does not know.
  if (handle == 0 || handle == -1) return 0;
  Bucket& b = Touch(bucket);
  // An empty in-place entry means there are no live side entries either, so the new count is 1.
  if (b.key == 0) {
    b.key = static_cast<uint64_t>(handle);
    b.value = value;
    return 1;
  }
  unsigned char* block = b.overflow;
  // Used decides, not Live: holes below Used are not refilled, so a new entry always lands behind
  // the older ones.
  if (block == nullptr || Used(block) == Capacity(block)) {
    const int32_t old_capacity = block == nullptr ? 0 : Capacity(block);
    const int32_t capacity = old_capacity + kSlotStep;
    const size_t bytes = kHeaderBytes + static_cast<size_t>(capacity) * kSlotBytes;
    auto* grown = static_cast<unsigned char*>(
        block == nullptr ? ZAQMalloc(m_allocator, bytes) : ZAQRealloc(m_allocator, block, bytes));
    if (grown == nullptr) return 0;
    if (block == nullptr) {
      std::memset(grown, 0, kHeaderBytes);
      ++m_overflows;
    }
    // Only the added slots are cleared; those before old_capacity hold entries carried over from
    // the smaller block.
    std::memset(grown + kHeaderBytes + static_cast<size_t>(old_capacity) * kSlotBytes, 0,
                static_cast<size_t>(kSlotStep) * kSlotBytes);
    SetField(grown, 0, capacity);
    b.overflow = block = grown;
  }
  const int32_t used = Used(block);
  SetSlot(block, used, static_cast<uint64_t>(handle), value);
  SetField(block, 1, used + 1);
  SetField(block, 2, Live(block) + 1);
  // The extra one is the in-place entry, which is occupied whenever this point is reached: the
  // third entry of a bucket makes Live 2 and returns 3.
  return static_cast<uint32_t>(Live(block)) + 1;
}

bool StringsHash::FindNth(const char* text, uint32_t n, int64_t* handle, int64_t* value) const {
  if (m_buckets == nullptr || text == nullptr) return false;
  return FindNthIn(BucketOf(text), text, n, handle, value);
}

bool StringsHash::FindNthIn(uint32_t bucket, const char* text, uint32_t n, int64_t* handle,
                            int64_t* value) const {
  if (m_buckets == nullptr || text == nullptr || bucket >= m_bucket_count) return false;
  const Bucket* filled = Peek(bucket);
  if (filled == nullptr) return false;
  const Bucket& b = *filled;
  auto found = [&](uint64_t key, int64_t v) {
    if (handle != nullptr) *handle = static_cast<int64_t>(key);
    if (value != nullptr) *value = v;
    return true;
  };
  // n counts down once per match. With n = 2 and a matching in-place entry, the second match in
  // the side array is returned.
  if (Matches(b.key, text)) {
    if (n == 0) return found(b.key, b.value);
    --n;
  }
  if (b.overflow == nullptr) return false;
  for (int32_t s = 0; s < Used(b.overflow); ++s) {
    uint64_t key = SlotKey(b.overflow, s);
    if (!Matches(key, text)) continue;
    if (n == 0) return found(key, SlotValue(b.overflow, s));
    --n;
  }
  return false;
}

int StringsHash::Remove(const char* text) { return RemoveMatching(text, false, 0); }

int StringsHash::RemoveValue(const char* text, int64_t value) {
  return RemoveMatching(text, true, value);
}

int StringsHash::RemoveMatching(const char* text, bool by_value, int64_t value) {
  if (m_buckets == nullptr || text == nullptr) return 0;
  const uint32_t bucket = BucketOf(text);
  if (Peek(bucket) == nullptr) return 0;
  Bucket& b = m_buckets[bucket];
  unsigned char* block = b.overflow;
  int32_t freed = -1;
  if (Matches(b.key, text) && (!by_value || b.value == value)) {
    b.key = 0;
    b.value = 0;
    // The first live side entry moves into the bucket.
    if (block != nullptr) {
      // Taking the first live slot, not the last, keeps the order of the remaining entries and the
      // rule that an empty in-place key means an empty bucket.
      for (int32_t s = 0; s < Used(block); ++s) {
        if (SlotKey(block, s) != 0) {
          b.key = SlotKey(block, s);
          b.value = SlotValue(block, s);
          freed = s;
          break;
        }
      }
    }
    // There was nothing to move up, so the removal is complete and no slot needs clearing.
    if (freed < 0) return 1;
  } else {
    if (block == nullptr) return 0;
    for (int32_t s = 0; s < Used(block); ++s) {
      if (Matches(SlotKey(block, s), text) && (!by_value || SlotValue(block, s) == value)) {
        freed = s;
        break;
      }
    }
    if (freed < 0) return 0;
  }
  // Both branches arrive here with a slot to clear: one whose entry moved into the bucket, or the
  // matching side entry itself.
  SetSlot(block, freed, 0, 0);
  SetField(block, 2, Live(block) - 1);
  // Only a removal at the end can lower Used. If slot 1 of three is already a hole, removing slot
  // 2 takes Used from 3 to 1, and Insert can use both slots again.
  if (freed == Used(block) - 1) {
    int32_t used = freed;
    while (used > 0 && SlotKey(block, used - 1) == 0) --used;
    SetField(block, 1, used);
  }
  return 1;
}

bool StringsHash::Update(const char* text, int64_t value) {
  if (m_buckets == nullptr || text == nullptr) return false;
  const uint32_t bucket = BucketOf(text);
  if (Peek(bucket) == nullptr) return false;
  Bucket& b = m_buckets[bucket];
  bool seen = false;
  // When the in-place entry matches it is the first one, so every match in the side array is then
  // a duplicate to drop.
  if (Matches(b.key, text)) {
    b.value = value;
    seen = true;
  }
  unsigned char* block = b.overflow;
  if (block == nullptr) return seen;
  // The first entry of the key takes the value; later ones go, so the key has one value.
  for (int32_t s = 0; s < Used(block); ++s) {
    if (!Matches(SlotKey(block, s), text)) continue;
    if (!seen) {
      SetSlot(block, s, SlotKey(block, s), value);
      seen = true;
    } else {
      SetSlot(block, s, 0, 0);
      SetField(block, 2, Live(block) - 1);
    }
  }
  // Several slots may have been cleared, so trailing holes are trimmed once, after the loop; the
  // last slot below Used is live again.
  int32_t used = Used(block);
  while (used > 0 && SlotKey(block, used - 1) == 0) --used;
  SetField(block, 1, used);
  return seen;
}

bool StringsHash::Next(Cursor* cursor, const char** text, int64_t* value) const {
  if (m_buckets == nullptr || cursor == nullptr) return false;
  while (cursor->bucket < m_bucket_count) {
    if (Peek(cursor->bucket) == nullptr) {
      // Empty buckets are passed over a word of the filled map at a time.
      cursor->bucket = NextFilled(cursor->bucket);
      cursor->slot = -1;
      continue;
    }
    const Bucket& b = m_buckets[cursor->bucket];
    if (cursor->slot < 0) {
      // Moved on before the entry is returned, so the next call goes straight to the side array.
      cursor->slot = 0;
      if (b.key != 0) {
        if (text != nullptr) *text = m_accessor->KeyText(static_cast<int64_t>(b.key));
        if (value != nullptr) *value = b.value;
        return true;
      }
    }
    if (b.overflow != nullptr) {
      for (int32_t s = cursor->slot; s < Used(b.overflow); ++s) {
        uint64_t key = SlotKey(b.overflow, s);
        if (key == 0) continue;
        // The cursor stores the slot to try next, not the one just given.
        cursor->slot = s + 1;
        if (text != nullptr) *text = m_accessor->KeyText(static_cast<int64_t>(key));
        if (value != nullptr) *value = SlotValue(b.overflow, s);
        return true;
      }
    }
    ++cursor->bucket;
    // Back to -1, so that the next bucket's in-place entry is offered before its side array.
    cursor->slot = -1;
  }
  return false;
}

uint32_t StringsHash::BucketSize(uint32_t bucket) const {
  if (m_buckets == nullptr || bucket >= m_bucket_count || Peek(bucket) == nullptr) return 0;
  const Bucket& b = m_buckets[bucket];
  // A filled bit alone does not prove an entry, since removal may have emptied the bucket, so the
  // key is tested as well.
  uint32_t n = b.key != 0 ? 1 : 0;
  if (b.overflow != nullptr) n += static_cast<uint32_t>(Live(b.overflow));
  return n;
}
