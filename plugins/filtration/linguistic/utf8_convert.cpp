/*
 * Converts a text through a local 512-byte buffer and copies it to the caller only when the whole
 * result fits, so a failure leaves out untouched.
 */
#include "plugins/filtration/linguistic/utf8_convert.h"

#include <cstdint>
#include <cstring>

namespace filtration {

size_t ConvertToUtf8(txmorph_interface* txmorph, const char* text, size_t length,
                     txmorph_charset_id from, char* out, size_t room) {
  if (txmorph == nullptr || text == nullptr || out == nullptr || room == 0) return 0;
  char buffer[512];
  txmorph_convert_request request;
  txmorph->init_request(&request);
  request.src = text;
  request.src_len = length;
  request.src_charset_id = from;
  request.dst_charset_id = TXM_CHARSET_UTF_8;
  request.dst = buffer;
  request.dst_size = sizeof buffer;
  uint64_t written = 0;
  request.written_out = &written;
  txmorph->convert(&request);
  // A result must stay below the buffer size, so 511 bytes is the most accepted. The outcome is
  // taken before the request is freed, and the request is freed on success and failure alike.
  const bool ok = request.error == TXM_OK && written > 0 && written < sizeof buffer;
  txmorph->free_request(&request);
  if (!ok || written > room) return 0;
  std::memcpy(out, buffer, static_cast<size_t>(written));
  return static_cast<size_t>(written);
}

}  // namespace filtration
