// The dictionary module: the stemmer of a language slot (kind 2) and the common word list
// (kind 1). A word is lower-cased and folded, loses its longest known ending unless it is a
// listed exception, and its stem is found in (or appended to) a word set; the id keeps the
// stem, the ending and the letter case, so that every form shares the stem part and the form
// met can be rebuilt.
#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "foundation/codec/byte_order.h"
#include "foundation/core/memory.h"
#include "foundation/wordset/pat_tree.h"
#include "foundation/wordset/pat_tree_guard.h"
#include "plugins/filtration/library/language.h"
#include "plugins/filtration/linguistic/char_ops.h"
#include "plugins/filtration/linguistic/lp_module.h"
#include "plugins/filtration/linguistic/section_io.h"
#include "plugins/filtration/linguistic/pat_tree_fs.h"
#include "plugins/filtration/linguistic/string_tree.h"
#include "plugins/filtration/linguistic/utf8_convert.h"
#include "plugins/filtration/linguistic/word_table.h"
#include "plugins/filtration/linguistic/word_lists.h"

namespace filtration {
namespace {

constexpr uint32_t kHeaderMagic = 0x05095950;
constexpr size_t kHeaderSize = 64;
constexpr size_t kWorkSize = 1024;
constexpr uint64_t kMaxWordLength = 1023;
constexpr uint32_t kDefaultMinStem = 2;
constexpr uint32_t kMaxEndings = 254;
// The conversion buffer of one built-in entry.
constexpr size_t kConvertSize = 5116;

// A block of run words' text; blocks never move, so the index's words stay where they are.
struct TextBlock {
  char* bytes;
  uint64_t size;
};

// The words a dictionary over stored words meets in one run of a read-only processor, numbered
// after the stored ones in the order met. Its text blocks grow and are emptied, never freed,
// from run to run, as do the list of words and the index. The index also keeps the held
// words, when they are indexed, so that one probe finds a word held or met in the run and
// tells where a new one goes.
struct RunWord {
  const char* text;  // NUL-terminated
  size_t length;
};
struct RunWords {
  explicit RunWords(const ZAQAllocator* allocator)
      : blocks(StdAllocator<TextBlock>(allocator)),
        words(StdAllocator<RunWord>(allocator)),
        index(allocator) {}
  uint64_t count() const { return words.size(); }

  std::vector<TextBlock, StdAllocator<TextBlock>> blocks;
  size_t block = 0;  // the block being filled
  // The free bytes of the block being filled.
  char* room = nullptr;
  char* room_end = nullptr;
  std::vector<RunWord, StdAllocator<RunWord>> words;  // word i
  WordTable index;                                    // the word's id
};

void ClearRunWords(RunWords* w) {
  w->block = 0;
  w->room = w->blocks.empty() ? nullptr : w->blocks[0].bytes;
  w->room_end = w->blocks.empty() ? nullptr : w->blocks[0].bytes + w->blocks[0].size;
  w->words.clear();
  w->index.Clear();
}

void FreeRunWords(const ZAQAllocator* allocator, RunWords* w) {
  ClearRunWords(w);
  for (const TextBlock& b : w->blocks) ZAQFree(allocator, b.bytes);
  w->blocks.clear();
  w->room = nullptr;
  w->room_end = nullptr;
  w->index.Release();
}

// The next block with room for a word of length bytes and its NUL, made when no block has
// it: false on no memory. Asked only when the block being filled lacks the room.
bool RunRoomFromNextBlock(const ZAQAllocator* allocator, RunWords* w, size_t length) {
  for (size_t next = w->blocks.empty() ? 0 : w->block + 1; next < w->blocks.size(); ++next) {
    w->block = next;
    const TextBlock& b = w->blocks[next];
    w->room = b.bytes;
    w->room_end = b.bytes + b.size;
    if (length + 1 <= b.size) return true;
  }
  const uint64_t last = w->blocks.empty() ? 0 : w->blocks.back().size;
  const uint64_t size = std::max<uint64_t>(std::max<uint64_t>(4096, 2 * last), length + 1);
  w->blocks.reserve(w->blocks.size() + 1);
  auto* bytes = static_cast<char*>(ZAQMalloc(allocator, size));
  if (bytes == nullptr) return false;
  w->blocks.push_back(TextBlock{bytes, size});
  w->block = w->blocks.size() - 1;
  w->room = bytes;
  w->room_end = bytes + size;
  return true;
}

// Copies a word of length bytes. Words are short: they go 8 bytes at a time when both sides
// have the room (readable bytes at word, writable ones at to), else byte by byte.
void CopyWord(char* to, size_t writable, const char* word, size_t readable, size_t length) {
  const size_t whole = (length + 7) & ~size_t{7};
  if (whole <= writable && whole <= readable) {
    for (size_t i = 0; i < whole; i += 8) {
      uint64_t v;
      std::memcpy(&v, word + i, 8);
      std::memcpy(to + i, &v, 8);
    }
    return;
  }
  for (size_t i = 0; i < length; ++i) to[i] = word[i];
}

// The id (held words + index + 1) of a word that the index did not find at place, added: 0
// on no memory (the words stay as they were). readable bytes from word on may be read; nul
// tells whether the word holds a NUL. Only below the dictionary's limit, which keeps the id
// within 32 bits.
[[gnu::always_inline]] inline uint64_t RunAdd(const ZAQAllocator* allocator, RunWords* w,
                                              uint64_t held,
                const WordTable::Place& place, const char* word, size_t readable, size_t length,
                uint64_t hash, bool nul) {
  static_assert(kMaxStems < UINT32_MAX && kMaxCommonWords < UINT32_MAX);
  const uint64_t id = held + w->words.size() + 1;
  try {
    if (static_cast<size_t>(w->room_end - w->room) < length + 1 &&
        !RunRoomFromNextBlock(allocator, w, length)) {
      return 0;
    }
    char* stored = w->room;
    CopyWord(stored, static_cast<size_t>(w->room_end - stored), word, readable, length);
    stored[length] = '\0';
    // The text of the word's id ends at a NUL, as the word set's texts do.
    w->words.push_back(RunWord{stored, nul ? std::strlen(stored) : length});
    // The id is not 0 and the word is short.
    if (!w->index.AddNewAt(place, stored, length, hash, static_cast<uint32_t>(id))) {
      w->words.pop_back();
      return 0;
    }
  } catch (const std::bad_alloc&) {
    return 0;
  }
  w->room += length + 1;
  return id;
}

// What the word loop does with one byte that is a whole character (any byte of single-byte
// text, ASCII in UTF-8): the byte it writes and what it counts.
struct ByteRule {
  uint8_t out;
  uint8_t what;
};
constexpr uint8_t kByteLower = 0x01;
constexpr uint8_t kByteUpper = 0x02;
constexpr uint8_t kByteDropped = 0x04;  // a soft hyphen that goes
constexpr uint8_t kByteRefused = 0x08;  // no letter of the language where only those go
constexpr uint8_t kByteSequence = 0x10;  // a byte of a UTF-8 sequence: the character decides
constexpr uint8_t kByteNul = 0x20;       // written as a NUL, which ends the text of an id

// The room of an ending table (16-bit entries): far more than the built-in endings need,
// while endings of an update that would pass it are searched in their tree.
constexpr uint64_t kMaxEndingTable = 1 << 16;

struct Dictionary {
  explicit Dictionary(const ZAQAllocator* a)
      : allocator(a), run_words(a), exception_index(a), ending_table(a) {}

