// The streaming parser on small hand-made messages: header blocks, boundaries, nesting,
// damaged structure, the end of the stream, limits and hostile shapes.
#include "engine/mime/mime_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "failing_allocator.h"
#include "foundation/core/errors.h"
#include "foundation/core/memory.h"
#include "log_capture.h"
#include "mime_tree_dump.h"

namespace {

// Parses a message in its constructor, whole or in pieces of chunk bytes. The parser is a member,
// so the entities that root() leads to are valid only as long as this object lives.
struct Parsed {
  MimeParser parser{nullptr};
  // Starts at 1 and is combined with & below, so a single put_data call that returns 0 leaves it
  // at 0.
  int result = 1;
  explicit Parsed(const std::string& m, size_t chunk = 0) {
    const auto* d = reinterpret_cast<const unsigned char*>(m.data());
    // A chunk of 0 means one piece: size + 1 is more than what is left, so the loop is skipped and
    // the last call carries the whole message.
    if (chunk == 0) chunk = m.size() + 1;
    size_t at = 0;
    // The strict comparison leaves the last piece to the call after the loop, which alone passes 1
    // for the end of the stream. Ten bytes in chunks of 5 make one turn here and a final call with
    // the other 5.
    while (m.size() - at > chunk) {
      result &= parser.put_data(d + at, static_cast<int>(chunk), 0);
      at += chunk;
    }
    result &= parser.put_data(d + at, static_cast<int>(m.size() - at), 1);
  }
  MimeEntity* root() { return parser.get_root_entity(); }
};

// The body with its transfer encoding undone. A null body reads as "", so a test that has to tell
// a missing body from an empty one must call decode_body itself.
std::string Body(MimeEntity* e) {
  int n = 0;
  const unsigned char* b = e->decode_body(&n);
  return b != nullptr ? std::string(reinterpret_cast<const char*>(b), static_cast<size_t>(n)) : "";
}

// For preambles and epilogues, which come as pointer and length; null becomes "".
std::string Prose(const char* p, int n) {
  return p != nullptr ? std::string(p, static_cast<size_t>(n)) : "";
}

// Gives each issue as its severity letter, a blank and its text, in list order, so a test can
// compare the whole list at once and notice extra or reordered issues.
std::vector<std::string> Issues(MimeParser& p) {
  std::vector<std::string> out;
  for (const MimeIssueList::Issue* i = p.issues().head(); i != nullptr; i = i->next)
    out.push_back(std::string(1, i->severity) + " " + i->text);
  return out;
}

// A single line end before the first field is skipped with an issue, but two of them are an empty
// header block, so "A: 1" is then body text and no issue is made. A CR followed by another CR ends
// the block as well.
TEST(MimeParserHeaders, BlankLineFormsEndTheBlock) {
  LogCapture quiet(ZAQ_LOG_QUIET);
  struct Case {
    const char* name;
    std::string message;
    int fields;
    const char* body;
    int issues;
  } cases[] = {
      {"LF alone", "A: 1\nB: 2\n\nbody\n", 2, "body\n", 0},
      {"CR LF", "A: 1\r\nB: 2\r\n\r\nbody", 2, "body", 0},
      {"CR CR then a body byte", "A: 1\r\rbody", 1, "body", 0},
      {"one line end first", "\nA: 1\nB: 2\n\nbody", 2, "body", 1},
      {"two line ends first", "\n\nA: 1\n", 0, "A: 1\n", 0},
  };
  for (const Case& c : cases) {
    // 0 reads the message whole and 1 byte by byte; fields, body and number of issues must be the
    // same both ways.
    for (size_t chunk : {0, 1}) {
      Parsed p(c.message, chunk);
      EXPECT_EQ(1, p.result) << c.name;
      EXPECT_EQ(c.fields, p.root()->fields().pair_count()) << c.name;
      EXPECT_EQ(c.body, Body(p.root())) << c.name;
      EXPECT_EQ(c.issues, p.parser.count_issues(0)) << c.name;
    }
  }
}

// A value keeps the blank after its colon, and a folded line loses its line end but keeps the
// blank or tab that starts it. A line with a broken name gives issues and no field, and reading
// goes on after it. A continuation that starts with a control byte leaves its field in the list
// with an empty value, while the issue quotes the value read until then.
TEST(MimeParserHeaders, SyntaxCheckerSplitsFieldsAndFolds) {
  LogCapture quiet(ZAQ_LOG_QUIET);
  struct Case {
    const char* name;
    std::string block;
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<std::string> issues;
  } cases[] = {
      {"blank after colon kept", "A: v\n", {{"A", " v"}}, {}},
      {"folded line keeps the blank", "A: a\r\n\tb\r\n", {{"A", " a\tb"}}, {}},
      {"blank before colon",
       "A : v\nB: w\n",
       {{"B", " w"}},
       {"E invalid symbol in field name [ ], current name: [A]"}},
      {"no colon then CR LF skips the next line",
       "Bad\r\nC: skipped\r\nD: read\r\n",
       {{"D", " read"}},
       {"E invalid symbol in field name [\r], current name: [Bad]",
        "E not a name-value format in header, current name: [Bad]"}},
      {"no colon then LF",
       "Bad\nC: read\n",
       {{"C", " read"}},
       {"E invalid symbol in field name [\n], current name: [Bad]",
        "E not a name-value format in header, current name: [Bad]"}},
      {"continuation starting with a control byte",
       "A: x\n\001y\nB: z\n",
       {{"A", ""}, {"B", " z"}},
       {"E invalid symbol in field value [\001], current name: [A], current value: [ x]"}},
      {"folded name",
       "Bad\n continued\nC: c\n",
       {{"C", " c"}},
       {"E invalid symbol in field name [\n], current name: [Bad]",
        "E prohibited name folding in header, current name: [Bad]"}},
  };
  for (const Case& c : cases) {
    Parsed p(c.block + "\nbody");
    MimeEntity* root = p.root();
    ASSERT_EQ(static_cast<int>(c.fields.size()), root->fields().pair_count()) << c.name;
    for (size_t i = 0; i < c.fields.size(); ++i) {
      const char* value = nullptr;
      // The call returns the name and writes the value through its first argument.
      EXPECT_STREQ(c.fields[i].first.c_str(), root->get_header_at(&value, static_cast<int>(i)))
          << c.name;
      EXPECT_EQ(c.fields[i].second, value) << c.name;
    }
    EXPECT_EQ(c.issues, Issues(p.parser)) << c.name;
    // The last line end belongs to the blank line that ends the block.
    const size_t end = c.block.size() >= 2 && c.block[c.block.size() - 2] == '\r' ? 2 : 1;
    // A block of "A: v\n" has 5 bytes and gives a size of 4; with CR LF at its end 2 bytes are
    // taken off.
    EXPECT_EQ(c.block.size() - end, static_cast<size_t>(root->get_headers_size())) << c.name;
  }
}

// Whole fields, folded or not, are read straight from the chunk and the rest through the
// checker's own buffers: cut into two or three pieces anywhere, a block of every kind of line
// gives the fields and issues of the block read whole.
TEST(MimeParserHeaders, FieldsAndIssuesOfABlockCutAnywhere) {
  LogCapture quiet(ZAQ_LOG_QUIET);
  // Folded fields of fifteen and sixteen continuation lines, and lines ending in LF alone.
  std::string m = "M: m", n = "N: n", m_value = " m", n_value = " n";
  // The expected values grow along with the fields: each fold drops its line end and keeps its
  // blank or tab, so M gets " x" fifteen times and N gets a tab and "y" sixteen times.
  for (int i = 0; i < 16; ++i) {
    if (i < 15) m += "\r\n x", m_value += " x";
    n += "\n\ty", n_value += "\ty";
  }
  const std::string message =
      "A: 1\r\nBb:\r\nC:x\xffy\r\nD: d\r\n\te\r\nE: e\nF: f\rG: g\r\nI\x80: i\r\nJ: j\r\n"
      "K: k\r\n \r\n" + m + "\r\n" + n + "\nL:\r\n\r\nbody";
  // The field with the byte 0x80 in its name is missing here and gives the one issue expected
  // below. The same kind of byte in a value, as in C, is kept. A lone CR ends field F, and the
  // line holding one blank continues K, whose value becomes " k ".
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"A", " 1"}, {"Bb", ""},  {"C", "x\xffy"}, {"D", " d\te"}, {"E", " e"},      {"F", " f"},
      {"G", " g"}, {"J", " j"}, {"K", " k "},    {"M", m_value}, {"N", n_value}, {"L", ""}};
  auto read = [](MimeParser& parser) {
    std::vector<std::pair<std::string, std::string>> fields;
    MimeEntity* root = parser.get_root_entity();
    const char* value = nullptr;
    // get_header_at returns null for an index past the last field, which ends the loop.
    for (int i = 0; const char* name = root->get_header_at(&value, i); ++i)
      fields.emplace_back(name, value);
    return fields;
  };
  Parsed whole(message);
  EXPECT_EQ(expected, read(whole.parser));
  const std::vector<std::string> issues = {
      "E invalid symbol in field name [\x80], current name: [I]"};
  EXPECT_EQ(issues, Issues(whole.parser));
  const auto* d = reinterpret_cast<const unsigned char*>(message.data());
  const int size = static_cast<int>(message.size());
  // Takes each pair with a <= b. When they are equal the middle piece is empty, so cuts into two
  // pieces are covered as well. The number of parses grows with the square of the size, so the
  // message has to stay small.
  for (int a = 1; a < size; ++a) {
    for (int b = a; b < size; ++b) {
      MimeParser parser(nullptr);
      parser.put_data(d, a, 0);
      parser.put_data(d + a, b - a, 0);
      parser.put_data(d + b, size - b, 1);
      ASSERT_EQ(expected, read(parser)) << "cut at " << a << " and " << b;
      ASSERT_EQ(issues, Issues(parser)) << "cut at " << a << " and " << b;
      ASSERT_EQ("body", Body(parser.get_root_entity())) << "cut at " << a << " and " << b;
    }
  }
}

