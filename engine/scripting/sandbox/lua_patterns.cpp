// string.find, string.match, string.gmatch and string.gsub with Lua 5.1's pattern language,
// matched by a backtracking matcher of our own that counts its steps: the stock matcher runs
// in C, where the count hook never fires, so one pattern could hold a check for minutes.
// string.rep is replaced too: the stock one appends n times, so an empty text repeated 2^31
// times held a check for seconds; and string.lower, whose stock form held several copies of a
// large text.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "engine/scripting/sandbox/lua_sandbox.h"

namespace zaq_lua {

namespace {

constexpr char kEscape = '%';
constexpr const char* kSpecials = "^$*+?.([%-";
constexpr int kCapUnfinished = -1;
constexpr int kCapPosition = -2;
// Steps between two looks at the clock.
constexpr unsigned kStepsPerCheck = 4096;
// Nesting of the matcher's recursion: deeper patterns are refused instead of exhausting the
// native stack.
constexpr int kMaxMatchDepth = 200;

struct MatchState {
  const char* src_init;
  const char* src_end;
  lua_State* L;
  int level;
  int depth;
  unsigned steps;
  struct {
    const char* init;
    ptrdiff_t len;
  } capture[patterns::kMaxCaptures];
};

void Step(MatchState* ms) {
  if (++ms->steps % kStepsPerCheck == 0) CheckTimeLimit(ms->L);
}

// Counts bytes passed over without a match attempt as steps, so a search over a long text
// still meets the time limit.
void StepOver(MatchState* ms, size_t bytes) {
  const unsigned before = ms->steps;
  ms->steps += static_cast<unsigned>(bytes);
  if (before / kStepsPerCheck != ms->steps / kStepsPerCheck || bytes >= kStepsPerCheck) CheckTimeLimit(ms->L);
}

int CheckCapture(MatchState* ms, int l) {
  l -= '1';
  if (l < 0 || l >= ms->level || ms->capture[l].len == kCapUnfinished) {
    return luaL_error(ms->L, "invalid capture index");
  }
  return l;
}

int CaptureToClose(MatchState* ms) {
  int level = ms->level;
  for (level--; level >= 0; level--) {
    if (ms->capture[level].len == kCapUnfinished) return level;
  }
  return luaL_error(ms->L, "invalid pattern capture");
}

[[gnu::always_inline]] inline const char* ClassEnd(MatchState* ms, const char* p) {
  switch (*p++) {
    case kEscape:
      if (*p == '\0') luaL_error(ms->L, "malformed pattern (ends with " LUA_QL("%%") ")");
      return p + 1;
    case '[':
      if (*p == '^') p++;
      do {  // look for a ']'
        if (*p == '\0') luaL_error(ms->L, "malformed pattern (missing " LUA_QL("]") ")");
        if (*(p++) == kEscape && *p != '\0') p++;  // skip escapes (e.g. '%]')
      } while (*p != ']');
      return p + 1;
    default:
      return p;
  }
}

// The classes of the locale in force, as isalpha and the others give them; with glibc read
// from the table those functions read, one load per byte instead of a call.
#if defined(__GLIBC__)
inline bool HasClass(int c, unsigned short bits) { return ((*__ctype_b_loc())[c] & bits) != 0; }
#define ZAQ_CLASS(name, bits, function) \
  inline bool name(int c) { return HasClass(c, bits); }
#else
#define ZAQ_CLASS(name, bits, function) \
  inline bool name(int c) { return function(c) != 0; }
#endif
ZAQ_CLASS(IsAlpha, _ISalpha, std::isalpha)
ZAQ_CLASS(IsCntrl, _IScntrl, std::iscntrl)
ZAQ_CLASS(IsDigit, _ISdigit, std::isdigit)
ZAQ_CLASS(IsLower, _ISlower, std::islower)
ZAQ_CLASS(IsPunct, _ISpunct, std::ispunct)
ZAQ_CLASS(IsSpace, _ISspace, std::isspace)
ZAQ_CLASS(IsUpper, _ISupper, std::isupper)
ZAQ_CLASS(IsAlnum, _ISalnum, std::isalnum)
ZAQ_CLASS(IsXdigit, _ISxdigit, std::isxdigit)
#undef ZAQ_CLASS

bool MatchClass(int c, int cl) {
  bool res;
  // An ASCII capital lowers to its small letter in every locale that could change the answer
  // (no class letter lowers otherwise): no call for it.
  const int lower = cl >= 'A' && cl <= 'Z' ? cl + ('a' - 'A') : (cl < 0x80 ? cl : std::tolower(cl));
  switch (lower) {
    case 'a': res = IsAlpha(c); break;
    case 'c': res = IsCntrl(c); break;
    case 'd': res = IsDigit(c); break;
    case 'l': res = IsLower(c); break;
    case 'p': res = IsPunct(c); break;
    case 's': res = IsSpace(c); break;
    case 'u': res = IsUpper(c); break;
    case 'w': res = IsAlnum(c); break;
    case 'x': res = IsXdigit(c); break;
    case 'z': res = c == 0; break;
    default: return cl == c;
  }
  return IsUpper(cl) ? !res : res;
}

// p is at '[', ec at the closing ']'.
bool MatchBracketClass(int c, const char* p, const char* ec) {
  bool sig = true;
  if (*(p + 1) == '^') {
    sig = false;
    p++;  // skip the '^'
  }
  while (++p < ec) {
    if (*p == kEscape) {
      p++;
      if (MatchClass(c, static_cast<unsigned char>(*p))) return sig;
    } else if (*(p + 1) == '-' && (p + 2 < ec)) {
      p += 2;
      if (static_cast<unsigned char>(*(p - 2)) <= c && c <= static_cast<unsigned char>(*p)) return sig;
    } else if (static_cast<unsigned char>(*p) == c) {
      return sig;
    }
  }
  return !sig;
}

// Inlined: it runs for every byte an item is tried on.
[[gnu::always_inline]] inline bool SingleMatch(int c, const char* p, const char* ep) {
  switch (*p) {
    case '.': return true;
    case kEscape: return MatchClass(c, static_cast<unsigned char>(*(p + 1)));
    case '[': return MatchBracketClass(c, p, ep - 1);
    default: return static_cast<unsigned char>(*p) == c;
  }
}

const char* DoMatch(MatchState* ms, const char* s, const char* p);

const char* MatchBalance(MatchState* ms, const char* s, const char* p) {
  if (*p == 0 || *(p + 1) == 0) luaL_error(ms->L, "unbalanced pattern");
  if (*s != *p) return nullptr;
  int b = *p;
  int e = *(p + 1);
  int cont = 1;
  while (++s < ms->src_end) {
    Step(ms);
    if (*s == e) {
      if (--cont == 0) return s + 1;
    } else if (*s == b) {
      cont++;
    }
  }
  return nullptr;
}

// The bytes a single item matches, as 256 bits: a run of the item is then one bit test per
// byte instead of a walk through the item's syntax.
struct ByteSet {
  uint64_t bits[4];
  bool Has(unsigned char c) const { return ((bits[c >> 6] >> (c & 63)) & 1) != 0; }
  void Add(unsigned char c) { bits[c >> 6] |= uint64_t{1} << (c & 63); }
  void Invert() {
    for (uint64_t& w : bits) w = ~w;
  }
};

// The set of a class letter (lower case), built at the first use from the locale's classes in
// force: with glibc kept per thread while the class table it was built from is in force.
const ByteSet& ClassSet(int cl) {
  struct Cache {
    const void* table = nullptr;
    bool built[26] = {};
    ByteSet sets[26];
  };
  thread_local Cache cache;
#if defined(__GLIBC__)
  const void* table = *__ctype_b_loc();
#else
  const void* table = &cache;
#endif
  if (cache.table != table) {
    std::fill(std::begin(cache.built), std::end(cache.built), false);
    cache.table = table;
  }
  const int k = cl - 'a';
  if (!cache.built[k]) {
    ByteSet set{};
    for (int c = 0; c < 256; ++c) {
      if (MatchClass(c, cl)) set.Add(static_cast<unsigned char>(c));
    }
    cache.sets[k] = set;
    cache.built[k] = true;
  }
  return cache.sets[k];
}

// The class letters MatchClass knows, in ASCII: any other escaped byte is itself.
bool IsClassLetter(int cl) {
  switch (cl) {
    case 'a': case 'c': case 'd': case 'l': case 'p': case 's': case 'u': case 'w': case 'x': case 'z':
    case 'A': case 'C': case 'D': case 'L': case 'P': case 'S': case 'U': case 'W': case 'X': case 'Z':
      return true;
    default:
      return false;
  }
}

// Adds to set what the escape %cl matches; false for a byte past ASCII, which a locale may
// lower to a class letter: MatchClass reads it.
bool AddEscape(ByteSet* set, int cl) {
  if (IsClassLetter(cl)) {
    const bool upper = cl < 'a';
    const int lower_cl = upper ? cl + ('a' - 'A') : cl;
    ByteSet cs{};
    if (lower_cl == 'z') {
      cs.Add(0);
    } else {
      cs = ClassSet(lower_cl);
    }
    if (upper) cs.Invert();
    for (int w = 0; w < 4; ++w) set->bits[w] |= cs.bits[w];
    return true;
  }
  if (cl >= 0x80) return false;
  set->Add(static_cast<unsigned char>(cl));
  return true;
}

// The set of the single item p..ep as SingleMatch reads it; false when it is left to SingleMatch.
bool BuildItemSet(const char* p, const char* ep, ByteSet* set) {
  *set = ByteSet{};
  switch (*p) {
    case '.':
      set->Invert();
      return true;
    case kEscape:
      return AddEscape(set, static_cast<unsigned char>(p[1]));
    case '[': {
      const char* ec = ep - 1;
      bool sig = true;
      if (*(p + 1) == '^') {
        sig = false;
        p++;
      }
      while (++p < ec) {
        if (*p == kEscape) {
          p++;
          if (!AddEscape(set, static_cast<unsigned char>(*p))) return false;
        } else if (*(p + 1) == '-' && (p + 2 < ec)) {
          p += 2;
          for (int c = static_cast<unsigned char>(*(p - 2)); c <= static_cast<unsigned char>(*p); ++c) {
            set->Add(static_cast<unsigned char>(c));
          }
        } else {
          set->Add(static_cast<unsigned char>(*p));
        }
      }
      if (!sig) set->Invert();
      return true;
    }
    default:
      set->Add(static_cast<unsigned char>(*p));
      return true;
  }
}

// Bytes of a run matched one by one before the item gets its set, which costs more than a
// short run. A bracket class with an escape gets its set at once: each of its bytes costs a
// class lookup, and the escape's set is kept.
constexpr ptrdiff_t kRunBeforeSet = 8;

// The length of the run of item p..ep from s: each byte counts as a step.
ptrdiff_t RunLength(MatchState* ms, const char* s, const char* p, const char* ep) {
  const ptrdiff_t left = ms->src_end - s;
  ptrdiff_t i = 0;
  if (*p != '[' || std::memchr(p + 1, kEscape, static_cast<size_t>(ep - p - 1)) == nullptr) {
    while (i < left && i < kRunBeforeSet && SingleMatch(static_cast<unsigned char>(s[i]), p, ep)) {
      Step(ms);
      i++;
    }
    if (i < kRunBeforeSet || i == left) return i;
  } else if (left == 0) {
    return 0;
  }
  ByteSet set;
  if (!BuildItemSet(p, ep, &set)) {
    while (i < left && SingleMatch(static_cast<unsigned char>(s[i]), p, ep)) {
      Step(ms);
      i++;
    }
    return i;
  }
  // A set of every byte but one (such as [^\n]) ends its run at that byte; -1: no byte is
  // missing, -2: several are.
  int only_missing = -1;
  for (int w = 0; w < 4; ++w) {
    const uint64_t missing = ~set.bits[w];
    if (missing == 0) continue;
    if ((missing & (missing - 1)) != 0 || only_missing >= 0) {
      only_missing = -2;
      break;
    }
    only_missing = w * 64 + __builtin_ctzll(missing);
  }
  // The steps are counted a block at a time, so the clock is still looked at as often.
  for (;;) {
    const ptrdiff_t stop = left - i > ptrdiff_t{kStepsPerCheck} ? i + kStepsPerCheck : left;
    const ptrdiff_t from = i;
    if (only_missing == -1) {
      i = stop;  // every byte, as '.'
    } else if (only_missing >= 0) {
      const void* at = std::memchr(s + i, only_missing, static_cast<size_t>(stop - i));
      i = at != nullptr ? static_cast<const char*>(at) - s : stop;
    } else {
      while (i < stop && set.Has(static_cast<unsigned char>(s[i]))) i++;
    }
    StepOver(ms, static_cast<size_t>(i - from));
    if (i < stop || i == left) return i;
  }
}

// What a match of the rest of a pattern at q must begin with: a single-byte item that must
// match (no quantifier that allows none), after at most a few such items that may be left out
// ('?'). An attempt where the byte matches none of them fails at its steps through them (one
// each), so such places can be passed over.
struct RestStart {
  static constexpr int kMaxItems = 4;
  const char* p[kMaxItems];
  const char* ep[kMaxItems];
  int count = 0;  // the items, and the steps of a failed attempt

