#include "foundation/storage/fstorage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "foundation/codec/byte_order.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/files/mem_buffer.h"
#include "foundation/files/simple_file.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/fs.h"
#include "zaq/settings.h"

ZAQ_SOURCE_VERSION("lib/fstorage/fstorage.cpp", 1);

namespace {

constexpr uint32_t kDestroyWaitMs = 5000;
constexpr uint32_t kCloseWaitMs = 1000;
constexpr uint32_t kHeaderLengthWritten = 28;
constexpr uint16_t kVersion = 1;
constexpr uint32_t kMemoryPermission = 420;

const char* ErrorName(int code) {
  switch (code) {
    case FSTORAGE_OK: return "FSTORAGE_OK";
    case FSTORAGE_ERROR_INVALID_PARAMS: return "FSTORAGE_ERROR_INVALID_PARAMS";
    case FSTORAGE_ERROR_INVALID_MODE: return "FSTORAGE_ERROR_INVALID_MODE";
    case FSTORAGE_ERROR_NOSECTION: return "FSTORAGE_ERROR_NOSECTION";
    case FSTORAGE_ERROR_NOMEMORY: return "FSTORAGE_ERROR_NOMEMORY";
    case FSTORAGE_ERROR_INVALID_FILE: return "FSTORAGE_ERROR_INVALID_FILE";
    case FSTORAGE_ERROR_INVALID_VERS: return "FSTORAGE_ERROR_INVALID_VERS";
    case FSTORAGE_ERROR_OPEN: return "FSTORAGE_ERROR_OPEN";
    case FSTORAGE_ERROR_READ: return "FSTORAGE_ERROR_READ";
    case FSTORAGE_ERROR_WRITE: return "FSTORAGE_ERROR_WRITE";
    case FSTORAGE_ERROR_INVALID_VERSION: return "FSTORAGE_ERROR_INVALID_VERSION";
    case FSTORAGE_ERROR_MUTEX_WAITING: return "FSTORAGE_ERROR_MUTEX_WAITING";
    default: return "FSTORAGE_ERROR_UNKNOWN";
  }
}

// "<fn>: error <code> at line <line>." and "<fn>: <name of the code>".
int Fail(fstorage* storage, int code, const char* fn, int line) {
  if (storage != nullptr) storage->last_error = code;
  ZAQLogError(u"%hs: error %i at line %i.", fn, code, line);
  ZAQLogError(u"%hs: %hs", fn, ErrorName(code));
  return code;
}

// The same for a code passed on from a step that logged its own failure.
int FailSub(fstorage* storage, int code, const char* fn, int line) {
  if (storage != nullptr) storage->last_error = code;
  ZAQLogError(u"%hs: error %i at line %i.", fn, code, line);
  ZAQLogError(u"%hs: sub_error_code", fn);
  return code;
}

#define FAIL(storage, code, fn) Fail(storage, code, fn, __LINE__)
#define FAIL_SUB(storage, code, fn) FailSub(storage, code, fn, __LINE__)

fstorage* Primary(fstorage* storage) {
  return storage->owner != nullptr ? storage->owner : storage;
}

bool ReadExact(IFile* file, void* buffer, uint64_t count) {
  return count <= UINT32_MAX && file->Read(buffer, static_cast<uint32_t>(count)) ==
                                    static_cast<int64_t>(count);
}

bool WriteExact(IFile* file, const void* buffer, uint64_t count) {
  return count <= UINT32_MAX && file->Write(buffer, static_cast<uint32_t>(count)) ==
                                    static_cast<int64_t>(count);
}

bool SeekTo(IFile* file, uint64_t offset) {
  return offset <= static_cast<uint64_t>(INT64_MAX) &&
         file->Seek(static_cast<int64_t>(offset), 0) == static_cast<int64_t>(offset);
}

struct Header {
  uint32_t header_length;
  uint32_t project_id;
  uint32_t sections_number;
  uint32_t sections_offset;
  uint16_t version;
};

int ReadHeader(fstorage* storage, IFile* file, Header* header) {
  uint8_t bytes[24];
  if (!SeekTo(file, 0) || !ReadExact(file, bytes, 8)) {
    return FAIL(storage, FSTORAGE_ERROR_READ, "fstorage_read_header");
  }
  if (std::memcmp(bytes, "FSH1", 4) != 0) {
    return FAIL(storage, FSTORAGE_ERROR_INVALID_FILE, "fstorage_read_header");
  }
  header->header_length = zaq::ReadBE32(bytes + 4);
  if (header->header_length < 16) {
    ZAQLogFlood(u"fstorage_read_header: invalid file, header_length = %li",
                static_cast<int32_t>(header->header_length));
    storage->last_error = FSTORAGE_ERROR_INVALID_FILE;
    return FSTORAGE_ERROR_INVALID_FILE;
  }
  if (!ReadExact(file, bytes + 8, 16)) {
    return FAIL(storage, FSTORAGE_ERROR_READ, "fstorage_read_header");
  }
  header->project_id = zaq::ReadBE32(bytes + 8);
  header->sections_number = zaq::ReadBE32(bytes + 12);
  header->sections_offset = zaq::ReadBE32(bytes + 16);
  header->version = zaq::ReadBE16(bytes + 20);
  if (header->version > kVersion) {
    return FAIL(storage, FSTORAGE_ERROR_INVALID_VERSION, "fstorage_read_header");
  }
  ZAQLogFlood(u"fstorage_read_header: pid = %u, sections_number=%u, sectons_offset=%u",
              header->project_id, header->sections_number, header->sections_offset);
  return FSTORAGE_OK;
}

int WriteHeader(fstorage* storage, IFile* file, uint32_t sections_number,
                uint32_t sections_offset) {
  uint8_t bytes[FSTORAGE_HEADER_SIZE] = {};
  std::memcpy(bytes, "FSH1", 4);
  zaq::WriteBE32(bytes + 4, kHeaderLengthWritten);
  zaq::WriteBE32(bytes + 8, storage->project_id);
  zaq::WriteBE32(bytes + 12, sections_number);
  zaq::WriteBE32(bytes + 16, sections_offset);
  zaq::WriteBE16(bytes + 20, kVersion);
  ZAQLogFlood(
      u"fstorage_write_header: header_length=%li, pid = %u, sections_number=%u, "
      u"sectons_offset=%u",
      static_cast<int32_t>(kHeaderLengthWritten), storage->project_id, sections_number,
      sections_offset);
  if (!WriteExact(file, bytes, sizeof(bytes))) {
    return FAIL(storage, FSTORAGE_ERROR_WRITE, "fstorage_write_header");
  }
  return FSTORAGE_OK;
}

int WriteSectionHeader(fstorage* storage, IFile* file, uint32_t length, uint32_t id) {
  uint8_t bytes[FSTORAGE_SECTION_HEADER_SIZE] = {};
  zaq::WriteBE32(bytes, FSTORAGE_SECTION_HEADER_SIZE);
  zaq::WriteBE32(bytes + 4, length);
  zaq::WriteBE32(bytes + 8, id);
  if (!WriteExact(file, bytes, sizeof(bytes))) {
    return FAIL(storage, FSTORAGE_ERROR_WRITE, "fstorage_section_write_header");
  }
  return FSTORAGE_OK;
}

uint64_t PaddingAfter(uint64_t extent) { return (32 - extent % 32) % 32; }

fstorage_section* SectionNew(fstorage* storage, uint32_t id) {
  auto* section = static_cast<fstorage_section*>(
      ZAQCalloc(storage->allocator, sizeof(fstorage_section)));
  if (section == nullptr) {
    storage->last_error = FSTORAGE_ERROR_NOMEMORY;
    ZAQLogError(u"fstorage_section_new: FSTORAGE_ERROR_NOMEMORY");
    return nullptr;
  }
  section->id = id;
  section->storage = storage;
  return section;
}

// A buffer that a clone may still read is kept until the primary's content goes.
void ReleaseBuffer(fstorage* owner_storage, fstorage_section* section) {
  if (section->data != nullptr && (section->flags & FSTORAGE_SECTION_OWNS_DATA)) {
    fstorage* primary = Primary(owner_storage);
    bool kept = false;
    if (section->flags & FSTORAGE_SECTION_SHARED) {
      void** grown = static_cast<void**>(ZAQRealloc(
          primary->allocator, primary->retired, (primary->retired_number + 1) * sizeof(void*)));
      if (grown != nullptr) {
        grown[primary->retired_number++] = section->data;
        primary->retired = grown;
        kept = true;
      } else {
        // Better a leak than a clone reading freed memory.
        kept = true;
        ZAQ_ERROR_INDICATION();
      }
    }
    if (!kept) ZAQFree(owner_storage->allocator, section->data);
  }
  section->data = nullptr;
  section->length = 0;
  section->capacity = 0;
  section->flags &= ~(FSTORAGE_SECTION_OWNS_DATA | FSTORAGE_SECTION_SHARED);
}

void SectionFree(fstorage* storage, fstorage_section* section) {
  if (section == nullptr) return;
  ReleaseBuffer(storage, section);
  ZAQFree(storage->allocator, section);
}

void FreeSections(fstorage* storage) {
  for (uint64_t i = 0; i < storage->sections.number; ++i) {
    SectionFree(storage, storage->sections.items[i]);
  }
  ZAQFree(storage->allocator, storage->sections.items);
  storage->sections.items = nullptr;
  storage->sections.number = 0;
}

void FreeRetired(fstorage* storage) {
  for (uint64_t i = 0; i < storage->retired_number; ++i) {
    ZAQFree(storage->allocator, storage->retired[i]);
  }
  ZAQFree(storage->allocator, storage->retired);
  storage->retired = nullptr;
  storage->retired_number = 0;
}

// The primary's content: file, path, records, buffers.
void ReleaseContent(fstorage* storage) {
  int ret = fstorage_purge(storage);
  ZAQ_CHECK_CONDITION(ret == FSTORAGE_OK);
  ZAQFree(storage->allocator, storage->path);
  storage->path = nullptr;
  FreeSections(storage);
  FreeRetired(storage);
  ZAQFree(storage->allocator, storage->live);
  storage->live = nullptr;
  storage->live_number = 0;
  storage->live_unknown = 0;
}

void DestroyFileObject(fstorage* storage, IFile* file) {
  if (file == nullptr) return;
  if (file->IsOpen()) file->Close();
  ZAQDelete(storage->allocator, file);
}

// Back to the freshly created state (the caller checked that no clone reads the content).
void Disconnect(fstorage* storage) {
  if (storage->file == nullptr && storage->path == nullptr && storage->sections.number == 0 &&
      storage->live == nullptr) {
    return;
  }
  storage->refs = 0;
  ReleaseContent(storage);
  storage->refs = 1;
  storage->mode = FSTORAGE_MODE_NONE;
  storage->direct = 0;
  storage->appended = 0;
  storage->owns_file = 0;
}

// Data of one record, under the primary's mutex (taken by the caller).
int LoadRecord(fstorage* storage, fstorage_section* section) {
  fstorage* primary = Primary(storage);
  if (section->data != nullptr) return FSTORAGE_OK;
  IFile* file = primary->file;
  if (file == nullptr) return FSTORAGE_OK;
  if (storage != primary && section->layout != primary->layout &&
      (section->flags & FSTORAGE_SECTION_READ)) {
    // The primary has rewritten its file since this clone was made.
    return FAIL(storage, FSTORAGE_ERROR_READ, "fstorage_load_section");
  }
  if (primary->direct) {
    void* address = nullptr;
    if (section->offset > static_cast<uint64_t>(INT64_MAX) ||
        file->SeekDirect(static_cast<int64_t>(section->offset), 0, &address) < 0 ||
        (address == nullptr && section->size != 0)) {
      return FAIL(storage, FSTORAGE_ERROR_READ, "fstorage_load_section");
    }
    section->data = static_cast<uint8_t*>(address);
    section->length = section->size;
    section->flags |= FSTORAGE_SECTION_READ;
    return FSTORAGE_OK;
  }
  if (section->size > UINT32_MAX) return FAIL(storage, FSTORAGE_ERROR_READ, "fstorage_load_section");
  auto* buffer = static_cast<uint8_t*>(
      ZAQCalloc(storage->allocator, section->size == 0 ? 1 : section->size));
  if (buffer == nullptr) return FAIL(storage, FSTORAGE_ERROR_NOMEMORY, "fstorage_load_section");
  if (!SeekTo(file, section->offset) || !ReadExact(file, buffer, section->size)) {
    ZAQFree(storage->allocator, buffer);
    return FAIL(storage, FSTORAGE_ERROR_READ, "fstorage_load_section");
  }
  section->data = buffer;
  section->length = section->size;
  section->capacity = section->size;
  section->flags |= FSTORAGE_SECTION_OWNS_DATA | FSTORAGE_SECTION_READ;
  return FSTORAGE_OK;
}

int LoadRecordLocked(fstorage* storage, fstorage_section* section) {
  fstorage* primary = Primary(storage);
  mt::MutexGuard guard(*primary->mutex, kZAQWaitForever);
  if (!guard.held()) return FAIL(storage, FSTORAGE_ERROR_WRITE, "fstorage_load_section");
  return LoadRecord(storage, section);
}

bool WritableSection(fstorage_section* section) {
  return section->storage != nullptr &&
         Primary(section->storage)->mode == FSTORAGE_MODE_READWRITE;
}

// Resizes the owned buffer to `capacity`, keeping what fits; a buffer shared with a clone is
// copied instead. On failure the section is left empty.
int ResizeBuffer(fstorage_section* section, uint64_t capacity) {
  fstorage* storage = section->storage;
  if (capacity == 0) {
    ReleaseBuffer(storage, section);
    section->flags |= FSTORAGE_SECTION_OWNS_DATA;
    return FSTORAGE_OK;
  }
  uint8_t* buffer;
  if (section->data != nullptr && !(section->flags & FSTORAGE_SECTION_SHARED)) {
    buffer = static_cast<uint8_t*>(ZAQRealloc(storage->allocator, section->data, capacity));
    if (buffer == nullptr) {
      ReleaseBuffer(storage, section);
      storage->last_error = FSTORAGE_ERROR_NOMEMORY;
      return FSTORAGE_ERROR_NOMEMORY;
    }
  } else {
    buffer = static_cast<uint8_t*>(ZAQMalloc(storage->allocator, capacity));
    if (buffer == nullptr) {
      ReleaseBuffer(storage, section);
      storage->last_error = FSTORAGE_ERROR_NOMEMORY;
      return FSTORAGE_ERROR_NOMEMORY;
    }
    uint64_t keep = std::min(section->length, capacity);
    if (section->data != nullptr && keep != 0) std::memcpy(buffer, section->data, keep);
    uint64_t length = section->length;
    ReleaseBuffer(storage, section);
    section->length = length;
  }
  section->data = buffer;
  section->capacity = capacity;
  if (section->length > capacity) section->length = capacity;
  section->flags |= FSTORAGE_SECTION_OWNS_DATA;
  return FSTORAGE_OK;
}

void MarkChanged(fstorage_section* section) {
  section->size = section->length;
  section->flags |= FSTORAGE_SECTION_CHANGED;
}

// A save is planned, written and switched, and only a complete switch changes the records.
//
// In place (the connected file itself), nothing the file's header names now is touched before
// the switch: new and changed sections and the new table go into space that the current
// layout does not use (gaps left by earlier saves, or past its end), they are made durable,
// and then one header write switches to them. A writer killed at any moment leaves the old
// storage or the new one. A fresh output (a temporary file or another file object) is cut and
// written from the start.
struct PlannedSection {
  fstorage_section* section;
  bool write;
  uint64_t start;
  uint64_t extent;  // header + data
};

struct WritePlan {
  std::vector<PlannedSection> entries;
  std::vector<fstorage_extent> extents;  // the layout after the switch
  uint64_t table_offset = 0;
  uint64_t end = FSTORAGE_HEADER_SIZE;
};

uint64_t RoundUp32(uint64_t value) { return value + PaddingAfter(value); }

// First place of `size` bytes at or after `from` that overlaps none of `taken`.
uint64_t FindSpace(std::vector<fstorage_extent>& taken, uint64_t size, uint64_t from) {
  std::sort(taken.begin(), taken.end(),
            [](const fstorage_extent& a, const fstorage_extent& b) { return a.start < b.start; });
  uint64_t cursor = from;
  for (const fstorage_extent& extent : taken) {
    const uint64_t end = RoundUp32(extent.end);
    if (end <= cursor) continue;
    if (extent.start >= cursor && extent.start - cursor >= size) break;
    cursor = end;
  }
  return cursor;
}

int PlanWrite(fstorage* storage, bool fresh, uint64_t file_size, WritePlan* plan) {
  const char* fn = "fstorage_append";
  const uint64_t number = storage->sections.number;
  if (number > (UINT32_MAX - FSTORAGE_HEADER_SIZE) / 8) {
    return FAIL(storage, FSTORAGE_ERROR_WRITE, fn);
  }
  std::vector<fstorage_extent> taken;
  try {
    plan->entries.reserve(number);
    plan->extents.reserve(number + 1);
    if (!fresh) taken.assign(storage->live, storage->live + storage->live_number);
    // Without a known layout all of the file counts as in use.
    if (!fresh && storage->live_unknown) taken.push_back({0, file_size});
  } catch (...) {
    return FAIL(storage, FSTORAGE_ERROR_NOMEMORY, fn);
  }
  uint64_t sections_end = FSTORAGE_HEADER_SIZE;
  for (uint64_t i = 0; i < number; ++i) {
    fstorage_section* section = storage->sections.items[i];
    PlannedSection entry{section, false, 0, 0};
    if (section != nullptr) {
      // A section header is never at 0: a record without a place has no copy in the file,
      // also when a load of it set the read flag.
      const bool on_disk = (section->flags & FSTORAGE_SECTION_READ) &&
                           !(section->flags & FSTORAGE_SECTION_CHANGED) &&
                           section->header_offset >= FSTORAGE_HEADER_SIZE;
      if (!fresh && on_disk) {
        entry.start = section->header_offset;
        entry.extent = section->offset - section->header_offset + section->size;
      } else {
        if (on_disk && section->data == nullptr && section->size != 0) {
          int r = LoadRecordLocked(storage, section);
          if (r != FSTORAGE_OK) return FAIL_SUB(storage, r, fn);
        }
        entry.write = true;
        entry.extent =
            FSTORAGE_SECTION_HEADER_SIZE + (section->data != nullptr ? section->length : 0);
        entry.start = fresh ? sections_end
                            : FindSpace(taken, RoundUp32(entry.extent), FSTORAGE_HEADER_SIZE);
        taken.push_back({entry.start, entry.start + entry.extent});
      }
      const uint64_t end = entry.start + entry.extent;
      if (entry.start > UINT32_MAX || entry.extent > UINT32_MAX || end > UINT32_MAX) {
        return FAIL(storage, FSTORAGE_ERROR_WRITE, fn);
      }
      plan->extents.push_back({entry.start, end});
      sections_end = std::max(sections_end, RoundUp32(end));
    }
    plan->entries.push_back(entry);
  }
  plan->end = sections_end;
  if (number != 0) {
    // The table follows the last section.
    plan->table_offset = fresh ? sections_end : FindSpace(taken, number * 8, sections_end);
    plan->end = plan->table_offset + number * 8;
    if (plan->end > UINT32_MAX) return FAIL(storage, FSTORAGE_ERROR_WRITE, fn);
    plan->extents.push_back({plan->table_offset, plan->end});
  }
  return FSTORAGE_OK;
}

bool Flushed(IFile* output) {
  // Memory-backed files have nothing to flush and answer 1.
  int32_t r = output->Flush();
  return r == 0 || r == 1;
}

int WritePlanned(fstorage* storage, IFile* output, bool fresh, const WritePlan& plan) {
  const char* fn = "fstorage_append";
  ZAQLogFlood(u"fstorage_append: in: fs=%p, mf=%p", static_cast<void*>(storage),
              static_cast<void*>(output));
  const uint64_t number = plan.entries.size();
  int64_t size = output->Seek(0, 2);
  if (size < 0) return FAIL(storage, FSTORAGE_ERROR_WRITE, fn);
  if (fresh || size == 0) {
    // Until the switch the header says "no sections".
    if (!SeekTo(output, 0)) return FAIL(storage, FSTORAGE_ERROR_WRITE, fn);
    int r = WriteHeader(storage, output, 0, 0);
    if (r != FSTORAGE_OK) return FAIL_SUB(storage, r, fn);
  }
  ZAQLogFlood(u"fstorage_append: fs->sections.number = %i", static_cast<int32_t>(number));

  std::vector<uint8_t> table;
  try {
    table.assign(number * 8, 0);
  } catch (...) {
    return FAIL(storage, FSTORAGE_ERROR_NOMEMORY, fn);
  }
  static const uint8_t kZeros[32] = {};
  for (uint64_t i = 0; i < number; ++i) {
    const PlannedSection& entry = plan.entries[i];
    fstorage_section* section = entry.section;
    if (section == nullptr) continue;
    if (entry.write) {
      const uint64_t data_size = entry.extent - FSTORAGE_SECTION_HEADER_SIZE;
      if (!SeekTo(output, entry.start)) return FAIL(storage, FSTORAGE_ERROR_WRITE, fn);
      int r = WriteSectionHeader(storage, output, static_cast<uint32_t>(data_size), section->id);
      if (r != FSTORAGE_OK) return FAIL_SUB(storage, r, fn);
      if (data_size != 0 && !WriteExact(output, section->data, data_size)) {
        return FAIL(storage, FSTORAGE_ERROR_WRITE, fn);
      }
      const uint64_t padding = PaddingAfter(entry.extent);
      if (padding != 0) {
        if (!WriteExact(output, kZeros, padding)) return FAIL(storage, FSTORAGE_ERROR_WRITE, fn);
        ZAQLogFlood(u"fstorage_append: section %i (id %u): written %i bytes",
                    static_cast<int32_t>(i), section->id, static_cast<int32_t>(padding));
      }
    }
    zaq::WriteBE32(&table[i * 8], static_cast<uint32_t>(entry.start));
    zaq::WriteBE32(&table[i * 8 + 4], static_cast<uint32_t>(entry.extent));
  }
  if (number != 0) {
    if (!SeekTo(output, plan.table_offset) || !WriteExact(output, table.data(), table.size())) {
      return FAIL(storage, FSTORAGE_ERROR_WRITE, fn);
    }
    ZAQLogFlood(u"fstorage_append: section table was written at %Iu offset",
                static_cast<size_t>(plan.table_offset));
  }
  // Everything the new header names is durable before the header names it.
  if (!Flushed(output)) return FAIL(storage, FSTORAGE_ERROR_WRITE, fn);
  if (!SeekTo(output, 0)) return FAIL(storage, FSTORAGE_ERROR_WRITE, fn);
  int r = WriteHeader(storage, output, static_cast<uint32_t>(number),
                      static_cast<uint32_t>(plan.table_offset));
  if (r != FSTORAGE_OK) return FAIL_SUB(storage, r, fn);
  // The switch itself is durable before a later save reuses the space it freed.
  if (!Flushed(output)) return FAIL(storage, FSTORAGE_ERROR_WRITE, fn);
  if (!fresh && static_cast<uint64_t>(size) > plan.end) {
    // Only space that no header names any more goes.
    if (output->Truncate(static_cast<int64_t>(plan.end)) != 0) {
      ZAQLogError(u"fstorage_append: the unused end of the file stays (%Iu bytes).",
                  static_cast<size_t>(static_cast<uint64_t>(size) - plan.end));
    }
  }
  return FSTORAGE_OK;
}

void CommitWritten(fstorage* storage, fstorage_section* section, uint64_t header_offset) {
  section->header_offset = header_offset;
  section->offset = header_offset + FSTORAGE_SECTION_HEADER_SIZE;
  section->size = section->data != nullptr ? section->length : 0;
  section->flags |= FSTORAGE_SECTION_WRITTEN | FSTORAGE_SECTION_READ;
  section->flags &= ~FSTORAGE_SECTION_CHANGED;
  // Written sections leave memory, so a builder does not grow with the file.
  if (section->flags & FSTORAGE_SECTION_OWNS_DATA) {
    ReleaseBuffer(storage, section);
  } else if (!Primary(storage)->direct) {
    section->data = nullptr;
    section->length = 0;
    section->capacity = 0;
  }
}

// After a switch: the records name the new copies, the layout is the file's.
int CommitPlan(fstorage* storage, const WritePlan& plan) {
  auto* live = static_cast<fstorage_extent*>(ZAQMalloc(
      storage->allocator, std::max<size_t>(1, plan.extents.size()) * sizeof(fstorage_extent)));
  if (live == nullptr) {
    // Without a layout a later in-place save cannot know what is in use: the next one
    // rewrites everything past the end.
    ZAQ_ERROR_INDICATION();
  } else {
    std::copy(plan.extents.begin(), plan.extents.end(), live);
  }
  ZAQFree(storage->allocator, storage->live);
  storage->live = live;
  storage->live_number = live != nullptr ? plan.extents.size() : 0;
  storage->live_unknown = live == nullptr ? 1 : 0;
  storage->layout++;
  for (const PlannedSection& entry : plan.entries) {
    if (entry.section != nullptr && entry.write) CommitWritten(storage, entry.section, entry.start);
  }
  return FSTORAGE_OK;
}

// The connected file already holds exactly this layout.
bool AlreadyThere(const fstorage* storage, const WritePlan& plan) {
  if (storage->live_unknown || storage->live_number != plan.extents.size()) return false;
  for (size_t i = 0; i < plan.extents.size(); ++i) {
    if (storage->live[i].start != plan.extents[i].start ||
        storage->live[i].end != plan.extents[i].end) {
      return false;
    }
  }
  for (const PlannedSection& entry : plan.entries) {
    if (entry.write || entry.section == nullptr) return false;
  }
  return true;
}

// Plans and writes the storage into `output`; the records change only when it is the
// connected file.
int SaveInto(fstorage* storage, IFile* output, WritePlan* plan) {
  const bool in_place = output == storage->file;
  if (dynamic_cast<MemBuffer*>(output) != nullptr) {
    // Cutting a caller's block would wipe it.
    ZAQLogError(u"fstorage_save: a memory block is no output.");
    return FAIL(storage, FSTORAGE_ERROR_INVALID_MODE, "fstorage_save");
  }
  int64_t size = output->Seek(0, 2);
  if (size < 0) return FAIL(storage, FSTORAGE_ERROR_WRITE, "fstorage_append");
  int r;
  try {
    r = PlanWrite(storage, !in_place, static_cast<uint64_t>(size), plan);
  } catch (...) {
    r = FAIL(storage, FSTORAGE_ERROR_NOMEMORY, "fstorage_append");
  }
  if (r != FSTORAGE_OK) return r;
  if (in_place && size != 0 && AlreadyThere(storage, *plan)) {
    storage->appended = 1;
    return FSTORAGE_OK;
  }
  if (!in_place) {
    if (!SeekTo(output, 0) || output->Truncate(0) != 0) {
      return FAIL(storage, FSTORAGE_ERROR_WRITE, "fstorage_save");
    }
  }
  r = WritePlanned(storage, output, !in_place, *plan);
  if (r != FSTORAGE_OK) return r;
  if (in_place) {
    CommitPlan(storage, *plan);
    storage->appended = 1;
  }
  return FSTORAGE_OK;
}


}  // namespace

