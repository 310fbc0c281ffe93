// The signature database's storage: configuration, stop dictionary, samples and index in
// their native and portable sections, the sample index tree, and the merge of two databases.

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/codec/byte_order.h"
#include "foundation/core/log.h"
#include "plugins/filtration/linguistic/lp_module.h"
#include "plugins/filtration/signatures/sigdb_internal.h"

using namespace filtration;

namespace {

constexpr uint32_t kConfigVersion = 2;
constexpr uint64_t kConfigSize = 44;
constexpr uint64_t kSamplesHeaderSize = 12;     // XDR u32 form and unsigned hyper count
constexpr uint64_t kPortableSampleSize = 60;    // 5 hypers, a u32 and 16 opaque bytes
constexpr uint64_t kStreamBlock = 1024;
constexpr uint32_t kMergeClearedFlags = 0x3000;

void ApplyDefaults(sigdb_config* c) {
  if (c->min_words == 0) c->min_words = 7;
  if (c->window == 0) c->window = 50;
  if (c->power < 0.001) c->power = 0.2;
  if (c->spread < 0.001) c->spread = 1.0;
  if (c->third_factor < 0.001) c->third_factor = 1.0;
  if (c->tolerance1 < 0.001) c->tolerance1 = 0.2;
  if (c->tolerance2 < 0.001) c->tolerance2 = 0.2;
}

// A section's bytes; false when it is missing or unreadable. data is null for an empty one.
bool SectionBytes(fstorage* storage, uint32_t id, const uint8_t** data, uint64_t* size) {
  fstorage_section* section = fstorage_get_section(storage, id);
  if (section == nullptr) return false;
  *size = fstorage_section_size(section);
  *data = *size > 0 ? fstorage_section_data(section) : nullptr;
  return *size == 0 || *data != nullptr;
}

fstorage_section* WritableSection(fstorage* storage, uint32_t id) {
  fstorage_section* section = fstorage_get_section(storage, id);
  return section != nullptr ? section : fstorage_section_create(storage, id);
}

bool WriteSection(fstorage* storage, uint32_t id, const void* data, uint64_t size) {
  fstorage_section* section = WritableSection(storage, id);
  return section != nullptr && fstorage_section_set_data(section, data, size) == 0;
}

// --- Configuration ------------------------------------------------------------------------

bool LoadConfig(sigdb* db, const uint8_t* p, uint64_t size) {
  // The junk mask at offset 40 must be there too: a section of 41 to 43 bytes is cut.
  if (size < kConfigSize || zaq::ReadBE32(p) < kConfigVersion) {
    db->config = sigdb_config{};
    return false;
  }
  sigdb_config& c = db->config;
  c.flags = zaq::ReadBE32(p + 4);
  c.min_words = zaq::ReadBE32(p + 8);
  c.window = zaq::ReadBE32(p + 16);
  c.spread = zaq::ReadBE32(p + 24) / 1000.0;
  c.third_factor = zaq::ReadBE32(p + 28) / 1000.0;
  c.tolerance1 = zaq::ReadBE32(p + 32) / 1000.0;
  c.tolerance2 = zaq::ReadBE32(p + 36) / 1000.0;
  c.junk_mask = zaq::ReadBE32(p + 40);
  // The stored power is not trusted: the signature code always runs with 0.2.
  c.power = 0.2;
  ApplyDefaults(&c);
  return true;
}

bool SaveConfig(const sigdb* db, fstorage* storage) {
  const sigdb_config& c = db->config;
  auto milli = [](double v) { return static_cast<uint32_t>(v * 1000.0); };
  const uint32_t fields[11] = {kConfigVersion,  c.flags,          c.min_words,
                               c.window,        c.window,         milli(c.power),
                               milli(c.spread), milli(c.third_factor), milli(c.tolerance1),
                               milli(c.tolerance2), c.junk_mask};
  uint8_t bytes[kConfigSize];
  for (int i = 0; i < 11; ++i) zaq::WriteBE32(bytes + 4 * i, fields[i]);
  return WriteSection(storage, kSigConfigSection, bytes, sizeof bytes);
}

// --- Stop dictionary ----------------------------------------------------------------------

// True when a comes before b in the dictionary order.
bool StopBefore(uint32_t a, uint32_t b) {
  const uint32_t fa = FoldWordId(a), fb = FoldWordId(b);
  if (fa != fb) return fa > fb;
  if ((a & kWordIdMask) != (b & kWordIdMask)) return (a & kWordIdMask) > (b & kWordIdMask);
  return a > b;
}

bool LoadStop(sigdb* db, const uint8_t* p, uint64_t size) {
  if (size < 8 || std::memcmp(p, "SD1", 3) != 0 || p[3] > 1) return false;
  const bool big = p[3] == 1;
  const uint32_t count = big ? zaq::ReadBE32(p + 4) : zaq::ReadLE32(p + 4);
  if (count > (size - 8) / 4) return false;
  auto* ids = static_cast<uint32_t*>(ZAQMalloc(db->allocator, (count + 1) * sizeof(uint32_t)));
  if (ids == nullptr) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* q = p + 8 + 4 * uint64_t{i};
    ids[i] = big ? zaq::ReadBE32(q) : zaq::ReadLE32(q);
  }
  ZAQFree(db->allocator, db->stop.ids);
  StopDictionary& stop = db->stop;
  stop.ids = ids;
  stop.capacity = uint64_t{count} + 1;
  stop.count = stop.sorted = count;
  stop.borrowed = false;
  StopFilter(&stop);
  return true;
}