  bool Matches(int c) const {
    for (int k = 0; k < count; ++k) {
      if (SingleMatch(c, p[k], ep[k])) return true;
    }
    return false;
  }
  // One byte the rest must begin with (count 1, a plain byte), else -1.
  int OnlyByte() const {
    return count == 1 && *p[0] != '.' && *p[0] != kEscape && *p[0] != '[' ? static_cast<unsigned char>(*p[0]) : -1;
  }
};

// Fills rs for the rest at q; false when the rest does not begin that way.
bool ReadRestStart(MatchState* ms, const char* q, RestStart* rs) {
  for (rs->count = 0; rs->count < RestStart::kMaxItems;) {
    switch (*q) {
      case '\0': case '(': case ')': case '$':
        return false;
      case kEscape:
        if (q[1] == 'b' || q[1] == 'f' || IsDigit(static_cast<unsigned char>(q[1]))) return false;
        break;
      default:
        break;
    }
    const char* e = ClassEnd(ms, q);
    if (*e == '*' || *e == '-') return false;
    rs->p[rs->count] = q;
    rs->ep[rs->count] = e;
    rs->count++;
    if (*e != '?') return true;
    q = e + 1;
  }
  return false;
}

// The nesting check of the first DoMatch a search makes, made before passing over places.
void CheckDepth(MatchState* ms) {
  if (ms->depth + 1 > kMaxMatchDepth) luaL_error(ms->L, "pattern too complex");
}

const char* MaxExpand(MatchState* ms, const char* s, const char* p, const char* ep) {
  ptrdiff_t i = RunLength(ms, s, p, ep);
  const char* q = ep + 1;
  RestStart rs;
  if (i > 0 && ReadRestStart(ms, q, &rs)) {
    // Only the places where the rest can begin are tried; each one passed over is the steps
    // its failed attempt would have taken.
    CheckDepth(ms);
    const int only = rs.OnlyByte();
    while (i >= 0) {
      ptrdiff_t j = i;
      if (s + j == ms->src_end) --j;
      const ptrdiff_t low = j - ptrdiff_t{kStepsPerCheck} > 0 ? j - kStepsPerCheck : 0;
      if (only >= 0) {
        const void* at = j >= low ? memrchr(s + low, only, static_cast<size_t>(j - low + 1)) : nullptr;
        j = at != nullptr ? static_cast<const char*>(at) - s : low - 1;
      } else {
        while (j >= low && !rs.Matches(static_cast<unsigned char>(s[j]))) --j;
      }
      StepOver(ms, static_cast<size_t>(i - j) * static_cast<size_t>(rs.count));
      i = j;
      if (i < low) {
        if (low == 0) return nullptr;
        continue;  // the next block down
      }
      const char* res = DoMatch(ms, s + i, q);
      if (res) return res;
      i--;
    }
    return nullptr;
  }
  // Try with the most repetitions, then one less, and so on.
  while (i >= 0) {
    const char* res = DoMatch(ms, (s + i), ep + 1);
    if (res) return res;
    i--;
  }
  return nullptr;
}

const char* MinExpand(MatchState* ms, const char* s, const char* p, const char* ep) {
  const char* q = ep + 1;
  RestStart rs;
  if (ReadRestStart(ms, q, &rs)) {
    // As in MaxExpand: only where the rest can begin is a match tried.
    CheckDepth(ms);
    const char* end = ms->src_end;
    const bool any = *p == '.';
    const int only = rs.OnlyByte();
    const auto steps = static_cast<size_t>(rs.count);
    for (;;) {
      const char* from = s;
      const char* stop = end - s > ptrdiff_t{kStepsPerCheck} ? s + kStepsPerCheck : end;
      if (any && only >= 0) {
        const void* at = std::memchr(s, only, static_cast<size_t>(stop - s));
        s = at != nullptr ? static_cast<const char*>(at) : stop;
      } else {
        while (s < stop && !rs.Matches(static_cast<unsigned char>(*s)) &&
               SingleMatch(static_cast<unsigned char>(*s), p, ep)) {
          ++s;
        }
      }
      StepOver(ms, static_cast<size_t>(s - from) * steps);
      if (s == stop && s != end) continue;
      if (s == end || !rs.Matches(static_cast<unsigned char>(*s))) {
        StepOver(ms, steps);  // the attempt here fails, and the item matches no further
        return nullptr;
      }
      const char* res = DoMatch(ms, s, q);
      if (res != nullptr) return res;
      if (SingleMatch(static_cast<unsigned char>(*s), p, ep)) {
        s++;
      } else {
        return nullptr;
      }
    }
  }
  for (;;) {
    const char* res = DoMatch(ms, s, ep + 1);
    if (res != nullptr) return res;
    if (s < ms->src_end && SingleMatch(static_cast<unsigned char>(*s), p, ep)) {
      s++;
    } else {
      return nullptr;
    }
  }
}

const char* StartCapture(MatchState* ms, const char* s, const char* p, int what) {
  int level = ms->level;
  if (level >= patterns::kMaxCaptures) luaL_error(ms->L, "too many captures");
  ms->capture[level].init = s;
  ms->capture[level].len = what;
  ms->level = level + 1;
  const char* res = DoMatch(ms, s, p);
  if (res == nullptr) ms->level--;  // undo the capture
  return res;
}

const char* EndCapture(MatchState* ms, const char* s, const char* p) {
  int l = CaptureToClose(ms);
  ms->capture[l].len = s - ms->capture[l].init;
  const char* res = DoMatch(ms, s, p);
  if (res == nullptr) ms->capture[l].len = kCapUnfinished;
  return res;
}

const char* MatchCapture(MatchState* ms, const char* s, int l) {
  l = CheckCapture(ms, l);
  size_t len = static_cast<size_t>(ms->capture[l].len);
  if (static_cast<size_t>(ms->src_end - s) >= len && std::memcmp(ms->capture[l].init, s, len) == 0) {
    return s + len;
  }
  return nullptr;
}

const char* MatchHere(MatchState* ms, const char* s, const char* p);

// The nesting is counted here, not by a guard object: an error discards the whole state, and
// the body keeps its tail calls.
const char* DoMatch(MatchState* ms, const char* s, const char* p) {
  if (++ms->depth > kMaxMatchDepth) luaL_error(ms->L, "pattern too complex");
  const char* result = MatchHere(ms, s, p);
  --ms->depth;
  return result;
}

const char* MatchHere(MatchState* ms, const char* s, const char* p) {
  for (;;) {
    Step(ms);
    switch (*p) {
      case '(':
        if (*(p + 1) == ')') return StartCapture(ms, s, p + 2, kCapPosition);
        return StartCapture(ms, s, p + 1, kCapUnfinished);
      case ')':
        return EndCapture(ms, s, p + 1);
      case kEscape:
        switch (*(p + 1)) {
          case 'b':
            s = MatchBalance(ms, s, p + 2);
            if (s == nullptr) return nullptr;
            p += 4;
            continue;
          case 'f': {
            p += 2;
            if (*p != '[') luaL_error(ms->L, "missing " LUA_QL("[") " after " LUA_QL("%%f") " in pattern");
            const char* ep = ClassEnd(ms, p);
            int previous = (s == ms->src_init) ? '\0' : static_cast<unsigned char>(*(s - 1));
            if (MatchBracketClass(previous, p, ep - 1) ||
                !MatchBracketClass(static_cast<unsigned char>(*s), p, ep - 1)) {
              return nullptr;
            }
            p = ep;
            continue;
          }
          default:
            if (IsDigit(static_cast<unsigned char>(*(p + 1)))) {
              s = MatchCapture(ms, s, static_cast<unsigned char>(*(p + 1)));
              if (s == nullptr) return nullptr;
              p += 2;
              continue;
            }
            break;  // an ordinary class such as %a
        }
        break;
      case '\0':
        return s;  // end of pattern
      case '$':
        if (*(p + 1) == '\0') return (s == ms->src_end) ? s : nullptr;
        break;
      default:
        break;
    }
    const char* ep = ClassEnd(ms, p);
    bool m = s < ms->src_end && SingleMatch(static_cast<unsigned char>(*s), p, ep);
    switch (*ep) {
      case '?': {
        if (m) {
          const char* res = DoMatch(ms, s + 1, ep + 1);
          if (res != nullptr) return res;
        }
        p = ep + 1;
        continue;
      }
      case '*':
        return MaxExpand(ms, s, p, ep);
      case '+':
        return m ? MaxExpand(ms, s + 1, p, ep) : nullptr;
      case '-':
        return MinExpand(ms, s, p, ep);
      default:
        if (!m) return nullptr;
        s++;
        p = ep;
        continue;
    }
  }
}

// When every match must begin with one character of the pattern's first item (a single
// character or class with no quantifier that allows zero), the start positions where it does
// not match can be skipped without trying a match there. Null when that does not hold.
const char* FirstItemEnd(MatchState* ms, const char* p) {
  switch (*p) {
    case '\0':
    case '(':
    case ')':
      return nullptr;
    case '$':
      if (*(p + 1) == '\0') return nullptr;
      break;
    case kEscape:
      if (*(p + 1) == 'b' || *(p + 1) == 'f' || IsDigit(static_cast<unsigned char>(*(p + 1)))) return nullptr;
      break;
    default:
      break;
  }
  const char* ep = ClassEnd(ms, p);
  if (*ep == '*' || *ep == '?' || *ep == '-') return nullptr;
  return ep;
}

// FindPlain out of line, for the start finder, which is inlined where it is used.
const char* FindPlainFrom(const char* s1, size_t l1, const char* s2, size_t l2);

// The places where a match can begin, found by searches instead of a match attempt at every
// byte: a pattern whose first items are plain characters (the literal prefix) is looked for
// with memchr or the plain search; one whose first item is a class, by the class's bytes
// (memchr for up to three of them, a byte table otherwise). A class is tried byte by byte
// first, since its table costs more than a short text.
class StartFinder {
 public:
  // p: the pattern after an anchor; first_end: FirstItemEnd of it.
  StartFinder(MatchState* ms, const char* p, const char* first_end) : ms_(ms), p_(p), first_end_(first_end) {
    if (first_end == nullptr) return;
    const char* q = p;
    while (literal_length_ < kMaxLiteral) {
      int c = 0;
      const char* next = LiteralItem(q, &c);
      if (next == nullptr) break;
      const char quantifier = *next;
      if (quantifier == '*' || quantifier == '?' || quantifier == '-') break;
      literal_[literal_length_++] = static_cast<char>(c);
      if (quantifier == '+') return;
      q = next;
    }
    // The single-byte items with no quantifier after those Next matches (the literal prefix,
    // else the first item) begin here; Begin reads them as it needs them.
    if (literal_length_ == 0) {
      if (*first_end == '+') return;
      q = first_end;
    }
    quick_start_ = quick_next_ = q;
  }

