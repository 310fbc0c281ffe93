#include "foundation/sqz/sqz.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/codec/byte_order.h"
#include "foundation/core/log.h"
#include "foundation/platform/format.h"
#include "foundation/platform/fs.h"
#include "foundation/platform/utf.h"

namespace zaq_sqz {

namespace {

// Reads the packed stream: control bits lowest first from 16-bit words that sit between the
// data bytes; the next word is read as soon as the 16th bit of the current one is taken.
class PackedReader {
 public:
  PackedReader(const uint8_t* data, uint64_t size) : data_(data), size_(size) { LoadWord(); }

  unsigned Bit() {
    unsigned bit = word_ & 1u;
    word_ >>= 1;
    if (++taken_ == 16) LoadWord();
    return bit;
  }
  bool Byte(uint8_t* out) {
    if (pos_ >= size_) return false;
    *out = data_[pos_++];
    return true;
  }

 private:
  void LoadWord() {
    taken_ = 0;
    uint64_t left = size_ - pos_;
    if (left >= 2) {
      word_ = static_cast<unsigned>(data_[pos_]) | static_cast<unsigned>(data_[pos_ + 1]) << 8;
      pos_ += 2;
    } else if (left == 1) {
      word_ = data_[pos_++];
    } else {
      word_ = 0;
    }
  }