bool SaveStop(sigdb* db, fstorage* storage, int form) {
  if (!StopNormalise(db)) return false;
  const uint64_t size = 8 + 4 * db->stop.count;
  auto* bytes = static_cast<uint8_t*>(ZAQMalloc(db->allocator, size));
  if (bytes == nullptr) return false;
  std::memcpy(bytes, "SD1", 3);
  bytes[3] = static_cast<uint8_t>(form);
  auto put = [&](uint8_t* q, uint32_t v) {
    if (form == kSigFormPortable) {
      zaq::WriteBE32(q, v);
    } else {
      std::memcpy(q, &v, 4);
    }
  };
  put(bytes + 4, static_cast<uint32_t>(db->stop.count));
  for (uint64_t i = 0; i < db->stop.count; ++i) put(bytes + 8 + 4 * i, db->stop.ids[i]);
  const bool ok = WriteSection(storage, kSigStopSection, bytes, size);
  ZAQFree(db->allocator, bytes);
  return ok;
}

// --- Samples ------------------------------------------------------------------------------

// The portable form is XDR (RFC 4506): big-endian 32-bit ints, 64-bit hypers and opaque bytes
// padded to 4. It is coded here: under a sanitizer the C library's XDR calls of a library
// loaded at run time are intercepted and reach glibc's own copy, which does not match libtirpc.
struct XdrCursor {
  uint8_t* p;
  uint64_t size;
  uint64_t at;
  bool encode;

  bool Bytes(void* value, uint64_t n) {
    if (n > size - at || at > size) return false;
    if (encode) {
      std::memcpy(p + at, value, n);
    } else {
      std::memcpy(value, p + at, n);
    }
    at += n;
    return true;
  }
  bool U32(uint32_t* v) {
    uint8_t be[4];
    zaq::WriteBE32(be, *v);
    if (!Bytes(be, 4)) return false;
    *v = zaq::ReadBE32(be);
    return true;
  }
  bool U64(uint64_t* v) {
    uint8_t be[8];
    zaq::WriteBE64(be, *v);
    if (!Bytes(be, 8)) return false;
    *v = zaq::ReadBE64(be);
    return true;
  }
};

// Reads the XDR header: form and count.
bool ReadSamplesHeader(const uint8_t* p, uint64_t size, uint32_t* form, uint64_t* count) {
  if (size < kSamplesHeaderSize) return false;
  XdrCursor xdr{const_cast<uint8_t*>(p), kSamplesHeaderSize, 0, false};
  uint32_t f = 0;
  uint64_t n = 0;
  const bool ok = xdr.U32(&f) && xdr.U64(&n);
  *form = f;
  *count = n;
  return ok;
}

bool XdrSample(XdrCursor* xdr, sigdb_docinfo* d) {
  uint64_t words = d->words, distinct = d->distinct, placeholders = d->placeholders,
           category = d->category_id;
  uint64_t norm;
  std::memcpy(&norm, &d->norm, sizeof norm);
  uint32_t languages = (d->language & 0xFFFF) << 16 | (d->second_language & 0xFFFF);
  if (!xdr->U64(&words) || !xdr->U64(&distinct) || !xdr->U64(&placeholders) ||
      !xdr->U64(&category) || !xdr->U64(&norm) || !xdr->U32(&languages) ||
      !xdr->Bytes(d->sample_id, 16)) {
    return false;
  }
  d->words = words;
  d->distinct = distinct;
  d->placeholders = placeholders;
  d->category_id = category;
  std::memcpy(&d->norm, &norm, sizeof norm);
  d->language = languages >> 16;
  d->second_language = languages & 0xFFFF;
  return true;
}

bool LoadPortableSamples(sigdb* db, const uint8_t* p, uint64_t size, uint64_t count) {
  if (count > (size - kSamplesHeaderSize) / kPortableSampleSize) return false;
  db->samples = static_cast<uint8_t*>(ZAQMalloc(db->allocator, (count + 1) * kDocinfoSize));
  if (db->samples == nullptr) return false;
  db->sample_capacity = count + 1;
  XdrCursor xdr{const_cast<uint8_t*>(p), size, kSamplesHeaderSize, false};
  bool ok = true;
  for (uint64_t i = 0; ok && i < count; ++i) {
    sigdb_docinfo d{};
    ok = XdrSample(&xdr, &d);
    std::memcpy(db->samples + i * kDocinfoSize, &d, sizeof d);
  }
  db->sample_count = ok ? count : 0;
  return ok;
}