  bool active() const { return first_end_ != nullptr; }

  // Where the match attempt at s, a place Next gave, goes on. Null when one of the leading
  // single-byte items after those Next matched does not match there: the attempt would fail,
  // so it is not made. Else the pattern after the items that match and, in *at, the text
  // after them. Either way the steps the attempt takes over those items are counted.
  const char* Begin(const char* s, const char** at) {
    *at = s;
    if (quick_start_ == nullptr) return p_;
    const ptrdiff_t known = literal_length_ > 0 ? static_cast<ptrdiff_t>(literal_length_) : 1;
    const ptrdiff_t left = ms_->src_end - s - known;
    for (int j = 0;; ++j) {
      if (j == quick_count_ && !ReadQuickItem()) {
        StepOver(ms_, static_cast<size_t>(known + j));
        *at = s + known + j;
        return j > 0 ? quick_[j - 1].ep : quick_start_;
      }
      if (j >= left || !SingleMatch(static_cast<unsigned char>(s[known + j]), quick_[j].p, quick_[j].ep)) {
        StepOver(ms_, static_cast<size_t>(known + j) + 1);
        return nullptr;
      }
    }
  }

  // The next single-byte item with no quantifier, up to the first other item or one whose
  // syntax is bad (the matcher raises that error if it gets there); false when there is none.
  bool ReadQuickItem() {
    if (quick_next_ == nullptr || quick_count_ == kMaxQuick) return false;
    const char* e = WellFormedItemEnd(quick_next_);
    if (e == nullptr || *e == '*' || *e == '+' || *e == '?' || *e == '-') {
      quick_next_ = nullptr;
      return false;
    }
    quick_[quick_count_++] = {quick_next_, e};
    quick_next_ = e;
    return true;
  }