  const ZAQAllocator* allocator;
  lp_module_info info{};
  // From the kind and the tag: the most words it may hold, and the tag's bits of an id.
  uint64_t limit = 0;
  uint32_t tag_bits = 0;
  uint64_t max_word_length = 0;
  uint32_t min_stem_length = 0;
  int32_t flags = 0;
  const CCharSet* charset = nullptr;
  StringTree* endings = nullptr;    // kind 2 only
  pat_tree_t exceptions = nullptr;  // kind 2 only
  pat_tree_t dictionary = nullptr;
  uint64_t stored_words = 0;  // read from storage; the rest was appended since
  bool open = false;
  // Set by the first run of a read-only processor: the words it meets go to run_words.
  bool per_run = false;
  uint64_t held_count = 0;  // the word set's words while per_run, which no run changes
  RunWords run_words;
  // Whether the words held when the runs began (the word set itself is an ordered tree) are
  // kept in the run words' index; else the tree is asked.
  bool held_indexed = false;
  // The exceptions, which never change once loaded.
  WordTable exception_index;
  bool exceptions_indexed = false;  // else the tree is asked
  // Per byte, from the charset and the flags, which never change while the dictionary is open.
  ByteRule byte_rules[256] = {};
  // Per byte, whether some ending ends with it: a word ending with any other byte has none.
  bool ending_last[256] = {};
  // The endings' longest-suffix search, made with them; without it the tree is asked.
  SuffixTable ending_table;
  // The dictionary's own lookups write through a group of one.
  DictionaryWriteGroup own_group;
};

// The rule of each byte, the way the word loop of Lookup would treat it character by
// character.
void BuildByteRules(Dictionary* d) {
  const CCharSet& cs = *d->charset;
  const int32_t flags = d->flags;
  for (int value = 0; value < 256; ++value) {
    char c = static_cast<char>(value);
    const auto b = static_cast<uint8_t>(value);
    ByteRule rule{b, 0};
    if (cs.utf8()) {
      if (b >= 0x80) {
        rule.what = kByteSequence;
        d->byte_rules[b] = rule;
        continue;
      }
      if (b >= 'a' && b <= 'z') {
        rule.what |= kByteLower;
      } else if (b >= 'A' && b <= 'Z') {
        rule.what |= kByteUpper;
        if (flags & kDictLower) c = static_cast<char>(b + 32);
      }
    } else {
      if ((flags & kDictDropSoftHyphens) && cs.IsSoftHyphen(&c, 1)) rule.what |= kByteDropped;
      if (CharIsLower(cs, &c)) {
        rule.what |= kByteLower;
      } else if (CharIsUpper(cs, &c)) {
        rule.what |= kByteUpper;
      }
      if (flags & kDictLower) CharToLower(cs, &c);
      const uint32_t cls = cs.classes()[static_cast<uint8_t>(c)];
      if (((flags & kDictFoldLetters) && (cls & kCsFolds)) ||
          ((flags & kDictFoldSymbols) && (cls & kCsPunct))) {
        c = static_cast<char>(cs.fold()[static_cast<uint8_t>(c)]);
      }
    }
    if ((flags & kDictLanguageLettersOnly) && !cs.IsLanguageLetter(&c, 1)) {
      rule.what |= kByteRefused;
    }
    rule.out = static_cast<uint8_t>(c);
    if (rule.out == 0) rule.what |= kByteNul;
    d->byte_rules[b] = rule;
  }
}

// The endings are searched from the word's last byte: only the bytes the root of the tree
// has a child for (or every byte, were the empty text an ending) can start a match.
void NoteEndingBytes(Dictionary* d) {
  std::fill(std::begin(d->ending_last), std::end(d->ending_last), false);
  d->ending_table.Release();
  if (d->endings != nullptr) d->ending_table.Build(*d->endings, kMaxEndingTable);
  const StringTree::Node* root = d->endings != nullptr ? d->endings->Root() : nullptr;
  if (root == nullptr) return;
  if (root->number != 0) {
    std::fill(std::begin(d->ending_last), std::end(d->ending_last), true);
    return;
  }
  for (uint32_t i = 0; i < root->child_count; ++i) {
    d->ending_last[root->children[i]->character] = true;
  }
}

// Indexes the words of a tree by their ids (kept through Clear when keep): true when every
// word is in the index; without memory there is no index, and the tree is asked.
bool IndexWords(pat_tree_t tree, WordTable* index, bool keep = false) {
  index->Release();
  if (tree == nullptr) return false;
  const uint64_t count = pts_items_count(tree);
  if (count > UINT32_MAX / 4) return false;
  for (uint64_t id = 1; id <= count; ++id) {
    const char* word = pts_find_id(tree, id);
    if (word == nullptr) {
      index->Release();
      return false;
    }
    const size_t length = std::strlen(word);
    const uint64_t hash = WordTable::Hash(word, length);
    // An equal word keeps its first id, as the tree's lookup gives it.
    if (index->Find(word, length, hash) == 0 &&
        !(keep ? index->Keep(word, length, hash, static_cast<uint32_t>(id))
               : index->Put(word, length, hash, static_cast<uint32_t>(id)))) {
      index->Release();
      return false;
    }
  }
  return true;
}

// Only while the run words are empty: their index goes with the held words.
void FreeHeldIndex(Dictionary* d) {
  d->run_words.index.Release();
  d->held_indexed = false;
}

void BuildHeldIndex(Dictionary* d) {
  d->held_indexed = IndexWords(d->dictionary, &d->run_words.index, true);
}

void IndexExceptions(Dictionary* d) {
  d->exceptions_indexed = IndexWords(d->exceptions, &d->exception_index);
}

// Whether a NUL-terminated word of length bytes and that hash is a listed exception.
[[gnu::noinline]] bool TreeHoldsException(const Dictionary* d, const char* word) {
  return pat_tree_lookup(d->exceptions, word) != 0;
}
inline bool IsException(const Dictionary* d, const char* word, size_t length, uint64_t hash) {
  if (!d->exceptions_indexed) return TreeHoldsException(d, word);
  return d->exception_index.Find(word, length, hash) != 0;
}

// The words of the dictionary, those of the current run included.
uint64_t WordCount(const Dictionary* d) {
  return pts_items_count(d->dictionary) + (d->per_run ? d->run_words.count() : 0);
}

// The word of an id and its length; null for none.
const char* WordOf(const Dictionary* d, uint64_t id, size_t* length) {
  // While the runs keep their words apart, no run changes the held ones.
  if (!d->per_run || id <= d->held_count) {
    const char* word = pts_find_id(d->dictionary, id);
    if (word != nullptr) *length = std::strlen(word);
    return word;
  }
  const uint64_t index = id - d->held_count - 1;
  if (index >= d->run_words.count()) return nullptr;
  *length = d->run_words.words[index].length;
  return d->run_words.words[index].text;
}


Dictionary* Of(void** holder) {
  return holder != nullptr ? static_cast<Dictionary*>(*holder) : nullptr;
}

void ReleaseStores(Dictionary* d) {
  StringTree::Destroy(d->endings);
  pat_tree_destroy(d->exceptions);
  pat_tree_destroy(d->dictionary);
  d->endings = nullptr;
  d->exceptions = nullptr;
  d->dictionary = nullptr;
  d->stored_words = 0;
  d->open = false;
  d->per_run = false;
  FreeRunWords(d->allocator, &d->run_words);
  FreeHeldIndex(d);
  d->exception_index.Release();
  d->exceptions_indexed = false;
  d->ending_table.Release();
}

void Destroy(void** holder) {
  Dictionary* d = Of(holder);
  if (d == nullptr) return;
  ReleaseStores(d);
  ZAQDelete(d->allocator, d);
  *holder = nullptr;
}

Dictionary* NewInstance(const ZAQAllocator* allocator) {
  try {
    return new (allocator) Dictionary(allocator);
  } catch (const ZAQErrorException&) {
    return nullptr;
  }
}

int32_t DefaultFlags(int32_t kind, int32_t flags, bool utf8) {
  if (flags >= 0) return flags;
  return (kind == kModuleCommon ? 0x0F : 0x1F) | (utf8 ? kDictUtf8 : 0);
}

void SetInfo(Dictionary* d, int32_t kind, uint32_t lcid, int32_t code_page, uint32_t tag) {
  d->info = lp_module_info{kind, 1, 1, lcid, code_page,
                           lcid | (static_cast<uint32_t>(kind) << 24), tag};
  d->limit = kind == kModuleCommon ? kMaxCommonWords : kMaxStems;
  d->tag_bits = tag << kTagShift;
}

// The built-in list entries of the LCID into a tree, converted to UTF-8 in UTF-8 mode.
template <typename AddFn>
int AddBuiltIn(const CCharSet& charset, const WordList& list, AddFn&& add) {
  txmorph_interface* txmorph = charset.txmorph();
  txmorph_charset_id from = TXM_CHARSET_WINDOWS_1251;
  if (charset.utf8()) {
    if (txmorph == nullptr) return kLpInternal;
    if (charset.lcid() != kLcidRussian) from = txmorph->charset_id("iso-8859-1");
  }
  std::string converted;
  for (size_t i = 0; i < list.count; ++i) {
    const char* word = list.words[i];
    if (charset.utf8()) {
      try {
        converted.assign(kConvertSize, '\0');
      } catch (...) {
        return kLpNoMemory;
      }
      const size_t n = ConvertToUtf8(txmorph, word, 0, from, converted.data(), kConvertSize - 1);
      if (n == 0) return kLpInternal;
      converted.resize(n);
      word = converted.c_str();
    }
    if (!add(word)) return kLpNoMemory;
  }
  return 0;
}

int Init(const ZAQAllocator* allocator, void** holder, const CCharSet* charset,
         const lp_module_config* config) {
  if (holder == nullptr || charset == nullptr || config == nullptr || !charset->IsSetUp()) {
    return kLpBadArgument;
  }
  if (config->kind != kModuleCommon && config->kind != kModuleLanguage) return kLpBadArgument;
  // The common slot has no language: it takes the default language's charset.
  if (config->code_page != charset->code_page() ||
      (config->kind == kModuleLanguage && config->lcid != charset->lcid())) {
    return kLpBadArgument;
  }
  allocator = ZAQResolveAllocator(allocator);
  Dictionary* d = Of(holder);
  if (d == nullptr && (d = NewInstance(allocator)) == nullptr) return kLpNoMemory;
  *holder = d;
  ReleaseStores(d);
  SetInfo(d, config->kind, config->lcid, config->code_page, config->tag);
  d->max_word_length = config->max_word_length >= 1 && config->max_word_length <= kMaxWordLength
                           ? config->max_word_length
                           : kMaxWordLength;
  d->min_stem_length = kDefaultMinStem;
  d->flags = DefaultFlags(config->kind, config->flags, charset->utf8());
  d->charset = charset;
  int r = 0;
  if (config->kind == kModuleLanguage) {
    if (BuiltInEndings(config->lcid).count == 0) {
      Destroy(holder);
      return kLpBadArgument;
    }
    d->endings = StringTree::Create(d->allocator);
    d->exceptions = pat_tree_create(d->allocator);
    if (d->endings == nullptr || d->exceptions == nullptr) r = kLpNoMemory;
    if (r == 0) {
      r = AddBuiltIn(*charset, BuiltInEndings(config->lcid), [&](const char* w) {
        return d->endings->Insert(w, StringTree::kBackward) == 0;
      });
    }
    if (r == 0) {
      r = AddBuiltIn(*charset, BuiltInExceptions(config->lcid), [&](const char* w) {
        return pat_tree_append(d->exceptions, w) != 0;
      });
    }
  }
  if (r == 0 && (d->dictionary = pat_tree_create(d->allocator)) == nullptr) r = kLpNoMemory;
  if (r != 0) {
    Destroy(holder);
    return r;
  }
  IndexExceptions(d);
  BuildByteRules(d);
  NoteEndingBytes(d);
  DictionaryWriteGroupStart(&d->own_group, d);
  d->open = true;
  return 0;
}

const uint8_t* SectionData(fstorage* storage, uint32_t id, uint64_t* size) {
  fstorage_section* s = fstorage_get_section(storage, id);
  if (s == nullptr) return nullptr;
  *size = fstorage_section_size(s);
  const uint8_t* data = fstorage_section_data(s);
  // An empty section has no buffer; it is still there.
  static const uint8_t kEmpty = 0;
  return data != nullptr ? data : (*size == 0 ? &kEmpty : nullptr);
}

// The stored endings: NUL-terminated strings closed by one more NUL inside the section, at
// most 254 of them and each new, so that their numbers are their positions.
int LoadEndings(Dictionary* d, fstorage* storage, uint32_t section) {
  uint64_t size = 0;
  const uint8_t* data = SectionData(storage, section, &size);
  if (data == nullptr || size == 0) return kLpNoSection;
  const auto* text = reinterpret_cast<const char*>(data);
  d->endings = StringTree::Create(d->allocator);
  if (d->endings == nullptr) return kLpNoMemory;
  uint64_t pos = 0;
  uint32_t count = 0;
  for (;;) {
    const void* nul = std::memchr(text + pos, 0, static_cast<size_t>(size - pos));
    if (nul == nullptr) return kLpNoSection;
    const uint64_t end = static_cast<uint64_t>(static_cast<const char*>(nul) - text);
    if (end == pos) break;
    if (++count > kMaxEndings) return kLpBadMagic;
    if (d->endings->Insert(text + pos, StringTree::kBackward) != 0) return kLpNoMemory;
    if (d->endings->EntryCount() != count + 1) return kLpBadMagic;  // a repeated ending
    pos = end + 1;
    if (pos >= size) return kLpNoSection;
  }
  return 0;
}

int LoadWordSet(Dictionary* d, fstorage* storage, uint32_t section, pat_tree_t* tree) {
  uint64_t size = 0;
  if (SectionData(storage, section, &size) == nullptr) return kLpNoSection;
  *tree = pat_tree_fs_open_ro(d->allocator, storage, section);
  return *tree != nullptr ? 0 : kLpNoSection;
}

int OpenStored(const ZAQAllocator* allocator, void** holder, const CCharSet* charset,
               fstorage* storage, uint32_t section, bool with_exceptions) {
  if (holder == nullptr || charset == nullptr || !charset->IsSetUp()) return kLpBadArgument;
  if (storage == nullptr) return kLpNoSection;
  uint64_t size = 0;
  const uint8_t* head = SectionData(storage, section, &size);
  if (head == nullptr || size < kHeaderSize) return kLpNoSection;
  uint32_t h[16];
  for (int i = 0; i < 16; ++i) h[i] = zaq::ReadBE32(head + 4 * i);
  const bool big_endian = h[5] != 0;
  if (h[0] != kHeaderMagic || h[big_endian ? 3 : 1] != 1 || h[7] != 1) return kLpBadMagic;
  const auto kind = static_cast<int32_t>(h[6]);
  if ((kind != kModuleCommon && kind != kModuleLanguage) || h[13] < 1 ||
      h[13] > kMaxWordLength) {
    return kLpBadMagic;
  }
  if (static_cast<int32_t>(h[10]) != charset->code_page() ||
      (kind == kModuleLanguage && h[9] != charset->lcid())) {
    return kLpBadArgument;
  }
  allocator = ZAQResolveAllocator(allocator);
  Dictionary* d = Of(holder);
  if (d == nullptr && (d = NewInstance(allocator)) == nullptr) return kLpNoMemory;
  *holder = d;
  ReleaseStores(d);
  SetInfo(d, kind, h[9], static_cast<int32_t>(h[10]), h[12]);
  d->max_word_length = h[13];
  d->min_stem_length = h[14];
  d->flags = static_cast<int32_t>(h[15]);
  d->charset = charset;
  int r = 0;
  if (kind == kModuleLanguage) {
    r = LoadEndings(d, storage, section + 1);
    if (r == 0 && with_exceptions) r = LoadWordSet(d, storage, section + 2, &d->exceptions);
    if (r == 0 && !with_exceptions && (d->exceptions = pat_tree_create(d->allocator)) == nullptr) {
      r = kLpNoMemory;
    }
  }
  if (r == 0) r = LoadWordSet(d, storage, section + 3, &d->dictionary);
  if (r != 0) {
    Destroy(holder);
    return r;
  }
  d->stored_words = pts_items_count(d->dictionary);
  const uint64_t limit = kind == kModuleCommon ? kMaxCommonWords : kMaxStems;
  if (d->stored_words > limit) {
    Destroy(holder);
    return kLpBadMagic;
  }
  IndexExceptions(d);
  BuildByteRules(d);
  NoteEndingBytes(d);
  DictionaryWriteGroupStart(&d->own_group, d);
  d->open = true;
  return 0;
}

int OpenUpdate(const ZAQAllocator* a, void** h, const CCharSet* c, fstorage* s, uint32_t id) {
  return OpenStored(a, h, c, s, id, true);
}
int OpenDictionaries(const ZAQAllocator* a, void** h, const CCharSet* c, fstorage* s,
                     uint32_t id) {
  return OpenStored(a, h, c, s, id, false);
}



// A word set that reads its words in place from a section takes copies of them, in id order:
// the storage gives a section's buffer up once it has been written to the file.
int OwnWords(const ZAQAllocator* allocator, pat_tree_t* tree) {
  if (*tree == nullptr || (*tree)->reader == nullptr || (*tree)->reader->Count() == 0) return 0;
  pat_tree_t own = pat_tree_create(allocator);
  if (own == nullptr) return kLpNoMemory;
  const uint64_t count = pts_items_count(*tree);
  for (uint64_t id = 1; id <= count; ++id) {
    const char* word = pts_find_id(*tree, id);
    if (word == nullptr || pat_tree_append(own, word) != id) {
      pat_tree_destroy(own);
      return kLpNoMemory;
    }
  }
  pat_tree_destroy(*tree);
  *tree = own;
  return 0;
}

int Save(void** holder, fstorage* storage, uint32_t section, bool big_endian) {
  Dictionary* d = Of(holder);
  if (d == nullptr || !d->open) return kLpWrongState;
  if (storage == nullptr) return kLpBadArgument;
  if (IsSharedStorage(storage)) return kLpWrongState;
  if (int r = OwnWords(d->allocator, &d->exceptions); r != 0) return r;
  // The index's words were those of the tree just replaced.
  IndexExceptions(d);
  if (int r = OwnWords(d->allocator, &d->dictionary); r != 0) return r;
  const uint32_t h[16] = {kHeaderMagic,
                          1,
                          1,
                          1,
                          1,
                          big_endian ? 1u : 0u,
                          static_cast<uint32_t>(d->info.kind),
                          1,
                          1,
                          d->info.lcid,
                          static_cast<uint32_t>(d->info.code_page),
                          d->info.identity,
                          d->info.tag,
                          static_cast<uint32_t>(d->max_word_length),
                          d->min_stem_length,
                          static_cast<uint32_t>(d->flags)};
  uint8_t head[kHeaderSize];
  for (int i = 0; i < 16; ++i) zaq::WriteBE32(head + 4 * i, h[i]);
  if (const int r = PutSection(storage, section, head, sizeof head); r != 0) return r;
  if (d->info.kind == kModuleLanguage) {
    std::string endings;
    try {
      for (uint32_t n = 1; n < d->endings->EntryCount(); ++n) {
        endings.append(d->endings->String(n));
        endings.push_back('\0');
      }
      endings.push_back('\0');
    } catch (...) {
      return kLpNoMemory;
    }
    if (const int r = PutSection(storage, section + 1, endings.data(), endings.size()); r != 0) {
      return r;
    }
    if (pat_tree_fs_save(d->exceptions, storage, section + 2) != 0) return kLpNoSection;
  }
  if (pat_tree_fs_save(d->dictionary, storage, section + 3) != 0) return kLpNoSection;
  return 0;
}

int Reset(void** holder) {
  Dictionary* d = Of(holder);
  if (d == nullptr || !d->open) return kLpWrongState;
  pat_tree_t empty = pat_tree_create(d->allocator);
  if (empty == nullptr) return kLpNoMemory;
  pat_tree_destroy(d->dictionary);
  d->dictionary = empty;
  d->stored_words = 0;
  d->held_count = 0;
  ClearRunWords(&d->run_words);
  FreeHeldIndex(d);
  return 0;
}

int Close(void** holder) {
  Dictionary* d = Of(holder);
  if (d == nullptr) return kLpWrongState;
  ReleaseStores(d);
  return 0;
}

// The letter-case class of a word: 3 capitalised, 2 mostly upper case, 1 lower case, 0 none.
uint32_t CaseClass(bool capitalised, uint32_t lower, uint32_t upper) {
  if (capitalised && lower > 0) return 3;
  if (upper > lower) return 2;
  return lower > 0 ? 1 : 0;
}

int Lookup(void** holder, uint32_t* ids, uint64_t capacity, const char* text, int64_t length,
           uint32_t flags) {
  Dictionary* d = Of(holder);
  if (d == nullptr || !d->open) return kLpWrongState;
  if (text == nullptr) return kLpBadArgument;
  const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  if (n == 0 || n >= kMaxWordLength || n > d->max_word_length) return 0;
  DictionaryWord word;
  DictionaryWrite(d->own_group, text, n, 1, &word);
  return DictionaryLookupWritten(d, 0, word, n, ids, capacity, flags);
}

int IdToText(void** holder, uint32_t id, char* out, uint64_t size) {
  Dictionary* d = Of(holder);
  if (out != nullptr && size > 0) out[0] = '\0';
  if (d == nullptr || !d->open) return kLpWrongState;
  if ((id >> kTagShift) != d->info.tag) return 0;
  const bool common = d->info.kind == kModuleCommon;
  size_t stem_length = 0;
  const char* stem = WordOf(d, common ? id & kCommonWordMask : id & kStemMask, &stem_length);
  const char* ending = "";
  size_t ending_length = 0;
  const uint32_t number = (id >> kEndingShift) & 0xFF;
  if (!common && id >= 0x30000000u && number != 0) {
    if (number == kExactEnding) {
      ending = "$";
      ending_length = 1;
    } else {
      ending = d->endings != nullptr ? d->endings->String(number, &ending_length) : nullptr;
    }
  }
  if (stem == nullptr || ending == nullptr) return 0;
  const size_t total = stem_length + ending_length;
  if (out == nullptr || total + 1 > size) return static_cast<int>(total);
  std::memcpy(out, stem, stem_length);
  // Endings are short: a loop is cheaper than a call.
  for (size_t i = 0; i < ending_length; ++i) out[stem_length + i] = ending[i];
  out[total] = '\0';
  const uint32_t case_class = (id >> kCaseShift) & 3;
  if (case_class >= 2) {
    const CCharSet& cs = *d->charset;
    for (size_t pos = 0; pos < total;) {
      const size_t len = cs.CharLength(out + pos, total - pos);
      if (len == 0) break;
      if (case_class == 2) {
        CharToUpper(cs, out + pos);
      } else if (CharIsLower(cs, out + pos)) {
        CharToUpper(cs, out + pos);
        break;
      }
      pos += len;
    }
  }
  return static_cast<int>(total);
}

int Enumerate(void** holder, lp_enumerate_callback callback, void* user) {
  Dictionary* d = Of(holder);
  if (d == nullptr || !d->open || callback == nullptr) return 0;
  const uint64_t count = WordCount(d);
  for (uint64_t id = 1; id <= count; ++id) {
    if (const int r = callback(d->info.tag << kTagShift | static_cast<uint32_t>(id), user)) {
      return r;
    }
  }
  return 0;
}

const lp_module_info* Info(void* instance) {
  return instance != nullptr ? &static_cast<Dictionary*>(instance)->info : nullptr;
}

uint64_t Count(void* instance) {
  auto* d = static_cast<Dictionary*>(instance);
  return d != nullptr && d->open ? WordCount(d) : 0;
}

// The id of the first out bytes of the word in the word set's tree, appended when new if
// append and the set has room: 0 for none. Out of line with its copy of a stem, which a
// read-only run asks only while its held words have no index.
[[gnu::noinline]] uint64_t TreeStem(Dictionary* d, const DictionaryWord& w, size_t out,
                                    bool append) {
  // The tree takes NUL-terminated words: a stem shorter than the word is copied.
  char stem_copy[kWorkSize];
  const char* text = w.word;
  if (out != w.length) {
    std::memcpy(stem_copy, w.word, out);
    stem_copy[out] = '\0';
    text = stem_copy;
  }
  const uint64_t stem = pat_tree_lookup(d->dictionary, text);
  if (stem != 0 || !append || pts_items_count(d->dictionary) >= d->limit) return stem;
  return pat_tree_append(d->dictionary, text);
}

}  // namespace

bool DictionaryWriteGroupStart(DictionaryWriteGroup* group, void* instance) {
  const auto* d = static_cast<const Dictionary*>(instance);
  *group = DictionaryWriteGroup{};
  if (d == nullptr || d->charset == nullptr) return false;
  group->members[0] = instance;
  group->count = 1;
  for (int b = 0; b < 256; ++b) {
    const ByteRule rule = d->byte_rules[b];
    group->out[b] = rule.out;
    // A byte that every member refuses ends the word at once.
    group->what[b] = rule.what;
    group->refused_by[b] = (rule.what & kByteRefused) ? 1 : 0;
  }
  group->letters_only = (d->flags & kDictLanguageLettersOnly) ? 1 : 0;
  return true;
}

bool DictionaryWriteGroupAdd(DictionaryWriteGroup* group, void* instance) {
  const auto* d = static_cast<const Dictionary*>(instance);
  if (group->count == 0 || group->count >= kMaxWriteGroup || d == nullptr || !d->open) {
    return false;
  }
  const auto* lead = static_cast<const Dictionary*>(group->members[0]);
  const CCharSet& a = *lead->charset;
  const CCharSet& b = *d->charset;
  if (a.utf8() != b.utf8()) return false;
  // A UTF-8 sequence is lowered by the code-page library; single bytes go by their rules.
  constexpr int32_t kSequenceFlags = kDictLower | kDictDropSoftHyphens;
  if (a.utf8() && (a.txmorph() != b.txmorph() ||
                   (lead->flags & kSequenceFlags) != (d->flags & kSequenceFlags))) {
    return false;
  }
  for (int c = 0; c < 256; ++c) {
    const ByteRule rule = d->byte_rules[c];
    if (rule.out != group->out[c] ||
        (rule.what & ~kByteRefused) != (group->what[c] & ~kByteRefused)) {
      return false;
    }
  }
  const auto bit = static_cast<uint8_t>(1u << group->count);
  const auto all = static_cast<uint8_t>((1u << (group->count + 1)) - 1);
  if (d->flags & kDictLanguageLettersOnly) group->letters_only |= bit;
  group->members[group->count++] = instance;
  for (int c = 0; c < 256; ++c) {
    if (d->byte_rules[c].what & kByteRefused) group->refused_by[c] |= bit;
    group->what[c] = static_cast<uint8_t>((group->what[c] & ~kByteRefused) |
                                          (group->refused_by[c] == all ? kByteRefused : 0));
  }
  return true;
}

// Where a write stands when its byte loop meets a UTF-8 sequence. The letter case counts
// other than lower case, the NUL and the flag of a capitalised word are kept in the word.
struct WriteState {
  size_t pos;
  size_t out;
  uint64_t h;
  uint32_t lower;
  uint32_t refused;
};

// The rest of a write from a UTF-8 sequence on: out of line, so that the byte loop of the
// common word keeps its few values in registers.
[[gnu::noinline]] void WriteFromSequence(const DictionaryWriteGroup& group, const char* text,
                                         size_t n, uint32_t asked, DictionaryWord* w,
                                         WriteState s) {
  const auto* lead = static_cast<const Dictionary*>(group.members[0]);
  const CCharSet& cs = *lead->charset;
  const int32_t module_flags = lead->flags;
  char* const word = w->word;
  uint64_t* const prefix_hash = w->prefix_hash;
  uint64_t h = s.h;
  size_t pos = s.pos;
  size_t out = s.out;
  // Every byte before the first sequence was a character of its own.
  size_t chars = out;
  uint32_t lower = s.lower, upper = w->upper;
  uint32_t refused = s.refused;
  bool capitalised = w->capitalised;
  bool multibyte = false;
  size_t first_nul = w->first_nul;
  const uint8_t* const outs = group.out;
  const uint8_t* const whats = group.what;
  const uint8_t* const refusers = group.refused_by;
  while (pos < n) {
    char* c = word + out;
    const auto b = static_cast<uint8_t>(text[pos]);
    // A byte that is a character (ASCII in UTF-8) goes by its rule.
    if (b < 0x80) {
      const uint8_t what = whats[b];
      ++pos;
      if (what & (kByteDropped | kByteUpper | kByteRefused | kByteNul)) {
        if (what & kByteDropped) continue;
        if (what & kByteUpper) {
          if (lower == 0 && upper == 0) capitalised = true;
          ++upper;
        }
        if (what & kByteRefused) return;
        if ((what & kByteNul) && first_nul > out) first_nul = out;
      }
      refused |= refusers[b];
      lower += what & kByteLower;
      const uint8_t written = outs[b];
      *c = static_cast<char>(written);
      h = HashStep(h, written);
      prefix_hash[out] = h;
      ++out;
      ++chars;
      continue;
    }
    const size_t len = cs.CharLength(text + pos, n - pos);
    if (len == 0) return;
    for (size_t i = 0; i < len; ++i) c[i] = text[pos + i];
    pos += len;
    multibyte = true;
    if ((module_flags & kDictDropSoftHyphens) && cs.IsSoftHyphen(c, len)) continue;
    if (CharIsLower(cs, c)) {
      ++lower;
    } else if (CharIsUpper(cs, c)) {
      if (lower == 0 && upper == 0) capitalised = true;
      ++upper;
    }
    if (module_flags & kDictLower) CharToLower(cs, c);
    // Only the members asked need the question, which goes out of line.
    for (uint32_t m = asked & group.letters_only & ~refused; m != 0; m &= m - 1) {
      const int k = std::countr_zero(m);
      const auto* member = static_cast<const Dictionary*>(group.members[k]);
      if (!member->charset->IsLanguageLetter(c, len)) refused |= 1u << k;
    }
    if ((refused & asked) == asked) return;
    for (size_t i = 0; i < len; ++i) {
      h = HashStep(h, static_cast<uint8_t>(c[i]));
      prefix_hash[out + i] = h;
      if (c[i] == '\0' && first_nul > out + i) first_nul = out + i;
    }
    out += len;
    ++chars;
  }
  word[out] = '\0';
  w->length = out;
  w->chars = chars;
  w->lower = lower;
  w->upper = upper;
  w->capitalised = capitalised;
  w->case_class = CaseClass(capitalised, lower, upper);
  w->multibyte = multibyte;
  w->first_nul = first_nul;
  w->hash = HashFinish(h);
  w->refused = refused;
}

void DictionaryWrite(const DictionaryWriteGroup& group, const char* text, size_t n,
                     uint32_t asked, DictionaryWord* w) {
  w->length = 0;
  w->refused = 0;
  if (group.count == 0 || text == nullptr || n == 0 || n >= kMaxWordLength) return;
  asked &= (1u << group.count) - 1;
  // Counts the loop seldom changes live in the word, the rest in registers.
  w->upper = 0;
  w->capitalised = false;
  w->first_nul = kMaxWordLength;
  uint64_t h = HashStart();
  size_t out = 0;
  uint32_t lower = 0;
  uint32_t refused = 0;
  for (size_t pos = 0; pos < n; ++pos) {
    const auto b = static_cast<uint8_t>(text[pos]);
    const uint8_t what = group.what[b];
    // Most bytes are lower-case letters or signs that only need writing: the rest take the
    // branch. Only a UTF-8 group has sequence bytes.
    if (what & ~kByteLower) {
      if (what & kByteSequence) {
        WriteFromSequence(group, text, n, asked, w, WriteState{pos, out, h, lower, refused});
        return;
      }
      if (what & kByteDropped) continue;
      if (what & kByteUpper) {
        if (lower == 0 && w->upper == 0) w->capitalised = true;
        ++w->upper;
      }
      if (what & kByteRefused) return;
      if ((what & kByteNul) && w->first_nul > out) w->first_nul = out;
    }
    // Read once: the word's bytes might be the rule's as far as the compiler knows. The word
    // and its hashes are reached from w, which keeps a register free.
    const uint8_t written = group.out[b];
    w->word[out] = static_cast<char>(written);
    h = HashStep(h, written);
    w->prefix_hash[out] = h;
    lower += what & kByteLower;
    refused |= group.refused_by[b];
    ++out;
  }
  w->word[out] = '\0';
  w->length = out;
  w->chars = out;
  w->lower = lower;
  w->case_class = CaseClass(w->capitalised, lower, w->upper);
  w->multibyte = false;
  w->hash = HashFinish(h);
  w->refused = refused;
}

namespace {

// The bytes of the first count characters of a word that has UTF-8 sequences, at most its
// length. Out of line: few words need it.
[[gnu::noinline]] size_t SkipCharacters(const CCharSet& cs, const char* word, size_t length,
                                        uint32_t count) {
  size_t skip = 0;
  for (uint32_t k = 0; k < count && skip < length; ++k) {
    const size_t len = cs.CharLength(word + skip, length - skip);
    skip += len == 0 ? 1 : len;
  }
  return skip;
}

// The length of the stem of a written word, with the number of the ending it loses (0 none).
inline size_t StemOf(const Dictionary* d, const DictionaryWord& w, uint32_t* ending) {
  const char* const word = w.word;
  size_t out = w.length;
  *ending = 0;
  if (d->endings == nullptr) return out;
  if (out >= 2 && word[out - 1] == '$') {
    *ending = kExactEnding;
    return out - 1;
  }
  if (w.chars <= d->min_stem_length || !d->ending_last[static_cast<uint8_t>(word[out - 1])]) {
    return out;
  }
  // The ending is searched over what follows the first characters of the stem, of a byte each
  // unless some are UTF-8 sequences.
  const size_t skip = !w.multibyte ? std::min<size_t>(d->min_stem_length, out)
                                   : SkipCharacters(*d->charset, word, out, d->min_stem_length);
  if (skip >= out) return out;
  const int number = d->ending_table.built()
                         ? d->ending_table.Longest(word + skip, out - skip)
                         : d->endings->Find(word + skip, out - skip, StringTree::kBackward, false);
  if (number <= 0) return out;
  size_t ending_length = 0;
  const char* text_of = d->endings->String(static_cast<uint32_t>(number), &ending_length);
  // An exception keeps its ending; only a word that has one needs the question.
  if (text_of == nullptr || IsException(d, word, out, w.hash)) return out;
  *ending = static_cast<uint32_t>(number);
  return out - ending_length;
}

uint32_t IdOf(const Dictionary* d, uint64_t stem, uint32_t ending, const DictionaryWord& w) {
  return static_cast<uint32_t>(stem) | ending << kEndingShift | d->tag_bits |
         w.case_class << kCaseShift;
}

// The lookup of a run of a read-only processor whose held words are indexed: one hash and one
// probe find the stem, held or met in the run, or tell where a new one goes. Apart from the
// other lookups, so that its values stay in registers.
// It takes the arguments of DictionaryLookupWritten as they are, which then only jumps to it.
[[gnu::noipa]] int RunLookup(void* instance, int, const DictionaryWord& w, size_t,
                                uint32_t* ids, uint64_t capacity, uint32_t flags) {
  auto* d = static_cast<Dictionary*>(instance);
  uint32_t ending = 0;
  const size_t out = StemOf(d, w, &ending);
  if (out == 0) return 0;
  RunWords& run = d->run_words;
  const uint64_t hash = out == w.length ? w.hash : HashFinish(w.prefix_hash[out - 1]);
  const WordTable::Place place = run.index.Locate(w.word, out, hash);
  uint64_t stem = place.value;
  if (stem == 0) {
    if ((flags & kLookupOnly) || d->held_count + run.count() >= d->limit) return 0;
    stem = RunAdd(d->allocator, &run, d->held_count, place, w.word, sizeof w.word, out, hash,
                  w.first_nul < out);
    if (stem == 0) return 0;
  }
  if (stem > d->limit) return 0;
  if (ids != nullptr && capacity > 0) ids[0] = IdOf(d, stem, ending, w);
  return 1;
}

// Every other lookup: a stem asked of the word set's tree, or held words without an index.
[[gnu::noipa]] int TreeLookup(void* instance, int, const DictionaryWord& w, size_t,
                                 uint32_t* ids, uint64_t capacity, uint32_t flags) {
  auto* d = static_cast<Dictionary*>(instance);
  uint32_t ending = 0;
  const size_t out = StemOf(d, w, &ending);
  if (out == 0) return 0;
  const uint64_t limit = d->limit;
  uint64_t stem = 0;
  if (d->per_run) {
    RunWords& run = d->run_words;
    const uint64_t hash = out == w.length ? w.hash : HashFinish(w.prefix_hash[out - 1]);
    const WordTable::Place place = run.index.Locate(w.word, out, hash);
    stem = place.value;
    if (stem == 0) stem = TreeStem(d, w, out, false);
    if (stem == 0 && !(flags & kLookupOnly) && d->held_count + run.count() < limit) {
      stem = RunAdd(d->allocator, &run, d->held_count, place, w.word, sizeof w.word, out, hash,
                    w.first_nul < out);
    }
  } else {
    stem = TreeStem(d, w, out, !(flags & kLookupOnly));
  }
  if (stem == 0 || stem > limit) return 0;
  if (ids != nullptr && capacity > 0) ids[0] = IdOf(d, stem, ending, w);
  return 1;
}

}  // namespace

// Only asks and passes on, so that it saves no registers of its own.
int DictionaryLookupWritten(void* instance, int member, const DictionaryWord& w, size_t n,
                            uint32_t* ids, uint64_t capacity, uint32_t flags) {
  auto* d = static_cast<Dictionary*>(instance);
  if (d == nullptr || !d->open) return kLpWrongState;
  if (n == 0 || n >= kMaxWordLength || n > d->max_word_length) return 0;
  if (w.length == 0 || (w.refused >> member & 1)) return 0;
  if (d->per_run && d->held_indexed) return RunLookup(d, member, w, n, ids, capacity, flags);
  return TreeLookup(d, member, w, n, ids, capacity, flags);
}

void DictionaryDropAppended(void* instance) {
  auto* d = static_cast<Dictionary*>(instance);
  if (d == nullptr || !d->open || d->dictionary == nullptr) return;
  ClearRunWords(&d->run_words);
  // From the first run on nothing appends to the word set, and only a reset (which drops the
  // index) replaces it: the held words are those the first run counted and indexed.
  if (d->per_run && d->held_indexed) return;
  uint64_t held = pts_items_count(d->dictionary);
  if (held != d->stored_words) {
    wuq::GuardedWordSetCall<int>("DictionaryDropAppended", -1, [&] {
      auto fresh = wuq::MakeSharedWordSet<wuq::BSWordsBuilder>(d->allocator);
      d->dictionary->builder = std::move(fresh);
      FreeHeldIndex(d);
      return 0;
    });
    held = pts_items_count(d->dictionary);
  }
  // The held words no longer change: the first run indexes them.
  if (!d->held_indexed) BuildHeldIndex(d);
  d->held_count = held;
  d->per_run = true;
}

uint64_t DictionaryAppendedCount(void* instance) {
  auto* d = static_cast<Dictionary*>(instance);
  if (d == nullptr || !d->open) return 0;
  return WordCount(d) - d->stored_words;
}

const lp_module_ops kDictionaryModule = {
    nullptr,    Destroy,   Init,  {},         OpenUpdate, OpenUpdate, OpenUpdate,
    OpenDictionaries, Save, Reset, Close, Lookup, IdToText, Enumerate, Info, Count};

const lp_module_ops kSecondModule = {};

}  // namespace filtration
