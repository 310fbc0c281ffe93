#include "engine/checks/shingles/shingles_builder.h"

#include <climits>
#include <cstring>

#include "engine/mime/mime_entity.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"

namespace {

constexpr int kMaxShingles = 100;
constexpr uint32_t kPrepareRoot = kStepStructure | kStepSavedFilterText;  // 0x201
constexpr uint64_t kGrowth = 5;

// Parts whose text the structure step may split into sub-parts: none, unknown, 7bit, 8bit.
bool StructureReadable(ContentEntity* e) {
  MimeEntity* m = e->get_mime_entity();
  if (m == nullptr) return true;
  const int cte = m->get_cte()->code;
  return cte >= 0 && cte <= MIME_CTE_8BIT;
}

bool Qualifies(ContentEntity* e) {
  const int type = *e->get_type_code();
  if (type != 0 && type != 1 && type != MIME_TYPE_TEXT && type != kTypeSplitText) return false;
  return (e->get_kind_flags() & (kEntityPreamble | kEntityEpilogue)) == 0;
}

// The XOR of the set's hashes, with the debug lines of each.
uint32_t Checksum(const shingles& set, const char16_t* item_format, const char16_t* total_format) {
  uint32_t cks = 0;
  const bool log = ZAQLogEnabled(ZAQ_LOG_DEBUG);
  for (int i = 0; i < set.num; ++i) {
    cks ^= set.sarr[i].hv;
    if (log) ZAQLogDebug(item_format, static_cast<uint32_t>(i), set.sarr[i].hv);
  }
  if (log) ZAQLogDebug(total_format, set.num, cks);
  return cks;
}

}  // namespace

KWYShinglesBuilder::KWYShinglesBuilder(const ZAQAllocator* allocator, LoaderContext* context)
    : AbstractInterfaceImpl(ZAQResolveAllocator(allocator), context) {
  // Looked up once: the kernel would search the context for every set.
  if (context != nullptr) txmorph_ = FindInterfaceAs<txmorph_interface>(context, kInterfaceIdTxMorph);
}

KWYShinglesBuilder::~KWYShinglesBuilder() {
  for (uint64_t i = 0; i < count_; ++i) {
    shingles_free(allocator_, &items_[i].sh);
    shingles_free(allocator_, &items_[i].shs);
  }
  ZAQFree(allocator_, items_);
}

int KWYShinglesBuilder::MakeShinglesFromMIME(uint16_t level, uint64_t threshold) {
  if (interpreter_ == nullptr) {
    ZAQLogDebug(u"KWYMakeShinglesFromMIME: CI wasn't initialized");
    return ZAQ_ERROR_KWY;
  }
  if (level != 0) level_ = level;
  PrepareParts();
  ContentEntity* main = interpreter_->get_main_text_entity();
  for (ContentEntity* e = interpreter_->get_root_entity(); e != nullptr;
       e = interpreter_->get_next_entity(e)) {
    if (Qualifies(e)) MakeShinglesFromEntity(e, e == main, threshold);
  }
  return 0;
}

void KWYShinglesBuilder::PrepareParts() {
  ContentEntity* root = interpreter_->get_root_entity();
  if (root == nullptr) return;
  interpreter_->interpret_entity(root, kPrepareRoot);
  for (ContentEntity* e = root; e != nullptr; e = interpreter_->get_next_entity(e)) {
    const int type = *e->get_type_code();
    const int subtype = *e->get_subtype_code();
    const bool plain = (type == MIME_TYPE_TEXT && subtype == MIME_SUBTYPE_PLAIN) ||
                       (type == 0 && subtype == 0);
    if (plain && StructureReadable(e)) interpreter_->interpret_entity(e, kStepStructure);
  }
}

bool KWYShinglesBuilder::Reserve() {
  if (count_ < capacity_) return true;
  const uint64_t grown = capacity_ + kGrowth;
  void* block = ZAQRealloc(allocator_, items_, static_cast<size_t>(grown) * sizeof(KWY2_shingles));
  if (block == nullptr) {
    ZAQLogError(u"KWYShinglesBuilder::KWYMakeShinglesFromCE: No memory");
    return false;
  }
  items_ = static_cast<KWY2_shingles*>(block);
  memset(items_ + capacity_, 0, static_cast<size_t>(kGrowth) * sizeof(KWY2_shingles));
  capacity_ = grown;
  return true;
}

void KWYShinglesBuilder::MakeShinglesFromEntity(ContentEntity* e, bool visible, uint64_t threshold) {
  if (interpreter_->interpret_entity(e, kStepSavedFilterText) != 0) return;
  uint64_t size = 0;
  const char* text = e->get_saved_cf_body(&size);
  if (text == nullptr || size == 0) return;
  // The kernel counts in int; a longer text is cut rather than wrapped.
  const int length = size > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);

  shingles sh{};
  shingles shs{};
  auto drop = [&] {
    shingles_free(allocator_, &sh);
    shingles_free(allocator_, &shs);
  };
  int res = 0;
  if (threshold != kShortShinglesOnly) {
    ZAQLogDebug(u"MakeShingles input: text_size=%d", length);
    sh.num_max = kMaxShingles;
    sh.type = 1;
    sh.version = 0;
    res = shingles_make(allocator_, txmorph_, text, length, &sh);
    level_ = sh.version;
    // A negative result is the kernel's failure (no memory, no normaliser): nothing to keep.
    if (res < 0 || res > kMaxShingles) {
      ZAQLogDebug(u"MakeShingles: result is out of allowed range, res=%i", res);
      drop();
      return;
    }
  }
  int short_res = 0;
  if (static_cast<uint64_t>(res) < threshold) {
    shs.num_max = kMaxShingles - res;
    shs.type = 2;
    shs.version = 0;
    short_res = shingles_make(allocator_, txmorph_, text, length, &shs);
    if (short_res < 0 || short_res > kMaxShingles) {
      ZAQLogDebug(u"MakeShortShingles: result is out of allowed range, short_res=%i", short_res);
      drop();
      return;
    }
  }
  if (res + short_res == 0 || !Reserve()) {
    drop();
    return;
  }
  KWY2_shingles& item = items_[count_];
  item.sh = sh;
  if (short_res > 0) {
    item.shs = shs;
  } else {
    shingles_free(allocator_, &shs);
  }
  item.visible = visible ? 1 : 0;
  item.entity = e;
  item.sh.cks = Checksum(item.sh, u"MakeShingles item [%02u] %08X", u"MakeShingles: res=%i, checksum=%08X");
  if (short_res > 0) {
    item.shs.cks = Checksum(item.shs, u"MakeShortShingles item [%02u] %08X",
                            u"MakeShortShingles: res=%i, checksum=%08X");
  }
  ++count_;
}