  // The first position from s where a match can begin, or the end of the text.
  const char* Next(const char* s) {
    const char* end = ms_->src_end;
    if (s >= end) return end;
    const char* found = end;
    if (literal_length_ == 1) {
      const void* at = std::memchr(s, static_cast<unsigned char>(literal_[0]), static_cast<size_t>(end - s));
      if (at != nullptr) found = static_cast<const char*>(at);
    } else if (literal_length_ > 1) {
      const char* at = FindPlainFrom(s, static_cast<size_t>(end - s), literal_, literal_length_);
      if (at != nullptr) found = at;
    } else {
      found = NextOfClass(s);
    }
    StepOver(ms_, static_cast<size_t>(found - s));
    return found;
  }

 private:
  static constexpr size_t kMaxLiteral = 64;
  static constexpr int kMaxQuick = 16;

  // The end of the single-byte item at q, or null for any other item or bad syntax.
  static const char* WellFormedItemEnd(const char* q) {
    switch (*q) {
      case '\0': case '(': case ')': case '$':
        return nullptr;
      case kEscape:
        if (q[1] == '\0' || q[1] == 'b' || q[1] == 'f' || IsDigit(static_cast<unsigned char>(q[1]))) return nullptr;
        return q + 2;
      case '[': {
        const char* e = q + 1;
        if (*e == '^') e++;
        do {
          if (*e == '\0') return nullptr;
          if (*(e++) == kEscape && *e != '\0') e++;
        } while (*e != ']');
        return e + 1;
      }
      default:
        return q + 1;
    }
  }
  // Bytes walked one by one before the class gets its table.
  static constexpr ptrdiff_t kPerByteRun = 256;
  // A memchr for one byte of a small class looks this far ahead at most, so a rare byte of
  // the class costs no scan of the whole text at every start.
  static constexpr ptrdiff_t kLookAhead = 4096;
  static constexpr int kMaxSearchBytes = 3;

