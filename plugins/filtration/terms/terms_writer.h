// The terms base writer: builds a terms base in memory one term at a time. A term's text is
// lemmatised by the writer's processor, its word keys go into the keyword index, it is
// checked against the terms that already end at the same place, and its record is stored.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/storage/fstorage.h"
#include "plugins/filtration/database/section_stream.h"
#include "plugins/filtration/linguistic/lingproc.h"
#include "plugins/filtration/terms/terms_format.h"
#include "zaq/allocator.h"
#include "zaq/filtration.h"

namespace filtration::terms {

// How PrepareSave writes the base.
struct terms_save_options {
  uint32_t compact;      // non-zero: the compact form
  uint64_t alignment;    // of the index, set and term records; 0 none
  uint32_t second_flag;  // copied into the header
  uint64_t buffer_size;  // of the write buffer; 0 unbuffered
};

// Where serialised rows go: a buffer of the given size in front of a section stream.
struct terms_write_buffer {
  fstorage_stream_writer* out;
  uint8_t* data;
  uint64_t size;
  uint64_t used;
  uint64_t written;  // bytes handed on, buffered or not
};

// Count widths of the serialisation.
constexpr int kCountByte = 1;
constexpr int kCountU16BigEndian = 2;
constexpr int kCountU16 = 3;
constexpr int kCountU32BigEndian = 4;
constexpr int kCountU32 = 5;

// Rows of a fixed header and growable elements. Each row is one block: a u32 element count,
// the header, the elements and, in memory only, a guard {"ARTF", row number}.
class FltTermsArray {
 public:
  static constexpr uint64_t kGuardMagic = 0x46545241;  // "ARTF"
  static constexpr size_t kGuardSize = 16;

  FltTermsArray(const ZAQAllocator* allocator, size_t header_size, size_t element_size);
  FltTermsArray(const FltTermsArray&) = delete;
  FltTermsArray& operator=(const FltTermsArray&) = delete;
  ~FltTermsArray() { Clear(); }

  // A new row with a copy of the header; its number in *row. 0 or -12.
  int AddRow(const void* header, uint32_t* row);
  // n elements before position p of a row: 0, -22 (no such row, p beyond the count) or -12.
  int Insert(uint32_t row, uint32_t position, const void* elements, uint32_t n);
  int Append(uint32_t row, const void* element);
  void Clear();

  uint32_t rows() const { return used_; }
  // The last row's number, 0 when empty.
  uint32_t LastRow() const { return used_ == 0 ? 0 : used_ - 1; }
  uint32_t Count(uint32_t row) const;
  uint32_t Capacity(uint32_t row) const { return row < used_ ? objs_[row].capacity : 0; }
  void* Header(uint32_t row) const;
  void* Elements(uint32_t row) const;
  int64_t& Offset(uint32_t row) { return objs_[row].offset; }
  int64_t Offset(uint32_t row) const { return objs_[row].offset; }
  uint32_t header_size() const { return static_cast<uint32_t>(header_size_); }
  uint32_t element_size() const { return static_cast<uint32_t>(element_size_); }
  // Whether the guard behind the elements still holds "ARTF" and the row number.
  bool GuardIntact(uint32_t row) const;
  // Writes every row whose offset is not -1, each padded to a multiple of alignment:
  // 0, -14 (an offset that is not where the row falls), -22 (alignment above 32) or -104.
  int Serialize(terms_write_buffer* buffer, uint64_t alignment, int count_width) const;

 private:
  struct Row {
    uint8_t* block;
    uint32_t capacity;
    int64_t offset;
  };
  size_t BlockSize(uint32_t capacity) const {
    return 4 + header_size_ + size_t{capacity} * element_size_ + kGuardSize;
  }
  void WriteGuard(uint32_t row);
  bool Grow(uint32_t row, uint64_t need);

  const ZAQAllocator* allocator_;
  size_t header_size_;
  size_t element_size_;
  Row* objs_ = nullptr;
  uint32_t used_ = 0;
  uint32_t table_capacity_ = 0;
  uint64_t inserted_total_ = 0;
  uint64_t inserts_ = 0;
};

class FltTermsBaseWR {
 public:
  enum Status { kEmpty = 0, kBuilding = 1, kPreparedFull = 2, kPreparedCompact = 3, kFailed = 4 };