TEST(MimeParserHeaders, SpecialFieldsAndEncodedWords) {
  // In chunks of one and two bytes the "=?" of the word is cut between two deliveries.
  for (size_t chunk : {0, 1, 2}) {
    SCOPED_TRACE(chunk);
    Parsed p(
        "Content-Type: text/plain\nContent-Type: text/html; charset=utf-8\n"
        "Content-Transfer-Encoding: base64\nSubject: =?utf-8?q?caf=C3=A9?=\n\naGVsbG8=\n",
        chunk);
    MimeEntity* root = p.root();
    // The later of the two Content-Type fields is the one in force.
    EXPECT_EQ(MIME_SUBTYPE_HTML, root->get_content_type()->subtype_code);
    EXPECT_STREQ("utf-8", root->get_content_type()->get_charset());
    int length = 0;
    DecWordsIterator it;
    // Field names are matched in any case, so "subject" finds "Subject". The text keeps the blank
    // after the colon, which stands before the encoded word.
    const unsigned char* subject = root->get_header_decoded(&length, "subject", &it, 0);
    ASSERT_NE(nullptr, subject);
    EXPECT_EQ(" caf\xC3\xA9",
              std::string(reinterpret_cast<const char*>(subject), static_cast<size_t>(length)));
    EXPECT_EQ(1, it.GetCount());
    EXPECT_EQ("hello", Body(root));
    // The original length counts the encoded bytes, "aGVsbG8=" and its line end, also after the
    // body was decoded to the 5 bytes of "hello".
    EXPECT_EQ(9, root->get_orig_body_length());
    EXPECT_EQ("hello", Body(root)) << "a second call does not decode again";
  }
}

// Names and values about as long as the checker's own room and longer, folded across it
// and cut into single bytes, are kept whole; an issue quotes a name that outgrew the room.
TEST(MimeParserHeaders, NamesAndValuesAroundTheCheckersRoom) {
  for (const size_t name_length : {63, 64, 65, 300}) {
    for (const size_t value_length : {254, 255, 256, 257, 1000}) {
      const std::string name(name_length, 'N');
      const std::string value(value_length, 'v');
      // The first field is folded once, so its value is twice value_length plus the blank between,
      // 2001 bytes at most here. The second line has a blank where the colon should be and gives
      // the issue checked below, and the field after it shows that reading recovers.
      const std::string block = name + ":" + value + "\r\n " + value + "\r\nX-" + name +
                                " bad\r\nLast: 1\r\n\r\nbody";
      for (const size_t chunk : {0, 1, 7}) {
        SCOPED_TRACE(std::to_string(name_length) + " " + std::to_string(value_length) + " " +
                     std::to_string(chunk));
        Parsed p(block, chunk);
        MimeEntity* root = p.root();
        const char* v = nullptr;
        EXPECT_EQ(name, root->get_header_at(&v, 0));
        EXPECT_EQ(value + " " + value, v);
        EXPECT_STREQ("Last", root->get_header_at(&v, 1));
        EXPECT_STREQ(" 1", v);
        ASSERT_NE(nullptr, p.parser.issues().head());
        const std::string issue = "invalid symbol in field name [ ], current name: [X-" + name + "]";
        // An issue keeps at most kMaxText bytes, so of the longest name only the beginning is
        // quoted.
        EXPECT_EQ(issue.substr(0, MimeIssueList::kMaxText), p.parser.issues().head()->text);
      }
    }
  }
}

