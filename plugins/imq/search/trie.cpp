#include "plugins/imq/search/trie.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/storage/fstorage.h"
#include "foundation/codec/byte_order.h"

namespace imq {
namespace {

constexpr uint64_t kNone = UINT64_MAX;
// Rows of the band kept along one path; beyond this a query is refused rather than served.
constexpr uint64_t kMaxBandCells = uint64_t{1} << 24;

bool SameByte(const uint8_t* a, const uint8_t* b) { return *a == *b; }
bool SameInt(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 4) == 0; }
// Lexem bytes: every byte that reads as the "other" type is the same lexem.
bool IsOtherLexem(uint8_t x) { return (x & 0x80) == 0 && x != 1 && x != 2 && x != 3; }
bool SameLexem(const uint8_t* a, const uint8_t* b) { return *a == *b || (IsOtherLexem(*a) && IsOtherLexem(*b)); }

}  // namespace

SearchMemo::SearchMemo(const ZAQAllocator* allocator)
    : lock_(allocator), seed_(static_cast<uint32_t>(std::time(nullptr))) {}

SearchMemo::~SearchMemo() { Clear(); }

void SearchMemo::Clear() {
  for (Entry* e = head_.next[0]; e != nullptr;) {
    Entry* next = e->next[0];
    delete e;
    e = next;
  }
  for (Entry*& n : head_.next) n = nullptr;
  count_ = 0;
}

int SearchMemo::Level() {
  seed_ = seed_ * 1103515245u + 12345u;
  double u = static_cast<double>((seed_ >> 16) & 0x7FFF) / 32768.0;
  int level = 0;
  while (level < kLevels - 1 && u * 2 < 1) {
    u *= 2;
    ++level;
  }
  return level;
}

bool SearchMemo::Find(uint64_t key, int32_t* out) {
  mt::ReadSLock guard(lock_);
  const Entry* at = &head_;
  for (int l = kLevels - 1; l >= 0; --l) {
    while (at->next[l] != nullptr && at->next[l]->key < key) at = at->next[l];
  }
  const Entry* found = at->next[0];
  if (found == nullptr || found->key != key) return false;
  *out = found->value;
  return true;
}

void SearchMemo::Add(uint64_t key, int32_t value) {
  mt::WriteSLock guard(lock_);
  if (count_ >= kCapacity) Clear();
  Entry* before[kLevels];
  Entry* at = &head_;
  for (int l = kLevels - 1; l >= 0; --l) {
    while (at->next[l] != nullptr && at->next[l]->key < key) at = at->next[l];
    before[l] = at;
  }
  if (at->next[0] != nullptr && at->next[0]->key == key) return;
  auto* entry = new Entry{key, value, {}};
  const int level = Level();
  for (int l = 0; l <= level; ++l) {
    entry->next[l] = before[l]->next[l];
    before[l]->next[l] = entry;
  }
  ++count_;
}

size_t SearchMemo::size() {
  mt::ReadSLock guard(lock_);
  return count_;
}

// One node as the walk sees it, from memory or from the buffer.
struct TrieCore::View {
  uint32_t start;
  int32_t value;
  const uint8_t* label;
  uint32_t bytes;
  uint64_t child;    // handle or kNone
  uint64_t sibling;  // handle or kNone
};

TrieCore::TrieCore(const ZAQAllocator* allocator, uint32_t section_id, bool memo, ElementKind kind)
    : Serializable<SearchableStructure>(allocator, section_id), kind_(kind), memo_on_(memo), memo_(allocator) {
  root_ = new BaseTrieNode();
}

TrieCore::~TrieCore() { Clear(); }

void TrieCore::Clear() {
  // Iterative: a chain may be long.
  std::vector<BaseTrieNode*> pending;
  if (root_ != nullptr) pending.push_back(root_);
  while (!pending.empty()) {
    BaseTrieNode* node = pending.back();
    pending.pop_back();
    if (node->child != nullptr) pending.push_back(node->child);
    if (node->sibling != nullptr) pending.push_back(node->sibling);
    delete node;
  }
  root_ = nullptr;
}

BaseTrieNode* TrieCore::NewNode(const uint8_t* label, uint32_t bytes, int32_t start) {
  auto* node = new BaseTrieNode();
  node->label.assign(label, label + bytes);
  node->start = start;
  return node;
}

