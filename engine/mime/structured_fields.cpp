#include "engine/mime/structured_fields.h"

#include <cstring>

#include "engine/mime/header_tokenizer.h"
#include "engine/mime/issue_list.h"
#include "foundation/core/memory.h"

namespace {

constexpr int kTypeCopySize = 328;  // type and subtype as read, before the 255 cut
constexpr int kNameSize = 256;
constexpr int kContentTypeValueSize = 328;
constexpr int kDispositionValueSize = 256;

void CopyCut(char* to, const char* from) {
  const size_t n = ::strnlen(from, ParametrizedField::kTextSize - 1);
  std::memcpy(to, from, n);
  to[n] = 0;
}

}  // namespace

ParametrizedField::ParametrizedField(const ZAQAllocator* allocator)
    : params_(allocator), decoded_(allocator), allocator_(ZAQResolveAllocator(allocator)) {}

ParametrizedField::~ParametrizedField() = default;

void ParametrizedField::parse(const char*, int) {}

void ParametrizedField::get_value_text(char*, int) {}

void ParametrizedField::ClearParams() {
  params_.clear();
  decoded_.clear();
}

const char* ParametrizedField::get_param(const char* name) {
  return params_.find(name, nullptr, 0);
}

const char* ParametrizedField::get_param_at(const char** value, int index) {
  return params_.at(index, value, nullptr);
}

const unsigned char* ParametrizedField::Decoded(int* length, const char* raw, int entry,
                                                DecWordsIterator* it) {
  if (entry < 1) {
    if (length != nullptr) *length = static_cast<int>(std::strlen(raw));
    return reinterpret_cast<const unsigned char*>(raw);
  }
  const unsigned char* e = decoded_.entry(entry);
  if (e == nullptr) {
    if (length != nullptr) *length = 0;
    return nullptr;
  }
  if (length != nullptr) *length = DecodedWordsStore::EntryTextLength(e);
  if (it != nullptr) {
    it->SetData(DecodedWordsStore::EntryWordCount(e) > 0 ? DecodedWordsStore::EntryWords(e)
                                                          : nullptr);
  }
  return DecodedWordsStore::EntryText(e);
}

const unsigned char* ParametrizedField::get_param_decoded(int* length, const char* name,
                                                          DecWordsIterator* it) {
  int entry = 0;
  const char* raw = params_.find(name, &entry, 0);
  if (raw == nullptr) {
    if (length != nullptr) *length = 0;
    return nullptr;
  }
  return Decoded(length, raw, entry, it);
}

const char* ParametrizedField::get_param_decoded_at(int* length, const unsigned char** value,
                                                    DecWordsIterator* it, int index) {
  const char* raw = nullptr;
  int entry = 0;
  const char* name = params_.at(index, &raw, &entry);
  if (name == nullptr) return nullptr;
  const unsigned char* v = Decoded(length, raw, entry, it);
  if (value != nullptr) *value = v;
  return name;
}

void ParametrizedField::ReadParameters(HeaderTokenizer* t, int value_limit) {
  HeaderValueReader reader(t);
  char name[kNameSize];
  char value[kContentTypeValueSize];
  const int value_size = value_limit + 1 <= kContentTypeValueSize ? value_limit + 1
                                                                  : kContentTypeValueSize;
  int kind = t->next();
  while (kind != TOKEN_END && kind != TOKEN_NONE) {
    if (kind != TOKEN_ATOM) {
      // Skip to the ";" that starts the next parameter; a ";" token is already there.
      while (kind != TOKEN_END && kind != TOKEN_NONE && !t->is_special(';')) kind = t->next();
      kind = t->next();
      continue;
    }
    const int name_start = t->start();
    const int name_length = t->token_length();
    kind = t->next();
    if (!t->is_special('=')) {
      kind = t->next();  // the word after a name without "=" goes with it
      continue;
    }
    reader.set_name(name_start, name_length);
    reader.read_value();
    const int n = name_length < kNameSize - 1 ? name_length : kNameSize - 1;
    if (n > 0) {
      std::memcpy(name, t->text() + name_start, static_cast<size_t>(n));
      name[n] = 0;
      const int v = reader.copy_value(value, value_size);
      params_.add_pair(name, n, value, v);
    }
    kind = t->next();
  }
}

