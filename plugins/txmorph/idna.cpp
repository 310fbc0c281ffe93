#include <unicode/ucnv.h>
#include <unicode/uidna.h>

#include "foundation/core/memory.h"
#include "plugins/txmorph/utf8_ops.h"

namespace txmorph {
namespace {

class ScopedConverter {
 public:
  explicit ScopedConverter(const char* name) {
    UErrorCode status = U_ZERO_ERROR;
    converter_ = ucnv_open(name, &status);
    if (U_FAILURE(status) && converter_ != nullptr) {
      ucnv_close(converter_);
      converter_ = nullptr;
    }
  }
  ~ScopedConverter() {
    if (converter_ != nullptr) ucnv_close(converter_);
  }
  ScopedConverter(const ScopedConverter&) = delete;
  ScopedConverter& operator=(const ScopedConverter&) = delete;
  UConverter* get() const { return converter_; }

 private:
  UConverter* converter_ = nullptr;
};

class UnitBuffer {
 public:
  explicit UnitBuffer(const ZAQAllocator* allocator) : allocator_(allocator) {}
  ~UnitBuffer() {
    if (units_ != nullptr) ZAQFree(allocator_, units_);
  }
  UnitBuffer(const UnitBuffer&) = delete;
  UnitBuffer& operator=(const UnitBuffer&) = delete;
  UChar* Allocate(int32_t count) {
    units_ = static_cast<UChar*>(ZAQMalloc(allocator_, static_cast<size_t>(count) * sizeof(UChar)));
    return units_;
  }

 private:
  const ZAQAllocator* allocator_;
  UChar* units_ = nullptr;
};

// IDNA2003 ToASCII is what the callers expect (ICU keeps it, deprecated, beside UTS #46).
int32_t ToAscii(const UChar* name, int32_t length, UChar* out, int32_t capacity,
                UErrorCode* status) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return uidna_IDNToASCII(name, length, out, capacity, UIDNA_ALLOW_UNASSIGNED, nullptr, status);
#pragma GCC diagnostic pop
}

}  // namespace

int IdnToAscii(const ZAQAllocator* allocator, const char* name, int length, char* out,
               int out_size) {
  if (name == nullptr || length < -1 || out_size < 0 || (out == nullptr && out_size != 0)) {
    return 0;
  }
  ScopedConverter utf8("UTF8");
  if (utf8.get() == nullptr) return 0;

  UErrorCode status = U_ZERO_ERROR;
  const int32_t units = ucnv_toUChars(utf8.get(), nullptr, 0, name, length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR || units <= 0) return 0;
  UnitBuffer wide(allocator);
  UChar* wide_units = wide.Allocate(units);
  if (wide_units == nullptr) return 0;
  status = U_ZERO_ERROR;
  ucnv_toUChars(utf8.get(), wide_units, units, name, length, &status);
  if (U_FAILURE(status)) return 0;

  status = U_ZERO_ERROR;
  const int32_t ascii_units = ToAscii(wide_units, units, nullptr, 0, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR || ascii_units <= 0) return 0;
  UnitBuffer ascii(allocator);
  UChar* ascii_buffer = ascii.Allocate(ascii_units);
  if (ascii_buffer == nullptr) return 0;
  status = U_ZERO_ERROR;
  ToAscii(wide_units, units, ascii_buffer, ascii_units, &status);
  if (U_FAILURE(status)) return 0;

  status = U_ZERO_ERROR;
  const int32_t written = ucnv_fromUChars(utf8.get(), out, out_size, ascii_buffer, ascii_units,
                                          &status);
  if (U_FAILURE(status) && status != U_BUFFER_OVERFLOW_ERROR) return 0;
  return written;
}

}  // namespace txmorph
