/*
 * Checks the tokenizer that splits a header value into atoms, specials, quoted strings, literals
 * and comments, and the value reader that works on top of it. Tokens walks a value to its end and
 * collects the kind and source slice of each token, while Text has the whole value rendered into a
 * guarded buffer. The tokenizer gets its text from reset, and next then moves through it one token
 * at a time. A HeaderValueReader shares the position of the tokenizer it was given, so after a
 * read the tokenizer stands where the value ended.
 */
#include "engine/mime/header_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// text is the slice of the source, with quotes, brackets and backslashes still in it.
struct Token {
  int kind;
  std::string text;
  bool operator==(const Token& o) const { return kind == o.kind && text == o.text; }
};

// GoogleTest prints tokens through this when a comparison fails, as kind, colon and text.
std::ostream& operator<<(std::ostream& os, const Token& t) { return os << t.kind << ":" << t.text; }

std::vector<Token> Tokens(const std::string& value, int specials = MIME_CHAR_TSPECIAL) {
  HeaderTokenizer t(specials);
  EXPECT_EQ(TOKEN_START, t.reset(value.data(), static_cast<int>(value.size())));
  std::vector<Token> out;
  while (t.next() != TOKEN_END) {
    out.push_back({t.kind(), value.substr(static_cast<size_t>(t.start()), static_cast<size_t>(t.token_length()))});
    // Each token takes at least one byte, so more tokens than bytes means the tokenizer no longer
    // moves. The break turns an endless loop into a failed comparison.
    if (out.size() > value.size() + 1) break;
  }
  EXPECT_EQ(TOKEN_END, t.next()) << "END stays";
  return out;
}

std::string Text(const std::string& value, int specials = MIME_CHAR_TSPECIAL, int capacity = 256) {
  HeaderTokenizer t(specials);
  t.reset(value.data(), static_cast<int>(value.size()));
  // One byte more than the capacity is allocated and filled with '#'. It must survive get_text,
  // which shows that nothing was written past the capacity, and the terminating NUL must stand
  // right after the n bytes reported.
  std::vector<char> buffer(static_cast<size_t>(capacity) + 1, '#');
  const int n = t.get_text(buffer.data(), capacity);
  EXPECT_EQ('#', buffer[static_cast<size_t>(capacity)]);
  EXPECT_EQ(0, buffer[static_cast<size_t>(n)]);
  return std::string(buffer.data(), static_cast<size_t>(n));
}

// A nested comment is one token, and white space, a folded line included, separates tokens without
// being one. Bytes above 127 belong to atoms.
TEST(HeaderTokenizer, TokenKinds) {
  const std::vector<Token> expected = {
      {TOKEN_ATOM, "text"},        {TOKEN_SPECIAL, "/"},          {TOKEN_ATOM, "plain"},
      {TOKEN_COMMENT, "(a (b) c)"}, {TOKEN_SPECIAL, ";"},         {TOKEN_ATOM, "name"},
      {TOKEN_SPECIAL, "="},        {TOKEN_QUOTED, "\"x \\\" y\""}, {TOKEN_LITERAL, "[1.2\\]]"},
      {TOKEN_ATOM, "\xc3\xa9t\xc3\xa9"},
  };
  EXPECT_EQ(expected, Tokens(" text/plain (a (b) c);\r\n\tname = \"x \\\" y\" [1.2\\]] \xc3\xa9t\xc3\xa9 "));
}

// A quoted string or literal that is never closed runs to the end of the text, but an unclosed "("
// opens no comment. In "((x)" the first "(" becomes an atom and "(x)" is still read as a comment.
TEST(HeaderTokenizer, UnterminatedForms) {
  EXPECT_EQ((std::vector<Token>{{TOKEN_ATOM, "a"}, {TOKEN_QUOTED, "\"b c"}}), Tokens("a \"b c"));
  EXPECT_EQ((std::vector<Token>{{TOKEN_LITERAL, "[b c"}}), Tokens("[b c"));
  EXPECT_EQ((std::vector<Token>{{TOKEN_QUOTED, "\"ab\\"}}), Tokens("\"ab\\")) << "a final backslash";
  EXPECT_EQ((std::vector<Token>{{TOKEN_ATOM, "(b"}, {TOKEN_ATOM, "c"}}), Tokens("(b c"))
      << "an unclosed comment is an atom from the \"(\"";
  EXPECT_EQ((std::vector<Token>{{TOKEN_ATOM, "a"}, {TOKEN_ATOM, "("}}), Tokens("a ("));
  EXPECT_EQ((std::vector<Token>{{TOKEN_ATOM, "("}, {TOKEN_COMMENT, "(x)"}}), Tokens("((x)"));
}

// The mask decides what splits an atom: with the default one "/" is special and "." is not, and
// with the RFC 822 one it is the other way round, so "b/c=d?" stays whole.
TEST(HeaderTokenizer, SpecialsDependOnTheMask) {
  EXPECT_EQ((std::vector<Token>{{TOKEN_ATOM, "a.b"}, {TOKEN_SPECIAL, "/"}, {TOKEN_ATOM, "c"}}), Tokens("a.b/c"));
  EXPECT_EQ((std::vector<Token>{{TOKEN_ATOM, "a"}, {TOKEN_SPECIAL, "."}, {TOKEN_ATOM, "b/c=d?"}}),
            Tokens("a.b/c=d?", MIME_CHAR_RFC822_SPECIAL));
}

