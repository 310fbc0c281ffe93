#include "plugins/filtration/linguistic/stop_words.h"

#include <cstring>
#include <string>

#include "foundation/core/memory.h"
#include "plugins/filtration/library/language.h"
#include "plugins/filtration/linguistic/utf8_convert.h"
#include "plugins/filtration/linguistic/word_lists.h"

namespace filtration {

StopWords::StopWords(const ZAQAllocator* allocator, const CCharSet* charset)
    : allocator_(ZAQResolveAllocator(allocator)), charset_(charset) {}

StopWords::~StopWords() { StringTree::Destroy(tree_); }

bool StopWords::EnsureTree() {
  if (tree_ == nullptr) tree_ = StringTree::Create(allocator_);
  return tree_ != nullptr;
}

int StopWords::Add(const char* word) {
  if (word == nullptr) return kLpBadArgument;
  if (!EnsureTree()) return kLpNoMemory;
  return tree_->Insert(word, StringTree::kForward) == 0 ? 0 : kLpNoMemory;
}

int StopWords::Build() {
  if (charset_ == nullptr || !charset_->IsSetUp()) return kLpBadArgument;
  if (!EnsureTree()) return kLpNoMemory;
  tree_->Clear();
  // The built-in words are held in windows-1251 for Russian and ISO-8859-1 for the others.
  txmorph_interface* txmorph = charset_->txmorph();
  txmorph_charset_id from = TXM_CHARSET_WINDOWS_1251;
  if (charset_->utf8()) {
    if (txmorph == nullptr) return kLpInternal;
    if (charset_->lcid() != kLcidRussian) from = txmorph->charset_id("iso-8859-1");
  }
  const WordList list = BuiltInStopWords(charset_->lcid());
  char converted[256];
  for (size_t i = 0; i < list.count; ++i) {
    const char* word = list.words[i];
    if (charset_->utf8()) {
      const size_t n = ConvertToUtf8(txmorph, word, 0, from, converted, sizeof converted - 1);
      if (n == 0) return kLpInternal;
      converted[n] = '\0';
      word = converted;
    }
    if (const int r = Add(word); r != 0) return r;
  }
  return 0;
}

int StopWords::Load(fstorage* storage, uint32_t section) {
  fstorage_section* s = storage != nullptr ? fstorage_get_section(storage, section) : nullptr;
  const uint8_t* data = s != nullptr ? fstorage_section_data(s) : nullptr;
  const uint64_t size = s != nullptr ? fstorage_section_size(s) : 0;
  if (data == nullptr || size == 0) return kLpNoSection;
  // The list must end inside the section: an empty word closes it.
  const auto* text = reinterpret_cast<const char*>(data);
  uint64_t pos = 0;
  for (;;) {
    const void* nul = std::memchr(text + pos, 0, static_cast<size_t>(size - pos));
    if (nul == nullptr) return kLpNoSection;
    const uint64_t end = static_cast<uint64_t>(static_cast<const char*>(nul) - text);
    if (end == pos) break;
    pos = end + 1;
    if (pos >= size) return kLpNoSection;
  }
  if (!EnsureTree()) return kLpNoMemory;
  tree_->Clear();
  for (pos = 0; text[pos] != '\0'; pos += std::strlen(text + pos) + 1) {
    if (const int r = Add(text + pos); r != 0) return r;
  }
  return 0;
}

int StopWords::Save(fstorage* storage, uint32_t section) const {
  if (storage == nullptr) return kLpNoSection;
  std::string bytes;
  try {
    for (uint32_t n = 1; n < Count() + 1; ++n) {
      const char* word = Word(n);
      if (word == nullptr) continue;
      bytes.append(word);
      bytes.push_back('\0');
    }
    bytes.push_back('\0');
  } catch (...) {
    return kLpNoMemory;
  }
  fstorage_section* s = fstorage_get_section(storage, section);
  if (s == nullptr) s = fstorage_section_create(storage, section);
  if (s == nullptr || fstorage_section_set_data(s, bytes.data(), bytes.size()) != FSTORAGE_OK) {
    return kLpNoSection;
  }
  return 0;
}

bool StopWords::IsOfLanguage(const char* token, size_t length) const {
  if (token == nullptr || length == 0 || charset_ == nullptr || !charset_->IsSetUp()) {
    return false;
  }
  for (size_t pos = 0; pos < length;) {
    const size_t n = charset_->CharLength(token + pos, length - pos);
    if (n == 0) return false;
    const char* c = token + pos;
    if (!charset_->IsWordChar(c, n)) return false;
    if (!charset_->IsSoftHyphen(c, n) && !charset_->IsLanguageLetter(c, n)) return false;
    pos += n;
  }
  return true;
}

int StopWords::Lookup(const char* token, size_t length) const {
  if (!IsOfLanguage(token, length)) return kNotOfLanguage;
  if (tree_ == nullptr) return kNotStopWord;
  return tree_->Find(token, length, StringTree::kForward, true) != 0 ? kStopWord : kNotStopWord;
}

uint32_t StopWords::Count() const {
  if (tree_ == nullptr || tree_->EntryCount() == 0) return 0;
  return tree_->EntryCount() - 1;
}

const char* StopWords::Word(uint32_t number) const {
  return tree_ != nullptr ? tree_->String(number) : nullptr;
}

}  // namespace filtration