const char* fstorage_error_code_text(int code) {
  switch (code) {
    case FSTORAGE_OK: return "no error";
    case FSTORAGE_ERROR_INVALID_PARAMS: return "invalid call parameters i.e hfs :: NOSTORAGE";
    case FSTORAGE_ERROR_INVALID_MODE:
      return "action is not possible in current open mode or storage is not opened";
    case FSTORAGE_ERROR_NOSECTION: return "no section with given id";
    case FSTORAGE_ERROR_NOMEMORY: return "no memory to allocate internal buffer";
    case FSTORAGE_ERROR_INVALID_FILE: return "file is not fstorage";
    case FSTORAGE_ERROR_INVALID_VERS: return "invalid fstorage version or project_id";
    case FSTORAGE_ERROR_OPEN: return "system error while opening file";
    case FSTORAGE_ERROR_READ: return "system error while reading data from file";
    case FSTORAGE_ERROR_WRITE: return "system error while writing data to file";
    default: return "unknown fstorage error";
  }
}

const char* fstorage_error_text(const fstorage* storage) {
  return fstorage_error_code_text(storage == nullptr ? FSTORAGE_ERROR_INVALID_PARAMS
                                                     : storage->last_error.load());
}

fstorage* fstorage_create(const ZAQAllocator* allocator) {
  allocator = ZAQResolveAllocator(allocator);
  auto* storage = static_cast<fstorage*>(ZAQCalloc(allocator, sizeof(fstorage)));
  if (storage == nullptr) return nullptr;
  storage->allocator = allocator;
  storage->refs = 1;
  storage->lock_wait_ms = SimpleFile::kDefaultLockWaitMs;
  storage->mutex = mutex_create(allocator);
  if (storage->mutex == nullptr) {
    ZAQFree(allocator, storage);
    return nullptr;
  }
  return storage;
}

