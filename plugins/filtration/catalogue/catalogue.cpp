#include "plugins/filtration/catalogue/catalogue.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "foundation/codec/byte_order.h"
#include "foundation/core/memory.h"

namespace {

using filtration::kMaxCategoryBytes;
using filtration::kMaxCategoryId;

constexpr uint64_t kItemGrowth = 256;
constexpr uint64_t kIdMapGrowth = 128;
constexpr size_t kRecordFixed = 32;
constexpr uint16_t kHeaderExtension = 6;
constexpr uint64_t kInitialSectionSize = 40860;

char* CopyBytes(const ZAQAllocator* allocator, const uint8_t* bytes, size_t n) {
  auto* out = static_cast<char*>(ZAQMalloc(allocator, n + 1));
  if (out == nullptr) return nullptr;
  if (n != 0) std::memcpy(out, bytes, n);
  out[n] = '\0';
  return out;
}

void DestroyCategory(cf_catalogue* catalogue, cf_category* category) {
  if (category == nullptr) return;
  if (catalogue->destroy_hook != nullptr) {
    catalogue->destroy_hook(category, category->user_word, catalogue->hook_user);
  }
  ZAQFree(category->allocator, category->text);
  ZAQFree(category->allocator, category->name);
  ZAQFree(category->allocator, category);
}

// A record not yet in the catalogue, with owned copies of the texts; null on no memory.
cf_category* NewCategory(cf_catalogue* catalogue, const cf_category_attrs& attrs) {
  const ZAQAllocator* allocator = catalogue->allocator;
  auto* category = static_cast<cf_category*>(ZAQCalloc(allocator, sizeof(cf_category)));
  if (category == nullptr) return nullptr;
  category->catalogue = catalogue;
  category->allocator = allocator;
  category->flags = attrs.flags;
  category->limit = attrs.limit;
  category->threshold_percent = attrs.threshold_percent;
  category->default_terms = attrs.default_terms;
  category->name = ZAQStrdup(allocator, attrs.name);
  if (category->name == nullptr ||
      (attrs.text != nullptr && (category->text = ZAQStrdup(allocator, attrs.text)) == nullptr)) {
    ZAQFree(allocator, category->name);
    ZAQFree(allocator, category);
    return nullptr;
  }
  return category;
}

bool Reserve(cf_catalogue* catalogue, uint64_t need) {
  if (need <= catalogue->capacity) return true;
  const uint64_t capacity = std::max(need, catalogue->capacity + kItemGrowth);
  auto* items = static_cast<cf_category**>(
      ZAQRealloc(catalogue->allocator, catalogue->items, capacity * sizeof(cf_category*)));
  if (items == nullptr) return false;
  catalogue->items = items;
  catalogue->capacity = capacity;
  return true;
}

// Creation common to the add operations: the new category holds the next id and sits at
// the end of the items; it is linked by the caller.
cf_category* CreateCategory(cf_catalogue* catalogue, const cf_category_attrs* attrs) {
  if (catalogue == nullptr || attrs == nullptr || attrs->name == nullptr ||
      (catalogue->flags & kCatalogueReadOnly) != 0) {
    return nullptr;
  }
  uint16_t id = 1;
  if (catalogue->count != 0) {
    const uint16_t last = catalogue->items[catalogue->count - 1]->id;
    if (last >= kMaxCategoryId) return nullptr;
    id = static_cast<uint16_t>(last + 1);
  }
  if (!Reserve(catalogue, catalogue->count + 1)) return nullptr;
  cf_category* category = NewCategory(catalogue, *attrs);
  if (category == nullptr) return nullptr;
  category->id = id;
  if (catalogue->create_hook != nullptr) {
    const uint64_t word = catalogue->create_hook(category, catalogue->hook_user);
    if (word == 0) {
      // Nothing was handed to the hooks' owner: free without the destroy hook.
      ZAQFree(category->allocator, category->text);
      ZAQFree(category->allocator, category->name);
      ZAQFree(category->allocator, category);
      return nullptr;
    }
    category->user_word = word;
  }
  catalogue->items[catalogue->count++] = category;
  catalogue->order_ready = false;
  return category;
}

// The first member of the chain a category belongs to.
cf_category* ChainStart(const cf_category* category) {
  if (category->parent_id == 0) return cf_catalogue_root(category->catalogue);
  const cf_category* parent = cf_catalogue_find(category->catalogue, category->parent_id);
  return parent != nullptr ? cf_catalogue_find(category->catalogue, parent->first_child_id)
                           : nullptr;
}

// Appends to the chain that starts at first: null when a member has the name.
cf_category* AppendToChain(cf_category* first, const cf_category_attrs* attrs) {
  if (first == nullptr || attrs == nullptr || attrs->name == nullptr) return nullptr;
  cf_catalogue* catalogue = first->catalogue;
  cf_category* last = first;
  for (uint64_t steps = 0; steps <= catalogue->count; ++steps) {
    if (std::strcmp(last->name, attrs->name) == 0) return nullptr;
    cf_category* next = cf_catalogue_find(catalogue, last->next_sibling_id);
    if (next == nullptr) break;
    last = next;
  }
  const uint16_t parent = last->parent_id;
  cf_category* category = CreateCategory(catalogue, attrs);
  if (category == nullptr) return nullptr;
  // The items may have moved; the last member's record did not.
  last->next_sibling_id = category->id;
  category->parent_id = parent;
  return category;
}

// --- Reading ----------------------------------------------------------------------------------

const uint8_t* LoadSection(fstorage* storage, uint32_t id, uint64_t* size) {
  fstorage_section* section = fstorage_get_section(storage, id);
  if (section == nullptr) {
    storage->last_error = FSTORAGE_ERROR_NOSECTION;
    return nullptr;
  }
  const uint8_t* data = fstorage_section_data(section);
  *size = fstorage_section_size(section);
  if (data == nullptr && *size != 0) return nullptr;
  static const uint8_t kEmpty[1] = {0};
  return data != nullptr ? data : kEmpty;
}

bool ReadName(cf_catalogue* catalogue, fstorage* storage) {
  uint64_t size = 0;
  const uint8_t* p = LoadSection(storage, filtration::kCatalogueNameSection, &size);
  if (p == nullptr || size < 8 || std::memcmp(p, "CCC1", 4) != 0 || zaq::ReadBE16(p + 4) != 1) {
    return false;
  }
  const uint16_t n = zaq::ReadBE16(p + 6);
  if (n > size - 8) return false;
  if (n == 0) return true;
  catalogue->name = CopyBytes(catalogue->allocator, p + 8, n);
  return catalogue->name != nullptr;
}

bool ReadRecords(cf_catalogue* catalogue, fstorage* storage) {
  uint64_t size = 0;
  const uint8_t* p = LoadSection(storage, filtration::kCatalogueSection, &size);
  if (p == nullptr || size <= 7 || std::memcmp(p, "CAT1", 4) != 0) return false;
  const uint16_t h = zaq::ReadBE16(p + 6);
  // The root and the count lie in the extension.
  if (h <= 5 || h > size - 8) return false;
  const uint16_t root = zaq::ReadBE16(p + 8);
  const uint32_t count = zaq::ReadBE32(p + 10);
  if (count > kMaxCategoryId) return false;
  if (!Reserve(catalogue, count)) return false;
  const ZAQAllocator* allocator = catalogue->allocator;
  uint64_t at = 8 + uint64_t{h};
  for (uint32_t i = 0; i < count; ++i) {
    if (size - at < 2) return false;
    const uint8_t* r = p + at;
    const uint16_t length = zaq::ReadBE16(r);
    if (length < kRecordFixed || length > size - at) return false;
    const uint16_t t = zaq::ReadBE16(r + 20);
    if (size_t{22} + t + 2 > length) return false;
    const uint16_t m = zaq::ReadBE16(r + 22 + t);
    // A name is required; one that starts with NUL is empty as every caller sees it.
    if (kRecordFixed + t + m > length || m == 0 || r[24 + t] == 0) return false;
    const uint16_t id = zaq::ReadBE16(r + 2);
    // Lookups are binary searches and new ids follow the largest: ids must ascend.
    if (id == 0 || (catalogue->count != 0 && id <= catalogue->items[catalogue->count - 1]->id)) {
      return false;
    }
    auto* c = static_cast<cf_category*>(ZAQCalloc(allocator, sizeof(cf_category)));
    if (c == nullptr) return false;
    c->catalogue = catalogue;
    c->allocator = allocator;
    c->id = id;
    c->flags = zaq::ReadBE32(r + 4);
    c->limit = zaq::ReadBE32(r + 8);
    c->threshold_percent = zaq::ReadBE32(r + 12);
    c->next_sibling_id = zaq::ReadBE16(r + 16);
    c->first_child_id = zaq::ReadBE16(r + 18);
    const uint8_t* a = r + 24 + t + m;
    c->default_terms.category_id = zaq::ReadBE16(a);
    c->default_terms.flags = zaq::ReadBE16(a + 2);
    c->default_terms.lcid = zaq::ReadBE16(a + 4);
    c->default_terms.mask = a[6];
    c->default_terms.weight = a[7];
    catalogue->items[catalogue->count++] = c;
    c->name = CopyBytes(allocator, r + 24 + t, m);
    if (c->name == nullptr) return false;
    if (t != 0 && (c->text = CopyBytes(allocator, r + 22, t)) == nullptr) return false;
    at += length;
  }
  catalogue->root_id = root;
  return true;
}

// Sets the parent ids over the links; without recursion, each category once. A loop, a
// category reached twice or a link to a missing id means a damaged section.
bool ComputeParents(cf_catalogue* catalogue) {
  // A link to a missing id would lead to whichever category later takes that id.
  auto dangling = [catalogue](uint16_t id) {
    return id != 0 && cf_catalogue_find(catalogue, id) == nullptr;
  };
  if (dangling(catalogue->root_id)) return false;
  for (uint64_t i = 0; i < catalogue->count; ++i) {
    const cf_category* c = catalogue->items[i];
    if (dangling(c->next_sibling_id) || dangling(c->first_child_id)) return false;
  }
  std::vector<uint8_t> seen(size_t{kMaxCategoryId} + 1, 0);
  std::vector<cf_category*> pending;
  auto walk = [&](uint16_t first, uint16_t parent) {
    for (cf_category* c = cf_catalogue_find(catalogue, first); c != nullptr;
         c = cf_catalogue_find(catalogue, c->next_sibling_id)) {
      if (seen[c->id] != 0) return false;
      seen[c->id] = 1;
      c->parent_id = parent;
      pending.push_back(c);
    }
    return true;
  };
  if (!walk(catalogue->root_id, 0)) return false;
  while (!pending.empty()) {
    cf_category* c = pending.back();
    pending.pop_back();
    if (!walk(c->first_child_id, c->id)) return false;
  }
  return true;
}

// --- Writing ----------------------------------------------------------------------------------

struct Buffer {
  const ZAQAllocator* allocator;
  uint8_t* data = nullptr;
  uint64_t size = 0;
  uint64_t used = 0;

