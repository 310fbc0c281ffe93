// A normaliser whose words the tests fix (the plug-in's also drop short words) and whose
// failure they can ask for: words are runs of ASCII letters and digits (lower-cased) and of
// bytes from 0x80 up; ntxt holds each word followed by one space, as the plug-in's does.
// Every other operation reports failure.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "foundation/core/memory.h"
#include "engine/content/shingles.h"
#include "zaq/txmorph.h"

class WordSplitNormalizer final : public txmorph_interface {
 public:
  WordSplitNormalizer() : txmorph_interface(ZAQDefaultAllocator(), nullptr) {}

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

  void init_request(txmorph_convert_request*) override {}
  void free_request(txmorph_convert_request*) override {}
  void convert(txmorph_convert_request*) override {}
  txmorph_charset_id charset_id(const char*) override { return 0; }
  const char* charset_name(txmorph_charset_id) override { return nullptr; }
  int utf8_encode(char*, char16_t) override { return 0; }
  int utf8_decode(const char*) override { return 0; }
  int utf8_char_length(const char*) override { return 0; }
  int is_upper(const char*) override { return 0; }
  int is_lower(const char*) override { return 0; }
  int is_digit(const char*) override { return 0; }
  int is_punct_or_symbol(const char*) override { return 0; }
  int is_cntrl(const char*) override { return 0; }
  int is_xdigit(const char*) override { return 0; }
  int is_alpha(const char*) override { return 0; }
  int is_alnum(const char*) override { return 0; }
  int is_graph(const char*) override { return 0; }
  int is_print(const char*) override { return 0; }
  int is_space(const char*) override { return 0; }
  int to_lower(char*) override { return 0; }
  int to_upper(char*) override { return 0; }
  int is_cyrillic(const char*) override { return 0; }
  unsigned utf8_count_chars(const char*, size_t) override { return 0; }
  const char* utf8_skip_chars(const char*, size_t, size_t) override { return nullptr; }
  int is_non_latin_letter(const char*) override { return 0; }
  int has_non_latin_letter(const char*, size_t) override { return 0; }
  int idn_to_ascii(const ZAQAllocator*, const char*, int, char*, int) override { return 0; }
  void spoof_check_init(zaq_spoof_check_job_t*) override {}
  void spoof_check_free(zaq_spoof_check_job_t*) override {}
  void spoof_check(zaq_spoof_check_job_t*) override {}

 private:
  static bool IsWordByte(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') ||
           (u >= 'A' && u <= 'Z');
  }
  static char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
};