bool SaveSamples(const sigdb* db, fstorage* storage, int form) {
  const uint64_t record = form == kSigFormPortable ? kPortableSampleSize : kDocinfoSize;
  const uint64_t size = kSamplesHeaderSize + record * db->sample_count;
  if (size > FSTORAGE_MAX_SECTION_SIZE) return false;
  auto* bytes = static_cast<uint8_t*>(ZAQMalloc(db->allocator, size));
  if (bytes == nullptr) return false;
  XdrCursor xdr{bytes, size, 0, true};
  uint32_t f = static_cast<uint32_t>(form);
  uint64_t n = db->sample_count;
  bool ok = xdr.U32(&f) && xdr.U64(&n);
  if (form == kSigFormPortable) {
    for (uint64_t i = 0; ok && i < db->sample_count; ++i) {
      sigdb_docinfo d = SampleAt(db, i);
      ok = XdrSample(&xdr, &d);
    }
  } else if (db->sample_count > 0) {
    std::memcpy(bytes + kSamplesHeaderSize, db->samples, kDocinfoSize * db->sample_count);
  }
  ok = ok && WriteSection(storage, kSigSamplesSection, bytes, size);
  ZAQFree(db->allocator, bytes);
  return ok;
}

// --- Index --------------------------------------------------------------------------------

// Every record's postings lie inside the postings, every posting names a stored sample.
bool IndexIsSound(const sigdb* db) {
  for (uint64_t i = 0; i < db->index_count; ++i) {
    const IndexRecord r = ReadIndexRecord(db->index, i);
    if (r.count > db->posting_count || r.first > db->posting_count - r.count) return false;
  }
  for (uint64_t i = 0; i < db->posting_count; ++i) {
    if (ReadPosting(db->postings, i).sample >= db->sample_count) return false;
  }
  return true;
}

// Reads the streamed index into owned arrays.
bool LoadStreamedIndex(sigdb* db, const uint8_t* p, uint64_t size) {
  SigArray<uint8_t> records, postings;
  uint64_t pos = 0;
  bool ok = true;
  while (ok && pos < size) {
    if (size - pos < 6) {
      ok = false;
      break;
    }
    const uint32_t id = zaq::ReadBE32(p + pos);
    const uint16_t n = zaq::ReadBE16(p + pos + 4);
    pos += 6;
    if (uint64_t{n} * 4 > size - pos) {
      ok = false;
      break;
    }
    const IndexRecord r{id, postings.count / kPostingSize, n};
    if (records.count + kIndexRecordSize > records.capacity &&
        !records.Reserve(db->allocator, records.capacity + kStreamBlock * kIndexRecordSize)) {
      ok = false;
      break;
    }
    WriteIndexRecord(records.data + records.count, r);
    records.count += kIndexRecordSize;
    const uint64_t need = postings.count + uint64_t{n} * kPostingSize;
    if (need > postings.capacity &&
        !postings.Reserve(db->allocator,
                          std::max(need, postings.capacity + kStreamBlock * kPostingSize))) {
      ok = false;
      break;
    }
    for (uint16_t k = 0; k < n; ++k, pos += 4) {
      const Posting posting{zaq::ReadBE16(p + pos), zaq::ReadBE16(p + pos + 2)};
      std::memcpy(postings.data + postings.count, &posting, kPostingSize);
      postings.count += kPostingSize;
    }
  }
  if (!ok) {
    records.Free(db->allocator);
    postings.Free(db->allocator);
    return false;
  }
  db->index = records.data;
  db->index_count = records.count / kIndexRecordSize;
  db->index_owned = 1;
  db->postings = postings.data;
  db->posting_count = postings.count / kPostingSize;
  db->postings_owned = 1;
  return true;
}

// The loaded index merged with the tree, as owned records and postings.
struct MergedIndex {
  SigArray<IndexRecord> records;
  SigArray<Posting> postings;
};

bool AppendRecord(const sigdb* db, MergedIndex* out, uint32_t id, const IndexRecord* loaded,
                  const TreeNode* node) {
  const uint64_t first = out->postings.count;
  const uint64_t n = (loaded ? loaded->count : 0) + (node ? node->count : 0);
  if (!out->postings.Reserve(db->allocator, first + n + 8192)) return false;
  if (loaded != nullptr) {
    for (uint64_t k = 0; k < loaded->count; ++k) {
      out->postings.data[out->postings.count++] = ReadPosting(db->postings, loaded->first + k);
    }
  }
  if (node != nullptr) {
    std::memcpy(out->postings.data + out->postings.count, node->postings,
                node->count * sizeof(Posting));
    out->postings.count += node->count;
  }
  return out->records.Push(db->allocator, IndexRecord{id, first, n}, 4096);
}

