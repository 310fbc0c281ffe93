// The process-wide converter pool: one source and one destination template converter per
// charset row, opened by the first reference and closed by the last. Conversions only clone
// the templates, so after opening the pool is read without a lock.
#pragma once

#include <atomic>
#include <cstdint>

#include <unicode/ucnv.h>

#include "zaq/txmorph.h"

namespace txmorph {

// The UTF-8 form of one source byte; length 0 when the converter calls back on the byte.
// Four bytes, the length last: a copy of the whole record puts the character's bytes first.
struct Utf8Sequence {
  char bytes[3];
  uint8_t length;
};
static_assert(sizeof(Utf8Sequence) == 4);

struct Utf8Table {
  Utf8Sequence bytes[256];
  bool complete;  // no byte with length 0
};

class ConverterPool {
 public:
  // The one pool of the process.
  static ConverterPool& Instance();

  // The first reference initialises ICU and opens the converters. ICU is shared by the
  // whole process, so the last release closes the converters but never cleans ICU up.
  void AddReference();
  void Release();
  uint32_t references() const;

  // Template converters; null for an empty row, an id out of range, a closed pool or a
  // converter that ICU could not open. Never convert with them directly: clone them.
  const UConverter* Source(txmorph_charset_id id) const;
  const UConverter* Destination(txmorph_charset_id id) const;

  // True when the row's converter is stateless and takes bytes 0 to 0x7F to U+0000 to U+007F
  // (as a source) or back (as a destination) one for one: a text of such bytes converts
  // between two such rows into itself.
  bool AsciiSource(txmorph_charset_id id) const;
  bool AsciiDestination(txmorph_charset_id id) const;

  // For a row whose source converter is stateless and maps each byte to one character: what
  // each byte becomes through that converter and the UTF-8 row's, made at the first call
  // (ICU's own answers, one byte at a time). Null for any other row or a closed pool.
  const Utf8Table* Utf8Bytes(txmorph_charset_id id) const;

 private:
  ConverterPool() = default;
  void Open();
  void Close();

  UConverter* source_[TXM_CHARSET_TABLE_ROWS] = {};
  UConverter* destination_[TXM_CHARSET_TABLE_ROWS] = {};
  bool ascii_source_[TXM_CHARSET_TABLE_ROWS] = {};
  bool ascii_destination_[TXM_CHARSET_TABLE_ROWS] = {};
  // Per row: 0 not made yet, 1 no table, 2 made.
  mutable std::atomic<uint8_t> utf8_state_[TXM_CHARSET_TABLE_ROWS] = {};
  mutable Utf8Table utf8_bytes_[TXM_CHARSET_TABLE_ROWS] = {};
  uint32_t references_ = 0;
};

// Holds one reference for a scope (tests and internal users).
class ConverterPoolReference {
 public:
  ConverterPoolReference() { ConverterPool::Instance().AddReference(); }
  ~ConverterPoolReference() { ConverterPool::Instance().Release(); }
  ConverterPoolReference(const ConverterPoolReference&) = delete;
  ConverterPoolReference& operator=(const ConverterPoolReference&) = delete;
  ConverterPool& pool() const { return ConverterPool::Instance(); }
};

}  // namespace txmorph