bool TrieCore::ReadRecord(uint64_t offset, View* out) const {
  if (offset >= buffer_size_ || buffer_size_ - offset < kRecord) return false;
  const uint8_t* p = buffer_ + offset;
  const uint32_t bytes = zaq::ReadLE32(p + 8);
  if (bytes % kind_.size != 0 || buffer_size_ - offset - kRecord < bytes) return false;
  const uint64_t end = offset + kRecord + bytes;
  out->start = zaq::ReadLE32(p);
  out->value = static_cast<int32_t>(zaq::ReadLE32(p + 4));
  out->bytes = bytes;
  out->label = p + 12;
  out->child = zaq::ReadLE64(p + 12 + bytes);
  out->sibling = zaq::ReadLE64(p + 20 + bytes);
  // Links lead forward only: no loop, and every record lies inside the buffer.
  if (out->child != kNone && (out->child < end || out->child >= buffer_size_)) return false;
  if (out->sibling != kNone && (out->sibling < end || out->sibling >= buffer_size_)) return false;
  return true;
}

bool TrieCore::Fetch(uint64_t handle, View* out) const {
  if (buffer_ != nullptr) return ReadRecord(handle, out);
  const auto* node = reinterpret_cast<const BaseTrieNode*>(handle);
  out->start = static_cast<uint32_t>(node->start);
  out->value = node->value;
  out->label = node->label.data();
  out->bytes = static_cast<uint32_t>(node->label.size());
  out->child = node->child != nullptr ? reinterpret_cast<uint64_t>(node->child) : kNone;
  out->sibling = node->sibling != nullptr ? reinterpret_cast<uint64_t>(node->sibling) : kNone;
  return true;
}

int64_t TrieCore::Open(const void* buffer, uint64_t size) {
  if (buffer == nullptr) return -1;
  const uint8_t* saved = buffer_;
  const uint64_t saved_size = buffer_size_;
  buffer_ = static_cast<const uint8_t*>(buffer);
  buffer_size_ = size;
  View root{};
  if (!ReadRecord(0, &root)) {
    buffer_ = saved;
    buffer_size_ = saved_size;
    ZAQLogError(u"Search tree record at offset 0 is damaged");
    return -1;
  }
  Clear();
  return kRecord + root.bytes;
}

int TrieCore::LoadFromSection(fstorage_section* section) {
  if (section == nullptr) {
    ZAQLogError(u"Wrong fstorage section pointer specified");
    return 1;
  }
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  StructureBytes(section, &data, &size);
  const int64_t read = Open(data, size);
  if (read == 0 || read == -1) {
    ZAQLogError(u"Internal error occured");
    return 16;
  }
  return 0;
}