void fstorage_set_lock_wait(fstorage* storage, uint32_t wait_ms) {
  if (storage != nullptr) storage->lock_wait_ms = wait_ms;
}

uint32_t fstorage_lock_wait_setting(const LoaderContext* context) {
  const char* text = GetLoaderSetting(context, ZAQ_SETTING_STORAGE_LOCK_WAIT);
  if (text == nullptr) return SimpleFile::kDefaultLockWaitMs;
  uint64_t value = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9' && value <= UINT32_MAX; ++p) value = value * 10 + (*p - '0');
  if (p == text || *p != '\0' || value > UINT32_MAX) {
    ZAQLogWarning(u"%hs: %hs (%hs) is no number of milliseconds, %u is used", "fstorage",
                  ZAQ_SETTING_STORAGE_LOCK_WAIT, text, SimpleFile::kDefaultLockWaitMs);
    return SimpleFile::kDefaultLockWaitMs;
  }
  return static_cast<uint32_t>(value);
}

int fstorage_purge(fstorage* storage) {
  if (storage == nullptr) return FAIL(storage, FSTORAGE_ERROR_INVALID_PARAMS, "fstorage_purge");
  fstorage* primary = Primary(storage);
  if (primary->refs > 0 || storage->file == nullptr) return FSTORAGE_OK;
  if (storage->owns_file) DestroyFileObject(storage, storage->file);
  storage->file = nullptr;
  storage->owns_file = 0;
  return FSTORAGE_OK;
}

