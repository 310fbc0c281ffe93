// Preparing a built terms base for storage and writing it: cross references (the failure links
// of the keyword automaton), byte offsets in place of row numbers, the compact form's
// big-endian records, and the serialisation of the writer's rows into the storage's sections.
#include <cstring>

#include "foundation/codec/byte_order.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "plugins/filtration/terms/terms_writer.h"

namespace filtration::terms {

namespace {

constexpr const char* kPrepareSave = "FltTermsBaseWR::PrepareSave";
constexpr const char* kPrepare = "FltTermsBaseWR::Prepare";
constexpr const char* kPrepareData = "FltTermsBaseWR::PrepareData";
constexpr const char* kPrepareIndex = "FltTermsBaseWR::PrepareIndex";
constexpr const char* kPrepareCrossRefs = "FltTermsBaseWR::PrepareCrossRefs";
constexpr const char* kSetCrossRef = "FltTermsBaseWR::SetCrossRef";
constexpr const char* kEnsureIsIndexRef = "ensure_is_index_ref";

constexpr int kWriteFailed = -9;
constexpr uint64_t kMaxAlignment = 32;

uint64_t Pad(uint64_t size, uint64_t alignment) {
  if (alignment == 0) return size;
  const uint64_t rest = size % alignment;
  return rest == 0 ? size : size + (alignment - rest);
}

index_entry* FindEntry(const FltTermsArray& array, uint32_t row, uint32_t key) {
  auto* entries = static_cast<index_entry*>(array.Elements(row));
  uint32_t lo = 0, hi = array.Count(row);
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (entries[mid].key < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < array.Count(row) && entries[lo].key == key ? entries + lo : nullptr;
}

int Emit(terms_write_buffer* b, const void* data, uint64_t length) {
  auto direct = [&](const void* bytes, uint64_t n) {
    if (n == 0) return 0;
    const int64_t wrote = b->out->write(b->out, bytes, n);
    return wrote == static_cast<int64_t>(n) ? 0 : kStorageError;
  };
  auto flush = [&] {
    const int r = direct(b->data, b->used);
    b->used = 0;
    return r;
  };
  b->written += length;
  if (b->data == nullptr || b->size == 0) return direct(data, length);
  if (b->used + length > b->size) {
    if (const int r = flush(); r != 0) return r;
  }
  if (length > b->size) return direct(data, length);
  std::memcpy(b->data + b->used, data, static_cast<size_t>(length));
  b->used += length;
  return 0;
}

int Flush(terms_write_buffer* b) {
  if (b->data == nullptr || b->used == 0) return 0;
  const int64_t wrote = b->out->write(b->out, b->data, b->used);
  const bool complete = wrote == static_cast<int64_t>(b->used);
  b->used = 0;
  return complete ? 0 : kStorageError;
}

}  // namespace

// --- Serialisation ----------------------------------------------------------------------------

int FltTermsArray::Serialize(terms_write_buffer* buffer, uint64_t alignment,
                             int count_width) const {
  if (alignment > kMaxAlignment) return kBadArgument;
  static const uint8_t kZeros[kMaxAlignment] = {};
  uint64_t written = 0;
  for (uint32_t row = 0; row < used_; ++row) {
    const int64_t offset = objs_[row].offset;
    if (offset == -1) continue;
    if (static_cast<uint64_t>(offset) != written) return kStructureError;
    const uint32_t count = Count(row);
    uint8_t head[8];
    size_t head_size;
    switch (count_width) {
      case kCountByte:
        if (count > 0xFF) return kStructureError;
        head[0] = static_cast<uint8_t>(count);
        head_size = 1;
        break;
      case kCountU16BigEndian:
      case kCountU16: {
        if (count > 0xFFFF) return kStructureError;
        if (count_width == kCountU16) {
          zaq::WriteLE16(head, static_cast<uint16_t>(count));
        } else {
          zaq::WriteBE16(head, static_cast<uint16_t>(count));
        }
        head_size = 2;
        break;
      }
      case kCountU32BigEndian:
      case kCountU32: {
        if (count_width == kCountU32) {
          zaq::WriteLE32(head, count);
        } else {
          zaq::WriteBE32(head, count);
        }
        head_size = 4;
        break;
      }
      default: {
        const uint64_t v = count;
        std::memcpy(head, &v, 8);
        head_size = 8;
      }
    }
    const uint64_t body = header_size_ + uint64_t{count} * element_size_;
    if (int r = Emit(buffer, head, head_size); r != 0) return r;
    if (int r = Emit(buffer, objs_[row].block + 4, body); r != 0) return r;
    written += head_size + body;
    const uint64_t padded = Pad(written, alignment);
    if (int r = Emit(buffer, kZeros, padded - written); r != 0) return r;
    written = padded;
  }
  return Flush(buffer);
}

// --- Cross references -------------------------------------------------------------------------

int FltTermsBaseWR::EnsureIsIndexRef(index_entry* entry, const char* side) {
  if (tidx_is_index_ref(entry->reference)) {
    if (tidx_ref_value(entry->reference) >= m_index_.rows()) {
      ZAQLogError(u"%hs: null index", kEnsureIsIndexRef);
      return kStructureError;
    }
    return 0;
  }
  if (!tidx_is_final_ref(entry->reference)) {
    ZAQLogError(u"%hs: element has no reference to index and is not a leaf", kEnsureIsIndexRef);
    ZAQLogError(u"%hs: %hs", kSetCrossRef, side);
    return kStructureError;
  }
  const index_row_head head{entry->reference, 0};
  uint32_t row = 0;
  if (const int r = m_index_.AddRow(&head, &row); r != 0) {
    ZAQLogError(u"%hs: error (%i) adding new index", kEnsureIsIndexRef, r);
    return r;
  }
  entry->reference = tidx_make_ref(kRefIndex, row);
  return 0;
}

int FltTermsBaseWR::SetCrossRef(index_entry* x, index_entry* y) {
  if (const int r = EnsureIsIndexRef(x, "bad element reference type"); r != 0) return r;
  if (const int r = EnsureIsIndexRef(y, "bad cross element reference type"); r != 0) return r;
  auto* node = static_cast<index_row_head*>(m_index_.Header(tidx_ref_value(x->reference)));
  if (node == nullptr) {
    ZAQLogError(u"%hs: null index", kSetCrossRef);
    return kStructureError;
  }
  if (node->cross != 0) {
    ZAQLogError(u"%hs: bad reference", kSetCrossRef);
    return kStructureError;
  }
  node->cross = y->reference;
  return 0;
}

// The entry procedure of the depth-first pass: suffixes_[segment..] are the nodes of the
// proper suffixes of the entry's parent path, longest first.
int FltTermsBaseWR::PrepareEntry(index_entry* x, uint32_t segment) {
  const uint32_t key = x->key;
  const uint32_t length_on_entry = suffix_count_;
  auto append = [&](uint32_t node) {
    if (suffix_count_ == suffix_capacity_) {
      const uint32_t capacity = suffix_capacity_ == 0 ? 64 : suffix_capacity_ * 2;
      auto* grown = static_cast<uint32_t*>(
          ZAQRealloc(allocator_, suffixes_, sizeof(uint32_t) * capacity));
      if (grown == nullptr) return kNoMemory;
      suffixes_ = grown;
      suffix_capacity_ = capacity;
    }
    suffixes_[suffix_count_++] = node;
    return 0;
  };
  bool set = false;
  for (uint32_t i = segment; i < length_on_entry; ++i) {
    const uint32_t node = suffixes_[i];
    if (node >= m_index_.rows()) {
      ZAQLogError(u"%hs: null cross index", kSetCrossRef);
      return kStructureError;
    }
    index_entry* hit = FindEntry(m_index_, node, key);
    if (hit == nullptr) continue;
    if (!set) {
      if (const int r = SetCrossRef(x, hit); r != 0) {
        ZAQLogError(u"%hs: error (%i) setting cross reference", kSetCrossRef, r);
        return r;
      }
      set = true;
    }
    if (tidx_is_index_ref(hit->reference)) {
      if (const int r = append(tidx_ref_value(hit->reference)); r != 0) {
        ZAQLogError(u"%hs: null index", kSetCrossRef);
        return r;
      }
    }
  }
  const uint32_t tag = LexTag(key);
  if (index_entry* hit = FindEntry(roots_, tag, key); hit != nullptr) {
    if (!set) {
      if (const int r = SetCrossRef(x, hit); r != 0) {
        ZAQLogError(u"%hs: error (%i) setting cross reference", kSetCrossRef, r);
        return r;
      }
    }
    if (tidx_is_index_ref(hit->reference)) {
      if (const int r = append(tidx_ref_value(hit->reference)); r != 0) {
        ZAQLogError(u"%hs: error (%i) appending cross reference", kSetCrossRef, r);
        return r;
      }
    }
  }
  if (tidx_is_index_ref(x->reference)) {
    const uint32_t child = tidx_ref_value(x->reference);
    if (child >= m_index_.rows()) {
      ZAQLogError(u"%hs: null index", kSetCrossRef);
      return kStructureError;
    }
    // Rows are added meanwhile, but no row's block moves: the entries stay where they are.
    auto* entries = static_cast<index_entry*>(m_index_.Elements(child));
    const uint32_t count = m_index_.Count(child);
    for (uint32_t j = 0; j < count; ++j) {
      if (const int r = PrepareEntry(entries + j, length_on_entry); r != 0) {
        ZAQLogError(u"%hs: error (%i) preparing cross reference", kSetCrossRef, r);
        return r;
      }
    }
  }
  suffix_count_ = length_on_entry;
  return 0;
}

int FltTermsBaseWR::PrepareCrossRefs() {
  int result = 0;
  for (uint32_t root = 0; root < roots_.rows() && result == 0; ++root) {
    auto* entries = static_cast<index_entry*>(roots_.Elements(root));
    for (uint32_t i = 0; i < roots_.Count(root) && result == 0; ++i) {
      if (!tidx_is_index_ref(entries[i].reference)) continue;
      const uint32_t node = tidx_ref_value(entries[i].reference);
      if (node >= m_index_.rows()) {
        ZAQLogError(u"%hs: null index", kPrepareCrossRefs);
        result = kBadArgument;
        break;
      }
      auto* children = static_cast<index_entry*>(m_index_.Elements(node));
      for (uint32_t j = 0; j < m_index_.Count(node); ++j) {
        suffix_count_ = 0;
        if (const int r = PrepareEntry(children + j, 0); r != 0) {
          ZAQLogError(u"%hs: error (%i) preparing cross references for index N%u",
                      kPrepareCrossRefs, r, node);
          ZAQLogError(u"%hs: error (%i) preparing cross references for root N%u and index N%u",
                      kPrepareCrossRefs, r, root, node);
          result = r;
          break;
        }
      }
    }
  }
  ZAQFree(allocator_, suffixes_);
  suffixes_ = nullptr;
  suffix_count_ = suffix_capacity_ = 0;
  return result;
}

// --- Offsets and references -------------------------------------------------------------------

int FltTermsBaseWR::PrepareOffsets() {
  struct Pass {
    FltTermsArray* array;
    uint64_t fixed;      // bytes before the elements, count included
    uint64_t alignment;  // padding after each record
    const char* what;
  };
  const Pass passes[] = {
      {&roots_, 4 + sizeof(index_row_head), kRootAlignment, "roots"},
      {&m_index_, 4 + sizeof(index_row_head), alignment_, "index"},
      {&sets_, 4, alignment_, "term sets"},
      {&terms_, 4 + sizeof(term_row_head), alignment_, "term"},
  };
  for (const Pass& pass : passes) {
    uint64_t at = 0;
    FltTermsArray& array = *pass.array;
    for (uint32_t row = 0; row < array.rows(); ++row) {
      int64_t& offset = array.Offset(row);
      if (offset != 0 && static_cast<uint64_t>(offset) != at) {
        ZAQLogError(u"%hs: error calculating %hs offsets", kPrepare, pass.what);
        return kStructureError;
      }
      // A reference holds 28 bits of offset.
      if (at > kRefValueMask) {
        ZAQLogError(u"%hs: error calculating %hs offsets", kPrepare, pass.what);
        return kOutOfRange;
      }
      offset = static_cast<int64_t>(at);
      at = Pad(at + pass.fixed + uint64_t{array.Count(row)} * array.element_size(),
               pass.alignment);
    }
  }
  return 0;
}

int FltTermsBaseWR::PrepareAliases() {
  for (uint32_t row = 0; row < terms_.rows(); ++row) {
    const auto* head = static_cast<const term_row_head*>(terms_.Header(row));
    if ((head->id_word & kAliasRecord) == 0 || terms_.Offset(row) == -1) continue;
    if (terms_.Count(row) != 1) {
      ZAQLogError(u"%hs: bad term length", kPrepare);
      return kStructureError;
    }
    auto* word = static_cast<uint32_t*>(terms_.Elements(row));
    if (*word >= terms_.rows() || terms_.Offset(*word) < 0) {
      ZAQLogError(u"%hs: null reference", kPrepare);
      return kStructureError;
    }
    *word = static_cast<uint32_t>(terms_.Offset(*word));
  }
  return 0;
}

int FltTermsBaseWR::RewriteRef(tidx_ref* reference) const {
  const FltTermsArray* array = tidx_is_index_ref(*reference) ? &m_index_
                               : tidx_is_term_ref(*reference) ? &terms_
                               : tidx_is_set_ref(*reference)  ? &sets_
                                                              : nullptr;
  const uint32_t row = tidx_ref_value(*reference);
  if (array == nullptr || row >= array->rows() || array->Offset(row) < 0) return kStructureError;
  *reference = (*reference & kRefTypeMask) | static_cast<uint32_t>(array->Offset(row));
  return 0;
}

int FltTermsBaseWR::PrepareIndex(FltTermsArray& array, uint32_t row) {
  auto* head = static_cast<index_row_head*>(array.Header(row));
  if (head->terms != 0 && (!tidx_is_final_ref(head->terms) || RewriteRef(&head->terms) != 0)) {
    ZAQLogError(u"%hs: null reference", kPrepareIndex);
    return kStructureError;
  }
  if (head->cross != 0 && (!tidx_is_index_ref(head->cross) || RewriteRef(&head->cross) != 0)) {
    ZAQLogError(u"%hs: null cross reference", kPrepareIndex);
    return kStructureError;
  }
  auto* entries = static_cast<index_entry*>(array.Elements(row));
  for (uint32_t i = 0; i < array.Count(row); ++i) {
    if (RewriteRef(&entries[i].reference) != 0) {
      ZAQLogError(u"%hs: null reference", kPrepareIndex);
      return kStructureError;
    }
  }
  return 0;
}

int FltTermsBaseWR::PrepareData() {
  for (uint32_t set = 0; set < sets_.rows(); ++set) {
    auto* members = static_cast<uint32_t*>(sets_.Elements(set));
    for (uint32_t i = 0; i < sets_.Count(set); ++i) {
      if (members[i] >= terms_.rows() || terms_.Offset(members[i]) < 0) {
        ZAQLogError(u"%hs: null reference", kPrepareData);
        return kStructureError;
      }
      members[i] = static_cast<uint32_t>(terms_.Offset(members[i]));
    }
  }
  for (uint32_t row = 0; row < m_index_.rows(); ++row) {
    if (const int r = PrepareIndex(m_index_, row); r != 0) {
      ZAQLogError(u"%hs: error (%i) preparing index N%u", kPrepareData, r, row);
      return r;
    }
  }
  for (uint32_t row = 0; row < roots_.rows(); ++row) {
    if (const int r = PrepareIndex(roots_, row); r != 0) {
      ZAQLogError(u"%hs: error (%i) preparing root index N%u", kPrepareData, r, row);
      return r;
    }
  }
  return 0;
}

int FltTermsBaseWR::PrepareCompact() {
  uint64_t at = 0;
  for (uint32_t row = 0; row < terms_.rows(); ++row) {
    const auto* head = static_cast<const term_row_head*>(terms_.Header(row));
    if ((head->id_word & kSecondaryForm) != 0) {
      terms_.Offset(row) = -1;
      continue;
    }
    if (at > kRefValueMask) {
      ZAQLogError(u"%hs: error calculating term offsets", kPrepare);
      return kOutOfRange;
    }
    terms_.Offset(row) = static_cast<int64_t>(at);
    at += kCompactRecordFixed + 4 * uint64_t{terms_.Count(row)};
  }
  if (const int r = PrepareAliases(); r != 0) return r;
  for (uint32_t row = 0; row < terms_.rows(); ++row) {
    auto* head = static_cast<term_row_head*>(terms_.Header(row));
    // Turned in place: the rows are written out as they lie.
    zaq::WriteBE32(reinterpret_cast<uint8_t*>(&head->id_word), head->id_word);
    zaq::WriteBE16(reinterpret_cast<uint8_t*>(&head->attributes.category_id), head->attributes.category_id);
    zaq::WriteBE16(reinterpret_cast<uint8_t*>(&head->attributes.flags), head->attributes.flags);
    zaq::WriteBE16(reinterpret_cast<uint8_t*>(&head->attributes.lcid), head->attributes.lcid);
    auto* words = static_cast<uint8_t*>(terms_.Elements(row));
    for (uint32_t i = 0; i < terms_.Count(row); ++i) {
      zaq::WriteBE32(words + 4 * i, zaq::ReadLE32(words + 4 * i));
    }
  }
  return 0;
}

int FltTermsBaseWR::Prepare(const terms_save_options& options) {
  if (options.compact != 0) return PrepareCompact();
  if (const int r = PrepareCrossRefs(); r != 0) {
    ZAQLogError(u"%hs: error (%i) preparing cross refs", kPrepare, r);
    return r;
  }
  if (const int r = PrepareOffsets(); r != 0) return r;
  if (const int r = PrepareAliases(); r != 0) return r;
  if (const int r = PrepareData(); r != 0) {
    ZAQLogError(u"%hs: error (%i) preparing data", kPrepare, r);
    return r;
  }
  return 0;
}

// --- Writing ----------------------------------------------------------------------------------

int FltTermsBaseWR::WriteArray(fstorage_stream_writer* out, const FltTermsArray& array,
                               uint64_t alignment, int count_width) {
  terms_write_buffer buffer{out, write_buffer_, write_buffer_size_, 0, 0};
  return array.Serialize(&buffer, alignment, count_width);
}

namespace {

struct SectionWrite {
  const char* name;
  bool compact_too;
};

int WriteSection(FltTermsBaseWR* self, fstorage_stream_writer* out, const SectionWrite& section,
                 int (*write)(FltTermsBaseWR*, fstorage_stream_writer*)) {
  const int status = self->status();
  if (status != FltTermsBaseWR::kPreparedFull &&
      !(section.compact_too && status == FltTermsBaseWR::kPreparedCompact)) {
    ZAQLogError(u"%hs: wrong status (%i)", section.name, status);
    return kWriteFailed;
  }
  if (write(self, out) != 0) {
    ZAQLogError(u"%hs: error serializing", section.name);
    return kWriteFailed;
  }
  return 0;
}

}  // namespace

int FltTermsBaseWR::on_write_terms(void* user, fstorage_stream_writer* out) {
  auto* self = static_cast<FltTermsBaseWR*>(user);
  --self->pending_streams_;
  return WriteSection(self, out, {"on_write_terms", true}, [](FltTermsBaseWR* w, fstorage_stream_writer* o) {
    return w->status_ == kPreparedCompact ? w->WriteArray(o, w->terms_, 0, kCountByte)
                                          : w->WriteArray(o, w->terms_, w->alignment_, kCountU32);
  });
}

int FltTermsBaseWR::on_write_roots(void* user, fstorage_stream_writer* out) {
  auto* self = static_cast<FltTermsBaseWR*>(user);
  --self->pending_streams_;
  return WriteSection(self, out, {"on_write_roots", false}, [](FltTermsBaseWR* w, fstorage_stream_writer* o) {
    return w->WriteArray(o, w->roots_, kRootAlignment, kCountU32);
  });
}

int FltTermsBaseWR::on_write_index(void* user, fstorage_stream_writer* out) {
  auto* self = static_cast<FltTermsBaseWR*>(user);
  --self->pending_streams_;
  return WriteSection(self, out, {"on_write_index", false}, [](FltTermsBaseWR* w, fstorage_stream_writer* o) {
    return w->WriteArray(o, w->m_index_, w->alignment_, kCountU32);
  });
}

int FltTermsBaseWR::on_write_sets(void* user, fstorage_stream_writer* out) {
  auto* self = static_cast<FltTermsBaseWR*>(user);
  --self->pending_streams_;
  return WriteSection(self, out, {"on_write_sets", false}, [](FltTermsBaseWR* w, fstorage_stream_writer* o) {
    return w->WriteArray(o, w->sets_, w->alignment_, kCountU32);
  });
}

int FltTermsBaseWR::StreamSection(fstorage* storage, uint32_t id,
                                  int (*writer)(void* user, fstorage_stream_writer* out)) {
  fstorage_section* section = fstorage_get_section(storage, id);
  if (section == nullptr) section = fstorage_section_create(storage, id);
  // The records' offsets count from the start of the section: it is written anew.
  if (section == nullptr || fstorage_section_set_data(section, nullptr, 0) != FSTORAGE_OK) {
    ZAQLogError(u"%hs: error using section 0x%x", kPrepareSave, id);
    return kStorageError;
  }
  const fstorage_stream_callbacks callbacks{this, nullptr, writer, nullptr};
  if (fstorage_section_stream(section, &callbacks) != 0) {
    ZAQLogError(u"%hs: error streaming section 0x%x", kPrepareSave, id);
    return kStorageError;
  }
  ++pending_streams_;
  if (fstorage_append(storage) != FSTORAGE_OK) {
    ZAQLogError(u"%hs: error appending section 0x%x", kPrepareSave, id);
    return kStorageError;
  }
  return 0;
}

int FltTermsBaseWR::PrepareSave(fstorage* storage, const terms_save_options* options) {
  TermsBusy busy(&busy_);
  if (storage == nullptr || options == nullptr) {
    ZAQLogError(u"%hs: null params", kPrepareSave);
    return kBadArgument;
  }
  if (status_ != kBuilding) {
    ZAQLogError(u"%hs: wrong status (%i)", kPrepareSave, status_);
    return kWrongMode;
  }
  if (storage->mode != FSTORAGE_MODE_READWRITE) {
    ZAQLogError(u"%hs: wrong fstorage mode (last error %i)", kPrepareSave,
                static_cast<int>(storage->last_error));
    return kWrongMode;
  }
  alignment_ = options->alignment;
  if (options->buffer_size != write_buffer_size_) {
    ZAQFree(allocator_, write_buffer_);
    write_buffer_ = nullptr;
    write_buffer_size_ = 0;
    if (options->buffer_size != 0) {
      write_buffer_ = static_cast<uint8_t*>(ZAQMalloc(allocator_, options->buffer_size));
      if (write_buffer_ == nullptr) return kNoMemory;
      write_buffer_size_ = options->buffer_size;
    }
  }
  const bool compact = options->compact != 0;
  if (const int r = Prepare(*options); r != 0) {
    status_ = kFailed;
    return r;
  }
  status_ = compact ? kPreparedCompact : kPreparedFull;

  if (int r = StreamSection(storage, kTermsSection, on_write_terms); r != 0) return r;
  if (!compact) {
    if (int r = StreamSection(storage, kRootsSection, on_write_roots); r != 0) return r;
    if (int r = StreamSection(storage, kIndexSection, on_write_index); r != 0) return r;
    if (int r = StreamSection(storage, kSetsSection, on_write_sets); r != 0) return r;
  }

  if (roots_.rows() != kRootCount) return kStructureError;
  terms_header header{};
  header.magic = kMagic;
  header.full_version = kFullVersion;
  header.full_one = 1;
  header.compact_version = kCompactVersion;
  header.compact_one = 1;
  header.compact = compact ? 1 : 0;
  header.second_save_flag = options->second_flag != 0 ? 1 : 0;
  header.alignment = alignment_;
  for (int k = 0; k < kRootCount; ++k) {
    header.root_offsets[k] = compact ? 0 : static_cast<uint64_t>(roots_.Offset(k));
  }
  header.index_nodes = m_index_.rows();
  header.term_sets = sets_.rows();
  header.term_records = terms_.rows();
  header.terms_added = terms_added_;
  fstorage_section* section = fstorage_get_section(storage, kHeaderSection);
  if (section == nullptr) section = fstorage_section_create(storage, kHeaderSection);
  if (section == nullptr ||
      fstorage_section_set_data(section, &header, sizeof header) != FSTORAGE_OK) {
    return kStorageError;
  }
  if (!compact) {
    section = fstorage_get_section(storage, kSeparatorSection);
    if (section == nullptr) section = fstorage_section_create(storage, kSeparatorSection);
    if (section == nullptr ||
        fstorage_section_set_data(section, separators_, kSeparatorTableSize) != FSTORAGE_OK) {
      return kStorageError;
    }
  }
  return 0;
}

}  // namespace filtration::terms
