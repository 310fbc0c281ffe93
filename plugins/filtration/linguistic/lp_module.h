// The modules of the linguistic processor: an instance plus a table of 20 operations, null
// where a module has no such operation. The processor holds a symbol module, a number module
// and, per language slot, a dictionary module; word ids carry the module's tag in bits 28-31.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/storage/fstorage.h"
#include "plugins/filtration/linguistic/charset.h"
#include "zaq/allocator.h"

namespace filtration {

constexpr int kLpMissingOperation = -1;
constexpr int kLpUnknownLanguage = -34;
constexpr int kLpWrongState = -100;

// Module kinds.
constexpr int32_t kModuleCommon = 1;
constexpr int32_t kModuleLanguage = 2;
constexpr int32_t kModuleSymbols = 4;
constexpr int32_t kModuleNumbers = 5;

// Tags of the fixed modules.
constexpr uint32_t kTagCommon = 0;
constexpr uint32_t kTagSymbols = 1;
constexpr uint32_t kTagNumbers = 2;

// Lookup flag of a caller: find known words only, append nothing.
constexpr uint32_t kLookupOnly = 0x1000000;
// Module flags that mean "the module's defaults".
constexpr int32_t kModuleDefaultFlags = static_cast<int32_t>(0x80000000u);

// Dictionary module flags.
constexpr int32_t kDictLower = 0x01;
constexpr int32_t kDictFoldLetters = 0x02;
constexpr int32_t kDictFoldSymbols = 0x04;
constexpr int32_t kDictDropSoftHyphens = 0x08;
constexpr int32_t kDictLanguageLettersOnly = 0x10;
constexpr int32_t kDictUtf8 = 0x20;

// Fields of a language dictionary's word id.
constexpr uint32_t kStemMask = 0x3FFFF;
constexpr uint32_t kCommonWordMask = 0x3FFFFFF;
constexpr uint32_t kEndingShift = 18;
constexpr uint32_t kCaseShift = 26;
constexpr uint32_t kTagShift = 28;
constexpr uint32_t kExactEnding = 255;
constexpr uint64_t kMaxStems = 262143;
constexpr uint64_t kMaxCommonWords = 67108863;

// What init (operation 2) takes.
struct lp_module_config {
  int32_t kind;
  uint32_t lcid;
  int32_t code_page;
  uint32_t tag;
  uint64_t max_word_length;
  int32_t flags;  // negative: the module's defaults
};

// What info (operation 18) gives: {kind, 1, 1, LCID, code page, LCID | kind << 24, tag}.
struct lp_module_info {
  int32_t kind;
  uint32_t version;
  uint32_t revision;
  uint32_t lcid;
  int32_t code_page;
  uint32_t identity;
  uint32_t tag;
};

using lp_enumerate_callback = int (*)(uint32_t id, void* user);

struct lp_module_ops {
  void* (*create)(const ZAQAllocator* allocator, const CCharSet* charset,
                  const lp_module_config* config, uint32_t section);                      // 0
  void (*destroy)(void** holder);                                                        // 1
  int (*init)(const ZAQAllocator* allocator, void** holder, const CCharSet* charset,
              const lp_module_config* config);                                           // 2
  void* unused[5];                                                                       // 3-7
  int (*open_update)(const ZAQAllocator* allocator, void** holder, const CCharSet* charset,
                     fstorage* storage, uint32_t section);                               // 8
  int (*open_for_update)(const ZAQAllocator* allocator, void** holder,
                         const CCharSet* charset, fstorage* storage, uint32_t section);  // 9
  int (*open_read_only)(const ZAQAllocator* allocator, void** holder,
                        const CCharSet* charset, fstorage* storage, uint32_t section);   // 10
  int (*open_dictionaries)(const ZAQAllocator* allocator, void** holder,
                           const CCharSet* charset, fstorage* storage,
                           uint32_t section);                                            // 11
  int (*save)(void** holder, fstorage* storage, uint32_t section, bool big_endian);      // 12
  int (*reset)(void** holder);                                                           // 13
  int (*close)(void** holder);                                                           // 14
  int (*lookup)(void** holder, uint32_t* ids, uint64_t capacity, const char* text,
                int64_t length, uint32_t flags);                                         // 15
  int (*id_to_text)(void** holder, uint32_t id, char* out, uint64_t size);               // 16
  int (*enumerate)(void** holder, lp_enumerate_callback callback, void* user);           // 17
  const lp_module_info* (*info)(void* instance);                                         // 18
  uint64_t (*count)(void* instance);                                                     // 19
};
static_assert(sizeof(lp_module_ops) == 20 * sizeof(void*));

// The dictionary module (kinds 1 and 2), the symbol module (kind 4), the number module
// (kind 5), and the second per-language module, which has no operation at all.
extern const lp_module_ops kDictionaryModule;
extern const lp_module_ops kSymbolModule;
extern const lp_module_ops kNumberModule;
extern const lp_module_ops kSecondModule;

// Drawn once per process: a sender who cannot know it cannot pick words that share a slot of
// the processor's tables (linear probing turns such words into quadratic work).
uint64_t MakeHashSeed();
inline uint64_t HashSeed() {
  static const uint64_t seed = MakeHashSeed();
  return seed;
}

// FNV-1a over bytes from the seeded basis, mixed so that the low bits of a slot depend on
// every bit: the hash of the processor's in-memory tables (never stored).
// The steps are apart so that a caller writing a word byte by byte can hash its prefixes on
// the way.
inline uint64_t HashStart() { return 1469598103934665603ull ^ HashSeed(); }
inline uint64_t HashStep(uint64_t h, uint8_t byte) { return (h ^ byte) * 1099511628211ull; }
inline uint64_t HashFinish(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}
inline uint64_t HashBytes(const char* bytes, size_t length) {
  uint64_t h = HashStart();
  for (size_t i = 0; i < length; ++i) h = HashStep(h, static_cast<uint8_t>(bytes[i]));
  return HashFinish(h);
}

// Dictionaries that write a text into a word alike (the same bytes, letter case and character
// count), though each may refuse other characters: one pass writes a text for all of them.
constexpr int kMaxWriteGroup = 8;
struct DictionaryWriteGroup {
  void* members[kMaxWriteGroup] = {};
  int count = 0;
  // Per byte that is a whole character: the byte written, what it counts, and the members
  // that refuse it.
  uint8_t out[256] = {};
  uint8_t what[256] = {};
  uint8_t refused_by[256] = {};
  uint32_t letters_only = 0;  // bit k: member k takes letters of its language only
};
// Makes the group of one dictionary: false without one.
bool DictionaryWriteGroupStart(DictionaryWriteGroup* group, void* instance);
// Adds the dictionary when it writes like the group's members: false when it does not (or the
// group is full).
bool DictionaryWriteGroupAdd(DictionaryWriteGroup* group, void* instance);

// A text as a group writes it.
struct DictionaryWord {
  size_t length = 0;  // 0: no word
  size_t chars = 0;
  uint32_t lower = 0;
  uint32_t upper = 0;
  bool capitalised = false;
  uint32_t case_class = 0;  // of the id: 3 capitalised, 2 mostly upper case, 1 lower, 0 none
  bool multibyte = false;   // some character is a UTF-8 sequence
  size_t first_nul = 0;     // where the first NUL was written; past the word for none
  uint64_t hash = 0;        // of the whole word, finished
  uint32_t refused = 0;  // bit k: member k refuses the text
  char word[1024];       // NUL-terminated
  // The hash state after each byte, so that the word and its stem need no second pass.
  uint64_t prefix_hash[1024];
};
// The refusals of the members asked (bit k: member k) are noted; a member left out must not be
// asked of the word.
void DictionaryWrite(const DictionaryWriteGroup& group, const char* text, size_t length,
                     uint32_t asked, DictionaryWord* word);
// The lookup (operation 15) of a text of length bytes that the group of the dictionary, as its
// member-th member, wrote into word.
int DictionaryLookupWritten(void* instance, int member, const DictionaryWord& word,
                            size_t length, uint32_t* ids, uint64_t capacity, uint32_t flags);

// A dictionary opened over stored words forgets the words appended since it was opened, and
// from then on keeps the words it meets for one run only, in storage reused by the next run.
void DictionaryDropAppended(void* instance);
// Words the dictionary holds beyond the stored ones.
uint64_t DictionaryAppendedCount(void* instance);

}  // namespace filtration
