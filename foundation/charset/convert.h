// The charset conversion front: conversions among the single-byte Cyrillic code pages and
// from UTF-8 into them run in place over byte tables; every other conversion goes through the
// code-page plug-in (txmorph, interface 805020000) found in the loader context. Charset
// numbers are the plug-in's (txmorph_charset_id); 0 means "not given" (as a source: detect).
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/strings/testring.h"
#include "zaq/loader.h"
#include "zaq/obx/interfaces.h"
#include "zaq/txmorph.h"

// The plug-in's number of a charset name; 0 for a null context, no plug-in, a null or empty
// name, or a name the plug-in does not know (logged at warning level).
int32_t CPname2i(LoaderContext* context, const char* name);

// Converts source into destination (its contents replaced only on success). Without
// substitutions a character the target lacks fails the conversion with error 0. Other
// failures: 3 no memory, 2 no converter, 0 detection failed, 16 otherwise. Without the
// plug-in, false with *error untouched. source and destination may be the same string.
bool ConvertCharset(LoaderContext* context, const TEStringA& source, int32_t from,
                    TEStringA& destination, int32_t to, bool allow_substitutions,
                    uint32_t* error);

// The filtration library's form: source to UTF-8 with substitutions, detecting the source
// when from is 0; status as above (0 on success).
bool ConvertCharset(LoaderContext* context, const TEStringA& source, int32_t from,
                    TEStringA& destination, uint32_t* status);

// ConvertCharset with substitutions; a null context is reported and gives false.
bool ConvertCharsetLenient(LoaderContext* context, const TEStringA& source, int32_t from,
                           TEStringA& destination, int32_t to);

// Converts text in place: by table among 4, 5, 11, 12, 13, 16 (and from 22 to them), else
// through the plug-in. Equal numbers succeed at once; a zero number or an empty result fails.
bool ConvertCharsetInPlace(LoaderContext* context, TEStringA& text, int32_t from, int32_t to);

// The table conversion of length bytes (negative: up to the NUL): the new length; 0 for a
// destination of UTF-8. A UTF-8 source goes through Utf8ToSingleByteInPlace.
// The charsets the tables above convert from (each keeps printable ASCII as it is).
bool IsTableCharset(int32_t id);
int64_t ConvertByTable(char* text, int64_t length, int32_t from, int32_t to);

// Decodes UTF-8 (one- to three-byte forms) within length bytes (negative: up to the NUL) and
// writes each character back as the target's byte; stops at a NUL, at any other lead byte and
// at a missing continuation byte. Writes a NUL after the result, so text[length] must be
// writable when length is given; returns the new length (0 for a null or empty text).
int64_t Utf8ToSingleByteInPlace(char* text, int64_t length, int32_t target);

// True when text[0, length) holds non-ASCII characters and is valid UTF-8 (RFC 3629) up to its
// first NUL; with cut_ok a sequence cut by the end counts as whole.
bool ValidNonAsciiUtf8(const char* text, size_t length, bool cut_ok);

// The charset of header or parameter bytes that no encoded word labels: UTF-8 when they are
// valid UTF-8 with non-ASCII characters in them (RFC 6532), else fallback.
int32_t UnlabelledCharset(const char* text, size_t length, int32_t fallback);

// Lower-cases a NUL-terminated windows-1251 text in place (A-Z, C0-DF, A8); returns it.
char* LowerCaseCp1251(char* text);

// Releases a conversion request through the plug-in when the scope ends.
class ConvertRequestGuard {
 public:
  ConvertRequestGuard(txmorph_interface* plugin, txmorph_convert_request* request)
      : plugin_(plugin), request_(request) {}
  ConvertRequestGuard(const ConvertRequestGuard&) = delete;
  ConvertRequestGuard& operator=(const ConvertRequestGuard&) = delete;
  ~ConvertRequestGuard() {
    if (plugin_ != nullptr && request_ != nullptr) plugin_->free_request(request_);
  }

 private:
  txmorph_interface* plugin_;
  txmorph_convert_request* request_;
};

namespace obx {

// UTF-8 bytes of the UTF-16 units in the bytes [first, last) (an odd last byte is ignored):
// a surrogate pair is 4 bytes, any other unit 1, 2 or 3 (a lone surrogate as its own value).
// kInvalidArgument when a high surrogate is the last unit.
result_t Utf16ToUtf8Length(const void* first, const void* last, size_t* length);
// Writes the bytes that Utf16ToUtf8Length counts; returns how many.
size_t Utf16ToUtf8(const char16_t* units, size_t count, char* output);

}  // namespace obx
