// The URL finder in both modes and the data-URL parser from hostile bytes. The finder's
// shortcuts must give the spans of its trie matched one byte at a time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "engine/mime/data_url.h"
#include "engine/mime/url_finder.h"
#include "foundation/core/log.h"

namespace {

// The finder's trie of a mode, built once.
UrlCharTrie& FinderTrie(int mode) {
  // Kept for the life of the process and shared by all inputs, so matching state from one input
  // has to be reset before the next.
  static UrlCharTrie* tries[2] = {};
  if (tries[mode] == nullptr) {
    auto* trie = new UrlCharTrie(nullptr);
    trie->AddCharClass("ABCDEFGHIJKLMNOPQRSTUVWXYZ", URL_CLASS_LETTER);
    trie->AddCharClass("0123456789", URL_CLASS_DIGIT);
    trie->AddCharClass("^-_%!#$&(*+,./:;=?@~", URL_CLASS_PUNCT);
    // Mode 1 also lets brackets, braces and the blank into a URL.
    if (mode == 1) trie->AddCharClass("){}[] ", URL_CLASS_PUNCT);
    for (const char* prefix : {"http:\\\\", "http:", "www.", "https:\\\\", "mailto:", "FTP:\\\\",
                               "FTP.", "FTPs:\\\\"}) {
      trie->AddPrefix(prefix, URL_CLASS_PREFIX);
    }
    // Comes after the last class and prefix and before the trie is handed out for matching.
    trie->Finish();
    tries[mode] = trie;
  }
  return *tries[mode];
}

// The reference result: each byte goes through the trie with no shortcut, and spans are collected
// whenever Step reports some, then once more at the end of the text. The trie gives the last byte
// of a span, the finder the position after it, hence the end + 1: bytes 3 to 7 become the span 3,
// 8.
std::vector<std::pair<int64_t, int64_t>> StepByStep(const std::vector<char>& text, int mode) {
  UrlCharTrie& trie = FinderTrie(mode);
  trie.ResetMatcher();
  std::vector<std::pair<int64_t, int64_t>> spans;
  int64_t start = 0;
  int64_t end = 0;
  for (char c : text) {
    if (!trie.Step(c)) continue;
    while (trie.TakeSpan(&start, &end)) spans.emplace_back(start, end + 1);
  }
  while (trie.TakeFinalSpan(&start, &end)) spans.emplace_back(start, end + 1);
  return spans;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  ZAQLogSetCallback(nullptr);
  const std::vector<char> text(data, data + size);
  for (int mode = 0; mode < 2; ++mode) {
    UrlFinder finder(nullptr, mode);
    finder.Find(text.data(), text.size());
    int last = 0;
    for (const UrlSpan& s : finder.spans()) {
      // Spans are in order, not empty, do not overlap and end within the text; one may start right
      // where the last ended.
      if (s.start < last || s.start >= s.end || static_cast<size_t>(s.end) > size) abort();
      last = s.end;
    }
    const std::vector<std::pair<int64_t, int64_t>> expected = StepByStep(text, mode);
    // Equal counts are needed before the loop below may index both lists together.
    if (expected.size() != finder.spans().size()) abort();
    for (size_t i = 0; i < expected.size(); ++i) {
      const UrlSpan& s = finder.spans()[i];
      if (expected[i].first != s.start || expected[i].second != s.end) abort();
    }
  }
  // An empty vector may have a null data(), so the parser is run only on inputs with at least one
  // byte.
  if (size > 0) {
    wuq::DataURL_Parser parser(nullptr);
    const wuq::DataURL_RecordPtr r = parser.Parse(text.data(), text.data() + size);
    if (r) {
      const auto payload = r->get_data();
      // Decoding must not make the payload longer than the whole input.
      if (payload.size() > size) abort();
      (void)r->get_type();
      (void)r->get_subtype();
    }
    (void)parser.FindDataUrl(text.data(), text.data() + size);
  }
  return 0;
}
