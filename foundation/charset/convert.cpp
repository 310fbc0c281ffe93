#include "foundation/charset/convert.h"

#include <cstring>

#include "foundation/charset/cp_tables.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/loader/loader.h"

ZAQ_SOURCE_VERSION("lib/VOzazi/pcommon/convert.cpp", 2);

bool IsTableCharset(int32_t id) {
  switch (id) {
    case TXM_CHARSET_WINDOWS_1251:
    case TXM_CHARSET_WINDOWS_1252:
    case TXM_CHARSET_X_MAC_CYRILLIC:
    case TXM_CHARSET_IBM866:
    case TXM_CHARSET_KOI8_R:
    case TXM_CHARSET_ISO_8859_5:
    case TXM_CHARSET_UTF_8:
      return true;
    default:
      return false;
  }
}

namespace {

bool IsTableTarget(int32_t id) { return id != TXM_CHARSET_UTF_8 && IsTableCharset(id); }

txmorph_interface* FindPlugin(LoaderContext* context) {
  return FindInterfaceAs<txmorph_interface>(context, kInterfaceIdTxMorph);
}

uint32_t ErrorOfPlugin(uint32_t plugin_error) {
  switch (plugin_error) {
    case TXM_ERR_NO_MEMORY: return ZAQ_ERROR_NO_MEMORY;
    case TXM_ERR_NO_CONVERTER: return ZAQ_ERROR_INVALID_DATA;
    case TXM_ERR_NOT_DETECTED: return ZAQ_OK;
    default: return ZAQ_ERROR_INTERNAL;
  }
}

}  // namespace

int32_t CPname2i(LoaderContext* context, const char* name) {
  if (context == nullptr || name == nullptr || *name == '\0') return 0;
  txmorph_interface* plugin = FindPlugin(context);
  if (plugin == nullptr) return 0;
  int32_t id = plugin->charset_id(name);
  if (id == 0) ZAQLogWarning(u"CPname2i: unknown codepage name: %hs", name);
  return id;
}

bool ConvertCharset(LoaderContext* context, const TEStringA& source, int32_t from,
                    TEStringA& destination, int32_t to, bool allow_substitutions,
                    uint32_t* error) {
  txmorph_interface* plugin = FindPlugin(context);
  if (plugin == nullptr) {
    ZAQ_ERROR_INDICATION_LINE(404);
    return false;
  }
  uint32_t ignored = 0;
  if (error == nullptr) error = &ignored;
  *error = ZAQ_OK;
  if (from == to) {
    if (&source == &destination) return true;
    *error = destination.Set(source.c_str(), source.size());
    return *error == ZAQ_OK;
  }

  txmorph_convert_request request;
  plugin->init_request(&request);
  ConvertRequestGuard guard(plugin, &request);
  uint64_t produced = 0;
  const ZAQAllocator* allocator = ZAQResolveAllocator(destination.allocator());
  request.flags = (allow_substitutions ? 0u : TXM_STOP_ON_BAD_INPUT) |
                  (from == TXM_CHARSET_UNKNOWN ? TXM_DETECT : 0u);
  request.src = source.c_str();
  request.src_len = static_cast<uint64_t>(source.size());
  request.allocator = allocator;
  request.src_charset_id = from;
  request.dst_charset_id = to;
  request.written_out = &produced;
  plugin->convert(&request);

  if (!allow_substitutions && request.result_flags == TXM_RESULT_BAD_INPUT) {
    if (request.dst != nullptr) ZAQFree(allocator, request.dst);
    *error = ZAQ_OK;
    return false;
  }
  if (request.error != TXM_OK) {
    *error = ErrorOfPlugin(request.error);
    if (request.dst != nullptr) ZAQFree(allocator, request.dst);
    return false;
  }
  if (request.dst == nullptr) {
    // Nothing produced and no buffer made: the result is empty.
    if (produced != 0) {
      *error = ZAQ_ERROR_INTERNAL;
      return false;
    }
    destination.Clear();
    return true;
  }
  destination.Attach(allocator, request.dst, static_cast<int64_t>(produced),
                     static_cast<int64_t>(request.dst_size));
  return true;
}

bool ConvertCharset(LoaderContext* context, const TEStringA& source, int32_t from,
                    TEStringA& destination, uint32_t* status) {
  if (status != nullptr) *status = ZAQ_OK;
  return ConvertCharset(context, source, from, destination, TXM_CHARSET_UTF_8, true, status);
}

bool ConvertCharsetLenient(LoaderContext* context, const TEStringA& source, int32_t from,
                           TEStringA& destination, int32_t to) {
  if (context == nullptr) {
    ZAQ_ERROR_INDICATION_LINE(398);
    return false;
  }
  uint32_t error = ZAQ_ERROR_INVALID_ARGUMENT;
  return ConvertCharset(context, source, from, destination, to, true, &error);
}

bool ConvertCharsetInPlace(LoaderContext* context, TEStringA& text, int32_t from, int32_t to) {
  if (from == to) return true;
  if (from == TXM_CHARSET_UNKNOWN || to == TXM_CHARSET_UNKNOWN) {
    ZAQ_ERROR_INDICATION_LINE(343);
    return false;
  }
  if (IsTableCharset(from) && IsTableTarget(to)) {
    // A borrowed text belongs to someone else: take a copy before writing over it.
    if (text.IsBorrowed() && !text.Reserve(text.size())) {
      ZAQ_ERROR_INDICATION_LINE(371);
      return false;
    }
    int64_t length = ConvertByTable(text.data(), text.size(), from, to);
    if (length == 0) return false;
    if (text.Resize(length) != ZAQ_OK) {
      ZAQ_ERROR_INDICATION_LINE(371);
      return false;
    }
    return true;
  }
  if (!ConvertCharsetLenient(context, text, from, text, to)) {
    ZAQ_ERROR_INDICATION_LINE(382);
    return false;
  }
  return true;
}

