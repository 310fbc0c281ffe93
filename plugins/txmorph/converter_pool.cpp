#include "plugins/txmorph/converter_pool.h"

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
  }
}

void ConverterPool::Close() {
  for (size_t i = 0; i < TXM_CHARSET_TABLE_ROWS; ++i) {
    if (source_[i] != nullptr) ucnv_close(source_[i]);
    if (destination_[i] != nullptr) ucnv_close(destination_[i]);
    source_[i] = nullptr;
    destination_[i] = nullptr;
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

}  // namespace txmorph