  // The character a plain item matches and the item's end; null when the item at q is
  // anything else (a class, a capture, an anchor, the end).
  static const char* LiteralItem(const char* q, int* c) {
    switch (*q) {
      case '\0': case '^': case '$': case '*': case '+': case '?': case '.': case '(': case ')': case '[':
        return nullptr;
      case kEscape:
        if (q[1] == '\0' || IsAlnum(static_cast<unsigned char>(q[1]))) return nullptr;
        *c = static_cast<unsigned char>(q[1]);
        return q + 2;
      default:
        *c = static_cast<unsigned char>(*q);
        return q + 1;
    }
  }

  bool Matches(const char* s) const {
    return SingleMatch(static_cast<unsigned char>(*s), p_, first_end_);
  }

  const char* NextOfClass(const char* s) {
    const char* end = ms_->src_end;
    if (!table_ready_) {
      const char* stop = end - s > kPerByteRun - walked_ ? s + (kPerByteRun - walked_) : end;
      const char* from = s;
      while (s < stop && !Matches(s)) ++s;
      walked_ += s - from;
      if (s < stop || s == end) return s;
      BuildTable();
    }
    if (search_count_ > 0) {
      for (;;) {
        const char* candidate = end;  // the nearest byte of the class found
        const char* horizon = end;    // the nearest place a look-ahead stopped without one
        for (int k = 0; k < search_count_; ++k) {
          // A cached place stays good while it is ahead of s: the byte does not occur between
          // the search's start and it.
          if (next_[k] == nullptr || next_[k] < s || (!found_[k] && next_[k] == s)) {
            const char* limit = end - s > kLookAhead ? s + kLookAhead : end;
            const void* at = std::memchr(s, search_[k], static_cast<size_t>(limit - s));
            found_[k] = at != nullptr;
            next_[k] = found_[k] ? static_cast<const char*>(at) : limit;
          }
          if (found_[k]) {
            if (next_[k] < candidate) candidate = next_[k];
          } else if (next_[k] < horizon) {
            horizon = next_[k];
          }
        }
        if (candidate <= horizon || horizon == end) return candidate;
        s = horizon;
      }
    }
    while (s < end && !table_[static_cast<unsigned char>(*s)]) ++s;
    return s;
  }

  void BuildTable() {
    int count = 0;
    for (int c = 0; c < 256; ++c) {
      table_[c] = SingleMatch(c, p_, first_end_);
      if (table_[c] && count++ < kMaxSearchBytes) search_[count - 1] = c;
    }
    search_count_ = count <= kMaxSearchBytes ? count : 0;
    table_ready_ = true;
  }

  MatchState* ms_;
  const char* p_;
  const char* first_end_;
  char literal_[kMaxLiteral];
  size_t literal_length_ = 0;
  struct Item {
    const char* p;
    const char* ep;
  };
  Item quick_[kMaxQuick];
  int quick_count_ = 0;
  const char* quick_start_ = nullptr;  // the first of those items, null when there are none
  const char* quick_next_ = nullptr;   // where the next item to read begins, null past the last
  bool table_ready_ = false;
  ptrdiff_t walked_ = 0;
  bool table_[256];  // filled whole by BuildTable
  int search_[kMaxSearchBytes] = {};
  int search_count_ = 0;
  const char* next_[kMaxSearchBytes] = {};
  bool found_[kMaxSearchBytes] = {};
};

#if defined(__SSE2__)
// The candidates of a block of starts from i (bit k: start i + k) compared whole, in order.
// True when the search has ended: at a match, or with memmem's answer once the comparisons
// ran past the budget; *found is then the answer. Out of line: the scans that call it keep
// their vectors in registers.
template <typename Mask>
[[gnu::noinline]] bool TestCandidates(const char* s1, size_t l1, const char* s2, size_t l2, size_t i, Mask mask,
                                      size_t* budget, const char** found) {
  while (mask != 0) {
    const size_t at = i + static_cast<size_t>(__builtin_ctzll(mask));
    if (std::memcmp(s1 + at + 1, s2 + 1, l2 - 2) == 0) {
      *found = s1 + at;
      return true;
    }
    if (--*budget == 0) {
      *found = static_cast<const char*>(memmem(s1 + at + 1, l1 - at - 1, s2, l2));
      return true;
    }
    mask &= mask - 1;
  }
  return false;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZAQ_PLAIN_AVX2 1
// The starts of a at which the needle's first byte is, of thirty-two, as bytes of all ones,
// where b = a + the needle's length less one holds its last byte.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256i Candidates32(const char* a, const char* b,
                                                                                   __m256i first, __m256i last) {
  return _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)), first),
                          _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)), last));
}

[[gnu::always_inline]] __attribute__((target("avx2"))) inline uint64_t Mask64(__m256i low, __m256i high) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(low)) |
         static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(high))) << 32;
}