bool MergeIndex(const sigdb* db, MergedIndex* out) {
  uint64_t next = 0;
  // In-order walk of the tree with an explicit stack: the height of an AVL tree stays far
  // below 128.
  int32_t stack[128];
  int depth = 0;
  int32_t cur = db->tree.root;
  while (cur >= 0 || depth > 0) {
    while (cur >= 0) {
      if (depth == 128) return false;
      stack[depth++] = cur;
      cur = db->tree.Node(cur).left;
    }
    const TreeNode& node = db->tree.Node(stack[--depth]);
    const uint32_t key = CompareKey(db, node.key);
    const IndexRecord* same = nullptr;
    IndexRecord r{};
    while (next < db->index_count) {
      r = ReadIndexRecord(db->index, next);
      const uint32_t k = CompareKey(db, r.id);
      if (k > key) break;
      ++next;
      if (k == key) {
        same = &r;
        break;
      }
      if (!AppendRecord(db, out, r.id, &r, nullptr)) return false;
    }
    if (!AppendRecord(db, out, same ? same->id : node.key, same, &node)) return false;
    cur = node.right;
  }
  for (; next < db->index_count; ++next) {
    const IndexRecord r = ReadIndexRecord(db->index, next);
    if (!AppendRecord(db, out, r.id, &r, nullptr)) return false;
  }
  return true;
}

bool SaveIndex(const sigdb* db, fstorage* storage, int form) {
  MergedIndex merged;
  bool ok = MergeIndex(db, &merged);
  uint8_t* bytes = nullptr;
  if (ok && form == kSigFormNative) {
    const uint64_t size = merged.records.count * kIndexRecordSize;
    bytes = static_cast<uint8_t*>(ZAQMalloc(db->allocator, size + 1));
    ok = bytes != nullptr;
    for (uint64_t i = 0; ok && i < merged.records.count; ++i) {
      WriteIndexRecord(bytes + i * kIndexRecordSize, merged.records.data[i]);
    }
    ok = ok && WriteSection(storage, kSigIndexSection, bytes, size) &&
         WriteSection(storage, kSigPostingsSection, merged.postings.data,
                      merged.postings.count * kPostingSize);
  } else if (ok) {
    // Portable: counts, sample indexes and occurrences are cut to 16 bits.
    uint64_t size = 0;
    for (uint64_t i = 0; i < merged.records.count; ++i) {
      size += 6 + 4 * std::min<uint64_t>(merged.records.data[i].count, 0xFFFF);
    }
    bytes = static_cast<uint8_t*>(ZAQMalloc(db->allocator, size + 1));
    ok = bytes != nullptr;
    uint64_t pos = 0;
    for (uint64_t i = 0; ok && i < merged.records.count; ++i) {
      const IndexRecord& r = merged.records.data[i];
      const uint16_t n = static_cast<uint16_t>(std::min<uint64_t>(r.count, 0xFFFF));
      zaq::WriteBE32(bytes + pos, r.id);
      zaq::WriteBE16(bytes + pos + 4, n);
      pos += 6;
      for (uint16_t k = 0; k < n; ++k, pos += 4) {
        const Posting& posting = merged.postings.data[r.first + k];
        zaq::WriteBE16(bytes + pos, static_cast<uint16_t>(posting.sample));
        zaq::WriteBE16(bytes + pos + 2, static_cast<uint16_t>(posting.occurrences));
      }
    }
    ok = ok && WriteSection(storage, kSigStreamedIndexSection, bytes, size);
    // The open prefers native sections: stale ones from an earlier save must not stay.
    for (uint32_t id : {kSigIndexSection, kSigPostingsSection}) {
      if (ok && fstorage_get_section(storage, id) != nullptr) {
        ok = fstorage_remove_section(storage, id) == 0;
      }
    }
  }
  ZAQFree(db->allocator, bytes);
  merged.records.Free(db->allocator);
  merged.postings.Free(db->allocator);
  return ok;
}

// Copies whatever still points into loaded sections: a save into the same storage replaces
// those sections.
bool OwnEverything(sigdb* db) {
  if (db->sample_capacity == 0 && db->sample_count > 0 && !GrowSamples(db)) return false;
  auto own = [&](const uint8_t** data, uint64_t bytes, uint32_t* owned) {
    if (*owned || bytes == 0) return true;
    auto* copy = static_cast<uint8_t*>(ZAQMalloc(db->allocator, bytes));
    if (copy == nullptr) return false;
    std::memcpy(copy, *data, bytes);
    *data = copy;
    *owned = 1;
    return true;
  };
  return own(&db->index, db->index_count * kIndexRecordSize, &db->index_owned) &&
         own(&db->postings, db->posting_count * kPostingSize, &db->postings_owned);
}

// --- Tree ---------------------------------------------------------------------------------

int32_t NewNode(sigdb* db, uint32_t key) {
  SampleTree& t = db->tree;
  if (t.nodes >= 0x7FFFFFFF) return -1;
  if (t.nodes == t.block_count * kTreeBlock) {
    auto* blocks = static_cast<TreeNode**>(
        ZAQRealloc(db->allocator, t.blocks, (t.block_count + 1) * sizeof(TreeNode*)));
    if (blocks == nullptr) return -1;
    t.blocks = blocks;
    blocks[t.block_count] =
        static_cast<TreeNode*>(ZAQCalloc(db->allocator, kTreeBlock * sizeof(TreeNode)));
    if (blocks[t.block_count] == nullptr) return -1;
    ++t.block_count;
  }
  const auto i = static_cast<int32_t>(t.nodes++);
  t.Node(i) = TreeNode{key, -1, -1, 0, 0, 0, nullptr};
  return i;
}

