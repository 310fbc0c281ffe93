#include "plugins/filtration/linguistic/script_fold.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "foundation/core/memory.h"
#include "plugins/filtration/extract/single_byte.h"
#include "plugins/filtration/linguistic/charset.h"
#include "plugins/filtration/linguistic/utf8_convert.h"

namespace filtration {
namespace {

#include "plugins/filtration/linguistic/script_fold_tables.inc"

size_t Utf8Length(const uint8_t* p, size_t length) {
  const uint8_t lead = p[0];
  size_t n = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3
                         : (lead & 0xF8) == 0xF0     ? 4
                                                     : 0;
  if (n == 0 || n > length) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return n;
}

// One character of a word: where it is, how long, and its windows-1251 byte for the tables.
struct Char {
  size_t at;
  size_t length;
  uint8_t byte;
};

// The characters of a word, in single-byte or UTF-8 form, with the script classes of their
// bytes OR-ed and whether all are ASCII digits; false when the UTF-8 is malformed or the word
// has more characters than fit.
bool Split(const char* word, size_t length, txmorph_interface* txmorph, const uint8_t* classes,
           Char* chars, size_t capacity, size_t* count, uint8_t* classes_met,
           bool* digits_only) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(word);
  size_t n = 0;
  uint8_t met = 0;
  bool digits = true;
  for (size_t pos = 0; pos < length;) {
    if (n == capacity) return false;
    // ASCII is no Cyrillic and windows-1252 keeps it where it is.
    if (txmorph == nullptr || bytes[pos] < 0x80) {
      const uint8_t b = bytes[pos];
      chars[n++] = Char{pos, 1, b};
      met |= classes[b];
      digits = digits && b >= '0' && b <= '9';
      ++pos;
      continue;
    }
    const size_t len = Utf8Length(bytes + pos, length - pos);
    if (len == 0) return false;
    char one[5] = {};
    std::memcpy(one, word + pos, len);
    // Cyrillic characters into windows-1251, the others into windows-1252.
    const int32_t code_page =
        txmorph->is_cyrillic(one) ? TXM_CHARSET_WINDOWS_1251 : TXM_CHARSET_WINDOWS_1252;
    const uint8_t b = utf8_char_to_byte(one, code_page);
    chars[n++] = Char{pos, len, b};
    met |= classes[b];
    digits = false;
    pos += len;
  }
  *count = n;
  *classes_met = met;
  *digits_only = digits;
  return true;
}

}  // namespace

ScriptFold::ScriptFold(const ZAQAllocator* allocator)
    : allocator_(ZAQResolveAllocator(allocator)) {}

ScriptFold::~ScriptFold() { Unload(); }

void ScriptFold::Unload() {
  if (block_ != nullptr) ZAQFree(allocator_, block_);
  block_ = nullptr;
  classes_ = to_latin_ = to_cyrillic_ = nullptr;
  std::fill(std::begin(inert_), std::end(inert_), false);
}

void ScriptFold::UseBuiltIn() {
  Unload();
  classes_ = kScriptClass;
  to_latin_ = kScriptToLatin;
  to_cyrillic_ = kScriptToCyrillic;
  NoteChanges();
}

void ScriptFold::NoteChanges() {
  for (int b = 0; b < 256; ++b) {
    changes_[b] = static_cast<uint8_t>((to_latin_[b] != b ? kChangedToLatin : 0) |
                                       (to_cyrillic_[b] != b ? kChangedToCyrillic : 0));
    inert_[b] = b < 0x80 && !(changes_[b] & kChangedToLatin) && !(classes_[b] & kClassCyrillic);
  }
}

int ScriptFold::Open(fstorage* storage, uint32_t base, bool copy) {
  Unload();
  const uint8_t* tables[3];
  for (uint32_t i = 0; i < 3; ++i) {
    fstorage_section* s = storage != nullptr ? fstorage_get_section(storage, base + 1 + i)
                                             : nullptr;
    tables[i] = s != nullptr ? fstorage_section_data(s) : nullptr;
    if (tables[i] == nullptr || fstorage_section_size(s) < 256) return kLpNoSection;
  }
  if (copy) {
    block_ = static_cast<uint8_t*>(ZAQMalloc(allocator_, 768));
    if (block_ == nullptr) return kLpNoMemory;
    for (int i = 0; i < 3; ++i) std::memcpy(block_ + 256 * i, tables[i], 256);
    tables[0] = block_;
    tables[1] = block_ + 256;
    tables[2] = block_ + 512;
  }
  classes_ = tables[0];
  to_latin_ = tables[1];
  to_cyrillic_ = tables[2];
  NoteChanges();
  return 0;
}

int ScriptFold::Save(fstorage* storage, uint32_t base) const {
  if (!IsLoaded() || storage == nullptr) return kLpNoSection;
  uint8_t copies[3][256];
  std::memcpy(copies[0], classes_, 256);
  std::memcpy(copies[1], to_latin_, 256);
  std::memcpy(copies[2], to_cyrillic_, 256);
  for (uint32_t i = 0; i < 3; ++i) {
    fstorage_section* s = fstorage_get_section(storage, base + 1 + i);
    if (s == nullptr) s = fstorage_section_create(storage, base + 1 + i);
    if (s == nullptr || fstorage_section_set_data(s, copies[i], 256) != FSTORAGE_OK) {
      return kLpNoSection;
    }
  }
  return 0;
}