int TrieCore::Walk(const uint8_t* query, uint32_t count, int32_t* result) const {
  *result = -1;
  const uint32_t es = kind_.size;
  const int64_t L = count;
  const int64_t k = DistancePercent == -1 ? DefaultTolerance : static_cast<int64_t>(static_cast<uint32_t>(DistancePercent) * static_cast<uint32_t>(count) / 100u);
  const int64_t max_diff = LengthPercent == -1 ? DefaultTolerance : static_cast<int64_t>(static_cast<uint32_t>(LengthPercent) * static_cast<uint32_t>(count) / 100u);
  // A valid tree visits every record at most once.
  uint64_t budget = buffer_ != nullptr ? buffer_size_ / kRecord + 1 : UINT64_MAX;
  auto corrupt = [&]() {
    ZAQLogError(u"Search tree record is damaged; the search ends as not found");
    *result = -1;
    return 0;
  };
  uint64_t bucket_handle = buffer_ != nullptr ? 0 : reinterpret_cast<uint64_t>(root_);
  if (buffer_ == nullptr && root_ == nullptr) return 255;
  std::vector<int32_t> rows;
  struct Frame {
    uint64_t handle;
    uint32_t depth;     // rows index of the parent's row
    uint32_t expected;  // start the node must have
  };
  std::vector<Frame> stack;
  while (bucket_handle != kNone) {
    View bucket{};
    if (budget-- == 0 || !Fetch(bucket_handle, &bucket)) return corrupt();
    const int64_t b = static_cast<uint32_t>(bucket.value);
    if (bucket.start != 0 || bucket.bytes != 0) return corrupt();
    if (std::llabs(b - L) <= max_diff && bucket.child != kNone) {
      const int64_t diff = L - b;
      const int64_t W = 2 * k + std::llabs(diff) + 1;
      const uint64_t depth_max = static_cast<uint64_t>(b) + 1;
      if (depth_max * static_cast<uint64_t>(W) > kMaxBandCells) {
        ZAQLogError(u"Error while searching in IMQ tree");
        return 3;
      }
      try {
        rows.assign(static_cast<size_t>(W), 0);
      } catch (const std::bad_alloc&) {
        return 3;
      }
      for (int64_t j = 0; j < W; ++j) rows[j] = static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(diff, 0) - k + j));
      const int64_t probe = k + std::max<int64_t>(diff, 0);
      stack.clear();
      stack.push_back({bucket.child, 0, 1});
      while (!stack.empty()) {
        const Frame frame = stack.back();
        stack.pop_back();
        View node{};
        if (budget-- == 0 || !Fetch(frame.handle, &node)) return corrupt();
        const uint32_t n = node.bytes / es;
        // Positions must follow on from the parent and stay within the bucket's length.
        if (node.start != frame.expected || n == 0 || uint64_t{node.start} - 1 + n > static_cast<uint64_t>(b)) return corrupt();
        if (node.child == kNone && uint64_t{node.start} - 1 + n != static_cast<uint64_t>(b)) return corrupt();
        if (node.sibling != kNone) stack.push_back({node.sibling, frame.depth, frame.expected});
        const size_t from = size_t{frame.depth} * W;
        const size_t to = from + W;
        if (rows.size() < to + W) rows.resize(to + W);
        int64_t diagonal = 0;
        int32_t* prev = rows.data() + from;
        int32_t* cur = rows.data() + to;
        for (uint32_t i = 0; i < n; ++i) {
          const uint8_t* e = node.label + size_t{i} * es;
          const int64_t t = int64_t{node.start} - 1 + i;
          const int64_t lo = std::min(t, t + diff) - k;
          const int64_t hi = std::max(t, t + diff) + k;
          const int32_t* old = (i == 0) ? prev : cur;
          // The row is advanced in place once it is our own.
          int32_t carry_old = old[0];
          for (int64_t j = 0; j < W; ++j) {
            const int64_t q = lo + j;
            const int32_t own = (i == 0) ? old[j] : carry_old;
            const int32_t next_old = (j + 1 < W) ? old[j + 1] : 0;
            int32_t v;
            if (q < 0 || q >= L) {
              v = own + 1;
            } else if (kind_.same(query + size_t(q) * es, e)) {
              v = own;
            } else {
              v = own + 1;
              if (j > 0) v = std::min(v, cur[j - 1] + 1);
              if (q < hi && j + 1 < W) v = std::min(v, next_old + 1);
            }
            carry_old = next_old;
            cur[j] = v;
          }
          diagonal = cur[probe];
          if (diagonal > k) break;
        }
        if (diagonal > k) continue;
        if (node.child == kNone) {
          *result = node.value;
          return 0;
        }
        stack.push_back({node.child, frame.depth + 1, node.start + n});
      }
    }
    bucket_handle = bucket.sibling;
  }
  return 0;
}

int32_t TrieCore::Search(const IMQSequence* sequence) {
  last_code_ = 0;
  if (sequence == nullptr || (sequence->data == nullptr && sequence->length > 0)) return -1;
  const uint32_t count = sequence->length / kind_.size;
  uint64_t key = 0;
  if (memo_on_) {
    key = QueryChecksum(sequence->data, sequence->length);
    int32_t known = -1;
    if (key != 0 && key != UINT64_MAX && memo_.Find(key, &known)) return known;
  }
  int32_t result = -1;
  const int code = Walk(static_cast<const uint8_t*>(sequence->data), count, &result);
  if (code != 0) {
    last_code_ = code;
    ZAQLogError(u"Error while searching in IMQ tree");
    return -1;
  }
  if (memo_on_ && key != 0 && key != UINT64_MAX) {
    try {
      memo_.Add(key, result);
    } catch (const std::bad_alloc&) {
    }
  }
  return result;
}

