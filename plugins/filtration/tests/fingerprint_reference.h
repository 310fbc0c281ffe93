// The ordinary fingerprint worked out the plain way, word by word: every word classified on
// its own (each junk test a pass of its own over the text), the entries sorted by id to merge
// equal ones and sorted again into the kept order. The fingerprint code must give the same
// fingerprints bit for bit; the tests and the signature fuzzer compare the two.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "plugins/filtration/extract/single_byte.h"
#include "plugins/filtration/linguistic/lingproc.h"
#include "plugins/filtration/linguistic/lp_module.h"
#include "plugins/filtration/signatures/sigdb_internal.h"

namespace filtration_test {

// Rebuilds a fingerprint from a word list by slow, direct steps and gives it in a form that
// compares with ==. ReferenceFingerprint takes the first id of each word, asks Classify whether it
// is stop, content or junk, merges equal content ids, orders numbers before words, cuts both to
// the configured budget and sums the norm. Plain copies a library fingerprint into the same
// struct. A missing fingerprint is made == false with zeros elsewhere, so a refusal on both sides
// compares equal. The norm is held as raw bits, so a difference in the last bit shows.
struct PlainFingerprint {
  bool made = false;
  uint64_t words = 0, distinct = 0, placeholders = 0;
  uint32_t language = 0, second_language = 0;
  uint64_t norm_bits = 0;
  std::vector<std::pair<uint32_t, uint64_t>> numbers, word_entries;
  bool operator==(const PlainFingerprint&) const = default;
};

inline PlainFingerprint Plain(const cf_fingerprint* f) {
  PlainFingerprint p;
  if (f == nullptr) return p;
  p.made = true;
  p.words = f->words;
  p.distinct = f->distinct;
  p.placeholders = f->placeholders;
  p.language = f->language;
  p.second_language = f->second_language;
  std::memcpy(&p.norm_bits, &f->norm, 8);
  for (uint64_t i = 0; i < f->number_count; ++i) {
    p.numbers.emplace_back(f->numbers[i].id, f->numbers[i].occurrences);
  }
  for (uint64_t i = 0; i < f->word_count; ++i) {
    p.word_entries.emplace_back(f->word_entries[i].id, f->word_entries[i].occurrences);
  }
  return p;
}

namespace reference {

using filtration::WordEntry;

// Builds the sets once, on the first call, in the single-byte code page that Classify gives its
// text in. The test number is the index and is not range-checked, so it must stay within 0 to 6.
inline bool InSet(int test, uint8_t b) {
  static const std::vector<std::string> sets = [] {
    const char* utf8[] = {"",
                          "БВГДЖЗЙКЛМНПРСТФХЦЧШЩЪЬбвгджзйклмнпрстфхцчшщъь",
                          "БВГДЖЗЙКПТФХЦЧШЩЪЬбвгджзйкптфхцчшщъь",
                          "BCDFGHJKLMNPQRTVXZbcdfghjklmnpqrtvxz",
                          "AEIOUYaeiouy",
                          "ЁАЕИОУЫЭЮЯёаеиоуыэюя",
                          "AEUYaeuy"};
    std::vector<std::string> out;
    for (const char* s : utf8) {
      std::string bytes(s);
      bytes.push_back('\0');
      const int64_t n = filtration::utf8_to_cp1251_in_place(bytes.data(), -1);
      out.emplace_back(bytes.data(), static_cast<size_t>(n));
    }
    return out;
  }();
  return sets[static_cast<size_t>(test)].find(static_cast<char>(b)) != std::string::npos;
}

// Counts members in a row and starts again at 0 on a byte outside the set. With set 4 and run 4,
// "queue" counts 0, 1, 2, 3, 4 and returns true at its last letter.
inline bool HasRun(const char* text, uint64_t length, int test, int run) {
  int current = 0;
  for (uint64_t i = 0; i < length; ++i) {
    current = InSet(test, static_cast<uint8_t>(text[i])) ? current + 1 : 0;
    if (current >= run) return true;
  }
  return false;
}

inline bool LastSubjectWord(const lp_result* words, uint64_t i, uint64_t count) {
  auto in_subject = [&](uint64_t w) {
    for (const lp_mark_range& m : words->marks) {
      // The subtraction comes after w >= first_token, so it cannot wrap, and no sum of first_token
      // and token_count is needed. A range of 2 from token 3 covers 3 and 4.
      if (m.kind == 2 && w >= m.first_token && w - m.first_token < m.token_count) return true;
    }
    return false;
  };
  return in_subject(i) && (i + 1 >= count || !in_subject(i + 1));
}

// The stop dictionary's binary search over its sorted part (which a damaged section may not
// have sorted: the search's answer is what counts).
inline bool SearchStop(const filtration::StopDictionary& stop, uint32_t id) {
  const uint32_t fold = filtration::FoldWordId(id), masked = id & filtration::kWordIdMask;
  uint64_t lo = 0, hi = stop.sorted;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const uint32_t s = stop.ids[mid];
    const uint32_t sf = filtration::FoldWordId(s), sm = s & filtration::kWordIdMask;
    if (sm == masked) return true;
    // The sorted part runs downwards, by folded id and then by masked id, so a greater entry at
    // mid sends the search to the right.
    if (sf > fold || (sf == fold && sm > masked)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return false;
}

// A stop word adds to the word count but makes no entry; a content word that is not a symbol does
// both; junk does neither.
enum class Class { kStop, kContent, kJunk };

inline Class Classify(sigdb* db, uint32_t id, const lp_result* words, uint64_t i,
                      uint64_t count) {
  // The stop dictionary goes first, so a stop word is never junk, even where its text would fail a
  // test.
  if (SearchStop(db->stop, id)) return Class::kStop;
  const uint32_t mask = db->config.junk_mask;
  if (mask == filtration::kSigNoJunkTests) return Class::kContent;
  char text[512] = "";
  if (db->processor != nullptr) {
    const int n = lp_id_to_text(db->processor, id, text, sizeof text);
    // A failed or oversized conversion leaves empty text, which passes each junk test, so the word
    // stays content.
    if (n <= 0 || n >= static_cast<int>(sizeof text)) text[0] = '\0';
    if (n > 0 && (lp_flags(db->processor) & kLpUtf8)) {
      text[511] = '\0';
      filtration::utf8_to_cp1251_in_place(text, -1);
    }
  }
  const uint64_t length = std::strlen(text);
  // Bit k turns on test k and a mask of 0 turns on all of them: 0x81 leaves just tests 0 and 7.
  auto enabled = [&](int k) { return mask == 0 || (mask & (1u << k)) != 0; };
  if (enabled(0) && length > 30) return Class::kJunk;
  // Pairs of set number and run length. "strength" is junk under {3, 4}, because n, g, t and h are
  // four members of set 3 in a row.
  const int runs[][2] = {{1, 6}, {2, 4}, {3, 4}, {4, 4}, {5, 4}, {6, 3}};
  for (const auto& r : runs) {
    if (enabled(r[0]) && HasRun(text, length, r[0], r[1])) return Class::kJunk;
  }
  if (enabled(7) && length > 0 &&
      std::all_of(text, text + length, [](char c) { return c >= '0' && c <= '9'; }) &&
      LastSubjectWord(words, i, count)) {
    return Class::kJunk;
  }
  return Class::kContent;
}

inline uint32_t FirstId(const lp_result* words, uint64_t i) {
  const lp_token_entry& e = words->entry_data()[i];
  // The range is checked by subtraction, once first_id is known to be below the count, so a huge
  // id_count cannot wrap past the check. The 0 returned makes the caller skip the word.
  if (e.id_count == 0 || e.first_id >= words->ids.count() ||
      e.id_count > words->ids.count() - e.first_id) {
    return 0;
  }
  return words->id_data()[e.first_id];
}

inline bool Symbol(uint32_t id, char c) {
  return filtration::WordTag(id) == filtration::kTagSymbols &&
         (id & 0xFF) == static_cast<uint8_t>(c);
}
inline bool Number(uint32_t id) { return filtration::WordTag(id) == filtration::kTagNumbers; }

}  // namespace reference

// The fingerprint of a word list (flags 0 or kFingerprintKeepAll) the plain way.
inline PlainFingerprint ReferenceFingerprint(sigdb* db, const lp_result* words, uint32_t flags) {
  using namespace reference;
  PlainFingerprint out;
  const uint64_t count = words->entries.count();
  if (count == 0) return out;
  std::vector<WordEntry> e;
  uint64_t counted = 0, placeholders = 0, group = 0;
  bool group_open = false;
  for (uint64_t i = 0; i < count; ++i) {
    const uint32_t a = FirstId(words, i);
    // Skipped words do not reach the placeholder steps below, so they leave an open group open.
    if (a == 0 || a == 0xFFFFFFFFu) continue;
    const Class c = Classify(db, a, words, i, count);
    if (c == Class::kContent && filtration::WordTag(a) != filtration::kTagSymbols) {
      e.push_back(WordEntry{a & filtration::kWordIdMask, 0, 1, i});
      ++counted;
    } else if (c == Class::kStop) {
      ++counted;
    }
    if (Symbol(a, '<')) {
      group_open = true;
      group = 0;
    } else if (group_open && Symbol(a, '?')) {
      ++group;
    } else if (group_open && Symbol(a, '>')) {
      placeholders += group;
      group_open = false;
    } else {
      group_open = false;
    }
  }
  // The minimum is compared with content entries before merging, so repeats count and stop words
  // do not.
  if ((db->config.min_words != 0 && e.size() < db->config.min_words) || e.empty()) return out;
  const uint64_t n = e.size();
  std::sort(e.begin(), e.end(), [db](const WordEntry& a, const WordEntry& b) {
    return filtration::CompareKey(db, a.id) > filtration::CompareKey(db, b.id);
  });
  uint64_t d = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (d > 0 && filtration::CompareKey(db, e[d - 1].id) == filtration::CompareKey(db, e[i].id)) {
      e[d - 1].occurrences += e[i].occurrences;
      // std::sort may leave equal keys in either order, so the earliest position is taken by min.
      e[d - 1].position = std::min(e[d - 1].position, e[i].position);
    } else {
      e[d++] = e[i];
    }
  }
  e.resize(d);
  uint64_t r = 0, s = 0;
  for (const WordEntry& x : e) {
    if (Number(x.id)) {
      ++r;
      s += x.occurrences;
    }
  }
  // Numbers end up in e[0..r) and words in e[r..d). Positions differ between entries, so the order
  // has no ties.
  std::sort(e.begin(), e.end(), [](const WordEntry& a, const WordEntry& b) {
    if (Number(a.id) != Number(b.id)) return Number(a.id);
    if (a.occurrences != b.occurrences) return a.occurrences > b.occurrences;
    return a.position < b.position;
  });
  const uint64_t both = 2 * uint64_t{db->config.window};
  // Shares 2 * window places by the part of the words that are not numbers. With window 10, spread
  // 1, n 20 and s 5, f is 15, raised to 16, and g is 4.
  auto f = static_cast<uint64_t>((1.0 - static_cast<double>(s) / static_cast<double>(n)) *
                                 db->config.spread * static_cast<double>(both));
  if (f < both) ++f;
  const uint64_t g = both > f ? both - f : 0;
  const bool all = (flags & filtration::kFingerprintKeepAll) != 0;
  const uint64_t word_count = all ? d - r : std::min(f, d - r);
  // A spread above 1 can push f past the whole budget, and then all numbers are kept, although g
  // is 0.
  const uint64_t number_count = all || f > both ? r : std::min(g, r);
  // Words are added before numbers, each in kept order; floating-point sums depend on the order,
  // so a change here alters norm_bits.
  double norm = 0;
  for (uint64_t i = 0; i < word_count; ++i) {
    out.word_entries.emplace_back(e[r + i].id, e[r + i].occurrences);
    const double v = std::pow(static_cast<double>(e[r + i].occurrences), db->config.power);
    norm += v * v;
  }
  for (uint64_t i = 0; i < number_count; ++i) {
    out.numbers.emplace_back(e[i].id, e[i].occurrences);
    const double v = std::pow(static_cast<double>(e[i].occurrences), db->config.power);
    norm += v * v;
  }
  out.made = true;
  out.words = counted;
  // Distinct entries are counted before the cut, so this can exceed the sizes of the two lists
  // together.
  out.distinct = d;
  out.placeholders = placeholders;
  out.language = words->primary_lcid;
  out.second_language = words->secondary_lcid;
  std::memcpy(&out.norm_bits, &norm, 8);
  return out;
}

}  // namespace filtration_test