  ~Buffer() { ZAQFree(allocator, data); }
  bool Resize(uint64_t n) {
    auto* d = static_cast<uint8_t*>(ZAQRealloc(allocator, data, n));
    if (d == nullptr) return false;
    data = d;
    size = n;
    return true;
  }
};

size_t Cut(const char* text) {
  return text == nullptr ? 0 : std::min(std::strlen(text), kMaxCategoryBytes);
}

bool WriteRecord(Buffer* out, const cf_category& c) {
  const size_t t = Cut(c.text);
  const size_t m = Cut(c.name);
  const uint64_t length = kRecordFixed + t + m;
  if (out->size - out->used < length) {
    const uint64_t grown = ((length + out->size + 20480) / 20480 * 5 + 5) * 4096;
    if (!out->Resize(std::max(grown, out->used + length))) return false;
  }
  uint8_t* r = out->data + out->used;
  zaq::WriteBE16(r, static_cast<uint16_t>(length));
  zaq::WriteBE16(r + 2, c.id);
  zaq::WriteBE32(r + 4, c.flags);
  zaq::WriteBE32(r + 8, c.limit);
  zaq::WriteBE32(r + 12, c.threshold_percent);
  zaq::WriteBE16(r + 16, c.next_sibling_id);
  zaq::WriteBE16(r + 18, c.first_child_id);
  zaq::WriteBE16(r + 20, static_cast<uint16_t>(t));
  if (t != 0) std::memcpy(r + 22, c.text, t);
  zaq::WriteBE16(r + 22 + t, static_cast<uint16_t>(m));
  std::memcpy(r + 24 + t, c.name, m);
  uint8_t* a = r + 24 + t + m;
  zaq::WriteBE16(a, c.default_terms.category_id);
  zaq::WriteBE16(a + 2, c.default_terms.flags);
  zaq::WriteBE16(a + 4, c.default_terms.lcid);
  a[6] = c.default_terms.mask;
  a[7] = c.default_terms.weight;
  out->used += length;
  return true;
}

bool Writable(const fstorage* storage) {
  const fstorage* primary = storage->owner != nullptr ? storage->owner : storage;
  return primary->mode == FSTORAGE_MODE_READWRITE;
}

bool SameAttributes(const cf_category& a, const cf_category& b) {
  const bool texts = (a.text == nullptr && b.text == nullptr) ||
                     (a.text != nullptr && b.text != nullptr && std::strcmp(a.text, b.text) == 0);
  return texts && a.flags == b.flags && a.limit == b.limit &&
         a.threshold_percent == b.threshold_percent &&
         std::memcmp(&a.default_terms, &b.default_terms, sizeof a.default_terms) == 0;
}

cf_category_attrs AttributesOf(const cf_category& c) {
  cf_category_attrs attrs{};
  attrs.name = c.name;
  attrs.text = c.text;
  attrs.flags = c.flags;
  attrs.limit = c.limit;
  attrs.threshold_percent = c.threshold_percent;
  attrs.default_terms = c.default_terms;
  return attrs;
}

// 0 to go on, -1 when the reporter stops the merge.
int Report(const cf_category& d, const cf_category& p, cf_compile_error* reporter) {
  if (SameAttributes(d, p) || reporter == nullptr || reporter->on_message == nullptr) return 0;
  cf_compile_message message{};
  message.code = filtration::kCompileCodeWarning;
  message.kind = filtration::kCompileKindCatalogue;
  message.detail = filtration::kCompileConflictingCategory;
  const size_t n = std::min(std::strlen(p.name), sizeof message.text - 1);
  std::memcpy(message.text, p.name, n);
  if (reporter->on_message(reporter, &message) == 0) return 0;
  if (reporter->message.code == 0) reporter->message = message;
  return -1;
}

}  // namespace