int TrieCore::Rebuild() {
  if (buffer_ == nullptr) return 0;
  // Decoded iteratively and checked as the search checks it.
  auto* fresh = new BaseTrieNode();
  struct Item {
    uint64_t offset;
    BaseTrieNode* node;
    uint32_t expected;  // the start the node must have; 0 for buckets
    uint64_t length;    // the bucket's sequence length
  };
  std::vector<Item> pending{{0, fresh, 0, 0}};
  uint64_t budget = buffer_size_ / kRecord + 1;
  int32_t highest = 0;
  bool ok = true;
  while (!pending.empty() && ok) {
    const Item item = pending.back();
    pending.pop_back();
    View view{};
    if (budget-- == 0 || !ReadRecord(item.offset, &view)) {
      ok = false;
      break;
    }
    // The positions the insertion splits and counts on: the shape the search accepts, with
    // lengths that the nodes' signed positions hold.
    const uint64_t n = view.bytes / kind_.size;
    uint64_t length = item.length;
    if (item.expected == 0) {
      length = static_cast<uint32_t>(view.value);
      ok = view.start == 0 && view.bytes == 0 && length <= INT32_MAX;
    } else {
      ok = view.start == item.expected && n > 0 && view.start - 1 + n <= length &&
           (view.child != kNone || view.start - 1 + n == length);
    }
    if (!ok) break;
    item.node->start = static_cast<int32_t>(view.start);
    item.node->value = view.value;
    item.node->label.assign(view.label, view.label + view.bytes);
    if (view.child == kNone && view.start != 0) highest = std::max(highest, view.value);
    if (view.child != kNone) {
      auto* child = new BaseTrieNode();
      child->parent = item.node;
      item.node->child = child;
      pending.push_back({view.child, child, static_cast<uint32_t>(item.expected == 0 ? 1 : view.start + n), length});
    }
    if (view.sibling != kNone) {
      auto* sibling = new BaseTrieNode();
      sibling->parent = item.node->parent;
      item.node->sibling = sibling;
      pending.push_back({view.sibling, sibling, item.expected, item.length});
    }
  }
  BaseTrieNode* old = root_;
  root_ = fresh;
  if (!ok) {
    Clear();
    root_ = old;
    ZAQLogError(u"Search tree record is damaged; the tree cannot take insertions");
    return 13;
  }
  root_ = old;
  Clear();
  root_ = fresh;
  buffer_ = nullptr;
  buffer_size_ = 0;
  counter_ = std::max(counter_, highest);
  return 0;
}

int TrieCore::InsertCode(const uint8_t* q, uint32_t L, int32_t* id) {
  *id = -1;
  if (buffer_ != nullptr) {
    const int rebuilt = Rebuild();
    if (rebuilt != 0) return rebuilt;
  }
  if (root_ == nullptr) {
    ZAQLogError(u"Search tree is incorrect initialized");
    return 13;
  }
  const uint32_t es = kind_.size;
  BaseTrieNode* bucket = nullptr;
  if (root_->value == 0 || static_cast<uint32_t>(root_->value) == L) {
    bucket = root_;
    root_->value = static_cast<int32_t>(L);
  } else {
    BaseTrieNode* last = root_;
    for (BaseTrieNode* b = root_; b != nullptr; b = b->sibling) {
      last = b;
      if (static_cast<uint32_t>(b->value) == L) {
        bucket = b;
        break;
      }
    }
    if (bucket == nullptr) {
      bucket = new BaseTrieNode();
      bucket->value = static_cast<int32_t>(L);
      last->sibling = bucket;
    }
  }
  // Ids are counted in 32 bits: with the last one given, only stored sequences are found.
  auto no_id_left = [&] {
    if (counter_ < INT32_MAX) return false;
    ZAQLogError(u"Search tree has no sequence id left; the sequence is not inserted");
    return true;
  };
  BaseTrieNode* node = bucket;
  uint32_t pos = 0;
  for (;;) {
    if (node != bucket) {
      const uint32_t n_label = static_cast<uint32_t>(node->label.size() / es);
      uint32_t n = 0;
      while (n < n_label && pos + n < L && kind_.same(node->label.data() + size_t{n} * es, q + size_t{pos + n} * es)) ++n;
      if (n > 0 && n < n_label) {
        // A split is followed by a new leaf.
        if (no_id_left()) return 13;
        BaseTrieNode* parent = node->parent;
        if (parent == nullptr) {
          ZAQLogError(u"Search tree structure corrupted");
          return 13;
        }
        BaseTrieNode* head = NewNode(node->label.data(), n * es, node->start);
        head->parent = parent;
        head->sibling = node->sibling;
        if (parent->child == node) {
          parent->child = head;
        } else {
          BaseTrieNode* before = parent->child;
          while (before->sibling != node) before = before->sibling;
          before->sibling = head;
        }
        node->label.erase(node->label.begin(), node->label.begin() + size_t{n} * es);
        node->start += static_cast<int32_t>(n);
        node->sibling = nullptr;
        node->parent = head;
        head->child = node;
        node = head;
      }
      pos += n;
    }
    if (pos == L) {
      *id = node->value;
      return 0;
    }
    BaseTrieNode* next = nullptr;
    BaseTrieNode* last = nullptr;
    for (BaseTrieNode* c = node->child; c != nullptr; c = c->sibling) {
      last = c;
      if (!c->label.empty() && kind_.same(c->label.data(), q + size_t{pos} * es)) {
        next = c;
        break;
      }
    }
    if (next != nullptr) {
      node = next;
      continue;
    }
    if (no_id_left()) return 13;
    BaseTrieNode* leaf = NewNode(q + size_t{pos} * es, (L - pos) * es, static_cast<int32_t>(pos + 1));
    leaf->parent = node;
    leaf->value = ++counter_;
    if (last == nullptr) node->child = leaf;
    else last->sibling = leaf;
    *id = leaf->value;
    return 0;
  }
}

