/*
 * Splits a structured header value into tokens, one per call of next(), and rebuilds plain text
 * from them. The position is carried by the start and length of the current token, so reset() must
 * come before the first next(), and each call goes on where the last token ended. Quoted strings,
 * literals, comments and atoms each have a scan that returns the position after the token.
 * HeaderValueReader drives a tokenizer it does not own up to the next ";" and remembers the span,
 * which copy_value() later copies or tokenizes afresh.
 */
#include "engine/mime/header_tokenizer.h"

#include <climits>
#include <cstring>

#include "foundation/core/memory.h"

namespace {
// Bytes skipped between tokens. NUL and bytes from 128 up have no class bits, so they are not
// skipped but become part of atoms.
constexpr int kSkipped = MIME_CHAR_BLANK | MIME_CHAR_LINE_END | MIME_CHAR_CONTROL;
}  // namespace

HeaderTokenizer::~HeaderTokenizer() { DropUnclosedMarks(); }

// The marks are positions in one text, so they must go whenever the text changes.
void HeaderTokenizer::DropUnclosedMarks() {
  if (unclosed_ != nullptr) ZAQFree(ZAQLibraryAllocator(), unclosed_);
  unclosed_ = nullptr;
  unclosed_known_ = false;
}

// A "(" is closed exactly when the text after it holds a ")" that no "(" after it takes, so
// one backward pass with a count of pending ")" finds every unclosed one.
void HeaderTokenizer::MarkUnclosedOpenings() {
  // Set before the allocation, so that a failed one is not tried again at every unclosed "(".
  unclosed_known_ = true;
  const size_t bytes = static_cast<size_t>(length_) / 8 + 1;
  unclosed_ = static_cast<unsigned char*>(ZAQCalloc(ZAQLibraryAllocator(), bytes));
  if (unclosed_ == nullptr) return;  // scans then run to the end each time; still correct
  int pending = 0;
  for (int i = length_ - 1; i >= 0; --i) {
    if (text_[i] == ')') {
      ++pending;
    } else if (text_[i] == '(') {
      if (pending > 0) {
        --pending;
      } else {
        // In "(a(b)" the ")" at 4 is taken by the "(" at 2, so the "(" at 0 finds none pending and
        // sets bit 0 of byte 0.
        unclosed_[i / 8] = static_cast<unsigned char>(unclosed_[i / 8] | (1u << (i % 8)));
      }
    }
  }
}

// The text is not copied: it must outlive its use here and by any reader of this tokenizer.
int HeaderTokenizer::reset(const char* text, int length) {
  DropUnclosedMarks();
  if (text == nullptr) {
    text = "";
    length = 0;
  } else if (length < 0) {
    const size_t n = std::strlen(text);
    length = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
  }
  text_ = text;
  length_ = length;
  kind_ = TOKEN_START;
  prev_kind_ = TOKEN_NONE;
  prev_word_kind_ = TOKEN_NONE;
  space_before_ = 0;
  start_ = 0;
  token_length_ = 0;
  prev_end_ = 0;
  return kind_;
}

// Position after a quoted string or literal that opens at pos; unterminated runs to the end.
int HeaderTokenizer::ScanDelimited(int pos, char close) const {
  int i = pos + 1;
  while (i < length_) {
    const char c = text_[i];
    if (c == '\\') {
      // Skips the escaped byte, so an escaped quote does not close the string. After a backslash
      // at the very end, i passes length_, and the return below gives length_ instead.
      i += 2;
      continue;
    }
    ++i;
    if (c == close) return i;
  }
  return length_;
}

// Position after a comment that opens at pos, or -1 when it is not closed.
int HeaderTokenizer::ScanComment(int pos) {
  if (unclosed_ != nullptr && (unclosed_[pos / 8] & (1u << (pos % 8))) != 0) return -1;
  // Comments nest, so only the ")" that brings the depth back to 0 ends this one.
  // MarkUnclosedOpenings must pair the same bytes as this loop, or its marks would contradict it.
  int depth = 0;
  for (int i = pos; i < length_; ++i) {
    if (text_[i] == '(') {
      ++depth;
    } else if (text_[i] == ')') {
      if (--depth == 0) return i + 1;
    }
  }
  if (!unclosed_known_) MarkUnclosedOpenings();
  return -1;
}

// The byte at pos is taken whatever its class, so an unclosed "(" still moves next() forward. The
// specials decide the split: "text/plain" is three tokens with MIME_CHAR_TSPECIAL but one atom
// with MIME_CHAR_RFC822_SPECIAL.
int HeaderTokenizer::ScanAtom(int pos) const {
  const int stop = specials_ | MIME_CHAR_BLANK | MIME_CHAR_CONTROL;
  int i = pos + 1;
  while (i < length_ && (ClassAt(i) & stop) == 0) ++i;
  return i;
}