// The blocks of a hundred and twenty-eight starts of a search on a processor with AVX2, then
// one of sixty-four, tested on the first and the last byte of the needle: the loop only looks
// for a block with a candidate, which is then compared out of the loop. The starts left
// (fewer than sixty-four) go on sixteen at a time. Returns where they begin, or SIZE_MAX when
// the search has ended (*found).
__attribute__((target("avx2"))) size_t ScanPlainAvx2(const char* s1, size_t l1, const char* s2, size_t l2,
                                                     size_t starts, size_t* budget, const char** found) {
  const char* const tail = s1 + l2 - 1;  // where the last byte of the needle is at start 0
  size_t i = 0;
  while (i + 128 <= starts) {
    const __m256i first = _mm256_set1_epi8(s2[0]);
    const __m256i last = _mm256_set1_epi8(s2[l2 - 1]);
    __m256i m0;
    __m256i m1;
    __m256i m2;
    __m256i m3;
    for (;;) {
      m0 = Candidates32(s1 + i, tail + i, first, last);
      m1 = Candidates32(s1 + i + 32, tail + i + 32, first, last);
      m2 = Candidates32(s1 + i + 64, tail + i + 64, first, last);
      m3 = Candidates32(s1 + i + 96, tail + i + 96, first, last);
      const __m256i any = _mm256_or_si256(_mm256_or_si256(m0, m1), _mm256_or_si256(m2, m3));
      if (!_mm256_testz_si256(any, any)) break;
      i += 128;
      if (i + 128 > starts) break;
    }
    if (i + 128 > starts) break;
    const uint64_t high = Mask64(m2, m3);
    const uint64_t low = Mask64(m0, m1);
    if (low != 0 && TestCandidates(s1, l1, s2, l2, i, low, budget, found)) return SIZE_MAX;
    if (high != 0 && TestCandidates(s1, l1, s2, l2, i + 64, high, budget, found)) return SIZE_MAX;
    i += 128;
  }
  if (i + 64 <= starts) {
    const __m256i first = _mm256_set1_epi8(s2[0]);
    const __m256i last = _mm256_set1_epi8(s2[l2 - 1]);
    const uint64_t mask =
        Mask64(Candidates32(s1 + i, tail + i, first, last), Candidates32(s1 + i + 32, tail + i + 32, first, last));
    if (mask != 0 && TestCandidates(s1, l1, s2, l2, i, mask, budget, found)) return SIZE_MAX;
    i += 64;
  }
  return i;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2") != 0;
  return has;
}
#endif
#endif

// A plain search: sixteen start positions at a time (sixty-four with AVX2) are tested on the
// first and the last byte of the needle and only those that pass are compared whole. A text
// that makes too many of them pass goes on with memmem, whose cost stays linear. Inlined: it
// runs for every plain string.find, mostly over short texts.
[[gnu::always_inline]] inline const char* FindPlain(const char* s1, size_t l1, const char* s2, size_t l2) {
  if (l2 == 0) return s1;
  if (l2 > l1) return nullptr;
  if (l2 == 1) return static_cast<const char*>(std::memchr(s1, static_cast<unsigned char>(*s2), l1));
  // A long needle in a long text: memmem's shift table passes over most of the text, where
  // the test below reads every byte; its set-up costs more than a short text.
  constexpr size_t kSkippingNeedle = 64;
  constexpr size_t kSkippingText = 1024;
  if (l2 >= kSkippingNeedle && l1 >= kSkippingText) return static_cast<const char*>(memmem(s1, l1, s2, l2));
  size_t i = 0;
#if defined(__SSE2__)
  const size_t starts = l1 - l2 + 1;
  // Whole comparisons before memmem takes over: fewer for a longer needle, so that the bytes
  // they compare stay within a few times the text.
  size_t budget = 64 + (l2 < 16 ? l1 / 8 : l1 / (l2 / 2));
  const char* found = nullptr;
#if defined(ZAQ_PLAIN_AVX2)
  // Not for a short text, where the call costs more than the blocks it saves.
  if (starts >= 128 && HasAvx2()) {
    size_t wide_budget = budget;
    const char* wide_found = nullptr;
    i = ScanPlainAvx2(s1, l1, s2, l2, starts, &wide_budget, &wide_found);
    if (i == SIZE_MAX) return wide_found;
    budget = wide_budget;
  }
#endif
  const __m128i first = _mm_set1_epi8(s2[0]);
  const __m128i last = _mm_set1_epi8(s2[l2 - 1]);
  for (; i + 16 <= starts; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + i + l2 - 1));
    const auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    if (mask != 0 && TestCandidates(s1, l1, s2, l2, i, mask, &budget, &found)) return found;
  }
  // The last starts, fewer than sixteen: the block that ends at the last start, less the
  // starts tested already. A text of fewer than sixteen starts goes one by one: memmem's
  // set-up costs more than they do.
  if (i < starts && starts >= 16) {
    const size_t from = starts - 16;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + from));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + from + l2 - 1));
    const auto both = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    const unsigned mask = both & (0xFFFFu << (i - from));
    if (mask != 0 && TestCandidates(s1, l1, s2, l2, from, mask, &budget, &found)) return found;
    return nullptr;
  }
  for (; i < starts; ++i) {
    if (s1[i] == s2[0] && s1[i + l2 - 1] == s2[l2 - 1] && std::memcmp(s1 + i + 1, s2 + 1, l2 - 2) == 0) {
      return s1 + i;
    }
  }
  return nullptr;
#else
  const void* found = memmem(s1 + i, l1 - i, s2, l2);
  return static_cast<const char*>(found);
#endif
}

const char* FindPlainFrom(const char* s1, size_t l1, const char* s2, size_t l2) {
  return FindPlain(s1, l1, s2, l2);
}

void PushOneCapture(MatchState* ms, int i, const char* s, const char* e) {
  if (i >= ms->level) {
    if (i == 0) {
      lua_pushlstring(ms->L, s, e - s);  // the whole match
    } else {
      luaL_error(ms->L, "invalid capture index");
    }
    return;
  }
  ptrdiff_t l = ms->capture[i].len;
  if (l == kCapUnfinished) luaL_error(ms->L, "unfinished capture");
  if (l == kCapPosition) {
    lua_pushinteger(ms->L, ms->capture[i].init - ms->src_init + 1);
  } else {
    lua_pushlstring(ms->L, ms->capture[i].init, l);
  }
}

int PushCaptures(MatchState* ms, const char* s, const char* e) {
  int nlevels = (ms->level == 0 && s) ? 1 : ms->level;
  luaL_checkstack(ms->L, nlevels, "too many captures");
  for (int i = 0; i < nlevels; i++) PushOneCapture(ms, i, s, e);
  return nlevels;
}

ptrdiff_t StartPosition(ptrdiff_t pos, size_t len) {
  if (pos < 0) pos += static_cast<ptrdiff_t>(len) + 1;
  return (pos >= 0) ? pos : 0;
}

void InitState(MatchState* ms, lua_State* L, const char* s, size_t ls) {
  ms->L = L;
  ms->src_init = s;
  ms->src_end = s + ls;
  ms->depth = 0;
  ms->steps = 0;
}

// The optional start position: a number is read as it is, an absent one is 1, and anything
// else goes the checked way (a numeric string converts, the rest raise).
lua_Integer StartArgument(lua_State* L, int i) {
  switch (lua_type(L, i)) {
    case LUA_TNUMBER: return lua_tointeger(L, i);
    case LUA_TNONE:
    case LUA_TNIL: return 1;
    default: return luaL_checkinteger(L, i);
  }
}

