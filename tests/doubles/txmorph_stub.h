// A code-page plug-in interface whose every operation does nothing and answers 0 or null;
// tests derive from it and override the operations they exercise.
#pragma once

#include "foundation/core/memory.h"
#include "zaq/txmorph.h"
#include "zaq/txmorph_text.h"

namespace doubles {

class TxMorphStub : public txmorph_interface {
 public:
  explicit TxMorphStub(const ZAQAllocator* allocator = ZAQDefaultAllocator())
      : txmorph_interface(allocator, nullptr) {}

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
  int text_normalize(const ZAQAllocator*, const char*, int, const char*,
                     normalized_text*) override {
    return 0;
  }
  void spoof_check_init(zaq_spoof_check_job_t*) override {}
  void spoof_check_free(zaq_spoof_check_job_t*) override {}
  void spoof_check(zaq_spoof_check_job_t*) override {}
};

}  // namespace doubles
