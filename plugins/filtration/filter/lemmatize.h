// The lemmatised text of a string: each kept word's id rendered back as text, for callers that
// need the linguistic view of a text without a classification.
#pragma once

#include <cstdint>

#include "zaq/allocator.h"
#include "zaq/loader.h"

// 0 on success, 1 on failure. *out_text is allocated through the allocator and set to "" at
// least whenever that allocation succeeds.
int cf_lemmatize_text(const ZAQAllocator* allocator, LoaderContext* context, const char* text,
                      char** out_text, uint64_t* out_length, bool alternative_forms,
                      bool fold_ids, bool utf8_mode, int lcid, uint8_t option);