  explicit FltTermsBaseWR(const ZAQAllocator* allocator);
  FltTermsBaseWR(const FltTermsBaseWR&) = delete;
  FltTermsBaseWR& operator=(const FltTermsBaseWR&) = delete;
  ~FltTermsBaseWR();

  // Starts a new base lemmatised with the given processor: 0 or a negative code.
  int Init(void* owner, cf_lingproc* processor);
  // 0, a warning 1 to 5, or a negative code.
  int Add(const cf_term_attributes* attributes, const char* text);
  // Prepares the base and writes its sections into a storage open for writing: 0 or a
  // negative code. Once prepared the base can no longer take terms.
  int PrepareSave(fstorage* storage, const terms_save_options* options);
  void Reset();

  int status() const { return status_; }
  void set_status(int status) { status_ = status; }
  uint64_t terms_added() const { return terms_added_; }
  void* owner() const { return owner_; }
  cf_lingproc* processor() const { return processor_; }
  const uint8_t* separators() const { return separators_; }
  int pending_streams() const { return pending_streams_; }
  uint64_t alignment() const { return alignment_; }

  FltTermsArray& roots() { return roots_; }
  FltTermsArray& index() { return m_index_; }
  FltTermsArray& sets() { return sets_; }
  FltTermsArray& terms() { return terms_; }

 private:
  struct Lemmas;
  int Lemmatize(const cf_term_attributes& attributes, const char* text, Lemmas* out);
  int AddToIndex(const uint32_t* ids, uint32_t n, const term_row_head& head, uint32_t row,
                 int64_t* alias_row, int* conflict);
  int Attach(tidx_ref* place, const uint32_t* ids, uint32_t n, const term_row_head& head,
             uint32_t row, int64_t* alias_row, int* conflict);
  int AddNewTermRef(tidx_ref current, uint32_t row, tidx_ref* out);
  int StoreRecord(const uint32_t* ids, uint32_t n, uint32_t id_word,
                  const cf_term_attributes& attributes, int64_t alias_row);
  int Compare(const uint32_t* ids, uint32_t n, const term_row_head& head, uint32_t row) const;
  // The words of a term row, through its alias.
  const uint32_t* Words(uint32_t row, uint32_t* n) const;

  // Saving.
  int Prepare(const terms_save_options& options);
  int PrepareCompact();
  int PrepareOffsets();
  int PrepareAliases();
  int PrepareCrossRefs();
  int PrepareEntry(index_entry* entry, uint32_t segment);
  int SetCrossRef(index_entry* x, index_entry* y);
  int EnsureIsIndexRef(index_entry* entry, const char* side);
  int PrepareData();
  int PrepareIndex(FltTermsArray& array, uint32_t row);
  int RewriteRef(tidx_ref* reference) const;
  int StreamSection(fstorage* storage, uint32_t id,
                    int (*writer)(void* user, fstorage_stream_writer* out));
  int WriteArray(fstorage_stream_writer* out, const FltTermsArray& array, uint64_t alignment,
                 int count_width);
  static int on_write_terms(void* user, fstorage_stream_writer* out);
  static int on_write_roots(void* user, fstorage_stream_writer* out);
  static int on_write_index(void* user, fstorage_stream_writer* out);
  static int on_write_sets(void* user, fstorage_stream_writer* out);

  const ZAQAllocator* allocator_;
  cf_lingproc* processor_ = nullptr;
  void* owner_ = nullptr;

 protected:
  uint64_t terms_added_ = 0;

 private:
  FltTermsArray roots_;
  FltTermsArray m_index_;
  FltTermsArray sets_;
  FltTermsArray terms_;
  const uint8_t* separators_ = nullptr;
  uint8_t* write_buffer_ = nullptr;
  uint64_t write_buffer_size_ = 0;
  uint64_t alignment_ = 0;
  int pending_streams_ = 0;
  int status_ = kEmpty;
  uint32_t primary_lcid_ = 0;
  uint32_t secondary_lcid_ = 0;
  int busy_ = 0;
  // The suffix nodes of the current path while cross references are computed.
  uint32_t* suffixes_ = nullptr;
  uint32_t suffix_count_ = 0;
  uint32_t suffix_capacity_ = 0;
};

}  // namespace filtration::terms