int HeaderTokenizer::next() {
  if (kind_ == TOKEN_END || kind_ == TOKEN_NONE) return kind_;
  int pos = start_ + token_length_;
  prev_end_ = pos;
  prev_kind_ = kind_;
  // Comments are passed over here, so needs_space() sees the last real token before them.
  if (kind_ != TOKEN_COMMENT) prev_word_kind_ = kind_;

  const int skip_from = pos;
  while (pos < length_ && (ClassAt(pos) & kSkipped) != 0) ++pos;
  // Blanks before the first token do not count.
  space_before_ = (prev_end_ > 0 && pos > skip_from) ? 1 : 0;

  start_ = pos;
  if (pos >= length_) {
    start_ = length_;
    token_length_ = 0;
    kind_ = TOKEN_END;
    return kind_;
  }

  const char c = text_[pos];
  int end;
  if (c == '"' || c == '[') {
    end = ScanDelimited(pos, c == '"' ? '"' : ']');
    kind_ = c == '"' ? TOKEN_QUOTED : TOKEN_LITERAL;
  } else if (c == '(' && (end = ScanComment(pos)) >= 0) {
    kind_ = TOKEN_COMMENT;
  } else if (c != '(' && (ClassAt(pos) & specials_) != 0) {
    end = pos + 1;
    kind_ = TOKEN_SPECIAL;
  } else {
    // An unclosed "(" starts an atom.
    end = ScanAtom(pos);
    kind_ = TOKEN_ATOM;
  }
  if (end > length_) end = length_;
  token_length_ = end - pos;
  return kind_;
}

// "a (x) b" gives a blank before b, since the comment is not a previous word; "text/plain" gives
// none around the "/".
bool HeaderTokenizer::needs_space() const {
  if (prev_word_kind_ == TOKEN_START || prev_word_kind_ == TOKEN_SPECIAL) return false;
  return kind_ != TOKEN_SPECIAL && kind_ != TOKEN_COMMENT;
}

char HeaderTokenizer::current_char() const {
  return start_ < length_ ? text_[start_] : 0;
}

bool HeaderTokenizer::followed_by_space() const {
  const int after = start_ + token_length_;
  if (after >= length_) return false;
  return (ClassAt(after) & (MIME_CHAR_BLANK | MIME_CHAR_LINE_END)) != 0;
}

int HeaderTokenizer::get_text(char* buffer, int capacity) {
  if (buffer == nullptr || capacity <= 0) return 0;
  const int limit = capacity - 1;
  int n = 0;
  auto put = [&](char c) {
    // Bytes over the limit are dropped, but the tokens are still read to the end.
    if (n < limit) buffer[n++] = c;
  };
  while (next() != TOKEN_END && kind_ != TOKEN_NONE) {
    if (kind_ == TOKEN_COMMENT) continue;
    if (needs_space()) put(' ');
    const int end = start_ + token_length_;
    if (kind_ == TOKEN_QUOTED || kind_ == TOKEN_LITERAL) {
      const char close = kind_ == TOKEN_QUOTED ? '"' : ']';
      for (int i = start_ + 1; i < end; ++i) {
        char b = text_[i];
        if (b == '\\') {
          if (++i >= end) break;
          b = text_[i];
        } else if (b == close && i == end - 1) {
          // Only a closing byte in the token's last place is left out; an unterminated string
          // keeps all its text.
          break;
        }
        put(b);
      }
    } else {
      for (int i = start_; i < end; ++i) put(text_[i]);
    }
  }
  buffer[n] = 0;
  return n;
}

bool HeaderValueReader::read_value() {
  raw_ = 1;
  HeaderTokenizer& t = *tokenizer_;
  int kind = t.next();
  value_start_ = t.start();
  value_length_ = 0;
  if (kind == TOKEN_QUOTED) {
    raw_ = 0;
    value_length_ = t.token_length();
    // Whatever stands between the quoted string and the ";" is passed over and is not part of the
    // value.
    for (int k = t.next(); k != TOKEN_END && k != TOKEN_NONE && !t.is_special(';'); k = t.next()) {
    }
    return value_length_ > 0;
  }
  int value_end = value_start_;
  while (kind != TOKEN_END && kind != TOKEN_NONE && !t.is_special(';')) {
    if (kind == TOKEN_COMMENT || kind == TOKEN_QUOTED) raw_ = 0;
    // The end moves only with a token, so blanks before the ";" stay out: "a b ;" has length 3.
    value_end = t.start() + t.token_length();
    kind = t.next();
  }
  value_length_ = value_end - value_start_;
  // An empty value before a ";" still counts as read, as more may follow; only an empty one at the
  // end gives false.
  return value_length_ > 0 || t.is_special(';');
}

int HeaderValueReader::copy_value(char* buffer, int capacity) {
  if (buffer == nullptr || capacity < 1) return 0;
  if (capacity < 2) {
    buffer[0] = 0;
    return 0;
  }
  const char* text = tokenizer_->text() + value_start_;
  if (raw_ != 0) {
    const int n = value_length_ < capacity - 1 ? value_length_ : capacity - 1;
    std::memcpy(buffer, text, static_cast<size_t>(n));
    buffer[n] = 0;
    return n;
  }
  // A tokenizer of its own, so the shared one keeps its place at the ";".
  HeaderTokenizer fresh(MIME_CHAR_TSPECIAL);
  fresh.reset(text, value_length_);
  return fresh.get_text(buffer, capacity);
}
