// Records of txmorph_interface operations 30 to 33, shared by the plug-in and its callers:
// the normalised text with its word chunks, and the spoof check job.
#pragma once

#include <cstddef>
#include <cstdint>

struct USpoofChecker;  // ICU's spoof checker handle; callers need not include ICU

extern "C" {

// One word of a normalized_text: where it is in ntxt and in utxt.
struct chunk_ref {
  int s_pos;         // offset of the word in ntxt
  int e_pos;         // offset just after it (its space)
  int opos;          // byte offset of its first character in utxt
  int olen;          // bytes to the next chunk's opos; the last chunk keeps its recorded length
  chunk_ref* next;   // written as 0; callers chain chunks through it
};

// What text_normalize fills. All three buffers come from the allocator given to the call and
// belong to the caller, also after a failure.
struct normalized_text {
  char* ntxt;  // the words, each followed by a space, then a NUL
  int size_alloc;
  int len;     // bytes in ntxt, the last space included
  char* utxt;  // the normalised text in UTF-8, NUL-terminated
  int ulen;
  chunk_ref* chunks_pool;
  int chunks_alloc;
  int chunks_used;
};

// A spoof check owned by the caller; the checker is opened by the first run.
struct zaq_spoof_check_job_t {
  int checks;             // USpoofChecks bits; spoof_check_init sets 0xFFFF
  int restriction_level;  // URestrictionLevel; spoof_check_init sets 0x30000000
  const char* text;       // UTF-8
  int text_len;           // -1: NUL-terminated
  USpoofChecker* checker;
  int status;             // ICU code of the last run; 0 or below is success
  int result;             // the checks that failed in the last run
};

}  // extern "C"

static_assert(offsetof(chunk_ref, e_pos) == 4);
static_assert(offsetof(chunk_ref, opos) == 8);
static_assert(offsetof(chunk_ref, olen) == 12);
static_assert(offsetof(chunk_ref, next) == 16);
static_assert(sizeof(chunk_ref) == 24);

static_assert(offsetof(normalized_text, size_alloc) == 8);
static_assert(offsetof(normalized_text, len) == 12);
static_assert(offsetof(normalized_text, utxt) == 16);
static_assert(offsetof(normalized_text, ulen) == 24);
static_assert(offsetof(normalized_text, chunks_pool) == 32);
static_assert(offsetof(normalized_text, chunks_alloc) == 40);
static_assert(offsetof(normalized_text, chunks_used) == 44);
static_assert(sizeof(normalized_text) == 48);

static_assert(offsetof(zaq_spoof_check_job_t, restriction_level) == 4);
static_assert(offsetof(zaq_spoof_check_job_t, text) == 8);
static_assert(offsetof(zaq_spoof_check_job_t, text_len) == 16);
static_assert(offsetof(zaq_spoof_check_job_t, checker) == 24);
static_assert(offsetof(zaq_spoof_check_job_t, status) == 32);
static_assert(offsetof(zaq_spoof_check_job_t, result) == 36);
static_assert(sizeof(zaq_spoof_check_job_t) == 40);
