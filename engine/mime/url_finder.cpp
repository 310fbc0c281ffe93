#include "engine/mime/url_finder.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include "foundation/core/errors.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

ZAQ_SOURCE_VERSION("engine/mime/url_finder.cpp", 1);

namespace {

// The prefixes that open a URL, tried in this order; a backslash also matches "/".
const char* const kUrlPrefixes[] = {
    "http:\\\\", "http:", "www.", "https:\\\\", "mailto:", "FTP:\\\\", "FTP.", "FTPs:\\\\",
};

}  // namespace

UrlCharTrie::UrlCharTrie(const ZAQAllocator* allocator)
    : allocator_(ZAQResolveAllocator(allocator)) {}

UrlCharTrie::~UrlCharTrie() { Free(); }

unsigned char UrlCharTrie::Fold(unsigned char c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 32);
  if (c == '\\') return '/';
  return c;
}

uint16_t UrlCharTrie::NewNode() {
  if (own_count_ == own_capacity_) {
    const size_t capacity = own_capacity_ == 0 ? 8 : 2 * own_capacity_;
    if (capacity > UINT16_MAX) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    auto* grown = static_cast<Node*>(ZAQRealloc(allocator_, own_, capacity * sizeof(Node)));
    if (grown == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    own_ = grown;
    own_capacity_ = capacity;
    nodes_ = own_;
  }
  std::memset(&own_[own_count_], 0, sizeof(Node));
  return static_cast<uint16_t>(own_count_++);
}

UrlCharTrie::Node& UrlCharTrie::OwnRoot() {
  if (own_ == nullptr) {
    if (nodes_ != nullptr) throw ZAQErrorException(ZAQ_ERROR_INVALID_ARGUMENT);  // attached
    NewNode();
    current_ = 0;
  }
  return own_[0];
}

void UrlCharTrie::Free() {
  ZAQFree(allocator_, own_);
  own_ = nullptr;
  own_count_ = own_capacity_ = 0;
  nodes_ = nullptr;
  ZAQFree(allocator_, runs_);
  runs_ = nullptr;
  ZAQFree(allocator_, own_shortcuts_);
  own_shortcuts_ = nullptr;
  shortcuts_ = nullptr;
  max_length_ = 0;
  ResetMatcher();
}

void UrlCharTrie::Attach(const UrlCharTrie& finished) {
  if (&finished == this || !finished.built()) throw ZAQErrorException(ZAQ_ERROR_INVALID_ARGUMENT);
  // Runs are written before they are read (below run_count_ only): no zeroing.
  auto* runs = static_cast<Run*>(ZAQMalloc(allocator_, finished.max_length_ * sizeof(Run)));
  if (runs == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  Free();
  runs_ = runs;
  nodes_ = finished.nodes_;
  std::memcpy(inert_, finished.inert_, sizeof inert_);
  std::memcpy(extends_, finished.extends_, sizeof extends_);
  shortcuts_ = finished.shortcuts_;
  max_length_ = finished.max_length_;
  high_class_ = finished.high_class_;
  ResetMatcher();
}

void UrlCharTrie::AddCharClass(const char* bytes, char cls) {
  if (runs_ != nullptr) return;
  Node& root = OwnRoot();
  for (const char* p = bytes; *p != 0; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 128) root.cls[Fold(c)] = cls;
  }
}

bool UrlCharTrie::AddPrefix(const char* prefix, char cls) {
  if (runs_ != nullptr || prefix == nullptr || prefix[0] == 0) return false;
  const size_t length = std::strlen(prefix);
  const Node& root = OwnRoot();
  // Checked before any node is made: inner bytes must be URL bytes that open no other path,
  // so a broken path can restart at its last byte.
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(prefix[i]);
    if (c >= 128) return false;
    if (i > 0) {
      const unsigned char b = Fold(c);
      if (root.cls[b] == URL_CLASS_NONE || root.child[b] != 0) return false;
    }
  }
  // By index: a new node may move the nodes.
  uint16_t node = 0;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char b = Fold(static_cast<unsigned char>(prefix[i]));
    if (i + 1 == length) {
      own_[node].cls[b] = cls;
      break;
    }
    if (own_[node].child[b] == 0) {
      const uint16_t made = NewNode();
      own_[node].child[b] = made;
    }
    node = own_[node].child[b];
  }
  if (length > max_length_) max_length_ = length;
  return true;
}

