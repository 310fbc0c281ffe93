/*
 * Checks the lookups that turn MIME type, subtype, disposition and transfer encoding names into
 * numeric codes, and the table of character classes. CheckTable tries the rows of a table in lower
 * and upper case and then the inputs that mean the same for each table: null, empty and unknown.
 * The codes are written here as numbers and not taken from the header's constants, so renumbering
 * a code makes a test fail.
 */
#include "engine/mime/mime_keywords.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/mime/mime_chars.h"

namespace {

// text is in lower case, as CheckTable derives the upper-case form from it.
struct Row {
  const char* text;
  int code;
};

// Works on ASCII letters alone, by the distance of 32 between the cases, so the locale plays no
// part and digits, "-" and "." stay: "x-uue" becomes "X-UUE".
std::string Upper(const char* s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return u;
}

void CheckTable(int (*lookup)(const char*), const Row* rows, size_t count, const char* table) {
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(rows[i].code, lookup(rows[i].text)) << table << ": " << rows[i].text;
    EXPECT_EQ(rows[i].code, lookup(Upper(rows[i].text).c_str())) << table << ": " << Upper(rows[i].text);
  }
  // A missing word and an unknown word give different codes, so a caller can tell an absent value
  // from one that the table does not hold.
  EXPECT_EQ(MIME_CODE_NONE, lookup(nullptr)) << table;
  EXPECT_EQ(MIME_CODE_NONE, lookup("")) << table;
  EXPECT_EQ(MIME_CODE_UNKNOWN, lookup("x-unknown")) << table;
}

TEST(MimeKeywords, TypeTable) {
  const Row rows[] = {{"application", 5}, {"audio", 7}, {"image", 6}, {"message", 4},
                      {"multipart", 3},   {"text", 2},  {"video", 8}};
  CheckTable(lookup_mime_type, rows, std::size(rows), "type");
  EXPECT_EQ(MIME_CODE_UNKNOWN, lookup_mime_type("tex")) << "a prefix is not the word";
  EXPECT_EQ(MIME_CODE_UNKNOWN, lookup_mime_type("texts")) << "nor a longer word";
  EXPECT_EQ(MIME_CODE_UNKNOWN, lookup_mime_type("text ")) << "nor one with a blank";
}

// Several spellings share a code: "jpeg" and "pjpeg" are both 20, "excel" and "vnd.ms-excel" both
// 18, and the two for powerpoint both 19. A code therefore does not lead back to one spelling.
TEST(MimeKeywords, SubtypeTable) {
  const Row rows[] = {
      {"plain", 2},          {"richtext", 3},         {"enriched", 4},
      {"html", 5},           {"mixed", 6},            {"alternative", 7},
      {"digest", 8},         {"parallel", 9},         {"rfc822", 10},
      {"partial", 11},       {"external-body", 12},   {"postscript", 13},
      {"octet-stream", 14},  {"jpeg", 20},            {"pjpeg", 20},
      {"png", 21},           {"gif", 22},             {"basic", 23},
      {"mpeg", 24},          {"signed", 25},          {"encrypted", 26},
      {"rfc822-headers", 27}, {"report", 28},         {"feedback-report", 29},
      {"delivery-status", 30}, {"related", 31},       {"appledouble", 32},
      {"applefile", 33},     {"www-form-urlencode", 34}, {"form-data", 35},
      {"vnd.wap.mms-message", 36}, {"pgp-encrypted", 37}, {"pgp-signature", 38},
      {"pgp-keys", 39},      {"pkcs7-mime", 40},      {"pkcs10", 41},
      {"pkcs7-signature", 42}, {"rtf", 15},           {"pdf", 16},
      {"msword", 17},        {"excel", 18},           {"vnd.ms-excel", 18},
      {"powerpoint", 19},    {"vnd.ms-powerpoint", 19},
  };
  CheckTable(lookup_mime_subtype, rows, std::size(rows), "subtype");
  EXPECT_EQ(MIME_CODE_UNKNOWN, lookup_mime_subtype("x-icon"));
  EXPECT_EQ(MIME_CODE_UNKNOWN, lookup_mime_subtype("www-form-urlencoded")) << "the table's spelling only";
}

// A code has a meaning only within its own table: "form-data" is 4 here and 35 as a subtype. The
// four uuencode spellings all give 7.
TEST(MimeKeywords, DispositionAndTransferEncodingTables) {
  const Row dispositions[] = {{"attachment", 3}, {"form-data", 4}, {"inline", 2}};
  CheckTable(lookup_disposition, dispositions, std::size(dispositions), "disposition");
  const Row ctes[] = {{"7bit", 2},  {"8bit", 3},  {"base64", 6},     {"binary", 4},     {"quoted-printable", 5},
                      {"uue", 7},   {"x-uue", 7}, {"x-uuencode", 7}, {"uuencode", 7}};
  CheckTable(lookup_cte, ctes, std::size(ctes), "transfer encoding");
}

// The classes are bits that add up, so one character can be in several: '7' has 0x20 and 0x40, 'f'
// and 'F' have 0x40 alone and 'g' has none. The NUL byte and the bytes above 127 tried here have
// no class at all.
TEST(MimeCharTable, ClassBits) {
  struct Case {
    unsigned char c;
    int bits;
  } cases[] = {
      {'(', 0x01 | 0x10 | 0x80}, {'.', 0x01},         {'/', 0x10 | 0x80},      {'?', 0x10 | 0x80},
      {'=', 0x10 | 0x80},        {'@', 0x01 | 0x10 | 0x80}, {'"', 0x01 | 0x10 | 0x80}, {'{', 0x80},
      {' ', 0x02 | 0x80},        {'\t', 0x02 | 0x08 | 0x80}, {'\r', 0x04 | 0x08 | 0x80}, {'\n', 0x04 | 0x08 | 0x80},
      {1, 0x08 | 0x80},          {127, 0x08 | 0x80},  {'7', 0x20 | 0x40},       {'f', 0x40},
      {'F', 0x40},               {'g', 0},            {'-', 0},                 {0, 0},
      {200, 0},                  {255, 0},
  };
  // The unsigned char index keeps bytes such as 200 from becoming negative, and the cast to int
  // prints the byte as a number.
  for (const Case& c : cases) EXPECT_EQ(c.bits, mime_char_class[c.c]) << static_cast<int>(c.c);
}

}  // namespace
