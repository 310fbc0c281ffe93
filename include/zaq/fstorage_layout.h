// The sectioned storage's handle and section record as they cross between libraries. Every
// deliverable carries its own copy of the foundation's storage code, and a handle one copy
// made is read and changed by another's (the engine hands its rule database's storage to the
// filtration library's content filter). Declared once here, with the layout fixed by asserts,
// so that the copies agree by construction. Fields after the first "own" comment are read only
// by the storage code, but every copy compiles the same code, so the whole record is shared.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "zaq/allocator.h"

class IFile;
struct ZAQMutexObject;
struct fstorage;

struct fstorage_section {
  uint32_t flags;
  uint32_t id;
  fstorage* storage;
  uint64_t offset;  // of the data in the connected file
  uint64_t size;    // data size recorded in the file
  uint8_t* data;
  uint64_t length;
  uint64_t capacity;
  // Own fields.
  uint64_t header_offset;  // of the section header in the connected file (with READ)
  uint64_t layout;         // a clone's record: the primary's file layout it was copied from
};

// Bytes [start, end) of a file.
struct fstorage_extent {
  uint64_t start;
  uint64_t end;
};

struct fstorage_section_list {
  fstorage_section** items;
  uint64_t number;
};

struct fstorage {
  fstorage* owner;
  int32_t refs;
  ZAQMutexObject* mutex;
  IFile* file;
  IFile* save_file;
  uint32_t open_flags;
  uint32_t permission;
  char16_t* path;
  uint32_t mode;
  uint32_t project_id;
  fstorage_section_list sections;
  // Written by lookups too, which sessions run on a shared storage at the same time.
  std::atomic<int32_t> last_error;
  const ZAQAllocator* allocator;
  uint32_t owns_file;
  uint32_t direct;
  uint8_t appended;
  // Own fields: buffers the primary replaced while clones may still read them, freed with
  // the primary's content.
  void** retired;
  uint64_t retired_number;
  // Counts the rewrites of the primary's file that moved sections; a clone's record copied
  // before one no longer knows where its data are.
  uint64_t layout;
  // What the connected file's header names now (sections, then the table): an in-place save
  // leaves these bytes alone until it switches the header.
  fstorage_extent* live;
  uint64_t live_number;
  uint32_t live_unknown;  // the layout could not be kept: all of the file counts as in use
  // How long a connect by path with the exclusive flag waits for the file's lock (ms).
  uint32_t lock_wait_ms;
};

static_assert(sizeof(fstorage_section) == 72);
static_assert(offsetof(fstorage_section, id) == 4 && offsetof(fstorage_section, storage) == 8 &&
              offsetof(fstorage_section, offset) == 16 && offsetof(fstorage_section, size) == 24 &&
              offsetof(fstorage_section, data) == 32 && offsetof(fstorage_section, length) == 40 &&
              offsetof(fstorage_section, capacity) == 48 &&
              offsetof(fstorage_section, header_offset) == 56 &&
              offsetof(fstorage_section, layout) == 64);
static_assert(sizeof(fstorage_section_list) == 16);
static_assert(sizeof(std::atomic<int32_t>) == 4);
static_assert(offsetof(fstorage, refs) == 8 && offsetof(fstorage, mutex) == 16 &&
              offsetof(fstorage, file) == 24 && offsetof(fstorage, save_file) == 32 &&
              offsetof(fstorage, open_flags) == 40 && offsetof(fstorage, permission) == 44 &&
              offsetof(fstorage, path) == 48 && offsetof(fstorage, mode) == 56 &&
              offsetof(fstorage, project_id) == 60 && offsetof(fstorage, sections) == 64 &&
              offsetof(fstorage, last_error) == 80 && offsetof(fstorage, allocator) == 88 &&
              offsetof(fstorage, owns_file) == 96 && offsetof(fstorage, direct) == 100 &&
              offsetof(fstorage, appended) == 104 && offsetof(fstorage, retired) == 112 &&
              offsetof(fstorage, retired_number) == 120 && offsetof(fstorage, layout) == 128 &&
              offsetof(fstorage, live) == 136 && offsetof(fstorage, live_number) == 144 &&
              offsetof(fstorage, live_unknown) == 152 && offsetof(fstorage, lock_wait_ms) == 156);
static_assert(sizeof(fstorage) == 160);