void UrlCharTrie::Finish() {
  if (runs_ != nullptr) return;
  const Node& root = OwnRoot();
  const size_t count = max_length_ > 0 ? max_length_ : 1;
  runs_ = static_cast<Run*>(ZAQCalloc(allocator_, count * sizeof(Run)));
  if (runs_ == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  max_length_ = count;
  for (int c = 0; c < 256; ++c) {
    const unsigned char b = c < 128 ? Fold(static_cast<unsigned char>(c)) : 0;
    inert_[c] = c >= 128 ? high_class_ != URL_CLASS_PREFIX
                         : root.child[b] == 0 && root.cls[b] != URL_CLASS_PREFIX;
    extends_[c] = c >= 128 ? high_class_ != URL_CLASS_NONE
                           : root.child[b] == 0 && root.cls[b] != URL_CLASS_NONE;
  }
  BuildShortcuts();
  ResetMatcher();
}

struct UrlCharTrie::Shortcuts {
  static constexpr int kOpeners = 8;
  // 1 + the number of the opener a byte is (a byte below 128 that opens a path), 0 for none.
  uint8_t opener[256];
  // By outside (0) or inside (1) a URL, opener and next byte: the bytes a path broken at the
  // next byte takes, 0 when the walk must tell.
  uint8_t pair[2][kOpeners + 1][256];
  // An opener's path that goes on with one letter only (folded; 0 when it does not), and by
  // outside or inside, opener and the byte after that letter: the bytes such a broken path
  // takes, 0 when the walk must tell.
  // kGoesOn: the path goes on past that byte, from letter_node's child by it.
  static constexpr uint8_t kGoesOn = 0xff;
  unsigned char next_letter[kOpeners + 1];
  uint16_t letter_node[kOpeners + 1];
  uint8_t third[2][kOpeners + 1][256];
  // The bytes that are not inert, for a search sixteen bytes at a time, each sixteen times:
  // letters in lower case standing for both cases when fold holds 0x20 (else 0); the rows
  // after the last repeat the first; count 0 when they are too many for it.
  unsigned char search[8][16];
  unsigned char fold[16];
  int search_count;
  // When every opener, folded, goes on along its path with one letter only (as "h" with "t"
  // and "w" with "w"), outside a URL only the openers followed by that letter need the walk:
  // any other opener is a broken path that leaves no trace and takes no opener with it. The
  // openers and their letters in lower case, each sixteen times; count 0 when they do not.
  unsigned char lead[8][16];
  unsigned char follow[8][16];
  int lead_count;
  // The first two openers go on with the same letter (as "h" and "f" with "t"): one
  // comparison of the next bytes serves both.
  bool shared;
};

void UrlCharTrie::BuildShortcuts() {
  auto* s = static_cast<Shortcuts*>(ZAQCalloc(allocator_, sizeof(Shortcuts)));
  if (s == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  own_shortcuts_ = s;
  shortcuts_ = s;
  const Node& root = nodes_[0];
  int openers = 0;
  for (int c = 0; c < 128 && openers < Shortcuts::kOpeners; ++c) {
    const unsigned char b = Fold(static_cast<unsigned char>(c));
    if (root.child[b] == 0) continue;
    // Both cases of a letter are one opener.
    uint8_t number = 0;
    for (int d = 0; d < c; ++d) {
      if (s->opener[d] != 0 && Fold(static_cast<unsigned char>(d)) == b) number = s->opener[d];
    }
    if (number == 0) number = static_cast<uint8_t>(++openers);
    s->opener[c] = number;
  }
  bool done[Shortcuts::kOpeners + 1] = {};
  for (int c = 0; c < 128; ++c) {
    const uint8_t number = s->opener[c];
    if (number == 0 || done[number]) continue;
    done[number] = true;
    for (int next = 0; next < 256; ++next) {
      const char two[2] = {static_cast<char>(c), static_cast<char>(next)};
      s->pair[0][number][next] = static_cast<uint8_t>(BrokenPath(two, 2, URL_CLASS_PREFIX));
      s->pair[1][number][next] = static_cast<uint8_t>(BrokenPath(two, 2, URL_CLASS_NONE));
    }
    const Node& node = nodes_[root.child[Fold(static_cast<unsigned char>(c))]];
    int letter = 0;
    int paths = 0;
    for (int b = 0; b < 128; ++b) {
      if (node.child[b] == 0) continue;
      ++paths;
      letter = b;
    }
    if (paths != 1 || letter < 'A' || letter > 'Z') continue;
    s->next_letter[number] = static_cast<unsigned char>(letter);
    s->letter_node[number] = node.child[letter];
    const Node& after = nodes_[node.child[letter]];
    for (int next = 0; next < 256; ++next) {
      const char three[3] = {static_cast<char>(c), static_cast<char>(letter),
                             static_cast<char>(next)};
      const unsigned char b = next < 128 ? Fold(static_cast<unsigned char>(next)) : 0;
      const bool on = next < 128 && after.child[b] != 0 && after.cls[b] == URL_CLASS_NONE;
      for (int inside = 0; inside < 2; ++inside) {
        const char refused = inside != 0 ? URL_CLASS_NONE : URL_CLASS_PREFIX;
        const size_t taken = BrokenPath(three, 3, refused);
        // Each of the three bytes a step of the path that no entry ends and none refused.
        const bool walked = on && root.cls[b] != refused && node.cls[letter] == URL_CLASS_NONE &&
                            root.cls[letter] != refused &&
                            root.cls[Fold(static_cast<unsigned char>(c))] != refused;
        s->third[inside][number][next] =
            static_cast<uint8_t>(taken == 0 && walked ? Shortcuts::kGoesOn : taken);
      }
    }
  }
  int searched = 0;
  bool letters_in_both_cases = true;
  for (int c = 0; c < 256; ++c) {
    if (inert_[c]) continue;
    ++searched;
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter || inert_[c ^ 0x20]) letters_in_both_cases = false;
  }
  const int rows = static_cast<int>(sizeof s->search / sizeof s->search[0]);
  const bool folded = searched > 0 && letters_in_both_cases && searched / 2 <= rows;
  unsigned char bytes[rows] = {};
  int count = 0;
  if (folded) {
    for (int c = 'a'; c <= 'z'; ++c) {
      if (!inert_[c]) bytes[count++] = static_cast<unsigned char>(c);
    }
  } else if (searched > 0 && searched <= rows) {
    for (int c = 0; c < 256; ++c) {
      if (!inert_[c]) bytes[count++] = static_cast<unsigned char>(c);
    }
  }
  s->search_count = count;
  for (int k = 0; k < rows; ++k) std::memset(s->search[k], k < count ? bytes[k] : bytes[0], 16);
  std::memset(s->fold, folded ? 0x20 : 0, sizeof s->fold);
  if (!folded || count == 0) return;
  unsigned char follows[rows] = {};
  for (int k = 0; k < count; ++k) {
    const uint8_t number = s->opener[bytes[k]];
    if (number == 0) return;
    int zeros = 0;
    int letter = 0;
    for (int next = 0; next < 256; ++next) {
      if (s->pair[0][number][next] != 0) continue;
      ++zeros;
      letter = next | 0x20;
    }
    if (zeros != 2 || letter < 'a' || letter > 'z' || s->pair[0][number][letter] != 0 ||
        s->pair[0][number][letter ^ 0x20] != 0) {
      return;
    }
    follows[k] = static_cast<unsigned char>(letter);
  }
  // The order of the openers does not matter to the search: two with the same letter go
  // first.
  unsigned char leads[rows] = {};
  std::memcpy(leads, bytes, sizeof leads);
  for (int i = 0; i < count && count <= 4 && !s->shared; ++i) {
    for (int j = i + 1; j < count; ++j) {
      if (follows[i] != follows[j]) continue;
      std::swap(leads[0], leads[i]);
      std::swap(follows[0], follows[i]);
      std::swap(leads[1], leads[j]);
      std::swap(follows[1], follows[j]);
      s->shared = true;
      break;
    }
  }
  for (int k = 0; k < rows; ++k) {
    std::memset(s->lead[k], k < count ? leads[k] : leads[0], 16);
    std::memset(s->follow[k], k < count ? follows[k] : follows[0], 16);
  }
  s->lead_count = count;
}

// A prefix path from text[0] (a byte that opens one) that breaks before any entry with a
// class leaves only runs of the root's classes, as the matcher would: one for each byte up to
// the break, and one for the break itself unless it opens a path of its own (then it is
// matched afresh, as the set-aside run would be). Returns how many bytes such a path takes; 0
// when the matcher must decide: a prefix may end in it, the text ends inside it, or one of its
// runs would have the class refused.
size_t UrlCharTrie::BrokenPath(const char* text, size_t count, char refused) const {
  const Node& root = nodes_[0];
  const unsigned char first = static_cast<unsigned char>(text[0]);
  if (first >= 128) return 0;
  const unsigned char b0 = Fold(first);
  const uint16_t node = root.child[b0];
  if (node == 0 || root.cls[b0] == refused) return 0;
  return WalkPath(text, count, refused, node, 1);
}

// The walk of BrokenPath from text[from] on, at node.
size_t UrlCharTrie::WalkPath(const char* text, size_t count, char refused, uint16_t node,
                             size_t from) const {
  const Node& root = nodes_[0];
  for (size_t k = from; k < count; ++k) {
    const unsigned char u = static_cast<unsigned char>(text[k]);
    if (u >= 128) return high_class_ == refused ? 0 : k + 1;
    const unsigned char b = Fold(u);
    if (nodes_[node].cls[b] != URL_CLASS_NONE) return 0;
    const uint16_t child = nodes_[node].child[b];
    if (child == 0 && root.child[b] != 0) return k;
    if (root.cls[b] == refused) return 0;
    if (child == 0) return k + 1;
    node = child;
  }
  return 0;
}

// A broken path of text[0] and text[1] settled by the table, else by the walk; 0 when the
// matcher must decide.
inline size_t UrlCharTrie::Broken(const char* text, size_t count, int inside) const {
  if (count >= 2) {
    const uint8_t opener = shortcuts_->opener[static_cast<unsigned char>(text[0])];
    if (opener != 0) {
      const unsigned char second = static_cast<unsigned char>(text[1]);
      const uint8_t taken = shortcuts_->pair[inside][opener][second];
      if (taken != 0) return taken;
      return ByThird(text, count, inside, opener);
    }
  }
  return BrokenPath(text, count, inside != 0 ? URL_CLASS_NONE : URL_CLASS_PREFIX);
}

// A path of an opener (its number) at text[0] settled by its third byte when the second is
// the letter it goes on with, else by the walk; 0 when the matcher must decide.
inline size_t UrlCharTrie::ByThird(const char* text, size_t count, int inside,
                                   uint8_t opener) const {
  const char refused = inside != 0 ? URL_CLASS_NONE : URL_CLASS_PREFIX;
  const Shortcuts& s = *shortcuts_;
  // Only a letter folds to the letter its path goes on with.
  const unsigned char letter = s.next_letter[opener];
  if (count < 3 || letter == 0 || (static_cast<unsigned char>(text[1]) & 0xdf) != letter) {
    return BrokenPath(text, count, refused);
  }
  const unsigned char third = static_cast<unsigned char>(text[2]);
  const uint8_t taken = s.third[inside][opener][third];
  if (taken != Shortcuts::kGoesOn) return taken;
  return WalkPath(text, count, refused, nodes_[s.letter_node[opener]].child[Fold(third)], 3);
}

// Out of line: called a few times a text, its loops keep their registers.
[[gnu::noinline]] size_t UrlCharTrie::SkipInert(const char* text, size_t count) {
  if (runs_ == nullptr || restore_ || in_url_ || run_count_ != 0 || current_ != 0) return 0;
  // Outside a URL only a prefix's run counts, so a broken path leaves no trace either.
  size_t n = 0;
#if defined(__SSE2__)
  const Shortcuts& s = *shortcuts_;
  if (s.lead_count > 0) {
    const __m128i* lead = reinterpret_cast<const __m128i*>(s.lead);
    const __m128i* follow = reinterpret_cast<const __m128i*>(s.follow);
    const __m128i fold = _mm_set1_epi8(0x20);
    auto pairs = [&](__m128i a, __m128i b, int k) {
      return _mm_and_si128(_mm_cmpeq_epi8(a, _mm_loadu_si128(lead + k)),
                           _mm_cmpeq_epi8(b, _mm_loadu_si128(follow + k)));
    };
    // The positions of the sixteen bytes from text[at] an opener with its letter is at.
    auto hits_at = [&](size_t at, auto shared, auto eight) {
      const __m128i a =
          _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at)), fold);
      const __m128i b =
          _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at + 1)), fold);
      __m128i first;
      if constexpr (decltype(shared)::value) {
        first = _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi8(a, _mm_loadu_si128(lead)),
                                           _mm_cmpeq_epi8(a, _mm_loadu_si128(lead + 1))),
                              _mm_cmpeq_epi8(b, _mm_loadu_si128(follow)));
      } else {
        first = _mm_or_si128(pairs(a, b, 0), pairs(a, b, 1));
      }
      __m128i hits = _mm_or_si128(first, _mm_or_si128(pairs(a, b, 2), pairs(a, b, 3)));
      if constexpr (decltype(eight)::value) {
        for (int k = 4; k < 8; ++k) hits = _mm_or_si128(hits, pairs(a, b, k));
      }
      return static_cast<unsigned>(_mm_movemask_epi8(hits));
    };
    // A hit is an opener with the letter its path goes on with: the byte after tells, or the
    // walk.
    auto broken_at = [&](size_t at) {
      return ByThird(text + at, count - at, 0, s.opener[static_cast<unsigned char>(text[at])]);
    };
    // A hit of the mask of starts from n: n goes past the broken path it opens, or stays on the
    // start when the walk must go on there (true).
    auto stops_at = [&](uint32_t mask) {
      const size_t at = n + static_cast<size_t>(__builtin_ctz(mask));
      const size_t broken = broken_at(at);
      n = at + broken;
      return broken == 0;
    };
    // Two blocks a round while they last, then one; the second bytes of a block's last
    // position lie in the next block. True when n is where the walk must go on.
    auto scan = [&](auto shared, auto eight) {
      while (count - n > 32) {
        const uint32_t mask = hits_at(n, shared, eight) | hits_at(n + 16, shared, eight) << 16;
        if (mask == 0) {
          n += 32;
        } else if (stops_at(mask)) {
          return true;
        }
      }
      while (count - n > 16) {
        const uint32_t mask = hits_at(n, shared, eight);
        if (mask == 0) {
          n += 16;
        } else if (stops_at(mask)) {
          return true;
        }
      }
      return false;
    };
    // Openers that share a letter are four at most.
    const bool stopped = s.lead_count > 4 ? scan(std::false_type{}, std::true_type{})
                         : s.shared       ? scan(std::true_type{}, std::false_type{})
                                          : scan(std::false_type{}, std::false_type{});
    if (stopped) {
      position_ += static_cast<int64_t>(n);
      return n;
    }
  } else if (s.search_count > 0) {
    const __m128i* wanted = reinterpret_cast<const __m128i*>(s.search);
    const __m128i fold = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.fold));
    const bool eight = s.search_count > 4;
    while (count - n >= 16) {
      const __m128i bytes =
          _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + n)), fold);
      __m128i hits = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_loadu_si128(wanted)),
                       _mm_cmpeq_epi8(bytes, _mm_loadu_si128(wanted + 1))),
          _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_loadu_si128(wanted + 2)),
                       _mm_cmpeq_epi8(bytes, _mm_loadu_si128(wanted + 3))));
      if (eight) {
        for (int k = 4; k < 8; ++k) {
          hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, _mm_loadu_si128(wanted + k)));
        }
      }
      // The openers of the block in turn; what a broken path leaves of it is inert.
      const size_t block = n;
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
      n = block + 16;
      while (mask != 0) {
        const size_t at = block + static_cast<size_t>(__builtin_ctz(mask));
        const size_t broken = Broken(text + at, count - at, 0);
        if (broken == 0) {
          position_ += static_cast<int64_t>(at);
          return at;
        }
        const size_t next = at + broken;
        if (next >= block + 16) {
          n = next;
          break;
        }
        mask &= ~0u << (next - block);
      }
    }
  }
