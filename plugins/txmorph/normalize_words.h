// Text normalisation to words for shingles: decode, NFKC_Casefold, cut by ICU's word and
// character breaks, keep words of 3 to 24 characters (numbers and CJK words of any length up
// to 24), join consecutive numbers and turn Latin look-alikes inside Cyrillic words Cyrillic.
#pragma once

#include "zaq/allocator.h"
#include "zaq/txmorph_text.h"

namespace txmorph {

constexpr int kWordMinChars = 3;
constexpr int kWordMaxChars = 24;

// The number of words written into out; 0 on any failure or when no word qualifies. A null
// charset means UTF-8. out is only written once the text is decoded and normalised.
int TextNormalize(const ZAQAllocator* allocator, const char* text, int length,
                  const char* charset, normalized_text* out);

}  // namespace txmorph
