// The code-page plug-in's records and interface, shared by the plug-in, the engine, the
// filtration library and their test doubles: charset ids, the conversion request and its codes,
// and txmorph_interface (interface id 805020000).
#pragma once

#include <cstddef>
#include <cstdint>

#include "zaq/allocator.h"
#include "zaq/interface.h"

// The row of the charset table, 1 to 112; 0 means unknown or none.
typedef int32_t txmorph_charset_id;

enum : int32_t {
  TXM_CHARSET_UNKNOWN = 0,
  TXM_CHARSET_US_ASCII = 1,
  TXM_CHARSET_UNICODE_FFFE = 2,
  TXM_CHARSET_WINDOWS_1251 = 4,
  TXM_CHARSET_WINDOWS_1252 = 5,
  TXM_CHARSET_X_MAC_CYRILLIC = 11,
  TXM_CHARSET_IBM866 = 12,
  TXM_CHARSET_KOI8_R = 13,
  TXM_CHARSET_ISO_8859_5 = 16,
  TXM_CHARSET_UTF_8 = 22,
  TXM_CHARSET_UTF_16BE = 101,
  TXM_CHARSET_UTF_16LE = 102,
  TXM_CHARSET_MAX = 112,
  // Rows 0 to 112.
  TXM_CHARSET_TABLE_ROWS = 113,
};

// Option bits of txmorph_convert_request::flags.
enum : uint32_t {
  TXM_NO_TERMINATOR = 0x01,
  TXM_DETECT = 0x02,
  TXM_DETECT_ONLY = 0x04,
  TXM_DETECT_CYRILLIC = 0x08,
  TXM_DETECT_BOM = 0x10,
  TXM_IN_PLACE = 0x20,
  TXM_IN_PLACE_OR_MOVE = 0x40,
  TXM_STOP_ON_BAD_INPUT = 0x80,
};

// Codes of txmorph_convert_request::error.
enum : uint32_t {
  TXM_OK = 0,
  TXM_ERR_ARGUMENT = 1,
  TXM_ERR_NO_MEMORY = 2,
  TXM_ERR_NO_CONVERTER = 3,
  TXM_ERR_NOT_DETECTED = 4,
  TXM_ERR_OUTPUT_FULL = 5,
};

// Bits of txmorph_convert_request::result_flags.
enum : uint32_t {
  TXM_RESULT_FAILED = 0x01,
  TXM_RESULT_OUTPUT_FULL = 0x02,
  TXM_RESULT_DETECTED = 0x04,
  TXM_RESULT_MOVE_FAILED = 0x08,
  TXM_RESULT_BAD_INPUT = 0x10,
};

extern "C" {

// One conversion, owned by the caller. In place (TXM_IN_PLACE, TXM_IN_PLACE_OR_MOVE) the source
// buffer must have room for the terminator at src + src_len unless TXM_NO_TERMINATOR is set.
struct txmorph_convert_request {
  uint32_t flags;
  uint32_t error;
  uint32_t result_flags;
  const char* src;
  uint64_t src_len;  // 0: NUL-terminated
  const ZAQAllocator* allocator;
  char* dst;
  uint64_t dst_size;
  const char* src_charset;
  txmorph_charset_id src_charset_id;
  const char* dst_charset;
  txmorph_charset_id dst_charset_id;
  const char* replacement;
  uint64_t* consumed_out;
  uint64_t* written_out;
  uint64_t* needed_out;
  const char** src_charset_out;
  txmorph_charset_id* src_charset_id_out;
  uint64_t** offset_map_out;
};

}  // extern "C"