// The texts of the usual syntax issues, as their formats print them: the bad byte itself
// (a NUL ends the text there), the name so far, cut at the length an issue keeps.
TEST(MimeParserHeaders, SyntaxIssueTexts) {
  const std::string long_name(200, 'L');
  // The cases with a NUL give their length, as the literal alone would end at that byte. In the
  // one with \x01 the literal is split so that the "c" after it is not taken as another hex digit.
  struct Case {
    std::string block;
    std::vector<std::string> issues;
  } cases[] = {
      {" x: y\n\nb", {"invalid symbol in field name [ ], at begin"}},
      {std::string("\0x: y\n\nb", 9), {"invalid symbol in field name ["}},
      {"\xE9x: y\n\nb", {"invalid symbol in field name [\xE9], at begin"}},
      {"Ab\x01" "c: v\n\nb", {"invalid symbol in field name [\x01], current name: [Ab]"}},
      {std::string("Ab\0c: v\n\nb", 11), {"invalid symbol in field name ["}},
      {"Name\nNext: v\n\nb",
       {"invalid symbol in field name [\n], current name: [Name]",
        "not a name-value format in header, current name: [Name]"}},
      {long_name + "\nNext: v\n\nb",
       {("invalid symbol in field name [\n], current name: [" + long_name).substr(0, 127),
        ("not a name-value format in header, current name: [" + long_name).substr(0, 127)}},
  };
  for (const Case& c : cases) {
    for (const size_t chunk : {0, 1}) {
      Parsed p(c.block, chunk);
      std::vector<std::string> issues;
      for (const MimeIssueList::Issue* i = p.parser.issues().head(); i != nullptr; i = i->next)
        issues.push_back(i->text);
      EXPECT_EQ(c.issues, issues) << Escaped(reinterpret_cast<const unsigned char*>(c.block.data()),
                                             static_cast<int>(c.block.size()));
    }
  }
}

// The special fields are known by their names in any case, and only by their whole names.
TEST(MimeParserHeaders, SpecialFieldNamesInAnyCaseAndNearMisses) {
  // Each near miss differs in one place: a separator, a letter, a byte too few or a byte too many,
  // an unprintable one included. It must count as an ordinary field and leave the type, encoding
  // or disposition unset.
  struct Case {
    const char* name;
    bool special;
  } types[] = {
      {"CONTENT-TYPE", true},   {"cOnTeNt-tYpE", true},  {"Content_Type", false},
      {"Content-Typ", false},   {"Content-Types", false}, {"Content-Tupe", false},
      {"Content-Type\x7F", false}, {"Xontent-Type", false},
  };
  for (const Case& c : types) {
    Parsed p(std::string(c.name) + ": text/html\n\nx");
    // The int casts give both arms of the conditional the same type, whichever enums the constants
    // come from.
    EXPECT_EQ(c.special ? int{MIME_SUBTYPE_HTML} : int{MIME_CODE_NONE},
              p.root()->get_content_type()->subtype_code)
        << c.name;
  }
  const Case encodings[] = {
      {"CONTENT-TRANSFER-ENCODING", true}, {"content-transfer-encodinG", true},
      {"Content-Transfer-Encodings", false}, {"Content-Transfer_Encoding", false},
      {"Content-Tranzfer-Encoding", false},
  };
  for (const Case& c : encodings) {
    Parsed p(std::string(c.name) + ": base64\n\naGVsbG8=");
    // Whether the encoding was recognised shows in the body: decoded to "hello" or left as it was
    // written.
    EXPECT_EQ(c.special ? "hello" : "aGVsbG8=", Body(p.root())) << c.name;
  }
  const Case dispositions[] = {
      {"CONTENT-DISPOSITION", true}, {"Content-Dispositio", false}, {"Content-Disposition-", false},
  };
  for (const Case& c : dispositions) {
    Parsed p(std::string(c.name) + ": attachment\n\nx");
    EXPECT_EQ(c.special ? int{MIME_DISPOSITION_ATTACHMENT} : int{MIME_CODE_NONE},
              p.root()->get_content_disposition()->code)
        << c.name;
  }
  const Case received[] = {
      {"RECEIVED", true}, {"rEcEiVeD", true}, {"Receive", false}, {"Receivedd", false},
      {"Re-eived", false},
  };
  for (const Case& c : received) {
    Parsed p(std::string(c.name) + ": from a.example by b.example ; date\n\nx");
    // A recognised Received field is counted; a near miss leaves the count at 0.
    EXPECT_EQ(c.special ? 1 : 0, p.root()->received_count()) << c.name;
  }
}

// Blocks of many short fields, of one long value and of both, whole and in small chunks:
// every field is kept in order, whatever room the list had guessed for the block.
TEST(MimeParserHeaders, FieldsOfLargeAndManyFieldedBlocks) {
  struct Case {
    const char* name;
    int fields;
    size_t value_length;
  } cases[] = {
      {"many short fields", 3000, 1},
      {"one value longer than the room guessed", 1, 200000},
      {"long values among short ones", 40, 5000},
  };
  for (const Case& c : cases) {
    std::string block;
    // No blank follows the colon, so the length of the stored value is exactly value_length.
    for (int i = 0; i < c.fields; ++i)
      block += "F" + std::to_string(i) + ":" + std::string(c.value_length, 'v') + "\r\n";
    for (size_t chunk : {0, 1000}) {
      Parsed p(block + "\r\nbody", chunk);
      MimeEntity* root = p.root();
      ASSERT_EQ(c.fields, root->fields().pair_count()) << c.name << ", chunk " << chunk;
      for (int i = 0; i < c.fields; ++i) {
        const char* value = nullptr;
        ASSERT_EQ("F" + std::to_string(i), root->get_header_at(&value, i)) << c.name;
        ASSERT_EQ(c.value_length, std::strlen(value)) << c.name << ", field " << i;
      }
      EXPECT_EQ("body", Body(root)) << c.name << ", chunk " << chunk;
    }
  }
}

// The entity is filled by hand here, without a parser, to show that the state decides what can be
// read. The field is already stored after finish_block, yet get_header gives null until the state
// says that the headers are parsed, and the body waits for the parsed state in the same way.
TEST(MimeParserHeaders, ReadsFollowTheEntityState) {
  MimeEntity e(nullptr);
  HeaderSyntaxChecker checker(nullptr, nullptr);
  MimeIssueList issues(nullptr);
  HeaderSyntaxChecker c2(nullptr, &issues);
  c2.feed("A: 1\n", 5, &e);
  c2.finish_block(&e);
  EXPECT_EQ(nullptr, e.get_header("A", 0)) << "state NONE";
  e.set_state(MIME_ENTITY_HEADERS_PARSED);
  EXPECT_STREQ(" 1", e.get_header("a", 0));
  EXPECT_EQ(nullptr, e.decode_body(nullptr)) << "only a parsed entity has a body";
  e.append_body("begin 644 x\n", 12);
  // The encoding is set directly, as no Content-Transfer-Encoding field was fed.
  e.get_cte()->parse("x-uuencode", -1);
  e.set_state(MIME_ENTITY_PARSED);
  int n = 0;
  ASSERT_NE(nullptr, e.decode_body(&n));
  EXPECT_EQ(12, n) << "a uuencoded body of 16 bytes or less stays";
  // The body counts as decoded although its bytes did not change.
  EXPECT_TRUE(e.body_decoded());
}

// The first part holds a line that starts like the boundary but goes on with an "x", and the
// second has a blank line right after its boundary, so its header block is empty. The test of
// failing allocations uses this message too.
const char kMultipart[] =
    "Content-Type: multipart/mixed; boundary=\"b1\"\n"
    "\n"
    "preamble text\n"
    "--b1\n"
    "Content-Type: text/plain\n"
    "\n"
    "first\n"
    "--b1x\n"
    "still first\n"
    "--b1\n"
    "\n"
    "second has no fields\n"
    "--b1--\n"
    "epilogue text\n";

