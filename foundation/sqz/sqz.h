// Squeezed containers ("SQZE", little-endian): one or more named files, LZ-compressed,
// CRC-32 protected and scrambled byte by byte. The reader checks, decompresses and
// descrambles a container and returns its files; messages go to the caller's tracer, and
// nothing is ever written to disk.
//
// Entry names keep their last backslash ("\name"); a consumer that writes an entry to disk
// must refuse a name holding '/', '\' or ".." after that backslash.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "foundation/containers/array.h"
#include "foundation/containers/shared_holder.h"
#include "foundation/strings/testring.h"

#ifndef ZAQ_SQZ_SCRAMBLE_KEY
#error "ZAQ_SQZ_SCRAMBLE_KEY is a build setting (CMake cache variable ZAQ_SQZ_SCRAMBLE_KEY)"
#endif

namespace zaq_sqz {

// Every unpacked byte is combined with this constant by exclusive or; it must equal the
// constant of the tool that makes the containers.
constexpr uint8_t kScrambleKey = static_cast<uint8_t>(ZAQ_SQZ_SCRAMBLE_KEY);

constexpr char kContainerMagic[4] = {'S', 'Q', 'Z', 'E'};
constexpr char kRecordMagic[4] = {'F', 'I', 'L', 'E'};
constexpr uint32_t kContainerVersion = 1;
constexpr uint64_t kContainerHeaderSize = 24;
constexpr uint64_t kRecordHeaderSize = 12;
// The most bytes one packed byte can give: a 256-byte match costs at least three bytes.
constexpr uint64_t kMaxExpansion = 86;

struct FileEntry {
  explicit FileEntry(const ZAQAllocator* allocator) : name(allocator), data(allocator) {}
  TEStringA name;
  jusk::array<uint8_t> data;
};

using FileHandle = jusk::SharedHandle<FileEntry>;
using FileList = jusk::array<FileHandle>;

class TTracer {
 public:
  virtual ~TTracer() = default;
  // A message as a wide format (the in-house printf conventions) and its arguments.
  virtual void Trace(const char16_t* format, ...) = 0;
};

// Writes each message to the library log at error level.
class ZAQSqueezeTracer : public TTracer {
 public:
  static constexpr int kMaxBufSize = 4096;
  void Trace(const char16_t* format, ...) override;
};

// Reads a container file and unsqueezes it into files: 0, or 1 on failure.
int UnsqueezeFile(const ZAQAllocator* allocator, const char16_t* path, FileList& files,
                  TTracer* tracer);
// Unsqueezes a container held in memory (its name is used in messages); entries are
// appended in record order and those appended before a failure stay. 0 or 1; no memory
// throws ZAQErrorException.
int Unsqueeze(const ZAQAllocator* allocator, const FileEntry& squeezed, FileList& files,
              TTracer* tracer);
// Reads from the current position to the end: 0, or 4 (ZAQ_ERROR_READ).
int ReadWholeFile(FILE* file, jusk::array<uint8_t>& bytes);
// The stored name from its last backslash on (the whole name without one); false when
// memory runs out.
bool narrow_fname(const char* name, uint64_t length, TEStringA& out);

// For consumers that write an entry to disk: true when the name is one leading backslash (or
// none) and a plain file name, without '/', '\', "..", NUL or nothing after the backslash.
bool EntryNameIsSafe(const char* name, uint64_t length);

uint32_t Crc32(const void* bytes, uint64_t count);
// Decodes packed_size bytes into at most output_size bytes: the number of bytes produced at
// the end code, or -1 when a step would write past the output, read past the input or reach
// before the output's start.
int64_t Decompress(const uint8_t* packed, uint8_t* output, uint64_t packed_size,
                   uint64_t output_size);

}  // namespace zaq_sqz