int32_t TrieCore::Insert(const IMQSequence* sequence) {
  last_code_ = 0;
  if (sequence == nullptr || sequence->data == nullptr || sequence->length < kind_.size) return -1;
  int32_t id = -1;
  int code = 0;
  try {
    code = InsertCode(static_cast<const uint8_t*>(sequence->data), sequence->length / kind_.size, &id);
  } catch (const std::bad_alloc&) {
    code = 3;
  }
  last_code_ = code;
  return code == 0 ? id : -1;
}

int TrieCore::Sequences(std::vector<Stored>* out) {
  out->clear();
  if (buffer_ != nullptr) {
    const int rebuilt = Rebuild();
    if (rebuilt != 0) return rebuilt;
  }
  struct Item {
    const BaseTrieNode* node;
    std::vector<uint8_t> prefix;
  };
  for (const BaseTrieNode* bucket = root_; bucket != nullptr; bucket = bucket->sibling) {
    std::vector<Item> pending;
    if (bucket->child != nullptr) pending.push_back({bucket->child, {}});
    while (!pending.empty()) {
      Item item = std::move(pending.back());
      pending.pop_back();
      if (item.node->sibling != nullptr) pending.push_back({item.node->sibling, item.prefix});
      item.prefix.insert(item.prefix.end(), item.node->label.begin(), item.node->label.end());
      if (item.node->child == nullptr) out->push_back({item.node->value, std::move(item.prefix)});
      else pending.push_back({item.node->child, std::move(item.prefix)});
    }
  }
  std::sort(out->begin(), out->end(), [](const Stored& a, const Stored& b) { return a.id < b.id; });
  return 0;
}

int64_t TrieCore::SerializedSize() {
  if (buffer_ != nullptr) return static_cast<int64_t>(buffer_size_);
  int64_t total = 0;
  std::vector<const BaseTrieNode*> pending;
  if (root_ != nullptr) pending.push_back(root_);
  while (!pending.empty()) {
    const BaseTrieNode* node = pending.back();
    pending.pop_back();
    total += kRecord + static_cast<int64_t>(node->label.size());
    if (node->child != nullptr) pending.push_back(node->child);
    if (node->sibling != nullptr) pending.push_back(node->sibling);
  }
  return total;
}

bool TrieCore::IsValid() {
  if (buffer_ != nullptr) return true;
  return root_ != nullptr && (!root_->label.empty() || root_->child != nullptr || root_->sibling != nullptr);
}