TEST(MimeParserStructure, PartsPreambleAndEpilogue) {
  for (size_t chunk : {0, 1, 3, 7}) {
    Parsed p(kMultipart, chunk);
    MimeEntity* root = p.root();
    EXPECT_EQ(MIME_ENTITY_PARSED, root->get_state());
    int n = 0;
    const char* pre = root->get_prolog(&n);
    // The line end before a boundary line belongs to the boundary, so the preamble and the bodies
    // come without it. The epilogue is followed by no boundary and keeps its last line end.
    EXPECT_EQ("preamble text", Prose(pre, n));
    const char* epi = root->get_epilog(&n);
    EXPECT_EQ("epilogue text\n", Prose(epi, n));
    MimeEntity* first = root->get_first_child();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ("first\n--b1x\nstill first", Body(first))
        << "a line that only starts with the boundary is text";
    MimeEntity* second = first->get_next_sibling();
    ASSERT_NE(nullptr, second);
    // Code 0 says that no Content-Type was given; the parser fills in no default here.
    EXPECT_EQ(0, second->get_content_type()->type_code);
    EXPECT_EQ("second has no fields", Body(second));
    EXPECT_EQ(nullptr, second->get_next_sibling());
    EXPECT_EQ(3, p.parser.count_entities(0, 0));
    EXPECT_EQ(0, p.parser.count_issues(0));
    const std::string m = kMultipart;
    // The offsets count from the start of the whole message and not of a chunk, so they must be
    // the same for each chunk size. end_offset points at the line end in front of the next
    // boundary, one byte past the end of the body.
    EXPECT_EQ(static_cast<long long>(m.find("Content-Type: text/plain")), first->headers_offset);
    EXPECT_EQ(static_cast<long long>(m.find("first")), first->body_offset);
    EXPECT_EQ(static_cast<long long>(m.find("\n--b1\n\nsecond")), first->end_offset);
  }
}

// Blanks and tabs after a boundary are transport padding, in every chunking; a line with
// more padding than the parser looks at, or with other bytes after the boundary, is text.
TEST(MimeParserStructure, PaddedBoundaryLines) {
  // Exactly as many blanks as the parser accepts after a boundary. One more, as in the case of too
  // long a padding, turns the line into text.
  const std::string pad64(MimeStreamReader::kMaxBoundaryPadding, ' ');
  const struct {
    const char* what;
    std::string open;   // the line between the two parts
    std::string close;  // the closing line, then "epilogue\n"
    std::vector<std::string> bodies;
    std::string epilogue;
  } cases[] = {
      {"plain", "--b\n", "--b--\n", {"one", "two"}, "epilogue\n"},
      {"a blank", "--b \n", "--b-- \n", {"one", "two"}, "epilogue\n"},
      {"blanks and tabs, CR LF", "--b \t \r\n", "--b--\t\r\n", {"one", "two"}, "epilogue\n"},
      {"the longest padding", "--b" + pad64 + "\n", "--b--" + pad64 + "\n", {"one", "two"},
       "epilogue\n"},
      {"too long a padding", "--b" + pad64 + " \n", "--b--\n",
       {"one\n--b" + pad64 + " \n\ntwo"}, "epilogue\n"},
      {"another byte after the blanks", "--b  x\n", "--b--\n", {"one\n--b  x\n\ntwo"},
       "epilogue\n"},
      {"padding then the end of the stream", "--b\n", "--b--  ", {"one", "two"}, ""},
  };
  for (const auto& c : cases) {
    // The line end added after the open line is the blank line that closes the empty header block
    // of the second part. When the open line does not count as a boundary, that same line end
    // becomes part of the first body, which is why those cases expect "\n\ntwo".
    std::string m = "Content-Type: multipart/mixed; boundary=b\n\n--b\n\none\n" + c.open +
                    "\ntwo\n" + c.close;
    if (!c.epilogue.empty()) m += c.epilogue;
    for (size_t chunk : {0, 1, 2, 5, 64}) {
      Parsed p(m, chunk);
      std::vector<std::string> bodies;
      for (MimeEntity* e = p.root()->get_first_child(); e != nullptr; e = e->get_next_sibling())
        bodies.push_back(Body(e));
      EXPECT_EQ(c.bodies, bodies) << c.what << ", chunk " << chunk;
      int n = 0;
      const char* epilogue = p.root()->get_epilog(&n);
      EXPECT_EQ(c.epilogue, Prose(epilogue, n)) << c.what << ", chunk " << chunk;
      // Neither padding nor a line that turns out to be text is worth an issue.
      EXPECT_EQ(0, p.parser.count_issues(0)) << c.what << ", chunk " << chunk;
    }
  }
}

// A digest's parts without a Content-Type are messages (RFC 2046 5.1.5): their bodies are
// parsed as header block and body. Elsewhere such a part keeps no type.
TEST(MimeParserStructure, DigestPartsWithoutContentTypeAreMessages) {
  const std::string m =
      "Content-Type: multipart/mixed; boundary=out\n\n"
      "--out\n\nplain part\n"
      "--out\n"
      "Content-Type: multipart/digest; boundary=d\n\n"
      "--d\n\nSubject: first\nFrom: a@example.com\n\nfirst body\n"
      "--d\nContent-Type: text/plain\n\ntyped part\n"
      "--d\nX-Note: part header\n\nSubject: third\n\nthird body\n"
      "--d--\n"
      "--out--\n";
  for (size_t chunk : {0, 1, 7}) {
    Parsed p(m, chunk);
    MimeEntity* plain = p.root()->get_first_child();
    ASSERT_NE(nullptr, plain);
    // This part has no Content-Type either, but its parent is a plain multipart, so no type is
    // filled in.
    EXPECT_EQ(0, plain->get_content_type()->type_code) << "outside a digest";
    MimeEntity* digest = plain->get_next_sibling();
    ASSERT_NE(nullptr, digest);
    MimeEntity* first = digest->get_first_child();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(MIME_TYPE_MESSAGE, first->get_content_type()->type_code);
    EXPECT_EQ(MIME_SUBTYPE_RFC822, first->get_content_type()->subtype_code);
    // The filled-in type has its text set as well as its codes, so code that reads either sees a
    // message.
    EXPECT_STREQ("message", first->get_content_type()->type_text);
    ASSERT_NE(nullptr, first->get_first_child());
    EXPECT_STREQ(" first", first->get_first_child()->get_header("Subject", 0));
    EXPECT_EQ("first body", Body(first->get_first_child()));
    MimeEntity* typed = first->get_next_sibling();
    ASSERT_NE(nullptr, typed);
    EXPECT_EQ(MIME_TYPE_TEXT, typed->get_content_type()->type_code);
    EXPECT_EQ("typed part", Body(typed));
    // A header block without a Content-Type is enough to be a message in a digest; it does not
    // have to be empty. X-Note stays on the part itself, and Subject belongs to the message inside
    // it.
    MimeEntity* third = typed->get_next_sibling();
    ASSERT_NE(nullptr, third);
    EXPECT_EQ(MIME_TYPE_MESSAGE, third->get_content_type()->type_code);
    EXPECT_STREQ(" part header", third->get_header("X-Note", 0));
    ASSERT_NE(nullptr, third->get_first_child());
    EXPECT_STREQ(" third", third->get_first_child()->get_header("Subject", 0));
    EXPECT_EQ("third body", Body(third->get_first_child()));
    EXPECT_EQ(nullptr, third->get_next_sibling());
    EXPECT_EQ(0, p.parser.count_issues(0)) << chunk;
  }
}