bool AddPosting(sigdb* db, TreeNode& node, const Posting& p) {
  if (node.count == node.capacity) {
    auto* grown = static_cast<Posting*>(
        ZAQRealloc(db->allocator, node.postings, (node.capacity + 4) * sizeof(Posting)));
    if (grown == nullptr) return false;
    node.postings = grown;
    node.capacity += 4;
  }
  // After every posting of the same or a lower sample.
  uint64_t at = node.count;
  while (at > 0 && node.postings[at - 1].sample > p.sample) --at;
  std::memmove(node.postings + at + 1, node.postings + at, (node.count - at) * sizeof(Posting));
  node.postings[at] = p;
  ++node.count;
  return true;
}

// AVL insertion below *link; *grew tells the caller that the subtree got higher.
bool Insert(sigdb* db, int32_t* link, uint32_t id, const Posting& p, bool* grew) {
  SampleTree& t = db->tree;
  if (*link < 0) {
    const int32_t n = NewNode(db, id);
    if (n < 0 || !AddPosting(db, t.Node(n), p)) return false;
    *link = n;
    *grew = true;
    return true;
  }
  TreeNode& a = t.Node(*link);
  const uint32_t key = CompareKey(db, id), here = CompareKey(db, a.key);
  if (key == here) {
    *grew = false;
    return AddPosting(db, a, p);
  }
  const bool left = key < here;
  if (!Insert(db, left ? &a.left : &a.right, id, p, grew)) return false;
  if (!*grew) return true;
  a.balance = static_cast<int8_t>(a.balance + (left ? -1 : 1));
  if (a.balance == 0) {
    *grew = false;
    return true;
  }
  if (a.balance == -1 || a.balance == 1) return true;
  *grew = false;
  const int32_t ai = *link;
  const int8_t side = left ? -1 : 1;
  const int32_t bi = left ? a.left : a.right;
  TreeNode& b = t.Node(bi);
  if (b.balance == side) {
    // Single rotation.
    if (left) {
      a.left = b.right;
      b.right = ai;
    } else {
      a.right = b.left;
      b.left = ai;
    }
    a.balance = b.balance = 0;
    *link = bi;
    return true;
  }
  // Double rotation through b's inner child c.
  const int32_t ci = left ? b.right : b.left;
  TreeNode& c = t.Node(ci);
  if (left) {
    b.right = c.left;
    a.left = c.right;
    c.left = bi;
    c.right = ai;
  } else {
    b.left = c.right;
    a.right = c.left;
    c.right = bi;
    c.left = ai;
  }
  a.balance = static_cast<int8_t>(c.balance == side ? -side : 0);
  b.balance = static_cast<int8_t>(c.balance == -side ? side : 0);
  c.balance = 0;
  *link = ci;
  return true;
}

void FreeTree(sigdb* db) {
  SampleTree& t = db->tree;
  for (uint64_t i = 0; i < t.nodes; ++i) ZAQFree(db->allocator, t.Node(static_cast<int32_t>(i)).postings);
  for (uint64_t b = 0; b < t.block_count; ++b) ZAQFree(db->allocator, t.blocks[b]);
  ZAQFree(db->allocator, t.blocks);
  t = SampleTree{};
}

sigdb* NewDatabase(const ZAQAllocator* allocator, LoaderContext* context,
                   const sigdb_config* config, cf_lingproc* processor, bool fill_stop) {
  allocator = ZAQResolveAllocator(allocator);
  auto* db = static_cast<sigdb*>(ZAQCalloc(allocator, sizeof(sigdb)));
  if (db == nullptr) return nullptr;
  db->allocator = allocator;
  db->context = context;
  db->mode = kSigWritable;
  if (config != nullptr) db->config = *config;
  ApplyDefaults(&db->config);
  db->processor = processor;
  db->tree = SampleTree{};
  db->tree.exact = (db->config.flags & kSigExactIds) != 0;
  if (fill_stop && !FillDefaultStopWords(db)) {
    sigdb_destroy(db);
    return nullptr;
  }
  return db;
}

// The destination id of a source word: its text in the source processor looked up in the
// destination's module of the same tag, then (tags other than 0 and 2) in the common one.
bool Reidentify(sigdb* dst, sigdb* src, uint32_t id, uint32_t* out) {
  if (src->processor == dst->processor) {
    *out = id;
    return true;
  }
  if (src->processor == nullptr || dst->processor == nullptr) return false;
  char text[512];
  const int n = lp_id_to_text(src->processor, id, text, sizeof text);
  if (n <= 0 || n >= static_cast<int>(sizeof text)) return false;
  uint32_t ids[128];
  const uint32_t tag = WordTag(id);
  int r = lp_module_lookup(dst->processor, tag, ids, text, n);
  if (r <= 0 && tag != kTagCommon && tag != kTagNumbers) {
    r = lp_module_lookup(dst->processor, kTagCommon, ids, text, n);
  }
  if (r <= 0) return false;
  *out = ids[0] & kWordIdMask;
  return true;
}

struct IdPair {
  uint32_t source;
  uint32_t destination;
};

}  // namespace

