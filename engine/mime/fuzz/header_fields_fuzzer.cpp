// Structured header values from hostile bytes: the tokenizer in both special sets, the value
// reader and the three field parsers, over a span that is not NUL-terminated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/mime/header_tokenizer.h"
#include "engine/mime/structured_fields.h"

namespace {

void Tokenize(const char* text, int length, int specials) {
  HeaderTokenizer t(specials);
  t.reset(text, length);
  int count = 0;
  int last_end = 0;
  while (t.next() != TOKEN_END) {
    if (t.start() < last_end || t.start() + t.token_length() > length || t.token_length() <= 0) abort();
    last_end = t.start() + t.token_length();
    if (++count > length) abort();  // every token consumes at least one byte
    (void)t.needs_space();
    (void)t.current_char();
    (void)t.followed_by_space();
  }
  char buffer[64];
  t.reset(text, length);
  const int n = t.get_text(buffer, sizeof buffer);
  if (n < 0 || n >= static_cast<int>(sizeof buffer) || buffer[n] != 0) abort();

  t.reset(text, length);
  HeaderValueReader reader(&t);
  for (int i = 0; i < 8 && t.kind() != TOKEN_END; ++i) {
    reader.read_value();
    if (reader.copy_value(buffer, sizeof buffer) >= static_cast<int>(sizeof buffer)) abort();
  }
}

void ReadParams(ParametrizedField& f) {
  const char* value = nullptr;
  int length = 0;
  const unsigned char* decoded = nullptr;
  DecWordsIterator it;
  for (int i = 0; f.get_param_at(&value, i) != nullptr; ++i) {
    it.SetData(nullptr);  // a raw value leaves the iterator as it was
    const char* name = f.get_param_decoded_at(&length, &decoded, &it, i);
    if (name == nullptr || (decoded == nullptr && length != 0)) abort();
    int word_length = 0;
    const char* charset = nullptr;
    for (int off = it.First(&word_length, &charset); off >= 0; off = it.Next(&word_length, &charset)) {
      if (off + word_length > length || charset == nullptr) abort();
    }
    (void)f.get_param(name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  // A copy of exactly size bytes, so any read past the span is caught.
  std::vector<char> copy(data, data + size);
  const char* text = copy.data();
  const int length = static_cast<int>(size);
  Tokenize(text, length, MIME_CHAR_TSPECIAL);
  Tokenize(text, length, MIME_CHAR_RFC822_SPECIAL);

  MimeContentType ct(nullptr);
  ct.parse(text, length);
  ReadParams(ct);
  (void)ct.get_charset();
  (void)ct.get_boundary();
  char value[600];
  ct.get_value_text(value, sizeof value);
  if (std::strlen(ct.type_text) > 255 || std::strlen(ct.subtype_text) > 255) abort();

  MimeContentDisposition cd(nullptr);
  cd.parse(text, length);
  ReadParams(cd);
  MimeCte cte(nullptr);
  cte.parse(text, length);
  if (cte.code < 0 || cte.code > MIME_CTE_UUENCODE) abort();
  return 0;
}