// --- Storage ----------------------------------------------------------------------------------

cf_catalogue* cf_catalogue_create(const ZAQAllocator* allocator, const char* name) {
  allocator = ZAQResolveAllocator(allocator);
  auto* catalogue = static_cast<cf_catalogue*>(ZAQCalloc(allocator, sizeof(cf_catalogue)));
  if (catalogue == nullptr) return nullptr;
  catalogue->allocator = allocator;
  if (name != nullptr && (catalogue->name = ZAQStrdup(allocator, name)) == nullptr) {
    ZAQFree(allocator, catalogue);
    return nullptr;
  }
  return catalogue;
}

cf_catalogue* cf_catalogue_open(const ZAQAllocator* allocator, fstorage* storage,
                                int read_only) {
  if (storage == nullptr) return nullptr;
  // A clone is open when its primary is: the engine's sessions read their bases through one.
  const fstorage* primary = storage->owner != nullptr ? storage->owner : storage;
  if (primary->mode == FSTORAGE_MODE_NONE) {
    storage->last_error = FSTORAGE_ERROR_INVALID_MODE;
    return nullptr;
  }
  if (fstorage_get_section(storage, filtration::kCatalogueNameSection) == nullptr) {
    storage->last_error = FSTORAGE_ERROR_NOSECTION;
    return nullptr;
  }
  cf_catalogue* catalogue = cf_catalogue_create(allocator, nullptr);
  if (catalogue == nullptr) return nullptr;
  if (!ReadName(catalogue, storage) || !ReadRecords(catalogue, storage) ||
      !ComputeParents(catalogue)) {
    cf_catalogue_destroy(catalogue);
    return nullptr;
  }
  if (cf_catalogue_compute_order(catalogue) == 0) {
    cf_catalogue_destroy(catalogue);
    return nullptr;
  }
  if (read_only == 1) catalogue->flags |= kCatalogueReadOnly;
  return catalogue;
}