#endif
  while (n < count) {
    if (inert_[static_cast<unsigned char>(text[n])]) {
      ++n;
      continue;
    }
    const size_t broken = Broken(text + n, count - n, 0);
    if (broken == 0) break;
    n += broken;
  }
  position_ += static_cast<int64_t>(n);
  return n;
}

[[gnu::noinline]] size_t UrlCharTrie::ExtendUrl(const char* text, size_t count) {
  if (runs_ == nullptr || restore_ || !in_url_ || run_count_ != 0 || current_ != 0) return 0;
  size_t n = 0;
  while (n < count) {
    if (extends_[static_cast<unsigned char>(text[n])]) {
      ++n;
      continue;
    }
    // Inside a URL a broken path whose runs all have a class only moves the URL's end.
    const size_t broken = Broken(text + n, count - n, 1);
    if (broken == 0) break;
    n += broken;
  }
  if (n != 0) {
    position_ += static_cast<int64_t>(n);
    url_end_ = position_ - 1;
  }
  return n;
}

void UrlCharTrie::ResetMatcher() {
  current_ = 0;
  run_count_ = 0;
  cursor_ = 0;
  position_ = 0;
  restore_ = false;
  in_url_ = false;
  url_start_ = 0;
  url_end_ = 0;
}

void UrlCharTrie::AppendRun(int64_t start, int64_t end, char cls) {
  // A path is at most max_length bytes, so the runs never overflow.
  if (!ZAQ_CHECK_CONDITION(run_count_ < max_length_)) run_count_ = max_length_ - 1;
  runs_[run_count_++] = Run{start, end, cls};
}