int fstorage_connect_mmfile(fstorage* storage, uint32_t mode, IFile* file,
                            const uint32_t* project_id) {
  const char* fn = "fstorage_connect";
  if (storage == nullptr || file == nullptr ||
      (mode != FSTORAGE_MODE_READ && mode != FSTORAGE_MODE_READWRITE)) {
    return FAIL(storage, FSTORAGE_ERROR_INVALID_PARAMS, fn);
  }
  if (storage->owner != nullptr) return FAIL(storage, FSTORAGE_ERROR_INVALID_MODE, fn);
  if (!file->IsOpen()) return FAIL(storage, FSTORAGE_ERROR_OPEN, fn);
  if (mode == FSTORAGE_MODE_READWRITE && dynamic_cast<MemBuffer*>(file) != nullptr) {
    // A caller's block cannot grow, and a save would have to cut it first.
    ZAQLogError(u"fstorage_connect: a memory block is connected for reading only.");
    return FAIL(storage, FSTORAGE_ERROR_INVALID_MODE, fn);
  }

  if (storage->refs > 1 && (storage->file != nullptr || storage->sections.number != 0)) {
    // Live clones read the content in place; it cannot be released under them.
    return FAIL(storage, FSTORAGE_ERROR_INVALID_MODE, fn);
  }
  if (storage->file == file) storage->owns_file = 0;  // the caller's again
  Disconnect(storage);

  Header header{};
  uint64_t file_size = 0;
  const bool empty = file->IsEmpty() != 0;
  if (empty) {
    storage->project_id = project_id != nullptr ? *project_id : 0;
  } else {
    int64_t end = file->Seek(0, 2);
    if (end < 0) return FAIL(storage, FSTORAGE_ERROR_READ, fn);
    file_size = static_cast<uint64_t>(end);
    int r = ReadHeader(storage, file, &header);
    if (r != FSTORAGE_OK) return FAIL_SUB(storage, r, fn);
    if (project_id != nullptr && *project_id != 0 && *project_id != header.project_id) {
      return FAIL(storage, FSTORAGE_ERROR_INVALID_VERS, fn);
    }
    storage->project_id = project_id != nullptr ? *project_id : header.project_id;
  }

  storage->file = file;
  storage->save_file = nullptr;
  storage->open_flags = 0;
  storage->permission = 0;
  storage->path = nullptr;
  storage->mode = mode;
  if (empty || header.sections_number == 0) return FSTORAGE_OK;

  auto fail = [&](int code, bool sub, int line) {
    FreeSections(storage);
    storage->file = nullptr;
    storage->mode = FSTORAGE_MODE_NONE;
    return sub ? FailSub(storage, code, fn, line) : Fail(storage, code, fn, line);
  };

  const uint64_t number = header.sections_number;
  const uint64_t table_offset = header.sections_offset;
  // The table must lie in the file, after the 24 header bytes read: a huge count is refused
  // before anything is allocated for it.
  if (table_offset < 24) return fail(FSTORAGE_ERROR_INVALID_FILE, false, __LINE__);
  if (table_offset + number * 8 > file_size) return fail(FSTORAGE_ERROR_READ, false, __LINE__);
  storage->sections.items = static_cast<fstorage_section**>(
      ZAQCalloc(storage->allocator, number * sizeof(fstorage_section*)));
  if (storage->sections.items == nullptr) return fail(FSTORAGE_ERROR_NOMEMORY, false, __LINE__);
  storage->sections.number = number;

  std::vector<uint8_t> table;
  std::vector<fstorage_extent> extents;
  try {
    table.resize(number * 8);
    extents.reserve(number);
  } catch (...) {
    return fail(FSTORAGE_ERROR_NOMEMORY, false, __LINE__);
  }
  if (!SeekTo(file, table_offset) || !ReadExact(file, table.data(), table.size())) {
    return fail(FSTORAGE_ERROR_READ, false, __LINE__);
  }
  ZAQLogFlood(u"fstorage_connect: trying to load information about %u sections",
              header.sections_number);

  for (uint64_t i = 0; i < number; ++i) {
    const uint64_t entry = zaq::ReadBE32(&table[i * 8]);
    uint8_t bytes[12];
    if (entry < 24) return fail(FSTORAGE_ERROR_INVALID_FILE, false, __LINE__);
    if (entry + sizeof(bytes) > file_size || !SeekTo(file, entry)) {
      return fail(FSTORAGE_ERROR_READ, false, __LINE__);
    }
    if (!ReadExact(file, bytes, sizeof(bytes))) {
      ZAQLogError(u"fstorage_section_read_header: FSTORAGE_ERROR_READ");
      return fail(FSTORAGE_ERROR_READ, true, __LINE__);
    }
    const uint64_t section_header_length = zaq::ReadBE32(bytes);
    const uint64_t data_size = zaq::ReadBE32(bytes + 4);
    const uint32_t id = zaq::ReadBE32(bytes + 8);
    const uint64_t end = entry + section_header_length + data_size;
    if (section_header_length < sizeof(bytes) || end > file_size) {
      return fail(FSTORAGE_ERROR_INVALID_FILE, false, __LINE__);
    }
    fstorage_section* section = SectionNew(storage, id);
    if (section == nullptr) return fail(storage->last_error.load(), false, __LINE__);
    section->header_offset = entry;
    section->offset = entry + section_header_length;
    section->size = data_size;
    section->flags = FSTORAGE_SECTION_READ;
    storage->sections.items[i] = section;
    extents.push_back({entry, end});
  }
  // Sections may not overlap each other or the table.
  extents.push_back({table_offset, table_offset + number * 8});
  auto* live = static_cast<fstorage_extent*>(
      ZAQMalloc(storage->allocator, extents.size() * sizeof(fstorage_extent)));
  if (live == nullptr) return fail(FSTORAGE_ERROR_NOMEMORY, false, __LINE__);
  std::copy(extents.begin(), extents.end(), live);
  std::sort(extents.begin(), extents.end(),
            [](const fstorage_extent& a, const fstorage_extent& b) { return a.start < b.start; });
  for (size_t i = 1; i < extents.size(); ++i) {
    if (extents[i].start < extents[i - 1].end) {
      ZAQFree(storage->allocator, live);
      return fail(FSTORAGE_ERROR_INVALID_FILE, false, __LINE__);
    }
  }
  storage->live = live;
  storage->live_number = extents.size();
  return FSTORAGE_OK;
}