int FindAux(lua_State* L, bool find) {
  size_t l1 = 0;
  size_t l2 = 0;
  const char* s = luaL_checklstring(L, 1, &l1);
  const char* p = luaL_checklstring(L, 2, &l2);
  ptrdiff_t init = StartPosition(StartArgument(L, 3), l1) - 1;
  if (init < 0) {
    init = 0;
  } else if (static_cast<size_t>(init) > l1) {
    init = static_cast<ptrdiff_t>(l1);
  }
  // The plain argument is read only for a needle with a special byte: it changes nothing else.
  if (find && (std::strpbrk(p, kSpecials) == nullptr || lua_toboolean(L, 4))) {
    const char* s2 = FindPlain(s + init, l1 - init, p, l2);
    if (s2 != nullptr) {
      lua_pushinteger(L, s2 - s + 1);
      lua_pushinteger(L, s2 - s + static_cast<ptrdiff_t>(l2));
      return 2;
    }
  } else {
    MatchState ms;
    bool anchor = (*p == '^') && (p++, true);
    const char* s1 = s + init;
    InitState(&ms, L, s, l1);
    StartFinder starts(&ms, p, anchor ? nullptr : FirstItemEnd(&ms, p));
    do {
      const char* from = s1;
      const char* rest = p;
      if (starts.active()) {
        s1 = starts.Next(s1);
        if (s1 == ms.src_end) break;
        rest = starts.Begin(s1, &from);
        if (rest == nullptr) continue;
      }
      ms.level = 0;
      const char* e = DoMatch(&ms, from, rest);
      if (e != nullptr) {
        if (find) {
          lua_pushinteger(L, s1 - s + 1);  // start
          lua_pushinteger(L, e - s);       // end
          return PushCaptures(&ms, nullptr, nullptr) + 2;
        }
        return PushCaptures(&ms, s1, e);
      }
    } while (s1++ < ms.src_end && !anchor);
  }
  lua_pushnil(L);
  return 1;
}

int StrFind(lua_State* L) { return FindAux(L, true); }
int StrMatch(lua_State* L) { return FindAux(L, false); }

int GmatchAux(lua_State* L) {
  MatchState ms;
  size_t ls = 0;
  const char* s = lua_tolstring(L, lua_upvalueindex(1), &ls);
  const char* p = lua_tostring(L, lua_upvalueindex(2));
  InitState(&ms, L, s, ls);
  StartFinder starts(&ms, p, FirstItemEnd(&ms, p));
  for (const char* src = s + static_cast<size_t>(lua_tointeger(L, lua_upvalueindex(3)));
       src <= ms.src_end; src++) {
    const char* from = src;
    const char* rest = p;
    if (starts.active()) {
      src = starts.Next(src);
      if (src == ms.src_end) break;
      rest = starts.Begin(src, &from);
      if (rest == nullptr) continue;
    }
    ms.level = 0;
    const char* e = DoMatch(&ms, from, rest);
    if (e != nullptr) {
      lua_Integer newstart = e - s;
      if (e == src) newstart++;  // empty match: go at least one position
      lua_pushinteger(L, newstart);
      lua_replace(L, lua_upvalueindex(3));
      return PushCaptures(&ms, src, e);
    }
  }
  return 0;  // not found
}

int StrGmatch(lua_State* L) {
  luaL_checkstring(L, 1);
  luaL_checkstring(L, 2);
  lua_settop(L, 2);
  lua_pushinteger(L, 0);
  lua_pushcclosure(L, GmatchAux, 3);
  return 1;
}

void AddString(MatchState* ms, luaL_Buffer* b, const char* s, const char* e) {
  size_t l = 0;
  const char* news = lua_tolstring(ms->L, 3, &l);
  for (size_t i = 0; i < l; i++) {
    Step(ms);
    if (news[i] != kEscape) {
      luaL_addchar(b, news[i]);
    } else {
      i++;  // skip the escape
      if (!IsDigit(static_cast<unsigned char>(news[i]))) {
        luaL_addchar(b, news[i]);
      } else if (news[i] == '0') {
        luaL_addlstring(b, s, e - s);
      } else {
        PushOneCapture(ms, news[i] - '1', s, e);
        luaL_addvalue(b);  // the capture
      }
    }
  }
}

void AddValue(MatchState* ms, luaL_Buffer* b, const char* s, const char* e) {
  lua_State* L = ms->L;
  switch (lua_type(L, 3)) {
    case LUA_TNUMBER:
    case LUA_TSTRING:
      AddString(ms, b, s, e);
      return;
    case LUA_TFUNCTION: {
      lua_pushvalue(L, 3);
      int n = PushCaptures(ms, s, e);
      lua_call(L, n, 1);
      break;
    }
    case LUA_TTABLE:
      PushOneCapture(ms, 0, s, e);
      lua_gettable(L, 3);
      break;
    default:
      break;
  }
  if (!lua_toboolean(L, -1)) {  // nil or false: keep the original text
    lua_pop(L, 1);
    lua_pushlstring(L, s, e - s);
  } else if (!lua_isstring(L, -1)) {
    luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
  }
  luaL_addvalue(b);
}

int StrGsub(lua_State* L) {
  size_t srcl = 0;
  const char* src = luaL_checklstring(L, 1, &srcl);
  const char* p = luaL_checkstring(L, 2);
  int tr = lua_type(L, 3);
  int max_s = luaL_optint(L, 4, static_cast<int>(srcl) + 1);
  bool anchor = (*p == '^') && (p++, true);
  int n = 0;
  MatchState ms;
  luaL_Buffer b;
  luaL_argcheck(L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE, 3,
                "string/function/table expected");
  luaL_buffinit(L, &b);
  InitState(&ms, L, src, srcl);
  const char* first_end = anchor ? nullptr : FirstItemEnd(&ms, p);
  ByteSet set;
  if (first_end != nullptr && *first_end == '\0' && (tr == LUA_TSTRING || tr == LUA_TNUMBER) &&
      BuildItemSet(p, first_end, &set)) {
    // A pattern of one single-byte item (such as "%u" or "@") replaced by a text: every match
    // is one byte, so the text is walked once over the item's set, with the general loop's
    // steps (one per byte passed over, two per match and one per byte of the replacement).
    size_t repl_length = 0;
    const char* repl = lua_tolstring(L, 3, &repl_length);
    const bool plain = std::memchr(repl, kEscape, repl_length) == nullptr;
    const char* end = ms.src_end;
    ms.level = 0;
    while (n < max_s && src < end) {
      const char* from = src;
      const char* stop = end - src > ptrdiff_t{kStepsPerCheck} ? src + kStepsPerCheck : end;
      while (src < stop && !set.Has(static_cast<unsigned char>(*src))) ++src;
      luaL_addlstring(&b, from, static_cast<size_t>(src - from));
      StepOver(&ms, static_cast<size_t>(src - from));
      if (src == stop) continue;
      n++;
      StepOver(&ms, 2);
      if (plain) {
        luaL_addlstring(&b, repl, repl_length);
        StepOver(&ms, repl_length);
      } else {
        AddString(&ms, &b, src, src + 1);
      }
      src++;
    }
    luaL_addlstring(&b, src, static_cast<size_t>(end - src));
    luaL_pushresult(&b);
    lua_pushinteger(L, n);
    return 2;
  }
  StartFinder starts(&ms, p, first_end);
  while (n < max_s) {
    if (starts.active()) {
      // The text up to where a match can begin goes to the result as it is.
      const char* next = starts.Next(src);
      luaL_addlstring(&b, src, static_cast<size_t>(next - src));
      src = next;
      if (src == ms.src_end) break;
    }
    ms.level = 0;
    const char* from = src;
    const char* rest = starts.active() ? starts.Begin(src, &from) : p;
    const char* e = rest == nullptr ? nullptr : DoMatch(&ms, from, rest);
    if (e != nullptr) {
      n++;
      AddValue(&ms, &b, src, e);
    }
    if (e != nullptr && e > src) {
      src = e;  // non-empty match: go on after it
    } else if (src < ms.src_end) {
      Step(&ms);
      luaL_addchar(&b, *src++);
    } else {
      break;
    }
    if (anchor) break;
  }
  luaL_addlstring(&b, src, ms.src_end - src);
  luaL_pushresult(&b);
  lua_pushinteger(L, n);  // the number of substitutions
  return 2;
}

