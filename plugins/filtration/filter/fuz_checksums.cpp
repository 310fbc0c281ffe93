#include "plugins/filtration/filter/fuz_checksums.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "foundation/codec/md5.h"
#include "plugins/filtration/document/document_intake.h"
#include "plugins/filtration/signatures/sigdb_internal.h"

using namespace filtration;

namespace {

constexpr uint64_t kFeedBuffer = 5120;
constexpr uint64_t kMinimumLines = 7;

// MD5 fed through a buffer of 5120 bytes.
class Digest {
 public:
  Digest() { MD5Init(&context_); }
  void Add(const char* text, uint64_t n) {
    while (n > 0) {
      if (used_ == kFeedBuffer) Flush();
      const uint64_t piece = std::min(n, kFeedBuffer - used_);
      std::memcpy(buffer_ + used_, text, piece);
      used_ += piece;
      text += piece;
      n -= piece;
    }
  }
  void Finish(uint8_t* record, uint8_t kind) {
    Flush();
    record[0] = kind;
    MD5Final(record + 1, &context_);
  }

 private:
  void Flush() {
    MD5Update(&context_, buffer_, static_cast<uint32_t>(used_));
    used_ = 0;
  }
  MD5_CTX context_;
  char buffer_[kFeedBuffer];
  uint64_t used_ = 0;
};

// The text of an id as the processor renders it; empty when no module does.
void AddText(Digest* digest, cf_lingproc* processor, uint32_t id) {
  char word[512];
  const int n = lp_id_to_text(processor, id, word, sizeof word);
  if (n <= 0) return;
  if (static_cast<uint64_t>(n) < sizeof word) {
    digest->Add(word, std::strlen(word));
    return;
  }
  // A longer word is rendered in a block of its own length; without memory it counts as empty.
  std::unique_ptr<char[]> longer(new (std::nothrow) char[static_cast<size_t>(n) + 1]);
  if (longer == nullptr) return;
  const int m = lp_id_to_text(processor, id, longer.get(), static_cast<uint64_t>(n) + 1);
  if (m == n) digest->Add(longer.get(), static_cast<uint64_t>(n));
}

// The word-frequency checksum of the distinct entries: false when it has too few lines.
bool Frequencies(sigdb* db, cf_lingproc* processor, uint8_t* record) {
  uint64_t r = 0, s = 0;
  const uint64_t d = DistinctEntries(db, &r, &s);
  const WordEntry* e = db->work.data;
  const uint64_t both = 2 * uint64_t{db->config.window};
  uint64_t f = static_cast<uint64_t>((1.0 - static_cast<double>(s) / static_cast<double>(d)) *
                                     db->config.spread * static_cast<double>(both));
  if (f < both) ++f;
  const uint64_t t = f > both ? r : std::min(both - f, r);
  // Lines: the word lines from e[r..d), then the number lines from e[0..t).
  const WordEntry* words = e + r;
  const uint64_t word_entries = d - r;
  uint64_t word_lines = 0;
  if (f < word_entries) {
    if (f > 0) {
      const uint64_t o = words[f - 1].occurrences;
      while (word_lines < f && words[word_lines].occurrences != o) ++word_lines;
    }
  } else {
    while (word_lines < word_entries && words[word_lines].occurrences > 1) ++word_lines;
  }
  uint64_t number_lines = 0;
  if (t > 0) {
    const uint64_t o = e[t - 1].occurrences;
    while (number_lines < t && e[number_lines].occurrences != o) ++number_lines;
  }
  if (word_lines + number_lines < kMinimumLines) return false;
  Digest digest;
  auto line = [&](const WordEntry& entry) {
    AddText(&digest, processor, FoldWordId(entry.id));
    char count[32];
    const int n = std::snprintf(count, sizeof count, " %u\n", static_cast<uint32_t>(entry.occurrences));
    digest.Add(count, static_cast<uint64_t>(n));
  };
  for (uint64_t i = 0; i < word_lines; ++i) line(words[i]);
  for (uint64_t i = 0; i < number_lines; ++i) line(e[i]);
  digest.Finish(record, kChecksumWordFrequency);
  return true;
}

}  // namespace

int MakeFUZChecksums(content_filter* filter, const char* subject, uint64_t subject_length,
                     const char* body, uint64_t body_length, int flags, void* output,
                     uint64_t capacity) {
  if (flags == 0 || output == nullptr || (flags & 0xF) == 0) return -1;
  if (capacity < static_cast<uint64_t>(__builtin_popcount(static_cast<unsigned>(flags) & 0xF))) {
    return -1;
  }
  if (!IsLiveFilter(filter) || filter->database == nullptr) return -1;
  filterdb* db = filter->database;
  cf_lingproc* processor = db->linguistic;
  if (processor == nullptr || lp_state(processor) == kLpClosed || db->signatures == nullptr) {
    return -1;
  }
  cf_document_store store(filter->allocator, db->document_size_limit);
  const cf_document s{subject, subject_length, nullptr, 0};
  const cf_document b{body, body_length, nullptr, 0};
  if (cf_document_intake(&store, &s, &b, false) != 0) return -1;
  lp_result words(filter->allocator);
  if (lp_process(processor, &store.document, &words) != 0) return -1;
  uint64_t counted = 0, placeholders = 0;
  sigdb* sig = db->signatures;
  if (!WordSequence(sig, &words, &counted, &placeholders)) {
    ReleaseLongWorkTables(sig);
    return -1;
  }

  auto* out = static_cast<uint8_t*>(output);
  int count = 0;
  if ((flags & 2) != 0) {
    Digest digest;
    for (uint64_t i = 0; i < sig->work.count; ++i) {
      AddText(&digest, processor, sig->work.data[i].id);
      digest.Add(" ", 1);
    }
    digest.Add("\n", 1);
    digest.Finish(out, kChecksumWordSequence);
    out += kChecksumRecordSize;
    count = 1;
  }
  if ((flags & 4) != 0 && sig->work.count != 0 && Frequencies(sig, processor, out)) ++count;
  ReleaseLongWorkTables(sig);
  return count;
}
