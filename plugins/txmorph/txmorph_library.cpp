// The deliverable's entry: the loader exports, InitLibrary and the interface object.
#include "foundation/core/log.h"
#include "foundation/loader/loader.h"
#include "plugins/txmorph/charsets.h"
#include "plugins/txmorph/convert.h"
#include "plugins/txmorph/converter_pool.h"
#include "plugins/txmorph/normalize_words.h"
#include "plugins/txmorph/spoof_check.h"
#include "plugins/txmorph/utf8_ops.h"
#include "zaq/txmorph.h"

namespace txmorph {
namespace {

// Adapter between the virtual interface and the free functions of the txmorph namespace. It holds
// no data members of its own; what it adds is a reference on the shared converter pool for as long
// as the object lives.
class TxMorphInterface final : public txmorph_interface {
 public:
  TxMorphInterface(const ZAQAllocator* allocator, LoaderContext* context)
      : txmorph_interface(allocator, context) {
    // Paired with the Release in the destructor, so each interface object accounts for exactly one
    // reference.
    ConverterPool::Instance().AddReference();
  }
  ~TxMorphInterface() override { ConverterPool::Instance().Release(); }

  void init_request(txmorph_convert_request* request) override { InitRequest(request); }
  void free_request(txmorph_convert_request* request) override { FreeRequest(request); }
  void convert(txmorph_convert_request* request) override {
    // The only forwarder that passes the pool on; the reference held by this object covers the
    // call.
    Convert(ConverterPool::Instance(), request);
  }
  txmorph_charset_id charset_id(const char* name) override { return CharsetId(name); }
  const char* charset_name(txmorph_charset_id id) override { return CharsetName(id); }
  // Takes a single UTF-16 unit, so half of a surrogate pair gives 0.
  int utf8_encode(char* buffer, char16_t unit) override { return Utf8Encode(buffer, unit); }
  // The 16-bit value is widened without a sign, so a malformed character comes back as a positive
  // number, never as a negative one.
  int utf8_decode(const char* c) override { return Utf8Decode(c); }
  int utf8_char_length(const char* c) override { return Utf8CharLength(c); }
  // The class tests return bool, so callers of the interface get exactly 0 or 1.
  int is_upper(const char* c) override { return IsUpper(c); }
  int is_lower(const char* c) override { return IsLower(c); }
  int is_digit(const char* c) override { return IsDigit(c); }
  int is_punct_or_symbol(const char* c) override { return IsPunctOrSymbol(c); }
  int is_cntrl(const char* c) override { return IsCntrl(c); }
  int is_xdigit(const char* c) override { return IsXDigit(c); }
  int is_alpha(const char* c) override { return IsAlpha(c); }
  int is_alnum(const char* c) override { return IsAlnum(c); }
  int is_graph(const char* c) override { return IsGraph(c); }
  int is_print(const char* c) override { return IsPrint(c); }
  int is_space(const char* c) override { return IsSpace(c); }
  // 1 means the bytes were changed in place; a character that is already in lower case gives 0.
  int to_lower(char* c) override { return ToLower(c); }
  int to_upper(char* c) override { return ToUpper(c); }
  int is_cyrillic(const char* c) override { return IsCyrillic(c); }
  unsigned utf8_count_chars(const char* data, size_t length) override {
    return Utf8CountChars(data, length);
  }
  // The pointer may lie beyond data + length when the last sequence is cut, so callers have to
  // compare it with the end before reading.
  const char* utf8_skip_chars(const char* data, size_t length, size_t n) override {
    return Utf8SkipChars(data, length, n);
  }
  int is_non_latin_letter(const char* c) override { return IsNonLatinLetter(c); }
  int has_non_latin_letter(const char* data, size_t length) override {
    return HasNonLatinLetter(data, length);
  }
  // Works with the allocator given in the call, not with the one the interface object was
  // constructed with.
  int idn_to_ascii(const ZAQAllocator* allocator, const char* name, int length, char* out,
                   int out_size) override {
    return IdnToAscii(allocator, name, length, out, out_size);
  }

  int text_normalize(const ZAQAllocator* allocator, const char* text, int length,
                     const char* charset, normalized_text* out) override {
    return TextNormalize(allocator, text, length, charset, out);
  }
  void spoof_check_init(zaq_spoof_check_job_t* job) override { SpoofCheckInit(job); }
  void spoof_check_free(zaq_spoof_check_job_t* job) override { SpoofCheckFree(job); }
  void spoof_check(zaq_spoof_check_job_t* job) override { SpoofCheck(job); }
};

}  // namespace
}  // namespace txmorph

// The same library id is used for the record and the registration in InitLibrary, so the three
// have to be changed together.
ZAQ_DEFINE_LOADER_IDENTITY(kLibraryIdTxMorph)

ZAQ_LOADER_EXPORT bool InitLibrary(LoaderContext* context, const ZAQAllocator* allocator,
                                   const LibraryTableEntry*, uint32_t) {
  // Checked before the context is used for anything; on failure nothing has been applied or
  // registered.
  if (context == nullptr || context->allocator == nullptr) return false;
  ApplyLoaderContextSettings(context, allocator);
  ZAQLogFlood(u"Internal variables inited");
  // The library's record has to exist before the interface is registered under its id; without
  // one, loading fails here.
  if (GetOrAddLibraryRecord(context, kLibraryIdTxMorph) == nullptr) return false;
  // The outcome of the registration is the outcome of the whole initialisation.
  return RegisterInterface<txmorph::TxMorphInterface>(context, kLibraryIdTxMorph,
                                                      kInterfaceIdTxMorph);
}