  const uint8_t* data_;
  uint64_t size_;
  uint64_t pos_ = 0;
  unsigned word_ = 0;
  int taken_ = 0;
};

void Tell(TTracer* tracer, const char16_t* format, const char* name) {
  if (tracer != nullptr) tracer->Trace(format, name);
}

// The stored name is not terminated; messages show at most its first 255 bytes.
void TellStoredName(TTracer* tracer, const char* name, uint64_t length) {
  if (tracer == nullptr) return;
  char shown[256];
  size_t n = length < sizeof shown ? static_cast<size_t>(length) : sizeof shown - 1;
  std::memcpy(shown, name, n);
  shown[n] = '\0';
  tracer->Trace(u"Error: narrow_fname failed \"%hs\"", shown);
}


}  // namespace

void ZAQSqueezeTracer::Trace(const char16_t* format, ...) {
  char16_t buffer[kMaxBufSize];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int length = ZAQFormatBoundedV(buffer, kMaxBufSize, format, args);
  va_end(args);
  if (length < 0 || length > kMaxBufSize - 2 || length == 0) {
    int needed = length;
    if (length < 0) {
      // The bounded form only says it did not fit; measure the whole text.
      try {
        needed = static_cast<int>(ZAQFormatV(format, again).size());
      } catch (...) {
        needed = -1;
      }
    }
    va_end(again);
    ZAQLogError(u"vsnprintf can not format message with MaxBufSize = %d. Buflen = %d",
                kMaxBufSize, needed);
    return;
  }
  va_end(again);
  buffer[length] = u'\0';
  ZAQLogError(u"%s", buffer);
}

uint32_t Crc32(const void* bytes, uint64_t count) {
  return static_cast<uint32_t>(crc32_z(0, static_cast<const Bytef*>(bytes), count));
}

int64_t Decompress(const uint8_t* packed, uint8_t* output, uint64_t packed_size,
                   uint64_t output_size) {
  PackedReader in(packed, packed_size);
  uint64_t out = 0;
  for (;;) {
    uint8_t b;
    if (in.Bit() == 1) {
      if (!in.Byte(&b) || out >= output_size) return -1;
      output[out++] = b;
      continue;
    }
    int64_t offset;
    uint64_t length;
    if (in.Bit() == 1) {
      uint8_t d, e;
      if (!in.Byte(&d) || !in.Byte(&e)) return -1;
      offset = static_cast<int64_t>((e >> 3) * 256 + d) - 8192;
      if ((e & 7) != 0) {
        length = (e & 7) + 2u;
      } else {
        uint8_t f;
        if (!in.Byte(&f)) return -1;
        if (f == 0) return static_cast<int64_t>(out);
        if (f == 1) continue;
        length = f + 1u;
      }
    } else {
      unsigned b1 = in.Bit();
      unsigned b2 = in.Bit();
      uint8_t o;
      if (!in.Byte(&o)) return -1;
      offset = static_cast<int64_t>(o) - 256;
      length = 2 * b1 + b2 + 2;
    }
    if (static_cast<uint64_t>(-offset) > out || output_size - out < length) return -1;
    // One byte at a time: a match may overlap what it produces.
    for (uint64_t i = 0; i < length; ++i, ++out) {
      output[out] = output[out - static_cast<uint64_t>(-offset)];
    }
  }
}

bool narrow_fname(const char* name, uint64_t length, TEStringA& out) {
  uint64_t start = 0;
  for (uint64_t i = length; i > 0; --i) {
    if (name[i - 1] == '\\') {
      start = i - 1;
      break;
    }
  }
  return out.Set(name + start, static_cast<int64_t>(length - start)) == ZAQ_OK;
}

bool EntryNameIsSafe(const char* name, uint64_t length) {
  if (name == nullptr) return false;
  uint64_t start = length != 0 && name[0] == '\\' ? 1 : 0;
  if (start == length) return false;
  for (uint64_t i = start; i < length; ++i) {
    char c = name[i];
    if (c == '/' || c == '\\' || c == '\0') return false;
    if (c == '.' && i + 1 < length && name[i + 1] == '.') return false;
  }
  return true;
}

int ReadWholeFile(FILE* file, jusk::array<uint8_t>& bytes) {
  auto report_tell = [] {
    int e = errno;
    ZAQLogError(u"%hs: ftell returned error. errno: %d (%hs)", "ReadFile", e, std::strerror(e));
    return ZAQ_ERROR_READ;
  };
  auto report_seek = [] {
    int e = errno;
    ZAQLogError(u"%hs: fseek cannot seek to the position. errno: %d (%hs)", "ReadFile", e,
                std::strerror(e));
    return ZAQ_ERROR_READ;
  };
  long start = std::ftell(file);
  if (start < 0) return report_tell();
  if (std::fseek(file, 0, SEEK_END) != 0) return report_seek();
  long end = std::ftell(file);
  if (end < 0) return report_tell();
  if (std::fseek(file, start, SEEK_SET) != 0) return report_seek();
  uint64_t size = end > start ? static_cast<uint64_t>(end - start) : 0;
  uint32_t code = bytes.resize(size);
  if (code != ZAQ_OK) throw ZAQErrorException(static_cast<int32_t>(code));
  if (size != 0 && std::fread(bytes.data(), 1, size, file) != size) return ZAQ_ERROR_READ;
  return ZAQ_OK;
}

int UnsqueezeFile(const ZAQAllocator* allocator, const char16_t* path, FileList& files,
                  TTracer* tracer) {
  allocator = ZAQResolveAllocator(allocator);
  if (path == nullptr) path = u"";
  FILE* file = std::fopen(zaq::os::NativePath(path).c_str(), "rb");
  if (file == nullptr) {
    int e = errno;
    if (tracer != nullptr) {
      tracer->Trace(u"Error: failed to open file \"%s\" (%hs)\n", path, std::strerror(e));
    }
    return 1;
  }
  struct Closer {
    FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{file};

  try {
    FileEntry squeezed(allocator);
    // The container's name for messages: from its last separator on, separator included.
    const char16_t* base = path;
    for (const char16_t* p = path; *p != 0; ++p) {
      if (*p == u'\\' || *p == u'/') base = p;
    }
    std::string narrow;
    if (!ZAQUtf16ToUtf8(base, narrow, ZAQUtfMode::kRefuse) ||
        squeezed.name.Set(narrow.data(), static_cast<int64_t>(narrow.size())) != ZAQ_OK) {
      if (tracer != nullptr) tracer->Trace(u"Error: narrow_fname failed \"%s\" \n", path);
      return 1;
    }
    if (ReadWholeFile(file, squeezed.data) != ZAQ_OK) return 1;
    return Unsqueeze(allocator, squeezed, files, tracer);
  } catch (...) {
    if (tracer != nullptr) tracer->Trace(u"Error: unsqueeze failed");
    return 1;
  }
}

int Unsqueeze(const ZAQAllocator* allocator, const FileEntry& squeezed, FileList& files,
              TTracer* tracer) {
  allocator = ZAQResolveAllocator(allocator);
  const char* name = squeezed.name.c_str();
  const uint8_t* bytes = squeezed.data.data();
  const uint64_t size = squeezed.data.size();
  if (size < kContainerHeaderSize || std::memcmp(bytes, kContainerMagic, 4) != 0) {
    Tell(tracer, u"\"%hs\" is not squeezed file", name);
    return 1;
  }
  if (zaq::ReadLE32(bytes + 4) != kContainerVersion) {
    Tell(tracer, u"\"%hs\" has been squeezed by not supported version of squeeze", name);
    return 1;
  }
  const uint64_t unpacked_size = zaq::ReadLE32(bytes + 12);
  const uint64_t packed_size = zaq::ReadLE32(bytes + 16);
  if (packed_size > size - kContainerHeaderSize) {
    Tell(tracer, u"\"%hs\" is broken", name);
    return 1;
  }
  const uint8_t* packed = bytes + kContainerHeaderSize;
  if (Crc32(packed, packed_size) != zaq::ReadLE32(bytes + 20)) {
    Tell(tracer, u"Error: CRC check failed", name);
    return 1;
  }
  // A size the packed bytes cannot produce fails before its buffer is allocated.
  if (unpacked_size > packed_size * kMaxExpansion) {
    Tell(tracer, u"Error: fatal error", name);
    return 1;
  }
  ScopedBuffer buffer(allocator);
  if (unpacked_size != 0 && buffer.Allocate(static_cast<size_t>(unpacked_size)) == nullptr) {
    throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  }
  auto* data = static_cast<uint8_t*>(buffer.block());
  if (Decompress(packed, data, packed_size, unpacked_size) !=
      static_cast<int64_t>(unpacked_size)) {
    Tell(tracer, u"Error: fatal error", name);
    return 1;
  }
  for (uint64_t i = 0; i < unpacked_size; ++i) data[i] ^= kScrambleKey;

  uint64_t offset = 0;
  while (offset < unpacked_size) {
    // Every bound in 64 bits: the 32-bit sizes cannot wrap the sums.
    const uint64_t left = unpacked_size - offset;
    const uint8_t* record = data + offset;
    if (left < kRecordHeaderSize || std::memcmp(record, kRecordMagic, 4) != 0) {
      Tell(tracer, u"\"%hs\" is broken", name);
      return 1;
    }
    const uint64_t data_size = zaq::ReadLE32(record + 4);
    const uint64_t name_length = zaq::ReadLE32(record + 8);
    if (data_size > unpacked_size || kRecordHeaderSize + name_length + data_size > left) {
      Tell(tracer, u"\"%hs\" is broken", name);
      return 1;
    }
    const char* stored_name = reinterpret_cast<const char*>(record + kRecordHeaderSize);
    FileHandle entry = FileHandle::Make(allocator, new (allocator) FileEntry(allocator));
    if (!narrow_fname(stored_name, name_length, entry->name)) {
      TellStoredName(tracer, stored_name, name_length);
      return 1;
    }
    uint32_t code = entry->data.append(record + kRecordHeaderSize + name_length, data_size);
    if (code != ZAQ_OK) throw ZAQErrorException(static_cast<int32_t>(code));
    if (files.push_back(std::move(entry)) != ZAQ_OK) {
      if (tracer != nullptr) tracer->Trace(u"Error: files append failed");
      return 1;
    }
    offset += kRecordHeaderSize + name_length + data_size;
  }
  return 0;
}

}  // namespace zaq_sqz