// The outer boundary comes while the inner multipart is still open. It ends the inner part and the
// inner multipart together, although the inner closing line never came, and starts the next part
// of the outer one.
TEST(MimeParserStructure, NestedMultipartsAndOuterBoundaries) {
  LogCapture quiet(ZAQ_LOG_QUIET);
  const std::string m =
      "Content-Type: multipart/mixed; boundary=out\n\n"
      "--out\n"
      "Content-Type: multipart/alternative; boundary=in\n\n"
      "inner preamble\n"
      "--in\n\ninner one\n"
      "--out\n\nafter the inner ones\n"
      "--out--\n";
  Parsed p(m);
  MimeEntity* inner = p.root()->get_first_child();
  ASSERT_NE(nullptr, inner);
  int n = 0;
  EXPECT_EQ(nullptr, inner->get_prolog(&n)) << "only the root keeps a preamble";
  EXPECT_EQ("inner one", Body(inner->get_first_child()));
  ASSERT_NE(nullptr, inner->get_next_sibling());
  EXPECT_EQ("after the inner ones", Body(inner->get_next_sibling()));
  // One such boundary gives two warnings, one for the closing line that was expected and one for
  // the separator.
  EXPECT_EQ((std::vector<std::string>{"W outer level boundary found, boundary --in-- not found",
                                      "W outer level boundary found, boundary --in not found"}),
            Issues(p.parser));
}

// The boundary comes before the blank line that should have ended the header block. The fields
// read until then still count for the first part, and the second part starts with an empty list.
TEST(MimeParserStructure, BoundaryInsideAHeaderBlockEndsIt) {
  Parsed p(
      "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/html\n"
      "--b\nSubject: second\n\nbody\n--b--\n");
  MimeEntity* first = p.root()->get_first_child();
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(MIME_SUBTYPE_HTML, first->get_content_type()->subtype_code);
  MimeEntity* second = first->get_next_sibling();
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(1, second->fields().pair_count()) << "nothing of the first block leaks into it";
  EXPECT_STREQ(" second", second->get_header("Subject", 0));
  EXPECT_EQ("body", Body(second));
}

// Structures that readers display but a careless parser loses: every part is in the tree
// (a walk reaches it), and any chunking gives the same tree and issues as a whole read.
TEST(MimeParserStructure, HostileStructuresKeepEveryPartInAnyChunking) {
  // Long boundaries are matched in full, up to the longest one the reader accepts.
  const std::string long_boundary(200, 'q');
  const std::string longest_boundary(MimeStreamReader::kMaxBoundaryText, 'z');
  struct Case {
    const char* name;
    std::string message;
    // The number includes the root: the nested case has the root, the alternative, an empty part,
    // "first" and the hidden text. An opening line followed at once by the closing line makes no
    // part, so the third case has 3 entities and not 4.
    int entities;
  } cases[] = {
      {"repeated boundary line",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\n--b\nContent-Type: text/plain\n\n"
       "hidden text\n--b--\n",
       3},  // with the empty part between the two lines
      {"repeated boundary line in a nested multipart",
       "Content-Type: multipart/mixed; boundary=o\n\n--o\n"
       "Content-Type: multipart/alternative; boundary=i\n\n--i\n--i\n\nfirst\n--i--\n"
       "--o\n\nhidden text\n--o--\n",
       5},
      {"nested multipart closed at once, then an outer part",
       "Content-Type: multipart/mixed; boundary=outer\n\n--outer\n"
       "Content-Type: multipart/alternative; boundary=b\n\n--b\n--b--\n--outer\n"
       "Content-Type: text/plain\n\nhidden text\n--outer--\n",
       3},
      {"200-character boundary",
       "Content-Type: multipart/mixed; boundary=\"" + long_boundary + "\"\n\n--" +
           long_boundary + "\n\nhidden text\n--" + long_boundary + "--\n",
       2},
      {"longest boundary a header line carries",
       "Content-Type: multipart/mixed;\n boundary=" + longest_boundary + "\n\n--" +
           longest_boundary + "\n\nhidden text\n--" + longest_boundary + "--\n",
       2},
  };
  std::mt19937 random(7);
  for (const Case& c : cases) {
    Parsed p(c.message);
    EXPECT_EQ(1, p.result) << c.name;
    EXPECT_EQ(0, p.parser.count_issues('C')) << c.name;
    EXPECT_EQ(c.entities, p.parser.count_entities(0, 0)) << c.name;
    bool seen = false;
    // The walk must reach the hidden text wherever the damaged structure has put it, so the test
    // does not fix its place in the tree.
    WalkMimeTree(p.root(), [&](MimeEntity* e, int) {
      seen = seen || Body(e).find("hidden text") != std::string::npos;
    });
    EXPECT_TRUE(seen) << c.name;
    const std::string whole = ParseAndDump(c.message, {});
    std::vector<size_t> bytes;
    for (size_t i = 1; i < c.message.size(); ++i) bytes.push_back(i);
    EXPECT_EQ(whole, ParseAndDump(c.message, bytes)) << c.name << " in 1-byte chunks";
    for (int round = 0; round < 4; ++round) {
      std::vector<size_t> cuts;
      // The new offset is what gets stored, so the first cut is at least 1, and the last one
      // reaches or passes the end.
      for (size_t at = 0; at < c.message.size();) cuts.push_back(at += 1 + random() % 40);
      EXPECT_EQ(whole, ParseAndDump(c.message, cuts)) << c.name << " round " << round;
    }
  }
}

// Siblings of the root (a tree built by hand) are walked after it and destroyed with it.
TEST(MimeParserStructure, WalkReachesSiblingsOfTheRoot) {
  MimeParser parser(nullptr);
  const std::string m = "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nx\n--b--\n";
  parser.put_data(reinterpret_cast<const unsigned char*>(m.data()), static_cast<int>(m.size()), 1);
  MimeEntity* root = parser.get_root_entity();
  // The parser destroys this entity along with its tree, so it is created through the allocator
  // chosen by the same null argument the parser got.
  auto* sibling = new (ZAQResolveAllocator(nullptr)) MimeEntity(nullptr);
  root->next_sibling = sibling;
  std::vector<std::pair<MimeEntity*, int>> walk;
  WalkMimeTree(root, [&](MimeEntity* e, int level) { walk.emplace_back(e, level); });
  // The walk goes down before it goes sideways: the root at level 0, its part at level 1, then the
  // sibling, again at level 0.
  ASSERT_EQ(3u, walk.size());
  EXPECT_EQ(root->get_first_child(), walk[1].first);
  EXPECT_EQ(1, walk[1].second);
  EXPECT_EQ(sibling, walk[2].first);
  EXPECT_EQ(0, walk[2].second);
  EXPECT_EQ(3, parser.count_entities(0, 0));
  // A subtree's walk stays inside it.
  int inside = 0;
  // Starting at a part, the walk must not climb to the parent and go on from there.
  WalkMimeTree(root->get_first_child(), [&](MimeEntity*, int) { ++inside; });
  EXPECT_EQ(1, inside);
}

