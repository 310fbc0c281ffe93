// The symbol module (one punctuation or symbol character) and the number module (a run of
// decimal digits below 2^26): ids that carry the character or the value itself, so they need
// no storage and are set up afresh in every processor mode.
#include <cstdio>
#include <cstring>

#include "foundation/core/memory.h"
#include "plugins/filtration/linguistic/lp_module.h"

namespace filtration {
namespace {

// Leading zeros count towards this limit, though they add nothing to the value.
constexpr uint64_t kMaxDigits = 63;
constexpr uint32_t kMaxNumber = 0x4000000;

// InitAs makes it zeroed and the caller's holder owns it. The charset is only pointed to, so it
// must live as long as the module is used.
struct SimpleModule {
  const ZAQAllocator* allocator;
  const CCharSet* charset;
  lp_module_info info;
  int32_t flags;
  int32_t symbol_count;  // -1 until counted
};

SimpleModule* Of(void** holder) {
  return holder != nullptr ? static_cast<SimpleModule*>(*holder) : nullptr;
}

// Clearing the holder turns a second call into a no-op and lets a later set-up make a new
// instance.
void Destroy(void** holder) {
  SimpleModule* m = Of(holder);
  if (m == nullptr) return;
  ZAQFree(m->allocator, m);
  *holder = nullptr;
}

// Serves the first set-up and later ones alike: an instance already in the holder is filled again
// in place and keeps the allocator it was made with, which Destroy needs.
int InitAs(const ZAQAllocator* allocator, void** holder, const CCharSet* charset,
           const lp_module_config* config, int32_t kind, int32_t default_flags) {
  if (holder == nullptr || charset == nullptr || config == nullptr || !charset->IsSetUp()) {
    return kLpBadArgument;
  }
  allocator = ZAQResolveAllocator(allocator);
  SimpleModule* m = Of(holder);
  if (m == nullptr) {
    m = static_cast<SimpleModule*>(ZAQCalloc(allocator, sizeof(SimpleModule)));
    if (m == nullptr) return kLpNoMemory;
    m->allocator = allocator;
    *holder = m;
  }
  m->charset = charset;
  m->info = lp_module_info{kind, 1, 1, 0, charset->code_page(),
                           static_cast<uint32_t>(kind) << 24, config->tag};
  // Negative flags ask for the default, while 0 is a choice of its own and turns the folding of
  // symbols off.
  m->flags = config->flags >= 0 ? config->flags : default_flags;
  // The count depends on the charset, which may just have changed.
  m->symbol_count = -1;
  return 0;
}

const lp_module_info* Info(void* instance) {
  return instance != nullptr ? &static_cast<SimpleModule*>(instance)->info : nullptr;
}

// --- Symbols ----------------------------------------------------------------------------------

int InitSymbols(const ZAQAllocator* allocator, void** holder, const CCharSet* charset,
                const lp_module_config* config) {
  return InitAs(allocator, holder, charset, config, kModuleSymbols, kDictFoldSymbols);
}

// The byte values that are symbols, as the class table says.
bool IsSymbolByte(const CCharSet& cs, uint8_t b) { return (cs.classes()[b] & kCsPunct) != 0; }

// Gives the number of ids found, 1 or 0, or an error code. Without room for ids a symbol still
// gives 1, so the call can serve as a mere test.
int LookupSymbol(void** holder, uint32_t* ids, uint64_t capacity, const char* text,
                 int64_t length, uint32_t) {
  SimpleModule* m = Of(holder);
  if (m == nullptr) return kLpWrongState;
  if (text == nullptr) return kLpBadArgument;
  const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  const CCharSet& cs = *m->charset;
  // The text must be exactly one character: the length of its first character has to cover all n
  // bytes, so "!!" is no symbol.
  if (n == 0 || cs.CharLength(text, n) != n) return 0;
  uint32_t code;
  if (cs.utf8()) {
    const auto lead = static_cast<uint8_t>(text[0]);
    // The class table speaks of single bytes, so in UTF-8 it answers only for leads below 0x80,
    // and longer characters go to the library.
    const bool symbol =
        lead >= 0x80 ? cs.txmorph()->is_punct_or_symbol(text) != 0 : IsSymbolByte(cs, lead);
    if (!symbol) return 0;
    code = static_cast<uint16_t>(cs.txmorph()->utf8_decode(text));
  } else {
    auto b = static_cast<uint8_t>(text[0]);
    // Folding may lead to a byte of another class, so the test is made again on the result.
    if ((m->flags & kDictFoldSymbols) && IsSymbolByte(cs, b)) b = cs.fold()[b];
    if (!IsSymbolByte(cs, b)) return 0;
    code = b;
  }
  if (ids != nullptr && capacity > 0) ids[0] = m->info.tag << kTagShift | code;
  return 1;
}

// A result of 1 tells that the id carries this module's tag, even when the buffer is missing or
// too small; a small buffer then holds the empty string. A UTF-8 character of three bytes needs a
// size of 4.
int SymbolToText(void** holder, uint32_t id, char* out, uint64_t size) {
  SimpleModule* m = Of(holder);
  if (out != nullptr && size > 0) out[0] = '\0';
  if (m == nullptr) return kLpWrongState;
  if ((id >> kTagShift) != m->info.tag) return 0;
  if (out == nullptr || size == 0) return 1;
  const uint32_t code = id & 0xFFFF;
  if (m->charset->utf8()) {
    char buffer[8] = {};
    const int n = m->charset->txmorph()->utf8_encode(buffer, static_cast<char16_t>(code));
    if (n > 0 && static_cast<uint64_t>(n) + 1 <= size) {
      std::memcpy(out, buffer, static_cast<size_t>(n));
      out[n] = '\0';
    }
  } else if (size >= 2 && code < 256) {
    out[0] = static_cast<char>(code);
    out[1] = '\0';
  }
  return 1;
}

int EnumerateSymbols(void** holder, lp_enumerate_callback callback, void* user) {
  SimpleModule* m = Of(holder);
  if (m == nullptr || callback == nullptr) return 0;
  // In UTF-8 a byte from 128 up is only part of a character, so the walk ends with ASCII.
  const uint32_t last = m->charset->utf8() ? 127 : 255;
  for (uint32_t b = 0; b <= last; ++b) {
    if (!IsSymbolByte(*m->charset, static_cast<uint8_t>(b))) continue;
    // A non-zero result of the callback ends the walk and is passed on to the caller.
    if (const int r = callback(m->info.tag << kTagShift | b, user)) return r;
  }
  return 0;
}

uint64_t CountSymbols(void* instance) {
  auto* m = static_cast<SimpleModule*>(instance);
  if (m == nullptr) return 0;
  // The table is walked when the count is first asked for, and the result is kept until the next
  // set-up.
  if (m->symbol_count < 0) {
    int32_t count = 0;
    for (int b = 0; b < 256; ++b) count += IsSymbolByte(*m->charset, static_cast<uint8_t>(b));
    m->symbol_count = count;
  }
  return static_cast<uint64_t>(m->symbol_count);
}

// --- Numbers ----------------------------------------------------------------------------------

int InitNumbers(const ZAQAllocator* allocator, void** holder, const CCharSet* charset,
                const lp_module_config* config) {
  // With tag 0 an id would be the bare value, and the text "0" would get id 0.
  if (config == nullptr || config->tag == 0) return kLpBadArgument;
  return InitAs(allocator, holder, charset, config, kModuleNumbers, 0);
}

int LookupNumber(void** holder, uint32_t* ids, uint64_t capacity, const char* text,
                 int64_t length, uint32_t) {
  SimpleModule* m = Of(holder);
  if (m == nullptr) return kLpWrongState;
  if (text == nullptr) return kLpBadArgument;
  const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  if (n == 0 || n > kMaxDigits) return 0;
  // Decimal digits of other scripts have values of their own; only 0-9 make numbers here.
  uint32_t value = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c < '0' || c > '9') return 0;
    // In a single-byte charset the class table must call the byte a digit as well.
    if (!m->charset->utf8() && !(m->charset->classes()[c] & kCsDigit)) return 0;
    // The value is below 2^26 before each step, so the result is at most 671088639 and fits 32
    // bits; this is why the limit is checked after every digit. 67108863 passes, 67108864 does
    // not, and "007" gets the same id as "7".
    value = value * 10 + (c - '0');
    if (value >= kMaxNumber) return 0;
  }
  if (ids != nullptr && capacity > 0) ids[0] = m->info.tag << kTagShift | value;
  return 1;
}