namespace {
void RemoveStaleTemporaries(const char16_t* path);
}  // namespace

int fstorage_connect(fstorage* storage, const char16_t* path, uint32_t open_flags,
                     uint32_t permission, const uint32_t* project_id) {
  const char* fn = "fstorage_connect";
  if (storage == nullptr || path == nullptr) {
    return FAIL(storage, FSTORAGE_ERROR_INVALID_PARAMS, fn);
  }
  if (storage->owner != nullptr || storage->refs > 1) {
    return FAIL(storage, FSTORAGE_ERROR_INVALID_MODE, fn);
  }
  // The old connection goes first: a handle that holds the lock on this very file would
  // otherwise wait for itself.
  Disconnect(storage);
  SimpleFile* file = SimpleFile::Create(storage->allocator);
  if (file == nullptr) return FAIL(storage, FSTORAGE_ERROR_NOMEMORY, fn);
  const uint32_t flags = open_flags | kZAQFileBinary;
  file->SetLockWait(storage->lock_wait_ms);
  if (file->Open(path, flags, permission) != 0 || !file->IsOpen()) {
    const bool timed_out = file->lock_timed_out();
    DestroyFileObject(storage, file);
    return FAIL(storage, timed_out ? FSTORAGE_ERROR_MUTEX_WAITING : FSTORAGE_ERROR_OPEN, fn);
  }
  if (flags & kZAQFileExclusive) RemoveStaleTemporaries(path);
  if (fstorage_connect_mmfile(storage, FSTORAGE_MODE_READWRITE, file, project_id) != FSTORAGE_OK) {
    // A failed connect has already left the handle without file and sections.
    DestroyFileObject(storage, file);
    if (storage->file == file) storage->file = nullptr;
    return FAIL(storage, FSTORAGE_ERROR_OPEN, fn);
  }
  storage->owns_file = 1;
  storage->open_flags = flags;
  storage->permission = permission;
  storage->path = ZAQWcsdup(storage->allocator, path);
  if (storage->path == nullptr) {
    storage->refs = 0;
    ReleaseContent(storage);
    storage->refs = 1;
    storage->mode = FSTORAGE_MODE_NONE;
    return FAIL(storage, FSTORAGE_ERROR_NOMEMORY, fn);
  }
  return FSTORAGE_OK;
}

namespace {

// Connects for reading over a memory block's file, which the storage owns from here on.
int ConnectBuffer(fstorage* storage, MemBuffer* buffer, const uint32_t* project_id,
                  const char* fn) {
  if (storage->owner != nullptr || storage->refs > 1) {
    if (buffer != nullptr) DestroyFileObject(storage, buffer);
    return FAIL(storage, FSTORAGE_ERROR_INVALID_MODE, fn);
  }
  if (buffer == nullptr) return FAIL(storage, FSTORAGE_ERROR_NOMEMORY, fn);
  if (buffer->Open(nullptr, kZAQFileBinary, kMemoryPermission) != 0 ||
      fstorage_connect_mmfile(storage, FSTORAGE_MODE_READ, buffer, project_id) != FSTORAGE_OK) {
    DestroyFileObject(storage, buffer);
    if (storage->file == buffer) storage->file = nullptr;
    return FAIL(storage, FSTORAGE_ERROR_OPEN, fn);
  }
  storage->open_flags = kZAQFileBinary;
  storage->permission = kMemoryPermission;
  storage->owns_file = 1;
  return FSTORAGE_OK;
}

// The connection reads the sections in place.
int ConnectShared(fstorage* storage, int r, const char* fn) {
  if (r != FSTORAGE_OK) {
    FailSub(storage, r, fn, __LINE__);
    if (storage->mode != FSTORAGE_MODE_NONE) fstorage_close(storage);
    return r;
  }
  storage->direct = 1;
  return FSTORAGE_OK;
}

}  // namespace

int fstorage_connect_memory(fstorage* storage, const void* data, uint64_t size,
                            const uint32_t* project_id) {
  const char* fn = "fstorage_connect_memory";
  if (storage == nullptr) return FAIL(storage, FSTORAGE_ERROR_INVALID_PARAMS, fn);
  // Read-only: the block is never written through this object.
  return ConnectBuffer(storage,
                       MemBuffer::Create(storage->allocator, const_cast<void*>(data), size),
                       project_id, fn);
}

int fstorage_connect_memory_shared(fstorage* storage, const void* data, uint64_t size,
                                   const uint32_t* project_id) {
  const char* fn = "fstorage_connect_memory_shared";
  if (storage == nullptr) return FAIL(storage, FSTORAGE_ERROR_INVALID_PARAMS, fn);
  if (storage->owner != nullptr) return FAIL(storage, FSTORAGE_ERROR_INVALID_MODE, fn);
  return ConnectShared(storage, fstorage_connect_memory(storage, data, size, project_id), fn);
}

int fstorage_connect_buffer_shared(fstorage* storage, MemBuffer* buffer,
                                   const uint32_t* project_id) {
  const char* fn = "fstorage_connect_buffer_shared";
  if (storage == nullptr) {
    if (buffer != nullptr) ZAQDelete(buffer->allocator(), buffer);
    return FAIL(storage, FSTORAGE_ERROR_INVALID_PARAMS, fn);
  }
  return ConnectShared(storage, ConnectBuffer(storage, buffer, project_id, fn), fn);
}