int64_t TrieCore::Serialize(void* buffer) {
  if (buffer == nullptr) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  if (buffer_ != nullptr) {
    std::memcpy(out, buffer_, buffer_size_);
    return static_cast<int64_t>(buffer_size_);
  }
  if (root_ == nullptr) return -1;
  // Pre-order of the first-child / next-sibling tree: node, its child's records, its
  // sibling's records.
  std::vector<BaseTrieNode*> order;
  std::vector<BaseTrieNode*> pending{root_};
  uint64_t cursor = 0;
  while (!pending.empty()) {
    BaseTrieNode* node = pending.back();
    pending.pop_back();
    node->offset = cursor;
    cursor += kRecord + node->label.size();
    order.push_back(node);
    if (node->sibling != nullptr) pending.push_back(node->sibling);
    if (node->child != nullptr) pending.push_back(node->child);
  }
  for (const BaseTrieNode* node : order) {
    uint8_t* p = out + node->offset;
    const uint32_t n = static_cast<uint32_t>(node->label.size());
    zaq::WriteLE32(p, static_cast<uint32_t>(node->start));
    zaq::WriteLE32(p + 4, static_cast<uint32_t>(node->value));
    zaq::WriteLE32(p + 8, n);
    if (n > 0) std::memcpy(p + 12, node->label.data(), n);
    zaq::WriteLE64(p + 12 + n, node->child != nullptr ? node->child->offset : kNone);
    zaq::WriteLE64(p + 20 + n, node->sibling != nullptr ? node->sibling->offset : kNone);
  }
  return static_cast<int64_t>(cursor);
}

IMQTrieTree<char>::IMQTrieTree(const ZAQAllocator* allocator, uint32_t section_id, bool memo)
    : TrieCore(allocator, section_id, memo, ElementKind{1, SameByte}) {}

IMQTrieTree<int>::IMQTrieTree(const ZAQAllocator* allocator, uint32_t section_id, bool memo)
    : TrieCore(allocator, section_id, memo, ElementKind{4, SameInt}) {}

IMQTrieTree<OSR::segment_info>::IMQTrieTree(const ZAQAllocator* allocator, uint32_t section_id, bool memo)
    : TrieCore(allocator, section_id, memo, ElementKind{1, SameLexem}) {}

int IMQTrieTree<char>::InsertHexSamples(const uint8_t* buffer, uint64_t length) {
  if (buffer == nullptr) return 1;
  static const char kDigits[] = "0123456789abcdef";
  std::vector<char> text;
  uint64_t offset = 0;
  while (offset + 4 < length) {
    const uint32_t n = zaq::ReadLE32(buffer + offset);
    const uint64_t packed = n / 2 + n % 2;
    if (length - offset - 4 < packed) {
      ZAQLogError(u"IMQ Samples. Possible buffer corruption");
      return 2;
    }
    try {
      text.resize(n);
    } catch (const std::bad_alloc&) {
      return 3;
    }
    const uint8_t* digits = buffer + offset + 4;
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t byte = digits[i / 2];
      text[i] = kDigits[(i % 2 == 0) ? byte >> 4 : byte & 0x0F];
    }
    if (n > 0) {
      int32_t id = -1;
      int code = 0;
      try {
        code = InsertCode(reinterpret_cast<const uint8_t*>(text.data()), n, &id);
      } catch (const std::bad_alloc&) {
        code = 3;
      }
      if (code != 0) return code;
    }
    offset += 4 + packed;
  }
  return 0;
}

int IMQTrieTree<int>::InsertIntSamples(const uint8_t* buffer, uint64_t length) {
  if (buffer == nullptr) return 1;
  uint64_t offset = 0;
  while (offset + 4 < length) {
    const uint64_t a = zaq::ReadLE32(buffer + offset);
    if (length - offset - 4 < 4 * a) {
      ZAQLogError(u"IMQ Samples. Possible buffer corruption");
      return 2;
    }
    if (a > 0) {
      int32_t id = -1;
      int code = 0;
      try {
        code = InsertCode(buffer + offset + 4, static_cast<uint32_t>(a), &id);
      } catch (const std::bad_alloc&) {
        code = 3;
      }
      if (code != 0) return code;
    }
    offset += 4 + 4 * a;
  }
  return 0;
}

int IMQTrieTree<OSR::segment_info>::InsertLexems(const uint8_t* buffer, uint64_t length) {
  if (buffer == nullptr) return 1;
  uint64_t offset = 0;
  while (offset + 4 < length) {
    const uint64_t a = zaq::ReadLE32(buffer + offset);
    if (length - offset - 4 < a) {
      ZAQLogError(u"IMQ lexems. Possible data corruption");
      return 2;
    }
    if (a > 0) {
      int32_t id = -1;
      int code = 0;
      try {
        code = InsertCode(buffer + offset + 4, static_cast<uint32_t>(a), &id);
      } catch (const std::bad_alloc&) {
        code = 3;
      }
      if (code != 0) return code;
    }
    offset += 4 + a;
  }
  return 0;
}

}  // namespace imq
