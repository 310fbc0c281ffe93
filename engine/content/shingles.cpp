#include "engine/content/shingles.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"

namespace {

constexpr std::array<uint16_t, 256> MakeCrc16Table() {
  std::array<uint16_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    table[i] = crc;
  }
  return table;
}

constexpr auto kCrc16Table = MakeCrc16Table();

struct Method {
  char letter;
  int a;
  int b;
};

// Indexed by (type - 1) + 2 * (version - 1).
constexpr Method kMethods[6] = {{'D', 3, 3}, {'D', 3, 3}, {'E', 4, 8},
                                {'D', 3, 3}, {'E', 4, 8}, {'D', 3, 3}};

uint16_t WordHash(const normalized_text& nt, const chunk_ref* c) {
  return shingles_crc16(nt.ntxt + c->s_pos, static_cast<size_t>(c->e_pos - c->s_pos));
}

chunk_ref* LinkWords(normalized_text& nt) {
  chunk_ref* pool = nt.chunks_pool;
  const int n = nt.chunks_used;
  for (int i = 0; i < n; ++i) pool[i].next = i + 1 < n ? &pool[i + 1] : nullptr;
  return pool;
}

bool AllocateShingles(const ZAQAllocator* allocator, shingles* r, int count) {
  r->num_alloc = count;
  r->sarr = static_cast<shingle*>(ZAQCalloc(allocator, sizeof(shingle) * static_cast<size_t>(count)));
  if (r->sarr == nullptr) {
    r->num_alloc = 0;
    return false;
  }
  return true;
}

bool MethodD(const ZAQAllocator* allocator, shingles* r, int d) {
  r->num = 0;
  normalized_text& nt = r->nt;
  if (nt.chunks_used <= 0 || nt.chunks_pool == nullptr) return true;
  chunk_ref* first = LinkWords(nt);
  if (!AllocateShingles(allocator, r, nt.chunks_used + 1)) return false;
  chunk_ref* g = first;
  chunk_ref* last = nullptr;
  int sum = 0;
  bool stopped = false;
  for (chunk_ref* w = first; w != nullptr;) {
    chunk_ref* following = w->next;  // before g, which may be w, is rewritten
    last = w;
    sum += w->olen;
    if (WordHash(nt, w) % d == 0) {
      if (r->num_max > 0 && r->num == r->num_max) {
        r->flags |= kShinglesTruncated;
        stopped = true;
        break;
      }
      r->sarr[r->num++].chunk = g;
      g->e_pos = w->e_pos;
      g->olen = sum;
      g->next = nullptr;
      sum = 0;
      g = following;
    }
    w = following;
  }
  if (!stopped && g != nullptr) {
    if (r->num_max != 0 && r->num >= r->num_max) {
      r->flags |= kShinglesTruncated;
    } else {
      r->sarr[r->num++].chunk = g;
      g->e_pos = last->e_pos;
      g->olen = sum;
      g->next = nullptr;
    }
  }
  return true;
}

bool MethodE(const ZAQAllocator* allocator, shingles* r, int n, int e) {
  r->num = 0;
  normalized_text& nt = r->nt;
  if (nt.chunks_used <= 0 || nt.chunks_pool == nullptr) return true;
  chunk_ref* head = LinkWords(nt);
  if (!AllocateShingles(allocator, r, nt.chunks_used / 4 + 1)) return false;
  for (int m = n; m < e && head != nullptr; ++m) {
    chunk_ref* prev = nullptr;
    chunk_ref* p = head;
    while (p != nullptr) {
      chunk_ref* q = p;
      int k = 1;
      while (WordHash(nt, q) % m != 0 && q->next != nullptr) {
        q = q->next;
        ++k;
      }
      chunk_ref* after = q->next;
      if (k < n) {
        prev = q;
        p = after;
        continue;
      }
      if (prev != nullptr) {
        prev->next = after;
      } else {
        head = after;
      }
      if (r->num_max > 0 && r->num == r->num_max) {
        if (head != nullptr) r->flags |= kShinglesTruncated;
        return true;
      }
      r->sarr[r->num++].chunk = p;
      chunk_ref* c = p->next;
      p->next = nullptr;
      chunk_ref* tail = p;
      for (int i = 1; i < k; ++i) {
        chunk_ref* c_next = c->next;
        if (tail->e_pos == c->s_pos - 1) {
          tail->e_pos = c->e_pos;
          tail->olen = c->opos + c->olen - tail->opos;
        } else {
          tail->next = c;
          c->next = nullptr;
          tail = c;
          if (c->s_pos > 0) --c->s_pos;  // begin with the byte before the word
        }
        c = c_next;
      }
      p = after;
    }
  }
  if (head != nullptr) {
    if (r->num_max > 0 && r->num >= r->num_max) {
      r->flags |= kShinglesTruncated;
    } else {
      r->sarr[r->num++].chunk = head;
      for (chunk_ref* c = head->next; c != nullptr; c = c->next) {
        if (c->s_pos > 0) --c->s_pos;
      }
    }
  }
  return true;
}