bool UrlCharTrie::Step(char byte) {
  if (runs_ == nullptr) return false;
  if (restore_) {
    runs_[0] = saved_;
    run_count_ = 1;
    restore_ = false;
  }
  const unsigned char u = static_cast<unsigned char>(byte);
  if (u >= 128) {
    AppendRun(position_, position_, high_class_);
    ++position_;
    current_ = 0;
    return true;
  }
  const unsigned char b = Fold(u);
  const Node& root = nodes_[0];
  const char cls = nodes_[current_].cls[b];
  const uint16_t child = nodes_[current_].child[b];
  if (cls != URL_CLASS_NONE) {
    if (run_count_ == 0) {
      runs_[0] = Run{position_, position_, cls};
    } else {
      runs_[0].cls = cls;
      runs_[0].end = position_;
    }
    run_count_ = 1;
  } else {
    AppendRun(position_, position_, root.cls[b]);
  }
  ++position_;
  if (child != 0) {
    current_ = child;
    return false;
  }
  current_ = 0;
  if (run_count_ > 1 && root.child[b] != 0) {
    // The broken path's last byte may open a prefix of its own.
    saved_ = runs_[run_count_ - 1];
    --run_count_;
    restore_ = true;
    current_ = root.child[b];
  }
  return true;
}

