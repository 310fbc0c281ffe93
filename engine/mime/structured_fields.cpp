/*
 * Turns the text of a structured MIME header into a keyword code, a cut copy of the keyword and a
 * list of parameters. The content type and disposition parsers empty the old list, read the
 * leading value with a tokenizer and then run three steps whose order matters: collect the pairs
 * as written, fold RFC 2231 pieces into one parameter each, and decode encoded words in what is
 * left. Raw values live in params_ and decoded text in decoded_; an entry number above zero,
 * stored with a parameter, links the two. The transfer encoding parser reads its one keyword and
 * no parameters.
 */
#include "engine/mime/structured_fields.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "engine/mime/header_tokenizer.h"
#include "engine/mime/issue_list.h"
#include "foundation/core/memory.h"

namespace {

constexpr int kTypeCopySize = 328;  // type and subtype as read, before the 255 cut
constexpr int kNameSize = 256;
// Content-Type parameter values hold a boundary as long as a header line can carry.
constexpr int kContentTypeValueSize = 1000;
constexpr int kDispositionValueSize = 256;

// The target must hold kTextSize bytes: at most 255 are copied and the NUL is added here, so a
// 300-byte type is stored as its first 255 bytes.
void CopyCut(char* to, const char* from) {
  const size_t n = ::strnlen(from, ParametrizedField::kTextSize - 1);
  std::memcpy(to, from, n);
  to[n] = 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" escapes decoded; a "%" without two hexadecimal digits stays as written.
void AppendPercentDecoded(const char* text, size_t n, EngineString& out) {
  for (size_t i = 0; i < n; ++i) {
    int hi = 0, lo = 0;
    // Both digits must lie inside the text, so a trailing "%4" is copied as it stands. "%C3" gives
    // 12 * 16 + 3 = 195; skipping two more characters here and one in the loop header consumes the
    // whole escape.
    if (text[i] == '%' && i + 2 < n && (hi = HexValue(text[i + 1])) >= 0 &&
        (lo = HexValue(text[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
}

// One parameter as read, with its RFC 2231 name form: "name" (section -2), "name*" (the whole
// value, extended, section -1) or "name*N" / "name*N*" (a continuation).
struct RawParam {
  EngineString name;
  EngineString value;
  size_t base_length = 0;  // of the name without its "*..." suffix
  long section = -2;
  bool extended = false;

  explicit RawParam(const ZAQAllocator* a) : name(StdAllocator<char>(a)), value(StdAllocator<char>(a)) {}
  bool rfc2231() const { return section != -2; }
  // Compares without regard to ASCII case, so "Title*0" and "title*1" belong to the same
  // parameter.
  bool SameBase(const RawParam& o) const {
    if (base_length != o.base_length) return false;
    for (size_t i = 0; i < base_length; ++i) {
      if (MimeAsciiLower(static_cast<unsigned char>(name[i])) !=
          MimeAsciiLower(static_cast<unsigned char>(o.name[i])))
        return false;
    }
    return true;
  }
};

// Splits a name at its first "*". For "title*1*" the star is at 5 and the rest is "1*": one digit
// and a closing star give section 1, extended, base length 5. Each early return leaves the
// defaults in place, so a name such as "title*x" counts as plain, star included.
void ClassifyName(RawParam& p) {
  p.base_length = p.name.size();
  const size_t star = p.name.find('*');
  // A star in first position would leave an empty base name, so such a name stays plain.
  if (star == EngineString::npos || star == 0) return;
  const char* rest = p.name.c_str() + star + 1;
  const size_t rest_length = p.name.size() - star - 1;
  if (rest_length == 0) {
    p.section = -1;
    p.extended = true;
  } else {
    size_t digits = 0;
    long section = 0;
    // Nine digits at most keep the number within a 32-bit long. A tenth digit is left over, fails
    // the check below and makes the whole name plain.
    while (digits < rest_length && rest[digits] >= '0' && rest[digits] <= '9' && digits < 9) {
      section = section * 10 + (rest[digits] - '0');
      ++digits;
    }
    const bool starred = digits + 1 == rest_length && rest[digits] == '*';
    if (digits == 0 || (digits != rest_length && !starred)) return;
    p.section = section;
    p.extended = starred;
  }
  p.base_length = star;
}

}  // namespace

ParametrizedField::ParametrizedField(const ZAQAllocator* allocator)
    : params_(allocator), decoded_(allocator), allocator_(ZAQResolveAllocator(allocator)) {}

ParametrizedField::~ParametrizedField() = default;

void ParametrizedField::parse(const char*, int) {}

// Of the three fields only the content type overrides this; for the other two the caller's buffer
// is left untouched.
void ParametrizedField::get_value_text(char*, int) {}

// The entry numbers kept in params_ refer to decoded_, so the two have to be emptied together.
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
  // Entries count from 1; below that the value has no decoded form and the raw text is returned.
  // The iterator is not touched on this path.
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
    // An entry can have no words, as an RFC 2231 value without a charset does; the iterator then
    // gets null data.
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
  // An index without a parameter leaves length, value and iterator as they were, whereas
  // get_param_decoded sets the length to 0 for a name it does not find.
  if (name == nullptr) return nullptr;
  const unsigned char* v = Decoded(length, raw, entry, it);
  if (value != nullptr) *value = v;
  return name;
}

// Expects the tokenizer to stand on the token before the first parameter, since it begins by
// stepping past it. The pairs go into params_ in written order, with names cut to 255 characters
// and stars still part of them; MergeExtendedParameters interprets those later.
void ParametrizedField::ReadParameters(HeaderTokenizer* t, int value_limit) {
  HeaderValueReader reader(t);
  char name[kNameSize];
  char value[kContentTypeValueSize];
  // The size includes the NUL: a limit of 255 gives 256, and a limit above 999 is held to the
  // buffer's 1000.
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
    // The position is saved now because the following next() replaces the current token, and the
    // name is copied only after the value was read.
    const int name_start = t->start();
    const int name_length = t->token_length();
    kind = t->next();
    if (!t->is_special('=')) {
      // In "a;b=1" the token dropped here is the ";", so b is read as the next name. In "a b;c=1"
      // it is the word b, and the branch above then steps over the ";".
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

// Rebuilds params_ from copies. Names are classified, pieces with the same base name are grouped
// under the first of them, and the list is refilled in written order, each group standing where
// its first piece stood. It must run before DecodeParameterWords, because it clears decoded_ and
// with it any entries made earlier.
void ParametrizedField::MergeExtendedParameters() {
  const int pairs = params_.pair_count();
  bool any = false;
  for (int i = 0; i < pairs && !any; ++i) {
    const char* name = params_.at(i, nullptr, nullptr);
    any = name != nullptr && std::strchr(name, '*') != nullptr;
  }
  // Without a star in any name there is nothing to merge, and the list is kept without allocating.
  if (!any) return;
  try {
    // The names and values are copied because params_ is cleared before they are written back.
    std::vector<RawParam, StdAllocator<RawParam>> raw{StdAllocator<RawParam>(allocator_)};
    raw.reserve(static_cast<size_t>(pairs));
    for (int i = 0; i < pairs; ++i) {
      const char* value = nullptr;
      const char* name = params_.at(i, &value, nullptr);
      RawParam& p = raw.emplace_back(allocator_);
      p.name.assign(name);
      p.value.assign(value != nullptr ? value : "");
      ClassifyName(p);
    }
    const size_t n = raw.size();
    // Where each parameter goes: written as read, merged into its group's first piece, or
    // dropped (a plain parameter whose name has an RFC 2231 form; a duplicate piece).
    std::vector<int, StdAllocator<int>> group_of(n, -1, StdAllocator<int>(allocator_));
    for (size_t i = 0; i < n; ++i) {
      // The first ungrouped piece becomes the leader and maps to itself. For "t*0", "size", "t*1*"
      // the result is 0, -1, 0.
      if (!raw[i].rfc2231() || group_of[i] >= 0) continue;
      for (size_t k = i; k < n; ++k) {
        if (raw[k].rfc2231() && group_of[k] < 0 && raw[k].SameBase(raw[i]))
          group_of[k] = static_cast<int>(i);
      }
    }
    // All copies and groups exist by now, so running out of memory while building them leaves the
    // list as it was read.
    params_.clear();
    decoded_.clear();
    for (size_t i = 0; i < n; ++i) {
      const RawParam& p = raw[i];
      if (!p.rfc2231()) {
        // The whole list is searched, so the plain form loses wherever it stands: "filename=a;
        // filename*=utf-8''b" keeps only b.
        bool overridden = false;
        for (size_t k = 0; k < n && !overridden; ++k)
          overridden = raw[k].rfc2231() && raw[k].SameBase(p);
        if (!overridden)
          params_.add_pair(p.name.data(), static_cast<int>(p.name.size()), p.value.data(),
                           static_cast<int>(p.value.size()));
        continue;
      }
      // A later piece was already used when its leader was handled.
      if (group_of[i] != static_cast<int>(i)) continue;
      // The pieces of this name: a whole "name*" value wins; else the sections in numeric
      // order, the first of each number.
      std::vector<size_t, StdAllocator<size_t>> pieces{StdAllocator<size_t>(allocator_)};
      // Starting at i is enough, as no member of a group comes before its leader.
      for (size_t k = i; k < n; ++k) {
        if (group_of[k] == static_cast<int>(i) && raw[k].section == -1) {
          pieces.assign(1, k);
          break;
        }
        if (group_of[k] == static_cast<int>(i)) pieces.push_back(k);
      }
      // Sorting by number puts section 10 after section 2, whatever the written order. The sort
      // must be stable, since the loop below keeps the first of equal numbers and that has to be
      // the one written first.
      std::stable_sort(pieces.begin(), pieces.end(),
                       [&](size_t a, size_t b) { return raw[a].section < raw[b].section; });
      EngineString value{StdAllocator<char>(allocator_)};
      EngineString charset{StdAllocator<char>(allocator_)};
      // Lower than any section value, -2 included, so the first piece is never mistaken for a
      // duplicate.
      long last_section = -3;
      for (size_t k = 0; k < pieces.size(); ++k) {
        const RawParam& piece = raw[pieces[k]];
        if (piece.section == last_section) continue;
        last_section = piece.section;
        const char* text = piece.value.data();
        size_t length = piece.value.size();
        // Only the first piece can carry the charset prefix. In "utf-8'en'%C3%A9" the quotes are
        // at 5 and 8: the charset is "utf-8", the language is dropped, and the 6 characters left
        // of 15 decode to two bytes.
        if (piece.extended && k == 0) {
          // charset'language'value; without both quotes the whole text is the value.
          const char* first = static_cast<const char*>(std::memchr(text, '\'', length));
          const char* second =
              first != nullptr
                  ? static_cast<const char*>(std::memchr(first + 1, '\'', length - (first + 1 - text)))
                  : nullptr;
          if (second != nullptr) {
            charset.assign(text, static_cast<size_t>(first - text));
            length -= static_cast<size_t>(second + 1 - text);
            text = second + 1;
          }
        }
        // Decided for each piece on its own: "%20" becomes a space in "name*1*" but stays three
        // characters in "name*1".
        if (piece.extended) {
          AppendPercentDecoded(text, length, value);
        } else {
          value.append(text, length);
        }
      }
      // Keeps the casts to int below in range; a longer value drops the parameter.
      if (value.size() > static_cast<size_t>(INT_MAX / 2)) continue;
      const int index = params_.add_pair(p.name.data(), static_cast<int>(p.base_length),
                                         value.data(), static_cast<int>(value.size()));
      if (index < 0) continue;
      // The value's charset travels as that of one decoded word covering it, as for an encoded
      // word; an entry without a word keeps the value from being read for encoded words.
      const int entry = decoded_.add_piece(reinterpret_cast<const unsigned char*>(value.data()),
                                           static_cast<int>(value.size()),
                                           charset.empty() ? nullptr : charset.c_str(), true);
      // Without an entry the parameter still has its merged value, served as raw text.
      if (entry > 0) params_.set_decoded(index, entry);
    }
  } catch (const std::bad_alloc&) {
    // The parameters read so far stay as they are.
  }
}

// Handles the values that MergeExtendedParameters gave no entry. When decoding yields no entry,
// the parameter keeps its raw value and readers get that instead.
void ParametrizedField::DecodeParameterWords() {
  // Local to this call, so whatever is recorded in it ends here. It is declared before the
  // workspace that points to it and thus outlives it.
  MimeIssueList scratch(allocator_);
  DecodeWorkspace workspace;
  workspace.issues = &scratch;
  const int pairs = params_.pair_count();
  for (int i = 0; i < pairs; ++i) {
    const char* value = nullptr;
    int entry = 0;
    params_.at(i, &value, &entry);
    if (entry > 0) continue;  // an RFC 2231 value
    if (value == nullptr || std::strstr(value, "=?") == nullptr) continue;
    entry = decode_encoded_words(&workspace, &decoded_, value);
    if (entry > 0) params_.set_decoded(i, entry);
  }
}

// ---------------------------------------------------------------------------------------

MimeContentType::MimeContentType(const ZAQAllocator* allocator) : ParametrizedField(allocator) {}
MimeContentType::~MimeContentType() = default;

// The type is looked up from the longer copy and cut to 255 characters only for type_text.
// Parameters are read even when the type is unknown or absent.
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
  // When the field does not begin with an atom, the lookup gets this empty text.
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
  MergeExtendedParameters();
  DecodeParameterWords();
}

void MimeContentType::get_value_text(char* buffer, int capacity) {
  if (buffer == nullptr || capacity <= 0) return;
  const int type_length = static_cast<int>(std::strlen(type_text));
  const int subtype_length = static_cast<int>(std::strlen(subtype_text));
  buffer[0] = 0;
  if (type_length > 0 && subtype_length > 0) {
    // Two extra bytes for the "/" and the NUL: "text/plain" needs 4 + 5 + 2 = 11. A smaller buffer
    // gets the empty text, not the type alone.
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
  // An unknown disposition leaves the text empty, yet its parameters are still read below, so a
  // file name stays available.
  if (code != MIME_CODE_UNKNOWN) {
    CopyCut(text, copy);
  } else {
    text[0] = 0;
  }
  ReadParameters(&t, kDispositionValueSize - 1);
  MergeExtendedParameters();
  DecodeParameterWords();
}

// ---------------------------------------------------------------------------------------

MimeCte::MimeCte(const ZAQAllocator* allocator) : ParametrizedField(allocator) {}
MimeCte::~MimeCte() = default;

// Never fills params_, so parameter lookups on this field find nothing.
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