int fstorage_connect_shared(fstorage* storage, const char16_t* path, const uint32_t* project_id) {
  const char* fn = "fstorage_connect_shared";
  if (storage == nullptr || path == nullptr) {
    return FAIL(storage, FSTORAGE_ERROR_INVALID_PARAMS, fn);
  }
  if (!zaq::os::PathExists(path)) return FAIL(storage, FSTORAGE_ERROR_OPEN, fn);
  if (storage->owner != nullptr || storage->refs > 1) {
    return FAIL(storage, FSTORAGE_ERROR_INVALID_MODE, fn);
  }
  MemMapFile* file = MemMapFile::Create(storage->allocator);
  if (file == nullptr) return FAIL(storage, FSTORAGE_ERROR_NOMEMORY, fn);
  if (file->Open(path, kZAQFileRead, kMemoryPermission) != 0) {
    DestroyFileObject(storage, file);
    return FAIL(storage, FSTORAGE_ERROR_OPEN, fn);
  }
  int r = fstorage_connect_mmfile(storage, FSTORAGE_MODE_READ, file, project_id);
  if (r != FSTORAGE_OK) {
    DestroyFileObject(storage, file);
    if (storage->file == file) storage->file = nullptr;
    return FAIL_SUB(storage, r, fn);
  }
  storage->owns_file = 1;
  storage->direct = 1;
  storage->open_flags = 0;
  storage->path = ZAQWcsdup(storage->allocator, path);
  if (storage->path == nullptr) {
    storage->refs = 0;
    ReleaseContent(storage);
    storage->refs = 1;
    storage->mode = FSTORAGE_MODE_NONE;
    storage->direct = 0;
    return FAIL(storage, FSTORAGE_ERROR_NOMEMORY, fn);
  }
  return FSTORAGE_OK;
}

int fstorage_check_file_end(fstorage* storage) {
  const char* fn = "fstorage_check_file_end";
  if (storage == nullptr) return FAIL(storage, FSTORAGE_ERROR_INVALID_PARAMS, fn);
  fstorage* primary = Primary(storage);
  if (primary->file == nullptr || primary->mode == FSTORAGE_MODE_NONE) {
    return FAIL(storage, FSTORAGE_ERROR_INVALID_MODE, fn);
  }
  // A header of no sections is an empty storage, whatever a stopped writer left after it.
  if (primary->sections.number == 0 || primary->live_unknown || primary->live_number == 0) {
    return FSTORAGE_OK;
  }
  uint64_t end = 0;
  for (uint64_t i = 0; i < primary->live_number; ++i) end = std::max(end, primary->live[i].end);
  const int64_t size = primary->file->Seek(0, 2);
  if (size < 0) return FAIL(storage, FSTORAGE_ERROR_READ, fn);
  if (static_cast<uint64_t>(size) != end) {
    ZAQLogError(u"%hs: %I64u bytes after the section table", fn,
                static_cast<uint64_t>(size) - std::min<uint64_t>(end, static_cast<uint64_t>(size)));
    return FAIL(storage, FSTORAGE_ERROR_INVALID_FILE, fn);
  }
  return FSTORAGE_OK;
}

fstorage_section* fstorage_get_section(fstorage* storage, uint32_t id) {
  if (storage == nullptr) return nullptr;
  if (Primary(storage)->mode == FSTORAGE_MODE_NONE) {
    storage->last_error = FSTORAGE_ERROR_INVALID_MODE;
    return nullptr;
  }
  for (uint64_t i = 0; i < storage->sections.number; ++i) {
    fstorage_section* section = storage->sections.items[i];
    if (section != nullptr && section->id == id) return section;
  }
  storage->last_error = FSTORAGE_ERROR_NOSECTION;
  return nullptr;
}

fstorage_section* fstorage_section_create(fstorage* storage, uint32_t id) {
  if (storage == nullptr) return nullptr;
  if (Primary(storage)->mode != FSTORAGE_MODE_READWRITE) {
    storage->last_error = FSTORAGE_ERROR_INVALID_PARAMS;
    ZAQLogError(u"fstorage_section_create: out: NULL (invalid params)");
    return nullptr;
  }
  for (uint64_t i = 0; i < storage->sections.number; ++i) {
    fstorage_section* section = storage->sections.items[i];
    if (section != nullptr && section->id == id) {
      ZAQLogFlood(u"fstorage_section_create: out: NULL (section already exist)");
      return nullptr;
    }
  }
  if (storage->sections.number >= (UINT32_MAX - FSTORAGE_HEADER_SIZE) / 8) {
    storage->last_error = FSTORAGE_ERROR_INVALID_PARAMS;
    return nullptr;
  }
  fstorage_section* section = SectionNew(storage, id);
  if (section == nullptr) return nullptr;
  section->flags = FSTORAGE_SECTION_NEW;
  auto** items = static_cast<fstorage_section**>(
      ZAQRealloc(storage->allocator, storage->sections.items,
                 (storage->sections.number + 1) * sizeof(fstorage_section*)));
  if (items == nullptr) {
    ZAQFree(storage->allocator, section);
    storage->last_error = FSTORAGE_ERROR_NOMEMORY;
    return nullptr;
  }
  items[storage->sections.number++] = section;
  storage->sections.items = items;
  return section;
}

int fstorage_remove_section(fstorage* storage, uint32_t id) {
  const char* fn = "fstorage_remove_section";
  if (storage == nullptr) {
    ZAQLogError(u"fstorage_remove_section: FSTORAGE_ERROR_INVALID_PARAMS");
    return FSTORAGE_ERROR_INVALID_PARAMS;
  }
  if (Primary(storage)->mode != FSTORAGE_MODE_READWRITE) {
    storage->last_error = FSTORAGE_ERROR_INVALID_MODE;
    ZAQLogError(u"%hs: FSTORAGE_ERROR_INVALID_MODE", fn);
    return FSTORAGE_ERROR_INVALID_MODE;
  }
  uint64_t index = storage->sections.number;
  for (uint64_t i = 0; i < storage->sections.number; ++i) {
    fstorage_section* section = storage->sections.items[i];
    if (section != nullptr && section->id == id) {
      index = i;
      break;
    }
  }
  if (index == storage->sections.number) {
    storage->last_error = FSTORAGE_ERROR_NOSECTION;
    ZAQLogError(u"%hs: FSTORAGE_ERROR_NOSECTION", fn);
    return FSTORAGE_ERROR_NOSECTION;
  }
  const uint64_t remaining = storage->sections.number - 1;
  fstorage_section* removed = storage->sections.items[index];
  if (remaining == 0) {
    SectionFree(storage, removed);
    ZAQFree(storage->allocator, storage->sections.items);
    storage->sections.items = nullptr;
    storage->sections.number = 0;
    return FSTORAGE_OK;
  }
  auto** items = static_cast<fstorage_section**>(
      ZAQMalloc(storage->allocator, remaining * sizeof(fstorage_section*)));
  if (items == nullptr) {
    storage->last_error = FSTORAGE_ERROR_NOMEMORY;
    ZAQLogError(u"%hs: FSTORAGE_ERROR_NOMEMORY", fn);
    return FSTORAGE_ERROR_NOMEMORY;
  }
  std::copy(storage->sections.items, storage->sections.items + index, items);
  std::copy(storage->sections.items + index + 1,
            storage->sections.items + storage->sections.number, items + index);
  SectionFree(storage, removed);
  ZAQFree(storage->allocator, storage->sections.items);
  storage->sections.items = items;
  storage->sections.number = remaining;
  return FSTORAGE_OK;
}

int fstorage_load_section(fstorage* storage, uint32_t id) {
  const char* fn = "fstorage_load_section";
  if (storage == nullptr || id == 0) return FAIL(storage, FSTORAGE_ERROR_INVALID_PARAMS, fn);
  fstorage* primary = Primary(storage);
  mt::MutexGuard guard(*primary->mutex, kZAQWaitForever);
  if (!guard.held()) return FAIL(storage, FSTORAGE_ERROR_WRITE, fn);
  if (primary->mode == FSTORAGE_MODE_NONE) return FAIL(storage, FSTORAGE_ERROR_INVALID_MODE, fn);
  for (uint64_t i = 0; i < storage->sections.number; ++i) {
    fstorage_section* section = storage->sections.items[i];
    if (section != nullptr && section->id == id) return LoadRecord(storage, section);
  }
  return FAIL(storage, FSTORAGE_ERROR_NOSECTION, fn);
}

int fstorage_load_sections(fstorage* storage) {
  if (storage == nullptr) return FSTORAGE_ERROR_INVALID_PARAMS;
  if (Primary(storage)->mode == FSTORAGE_MODE_NONE) {
    storage->last_error = FSTORAGE_ERROR_INVALID_MODE;
    return FSTORAGE_OK;
  }
  for (uint64_t i = 0; i < storage->sections.number; ++i) {
    fstorage_section* section = storage->sections.items[i];
    if (section == nullptr) continue;
    int r = LoadRecordLocked(storage, section);
    if (r != FSTORAGE_OK) {
      ZAQLogError(u"%hs, load section error:%d(%hs)", "fstorage_load_sections",
                  storage->last_error.load(), fstorage_error_text(storage));
      return r;
    }
  }
  return FSTORAGE_OK;
}