bool UrlCharTrie::TakeSpan(int64_t* start, int64_t* end) {
  while (runs_ != nullptr && cursor_ < run_count_) {
    const Run& r = runs_[cursor_++];
    if (!in_url_) {
      if (r.cls == URL_CLASS_PREFIX) {
        in_url_ = true;
        url_start_ = r.start;
        url_end_ = 0;
      }
    } else if (r.cls != URL_CLASS_NONE) {
      url_end_ = r.end;
    } else {
      in_url_ = false;
      if (url_start_ < url_end_) {
        *start = url_start_;
        *end = url_end_;
        return true;
      }
    }
  }
  run_count_ = 0;
  cursor_ = 0;
  return false;
}

bool UrlCharTrie::TakeFinalSpan(int64_t* start, int64_t* end) {
  if (runs_ == nullptr) return false;
  if (restore_) {
    if (cursor_ >= run_count_) {
      run_count_ = 0;
      cursor_ = 0;
    }
    if (run_count_ < max_length_) runs_[run_count_++] = saved_;
    restore_ = false;
  }
  if (TakeSpan(start, end)) return true;
  if (in_url_ && url_start_ < url_end_) {
    in_url_ = false;
    *start = url_start_;
    *end = url_end_;
    return true;
  }
  in_url_ = false;
  return false;
}