namespace filtration {

int64_t FindIndexRecord(const sigdb* db, uint32_t key) {
  uint64_t lo = 0, hi = db->index_count;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    uint32_t id;
    std::memcpy(&id, db->index + mid * kIndexRecordSize, 4);
    const uint32_t k = CompareKey(db, id);
    if (k == key) return static_cast<int64_t>(mid);
    if (k < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return -1;
}

const TreeNode* FindTreeNode(const sigdb* db, uint32_t key) {
  int32_t cur = db->tree.root;
  while (cur >= 0) {
    const TreeNode& n = db->tree.Node(cur);
    const uint32_t k = CompareKey(db, n.key);
    if (k == key) return &n;
    cur = key < k ? n.left : n.right;
  }
  return nullptr;
}

bool TreeAdd(sigdb* db, uint32_t id, uint64_t sample, uint64_t occurrences) {
  bool grew = false;
  return Insert(db, &db->tree.root, id, Posting{sample, occurrences}, &grew);
}

namespace {

uint64_t StopFilterBit(uint32_t masked) {
  return static_cast<uint32_t>(masked * 0x9E3779B1u) >> 16;
}
uint64_t StopTableSlot(uint32_t masked, uint32_t slot_mask) {
  return (masked * 0x85EBCA77u) >> 19 & slot_mask;
}

}  // namespace

void StopFilter(StopDictionary* stop) {
  std::memset(stop->filter, 0, sizeof stop->filter);
  bool ordered = true;
  for (uint64_t i = 0; i < stop->sorted; ++i) {
    const uint32_t masked = stop->ids[i] & kWordIdMask;
    const uint64_t bit = StopFilterBit(masked);
    stop->filter[bit / 64] |= uint64_t{1} << bit % 64;
    if (i > 0) {
      const uint32_t before = stop->ids[i - 1] & kWordIdMask;
      const uint32_t fb = FoldWordId(before), f = FoldWordId(masked);
      ordered = ordered && (fb > f || (fb == f && before >= masked));
    }
  }
  std::memset(stop->table, 0, sizeof stop->table);
  stop->table_mask = 0;
  stop->table_distance = 0;
  stop->table_zero = false;
  constexpr uint64_t kSlots = sizeof stop->table / sizeof stop->table[0];
  if (!ordered || stop->sorted > kSlots / 2) return;
  // The ids come from the update: ones chosen to crowd a few slots would make every lookup
  // walk them, so a table whose ids lie far from their slots is not used.
  constexpr uint64_t kMaxDistance = 32;
  uint64_t farthest = 0;
  for (uint64_t i = 0; i < stop->sorted; ++i) {
    const uint32_t masked = stop->ids[i] & kWordIdMask;
    if (masked == 0) {
      stop->table_zero = true;
      continue;
    }
    uint64_t slot = StopTableSlot(masked, kSlots - 1), distance = 0;
    while (stop->table[slot] != 0 && stop->table[slot] != masked) {
      slot = (slot + 1) & (kSlots - 1);
      ++distance;
    }
    if (distance > kMaxDistance) {
      std::memset(stop->table, 0, sizeof stop->table);
      stop->table_zero = false;
      return;
    }
    stop->table[slot] = masked;
    if (distance > farthest) farthest = distance;
  }
  stop->table_distance = farthest;
  stop->table_mask = kSlots - 1;
}

bool StopContains(const StopDictionary& stop, uint32_t id) {
  const uint32_t fold = FoldWordId(id), masked = id & kWordIdMask;
  // The search below finds only ids of the sorted part, and none of them has this bit.
  const uint64_t bit = StopFilterBit(masked);
  if ((stop.filter[bit / 64] >> bit % 64 & 1) == 0) return false;
  if (stop.table_mask != 0) {
    if (masked == 0) return stop.table_zero;
    // No id lies farther from its slot than the farthest one: a lookup reads no more.
    uint64_t slot = StopTableSlot(masked, stop.table_mask);
    for (uint64_t d = 0; d <= stop.table_distance && stop.table[slot] != 0; ++d) {
      if (stop.table[slot] == masked) return true;
      slot = (slot + 1) & stop.table_mask;
    }
    return false;
  }
  // Binary search over the sorted part by (fold, masked id), both descending.
  uint64_t lo = 0, hi = stop.sorted;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const uint32_t s = stop.ids[mid];
    const uint32_t sf = FoldWordId(s), sm = s & kWordIdMask;
    if (sm == masked) return true;
    if (sf > fold || (sf == fold && sm > masked)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return false;
}

bool StopAdd(sigdb* db, const uint32_t* ids, uint64_t count) {
  StopDictionary& s = db->stop;
  if (s.borrowed) return false;
  if (s.count + count >= s.capacity) {
    const uint64_t capacity = ((s.capacity + count) / 128 + 1) * 128;
    auto* grown =
        static_cast<uint32_t*>(ZAQRealloc(db->allocator, s.ids, capacity * sizeof(uint32_t)));
    if (grown == nullptr) return false;
    s.ids = grown;
    s.capacity = capacity;
  }
  std::memcpy(s.ids + s.count, ids, count * sizeof(uint32_t));
  s.count += count;
  return true;
}

bool StopNormalise(sigdb* db) {
  StopDictionary& s = db->stop;
  if (s.count == s.sorted) return true;
  if (s.borrowed) return false;
  std::sort(s.ids, s.ids + s.count, StopBefore);
  s.count = static_cast<uint64_t>(std::unique(s.ids, s.ids + s.count) - s.ids);
  s.sorted = s.count;
  StopFilter(&s);
  return true;
}

bool GrowSamples(sigdb* db) {
  uint64_t capacity = db->sample_capacity;
  if (capacity == 0) {
    capacity = (db->sample_count / 512 + 1) * 512;
  } else if (db->sample_count < capacity) {
    return true;
  } else {
    capacity += 512;
  }
  auto* grown = static_cast<uint8_t*>(ZAQMalloc(db->allocator, capacity * kDocinfoSize));
  if (grown == nullptr) return false;
  if (db->sample_count > 0) std::memcpy(grown, db->samples, db->sample_count * kDocinfoSize);
  if (db->sample_capacity != 0) ZAQFree(db->allocator, db->samples);
  db->samples = grown;
  db->sample_capacity = capacity;
  return true;
}

}  // namespace filtration

sigdb* sigdb_create(const ZAQAllocator* allocator, LoaderContext* context,
                    const sigdb_config* config, cf_lingproc* processor) {
  return NewDatabase(allocator, context, config, processor, true);
}

sigdb* sigdb_open(const ZAQAllocator* allocator, LoaderContext* context, fstorage* storage,
                  int mode, cf_lingproc* processor) {
  if (storage == nullptr) return nullptr;
  // The stop dictionary comes from its section: the default words are not looked up.
  sigdb* db = NewDatabase(allocator, context, nullptr, processor, false);
  if (db == nullptr) return nullptr;
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  bool ok = SectionBytes(storage, kSigConfigSection, &data, &size) && LoadConfig(db, data, size);
  db->tree.exact = (db->config.flags & kSigExactIds) != 0;
  ok = ok && SectionBytes(storage, kSigStopSection, &data, &size) && LoadStop(db, data, size);
  const uint8_t* samples = nullptr;
  uint64_t samples_size = 0;
  ok = ok && SectionBytes(storage, kSigSamplesSection, &samples, &samples_size);
  uint32_t form = 0;
  uint64_t count = 0;
  ok = ok && ReadSamplesHeader(samples, samples_size, &form, &count);
  const uint8_t *index = nullptr, *postings = nullptr;
  uint64_t index_size = 0, postings_size = 0;
  if (ok && SectionBytes(storage, kSigIndexSection, &index, &index_size) &&
      SectionBytes(storage, kSigPostingsSection, &postings, &postings_size)) {
    // Native: everything used in place.
    ok = form == kSigFormNative && count <= (samples_size - kSamplesHeaderSize) / kDocinfoSize;
    if (ok) {
      db->index = index;
      db->index_count = index_size / kIndexRecordSize;
      db->postings = postings;
      db->posting_count = postings_size / kPostingSize;
      db->samples = const_cast<uint8_t*>(samples) + kSamplesHeaderSize;
      db->sample_count = count;
    }
  } else if (ok) {
    ok = SectionBytes(storage, kSigStreamedIndexSection, &data, &size) &&
         LoadStreamedIndex(db, data, size) && form == kSigFormPortable &&
         LoadPortableSamples(db, samples, samples_size, count);
  }
  ok = ok && IndexIsSound(db);
  if (!ok) {
    sigdb_destroy(db);
    return nullptr;
  }
  db->mode = static_cast<uint32_t>(mode);
  return db;
}

int sigdb_save(sigdb* db, fstorage* storage, int form) {
  if (db == nullptr || storage == nullptr || (form != kSigFormNative && form != kSigFormPortable) ||
      (storage->owner != nullptr ? storage->owner : storage)->mode != FSTORAGE_MODE_READWRITE) {
    return -1;
  }
  if (!OwnEverything(db)) return -1;
  const bool ok = SaveConfig(db, storage) && SaveStop(db, storage, form) &&
                  SaveSamples(db, storage, form) && SaveIndex(db, storage, form);
  return ok ? 0 : -1;
}

int sigdb_destroy(sigdb* db) {
  if (db == nullptr) return 0;
  const ZAQAllocator* a = db->allocator;
  FreeTree(db);
  ZAQFree(a, db->stop.ids);
  if (db->index_owned) ZAQFree(a, const_cast<uint8_t*>(db->index));
  if (db->postings_owned) ZAQFree(a, const_cast<uint8_t*>(db->postings));
  if (db->sample_capacity != 0) ZAQFree(a, db->samples);
  db->work.Free(a);
  db->spare.Free(a);
  db->classes.Free(a);
  db->distinct.Free(a);
  db->sort_keys.Free(a);
  db->slots.Free(a);
  db->states.Free(a);
  db->summaries.Free(a);
  db->placeholder_samples.Free(a);
  db->touched.Free(a);
  db->category_marks.Free(a);
  ZAQFree(a, db);
  return 0;
}

int sigdb_merge(sigdb* dst, sigdb* src, const cf_category_id_map* map) {
  if (dst == nullptr || src == nullptr || dst->mode != kSigWritable ||
      dst->sample_count + src->sample_count > kSigMaxMergedSamples) {
    return -1;
  }
  if (src->sample_count == 0) return 0;
  const uint32_t flags = dst->processor != nullptr ? lp_flags(dst->processor) : 0;
  if (dst->processor != nullptr) lp_set_flags(dst->processor, flags & ~kMergeClearedFlags);
  // Every word is re-identified before the destination changes: an unknown word leaves it
  // as it was.
  SigArray<IdPair> ids;
  bool ok = true;
  for (uint64_t i = 0; ok && i < src->index_count; ++i) {
    const IndexRecord r = ReadIndexRecord(src->index, i);
    uint32_t id = 0;
    ok = Reidentify(dst, src, r.id, &id) && ids.Push(dst->allocator, IdPair{r.id, id}, 1024);
  }
  for (uint64_t i = 0; ok && i < src->tree.nodes; ++i) {
    const TreeNode& n = src->tree.Node(static_cast<int32_t>(i));
    uint32_t id = 0;
    ok = Reidentify(dst, src, n.key, &id) && ids.Push(dst->allocator, IdPair{n.key, id}, 1024);
  }
  const uint64_t base = dst->sample_count;
  for (uint64_t i = 0; ok && i < src->sample_count; ++i) {
    ok = GrowSamples(dst);
    if (!ok) break;
    sigdb_docinfo d = SampleAt(src, i);
    if (map != nullptr) d.category_id = cf_id_map_lookup(map, static_cast<uint16_t>(d.category_id));
    std::memcpy(dst->samples + dst->sample_count * kDocinfoSize, &d, sizeof d);
    ++dst->sample_count;
  }
  uint64_t next = 0;
  for (uint64_t i = 0; ok && i < src->index_count; ++i, ++next) {
    const IndexRecord r = ReadIndexRecord(src->index, i);
    for (uint64_t k = 0; ok && k < r.count; ++k) {
      const Posting p = ReadPosting(src->postings, r.first + k);
      ok = TreeAdd(dst, ids.data[next].destination, base + p.sample, p.occurrences);
    }
  }
  for (uint64_t i = 0; ok && i < src->tree.nodes; ++i, ++next) {
    const TreeNode& n = src->tree.Node(static_cast<int32_t>(i));
    for (uint64_t k = 0; ok && k < n.count; ++k) {
      ok = TreeAdd(dst, ids.data[next].destination, base + n.postings[k].sample,
                   n.postings[k].occurrences);
    }
  }
  ids.Free(dst->allocator);
  if (dst->processor != nullptr) lp_set_flags(dst->processor, flags);
  if (!ok) {
    // Postings already added name samples past the count; the lookup skips those.
    if (dst->sample_count > base) dst->sample_count = base;
    return -1;
  }
  dst->added += src->sample_count;
  dst->placeholders_known = false;
  return 0;
}

const sigdb_config* sigdb_configuration(const sigdb* db) {
  return db != nullptr ? &db->config : nullptr;
}
uint64_t sigdb_sample_count(const sigdb* db) { return db != nullptr ? db->sample_count : 0; }
bool sigdb_sample(const sigdb* db, uint64_t index, sigdb_docinfo* out) {
  if (db == nullptr || out == nullptr || index >= db->sample_count) return false;
  *out = SampleAt(db, index);
  return true;
}
uint64_t sigdb_postings(const sigdb* db, uint32_t id,
                        void (*visit)(uint64_t sample, uint64_t occurrences, void* user),
                        void* user) {
  if (db == nullptr) return 0;
  const uint32_t key = CompareKey(db, id);
  uint64_t n = 0;
  const int64_t r = FindIndexRecord(db, key);
  if (r >= 0) {
    const IndexRecord rec = ReadIndexRecord(db->index, static_cast<uint64_t>(r));
    for (uint64_t k = 0; k < rec.count; ++k, ++n) {
      const Posting p = ReadPosting(db->postings, rec.first + k);
      if (visit != nullptr) visit(p.sample, p.occurrences, user);
    }
  }
  if (const TreeNode* node = FindTreeNode(db, key)) {
    for (uint64_t k = 0; k < node->count; ++k, ++n) {
      if (visit != nullptr) visit(node->postings[k].sample, node->postings[k].occurrences, user);
    }
  }
  return n;
}
bool sigdb_is_stop_word(const sigdb* db, uint32_t id) {
  return db != nullptr && StopContains(db->stop, id);
}
uint64_t sigdb_stop_word_count(const sigdb* db) { return db != nullptr ? db->stop.count : 0; }
int sigdb_add_stop_words(sigdb* db, const uint32_t* ids, uint64_t count) {
  if (db == nullptr || (ids == nullptr && count > 0)) return -1;
  return StopAdd(db, ids, count) && StopNormalise(db) ? 0 : -1;
}
bool sigdb_samples_in_place(const sigdb* db) {
  return db != nullptr && db->sample_capacity == 0 && db->sample_count > 0;
}
uint64_t sigdb_samples_capacity(const sigdb* db) {
  return db != nullptr ? db->sample_capacity : 0;
}