// string.rep(s, n): built by doubling, so the cost is that of the result whatever n is.
int StrRep(lua_State* L) {
  size_t l = 0;
  const char* s = luaL_checklstring(L, 1, &l);
  // Compared as a number: a count past the integers is not converted.
  const double n = static_cast<double>(luaL_checknumber(L, 2));
  if (!(n >= 1) || l == 0) {
    lua_pushliteral(L, "");
    return 1;
  }
  // Room for the work copy and the result, after a collection when the garbage is in the way.
  LuaMemoryBudget* budget = FindMemoryBudget(L);
  auto room = [budget] {
    return budget != nullptr && budget->limit != 0
               ? static_cast<double>(budget->limit - std::min(budget->used, budget->limit)) / 2
               : static_cast<double>(SIZE_MAX / 4);
  };
  const double wanted = n * static_cast<double>(l);
  if (wanted > room()) lua_gc(L, LUA_GCCOLLECT, 0);
  if (wanted > room()) {
    lua_pushliteral(L, "not enough memory");
    return lua_error(L);
  }
  const size_t total = l * static_cast<size_t>(n);
  auto* out = static_cast<char*>(lua_newuserdata(L, total));
  std::memcpy(out, s, l);
  for (size_t done = l; done < total;) {
    const size_t take = std::min(done, total - done);
    std::memcpy(out + done, out, take);
    done += take;
  }
  lua_pushlstring(L, out, total);
  return 1;
}

#if defined(__GLIBC__)
// tolower below 128 where only A to Z change, by 32.
constexpr auto kAsciiLower = [] {
  std::array<int32_t, 128> table{};
  for (int c = 0; c < 128; ++c) table[static_cast<size_t>(c)] = (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return table;
}();

// Whether the locale's tolower table is that below 128: one compare of its first entries.
bool AsciiLettersOnly(const int32_t* table) {
  return std::memcmp(table, kAsciiLower.data(), sizeof kAsciiLower) == 0;
}
#endif

// string.lower(s), written once: the stock one builds its result in pieces of a few
// kilobytes joined over and over, which held several times a large text until a collection.
// The work copy is charged to the state's budget while it lives.
int StrLower(lua_State* L) {
  size_t l = 0;
  const char* s = luaL_checklstring(L, 1, &l);
  LuaMemoryBudget* budget = FindMemoryBudget(L);
  if (!ChargeMemory(budget, l)) {
    lua_gc(L, LUA_GCCOLLECT, 0);
    if (!ChargeMemory(budget, l)) return luaL_error(L, "not enough memory");
  }
  // Released however the call ends: a Lua error unwinds this frame.
  struct Charge {
    LuaMemoryBudget* budget;
    size_t bytes;
    ~Charge() { ReleaseMemory(budget, bytes); }
  } charge{budget, l};
  // A short text is lowered on the stack; a long one in a copy of its own.
  constexpr size_t kShort = 256;
  char short_copy[kShort];
  std::unique_ptr<char[]> long_copy;
  char* out = short_copy;
  if (l >= kShort) {
    long_copy.reset(new (std::nothrow) char[l]);
    if (long_copy == nullptr) return luaL_error(L, "not enough memory");
    out = long_copy.get();
  }
  // tolower as the locale has it: with glibc its own table, which tolower reads.
#if defined(__GLIBC__)
  const int32_t* table = *__ctype_tolower_loc();
  auto lower = [table](unsigned char c) { return static_cast<char>(table[c]); };
#else
  auto lower = [](unsigned char c) { return static_cast<char>(std::tolower(c)); };
#endif
  size_t i = 0;
#if defined(__SSE2__) && defined(__GLIBC__)
  // Sixteen bytes below 128 at a time, where the locale changes only A to Z there.
  if (l >= 16 && AsciiLettersOnly(table)) {
    const __m128i before_a = _mm_set1_epi8('A' - 1);
    const __m128i after_z = _mm_set1_epi8('Z' + 1);
    const __m128i step = _mm_set1_epi8(32);
    for (; i + 16 <= l; i += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      if (_mm_movemask_epi8(bytes) != 0) {
        for (size_t k = i; k < i + 16; ++k) out[k] = lower(static_cast<unsigned char>(s[k]));
        continue;
      }
      // Signed compares are right here: every byte is below 128.
      const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(bytes, before_a), _mm_cmplt_epi8(bytes, after_z));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_add_epi8(bytes, _mm_and_si128(upper, step)));
    }
  }
#endif
  for (; i < l; ++i) out[i] = lower(static_cast<unsigned char>(s[i]));
  lua_pushlstring(L, out, l);
  return 1;
}

}  // namespace

int OpenBoundedPatterns(lua_State* L) {
  const luaL_Reg functions[] = {
      {"find", StrFind}, {"match", StrMatch}, {"gmatch", StrGmatch}, {"gfind", StrGmatch},
      {"gsub", StrGsub}, {"rep", StrRep}, {"lower", StrLower}, {nullptr, nullptr},
  };
  lua_getglobal(L, LUA_STRLIBNAME);
  if (!lua_istable(L, -1)) return luaL_error(L, "the string library is not open");
  for (const luaL_Reg* f = functions; f->name != nullptr; ++f) {
    lua_pushcfunction(L, f->func);
    lua_setfield(L, -2, f->name);
  }
  lua_pop(L, 1);
  return 0;
}

}  // namespace zaq_lua