// ---------------------------------------------------------------------------------------

namespace {

// The shared tries live in static storage: no block of the host's allocator outlives the
// finders, and a trie goes with the library that holds it. Both tries need 26 nodes (three
// blocks as they grow, 22 KiB) and their shortcuts (10 KiB).
struct TrieArena {
  alignas(std::max_align_t) unsigned char bytes[40 * 1024];
  size_t used = 0;
};

constexpr size_t kArenaGrain = alignof(std::max_align_t);

// Each block is preceded by its size, for a reallocation's copy.
void* ArenaAlloc(void* ctx, size_t size) {
  auto* arena = static_cast<TrieArena*>(ctx);
  const size_t whole = kArenaGrain + (size + kArenaGrain - 1) / kArenaGrain * kArenaGrain;
  if (whole > sizeof arena->bytes - arena->used) return nullptr;
  unsigned char* start = arena->bytes + arena->used;
  arena->used += whole;
  std::memcpy(start, &size, sizeof size);
  return start + kArenaGrain;
}

void* ArenaRealloc(void* ctx, void* block, size_t size) {
  void* moved = ArenaAlloc(ctx, size);
  if (moved != nullptr && block != nullptr) {
    size_t old = 0;
    std::memcpy(&old, static_cast<unsigned char*>(block) - kArenaGrain, sizeof old);
    std::memcpy(moved, block, old < size ? old : size);
  }
  return moved;
}

void ArenaFree(void*, void*) {}

struct SharedTrie {
  explicit SharedTrie(int mode) {
    trie.AddCharClass("ABCDEFGHIJKLMNOPQRSTUVWXYZ", URL_CLASS_LETTER);
    trie.AddCharClass("0123456789", URL_CLASS_DIGIT);
    trie.AddCharClass("^-_%!#$&(*+,./:;=?@~", URL_CLASS_PUNCT);
    if (mode == 1) trie.AddCharClass("){}[] ", URL_CLASS_PUNCT);
    for (const char* prefix : kUrlPrefixes) trie.AddPrefix(prefix, URL_CLASS_PREFIX);
    trie.Finish();
  }

