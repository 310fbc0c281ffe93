/*
 * Turns header and parameter values holding encoded words into decoded text and keeps the results
 * as packed entries in one growing buffer. decode_encoded_words runs a WordDecoder over the value
 * once, byte by byte; the word being read collects in the caller's DecodeWorkspace, finished words
 * and plain runs collect in an EntryBuilder, and Commit writes them to the DecodedWordsStore as
 * one entry. A DecWordsIterator later walks the words of such an entry in place, so it depends on
 * the layout add_entry writes and on the buffer not moving meanwhile.
 */
#include "engine/mime/decoded_words.h"

#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/mime/issue_list.h"
#include "engine/mime/mime_chars.h"
#include "engine/mime/transfer_decoders.h"
#include "foundation/core/memory.h"

namespace {

constexpr int kInitialBuffer = 256;
constexpr int kInitialEntries = 32;

// Copying through memcpy keeps the access valid for any alignment of p and free of aliasing
// trouble; the value is in host byte order, as WriteInt leaves it.
int32_t ReadInt(const unsigned char* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void WriteInt(unsigned char* p, int32_t v) { std::memcpy(p, &v, sizeof v); }

// Rounds up to the next multiple of 4: 13 becomes 16, and 16 stays 16.
long long Align4(long long v) { return (v + 3) & ~3LL; }

}  // namespace

// ---------------------------------------------------------------------------------------
// Store

DecodedWordsStore::DecodedWordsStore(const ZAQAllocator* allocator)
    : allocator_(ZAQResolveAllocator(allocator)) {}

DecodedWordsStore::~DecodedWordsStore() {
  ZAQFree(allocator_, buffer_);
  ZAQFree(allocator_, entries_);
}

// Wipes the used bytes but keeps both blocks for reuse. Offsets left in entries_ cannot be
// reached, because entry() checks against count_.
void DecodedWordsStore::clear() {
  if (buffer_ != nullptr) std::memset(buffer_, 0, static_cast<size_t>(used_));
  used_ = 0;
  count_ = 0;
}

// Grows geometrically so that a block of many fields stays linear to store.
bool DecodedWordsStore::Reserve(long long size) {
  if (size <= capacity_) return true;
  // Offsets and lengths are stored as int, so a larger buffer could not be addressed. The sizes
  // are computed in long long so that this test sees the true value.
  if (size > INT_MAX) return false;
  // Doubling starts at 256 or the present capacity: a request for 700 bytes on an empty store
  // yields 1024.
  long long cap = capacity_ < kInitialBuffer ? kInitialBuffer : capacity_;
  while (cap < size) cap *= 2;
  // The clamp still leaves room for size, which was checked against INT_MAX above.
  if (cap > INT_MAX) cap = INT_MAX;
  auto* grown = static_cast<unsigned char*>(ZAQRealloc(allocator_, buffer_, static_cast<size_t>(cap)));
  if (grown == nullptr) return false;
  std::memset(grown + capacity_, 0, static_cast<size_t>(cap - capacity_));
  // Members change only once the allocation has succeeded, so a failed call leaves pointer and
  // capacity as they were.
  buffer_ = grown;
  capacity_ = static_cast<int>(cap);
  return true;
}

bool DecodedWordsStore::ReserveEntries() {
  if (count_ < entries_capacity_) return true;
  long long cap = entries_capacity_ < kInitialEntries ? kInitialEntries : 2LL * entries_capacity_;
  // Keeps the byte count of the offset table within INT_MAX too.
  if (cap > INT_MAX / static_cast<long long>(sizeof(int))) return false;
  auto* grown = static_cast<int*>(ZAQRealloc(allocator_, entries_, static_cast<size_t>(cap) * sizeof(int)));
  if (grown == nullptr) return false;
  for (long long i = entries_capacity_; i < cap; ++i) grown[i] = -1;
  entries_ = grown;
  entries_capacity_ = static_cast<int>(cap);
  return true;
}

// The pointer leads into buffer_, which Reserve may move; it must be fetched again after anything
// is added.
const unsigned char* DecodedWordsStore::entry(int number) const {
  if (number < 1 || number > count_) return nullptr;
  return buffer_ + entries_[number - 1];
}

int DecodedWordsStore::EntryTextLength(const unsigned char* entry) { return ReadInt(entry); }
int DecodedWordsStore::EntryWordCount(const unsigned char* entry) { return ReadInt(entry + 4); }

// The text has no stored offset: it is found by skipping the 8-byte header, the 8-byte records and
// then one NUL-terminated name per word. A NUL inside a charset name would therefore shift the
// start of the text.
const unsigned char* DecodedWordsStore::EntryText(const unsigned char* entry) {
  const int words = ReadInt(entry + 4);
  const unsigned char* p = entry + 8 + 8 * static_cast<long>(words);
  for (int i = 0; i < words; ++i) p += std::strlen(reinterpret_cast<const char*>(p)) + 1;
  return p;
}

int DecodedWordsStore::add_entry(const unsigned char* text, int text_length,
                                 const int32_t* words, int word_count, const char* charsets,
                                 int charsets_length) {
  if (text_length < 0 || word_count < 0 || charsets_length < 0) return 0;
  const long long offset = Align4(used_);
  const long long size = 8 + 8LL * word_count + charsets_length + text_length;
  // Both tables get their room before the first write, so a failure leaves the existing entries
  // and count_ unchanged.
  if (!Reserve(offset + size) || !ReserveEntries()) return 0;
  unsigned char* e = buffer_ + offset;
  WriteInt(e, text_length);
  WriteInt(e + 4, word_count);
  if (word_count > 0) std::memcpy(e + 8, words, 8 * static_cast<size_t>(word_count));
  unsigned char* p = e + 8 + 8 * static_cast<size_t>(word_count);
  if (charsets_length > 0) std::memcpy(p, charsets, static_cast<size_t>(charsets_length));
  p += charsets_length;
  if (text_length > 0) std::memcpy(p, text, static_cast<size_t>(text_length));
  entries_[count_++] = static_cast<int>(offset);
  used_ = static_cast<int>(offset + size);
  return count_;
}

// With new_entry false the piece joins the last entry; on an empty store it opens one regardless.
// The bytes and the charset must not lie in the store's own buffer, since Reserve may move it
// before they are copied.
int DecodedWordsStore::add_piece(const unsigned char* bytes, int n, const char* charset,
                                 bool new_entry) {
  if (n < 0 || (n > 0 && bytes == nullptr)) return 0;
  // Charset names are cut to 255 bytes, which also bounds the read when no NUL follows.
  const int charset_length = charset != nullptr ? static_cast<int>(::strnlen(charset, 255)) : 0;
  if (new_entry || count_ == 0) {
    if (charset == nullptr) return add_entry(bytes, n, nullptr, 0, nullptr, 0);
    const int32_t word[2] = {0, n};
    // The copy supplies the NUL that a name cut at 255 bytes lacks; add_entry needs it counted in
    // the length.
    std::string name(charset, static_cast<size_t>(charset_length));
    return add_entry(bytes, n, word, 1, name.c_str(), charset_length + 1);
  }
  // Extend the last entry, which ends the buffer.
  const int offset = entries_[count_ - 1];
  const int text_length = ReadInt(buffer_ + offset);
  const int words = ReadInt(buffer_ + offset + 4);
  if (n > INT_MAX - text_length) return 0;
  // A word costs its text plus an 8-byte record and its name with the NUL; a plain piece costs n
  // bytes alone.
  const long long added = n + (charset != nullptr ? 8LL + charset_length + 1 : 0);
  if (!Reserve(used_ + added)) return 0;
  // Addresses are derived from the offset only now, because Reserve may have moved the buffer.
  unsigned char* e = buffer_ + offset;
  unsigned char* text = const_cast<unsigned char*>(EntryText(e));
  if (charset != nullptr) {
    unsigned char* records_end = e + 8 + 8 * static_cast<size_t>(words);
    const size_t names_length = static_cast<size_t>(text - records_end);
    // Text moves up past the new name and record; names move up past the new record.
    std::memmove(text + 8 + charset_length + 1, text, static_cast<size_t>(text_length));
    // The names have to move after the text: shifted first, they would overwrite its opening 8
    // bytes.
    std::memmove(records_end + 8, records_end, names_length);
    // The new word starts where the text ended so far, since its bytes are appended below.
    WriteInt(records_end, text_length);
    WriteInt(records_end + 4, n);
    std::memcpy(records_end + 8 + names_length, charset, static_cast<size_t>(charset_length));
    records_end[8 + names_length + static_cast<size_t>(charset_length)] = 0;
    text += 8 + charset_length + 1;
    WriteInt(e + 4, words + 1);
  }
  if (n > 0) std::memcpy(text + text_length, bytes, static_cast<size_t>(n));
  WriteInt(e, text_length + n);
  used_ = static_cast<int>(used_ + added);
  return count_;
}

// Wipes the entry and pulls used_ back to the end of the one before it. That also gives up the
// alignment gap between them, which add_entry works out anew.
int DecodedWordsStore::drop_last() {
  if (count_ == 0) return 0;
  const int offset = entries_[count_ - 1];
  std::memset(buffer_ + offset, 0, static_cast<size_t>(used_ - offset));
  entries_[--count_] = -1;
  used_ = count_ == 0 ? 0 : EntryEnd(entries_[count_ - 1]);
  return 1;
}

int DecodedWordsStore::EntryEnd(int offset) const {
  const unsigned char* e = buffer_ + offset;
  return static_cast<int>(EntryText(e) - buffer_) + ReadInt(e);
}

// ---------------------------------------------------------------------------------------
// Iterator

DecWordsIterator::~DecWordsIterator() = default;

// words_ points at the word_count field, 4 bytes into the entry, so the records start at words_ +
// 4 here and at entry + 8 in the store.
int DecWordsIterator::GetCount() { return words_ == nullptr ? 0 : ReadInt(words_); }

// The iterator borrows the data. Clearing next_charset_ matters, as a cached name would otherwise
// still point into the previous entry.
void DecWordsIterator::SetData(const unsigned char* words) {
  words_ = words;
  index_ = 0;
  next_charset_ = nullptr;
}

int DecWordsIterator::First(int* length, const char** charset) {
  index_ = 0;
  next_charset_ = nullptr;
  return Next(length, charset);
}

// Returns the word's offset in the decoded text, or -1 when there are no more words or no data.
// Both out parameters may be null, and on -1 they are left untouched.
int DecWordsIterator::Next(int* length, const char** charset) {
  if (words_ == nullptr) return -1;
  const int count = ReadInt(words_);
  if (index_ < 0 || index_ >= count) return -1;
  // The names have varying lengths, so the first one is located behind all the records; later
  // calls step from name to name without a new walk.
  if (next_charset_ == nullptr) {
    const char* names = reinterpret_cast<const char*>(words_ + 4 + 8 * static_cast<size_t>(count));
    for (int i = 0; i < index_; ++i) names += std::strlen(names) + 1;
    next_charset_ = names;
  }
  const unsigned char* record = words_ + 4 + 8 * static_cast<size_t>(index_);
  const int offset = ReadInt(record);
  if (length != nullptr) *length = ReadInt(record + 4);
  if (charset != nullptr) *charset = next_charset_;
  next_charset_ += std::strlen(next_charset_) + 1;
  ++index_;
  return offset;
}

// ---------------------------------------------------------------------------------------
// Decoding

void DecodeWorkspace::reset() {
  // Emptying the strings takes just their first byte and length. The issues pointer is left alone,
  // because a reset happens at each word and the sink has to outlast it.
  charset[0] = 0;
  encoding[0] = 0;
  text[0] = 0;
  fill = 0;
  charset_length = encoding_length = text_length = 0;
  warned_charset = warned_encoding = warned_text = false;
}

namespace {

// The part of "=?charset?encoding?text?=" the decoder is in. kClosing follows the "?" that ends
// the text, and kAfterWord lasts until something other than a blank shows whether another word
// follows.
enum class Phase { kOutside, kCharset, kEncoding, kText, kClosing, kAfterWord };
// The delimiter just read: a held "=", a "?", a complete "=?" or a complete "?=". The last two are
// separate values so that their final character is not taken as the first half of another
// delimiter.
enum class Mark { kNone, kEq, kQm, kOpened, kClosed };

bool IsWhite(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The entry being built; written to the store once, so a value costs linear time however
// many words it holds.
class EntryBuilder {
 public:
  explicit EntryBuilder(const ZAQAllocator* allocator)
      : text_(StdAllocator<char>(allocator)),
        charsets_(StdAllocator<char>(allocator)),
        words_(StdAllocator<int32_t>(allocator)) {}

  void Plain(const char* bytes, size_t n) {
    text_.append(bytes, n);
    ++pieces_;
  }
  void Word(const unsigned char* bytes, size_t n, const char* charset, size_t charset_length) {
    // The offset has to be taken before the bytes are appended. In "Hi =?utf-8?Q?J=C3=B6rg?=" the
    // text holds "Hi " by then, so the record is {3, 5}.
    words_.push_back(static_cast<int32_t>(text_.size()));
    words_.push_back(static_cast<int32_t>(n));
    charsets_.append(charset, charset_length);
    charsets_.push_back(0);
    text_.append(reinterpret_cast<const char*>(bytes), n);
    ++pieces_;
    ++word_count_;
  }
  int Commit(DecodedWordsStore* store) const {
    // The store counts in int, so larger totals are refused before the casts below could cut them.
    if (text_.size() > static_cast<size_t>(INT_MAX) || charsets_.size() > static_cast<size_t>(INT_MAX))
      return 0;
    return store->add_entry(reinterpret_cast<const unsigned char*>(text_.data()),
                            static_cast<int>(text_.size()), words_.data(), word_count_,
                            charsets_.data(), static_cast<int>(charsets_.size()));
  }
  int pieces() const { return pieces_; }
  int words() const { return word_count_; }

 private:
  EngineString text_;
  EngineString charsets_;
  std::vector<int32_t, StdAllocator<int32_t>> words_;
  int pieces_ = 0;
  int word_count_ = 0;
};

// State machine over one value. phase_ and mark_ decide what a byte means, while run_ remembers
// where raw input not yet written out begins. For a word being read that is its "=?", so a broken
// word can still be emitted as it was spelled.
class WordDecoder {
 public:
  WordDecoder(DecodeWorkspace* ws, const char* value, int length, const ZAQAllocator* allocator)
      : ws_(*ws), value_(value), length_(length), out_(allocator) {}

  int Run(DecodedWordsStore* store);

 private:
  // Emits the raw input from run_ up to, but not including, to, and closes the run; -1 means no
  // run is open.
  void PlainRun(int to) {
    if (run_ >= 0 && to > run_) {
      // Blanks before a word that turned out broken are text after all.
      for (; blanks_before_word_ > 0; --blanks_before_word_) out_.Plain(" ", 1);
      out_.Plain(value_ + run_, static_cast<size_t>(to - run_));
    }
    run_ = -1;
  }
  // What waits after a word, in input order: the blanks, then a held "=".
  void FlushAfterWord() {
    for (; held_blanks_ > 0; --held_blanks_) out_.Plain(" ", 1);
    if (mark_ == Mark::kEq) out_.Plain("=", 1);
    mark_ = Mark::kNone;
  }
  bool EncodingIs(char letter) const {
    // Encoding names count only as a single letter, in either case.
    return ws_.encoding_length == 1 && MimeAsciiLower(static_cast<unsigned char>(ws_.encoding[0])) == letter;
  }
  // One byte stays free for the NUL, so a word holds at most 974 encoded bytes. Further ones are
  // dropped, with one warning a word because reset clears the flag.
  void AddText(unsigned char c) {
    if (ws_.text_length < DecodeWorkspace::kTextSize - 1) {
      ws_.text[ws_.text_length++] = c;
      ws_.text[ws_.text_length] = 0;
      ws_.fill = ws_.text_length;
    } else if (!ws_.warned_text) {
      ws_.warned_text = true;
      Warn("too long text string");
    }
  }
  void AddName(char* buffer, int* length, int size, bool* warned, const char* warning,
               unsigned char c) {
    if (*length < size - 1) {
      buffer[(*length)++] = static_cast<char>(c);
      buffer[*length] = 0;
      ws_.fill = *length;
    } else if (!*warned) {
      *warned = true;
      Warn(warning);
    }
  }
  void Warn(const char* text) {
    if (ws_.issues != nullptr) ws_.issues->add('W', "%s", text);
  }
  void EndWord();
  void OtherByte(int i, unsigned char c);

  DecodeWorkspace& ws_;
  const char* value_;
  int length_;
  EntryBuilder out_;
  Phase phase_ = Phase::kOutside;
  Mark mark_ = Mark::kNone;
  int run_ = -1;
  int held_blanks_ = 0;
  int blanks_before_word_ = 0;  // held blanks between a word and the word now being read
};

// Both decoders write over their own input, which works because neither encoding yields more bytes
// than it takes in. The word must reach out_ before reset empties the workspace.
void WordDecoder::EndWord() {
  int n = 0;
  if (EncodingIs('q')) {
    n = mime_q_decode(ws_.text, ws_.text, ws_.text_length);
  } else if (EncodingIs('b')) {
    n = mime_base64_decode(ws_.text, DecodeWorkspace::kTextSize, ws_.text, ws_.text_length);
  } else {
    n = ws_.text_length;  // unknown encoding: the text as written
  }
  out_.Word(ws_.text, static_cast<size_t>(n), ws_.charset, static_cast<size_t>(ws_.charset_length));
  ws_.reset();
  run_ = -1;
  held_blanks_ = 0;
  blanks_before_word_ = 0;
  phase_ = Phase::kAfterWord;
  // Not kEq, although the last byte was "=": in "?=?" the second "?" must not open a new word with
  // the "=" that closed this one.
  mark_ = Mark::kClosed;
}

void WordDecoder::OtherByte(int i, unsigned char c) {
  // Charset and encoding names are stored NUL-terminated: a NUL cannot be part of one and
  // breaks the word off like a blank does.
  const bool white =
      IsWhite(c) || (c == 0 && (phase_ == Phase::kCharset || phase_ == Phase::kEncoding));
  // A blank breaks off an unfinished charset, encoding or closing, and what was read goes out as
  // plain text. Within the encoded text a blank is kept as data, and after a word it is held back
  // below.
  if (white && phase_ != Phase::kText && phase_ != Phase::kAfterWord) {
    PlainRun(i);
    ws_.reset();
    phase_ = Phase::kOutside;
    mark_ = Mark::kNone;
  }
  switch (phase_) {
    case Phase::kOutside:
      mark_ = Mark::kNone;
      if (run_ < 0) run_ = i;
      break;
    case Phase::kCharset:
      mark_ = Mark::kNone;
      AddName(ws_.charset, &ws_.charset_length, DecodeWorkspace::kCharsetSize, &ws_.warned_charset,
              "too long charset string", c);
      break;
    case Phase::kEncoding:
      mark_ = Mark::kNone;
      AddName(ws_.encoding, &ws_.encoding_length, DecodeWorkspace::kEncodingSize,
              &ws_.warned_encoding, "too long encoding string", c);
      break;
    case Phase::kText:
      // A "=" in the text is held until the next byte, since "=?" has a meaning of its own. Here
      // it proves to be data, as in "=C3", and is put back first.
      if (mark_ == Mark::kEq) AddText('=');
      AddText(c);
      mark_ = Mark::kNone;
      break;
    case Phase::kClosing:
      break;
    case Phase::kAfterWord:
      // Blanks between two words vanish, but blanks before plain text count. So "=?utf-8?Q?a?=
      // =?utf-8?Q?b?=" gives "ab", while "=?utf-8?Q?a?= b" gives "a b". Each held blank comes out
      // as a space, whatever it was.
      if (white && mark_ != Mark::kEq) {
        ++held_blanks_;
        break;
      }
      FlushAfterWord();
      run_ = i;
      phase_ = Phase::kOutside;
      break;
  }
}

int WordDecoder::Run(DecodedWordsStore* store) {
  ws_.reset();
  for (int i = 0; i < length_; ++i) {
    const unsigned char c = static_cast<unsigned char>(value_[i]);
    if (c == '=') {
      switch (mark_) {
        case Mark::kNone:
        case Mark::kOpened:
        case Mark::kClosed:
          // The "=" belongs to the plain text unless a "?" follows and opens a word.
          if (phase_ == Phase::kOutside && run_ < 0) run_ = i;
          mark_ = Mark::kEq;
          continue;
        case Mark::kEq:
          if (phase_ == Phase::kText) {
            // Of two "=" in a row the first is data; the second is now the held one.
            AddText('=');
          } else if (phase_ == Phase::kAfterWord) {
            // Must run while mark_ is still kEq, as that makes it emit the first "="; it then
            // clears mark_, which is set again for the second.
            FlushAfterWord();
            phase_ = Phase::kOutside;
            run_ = i;
            mark_ = Mark::kEq;
          }
          continue;
        case Mark::kQm:
          if (phase_ == Phase::kClosing) {
            EndWord();
            continue;
          }
          if (phase_ == Phase::kAfterWord) break;  // as any other byte
          if (phase_ == Phase::kText) {
            // "=" opening the text ("?Q?=C3=A9"): an escape, not the end of the word.
            mark_ = Mark::kEq;
            continue;
          }
          // run_ still marks the opening "=?", so the abandoned word comes out raw: "=?utf-8?=" is
          // stored as it stands.
          mark_ = Mark::kEq;  // "?=" before the text: the word is abandoned
          phase_ = Phase::kOutside;
          continue;
      }
      OtherByte(i, c);
      continue;
    }
    if (c == '?') {
      // In base64 text "=?" is padding followed by the closing "?", whereas elsewhere it opens a
      // word.
      const bool b_text = phase_ == Phase::kText && EncodingIs('b');
      if (mark_ == Mark::kEq && !b_text) {
        if (phase_ != Phase::kAfterWord) {
          // Stops short of the "=", which belongs to the new opening. If another word was still
          // unfinished, its raw spelling is written out here.
          PlainRun(i - 1);
        } else {
          // The fate of these blanks is open until the new word ends: EndWord discards them, and
          // PlainRun restores them if the word breaks.
          blanks_before_word_ = held_blanks_;
        }
        held_blanks_ = 0;
        phase_ = Phase::kCharset;
        mark_ = Mark::kOpened;
        ws_.reset();
        run_ = i - 1;
        continue;
      }
      if (mark_ == Mark::kEq) {  // base64 padding right before "?="
        // Puts back the last padding sign, held until now. For "YQ==?=" the first "=" was added
        // when the second arrived, so the decoder gets "YQ==".
        AddText('=');
        phase_ = Phase::kClosing;
        mark_ = Mark::kQm;
        ws_.fill = 0;
        continue;
      }
      switch (phase_) {
        case Phase::kOutside:
        case Phase::kAfterWord:
          OtherByte(i, c);
          continue;
        case Phase::kCharset:
          phase_ = Phase::kEncoding;
          break;
        case Phase::kEncoding:
          phase_ = Phase::kText;
          break;
        case Phase::kText:
          phase_ = Phase::kClosing;
          break;
        case Phase::kClosing:
          break;
      }
      mark_ = Mark::kQm;
      ws_.fill = 0;
      continue;
    }
    OtherByte(i, c);
  }

  // Blanks split plain text into runs, and the last run is not yet written here. "a b c" has two
  // pieces by now and yields no entry, while "a b" has one and is stored.
  if (out_.pieces() >= 2 && out_.words() == 0) return 0;
  if (phase_ == Phase::kAfterWord && mark_ == Mark::kEq) FlushAfterWord();  // keep a final "="

  // Writes the last plain run, or an unterminated word in its raw form. Blanks held after a final
  // word are not written.
  PlainRun(length_);
  if (out_.pieces() == 0) return 0;
  return out_.Commit(store);
}

}  // namespace

int decode_encoded_words(DecodeWorkspace* workspace, DecodedWordsStore* store,
                         const char* value) {
  if (value == nullptr) return 0;
  const size_t n = std::strlen(value);
  // Longer values are cut at INT_MAX, the limit of the length parameter.
  return decode_encoded_words(workspace, store, value,
                              n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n));
}

int decode_encoded_words(DecodeWorkspace* workspace, DecodedWordsStore* store,
                         const char* value, int length) {
  if (workspace == nullptr || store == nullptr || value == nullptr || length <= 0) return 0;
  // The builder's containers may throw while collecting. The store is written only by Commit at
  // the very end, so an exception during collection leaves no partial entry behind.
  try {
    WordDecoder decoder(workspace, value, length, store->allocator());
    return decoder.Run(store);
  } catch (const std::bad_alloc&) {
    return 0;  // the value then keeps no decoded form
  }
}
