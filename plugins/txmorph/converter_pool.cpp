#include "plugins/txmorph/converter_pool.h"

#include <algorithm>
#include <mutex>

#include <unicode/uclean.h>

#include "plugins/txmorph/charsets.h"

namespace txmorph {
namespace {

// Guards the reference count and the opening and closing of the pool.
std::mutex& LibraryMutex() {
  static std::mutex mutex;
  return mutex;
}

// Types whose converters keep no state between characters and map single bytes; others
// (ISO-2022, UTF-7, HZ, stateful EBCDIC, multi-byte tables) are never taken on trust.
bool StatelessType(const UConverter* converter) {
  const UConverterType type = ucnv_getType(converter);
  return type == UCNV_SBCS || type == UCNV_UTF8 || type == UCNV_US_ASCII || type == UCNV_LATIN_1;
}

// Converts the 128 ASCII bytes through a clone and checks that each comes out as itself.
bool AsciiTransparent(const UConverter* converter, bool as_source) {
  if (converter == nullptr || !StatelessType(converter)) return false;
  UErrorCode status = U_ZERO_ERROR;
  UConverter* clone = ucnv_clone(converter, &status);
  if (U_FAILURE(status) || clone == nullptr) {
    if (clone != nullptr) ucnv_close(clone);
    return false;
  }
  constexpr int32_t kAscii = 128;
  char bytes[kAscii];
  UChar units[kAscii];
  for (int32_t i = 0; i < kAscii; ++i) {
    bytes[i] = static_cast<char>(i);
    units[i] = static_cast<UChar>(i);
  }
  bool same = false;
  if (as_source) {
    UChar out[kAscii + 1] = {};
    UChar* target = out;
    const char* source = bytes;
    ucnv_toUnicode(clone, &target, out + kAscii + 1, &source, bytes + kAscii, nullptr, true,
                   &status);
    same = U_SUCCESS(status) && target - out == kAscii &&
           std::equal(units, units + kAscii, out);
  } else {
    char out[kAscii + 1] = {};
    char* target = out;
    const UChar* source = units;
    ucnv_fromUnicode(clone, &target, out + kAscii + 1, &source, units + kAscii, nullptr, true,
                     &status);
    same = U_SUCCESS(status) && target - out == kAscii &&
           std::equal(bytes, bytes + kAscii, out);
  }
  ucnv_close(clone);
  return same;
}

}  // namespace

ConverterPool& ConverterPool::Instance() {
  static ConverterPool pool;
  return pool;
}

void ConverterPool::AddReference() {
  std::lock_guard<std::mutex> lock(LibraryMutex());
  if (references_++ == 0) Open();
}

void ConverterPool::Release() {
  std::lock_guard<std::mutex> lock(LibraryMutex());
  if (references_ == 0) return;
  if (--references_ == 0) Close();
}

uint32_t ConverterPool::references() const {
  std::lock_guard<std::mutex> lock(LibraryMutex());
  return references_;
}

void ConverterPool::Open() {
  UErrorCode status = U_ZERO_ERROR;
  u_init(&status);  // a failure shows later as converters that cannot be opened
  for (txmorph_charset_id id = 1; id <= TXM_CHARSET_MAX; ++id) {
    const char* name = IcuConverterName(id);
    if (name == nullptr) continue;
    for (UConverter** slot : {&source_[id], &destination_[id]}) {
      if (*slot != nullptr) continue;
      status = U_ZERO_ERROR;
      UConverter* converter = ucnv_open(name, &status);
      if (U_FAILURE(status)) {
        if (converter != nullptr) ucnv_close(converter);
        converter = nullptr;
      }
      *slot = converter;
    }
    ascii_source_[id] = AsciiTransparent(source_[id], true);
    ascii_destination_[id] = AsciiTransparent(destination_[id], false);
  }
}

void ConverterPool::Close() {
  for (size_t i = 0; i < TXM_CHARSET_TABLE_ROWS; ++i) {
    if (source_[i] != nullptr) ucnv_close(source_[i]);
    if (destination_[i] != nullptr) ucnv_close(destination_[i]);
    source_[i] = nullptr;
    destination_[i] = nullptr;
    ascii_source_[i] = false;
    ascii_destination_[i] = false;
  }
}

const UConverter* ConverterPool::Source(txmorph_charset_id id) const {
  if (id < 1 || id > TXM_CHARSET_MAX) return nullptr;
  return source_[id];
}

const UConverter* ConverterPool::Destination(txmorph_charset_id id) const {
  if (id < 1 || id > TXM_CHARSET_MAX) return nullptr;
  return destination_[id];
}

bool ConverterPool::AsciiSource(txmorph_charset_id id) const {
  return id >= 1 && id <= TXM_CHARSET_MAX && ascii_source_[id];
}

bool ConverterPool::AsciiDestination(txmorph_charset_id id) const {
  return id >= 1 && id <= TXM_CHARSET_MAX && ascii_destination_[id];
}

}  // namespace txmorph
