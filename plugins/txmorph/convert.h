// The conversion service behind operations 3 to 5: a request converts a text from its source
// charset to UTF-16 and on to its destination charset, in chunks through a fixed pivot.
#pragma once

#include "plugins/txmorph/converter_pool.h"
#include "zaq/txmorph.h"

namespace txmorph {

void InitRequest(txmorph_convert_request* request);
// Frees the offset map handed out through offset_map_out and clears the pointer.
void FreeRequest(txmorph_convert_request* request);
// Runs the request with clones of the pool's converters; the outcome is in the request.
void Convert(const ConverterPool& pool, txmorph_convert_request* request);
// Convert without the copy of ASCII texts: every text through the converters (tests compare
// the two).
void ConvertThroughIcu(const ConverterPool& pool, txmorph_convert_request* request);

// Source charset detection: the id found, or 0. Uses the methods that flags allow.
txmorph_charset_id DetectSourceCharset(const char* text, uint64_t length, uint32_t flags);

}  // namespace txmorph
