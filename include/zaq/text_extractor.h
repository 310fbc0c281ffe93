// What the engine and the filtration library share of a text extractor: the leading fields
// the engine reads after a run, the position marks and the text sink's signature.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// One position mark, packed. Bit 15 of code marks a span's end; bit 15 of flags the last
// record of the list.
#pragma pack(push, 1)
struct cf_extractor_mark {
  uint16_t code;
  uint16_t flags;
  uint64_t position;
};
#pragma pack(pop)

// The first fields of the filtration library's extractor; the rest is its own.
struct cf_text_extractor_head {
  uint64_t user_value;             // the caller's (the engine: its output string)
  cf_extractor_mark* marks;        // null while there are none
  uint64_t mark_count;             // records in marks; a reader never walks past them
};

struct cf_text_extractor;

// Receives each piece of extracted text (NUL-terminated after length bytes); the extractor
// begins with cf_text_extractor_head. 0 goes on, a negative status stops.
typedef int16_t (*cf_text_sink)(cf_text_extractor* extractor, const char* text, uint64_t length);

}  // extern "C"

static_assert(sizeof(cf_extractor_mark) == 12);
static_assert(offsetof(cf_extractor_mark, flags) == 2);
static_assert(offsetof(cf_extractor_mark, position) == 4);
static_assert(offsetof(cf_text_extractor_head, marks) == 8);
static_assert(offsetof(cf_text_extractor_head, mark_count) == 16);

inline const cf_text_extractor_head* CfExtractorHead(const cf_text_extractor* extractor) {
  return reinterpret_cast<const cf_text_extractor_head*>(extractor);
}
