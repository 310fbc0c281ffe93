// Streamed reading and writing of one storage section: a reader callback reads the section's
// stored bytes piece by piece (without loading them whole), a writer callback appends new
// bytes to it. The terms base saving and the signature index use it.
#pragma once

#include <cstdint>

#include "foundation/storage/fstorage.h"

struct fstorage_stream_reader;
struct fstorage_stream_writer;

// Copies up to length stored bytes from the reader's position: the byte count, 0 at the
// end, -1 for a position outside the data, or a negative fstorage code.
using fstorage_stream_read_fn = int64_t (*)(fstorage_stream_reader* reader, void* buffer,
                                            uint64_t length);
// Appends the bytes to the section's new data: length, or -1.
using fstorage_stream_write_fn = int64_t (*)(fstorage_stream_writer* writer, const void* data,
                                             uint64_t length);
using fstorage_stream_flush_fn = int (*)(fstorage_stream_writer* writer);

struct fstorage_stream_reader {
  fstorage_section* section;
  fstorage_stream_read_fn read;
  uint64_t position;
};

struct fstorage_stream_writer {
  fstorage_section* section;
  void* unused;
  fstorage_stream_write_fn write;
  fstorage_stream_flush_fn flush;
};

// A nonzero result of the reader or the writer stops the stream with that code.
struct fstorage_stream_callbacks {
  void* user;
  int (*reader)(void* user, fstorage_stream_reader* reader);
  int (*writer)(void* user, fstorage_stream_writer* writer);
  void (*finish)(void* user);
};

// 0, or the code that stopped the stream (then logged and kept as the storage's last error).
// No callbacks: 0.
int fstorage_section_stream(fstorage_section* section,
                            const fstorage_stream_callbacks* callbacks);
