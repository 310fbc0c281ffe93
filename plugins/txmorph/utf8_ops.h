// Single-character services over UTF-8 for callers that walk text byte by byte. A character
// argument points at the lead byte of one sequence; decoded values are 16 bits wide.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zaq/allocator.h"

namespace txmorph {

constexpr uint16_t kMalformed = 0xFFFF;

// Sequence length announced by a lead byte (1 for ASCII, stray continuation bytes, FE, FF).
int Utf8SequenceLength(unsigned char lead);

int Utf8Encode(char* buffer, uint16_t unit);
// The code point in the BMP, the low 16 bits beyond it, kMalformed for a bad sequence.
uint16_t Utf8Decode(const char* character);
int Utf8CharLength(const char* character);

bool IsUpper(const char* character);
bool IsLower(const char* character);
bool IsDigit(const char* character);
bool IsPunctOrSymbol(const char* character);
bool IsCntrl(const char* character);
bool IsXDigit(const char* character);
bool IsAlpha(const char* character);
bool IsAlnum(const char* character);
bool IsGraph(const char* character);
bool IsPrint(const char* character);
bool IsSpace(const char* character);
bool IsCyrillic(const char* character);
bool IsNonLatinLetter(const char* character);

// Case mapping in place; true when the bytes changed. A mapping that would change the
// sequence's length is never made.
bool ToLower(char* character);
bool ToUpper(char* character);

unsigned Utf8CountChars(const char* data, size_t length);
const char* Utf8SkipChars(const char* data, size_t length, size_t n);
bool HasNonLatinLetter(const char* data, size_t length);

// The ASCII (IDNA2003 ToASCII) form of a UTF-8 domain name into out; its length, which
// exceeds out_size when only a prefix fit; 0 on failure. length -1: NUL-terminated.
int IdnToAscii(const ZAQAllocator* allocator, const char* name, int length, char* out,
               int out_size);

}  // namespace txmorph
