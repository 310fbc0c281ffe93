/*
 * Maps MIME keywords to small integer codes, ignoring case. Four stateless wrappers each hand
 * their own table to one shared linear search. The result is 0 for null or empty text, 1 for text
 * the table lacks, and 2 or more for a known keyword.
 */
#include "engine/mime/mime_keywords.h"

#include <cstddef>
#include <cstring>

#include "engine/mime/mime_chars.h"

namespace {

struct Keyword {
  const char* text;
  // Meaningful only within its own table: form-data is 35 as a subtype but 4 as a disposition.
  int code;
};

constexpr Keyword kTypes[] = {
    {"", 0},           {"application", 5}, {"audio", 7}, {"image", 6},
    {"message", 4},    {"multipart", 3},   {"text", 2},  {"video", 8},
};

// Alternative spellings share a code, as jpeg and pjpeg do with 20, so a code does not give back
// the exact text.
constexpr Keyword kSubtypes[] = {
    {"", 0},
    {"plain", 2},
    {"richtext", 3},
    {"enriched", 4},
    {"html", 5},
    {"mixed", 6},
    {"alternative", 7},
    {"digest", 8},
    {"parallel", 9},
    {"rfc822", 10},
    {"partial", 11},
    {"external-body", 12},
    {"postscript", 13},
    {"octet-stream", 14},
    {"jpeg", 20},
    {"pjpeg", 20},
    {"png", 21},
    {"gif", 22},
    {"basic", 23},
    {"mpeg", 24},
    {"signed", 25},
    {"encrypted", 26},
    {"rfc822-headers", 27},
    {"report", 28},
    {"feedback-report", 29},
    {"delivery-status", 30},
    {"related", 31},
    {"appledouble", 32},
    {"applefile", 33},
    {"www-form-urlencode", 34},
    {"form-data", 35},
    {"vnd.wap.mms-message", 36},
    {"pgp-encrypted", 37},
    {"pgp-signature", 38},
    {"pgp-keys", 39},
    {"pkcs7-mime", 40},
    {"pkcs10", 41},
    {"pkcs7-signature", 42},
    {"rtf", 15},
    {"pdf", 16},
    {"msword", 17},
    {"excel", 18},
    {"vnd.ms-excel", 18},
    {"powerpoint", 19},
    {"vnd.ms-powerpoint", 19},
};

constexpr Keyword kDispositions[] = {
    {"", 0}, {"attachment", 3}, {"form-data", 4}, {"inline", 2},
};

constexpr Keyword kCtes[] = {
    {"", 0},          {"7bit", 2}, {"8bit", 3},       {"base64", 6},     {"binary", 4},
    {"quoted-printable", 5}, {"uue", 7}, {"x-uue", 7}, {"x-uuencode", 7}, {"uuencode", 7},
};

template <size_t N>
int Lookup(const Keyword (&table)[N], const char* text) {
  if (text == nullptr || text[0] == 0) return 0;
  const size_t length = std::strlen(text);
  for (const Keyword& k : table) {
    // Requiring equal lengths first rules out prefix matches: "textual" (7) never matches "text"
    // (4) and falls through to 1.
    if (std::strlen(k.text) == length && MimeEqualNoCase(k.text, text, length)) return k.code;
  }
  // No table row may use 1, or a known keyword would look unknown.
  return 1;
}

}  // namespace

int lookup_mime_type(const char* text) { return Lookup(kTypes, text); }
int lookup_mime_subtype(const char* text) { return Lookup(kSubtypes, text); }
int lookup_disposition(const char* text) { return Lookup(kDispositions, text); }
int lookup_cte(const char* text) { return Lookup(kCtes, text); }
