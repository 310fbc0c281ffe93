// A normaliser whose words the tests fix (the plug-in's also drop short words) and whose
// failure they can ask for: words are runs of ASCII letters and digits (lower-cased) and of
// bytes from 0x80 up; ntxt holds each word followed by one space, as the plug-in's does.
// Every other operation reports failure.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "tests/doubles/txmorph_stub.h"
#include "foundation/core/memory.h"
#include "engine/content/shingles.h"
#include "zaq/txmorph.h"

class WordSplitNormalizer final : public doubles::TxMorphStub {
 public:
  WordSplitNormalizer() = default;

  int text_normalize(const ZAQAllocator* allocator, const char* text, int length, const char*,
                     normalized_text* out) override {
    ++normalize_calls;
    if (fail_normalize) {
      // A failure may leave buffers behind; the caller frees them.
      out->ntxt = static_cast<char*>(ZAQMalloc(allocator, 8));
      return 0;
    }
    if (length < 0) length = static_cast<int>(strlen(text));
    std::string ntxt;
    std::vector<chunk_ref> chunks;
    for (int i = 0; i < length;) {
      if (!IsWordByte(text[i])) {
        ++i;
        continue;
      }
      const int start = i;
      while (i < length && IsWordByte(text[i])) ++i;
      chunk_ref c{};
      c.s_pos = static_cast<int>(ntxt.size());
      for (int j = start; j < i; ++j) ntxt += Lower(text[j]);
      c.e_pos = static_cast<int>(ntxt.size());
      c.opos = start;
      c.olen = i - start;
      ntxt += ' ';
      chunks.push_back(c);
    }
    out->ntxt = static_cast<char*>(ZAQMalloc(allocator, ntxt.size() + 1));
    memcpy(out->ntxt, ntxt.c_str(), ntxt.size() + 1);
    out->len = static_cast<int>(ntxt.size());
    out->size_alloc = out->len + 1;
    out->utxt = static_cast<char*>(ZAQMalloc(allocator, ntxt.size() + 1));
    memcpy(out->utxt, ntxt.c_str(), ntxt.size() + 1);
    out->ulen = out->len;
    if (!chunks.empty()) {
      out->chunks_pool =
          static_cast<chunk_ref*>(ZAQMalloc(allocator, sizeof(chunk_ref) * chunks.size()));
      memcpy(out->chunks_pool, chunks.data(), sizeof(chunk_ref) * chunks.size());
    }
    out->chunks_alloc = out->chunks_used = static_cast<int>(chunks.size());
    return 1;
  }

  bool fail_normalize = false;
  int normalize_calls = 0;


 private:
  static bool IsWordByte(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') ||
           (u >= 'A' && u <= 'Z');
  }
  static char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
};