int cf_catalogue_save(cf_catalogue* catalogue, fstorage* storage) {
  if (catalogue == nullptr || storage == nullptr || !Writable(storage) ||
      fstorage_get_section(storage, filtration::kCatalogueNameSection) != nullptr ||
      fstorage_get_section(storage, filtration::kCatalogueSection) != nullptr) {
    return -1;
  }
  Buffer name{catalogue->allocator};
  const size_t n = catalogue->name != nullptr ? std::min<size_t>(std::strlen(catalogue->name),
                                                                 0xFFFF)
                                              : 0;
  if (!name.Resize(8 + n)) return -1;
  std::memcpy(name.data, "CCC1", 4);
  zaq::WriteBE16(name.data + 4, 1);
  zaq::WriteBE16(name.data + 6, static_cast<uint16_t>(n));
  if (n != 0) std::memcpy(name.data + 8, catalogue->name, n);

  Buffer records{catalogue->allocator};
  if (!records.Resize(kInitialSectionSize)) return -1;
  std::memcpy(records.data, "CAT1", 4);
  zaq::WriteBE16(records.data + 4, 1);
  zaq::WriteBE16(records.data + 6, kHeaderExtension);
  zaq::WriteBE16(records.data + 8, catalogue->root_id);
  zaq::WriteBE32(records.data + 10, static_cast<uint32_t>(catalogue->count));
  records.used = 8 + kHeaderExtension;
  for (uint64_t i = 0; i < catalogue->count; ++i) {
    if (catalogue->items[i] == nullptr || !WriteRecord(&records, *catalogue->items[i])) {
      return -1;
    }
  }
  fstorage_section* s1 = fstorage_section_create(storage, filtration::kCatalogueNameSection);
  if (s1 == nullptr || fstorage_section_set_data(s1, name.data, 8 + n) != FSTORAGE_OK) return -1;
  fstorage_section* s2 = fstorage_section_create(storage, filtration::kCatalogueSection);
  if (s2 == nullptr || fstorage_section_set_data(s2, records.data, records.used) != FSTORAGE_OK) {
    return -1;
  }
  return 0;
}