  TrieArena arena;
  ZAQAllocator record{ArenaAlloc, ArenaRealloc, ArenaFree, &arena};
  UrlCharTrie trie{&record};
};

// Built once and only read afterwards, so finders of every thread share it. A build that
// throws leaves the static unmade, and the next finder tries again.
const UrlCharTrie& SharedTrieOf(int mode) {
  if (mode == 1) {
    static const SharedTrie shared(1);
    return shared.trie;
  }
  static const SharedTrie shared(0);
  return shared.trie;
}

}  // namespace

UrlFinder::UrlFinder(const ZAQAllocator* allocator, int mode)
    : allocator_(ZAQResolveAllocator(allocator)),
      trie_(allocator_),
      spans_(allocator_) {
  trie_.Attach(SharedTrieOf(mode));
}

UrlFinder::~UrlFinder() = default;

void UrlFinder::Append(int64_t start, int64_t end) {
  // Spans are ints; a URL past 2 GiB into one text cannot be told and is left out.
  if (start < 0 || end > INT_MAX) return;
  // A failure to grow is reported by the array; the span is lost and Find still succeeds.
  (void)spans_.push_back(UrlSpan{static_cast<int>(start), static_cast<int>(end)});
}

// The steps and shortcuts are taken in line: a call each costs as much as a step.
[[gnu::flatten]] int UrlFinder::Find(const char* text, size_t length) {
  if (!trie_.built() || text == nullptr) return 0;
  trie_.ResetMatcher();
  int64_t start = 0;
  int64_t end = 0;
  for (size_t i = 0; i < length;) {
    // Between paths the shortcuts take what they can; inside one every byte is a step.
    if (trie_.resting()) {
      i += trie_.in_url() ? trie_.ExtendUrl(text + i, length - i)
                          : trie_.SkipInert(text + i, length - i);
      if (i >= length) break;
    }
    if (!trie_.Step(text[i++])) continue;
    while (trie_.TakeSpan(&start, &end)) Append(start, end + 1);
  }
  while (trie_.TakeFinalSpan(&start, &end)) Append(start, end + 1);
  return 0;
}

void UrlFinder::Reset() {
  trie_.Free();
  spans_.clear();
}
