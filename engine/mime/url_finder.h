// Finds URLs in a plain byte text: a character trie recognises the prefixes that open a URL
// ("http:", "www." and others) and the URL then runs over the following bytes of the URL
// classes. No parsing of the text's structure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/containers/array.h"
#include "foundation/core/memory.h"
#include "zaq/allocator.h"

// Byte classes of the trie's root.
enum UrlCharClassName : char {
  URL_CLASS_NONE = 0,
  URL_CLASS_LETTER = 'c',
  URL_CLASS_DIGIT = 'n',
  URL_CLASS_PUNCT = 't',
  URL_CLASS_PREFIX = 'p',
};

class UrlCharTrie {
 public:
  // Per folded byte below 128: the child (an index into the nodes, 0 for none, since the
  // root is nobody's child) and the class.
  struct Node {
    uint16_t child[128];
    char cls[128];
  };
  struct Run {
    int64_t start;
    int64_t end;
    char cls;
  };

  explicit UrlCharTrie(const ZAQAllocator* allocator);
  ~UrlCharTrie();
  UrlCharTrie(const UrlCharTrie&) = delete;
  UrlCharTrie& operator=(const UrlCharTrie&) = delete;

  // Building; throws ZAQErrorException(3) on no memory.
  void AddCharClass(const char* bytes, char cls);
  bool AddPrefix(const char* prefix, char cls);
  void Finish();  // allocates the run records; no prefix may be added afterwards
  // Matches with the nodes of a finished trie, which must outlive this one and is only read
  // (so one trie can serve every thread); only the run records are this trie's own. Throws
  // ZAQErrorException(3) on no memory.
  void Attach(const UrlCharTrie& finished);
  void Free();
  bool built() const { return runs_ != nullptr; }
  // At the root with no run pending: where the shortcuts below may start.
  bool resting() const { return !restore_ && run_count_ == 0 && current_ == 0; }
  bool in_url() const { return in_url_; }

  // Matching.
  void ResetMatcher();
  bool Step(char byte);
  bool TakeSpan(int64_t* start, int64_t* end);
  // At the end of the text: the set-aside run comes back, then what remains is read.
  bool TakeFinalSpan(int64_t* start, int64_t* end);
  // Outside a URL and a prefix, a byte that opens no prefix leaves no trace, nor does a
  // prefix path that breaks before a prefix ends: the bytes from text[0] on that can be
  // passed over at once (their positions counted); 0 when none.
  size_t SkipInert(const char* text, size_t count);
  // Inside a URL and outside a prefix, a byte of a URL class that opens no prefix only moves
  // the URL's end, and so does a broken prefix path of such bytes: the bytes from text[0] on
  // that do so are taken at once; 0 when none.
  size_t ExtendUrl(const char* text, size_t count);

 private:
  static unsigned char Fold(unsigned char c);
  void BuildShortcuts();
  size_t BrokenPath(const char* text, size_t count, char refused) const;
  size_t Broken(const char* text, size_t count, int inside) const;
  size_t ByThird(const char* text, size_t count, int inside, uint8_t opener) const;
  size_t WalkPath(const char* text, size_t count, char refused, uint16_t node, size_t from) const;
  uint16_t NewNode();
  Node& OwnRoot();
  void AppendRun(int64_t start, int64_t end, char cls);

  const ZAQAllocator* allocator_;
  Node* own_ = nullptr;  // the nodes this trie built (the root first), made at the first building call
  size_t own_count_ = 0;
  size_t own_capacity_ = 0;
  const Node* nodes_ = nullptr;  // own_ or an attached trie's
  bool inert_[256] = {};
  bool extends_[256] = {};
  // What a finished trie works out once for its shortcuts; an attached trie reads its
  // finished trie's.
  struct Shortcuts;
  Shortcuts* own_shortcuts_ = nullptr;
  const Shortcuts* shortcuts_ = nullptr;
  uint16_t current_ = 0;
  size_t max_length_ = 0;
  Run* runs_ = nullptr;
  size_t run_count_ = 0;
  size_t cursor_ = 0;
  int64_t position_ = 0;
  char high_class_ = URL_CLASS_LETTER;
  bool restore_ = false;
  Run saved_{};
  bool in_url_ = false;
  int64_t url_start_ = 0;
  int64_t url_end_ = 0;
};

struct UrlSpan {
  int start;
  int end;  // one past the last byte
};

// The spans of one text, in text order; 32 spans live inside the array.
using UrlSpanArray = jusk::array<UrlSpan>;

class UrlFinder {
 public:
  // mode 1 also takes ")", "{", "}", "[", "]" and the blank as URL bytes. The prefix trie
  // of each mode is built once for the process and shared. Throws ZAQErrorException(3) on no
  // memory.
  UrlFinder(const ZAQAllocator* allocator, int mode);
  ~UrlFinder();
  UrlFinder(const UrlFinder&) = delete;
  UrlFinder& operator=(const UrlFinder&) = delete;

  // Appends the span of every URL of the text to spans; 0.
  int Find(const char* text, size_t length);
  // Clears the matcher and the spans and frees the trie; the finder is then unusable.
  void Reset();
  // Empties the span list; the finder stays usable.
  void ClearSpans() { spans_.clear(); }

  const UrlSpanArray& spans() const { return spans_; }

 private:
  void Append(int64_t start, int64_t end);

  const ZAQAllocator* allocator_;
  UrlCharTrie trie_;
  UrlSpanArray spans_;
};