uint8_t* fstorage_section_data(fstorage_section* section) {
  if (section == nullptr || section->storage == nullptr) return nullptr;
  fstorage* storage = section->storage;
  if (Primary(storage)->mode == FSTORAGE_MODE_NONE) {
    storage->last_error = FSTORAGE_ERROR_INVALID_MODE;
    return nullptr;
  }
  if (section->data == nullptr && !(section->flags & FSTORAGE_SECTION_CHANGED)) {
    if (LoadRecordLocked(storage, section) != FSTORAGE_OK) return nullptr;
  }
  return section->data;
}

uint64_t fstorage_section_size(const fstorage_section* section) {
  if (section == nullptr) return 0;
  return section->length != 0 ? section->length : section->size;
}

int fstorage_section_realloc(fstorage_section* section, uint64_t capacity) {
  if (section == nullptr) return FSTORAGE_ERROR_INVALID_PARAMS;
  if (!WritableSection(section) ||
      (section->data != nullptr && !(section->flags & FSTORAGE_SECTION_OWNS_DATA))) {
    if (section->storage != nullptr) section->storage->last_error = FSTORAGE_ERROR_INVALID_MODE;
    return FSTORAGE_ERROR_INVALID_MODE;
  }
  if (capacity > FSTORAGE_MAX_SECTION_SIZE) {
    section->storage->last_error = FSTORAGE_ERROR_INVALID_PARAMS;
    return FSTORAGE_ERROR_INVALID_PARAMS;
  }
  // A section that was never loaded keeps its stored bytes, as far as they fit.
  if (section->data == nullptr && !(section->flags & FSTORAGE_SECTION_CHANGED) &&
      (section->flags & FSTORAGE_SECTION_READ) && section->size != 0) {
    int r = LoadRecordLocked(section->storage, section);
    if (r != FSTORAGE_OK) return r;
  }
  const bool had_data = section->data != nullptr;
  const uint64_t old_length = section->length;
  int r = ResizeBuffer(section, capacity);
  if (r != FSTORAGE_OK || !had_data || section->length != old_length) MarkChanged(section);
  return r;
}

int fstorage_section_set_data(fstorage_section* section, const void* data, uint64_t length) {
  if (section == nullptr || (data == nullptr && length != 0)) {
    return FSTORAGE_ERROR_INVALID_PARAMS;
  }
  if (!WritableSection(section)) return FSTORAGE_ERROR_INVALID_MODE;
  if (length > FSTORAGE_MAX_SECTION_SIZE) {
    section->storage->last_error = FSTORAGE_ERROR_INVALID_PARAMS;
    return FSTORAGE_ERROR_INVALID_PARAMS;
  }
  // The bytes may come from the section's own buffer, which the resize may move.
  std::vector<uint8_t> own_copy;
  if (section->data != nullptr && length != 0) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (p >= section->data && p < section->data + std::max(section->capacity, section->length)) {
      try {
        own_copy.assign(p, p + length);
      } catch (...) {
        section->storage->last_error = FSTORAGE_ERROR_NOMEMORY;
        return FSTORAGE_ERROR_NOMEMORY;
      }
      data = own_copy.data();
    }
  }
  if (section->data != nullptr && !(section->flags & FSTORAGE_SECTION_OWNS_DATA)) {
    section->data = nullptr;
    section->length = 0;
    section->capacity = 0;
  }
  int r = ResizeBuffer(section, length);
  if (r == FSTORAGE_OK) {
    if (length != 0) std::memcpy(section->data, data, length);
    section->length = length;
  }
  section->flags &= ~FSTORAGE_SECTION_WRITTEN;
  MarkChanged(section);
  return r;
}

int fstorage_append_data(fstorage_section* section, const void* data, uint64_t length) {
  if (section == nullptr || (data == nullptr && length != 0)) {
    return FSTORAGE_ERROR_INVALID_PARAMS;
  }
  if (!WritableSection(section) ||
      (section->data != nullptr && !(section->flags & FSTORAGE_SECTION_OWNS_DATA))) {
    return FSTORAGE_ERROR_INVALID_MODE;
  }
  if (length > FSTORAGE_MAX_SECTION_SIZE - section->length) {
    section->storage->last_error = FSTORAGE_ERROR_INVALID_PARAMS;
    return FSTORAGE_ERROR_INVALID_PARAMS;
  }
  // Appending to a section that was never loaded appends to its stored contents.
  if (section->data == nullptr && !(section->flags & FSTORAGE_SECTION_CHANGED) &&
      (section->flags & FSTORAGE_SECTION_READ) && section->size != 0) {
    int r = LoadRecordLocked(section->storage, section);
    if (r != FSTORAGE_OK) return r;
  }
  std::vector<uint8_t> own_copy;
  if (section->data != nullptr && length != 0) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (p >= section->data && p < section->data + section->capacity) {
      try {
        own_copy.assign(p, p + length);
      } catch (...) {
        section->storage->last_error = FSTORAGE_ERROR_NOMEMORY;
        return FSTORAGE_ERROR_NOMEMORY;
      }
      data = own_copy.data();
    }
  }
  // A buffer that a clone reads is never written in place.
  if (section->capacity < section->length + length || section->data == nullptr ||
      (section->flags & FSTORAGE_SECTION_SHARED)) {
    uint64_t capacity = length + 2 * section->capacity;
    if (capacity > FSTORAGE_MAX_SECTION_SIZE) capacity = FSTORAGE_MAX_SECTION_SIZE;
    if (capacity == 0) capacity = 1;
    int r = ResizeBuffer(section, capacity);
    if (r != FSTORAGE_OK) {
      MarkChanged(section);
      return r;
    }
  }
  if (length != 0) std::memcpy(section->data + section->length, data, length);
  section->length += length;
  section->flags &= ~FSTORAGE_SECTION_WRITTEN;
  MarkChanged(section);
  return FSTORAGE_OK;
}

int fstorage_append(fstorage* storage) {
  const char* fn = "fstorage_append";
  if (storage == nullptr) return FAIL(storage, FSTORAGE_ERROR_INVALID_PARAMS, fn);
  IFile* output = storage->save_file != nullptr ? storage->save_file : storage->file;
  if (storage->owner != nullptr || storage->mode != FSTORAGE_MODE_READWRITE || output == nullptr) {
    return FAIL(storage, FSTORAGE_ERROR_INVALID_MODE, fn);
  }
  WritePlan plan;
  return SaveInto(storage, output, &plan);
}

int fstorage_save(fstorage* storage, IFile* file) {
  const char* fn = "fstorage_save";
  if (storage == nullptr || file == nullptr) {
    return FAIL(storage, FSTORAGE_ERROR_INVALID_PARAMS, fn);
  }
  if (storage->owner != nullptr || storage->mode != FSTORAGE_MODE_READWRITE) {
    return FAIL(storage, FSTORAGE_ERROR_INVALID_MODE, fn);
  }
  ZAQLogFlood(u"fstorage_save: in: fs=%p, mf=%p", static_cast<void*>(storage),
              static_cast<void*>(file));
  WritePlan plan;
  int r = SaveInto(storage, file, &plan);
  if (r != FSTORAGE_OK) {
    ZAQLogError(u"fstorage_save: error %i at line %i.", r, __LINE__);
    return r;
  }
  return FSTORAGE_OK;
}

