// The sectioned storage file "FSH1": numbered byte sections in one file, reached through a
// handle that connects to a file by path, to memory, to a read-only image of a file or to any
// open IFile. Handles, section records and the mutex object are shared with other libraries'
// copies of this module: the fields up to `appended` (handle) and `capacity` (record) keep
// their order; fields after them are this module's own.
//
// File layout (all integers big-endian): a 32-byte header {"FSH1", header length 28, project
// id, section count, table offset, version 1, 0, 8 zero bytes}; sections at multiples of 32,
// each a 32-byte header {32, data size, id, 20 zero bytes}, the data and zero padding; then a
// table of {section offset, 32 + data size} per section.
//
// Saving never leaves a damaged storage behind. An append (and any later save of that
// connection) writes in place: new and changed sections and the new table go where the
// current header names nothing, are flushed, and one header write switches to them. A close
// without an earlier append writes a whole new file beside the old one ("<path>~fstmp" and six
// characters) and renames it over the path; the next exclusive open removes such files that a
// killed writer left. Exclusive opens wait for the lock a bounded time (fstorage_set_lock_wait,
// the loader context's setting "StorageLockWait") and then fail with
// FSTORAGE_ERROR_MUTEX_WAITING.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "foundation/files/ifile.h"
#include "foundation/sync/mutex.h"
#include "zaq/allocator.h"

constexpr int FSTORAGE_OK = 0;
constexpr int FSTORAGE_ERROR_INVALID_PARAMS = -1;
constexpr int FSTORAGE_ERROR_INVALID_MODE = -2;
constexpr int FSTORAGE_ERROR_NOSECTION = -3;
constexpr int FSTORAGE_ERROR_NOMEMORY = -4;
constexpr int FSTORAGE_ERROR_INVALID_FILE = -5;
constexpr int FSTORAGE_ERROR_INVALID_VERS = -6;
constexpr int FSTORAGE_ERROR_OPEN = -7;
constexpr int FSTORAGE_ERROR_READ = -8;
constexpr int FSTORAGE_ERROR_WRITE = -9;
constexpr int FSTORAGE_ERROR_INVALID_VERSION = -10;
constexpr int FSTORAGE_ERROR_MUTEX_WAITING = -11;

// Section record flags.
constexpr uint32_t FSTORAGE_SECTION_OWNS_DATA = 0x04;
constexpr uint32_t FSTORAGE_SECTION_WRITTEN = 0x08;
constexpr uint32_t FSTORAGE_SECTION_NEW = 0x10;
constexpr uint32_t FSTORAGE_SECTION_READ = 0x20;
// This module's own: a clone shares the owned buffer; the contents differ from the file copy.
constexpr uint32_t FSTORAGE_SECTION_SHARED = 0x40;
constexpr uint32_t FSTORAGE_SECTION_CHANGED = 0x80;

// Connection modes.
constexpr uint32_t FSTORAGE_MODE_NONE = 0;
constexpr uint32_t FSTORAGE_MODE_READ = 1;
constexpr uint32_t FSTORAGE_MODE_READWRITE = 2;

// Largest section data: header, data and padding must fit the 32-bit fields.
constexpr uint64_t FSTORAGE_MAX_SECTION_SIZE = 0xFFFFFFFFull - 63;

constexpr size_t FSTORAGE_HEADER_SIZE = 32;
constexpr size_t FSTORAGE_SECTION_HEADER_SIZE = 32;

class MemBuffer;
struct LoaderContext;

// The handle and the section record: declared with the records that cross between libraries.
#include "zaq/fstorage_layout.h"

fstorage* fstorage_create(const ZAQAllocator* allocator);
// The wait for the file's lock of the connects by path that ask for it (flag 0x400); a new
// handle waits SimpleFile::kDefaultLockWaitMs.
void fstorage_set_lock_wait(fstorage* storage, uint32_t wait_ms);
// That wait as the context's setting ZAQ_SETTING_STORAGE_LOCK_WAIT names it, the default when
// the setting is absent or no number of milliseconds.
uint32_t fstorage_lock_wait_setting(const LoaderContext* context);
// project_id: null for any, else the id demanded (0 also accepts any file).
int fstorage_connect(fstorage* storage, const char16_t* path, uint32_t open_flags,
                     uint32_t permission, const uint32_t* project_id);
// The same with a storage mode (1 read, 2 read-write; 0 is refused with -2) in place of the
// permission, which is 0644.
int fstorage_connect_with_mode(fstorage* storage, const char16_t* path, uint32_t open_flags,
                               uint32_t storage_mode, const uint32_t* project_id);
int fstorage_connect_memory(fstorage* storage, const void* data, uint64_t size,
                            const uint32_t* project_id);
int fstorage_connect_memory_shared(fstorage* storage, const void* data, uint64_t size,
                                   const uint32_t* project_id);
// The same over a caller's memory block file made with the storage's allocator, which the
// storage takes over (also on failure): one that reads the headers from elsewhere than its
// block keeps connecting from touching the block's pages.
int fstorage_connect_buffer_shared(fstorage* storage, MemBuffer* buffer,
                                   const uint32_t* project_id);
int fstorage_connect_shared(fstorage* storage, const char16_t* path, const uint32_t* project_id);
int fstorage_connect_mmfile(fstorage* storage, uint32_t mode, IFile* file,
                            const uint32_t* project_id);
fstorage* fstorage_clone(fstorage* storage);
int fstorage_close(fstorage* storage);
int fstorage_destroy(fstorage* storage);
int fstorage_purge(fstorage* storage);
const char* fstorage_error_text(const fstorage* storage);
const char* fstorage_error_code_text(int code);

// Whether the connected file ends where the section table does: FSTORAGE_OK, or
// FSTORAGE_ERROR_INVALID_FILE when bytes follow that the header names no section or table
// for. Connecting stays lenient (memory blocks larger than the image, the end a writer
// stopped inside an in-place save left); a reader that takes only whole files asks this.
int fstorage_check_file_end(fstorage* storage);
fstorage_section* fstorage_get_section(fstorage* storage, uint32_t id);
fstorage_section* fstorage_section_create(fstorage* storage, uint32_t id);
int fstorage_remove_section(fstorage* storage, uint32_t id);
int fstorage_load_section(fstorage* storage, uint32_t id);
int fstorage_load_sections(fstorage* storage);
uint8_t* fstorage_section_data(fstorage_section* section);
// The size of the contents: `length`, or `size` while nothing is loaded.
uint64_t fstorage_section_size(const fstorage_section* section);
int fstorage_section_set_data(fstorage_section* section, const void* data, uint64_t length);
int fstorage_append_data(fstorage_section* section, const void* data, uint64_t length);
int fstorage_section_realloc(fstorage_section* section, uint64_t capacity);

int fstorage_append(fstorage* storage);
int fstorage_save(fstorage* storage, IFile* file);