// The preamble of 80 bytes is longer than the dump prints, so it ends in the truncation mark while
// its size is given in full. "Bad line" follows the closing boundary and is therefore epilogue
// text: 9 + 9 = 18 bytes.
TEST(MimeParserOutput, TestPrintsOfTreeAndIssues) {
  Parsed p("Content-Type: multipart/x-odd; boundary=b\n\n" + std::string(80, 'p') +
           "\n--b\n\nx\n--b--\nepilogue\nBad line\n");
  p.parser.issues().add('E', "an error");
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  p.parser.dump(out);
  p.parser.print_issues(out);
  std::fclose(out);
  // open_memstream sets text and size when the stream is flushed or closed, so they are read after
  // fclose, and the buffer is then ours to free.
  const std::string dump(text, size);
  std::free(text);
  // Looks for pieces of the output and not for the whole of it, so lines that are not listed may
  // change without failing the test.
  for (const char* line :
       {"---> level = 0\n\n ******* ENTITY (state PARSED) *******\n",
        "TYPE:     multipart\nSUBTYPE:  UNKNOWN (string x-odd)\nBOUNDARY: b\n",
        "CTE:      NULL\n\nContext-Type parameters:\nboundary: b\n",
        "PREAMBLE SIZE:   80\nPREAMBLE:        "
        "ppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp [!!!TRUNC!!!]\n",
        "EPILOGUE SIZE:   18\nEPILOGUE:        epilogue\nBad line\n", "---> level = 1\n",
        "BODY LEN:        1\n", "ERR : an error\n"})
    EXPECT_NE(std::string::npos, dump.find(line)) << line << "\nin\n" << dump;
}

// A closing line right after the header block gives a multipart without children, and what follows
// is epilogue. In the second message the outer boundary ends the inner message and the part around
// it in one step.
TEST(MimeParserStructure, MultipartWithoutPartsAndMessageInsideAPart) {
  Parsed empty("Content-Type: multipart/mixed; boundary=b\n\n--b--\nafter\n");
  EXPECT_EQ(nullptr, empty.root()->get_first_child());
  EXPECT_EQ(MIME_STATE_EPILOGUE, empty.parser.state());
  int n = 0;
  const char* epi = empty.root()->get_epilog(&n);
  EXPECT_EQ("after\n", Prose(epi, n));

  Parsed nested(
      "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: message/rfc822\n\n"
      "Subject: inner\n\ninner body\n--b\n\nlast\n--b--\n");
  MimeEntity* message = nested.root()->get_first_child();
  ASSERT_NE(nullptr, message);
  EXPECT_EQ(MIME_ENTITY_PARSED, message->get_state());
  ASSERT_NE(nullptr, message->get_first_child());
  EXPECT_EQ("inner body", Body(message->get_first_child()));
  ASSERT_NE(nullptr, message->get_next_sibling());
  EXPECT_EQ("last", Body(message->get_next_sibling()));
  // The root, the message part, the message inside it and the last part.
  EXPECT_EQ(4, nested.parser.count_entities(0, 0));
  EXPECT_EQ(1, nested.parser.count_entities(MIME_TYPE_MESSAGE, 0));
}

TEST(MimeParserStructure, MissingBoundaryAndEncapsulatedMessage) {
  // Without a boundary parameter no line can open a part, so everything after the header block is
  // preamble.
  Parsed a("Content-Type: multipart/mixed\n\nall preamble\n");
  EXPECT_EQ((std::vector<std::string>{"E boundary parameter not found for multipart message"}),
            Issues(a.parser));
  int n = 0;
  const char* pre = a.root()->get_prolog(&n);
  EXPECT_EQ("all preamble\n", Prose(pre, n));

  Parsed b("Content-Type: message/rfc822\n\nSubject: inner\n\ninner body\n");
  MimeEntity* inner = b.root()->get_first_child();
  ASSERT_NE(nullptr, inner);
  EXPECT_STREQ(" inner", inner->get_header("Subject", 0));
  // No boundary follows, so the last line end belongs to the body.
  EXPECT_EQ("inner body\n", Body(inner));
}

// A line end, or the start of a boundary, may be held back until the next bytes decide what it is.
// When the stream ends first, those bytes must go to the body: "--b-" is text after all. A
// complete closing line counts even without a line end, which the final state shows.
TEST(MimeParserEnd, BytesAtTheEndOfTheStreamAreKept) {
  LogCapture quiet(ZAQ_LOG_QUIET);
  struct Case {
    const char* name;
    std::string tail;
    const char* body;
    bool closed;
  } cases[] = {
      {"closing line without line end", "--b--", "x", true},
      {"final CR LF", "x2\r\n", "x\nx2\r\n", false},
      {"final LF", "x2\n", "x\nx2\n", false},
      {"boundary prefix at the end", "--b-", "x\n--b-", false},
  };
  for (const Case& c : cases) {
    const std::string m = "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nx\n" + c.tail;
    for (size_t chunk : {0, 1, 2}) {
      Parsed p(m, chunk);
      MimeEntity* part = p.root()->get_first_child();
      ASSERT_NE(nullptr, part) << c.name;
      EXPECT_EQ(c.body, Body(part)) << c.name << " chunk " << chunk;
      EXPECT_EQ(c.closed ? MIME_STATE_EPILOGUE : MIME_STATE_ENTITY, p.parser.state()) << c.name;
    }
  }
  // A header block that never ends still gives its fields, the last one included.
  Parsed h("Content-Type: text/html\nSubject: last");
  EXPECT_EQ(MIME_ENTITY_PARSED, h.root()->get_state());
  EXPECT_STREQ(" last", h.root()->get_header("Subject", 0));
  EXPECT_EQ(MIME_SUBTYPE_HTML, h.root()->get_content_type()->subtype_code);
}

