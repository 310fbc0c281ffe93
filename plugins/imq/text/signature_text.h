// Signatures as texts and back, and the comparison of two signature texts, as the interface's
// operations 14, 15 and 19 give them. Texts come from the caller's allocator, NUL-terminated.
#pragma once

#include <cstdint>
#include <string>

#include "zaq/imq.h"

namespace imq {

// 0; -1 for a null argument; -120 when the data cannot be written as text (logged).
int SignatureToText(const ZAQAllocator* allocator, const IMQSignatureItem* item, char** text);
// "[list,x,y]" per record {u32 n; n lexem bytes; i32 x; i32 y}; throws ZAQErrorException for
// a record past the end or a list without a text form.
void ConvertIMQ13TXT(const ZAQAllocator* allocator, const uint8_t* data, uint64_t size, std::string* out);
// 0 with *result set (or left alone for a type without a comparison); -1 for a null argument;
// -120 when the comparison fails inside (logged).
int CompareSignatureTexts(const ZAQAllocator* allocator, const char* a, const char* b, int type, int* result);
// The item cleared, then filled from hexadecimal text (type 10: its digit characters, A-F
// lowered, NUL-terminated beyond the size): 0; 1 null argument; 3 no memory; 37 a type
// without a text form (12 and 13).
uint32_t SignatureFromString(const ZAQAllocator* allocator, const char* text, uint32_t type, IMQSignatureItem* out);

}  // namespace imq