void HashShingles(shingles* r) {
  for (int i = 0; i < r->num; ++i) {
    uint32_t crc = 0xFFFFFFFFu;
    for (const chunk_ref* c = r->sarr[i].chunk; c != nullptr; c = c->next) {
      crc = shingles_crc32_update(crc, r->nt.ntxt + c->s_pos,
                                  static_cast<size_t>(c->e_pos - c->s_pos));
    }
    r->sarr[i].hv = crc;
  }
}

}  // namespace

uint16_t shingles_crc16(const char* data, size_t length) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t byte = static_cast<uint8_t>(data[i]);
    crc = static_cast<uint16_t>((crc << 8) ^ kCrc16Table[((crc >> 8) ^ byte) & 0xFF]);
  }
  return crc;
}

uint32_t shingles_crc32_update(uint32_t crc, const char* data, size_t length) {
  // The bare register update: zlib's CRC-32 without its two inversions.
  return ~static_cast<uint32_t>(crc32_z(~crc, reinterpret_cast<const Bytef*>(data), length));
}

void normalized_text_free(const ZAQAllocator* allocator, normalized_text* text) {
  if (text == nullptr) return;
  allocator = ZAQResolveAllocator(allocator);
  ZAQFree(allocator, text->ntxt);
  ZAQFree(allocator, text->utxt);
  ZAQFree(allocator, text->chunks_pool);
  memset(text, 0, sizeof(*text));
}

void shingles_free(const ZAQAllocator* allocator, shingles* record) {
  if (record == nullptr) return;
  allocator = ZAQResolveAllocator(allocator);
  ZAQFree(allocator, record->sarr);
  normalized_text_free(allocator, &record->nt);
  memset(record, 0, sizeof(*record));
}

namespace {

// A block of count elements of which the first used are copied; null for none.
template <typename T>
bool CopyBlock(const ZAQAllocator* allocator, const T* from, int count, int used, T** to) {
  *to = nullptr;
  if (from == nullptr || count <= 0) return true;
  *to = static_cast<T*>(ZAQCalloc(allocator, sizeof(T) * static_cast<size_t>(count)));
  if (*to == nullptr) return false;
  used = std::clamp(used, 0, count);
  if (used > 0) std::memcpy(*to, from, sizeof(T) * static_cast<size_t>(used));
  return true;
}

// A reference into the old pool as the same place in the new one; outside it, none.
chunk_ref* Rebased(chunk_ref* p, const chunk_ref* old_pool, int count, chunk_ref* new_pool) {
  if (p == nullptr || old_pool == nullptr || new_pool == nullptr) return nullptr;
  if (p < old_pool || p >= old_pool + count) return nullptr;
  return new_pool + (p - old_pool);
}

}  // namespace