int64_t ConvertByTable(char* text, int64_t length, int32_t from, int32_t to) {
  if (to == TXM_CHARSET_UTF_8) return 0;
  if (from == TXM_CHARSET_UTF_8) return Utf8ToSingleByteInPlace(text, length, to);
  if (text == nullptr) return 0;
  if (length < 0) length = static_cast<int64_t>(std::strlen(text));
  const uint8_t* table = CharsetByteTable(from, to);
  auto* bytes = reinterpret_cast<uint8_t*>(text);
  for (int64_t i = 0; i < length; ++i) bytes[i] = table[bytes[i]];
  return length;
}

int64_t Utf8ToSingleByteInPlace(char* text, int64_t length, int32_t target) {
  if (text == nullptr || length == 0 || *text == '\0') return 0;
  const auto n = static_cast<uint64_t>(length < 0 ? static_cast<int64_t>(std::strlen(text))
                                                  : length);
  auto* t = reinterpret_cast<uint8_t*>(text);
  auto continuation = [&](uint64_t i) { return i < n && (t[i] & 0xC0) == 0x80; };
  uint64_t in = 0, out = 0;
  // Bounded by the bytes given, so a sequence cut by the end is never read past it.
  while (in < n && t[in] != 0) {
    const uint8_t lead = t[in];
    uint32_t cp;
    if (lead < 0x80) {
      cp = lead;
      in += 1;
    } else if ((lead & 0xE0) == 0xC0) {
      if (!continuation(in + 1)) break;
      cp = static_cast<uint32_t>(lead & 0x1F) << 6 | (t[in + 1] & 0x3F);
      in += 2;
    } else if ((lead & 0xF0) == 0xE0) {
      if (!continuation(in + 1) || !continuation(in + 2)) break;
      cp = static_cast<uint32_t>(lead & 0x0F) << 12 | static_cast<uint32_t>(t[in + 1] & 0x3F) << 6 |
           (t[in + 2] & 0x3F);
      in += 3;
    } else {
      break;
    }
    t[out++] = CharsetReverseByte(target, cp);
  }
  t[out] = 0;
  return static_cast<int64_t>(out);
}

bool ValidNonAsciiUtf8(const char* text, size_t length, bool cut_ok) {
  if (text == nullptr) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(text);
  bool non_ascii = false;
  size_t i = 0;
  while (i < length && b[i] != 0) {
    const unsigned char lead = b[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
    size_t n = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      n = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      n = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      n = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= length) return cut_ok;
      const unsigned char c = b[i + k];
      if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return false;
    }
    non_ascii = true;
    i += n + 1;
  }
  return non_ascii;
}

int32_t UnlabelledCharset(const char* text, size_t length, int32_t fallback) {
  return ValidNonAsciiUtf8(text, length, false) ? TXM_CHARSET_UTF_8 : fallback;
}

char* LowerCaseCp1251(char* text) {
  if (text == nullptr) return nullptr;
  for (auto* p = reinterpret_cast<uint8_t*>(text); *p != 0; ++p) {
    if ((*p >= 'A' && *p <= 'Z') || (*p >= 0xC0 && *p <= 0xDF)) {
      *p = static_cast<uint8_t>(*p + 0x20);
    } else if (*p == 0xA8) {
      *p = 0xB8;
    }
  }
  return text;
}

namespace obx {

namespace {

bool IsHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

result_t Utf16ToUtf8Length(const void* first, const void* last, size_t* length) {
  const auto* begin = static_cast<const unsigned char*>(first);
  const auto* end = static_cast<const unsigned char*>(last);
  size_t total = 0;
  if (begin != nullptr && end > begin) {
    const size_t count = static_cast<size_t>(end - begin) / 2;
    auto unit = [&](size_t i) {
      char16_t u;
      std::memcpy(&u, begin + 2 * i, sizeof u);
      return u;
    };
    for (size_t i = 0; i < count; ++i) {
      char16_t u = unit(i);
      if (IsHigh(u)) {
        if (i + 1 == count) return errors::kInvalidArgument;
        if (IsLow(unit(i + 1))) {
          total += 4;
          ++i;
          continue;
        }
      }
      total += u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
    }
  }
  if (length != nullptr) *length = total;
  return errors::kOk;
}

size_t Utf16ToUtf8(const char16_t* units, size_t count, char* output) {
  size_t out = 0;
  auto put = [&](uint32_t b) { output[out++] = static_cast<char>(b); };
  for (size_t i = 0; i < count; ++i) {
    uint32_t cp = units[i];
    if (IsHigh(units[i]) && i + 1 < count && IsLow(units[i + 1])) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
      ++i;
      put(0xF0 | cp >> 18);
      put(0x80 | ((cp >> 12) & 0x3F));
      put(0x80 | ((cp >> 6) & 0x3F));
      put(0x80 | (cp & 0x3F));
    } else if (cp < 0x80) {
      put(cp);
    } else if (cp < 0x800) {
      put(0xC0 | cp >> 6);
      put(0x80 | (cp & 0x3F));
    } else {
      put(0xE0 | cp >> 12);
      put(0x80 | ((cp >> 6) & 0x3F));
      put(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace obx
