// Tokenizer over one structured header value (Content-Type, Content-Disposition,
// Content-Transfer-Encoding, Received) and the reader of one value of such a field.
// The text is not NUL-terminated: every read is bounded by the length.
#pragma once

#include "engine/mime/mime_chars.h"

enum HeaderTokenKind : int {
  TOKEN_NONE = 0,
  TOKEN_START = 2,
  TOKEN_END = 3,
  TOKEN_SPECIAL = 4,
  TOKEN_COMMENT = 5,
  TOKEN_QUOTED = 6,
  TOKEN_LITERAL = 7,
  TOKEN_ATOM = 8,
};

class HeaderTokenizer {
 public:
  // specials: the class bits that make single-byte specials (MIME_CHAR_TSPECIAL for
  // Content-Type and Content-Disposition, MIME_CHAR_RFC822_SPECIAL otherwise).
  explicit HeaderTokenizer(int specials = MIME_CHAR_TSPECIAL) : specials_(specials) {}
  ~HeaderTokenizer();
  HeaderTokenizer(const HeaderTokenizer&) = delete;
  HeaderTokenizer& operator=(const HeaderTokenizer&) = delete;

  // A negative length means up to the NUL; a null text is empty.
  int reset(const char* text, int length);
  int next();
  // Copies the rest of the value as text: comments dropped, quotes and escapes removed, one
  // blank between words. Writes at most capacity - 1 bytes and a NUL; returns the length.
  int get_text(char* buffer, int capacity);
  bool needs_space() const;
  // The byte at the current token's start, or 0 past the end of the text.
  char current_char() const;
  bool followed_by_space() const;

  int kind() const { return kind_; }
  int prev_kind() const { return prev_kind_; }
  int prev_word_kind() const { return prev_word_kind_; }
  bool space_before() const { return space_before_ != 0; }
  int start() const { return start_; }
  int token_length() const { return token_length_; }
  int prev_end() const { return prev_end_; }
  const char* text() const { return text_; }
  int length() const { return length_; }
  int specials() const { return specials_; }

  // True when the current token is the special byte c.
  bool is_special(char c) const {
    return kind_ == TOKEN_SPECIAL && token_length_ == 1 && text_[start_] == c;
  }

 private:
  int ClassAt(int pos) const { return mime_char_class[static_cast<unsigned char>(text_[pos])]; }
  int ScanDelimited(int pos, char close) const;
  int ScanComment(int pos);
  int ScanAtom(int pos) const;
  void MarkUnclosedOpenings();
  void DropUnclosedMarks();

  int specials_;
  const char* text_ = "";
  int length_ = 0;
  int kind_ = TOKEN_NONE;
  int prev_kind_ = TOKEN_NONE;
  int prev_word_kind_ = TOKEN_NONE;
  int space_before_ = 0;
  int start_ = 0;
  int token_length_ = 0;
  int prev_end_ = 0;
  // One bit per byte: a "(" that no later ")" closes. Built at the first unclosed comment so
  // that a run of unclosed "(" costs linear time, not one scan to the end per "(".
  unsigned char* unclosed_ = nullptr;
  bool unclosed_known_ = false;
};

class HeaderValueReader {
 public:
  explicit HeaderValueReader(HeaderTokenizer* tokenizer) : tokenizer_(tokenizer) {}

  // Reads the value that starts at the next token; the tokenizer then stands at the ";" that
  // ends it or at the end.
  bool read_value();
  // Copies the value: a raw one as it stands, any other through get_text. Writes at most
  // capacity - 1 bytes and a NUL and returns the number of bytes written.
  int copy_value(char* buffer, int capacity);

  bool raw() const { return raw_ != 0; }
  int value_start() const { return value_start_; }
  int value_length() const { return value_length_; }
  void set_name(int start, int length) {
    name_start_ = start;
    name_length_ = length;
  }
  int name_start() const { return name_start_; }
  int name_length() const { return name_length_; }

 private:
  HeaderTokenizer* tokenizer_;
  int raw_ = 1;
  int value_start_ = 0;
  int value_length_ = 0;
  int name_start_ = 0;
  int name_length_ = 0;
};