int ScriptFold::Fold(const char* word, size_t length, bool default_latin,
                     txmorph_interface* txmorph, char* out, size_t out_size,
                     size_t* out_length) const {
  if (!IsLoaded() || word == nullptr || out == nullptr || out_size == 0) return kLpBadArgument;
  const size_t limit = kBufferSize - kBufferReserve;
  if (length == 0 || length > limit) return kLeftAlone;
  const auto* bytes = reinterpret_cast<const uint8_t*>(word);
  // One pass tells whether every byte is its own character, and if so their classes.
  uint8_t high = 0;
  uint8_t classes = 0;
  uint8_t changed = 0;
  bool digits_only = true;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t b = bytes[i];
    high |= b;
    classes |= classes_[b];
    changed |= changes_[b];
    digits_only &= static_cast<uint8_t>(b - '0') <= 9;
  }
  if (txmorph == nullptr || high < 0x80) {
    return FoldBytes(bytes, length, classes, digits_only, changed, default_latin, txmorph, out,
                     out_size, out_length);
  }
  // Short words, nearly all of them, need no block of their own.
  Char local[64];
  Char* chars = local;
  if (length > std::size(local)) {
    chars = static_cast<Char*>(ZAQMalloc(allocator_, length * sizeof(Char)));
    if (chars == nullptr) return kLpNoMemory;
  }
  const int result = FoldChars(word, length, default_latin, txmorph, chars, out, out_size,
                               out_length);
  if (chars != local) ZAQFree(allocator_, chars);
  return result;
}

const uint8_t* ScriptFold::TableOf(uint8_t classes, bool default_latin) const {
  if (classes == kClassLatin) return to_latin_;
  if (classes == kClassCyrillic) return to_cyrillic_;
  return default_latin ? to_latin_ : nullptr;
}

int ScriptFold::FoldBytes(const uint8_t* word, size_t length, uint8_t classes, bool digits_only,
                          uint8_t changed, bool default_latin, txmorph_interface* txmorph,
                          char* out, size_t out_size, size_t* out_length) const {
  const size_t limit = kBufferSize - kBufferReserve;
  if (digits_only) return kLeftAlone;
  const uint8_t* table = TableOf(classes, default_latin);
  if (table == nullptr) return kLeftAlone;
  if (!(changed & (table == to_latin_ ? kChangedToLatin : kChangedToCyrillic))) return kLeftAlone;

  const size_t room = (out_size - 1 < limit ? out_size - 1 : limit);
  size_t written = 0;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t folded = table[word[i]];
    if (txmorph == nullptr || folded == word[i]) {
      if (written == room) break;
      out[written++] = static_cast<char>(folded);
    } else {
      const char byte = static_cast<char>(folded);
      const size_t n = ConvertToUtf8(txmorph, &byte, 1, TXM_CHARSET_WINDOWS_1251, out + written,
                                     room - written);
      if (n == 0) break;
      written += n;
    }
  }
  out[written] = '\0';
  *out_length = written;
  return kFolded;
}

int ScriptFold::FoldChars(const char* word, size_t length, bool default_latin,
                          txmorph_interface* txmorph, void* scratch, char* out,
                          size_t out_size, size_t* out_length) const {
  const size_t limit = kBufferSize - kBufferReserve;
  Char* chars = static_cast<Char*>(scratch);
  size_t count = 0;
  uint8_t classes = 0;
  bool digits_only = true;
  if (!Split(word, length, txmorph, classes_, chars, length, &count, &classes, &digits_only)) {
    return kLeftAlone;
  }
  if (digits_only) return kLeftAlone;
  const uint8_t* table = TableOf(classes, default_latin);
  if (table == nullptr) return kLeftAlone;
  bool changes = false;
  for (size_t i = 0; i < count && !changes; ++i) changes = table[chars[i].byte] != chars[i].byte;
  if (!changes) return kLeftAlone;

  const size_t room = (out_size - 1 < limit ? out_size - 1 : limit);
  size_t written = 0;
  for (size_t i = 0; i < count; ++i) {
    const Char& c = chars[i];
    const uint8_t folded = table[c.byte];
    if (txmorph == nullptr) {
      if (written == room) break;
      out[written++] = static_cast<char>(folded);
    } else if (folded == c.byte) {
      if (room - written < c.length) break;
      std::memcpy(out + written, word + c.at, c.length);
      written += c.length;
    } else {
      const char byte = static_cast<char>(folded);
      const size_t n = ConvertToUtf8(txmorph, &byte, 1, TXM_CHARSET_WINDOWS_1251, out + written,
                                     room - written);
      if (n == 0) break;
      written += n;
    }
  }
  out[written] = '\0';
  *out_length = written;
  return kFolded;
}

}  // namespace filtration