// A header block once complete and a body once decoded are kept for the message's life: the
// room left from growing while the headers arrived and the part a decoder frees are given
// back, and the bytes stay the same.
TEST(MimeParserEnd, KeptHeadersAndDecodedBodyHoldNoSpareRoom) {
  LogCapture quiet(ZAQ_LOG_QUIET);
  std::string text;
  for (int i = 0; text.size() < 5000; ++i) text += "line " + std::to_string(i) + " of the part\n";
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  // Encodes the text as base64 by hand, three bytes into 24 bits and those into four letters. With
  // one byte left n is 1, so letters are written for k 0 and 1 and "=" for the other two.
  for (size_t i = 0; i < text.size(); i += 3) {
    const size_t n = std::min<size_t>(3, text.size() - i);
    uint32_t v = 0;
    for (size_t k = 0; k < 3; ++k)
      v = (v << 8) | (k < n ? static_cast<unsigned char>(text[i + k]) : 0u);
    for (size_t k = 0; k < 4; ++k) b64 += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
    // 19 groups of four letters make lines of 76 characters, the longest that MIME allows for
    // base64.
    if ((i / 3 + 1) % 19 == 0) b64 += "\n";
  }
  std::string qp;  // every byte escaped: it decodes to a third of its size
  for (size_t i = 0; i < text.size(); ++i) {
    char escaped[4];
    std::snprintf(escaped, sizeof escaped, "=%02X", static_cast<unsigned char>(text[i]));
    qp += escaped;
    // A "=" at the end of a line is a soft break and decodes to nothing. With 25 escapes of three
    // characters before it, the line has 76 characters.
    if (i % 25 == 24) qp += "=\n";
  }
  struct Case {
    const char* name;
    const char* encoding;
    std::string encoded;
  } cases[] = {
      {"base64", "base64", b64},
      {"quoted-printable", "quoted-printable", qp},
      {"7bit", "7bit", text},
  };
  for (const Case& c : cases) {
    const std::string m = std::string("Content-Type: multipart/mixed; boundary=b\n\n--b\n"
                                      "Content-Transfer-Encoding: ") +
                          c.encoding + "\n\n" + c.encoded + "\n--b--\n";
    for (size_t chunk : {0, 7, 1000}) {
      Parsed p(m, chunk);
      MimeEntity* part = p.root()->get_first_child();
      ASSERT_NE(nullptr, part) << c.name;
      EXPECT_EQ(text, Body(part)) << c.name << " chunk " << chunk;
      // An unencoded body frees nothing by decoding: it fits when it came in one piece.
      if (std::string(c.encoding) != "7bit" || chunk == 0) {
        // The decoded text is shorter than what arrived, so without giving room back the capacity
        // would stay near the encoded size. One byte more than the length is all that may remain.
        EXPECT_EQ(part->body().length + 1, part->body().capacity) << c.name << " chunk " << chunk;
      }
      // The second call must return the same bytes and not decode the result once more.
      EXPECT_EQ(text, Body(part)) << c.name << " asked again, chunk " << chunk;
      EXPECT_EQ(part->raw_headers().length + 1, part->raw_headers().capacity) << c.name;
    }
  }
}

// The CR at the end of the first chunk could begin a CR LF in front of a boundary, so it cannot go
// to the body yet. The empty last chunk, with null data, has to release it. After that the parser
// has stopped and a further call returns 0.
TEST(MimeParserEnd, EmptyLastChunkDeliversTheCarry) {
  const std::string m = "A: 1\n\nbody\r";
  MimeParser p(nullptr);
  EXPECT_EQ(1, p.put_data(reinterpret_cast<const unsigned char*>(m.data()),
                          static_cast<int>(m.size()), 0));
  EXPECT_EQ(1, p.put_data(nullptr, 0, 1));
  EXPECT_EQ(0, p.put_data(nullptr, 0, 1)) << "stopped";
  EXPECT_EQ("body\r", Body(p.get_root_entity()));
  EXPECT_EQ(static_cast<int>(m.size()), p.received());
}

TEST(MimeParserLimits, SizeCapEndsTheParseAtTheCapWhateverTheChunks) {
  LogCapture quiet(ZAQ_LOG_QUIET);
  const std::string head = "A: 1\n\n";
  // The cap is given in KB and covers the header block and the body together, so the body may take
  // cap minus the 6 bytes of the header block.
  const size_t cap = static_cast<size_t>(MimeStreamReader::kDefaultCapKb) * 1024;
  const std::string m = head + std::string(cap + 3 * 1024 * 1024, 'x');
  const std::string mb(1024 * 1024, 'x');
  // The cap of 51200 KB is exactly 50 pieces of 1 MB, so it falls between two chunks there, while
  // 1000003 does not divide it and it falls inside one. The whole message in one call is the third
  // way.
  for (size_t chunk : {size_t{0}, mb.size(), size_t{1000003}}) {
    Parsed p(m, chunk);
    EXPECT_EQ(1, p.result) << "a limit is no failure, chunk " << chunk;
    EXPECT_TRUE(p.parser.stopped());
    EXPECT_EQ(static_cast<int>(m.size()), p.parser.received()) << "the rest is still counted";
    EXPECT_EQ(MIME_ENTITY_PARSED, p.root()->get_state());
    EXPECT_EQ(static_cast<int>(cap - head.size()), p.root()->get_orig_body_length()) << chunk;
    EXPECT_EQ(std::vector<std::string>{"W message of 51200 KB or more, the rest is not parsed"},
              Issues(p.parser));
  }
  // A message of exactly the cap in its last chunk is whole, with no issue.
  Parsed exact(head + std::string(cap - head.size(), 'x'));
  EXPECT_EQ(1, exact.result);
  EXPECT_EQ(0, exact.parser.count_issues(0));
}

// After a chunk fails, later chunks add nothing: the issues are those of a whole read, which
// stops at the failure too.
TEST(MimeParserLimits, FailedChunkEndsTheParse) {
  // Fails in on_data, the function the parser hands its bytes to, by returning 0 and adding an
  // issue. A failure that was not remembered would add the issue again for the second chunk, which
  // holds an X too.
  struct FailingAtX : MimeParser {
    FailingAtX() : MimeParser(nullptr) {}
    int on_data(const unsigned char* data, int size) override {
      // The null test comes first because memchr needs a valid pointer.
      if (data != nullptr && std::memchr(data, 'X', static_cast<size_t>(size)) != nullptr) {
        issues().add('C', "failed at X");
        return 0;
      }
      return MimeParser::on_data(data, size);
    }
  };
  const std::string m = "A: 1\n\nbody X\n";
  const std::string later = "more X\n";  // would fail once more
  FailingAtX whole;
  EXPECT_EQ(0, whole.put_data(reinterpret_cast<const unsigned char*>((m + later).data()),
                              static_cast<int>(m.size() + later.size()), 1));
  FailingAtX chunked;
  EXPECT_EQ(0, chunked.put_data(reinterpret_cast<const unsigned char*>(m.data()),
                                static_cast<int>(m.size()), 0));
  EXPECT_EQ(0, chunked.put_data(reinterpret_cast<const unsigned char*>(later.data()),
                                static_cast<int>(later.size()), 1));
  EXPECT_EQ(Issues(whole), Issues(chunked));
  EXPECT_EQ(std::vector<std::string>{"C failed at X"}, Issues(chunked));
}

// add returns the new number of issues, or 0 when the list is full and the issue is dropped. A
// severity in lower case is raised to upper case, a letter that is no severity becomes 'E', and a
// text that is too long is cut.
TEST(MimeParserLimits, IssueListHoldsAHundred) {
  MimeIssueList list(nullptr);
  for (int i = 0; i < MimeIssueList::kMaxIssues; ++i)
    EXPECT_EQ(i + 1, list.add('w', "issue %d", i));
  EXPECT_EQ(0, list.add('E', "dropped"));
  EXPECT_EQ(100, list.count());
  EXPECT_EQ(100, list.count('W')) << "severity normalised";
  MimeIssueList other(nullptr);
  other.add('x', "%s", std::string(300, 'a').c_str());
  EXPECT_EQ('E', other.head()->severity);
  EXPECT_EQ(std::string(MimeIssueList::kMaxText, 'a'), other.head()->text);
}

