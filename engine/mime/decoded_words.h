// RFC 2047 encoded words: the per-entity store of decoded values, the iterator over the
// words of one value, and the single-pass decoder of a header or parameter value.
#pragma once

#include <cstdint>

#include "zaq/allocator.h"

class MimeIssueList;

// Entries live at 4-aligned offsets of one buffer, numbered from 1:
//   int32 text_length; int32 word_count; word_count x {int32 offset, int32 length};
//   word_count NUL-terminated charset names; text_length bytes of text.
class DecodedWordsStore {
 public:
  explicit DecodedWordsStore(const ZAQAllocator* allocator);
  ~DecodedWordsStore();
  DecodedWordsStore(const DecodedWordsStore&) = delete;
  DecodedWordsStore& operator=(const DecodedWordsStore&) = delete;

  // Opens a new entry or extends the last one with n bytes (a word when charset is given,
  // else plain text). The entry number, or 0 on failure.
  int add_piece(const unsigned char* bytes, int n, const char* charset, bool new_entry);
  // One whole entry at once; words holds word_count {offset, length} pairs and charsets the
  // word_count NUL-terminated names back to back. The entry number, or 0 on failure.
  int add_entry(const unsigned char* text, int text_length, const int32_t* words,
                int word_count, const char* charsets, int charsets_length);
  // 1, or 0 when empty.
  int drop_last();
  void clear();

  int count() const { return count_; }
  const ZAQAllocator* allocator() const { return allocator_; }
  // Start of entry number (from 1), or null outside the store.
  const unsigned char* entry(int number) const;

  static int EntryTextLength(const unsigned char* entry);
  static int EntryWordCount(const unsigned char* entry);
  static const unsigned char* EntryText(const unsigned char* entry);
  // What DecWordsIterator::SetData takes.
  static const unsigned char* EntryWords(const unsigned char* entry) { return entry + 4; }

 private:
  bool Reserve(long long size);
  bool ReserveEntries();
  int EntryEnd(int offset) const;

  const ZAQAllocator* allocator_;
  unsigned char* buffer_ = nullptr;
  int capacity_ = 0;
  int used_ = 0;  // end of the last entry
  int* entries_ = nullptr;
  int entries_capacity_ = 0;
  int count_ = 0;
};

// Walks the encoded words of one decoded value: offset and length inside the decoded text
// and the charset name of each.
class DecWordsIterator {
 public:
  DecWordsIterator() = default;
  virtual ~DecWordsIterator();
  virtual int GetCount();
  virtual int First(int* length, const char** charset);
  virtual int Next(int* length, const char** charset);
  // The word_count field of one entry (DecodedWordsStore::EntryWords), or null.
  virtual void SetData(const unsigned char* words);

 private:
  int index_ = 0;
  const unsigned char* words_ = nullptr;
  const char* next_charset_ = nullptr;
};

// Scratch of one word being read; the issue sink may be null.
struct DecodeWorkspace {
  static constexpr int kCharsetSize = 256;
  static constexpr int kEncodingSize = 256;
  static constexpr int kTextSize = 975;

  char charset[kCharsetSize];
  char encoding[kEncodingSize];
  unsigned char text[kTextSize];
  int fill = 0;
  int charset_length = 0;
  int encoding_length = 0;
  int text_length = 0;
  bool warned_charset = false;
  bool warned_encoding = false;
  bool warned_text = false;
  MimeIssueList* issues = nullptr;

  void reset();
};

// Decodes the encoded words of value into one new entry of store: its number, or 0 when
// the value yields no decoded form (then readers use the raw value).
int decode_encoded_words(DecodeWorkspace* workspace, DecodedWordsStore* store,
                         const char* value);
int decode_encoded_words(DecodeWorkspace* workspace, DecodedWordsStore* store,
                         const char* value, int length);