int cf_catalogue_destroy(cf_catalogue* catalogue) {
  if (catalogue == nullptr) return 0;
  for (uint64_t i = 0; i < catalogue->count; ++i) DestroyCategory(catalogue, catalogue->items[i]);
  const ZAQAllocator* allocator = catalogue->allocator;
  ZAQFree(allocator, catalogue->items);
  ZAQFree(allocator, catalogue->name);
  ZAQFree(allocator, catalogue);
  return 0;
}

void cf_catalogue_set_hooks(cf_catalogue* catalogue, cf_category_create_hook create,
                            cf_category_destroy_hook destroy, void* user) {
  if (catalogue == nullptr) return;
  catalogue->create_hook = create;
  catalogue->destroy_hook = destroy;
  catalogue->hook_user = user;
}

// --- Lookup and navigation --------------------------------------------------------------------

cf_category* cf_catalogue_find(const cf_catalogue* catalogue, uint16_t id) {
  if (catalogue == nullptr || id == 0) return nullptr;
  cf_category* const* begin = catalogue->items;
  cf_category* const* end = begin + catalogue->count;
  cf_category* const* at = std::lower_bound(
      begin, end, id, [](const cf_category* c, uint16_t v) { return c->id < v; });
  return at != end && (*at)->id == id ? *at : nullptr;
}

cf_category* cf_catalogue_root(const cf_catalogue* catalogue) {
  return catalogue != nullptr ? cf_catalogue_find(catalogue, catalogue->root_id) : nullptr;
}
cf_category* cf_category_parent(const cf_category* c) {
  return c != nullptr ? cf_catalogue_find(c->catalogue, c->parent_id) : nullptr;
}
cf_category* cf_category_next(const cf_category* c) {
  return c != nullptr ? cf_catalogue_find(c->catalogue, c->next_sibling_id) : nullptr;
}
cf_category* cf_category_first_child(const cf_category* c) {
  return c != nullptr ? cf_catalogue_find(c->catalogue, c->first_child_id) : nullptr;
}
const char* cf_category_name(const cf_category* c) { return c != nullptr ? c->name : nullptr; }
const char* cf_category_text(const cf_category* c) { return c != nullptr ? c->text : nullptr; }
uint16_t cf_category_id(const cf_category* c) { return c != nullptr ? c->id : 0; }
int cf_category_flag(const cf_category* c) {
  return c != nullptr ? static_cast<int>(c->flags & 1) : -1;
}
int cf_category_param(const cf_category* c) {
  return c != nullptr ? static_cast<int>(c->limit) : -1;
}
int cf_category_threshold(const cf_category* c) {
  return c != nullptr ? static_cast<int>(c->threshold_percent) : -1;
}

// --- Editing ----------------------------------------------------------------------------------