void ParametrizedField::DecodeParameterWords() {
  MimeIssueList scratch(allocator_);
  DecodeWorkspace workspace;
  workspace.issues = &scratch;
  const int pairs = params_.pair_count();
  for (int i = 0; i < pairs; ++i) {
    const char* value = nullptr;
    params_.at(i, &value, nullptr);
    if (value == nullptr || std::strstr(value, "=?") == nullptr) continue;
    const int entry = decode_encoded_words(&workspace, &decoded_, value);
    if (entry > 0) params_.set_decoded(i, entry);
  }
}

// ---------------------------------------------------------------------------------------

MimeContentType::MimeContentType(const ZAQAllocator* allocator) : ParametrizedField(allocator) {}
MimeContentType::~MimeContentType() = default;

void MimeContentType::parse(const char* text, int length) {
  ClearParams();
  if (text == nullptr) {
    type_code = subtype_code = 0;
    type_text[0] = subtype_text[0] = 0;
    return;
  }
  HeaderTokenizer t(MIME_CHAR_TSPECIAL);
  t.reset(text, length);
  char type[kTypeCopySize];
  type[0] = 0;
  if (t.next() == TOKEN_ATOM) {
    const int n = t.token_length() < kTypeCopySize - 1 ? t.token_length() : kTypeCopySize - 1;
    std::memcpy(type, t.text() + t.start(), static_cast<size_t>(n));
    type[n] = 0;
    t.next();
  }
  type_code = lookup_mime_type(type);
  CopyCut(type_text, type);

  if (t.is_special('/')) {
    HeaderValueReader reader(&t);
    char subtype[kTypeCopySize];
    if (reader.read_value() && reader.copy_value(subtype, kTypeCopySize) > 0) {
      subtype[std::strcspn(subtype, " \t\r\n")] = 0;  // a raw value keeps its inner blanks
      subtype_code = lookup_mime_subtype(subtype);
      CopyCut(subtype_text, subtype);
    }
  }
  // The tokenizer stands at the ";" before the parameters or at the end.
  ReadParameters(&t, kContentTypeValueSize - 1);
  DecodeParameterWords();
}

void MimeContentType::get_value_text(char* buffer, int capacity) {
  if (buffer == nullptr || capacity <= 0) return;
  const int type_length = static_cast<int>(std::strlen(type_text));
  const int subtype_length = static_cast<int>(std::strlen(subtype_text));
  buffer[0] = 0;
  if (type_length > 0 && subtype_length > 0) {
    if (capacity >= type_length + subtype_length + 2) {
      std::memcpy(buffer, type_text, static_cast<size_t>(type_length));
      buffer[type_length] = '/';
      std::memcpy(buffer + type_length + 1, subtype_text, static_cast<size_t>(subtype_length) + 1);
    }
  } else if (type_length > 0 && capacity >= type_length + 1) {
    std::memcpy(buffer, type_text, static_cast<size_t>(type_length) + 1);
  }
}

const char* MimeContentType::get_charset() { return get_param("charset"); }
const char* MimeContentType::get_boundary() { return get_param("boundary"); }

// ---------------------------------------------------------------------------------------

MimeContentDisposition::MimeContentDisposition(const ZAQAllocator* allocator)
    : ParametrizedField(allocator) {}
MimeContentDisposition::~MimeContentDisposition() = default;

void MimeContentDisposition::parse(const char* value, int length) {
  ClearParams();
  if (value == nullptr) {
    code = 0;
    text[0] = 0;
    return;
  }
  HeaderTokenizer t(MIME_CHAR_TSPECIAL);
  t.reset(value, length);
  HeaderValueReader reader(&t);
  if (!reader.read_value()) return;
  char copy[kDispositionValueSize];
  reader.copy_value(copy, kDispositionValueSize);
  code = lookup_disposition(copy);
  if (code != MIME_CODE_UNKNOWN) {
    CopyCut(text, copy);
  } else {
    text[0] = 0;
  }
  ReadParameters(&t, kDispositionValueSize - 1);
  DecodeParameterWords();
}

// ---------------------------------------------------------------------------------------

MimeCte::MimeCte(const ZAQAllocator* allocator) : ParametrizedField(allocator) {}
MimeCte::~MimeCte() = default;

void MimeCte::parse(const char* value, int length) {
  if (value == nullptr) {
    code = 0;
    text[0] = 0;
    return;
  }
  HeaderTokenizer t(MIME_CHAR_RFC822_SPECIAL);
  t.reset(value, length);
  char copy[kTextSize];
  if (t.get_text(copy, kTextSize) == 0) return;
  code = lookup_cte(copy);
  if (code != MIME_CODE_UNKNOWN) {
    CopyCut(text, copy);
  } else {
    text[0] = 0;
  }
}