// Builds levels that open and never close: multiparts with a boundary of their own each, b0, b1
// and so on, or messages directly inside messages. The innermost one holds "bottom".
std::string DeepMessages(bool multipart, int levels) {
  std::string m;
  for (int i = 0; i < levels; ++i)
    m += multipart ? "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" +
                         std::to_string(i) + "\n"
                   : "Content-Type: message/rfc822\n\n";
  return m + "\nbottom\n";
}

TEST(MimeParserLimits, DeepNestingIsCappedAndDestroyed) {
  LogCapture quiet(ZAQ_LOG_QUIET);
  constexpr int kLevels = 100000;
  for (bool multipart : {false, true}) {
    // On the heap so that reset destroys the tree inside the test, once for each shape.
    auto p = std::make_unique<Parsed>(DeepMessages(multipart, kLevels), multipart ? 4096 : 0);
    EXPECT_EQ(1, p->result);
    int depth = 0;
    WalkMimeTree(p->root(), [&](MimeEntity*, int level) { depth = std::max(depth, level); });
    // The depth must reach the cap exactly: less would lose structure that is allowed, more would
    // let the input decide how deep the tree gets.
    EXPECT_EQ(MimeParser::kMaxNestingDepth, depth);
    // The cap is reported once, not for each of the many levels beyond it.
    EXPECT_EQ(1, p->parser.count_issues('W'));
    p.reset();
  }
  // One boundary for every level: past the cap each level is a sibling of the last, until
  // the entity limit makes the rest one part.
  std::string same;
  for (int i = 0; i < kLevels; ++i) same += "Content-Type: multipart/mixed; boundary=b\n\n--b\n";
  Parsed flat(same, 4096);
  EXPECT_EQ(1, flat.result);
  EXPECT_EQ(0, flat.parser.count_issues('C'));
  // One entity more than the limit may exist, the part that takes in the rest.
  EXPECT_EQ(MimeParser::kMaxEntities + 1, flat.parser.count_entities(0, 0));
  // Destroying a chain far deeper than the cap (built by hand) uses no recursion.
  MimeParser parser(nullptr);
  MimeEntity* e = parser.get_root_entity();
  // Both links are set, from parent to child and back, as in a parsed tree, so the parser's
  // destructor meets one chain of 100000 entities below its root.
  for (int i = 0; i < kLevels; ++i) {
    auto* child = new (ZAQResolveAllocator(nullptr)) MimeEntity(nullptr);
    child->parent = e;
    e->first_child = child;
    e = child;
  }
}

TEST(MimeParserLimits, PartsPastTheEntityLimitAreOnePartWithTheRest) {
  LogCapture quiet(ZAQ_LOG_QUIET);
  const std::string hidden = "Content-Type: text/html\n\n<a href=\"http://hidden.example/\">x</a>\n";
  struct Case {
    const char* name;
    std::string part;  // repeated past the limit
  } cases[] = {
      {"empty parts", "--b\n\n"},
      {"parts with a line", "--b\nx\n"},
      {"encapsulated messages", "--b\nContent-Type: message/rfc822\n\nA: 1\n\nx\n"},
  };
  for (const Case& c : cases) {
    std::string m = "Content-Type: multipart/mixed; boundary=b\n\n";
    // The loop runs to the limit inclusive, so the parts alone already pass it before the one with
    // the link arrives.
    for (int i = 0; i <= MimeParser::kMaxEntities; ++i) m += c.part;
    m += "--b\n" + hidden + "--b--\n";
    const std::string whole = ParseAndDump(m, {});
    for (size_t chunk : {size_t{0}, size_t{4096}, size_t{7}}) {
      Parsed p(m, chunk);
      EXPECT_EQ(1, p.result) << c.name;
      EXPECT_EQ(0, p.parser.count_issues('C')) << c.name;
      EXPECT_GE(p.parser.count_issues('E'), 1) << c.name;
      EXPECT_LE(p.parser.count_entities(0, 0), MimeParser::kMaxEntities + 1) << c.name;
      // The last part holds the rest, the hidden part's link included.
      MimeEntity* last = p.root()->get_first_child();
      while (last->get_next_sibling() != nullptr) last = last->get_next_sibling();
      // Past the limit the boundary lines and headers of later parts become body text, and so the
      // link can still be found in the last part.
      EXPECT_NE(std::string::npos, Body(last).find("http://hidden.example/")) << c.name;
      if (chunk != 0) {
        std::vector<size_t> cuts;
        for (size_t at = chunk; at < m.size(); at += chunk) cuts.push_back(at);
        // Where the limit strikes must not depend on the chunks, so the dump has to equal that of
        // the whole read.
        EXPECT_EQ(whole, ParseAndDump(m, cuts)) << c.name << " chunk " << chunk;
      }
    }
  }
}

// Runs the same parse again and again and lets the n-th request fail, with n growing by one. The
// first run without a failure shows that the parse makes fewer than n requests, so each of them
// has failed once.
TEST(MimeParserFaults, AllocationFailuresThrowNoMemoryAndLeakNothing) {
  LogCapture quiet(ZAQ_LOG_QUIET);
  FailingAllocator heap;
  const std::string m =
      std::string(kMultipart) + "Received: from a.example (b [192.0.2.1]) by c.example; x\n";
  // The bound keeps the test from running forever if some run never gets through without a
  // failure.
  for (uint64_t n = 1; n < 2000; ++n) {
    heap.FailNth(n);
    const uint64_t before = heap.failures();
    try {
      // The parser lives inside the try block, so it is destroyed before the blocks are counted,
      // whether the parse threw or not.
      MimeParser p(heap);
      const auto* d = reinterpret_cast<const unsigned char*>(m.data());
      p.put_data(d, 10, 0);
      // The first 10 bytes end inside the name of the first field, so the parse also has to carry
      // its state from one chunk to the next.
      p.put_data(d + 10, static_cast<int>(m.size()) - 10, 1);
      DumpMimeTree(p);
    } catch (const ZAQErrorException& e) {
      EXPECT_EQ(ZAQ_ERROR_NO_MEMORY, e.code());
    }
    // The counter tells whether the chosen request was reached at all; waiting for an exception
    // would miss a failure that was handled on the way.
    const bool failed = heap.failures() != before;
    heap.Disarm();
    // Checked after failed and complete runs alike: all that was allocated must have been given
    // back.
    ASSERT_EQ(0u, heap.live_blocks()) << "leak with request " << n << " failing";
    if (!failed) {
      // Guards against a heap that is not really used: a parse with next to no requests would end
      // the loop at once and prove nothing.
      EXPECT_GT(n, 20u) << "the parse allocates in many places";
      return;
    }
  }
  FAIL() << "never ran without a failure";
}

}  // namespace