// Gives the number of digits even when out is null or too small, so a caller can size its buffer:
// 1234 gives 4 and needs 5 bytes. The tag is not compared, so the caller must know that the id is
// a number's.
int NumberToText(void** holder, uint32_t id, char* out, uint64_t size) {
  SimpleModule* m = Of(holder);
  if (out != nullptr && size > 0) out[0] = '\0';
  if (m == nullptr) return kLpWrongState;
  char digits[16];
  const int n = std::snprintf(digits, sizeof digits, "%u", id & kCommonWordMask);
  if (out != nullptr && static_cast<uint64_t>(n) + 1 <= size) {
    std::memcpy(out, digits, static_cast<size_t>(n) + 1);
  }
  return n;
}

int EnumerateNumbers(void** holder, lp_enumerate_callback callback, void* user) {
  SimpleModule* m = Of(holder);
  if (m == nullptr || callback == nullptr) return 0;
  // Unless the callback stops it, this makes about 67 million calls.
  for (uint32_t v = 0; v < kMaxNumber; ++v) {
    if (const int r = callback(m->info.tag << kTagShift | v, user)) return r;
  }
  return 0;
}

// The range is fixed, so no instance is needed.
uint64_t CountNumbers(void*) { return kMaxNumber; }

}  // namespace

// The entries are matched to the fields of lp_module_ops by position, so a change in their order
// must be repeated here.
const lp_module_ops kSymbolModule = {nullptr, Destroy, InitSymbols, {}, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, LookupSymbol, SymbolToText, EnumerateSymbols, Info,
                                     CountSymbols};

// Destroy and Info are shared with the symbol module, since both keep a SimpleModule in the
// holder.
const lp_module_ops kNumberModule = {nullptr, Destroy, InitNumbers, {}, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, LookupNumber, NumberToText, EnumerateNumbers, Info,
                                     CountNumbers};

}  // namespace filtration