namespace {

// Temporaries of a replace are named <path> + kTemporaryMark + 6 characters, so that the next
// exclusive open can find the ones a killed writer left.
constexpr char16_t kTemporaryMark[] = u"~fstmp";
constexpr size_t kTemporaryRandom = 6;

// The new file is written beside the old one, which stays whole and connected until the
// rename puts the new one at the path; the handle then goes on with the new file's descriptor,
// which it holds locked from its creation, so no other writer comes between.
int ReplaceFile(fstorage* storage) {
  const char* fn = "fstorage_close";
  auto* connected = dynamic_cast<SimpleFile*>(storage->file);
  if (connected == nullptr) return FAIL(storage, FSTORAGE_ERROR_WRITE, fn);
  SimpleFile* temporary = SimpleFile::Create(storage->allocator);
  if (temporary == nullptr) return FAIL(storage, FSTORAGE_ERROR_WRITE, fn);
  std::u16string temporary_name;
  auto drop = [&](int code, bool sub, int line) {
    if (temporary->IsOpen()) {
      temporary->Close();
      zaq::os::RemoveFile(temporary_name.c_str());
    }
    ZAQDelete(storage->allocator, temporary);
    return sub ? FailSub(storage, code, fn, line) : Fail(storage, code, fn, line);
  };
  try {
    std::u16string prefix(storage->path);
    prefix += kTemporaryMark;
    if (temporary->OpenUnique(prefix.c_str(), &temporary_name) != 0) {
      return drop(FSTORAGE_ERROR_WRITE, false, __LINE__);
    }
  } catch (...) {
    return drop(FSTORAGE_ERROR_WRITE, false, __LINE__);
  }
  int mode = zaq::os::FileMode(storage->path);
  if (mode >= 0) zaq::os::SetFileMode(temporary->descriptor(), mode);

  WritePlan plan;
  int r = SaveInto(storage, temporary, &plan);
  if (r != FSTORAGE_OK) return drop(r, true, __LINE__);
  if (zaq::os::RenameFile(temporary_name.c_str(), storage->path) != 0) {
    return drop(FSTORAGE_ERROR_WRITE, false, __LINE__);
  }
  // From here the data are at the path: the answer is success whatever follows.
  if (zaq::os::SyncParentDirectory(storage->path) != 0) {
    ZAQLogError(u"fstorage_close: the new name of \"%s\" may not survive a power loss (errno %d).",
                storage->path, errno);
  }
  connected->Adopt(*temporary);
  ZAQDelete(storage->allocator, temporary);
  CommitPlan(storage, plan);
  return FSTORAGE_OK;
}

bool IsTemporaryName(std::u16string_view name, std::u16string_view base) {
  const std::u16string_view mark(kTemporaryMark);
  if (name.size() != base.size() + mark.size() + kTemporaryRandom) return false;
  if (name.substr(0, base.size()) != base || name.substr(base.size(), mark.size()) != mark) {
    return false;
  }
  for (char16_t c : name.substr(base.size() + mark.size())) {
    const bool alnum =
        (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
    if (!alnum) return false;
  }
  return true;
}

// Removes what killed replaces of this storage left: files of the temporary pattern, owned by
// this user and not in use.
void RemoveStaleTemporaries(const char16_t* path) {
  try {
    std::u16string full(path);
    const size_t slash = full.find_last_of(u"/\\");
    const bool bare = slash == std::u16string::npos;
    const std::u16string directory = bare ? u"." : full.substr(0, slash == 0 ? 1 : slash);
    const std::u16string base = bare ? full : full.substr(slash + 1);
    std::vector<std::u16string> names;
    if (zaq::os::ListDirectory(directory.c_str(), &names) != 0) return;
    for (const std::u16string& name : names) {
      if (!IsTemporaryName(name, base)) continue;
      std::u16string candidate = bare ? name : full.substr(0, slash + 1) + name;
      if (zaq::os::RemoveUnusedFile(candidate.c_str()) == 0) {
        ZAQLogInfo(u"fstorage_connect: removed the left-over temporary file \"%s\".",
                   candidate.c_str());
      }
    }
  } catch (...) {
    // Left-over files cost space only.
  }
}

}  // namespace

int fstorage_close(fstorage* storage) {
  const char* fn = "fstorage_close";
  if (storage == nullptr) return FAIL(storage, FSTORAGE_ERROR_INVALID_PARAMS, fn);
  fstorage* primary = Primary(storage);

  if (storage->owner == nullptr && storage->mode == FSTORAGE_MODE_READWRITE &&
      storage->file != nullptr) {
    int r;
    if (storage->save_file != nullptr && storage->save_file->IsOpen()) {
      WritePlan plan;
      r = SaveInto(storage, storage->save_file, &plan);
      if (r != FSTORAGE_OK) return FAIL_SUB(storage, r, fn);
    } else if (storage->path == nullptr || storage->appended) {
      if (!storage->file->IsOpen()) return FAIL(storage, FSTORAGE_ERROR_WRITE, fn);
      WritePlan plan;
      r = SaveInto(storage, storage->file, &plan);
      if (r != FSTORAGE_OK) return FAIL_SUB(storage, r, fn);
    } else {
      r = ReplaceFile(storage);
      if (r != FSTORAGE_OK) return r;
    }
  }

  mt::MutexGuard guard(*primary->mutex, kCloseWaitMs);
  if (!guard.held()) return FAIL(storage, FSTORAGE_ERROR_WRITE, fn);
  return FSTORAGE_OK;
}

fstorage* fstorage_clone(fstorage* storage) {
  const char* fn = "fstorage_clone";
  if (storage == nullptr) {
    ZAQLogError(u"fstorage_clone: FSTORAGE_ERROR_INVALID_PARAMS");
    return nullptr;
  }
  fstorage* primary = Primary(storage);
  mt::MutexGuard guard(*primary->mutex, kZAQWaitForever);
  if (!guard.held()) {
    storage->last_error = FSTORAGE_ERROR_MUTEX_WAITING;
    ZAQLogError(u"fstorage_clone: FSTORAGE_ERROR_MUTEX_WAITING");
    return nullptr;
  }
  auto* clone = static_cast<fstorage*>(ZAQCalloc(primary->allocator, sizeof(fstorage)));
  if (clone == nullptr) {
    FAIL(storage, FSTORAGE_ERROR_NOMEMORY, fn);
    return nullptr;
  }
  clone->allocator = primary->allocator;
  clone->owner = primary;
  clone->refs = 1;
  clone->mutex = mutex_create(primary->allocator);
  primary->refs++;
  auto undo = [&]() {
    guard.Unlock();
    if (clone->mutex == nullptr) {
      // fstorage_destroy needs the clone's mutex; give the reference back by hand.
      FreeSections(clone);
      primary->refs--;
      ZAQFree(clone->allocator, clone);
    } else {
      fstorage_destroy(clone);
    }
    FAIL(storage, FSTORAGE_ERROR_NOMEMORY, fn);
    return nullptr;
  };
  if (clone->mutex == nullptr) return undo();
  const uint64_t number = primary->sections.number;
  if (number != 0) {
    clone->sections.items = static_cast<fstorage_section**>(
        ZAQCalloc(primary->allocator, number * sizeof(fstorage_section*)));
    if (clone->sections.items == nullptr) return undo();
    clone->sections.number = number;
  }
  for (uint64_t i = 0; i < number; ++i) {
    fstorage_section* source = primary->sections.items[i];
    if (source == nullptr) continue;
    fstorage_section* copy = SectionNew(clone, source->id);
    if (copy == nullptr) return undo();
    *copy = *source;
    copy->storage = clone;
    copy->layout = primary->layout;
    // The primary keeps owning its buffers; it must not free one while this clone lives.
    copy->flags &= ~(FSTORAGE_SECTION_OWNS_DATA | FSTORAGE_SECTION_SHARED);
    if (source->data != nullptr && (source->flags & FSTORAGE_SECTION_OWNS_DATA)) {
      source->flags |= FSTORAGE_SECTION_SHARED;
    }
    clone->sections.items[i] = copy;
  }
  return clone;
}

int fstorage_destroy(fstorage* storage) {
  if (storage == nullptr) return FSTORAGE_ERROR_INVALID_PARAMS;
  if (!mutex_lock(storage->mutex, kDestroyWaitMs)) {
    storage->last_error = FSTORAGE_ERROR_MUTEX_WAITING;
    return FSTORAGE_ERROR_MUTEX_WAITING;
  }
  if (storage->refs > 0) storage->refs--;
  if (storage->owner == nullptr && storage->refs > 0) {
    mutex_unlock(storage->mutex);
    return FSTORAGE_OK;
  }
  fstorage* primary = Primary(storage);
  // For a primary this takes its own mutex a second time.
  if (!mutex_lock(primary->mutex, kDestroyWaitMs)) {
    if (storage->owner == nullptr) storage->refs++;
    mutex_unlock(storage->mutex);
    storage->last_error = FSTORAGE_ERROR_MUTEX_WAITING;
    return FSTORAGE_ERROR_MUTEX_WAITING;
  }
  const ZAQAllocator* allocator = storage->allocator;
  if (storage->owner == nullptr) {
    ReleaseContent(storage);
    mutex_unlock(storage->mutex);
    mutex_unlock(storage->mutex);
    mutex_destroy(storage->mutex);
    ZAQFree(allocator, storage);
    return FSTORAGE_OK;
  }
  // A clone frees its records and the buffers it loaded itself; shared ones are the primary's.
  FreeSections(storage);
  if (primary->refs > 0) primary->refs--;
  const bool last = primary->refs == 0;
  mutex_unlock(primary->mutex);
  mutex_unlock(storage->mutex);
  mutex_destroy(storage->mutex);
  ZAQFree(allocator, storage);
  if (last) return fstorage_destroy(primary);
  return FSTORAGE_OK;
}
