// The process-wide converter pool: one source and one destination template converter per
// charset row, opened by the first reference and closed by the last. Conversions only clone
// the templates, so after opening the pool is read without a lock.
#pragma once

#include <cstdint>

#include <unicode/ucnv.h>

#include "zaq/txmorph.h"

namespace txmorph {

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

 private:
  ConverterPool() = default;
  void Open();
  void Close();

  UConverter* source_[TXM_CHARSET_TABLE_ROWS] = {};
  UConverter* destination_[TXM_CHARSET_TABLE_ROWS] = {};
  bool ascii_source_[TXM_CHARSET_TABLE_ROWS] = {};
  bool ascii_destination_[TXM_CHARSET_TABLE_ROWS] = {};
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