static_assert(offsetof(txmorph_convert_request, error) == 4);
static_assert(offsetof(txmorph_convert_request, result_flags) == 8);
static_assert(offsetof(txmorph_convert_request, src) == 16);
static_assert(offsetof(txmorph_convert_request, src_len) == 24);
static_assert(offsetof(txmorph_convert_request, allocator) == 32);
static_assert(offsetof(txmorph_convert_request, dst) == 40);
static_assert(offsetof(txmorph_convert_request, dst_size) == 48);
static_assert(offsetof(txmorph_convert_request, src_charset) == 56);
static_assert(offsetof(txmorph_convert_request, src_charset_id) == 64);
static_assert(offsetof(txmorph_convert_request, dst_charset) == 72);
static_assert(offsetof(txmorph_convert_request, dst_charset_id) == 80);
static_assert(offsetof(txmorph_convert_request, replacement) == 88);
static_assert(offsetof(txmorph_convert_request, consumed_out) == 96);
static_assert(offsetof(txmorph_convert_request, written_out) == 104);
static_assert(offsetof(txmorph_convert_request, needed_out) == 112);
static_assert(offsetof(txmorph_convert_request, src_charset_out) == 120);
static_assert(offsetof(txmorph_convert_request, src_charset_id_out) == 128);
static_assert(offsetof(txmorph_convert_request, offset_map_out) == 136);
static_assert(sizeof(txmorph_convert_request) == 144);

// Records of the text normalisation and the spoof check, declared with those operations.
struct normalized_text;
struct zaq_spoof_check_job_t;

// The plug-in's interface object; callers index its operations by slot, so the order below
// is fixed: 0 destructor, 1 GetAllocator, 2 SetLogLevel (from the bases), then 3 to 33.
// A "character" is the lead byte of one UTF-8 sequence.
class txmorph_interface : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;
  ~txmorph_interface() override = default;

  virtual void init_request(txmorph_convert_request* request) = 0;                   // 3
  virtual void free_request(txmorph_convert_request* request) = 0;                   // 4
  virtual void convert(txmorph_convert_request* request) = 0;                        // 5
  virtual txmorph_charset_id charset_id(const char* name) = 0;                       // 6
  virtual const char* charset_name(txmorph_charset_id id) = 0;                       // 7
  virtual int utf8_encode(char* buffer, char16_t unit) = 0;                          // 8
  virtual int utf8_decode(const char* character) = 0;                                // 9
  virtual int utf8_char_length(const char* character) = 0;                           // 10
  virtual int is_upper(const char* character) = 0;                                   // 11
  virtual int is_lower(const char* character) = 0;                                   // 12
  virtual int is_digit(const char* character) = 0;                                   // 13
  virtual int is_punct_or_symbol(const char* character) = 0;                         // 14
  virtual int is_cntrl(const char* character) = 0;                                   // 15
  virtual int is_xdigit(const char* character) = 0;                                  // 16
  virtual int is_alpha(const char* character) = 0;                                   // 17
  virtual int is_alnum(const char* character) = 0;                                   // 18
  virtual int is_graph(const char* character) = 0;                                   // 19
  virtual int is_print(const char* character) = 0;                                   // 20
  virtual int is_space(const char* character) = 0;                                   // 21
  virtual int to_lower(char* character) = 0;                                         // 22
  virtual int to_upper(char* character) = 0;                                         // 23
  virtual int is_cyrillic(const char* character) = 0;                                // 24
  virtual unsigned utf8_count_chars(const char* data, size_t length) = 0;            // 25
  virtual const char* utf8_skip_chars(const char* data, size_t length, size_t n) = 0;  // 26
  virtual int is_non_latin_letter(const char* character) = 0;                        // 27
  virtual int has_non_latin_letter(const char* data, size_t length) = 0;             // 28
  virtual int idn_to_ascii(const ZAQAllocator* allocator, const char* name, int length,
                           char* out, int out_size) = 0;                             // 29
  virtual int text_normalize(const ZAQAllocator* allocator, const char* text, int length,
                             const char* charset, normalized_text* out) = 0;         // 30
  virtual void spoof_check_init(zaq_spoof_check_job_t* job) = 0;                     // 31
  virtual void spoof_check_free(zaq_spoof_check_job_t* job) = 0;                     // 32
  virtual void spoof_check(zaq_spoof_check_job_t* job) = 0;                          // 33
};
