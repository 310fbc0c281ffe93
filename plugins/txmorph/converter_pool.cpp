#include "plugins/txmorph/converter_pool.h"

#include <algorithm>
#include <mutex>

#include <unicode/uclean.h>
#include <unicode/ucnv_err.h>
#include <unicode/utf16.h>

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

// The row's bytes one at a time through source and destination clones that stop at a call
// back; false when either clone cannot be made.
bool MakeUtf8Bytes(const UConverter* source, const UConverter* destination, Utf8Table* table) {
  Utf8Sequence* out = table->bytes;
  UErrorCode status = U_ZERO_ERROR;
  UConverter* from = ucnv_clone(source, &status);
  UConverter* to = U_SUCCESS(status) ? ucnv_clone(destination, &status) : nullptr;
  bool made = U_SUCCESS(status) && from != nullptr && to != nullptr;
  if (made) {
    ucnv_setToUCallBack(from, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    ucnv_setFromUCallBack(to, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    made = U_SUCCESS(status);
  }
  for (int b = 0; made && b < 256; ++b) {
    out[b] = Utf8Sequence{};
    const char byte = static_cast<char>(b);
    UChar units[4];
    UChar* u = units;
    const char* s = &byte;
    status = U_ZERO_ERROR;
    ucnv_resetToUnicode(from);
    ucnv_toUnicode(from, &u, units + 4, &s, &byte + 1, nullptr, true, &status);
    if (U_FAILURE(status) || u - units != 1 || U16_IS_SURROGATE(units[0])) continue;
    char bytes[8];
    char* t = bytes;
    const UChar* p = units;
    ucnv_resetFromUnicode(to);
    ucnv_fromUnicode(to, &t, bytes + sizeof(bytes), &p, units + 1, nullptr, true, &status);
    if (U_FAILURE(status) || t - bytes < 1 || t - bytes > 3) continue;
    out[b].length = static_cast<uint8_t>(t - bytes);
    std::copy(bytes, t, out[b].bytes);
  }
  if (from != nullptr) ucnv_close(from);
  if (to != nullptr) ucnv_close(to);
  table->complete = made && std::all_of(out, out + 256, [](const Utf8Sequence& s) {
    return s.length != 0;
  });
  return made;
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
    utf8_state_[i].store(0, std::memory_order_relaxed);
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

const Utf8Table* ConverterPool::Utf8Bytes(txmorph_charset_id id) const {
  if (id < 1 || id > TXM_CHARSET_MAX) return nullptr;
  uint8_t state = utf8_state_[id].load(std::memory_order_acquire);
  if (state == 0) {
    std::lock_guard<std::mutex> lock(LibraryMutex());
    state = utf8_state_[id].load(std::memory_order_relaxed);
    if (state == 0) {
      const UConverter* source = source_[id];
      const UConverter* destination = destination_[TXM_CHARSET_UTF_8];
      bool made = false;
      if (references_ != 0 && source != nullptr && destination != nullptr) {
        const UConverterType type = ucnv_getType(source);
        if (type == UCNV_SBCS || type == UCNV_LATIN_1 || type == UCNV_US_ASCII) {
          made = MakeUtf8Bytes(source, destination, &utf8_bytes_[id]);
        }
      }
      state = made ? 2 : 1;
      utf8_state_[id].store(state, std::memory_order_release);
    }
  }
  return state == 2 ? &utf8_bytes_[id] : nullptr;
}

}  // namespace txmorph