bool shingles_copy(const ZAQAllocator* allocator, const shingles* from, shingles* to) {
  allocator = ZAQResolveAllocator(allocator);
  shingles copy = *from;
  copy.sarr = nullptr;
  copy.nt.ntxt = nullptr;
  copy.nt.utxt = nullptr;
  copy.nt.chunks_pool = nullptr;
  const normalized_text& t = from->nt;
  bool ok = CopyBlock(allocator, from->sarr, from->num_alloc, from->num, &copy.sarr);
  // The texts end with a NUL after their counted bytes.
  ok = ok && CopyBlock(allocator, t.ntxt, std::max(t.size_alloc, t.len + 1), t.len + 1, &copy.nt.ntxt);
  ok = ok && CopyBlock(allocator, t.utxt, t.ulen + 1, t.ulen + 1, &copy.nt.utxt);
  ok = ok && CopyBlock(allocator, t.chunks_pool, t.chunks_alloc, t.chunks_used, &copy.nt.chunks_pool);
  if (!ok) {
    shingles_free(allocator, &copy);
    std::memset(to, 0, sizeof(*to));
    return false;
  }
  if (t.ntxt == nullptr) copy.nt.size_alloc = 0;
  const int pool = copy.nt.chunks_pool != nullptr ? t.chunks_alloc : 0;
  for (int i = 0; i < std::clamp(t.chunks_used, 0, pool); ++i) {
    copy.nt.chunks_pool[i].next = Rebased(t.chunks_pool[i].next, t.chunks_pool, pool, copy.nt.chunks_pool);
  }
  const int shingles_used = copy.sarr != nullptr ? std::clamp(from->num, 0, from->num_alloc) : 0;
  for (int i = 0; i < shingles_used; ++i) {
    copy.sarr[i].chunk = Rebased(from->sarr[i].chunk, t.chunks_pool, pool, copy.nt.chunks_pool);
  }
  *to = copy;
  return true;
}

int shingles_make(const ZAQAllocator* allocator, const LoaderContext* context, const char* text,
                  int length, shingles* record) {
  txmorph_interface* txmorph =
      context != nullptr ? FindInterfaceAs<txmorph_interface>(context, kInterfaceIdTxMorph)
                         : nullptr;
  return shingles_make(allocator, txmorph, text, length, record);
}

int shingles_make(const ZAQAllocator* allocator, txmorph_interface* txmorph, const char* text,
                  int length, shingles* record) {
  if (record == nullptr) return -1;
  allocator = ZAQResolveAllocator(allocator);
  memset(&record->nt, 0, sizeof(record->nt));
  if (record->type != 1 && record->type != 2) return -1;
  if (record->version > 3) return -1;
  if (record->version == 0) record->version = 3;
  const Method& method = kMethods[(record->type - 1) + 2 * (record->version - 1)];
  if ((record->flags & kShinglesSkipNormalize) == 0) {
    if (txmorph == nullptr) return -1;
    if (txmorph->text_normalize(allocator, text, length, nullptr, &record->nt) == 0) {
      normalized_text_free(allocator, &record->nt);
      return 0;
    }
  }
  if (record->nt.ntxt == nullptr) return -1;
  const bool made = method.letter == 'D' ? MethodD(allocator, record, method.a)
                                         : MethodE(allocator, record, method.a, method.b);
  if (!made) return -1;
  HashShingles(record);
  return record->num;
}

uint64_t shingles_distance(const shingles* record, const int* values, int count) {
  uint32_t table[100];
  size_t size = 0;
  if (record != nullptr && record->sarr != nullptr && record->num > 0) {
    size = record->num < 100 ? static_cast<size_t>(record->num) : 100;
    for (size_t i = 0; i < size; ++i) table[i] = record->sarr[i].hv;
  }
  const uint64_t listed = values != nullptr && count > 0 ? static_cast<uint64_t>(count) : 0;
  uint64_t matches = 0;
  for (uint64_t j = 0; j < listed; ++j) {
    const uint32_t v = static_cast<uint32_t>(values[j]);
    for (size_t i = 0; i < size; ++i) {
      if (table[i] != 0 && table[i] == v) {
        table[i] = 0;
        ++matches;
        break;
      }
    }
  }
  const uint64_t n = listed > size ? listed : size;
  if (n == 0) return 100000;
  return (n - (matches < n ? matches : n)) * 100000 / n;
}