void cf_category_default_attrs(cf_category_attrs* attrs) {
  if (attrs == nullptr) return;
  *attrs = cf_category_attrs{};
  attrs->limit = 40;
  attrs->threshold_percent = 95;
  attrs->default_terms.flags = 0x0F30;
  attrs->default_terms.lcid = 1049;
  attrs->default_terms.weight = 10;
}

cf_category* cf_catalogue_add_top(cf_catalogue* catalogue, const cf_category_attrs* attrs) {
  if (catalogue == nullptr) return nullptr;
  if (catalogue->root_id == 0) {
    cf_category* category = CreateCategory(catalogue, attrs);
    if (category != nullptr) catalogue->root_id = category->id;
    return category;
  }
  return cf_category_add_sibling(cf_catalogue_root(catalogue), attrs);
}

cf_category* cf_category_add_sibling(cf_category* category, const cf_category_attrs* attrs) {
  if (category == nullptr) return nullptr;
  return AppendToChain(ChainStart(category), attrs);
}

cf_category* cf_category_add_child(cf_category* category, const cf_category_attrs* attrs) {
  if (category == nullptr) return nullptr;
  if (cf_category* first = cf_category_first_child(category)) {
    return AppendToChain(first, attrs);
  }
  const uint16_t parent = category->id;
  cf_catalogue* catalogue = category->catalogue;
  cf_category* child = CreateCategory(catalogue, attrs);
  if (child == nullptr) return nullptr;
  cf_catalogue_find(catalogue, parent)->first_child_id = child->id;
  child->parent_id = parent;
  return child;
}

int cf_catalogue_compute_order(cf_catalogue* catalogue) {
  if (catalogue == nullptr) return 0;
  if (catalogue->order_ready) return 1;
  try {
    // Children by parent link; a missing parent makes a top-level category, as the result
    // order reads the tree.
    const uint64_t n = catalogue->count;
    std::vector<uint32_t> first(n + 1, UINT32_MAX), next(n, UINT32_MAX);  // slot n: top level
    auto slot_of = [catalogue](const cf_category* c) {
      return static_cast<uint64_t>(std::lower_bound(catalogue->items, catalogue->items + catalogue->count, c->id,
                                                    [](const cf_category* x, uint16_t id) { return x->id < id; }) -
                                   catalogue->items);
    };
    for (uint64_t i = n; i-- > 0;) {
      const cf_category* parent = cf_category_parent(catalogue->items[i]);
      const uint64_t p = parent != nullptr ? slot_of(parent) : n;
      next[i] = first[p];
      first[p] = static_cast<uint32_t>(i);
    }
    // Depth first; each group of siblings sorted by name, then id.
    auto before = [catalogue](uint32_t a, uint32_t b) {
      const int c = std::strcmp(catalogue->items[a]->name != nullptr ? catalogue->items[a]->name : "",
                                catalogue->items[b]->name != nullptr ? catalogue->items[b]->name : "");
      return c != 0 ? c < 0 : catalogue->items[a]->id < catalogue->items[b]->id;
    };
    for (uint64_t i = 0; i < n; ++i) catalogue->items[i]->order_key = 0;
    uint32_t key = 0;
    std::vector<uint32_t> group, pending;
    auto push_children = [&](uint64_t p) {
      group.clear();
      for (uint32_t c = first[p]; c != UINT32_MAX; c = next[c]) group.push_back(c);
      std::sort(group.begin(), group.end(), before);
      pending.insert(pending.end(), group.rbegin(), group.rend());
    };
    push_children(n);
    while (!pending.empty()) {
      const uint32_t c = pending.back();
      pending.pop_back();
      if (catalogue->items[c]->order_key != 0) continue;
      catalogue->items[c]->order_key = ++key;
      push_children(c);
    }
    // Members of a parent loop are reached from no top-level category: after all others.
    for (uint64_t i = 0; i < n; ++i) {
      if (catalogue->items[i]->order_key == 0) catalogue->items[i]->order_key = ++key;
    }
  } catch (const std::bad_alloc&) {
    return 0;
  }
  catalogue->order_ready = true;
  return 1;
}

cf_category* cf_category_find_by_name(const cf_category* category, const char* name) {
  if (category == nullptr || name == nullptr) return nullptr;
  const cf_catalogue* catalogue = category->catalogue;
  cf_category* c = ChainStart(category);
  for (uint64_t steps = 0; c != nullptr && steps <= catalogue->count; ++steps) {
    if (std::strcmp(c->name, name) == 0) return c;
    c = cf_category_next(c);
  }
  return nullptr;
}