// Comments go, quotes and brackets are taken off and escapes are resolved. One blank joins two
// neighbouring words, even where the source had none, as in "a(x)b", and no blank is put next to a
// special, so "a / b" gives "a/b".
TEST(HeaderTokenizer, TextOfTheValue) {
  struct Case {
    const char* value;
    const char* expected;
  } cases[] = {
      {"  Base64  (comment) ", "Base64"},
      {"base64; more", "base64;more"},
      {"a   b\t\tc", "a b c"},
      {"a(x)b", "a b"},
      {"\"quoted \\\"text\\\"\"", "quoted \"text\""},
      {"[lit\\]eral]", "lit]eral"},
      {"a / b", "a/b"},
      {"\"a\"\"b\"", "a b"},
      {"", ""},
      {"(only comment)", ""},
      {"\"unclosed \\", "unclosed "},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, Text(c.value)) << c.value;
  // The capacity includes the terminating NUL: 4 leaves room for three letters and 1 for none.
  EXPECT_EQ("abc", Text("abcdef", MIME_CHAR_TSPECIAL, 4)) << "capacity - 1 bytes";
  EXPECT_EQ("", Text("abc", MIME_CHAR_TSPECIAL, 1));
}

// The tokens lie at offsets 0, 3, 4 and 5. The two blanks at 1 and 2 are seen from both sides, as
// followed_by_space on "a" and as space_before on "b", and prev_end gives 1, where "a" ended.
TEST(HeaderTokenizer, PositionQueries) {
  const std::string v = "a  b;c";
  HeaderTokenizer t;
  t.reset(v.c_str(), -1);
  EXPECT_EQ(6, t.length()) << "a negative length reads to the NUL";
  t.next();
  EXPECT_FALSE(t.space_before()) << "not at the start of the text";
  EXPECT_EQ('a', t.current_char());
  EXPECT_TRUE(t.followed_by_space());
  t.next();
  EXPECT_TRUE(t.space_before());
  EXPECT_EQ(1, t.prev_end());
  EXPECT_FALSE(t.followed_by_space());
  t.next();
  EXPECT_TRUE(t.is_special(';'));
  EXPECT_FALSE(t.space_before());
  t.next();
  EXPECT_FALSE(t.followed_by_space()) << "nothing after the last token";
  t.next();
  EXPECT_EQ(TOKEN_END, t.kind());
  EXPECT_EQ(0, t.current_char());

  // A null text counts as empty even with a positive length, so the length is not trusted to read
  // through it.
  HeaderTokenizer null_text;
  null_text.reset(nullptr, 5);
  EXPECT_EQ(TOKEN_END, null_text.next());
}

TEST(HeaderTokenizer, ManyUnclosedParentheses) {
  // Each "(" is an atom of its own; a closed pair inside still reads as a comment.
  std::string v(20000, '(');
  v += "(x)";
  const std::vector<Token> tokens = Tokens(v);
  ASSERT_EQ(20001u, tokens.size());
  EXPECT_EQ((Token{TOKEN_ATOM, "("}), tokens[0]);
  EXPECT_EQ((Token{TOKEN_COMMENT, "(x)"}), tokens.back());
}

// raw() is true when the value is one untouched slice, and the copy then keeps it byte for byte,
// double blanks included. A quoted string or a comment makes it false: the copy is "utf-8" without
// its quotes and the junk after it, or "a b" without the comment. An empty value before ";" is
// found, but an empty text is not.
TEST(HeaderValueReader, ValuesAndTheirCopies) {
  struct Case {
    const char* text;  // read from the start
    bool found;
    bool raw;
    const char* copy;
  } cases[] = {
      {"utf-8; x=y", true, true, "utf-8"},
      {"\"utf-8\" junk; x=y", true, false, "utf-8"},
      {"a b (c) ; x", true, false, "a b"},
      {"a  b ; x", true, true, "a  b"},
      {"; x", true, true, ""},
      {"", false, true, ""},
  };
  for (const Case& c : cases) {
    HeaderTokenizer t;
    t.reset(c.text, -1);
    HeaderValueReader r(&t);
    EXPECT_EQ(c.found, r.read_value()) << c.text;
    EXPECT_EQ(c.raw, r.raw()) << c.text;
    char buffer[64];
    const int n = r.copy_value(buffer, sizeof buffer);
    EXPECT_EQ(c.copy, std::string(buffer, static_cast<size_t>(n))) << c.text;
    if (c.found) {
      // A caller goes on to the next parameter from here, so the tokenizer has to stand on the ";"
      // or at the end.
      EXPECT_TRUE(t.kind() == TOKEN_END || t.is_special(';')) << c.text;
    }
  }
  HeaderTokenizer t;
  t.reset("abcdef", -1);
  HeaderValueReader r(&t);
  ASSERT_TRUE(r.read_value());
  char small[4];
  EXPECT_EQ(3, r.copy_value(small, 4)) << "the length written, not the value's";
  EXPECT_STREQ("abc", small);
  EXPECT_EQ(0, r.copy_value(small, 1));
}

}  // namespace

namespace {

// Without reset there is no text, and both the reader and get_text must treat that as an empty
// value.
TEST(HeaderValueReader, TokenizerThatWasNeverReset) {
  HeaderTokenizer t;
  HeaderValueReader r(&t);
  EXPECT_FALSE(r.read_value());
  char buffer[8];
  EXPECT_EQ(0, t.get_text(buffer, sizeof buffer));
}

}  // namespace