int cf_category_set_text(cf_category* category, const char* text) {
  if (category == nullptr) return -1;
  char* copy = nullptr;
  if (text != nullptr && (copy = ZAQStrdup(category->allocator, text)) == nullptr) return -1;
  ZAQFree(category->allocator, category->text);
  category->text = copy;
  return 0;
}

// --- Merge ------------------------------------------------------------------------------------

void cf_id_map_init(cf_category_id_map* map, const ZAQAllocator* allocator) {
  *map = cf_category_id_map{};
  map->allocator = ZAQResolveAllocator(allocator);
}

void cf_id_map_free(cf_category_id_map* map) {
  if (map == nullptr) return;
  ZAQFree(map->allocator, map->items);
  const ZAQAllocator* allocator = map->allocator;
  cf_id_map_init(map, allocator);
}

int cf_id_map_add(cf_category_id_map* map, uint16_t source, uint16_t destination) {
  if (map->count == map->capacity) {
    const uint64_t capacity = map->capacity + kIdMapGrowth;
    auto* items = static_cast<cf_category_id_pair*>(
        ZAQRealloc(map->allocator, map->items, capacity * sizeof(cf_category_id_pair)));
    if (items == nullptr) return -1;
    map->items = items;
    map->capacity = capacity;
  }
  map->items[map->count++] = {source, destination};
  map->sorted = false;
  return 0;
}

void cf_id_map_sort(cf_category_id_map* map) {
  std::stable_sort(map->items, map->items + map->count,
                   [](const cf_category_id_pair& a, const cf_category_id_pair& b) {
                     return a.source < b.source;
                   });
  map->sorted = true;
}

uint16_t cf_id_map_lookup(const cf_category_id_map* map, uint16_t source) {
  if (map == nullptr) return 0;
  if (map->sorted) {
    const cf_category_id_pair* begin = map->items;
    const cf_category_id_pair* end = begin + map->count;
    const cf_category_id_pair* at = std::lower_bound(
        begin, end, source,
        [](const cf_category_id_pair& p, uint16_t v) { return p.source < v; });
    return at != end && at->source == source ? at->destination : 0;
  }
  for (uint64_t i = 0; i < map->count; ++i) {
    if (map->items[i].source == source) return map->items[i].destination;
  }
  return 0;
}

int cf_catalogue_merge(cf_catalogue* dst, const cf_catalogue* src, cf_category_id_map* map,
                       cf_compile_error* reporter) {
  if (dst == nullptr || src == nullptr) return -1;
  if (cf_catalogue_root(src) == nullptr) return 0;
  // Depth first, a category's children before its next sibling: one frame per chain, with
  // the next source member to merge and the destination category the chain hangs under.
  struct Frame {
    uint16_t source_next;
    uint16_t destination_parent;  // 0: the top level
  };
  std::vector<Frame> frames{{src->root_id, 0}};
  while (!frames.empty()) {
    Frame& frame = frames.back();
    const cf_category* p = cf_catalogue_find(src, frame.source_next);
    if (p == nullptr) {
      frames.pop_back();
      continue;
    }
    frame.source_next = p->next_sibling_id;
    const uint16_t parent_id = frame.destination_parent;
    cf_category* parent = cf_catalogue_find(dst, parent_id);
    cf_category* first = parent_id == 0 ? cf_catalogue_root(dst) : cf_category_first_child(parent);
    cf_category* d = first != nullptr ? cf_category_find_by_name(first, p->name) : nullptr;
    // The source may be the destination: keep what is needed of p before adding.
    const uint16_t p_id = p->id;
    const uint16_t p_child = p->first_child_id;
    if (d != nullptr) {
      if (Report(*d, *p, reporter) != 0) return -1;
    } else {
      const cf_category_attrs attrs = AttributesOf(*p);
      d = parent_id == 0 ? cf_catalogue_add_top(dst, &attrs) : cf_category_add_child(parent, &attrs);
      if (d == nullptr) return -1;
    }
    if (map != nullptr && cf_id_map_add(map, p_id, d->id) != 0) return -1;
    if (p_child != 0) frames.push_back({p_child, d->id});
  }
  if (map != nullptr) cf_id_map_sort(map);
  // Ready before the merged catalogue is shared with the threads that check with it.
  return cf_catalogue_compute_order(dst) != 0 ? 0 : -1;
}
